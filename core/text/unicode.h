// Unicode helpers over UTF-8 text: white space, case, letters and digits,
// transliteration to ASCII, slugs, and UTF-8 validity.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumvale::text {

// `utf8` without the characters of the Unicode White_Space property at either end
// (spaces, tabs, line ends, U+00A0, U+2003, U+3000, ...). Bytes that are not valid
// UTF-8 are not white space and stop the trim.
std::string_view trim_white_space(std::string_view utf8);

// Full Unicode lower-casing with the root locale: one character may become several
// ("İ" gives "i̇"), and a final capital sigma becomes "ς". Invalid bytes become U+FFFD.
std::string to_lower_full(std::string_view utf8);

// Whether `c` has the Alphabetic property or is a number (categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The text transliterated by "Any-Latin; Latin-ASCII": other scripts are romanised and
// accents dropped. Characters without an ASCII form (most symbols, emoji) are kept.
// Safe to call from any thread.
std::string transliterate_to_ascii(std::string_view utf8);

// A slug: the text transliterated to ASCII, its ASCII letters lower-cased, ASCII
// letters and digits kept and every run of anything else one '-', with no '-' at
// either end ("Ørjan's Disk" gives "orjan-s-disk"). May be empty.
std::string slug_ascii(std::string_view text);

// The slug of a device name, without transliteration: ASCII letters lower-cased, ASCII
// letters and digits kept, every run of other bytes (non-ASCII ones too) one '-', no
// '-' at either end; "unknown-mac" when nothing is left ("Café" gives "caf").
std::string device_slug(std::string_view name);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with each invalid sequence (each maximal subpart of one) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The path's native bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace lumvale::text
