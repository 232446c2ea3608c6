// Who may read what the daemon writes: the person's own files keep the rights they
// gave them, the per-vault state (index, port file) is the person's alone, and the
// temporary folder holding the FDA token is a private one that another user cannot
// have made first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core-lib/utils/paths.h"
#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;

// The permission bits as octal text ("0600"), or "missing"; readable in a failure.
std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:04o}", st.st_mode & 07777);
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A shared temporary area of the sandbox's own (sticky and open to all, as /tmp is),
// with no session runtime folder, so the daemon's private folder goes below it.
fs::path use_shared_temp(Sandbox& sandbox) {
  const fs::path tmp = sandbox.root() / "tmp";
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  sandbox.env["TMPDIR"] = tmp.string();
  sandbox.env.erase("XDG_RUNTIME_DIR");
  return tmp;
}

fs::path private_folder_below(const fs::path& tmp) {
  return tmp / fmt::format("{}-{}", utils::app_bundle_id(), ::geteuid());
}

TEST(FileModes, a_daemon_start_keeps_the_config_private_and_makes_its_state_and_token_private) {
  Sandbox sandbox;
  sandbox.write_memo("memo1", "a transcript nobody else may read");
  const fs::path tmp = use_shared_temp(sandbox);
  const fs::path config = sandbox.vault() / ".scribbet" / "config.json";
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

  // The state folder as an older version left it, open to all. Its path is taken once,
  // here: the harness's lookup creates the folder itself.
  const fs::path state = sandbox.state_folder();
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);

  Daemon daemon(sandbox, {"daemon", "--port", "0"});
  ASSERT_TRUE(eventually([&] { return !read_file(state / "daemon.port").empty(); }, 30s))
      << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_err("Watching for changes")) << daemon.err_so_far();

  EXPECT_EQ(mode_of(config), "0600") << "the start rewrote the person's settings with wider rights";
  EXPECT_EQ(mode_of(state), "0700");
  EXPECT_EQ(mode_of(state / "daemon.port"), "0600");
  const fs::path index = state / "registry_index.sqlite";
  EXPECT_EQ(mode_of(index), "0600");
  for (const char* log : {"-wal", "-shm"}) {
    SCOPED_TRACE(log);
    const fs::path file = index.string() + log;
    if (fs::exists(file)) {
      EXPECT_EQ(mode_of(file), "0600");
    }
  }

  const fs::path token_folder = private_folder_below(tmp);
  EXPECT_EQ(mode_of(token_folder), "0700");
  EXPECT_EQ(mode_of(token_folder / ".fda-token"), "0600");
  EXPECT_TRUE(all_digits(read_file(token_folder / ".fda-token")));
}

TEST(FileModes, the_token_goes_to_a_private_folder_and_never_into_one_another_user_made) {
  struct Case {
    const char* what;
    bool runtime_dir;               // a private session runtime folder is set
    std::optional<mode_t> planted;  // a folder already standing where the token folder goes
    bool written;
  };
  const Case cases[] = {
      {"the session runtime folder", true, std::nullopt, true},
      {"a folder of ours, 0700, from an earlier run", false, 0700, true},
      {"a folder open to all", false, 0777, false},
      {"a folder others may read", false, 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const fs::path tmp = use_shared_temp(sandbox);
    fs::path expected = private_folder_below(tmp);
    if (c.runtime_dir) {
      const fs::path runtime = sandbox.root() / "run";
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
      sandbox.env["XDG_RUNTIME_DIR"] = runtime.string();
      expected = runtime / utils::app_bundle_id();
    }
    if (c.planted) {
      fs::create_directories(expected);
      ASSERT_EQ(::chmod(expected.c_str(), *c.planted), 0);
    }

    Finished done = run_daemon(sandbox, {"daemon", "--once"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(fs::exists(expected / ".fda-token"), c.written) << done.err;
    if (c.written) {
      EXPECT_EQ(mode_of(expected), "0700");
      EXPECT_EQ(mode_of(expected / ".fda-token"), "0600");
      EXPECT_TRUE(all_digits(read_file(expected / ".fda-token")));
    } else {
      EXPECT_EQ(mode_of(expected), fmt::format("{:04o}", *c.planted)) << "the planted folder was changed";
      EXPECT_NE(done.err.find("Failed to write FDA token: Refusing the private temporary folder"),
                std::string::npos)
          << done.err;
    }
  }
}

}  // namespace
}  // namespace lumvale::e2e
