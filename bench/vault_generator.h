// A generated vault for the registry benchmarks: N item notes with the front matter a
// lived-in vault has (photos with captions, people and places; voice memos with
// transcripts of about 2 KB; videos), spread over two identities and a few years.
#pragma once

#include <tbb/parallel_for.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text/time_text.h"

namespace lumvale::bench {

inline constexpr const char* kWords[] = {"harbour", "lantern", "kitchen", "meeting", "garden",  "bicycle",
                                         "market",  "river",   "invoice", "holiday", "concert", "dentist",
                                         "sunset",  "project", "birthday", "train",  "forest",  "library"};
inline constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "vo", "de", "pa",
                                             "go", "hu", "bel", "mar", "ten", "sol", "dra", "fin", "ost", "lun"};
inline constexpr const char* kPeople[] = {"Ann", "Bo", "Cecilia", "Dag", "Eva", "Frej"};
inline constexpr const char* kPlaces[] = {"Uppsala", "Stockholm", "Oslo", "Lisbon", "Kyoto"};

// A vocabulary of 8,000 words: the 18 above first, then made-up words of two to four
// syllables. Text draws from it with a skew like natural language's (a few words are
// everywhere, most are rare), so a search for one word matches some notes, not all.
inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out(std::begin(kWords), std::end(kWords));
    for (unsigned n = 0; out.size() < 8000; ++n) {
      std::string w;
      unsigned v = n;
      for (int k = 0; k < 2 + static_cast<int>(n % 3); ++k, v /= std::size(kSyllables))
        w += kSyllables[(v + k * 7) % std::size(kSyllables)];
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

// The word of rank `rank` (0 is the most common).
inline const std::string& word_of_rank(std::size_t rank) { return vocabulary()[rank % vocabulary().size()]; }

// Deterministic text, so every run indexes the same notes. Ranks are the product of
// two uniform draws, which piles them up toward the common words.
inline std::string sentence(unsigned seed, std::size_t bytes) {
  const auto& words = vocabulary();
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t a = (seed >> 8) % words.size();
    seed = seed * 1103515245u + 12345u;
    const std::size_t b = (seed >> 8) % words.size();
    out += words[a * b / words.size()];
    out += (seed >> 4) % 11 == 0 ? ". " : " ";
  }
  return out;
}

// The note of item `i` and its path below `registry`.
inline std::filesystem::path note_path(const std::filesystem::path& registry, std::size_t i) {
  const char* identity = i % 7 == 0 ? "bo" : "ann";
  const unsigned kind = i % 10;  // 0-5 photo, 6-8 voice memo, 9 video
  const char* folder = kind < 6 ? "photos" : kind < 9 ? "voice" : "media";
  return registry / identity / folder / fmt::format("{}", 2019 + i % 6) / fmt::format("item-{:07}.md", i);
}

inline std::string note_text(std::size_t i, unsigned revision = 0) {
  const unsigned kind = i % 10;
  const long long at = 1546300800LL + static_cast<long long>(i) * 9377 % (6LL * 365 * 86400);
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(at));
  std::string fm = "---\n";
  const bool pending = i % 13 == 0;
  fm += fmt::format("status: {}\n", pending ? "pending" : "done");
  fm += "captured_at: " + text::rfc3339_utc(stamp, text::UtcOffset::z) + "\n";
  fm += fmt::format("source_file_xxhash: {:016x}\n", i * 0x9E3779B97F4A7C15ull);
  if (kind < 6 || kind == 9) {
    fm += fmt::format("media_type: {}\n", kind == 9 ? "video" : "photo");
    fm += fmt::format("photo_uuid: {:08X}-0000-4000-8000-{:012X}\n", i, i * 31);
    fm += fmt::format("visual_status: {}\n", pending ? "pending" : "done");
    if (kind == 9) fm += fmt::format("audio_status: {}\n", pending ? "pending" : "done");
    if (!pending) fm += "caption: " + sentence(static_cast<unsigned>(i), 160 + i % 120) + "\n";
    // Triage follows captioning; a small backlog waits.
    if (!pending && i % 97 != 0) fm += "triage_status: done\n";
    if (i % 3 != 0)
      fm += fmt::format("people:\n- {}\n- {}\n", kPeople[i % std::size(kPeople)], kPeople[(i / 3) % std::size(kPeople)]);
    if (i % 4 != 0) {
      fm += fmt::format("latitude: {:.6f}\nlongitude: {:.6f}\n", 59.0 + (i % 997) * 0.001, 17.0 + (i % 991) * 0.001);
      if (i % 5 != 0) fm += fmt::format("locality: {}\ncountry: SE\n", kPlaces[i % std::size(kPlaces)]);
    }
  } else {
    fm += "media_type: audio\n";
    fm += fmt::format("audio_status: {}\n", pending ? "pending" : "done");
    fm += fmt::format("voice_source: {}\n", i % 2 ? "app_recorded" : "apple_voice_memos");
    fm += fmt::format("source_file: /recordings/{:07}.m4a\n", i);
    fm += "duration_secs: 93.5\n";
    if (!pending) fm += "transcription: \"" + sentence(static_cast<unsigned>(i), 2048) + "\"\n";
    if (!pending && i % 97 != 0) fm += "triage_status: done\n";
  }
  if (revision > 0) fm += fmt::format("intent_notes: revision {}\n", revision);
  fm += "---\n\n# Item\n";
  return fm;
}

// Writes notes 0..count-1 below `registry`; returns their paths in order.
inline std::vector<std::filesystem::path> generate_vault(const std::filesystem::path& registry, std::size_t count) {
  std::vector<std::filesystem::path> paths(count);
  for (std::size_t i = 0; i < count; ++i) paths[i] = note_path(registry, i);
  for (std::size_t i = 0; i < count && i < 420; ++i) std::filesystem::create_directories(paths[i].parent_path());
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    std::ofstream(paths[i], std::ios::binary) << note_text(i);
  });
  return paths;
}

}  // namespace lumvale::bench
