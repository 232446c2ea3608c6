#include "decisions/map_shared_folders.h"

#include <gtest/gtest.h>

namespace lumvale::decisions {
namespace {

TEST(MapSharedFolders, reads_the_shared_list_of_the_front_matter) {
  struct Case {
    std::string text;
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {"---\ntitle: A\nshared: [\"~/Clients\", '/srv/x', {$}, $, ]\n---\nbody shared: [/no]\n",
       {"~/Clients", "/srv/x"}},
      {"---\nshared: /one, two\n---\n", {"/one", "two"}},
      {"---\ntitle: none\n---\nshared: [/body]\n", {}},
      {"no front matter\nshared: [/x]\n", {}},
      {"---\nshared: [/never/closed]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(map_shared_folders(c.text), c.folders);
  }
}

}  // namespace
}  // namespace lumvale::decisions
