#include "core/edition.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace lumvale {
namespace {

using testing::TempDir;

TEST(Edition, tables_are_indexed_by_edition) {
  EXPECT_EQ(edition_key(Edition::scribbet), "scribbet");
  EXPECT_EQ(edition_display_name(Edition::orbatch), "Orbatch");
  EXPECT_EQ(edition_folder(Edition::corvatch), ".corvatch");
  EXPECT_EQ(edition_specific_studios_folder(Edition::sundrel), "Notes/orbatch/studios");
  EXPECT_EQ(edition_specific_studios_folder(Edition::scribbet), std::nullopt);
  EXPECT_EQ(workstreams_folder(Edition::tandry), "Notes/tandry/workstreams");
  EXPECT_EQ(edition_from_key("penroy"), Edition::penroy);
  EXPECT_EQ(edition_from_key("Penroy"), std::nullopt);
}

struct VaultCase {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::string marker;                 // expected find_edition_marker_path, relative
  std::optional<Edition> other;       // expected edition_from_marker_folder
  Edition detected;                   // expected detect_vault_edition
};

TEST(Edition, tells_a_vaults_edition_from_its_folders) {
  const VaultCase cases[] = {
      {{".scribbet", ".penroy"}, {}, ".scribbet", std::nullopt, Edition::scribbet},
      {{".penroy"}, {}, ".penroy", Edition::penroy, Edition::penroy},
      {{".lumvale", ".scribbet", "Notes/lumvale/studios"}, {}, ".scribbet", std::nullopt, Edition::lumvale},
      {{".lumvale"}, {}, ".lumvale", std::nullopt, Edition::scribbet},
      {{"Notes/orbatch/studios"}, {}, ".scribbet", std::nullopt, Edition::orbatch},
      {{".sundrel", "Notes/orbatch/studios"}, {}, ".sundrel", Edition::sundrel, Edition::sundrel},
      {{}, {".penroy"}, ".scribbet", std::nullopt, Edition::scribbet},
      {{}, {}, ".scribbet", std::nullopt, Edition::scribbet},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string what;
    for (const auto& f : c.folders) dir.mkdir(f), what += f + " ";
    for (const auto& f : c.files) dir.write(f, "x"), what += "file:" + f + " ";
    SCOPED_TRACE(what);
    EXPECT_EQ(find_edition_marker_path(dir.path(), Edition::scribbet), dir / c.marker);
    EXPECT_EQ(edition_from_marker_folder(dir.path(), Edition::scribbet), c.other);
    EXPECT_EQ(detect_vault_edition(dir.path(), Edition::scribbet), c.detected);
  }
}

TEST(Edition, a_missing_folder_belongs_to_the_own_edition) {
  TempDir dir;
  auto gone = dir / "nowhere";
  EXPECT_EQ(find_edition_marker_path(gone, Edition::scribbet), gone / ".scribbet");
  EXPECT_EQ(edition_from_marker_folder(gone, Edition::scribbet), std::nullopt);
  EXPECT_EQ(detect_vault_edition(gone, Edition::scribbet), Edition::scribbet);
}

}  // namespace
}  // namespace lumvale
