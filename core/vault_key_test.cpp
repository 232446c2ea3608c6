#include "core/vault_key.h"

#include <gtest/gtest.h>

namespace lumvale {
namespace {

TEST(VaultKey, makes_a_path_into_one_folder_name) {
  struct Case {
    std::string path;
    PathRule rule;
    std::string key;
  };
  const Case cases[] = {
      {"C:\\Users\\Ann\\Vault\\", PathRule::windows, "C__Users_Ann_Vault"},
      {"C:\\Users\\Ann\\My Vault", PathRule::windows, "C__Users_Ann_My Vault"},
      {"/home/ann/Vault/", PathRule::windows, "_home_ann_Vault"},
      {"/home/ann/Vault/", PathRule::posix, "_home_ann_Vault"},
      {"a\\b:c", PathRule::posix, "a\\b:c"},
      {"/Ünï.côde/x", PathRule::windows, "_Ünï.côde_x"},
      {"///", PathRule::windows, ""},
      {"\\\\", PathRule::windows, ""},
      {"/\\/\\", PathRule::windows, "___"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vault_folder_key(c.path, c.rule), c.key);
  }
}

TEST(VaultKey, state_folder_lies_under_vaults) {
  EXPECT_EQ(vault_state_folder("/c", "/home/ann/V"), std::filesystem::path("/c/vaults/_home_ann_V"));
  EXPECT_EQ(vault_state_folder("/c", "/"), std::filesystem::path("/c/vaults"));
}

}  // namespace
}  // namespace lumvale
