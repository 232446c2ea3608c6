#include "core/text/unicode.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <type_traits>

#include "core/log.h"

namespace lumvale::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // kReplacement when not valid
  std::size_t length;   // bytes taken; for an invalid sequence its maximal subpart, at least 1
  bool valid;
};

// Decodes the character at `pos` (< s.size()) by the well-formed byte sequences of
// Unicode's table 3-7; an ill-formed one ends at the first byte that cannot continue it.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t trail = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first trailing byte
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= trail; ++i) {
    if (pos + i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < low || b > high) return {kReplacement, i, false};
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, trail + 1, true};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII letters lower-cased, ASCII letters and digits kept, each run of other bytes one
// '-', none at either end.
std::string ascii_slug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char c : s) {
    if (!is_ascii_alnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

icu::UnicodeString to_unicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

// One transliterator is built (which is slow); each thread uses its own clone, since a
// transliterator instance is not meant to be shared between threads.
class TransliteratorPrototype {
 public:
  TransliteratorPrototype() {
    UErrorCode status = U_ZERO_ERROR;
    prototype_.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) {
      LV_WARN(lumvale::log::get("lumvale::text::unicode"),
              "could not create the ASCII transliterator: {}; texts are left as they are",
              u_errorName(status));
      prototype_.reset();
    }
  }

  // A clone for the calling thread, or null when the transliterator is unavailable.
  std::unique_ptr<icu::Transliterator> clone() {
    if (!prototype_) return nullptr;
    std::lock_guard lock(mutex_);
    return std::unique_ptr<icu::Transliterator>(prototype_->clone());
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<icu::Transliterator> prototype_;
};

icu::Transliterator* thread_transliterator() {
  static TransliteratorPrototype prototype;
  thread_local std::unique_ptr<icu::Transliterator> own = prototype.clone();
  return own.get();
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode_at(s, 0);
    if (!d.valid || !is_white_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  while (!s.empty()) {
    // Step back over at most three trailing bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(s[start])) --start;
    const Decoded d = decode_at(s, start);
    if (!d.valid || start + d.length != s.size() || !is_white_space(d.code_point)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  to_unicode(utf8).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string transliterate_to_ascii(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  icu::Transliterator* transliterator = thread_transliterator();
  if (!transliterator) return std::string(utf8);
  icu::UnicodeString text = to_unicode(utf8);
  transliterator->transliterate(text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string slug_ascii(std::string_view text) { return ascii_slug(transliterate_to_ascii(text)); }

std::string device_slug(std::string_view name) {
  std::string slug = ascii_slug(name);
  if (slug.empty()) return "unknown-mac";
  return slug;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    pos += d.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return lossy_utf8(path.native());
  } else {
    const auto u8 = path.u8string();
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
  }
}

}  // namespace lumvale::text
