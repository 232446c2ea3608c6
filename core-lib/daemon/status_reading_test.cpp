#include "core-lib/daemon/status_reading.h"

#include <gtest/gtest.h>

#include <string>

namespace lumvale::daemon {
namespace {

// The eight required keys, valid; `extra` is spliced in after them.
std::string reply(const std::string& extra = "") {
  return R"({"running":true,"workers_running":false,"worker_names":["a","b"],"version":"0.7.2","pid":42,)"
         R"("vlm_circuit_open":false,"session_host":"tmux","agent_harness":"claude")" +
         extra + "}";
}

const std::string kRepo = R"({"dirty":3,"ahead":1,"behind":0,"conflicts":0})";

TEST(StatusReading, the_eight_required_keys_alone_read_with_every_other_field_empty_or_default) {
  auto s = parse_daemon_status(reply());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->running);
  EXPECT_FALSE(s->workers_running);
  EXPECT_EQ(s->worker_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->version, "0.7.2");
  EXPECT_EQ(s->pid, 42u);
  EXPECT_EQ(s->session_host, "tmux");
  EXPECT_EQ(s->agent_harness, "claude");
  EXPECT_FALSE(s->vault_sync || s->build || s->git_commit || s->binary_path || s->binary_mtime ||
               s->declined_vault_folder || s->vlm_circuit_reason || s->whisper_backend ||
               s->whisper_backend_reason || s->vault_path || s->startup_stage || s->photos_access);
  // The record's own default of dispatch_idle is the daemon's (true); a reply without
  // the key means false.
  EXPECT_FALSE(s->dispatch_idle);
  EXPECT_FALSE(s->lantrel_warming || s->transcription_active || s->processing_active);
  EXPECT_EQ(s->heartbeat_age_secs, 0u);
  EXPECT_EQ(s->pending_items, 0u);
}

TEST(StatusReading, reads_every_field_a_daemon_writes) {
  auto s = parse_daemon_status(reply(
      R"(,"vault_sync":{"commit_enabled":true,"push_enabled":false,"repo":{"branch":"main","remote_url":null,)"
      R"("dirty":2,"ahead":1,"behind":4,"conflicts":0,"head":"abc"},"last_error":"e","kept_by":"x"},)"
      R"("build":"b","git_commit":"c","binary_path":"/bin/d","binary_mtime":-5,"declined_vault_folder":"f",)"
      R"("vlm_circuit_reason":"r","whisper_backend":"cpu-fallback","whisper_backend_reason":"why",)"
      R"("vault_path":"","lantrel_warming":true,"startup_stage":"indexing","heartbeat_age_secs":7,)"
      R"("dispatch_idle":true,"transcription_active":true,"processing_active":true,"pending_items":9,)"
      R"("photos_access":"granted","something_new":{"deep":[1,2,null]})"));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_TRUE(s->vault_sync);
  EXPECT_TRUE(s->vault_sync->commit_enabled);
  EXPECT_EQ(s->vault_sync->repo.branch, "main");
  EXPECT_FALSE(s->vault_sync->repo.remote_url);
  EXPECT_EQ(s->vault_sync->repo.dirty, 2u);
  EXPECT_EQ(s->vault_sync->repo.behind, 4u);
  EXPECT_EQ(s->vault_sync->repo.head, "abc");
  EXPECT_EQ(s->vault_sync->last_error, "e");
  EXPECT_EQ(s->vault_sync->kept_by, "x");
  EXPECT_EQ(s->binary_mtime, -5);
  EXPECT_EQ(s->whisper_backend, WhisperBackend::CpuFallback);
  // An empty vault_path is a value, not none: vault comparison depends on it.
  EXPECT_EQ(s->vault_path, std::optional<std::string>(""));
  EXPECT_TRUE(s->dispatch_idle);
  EXPECT_EQ(s->heartbeat_age_secs, 7u);
  EXPECT_EQ(s->pending_items, 9u);
  EXPECT_EQ(s->photos_access, "granted");
}

TEST(StatusReading, accepts_or_refuses_each_reply_as_a_whole) {
  struct Case {
    std::string body;
    bool reads;
    std::string message_part;  // part of the error when it does not read
  };
  const Case cases[] = {
      // Missing keys: the first one in field order is named.
      {"{}", false, "missing field `running`"},
      {R"({"running":true,"workers_running":false,"worker_names":[],"version":"v","pid":1,"vlm_circuit_open":false})",
       false, "missing field `session_host`"},
      {R"({"Running":true})", false, "missing field `running`"},  // no case folding: unknown key
      // vault_sync: null and absent are none; an object must be whole.
      {reply(R"(,"vault_sync":null)"), true, ""},
      {reply(R"(,"vault_sync":{})"), false, "missing field `commit_enabled`"},
      {reply(R"(,"vault_sync":{"commit_enabled":true,"push_enabled":true})"), false, "missing field `repo`"},
      {reply(R"(,"vault_sync":{"commit_enabled":true,"push_enabled":true,"repo":null})"), false,
       "struct VaultRepoStatus"},
      {reply(R"(,"vault_sync":{"commit_enabled":true,"push_enabled":true,"repo":)" + kRepo + "}"), true, ""},
      {reply(
           R"(,"vault_sync":{"commit_enabled":true,"push_enabled":true,"repo":{"dirty":true,"ahead":1,"behind":0,"conflicts":0}})"),
       false, "boolean"},
      // Repeated keys: known ones are refused (even after a null), unknown ones are not.
      {reply(R"(,"version":"again")"), false, "duplicate field `version`"},
      {reply(R"(,"build":null,"build":"b")"), false, "duplicate field `build`"},
      {reply(R"(,"x":1,"x":2)"), true, ""},
      // Ranges and kinds of numbers.
      {R"({"running":true,"workers_running":false,"worker_names":[],"version":"v","pid":-1,"vlm_circuit_open":false,"session_host":"","agent_harness":""})",
       false, ""},
      {R"({"running":true,"workers_running":false,"worker_names":[],"version":"v","pid":4294967296,"vlm_circuit_open":false,"session_host":"","agent_harness":""})",
       false, ""},
      {R"({"running":true,"workers_running":false,"worker_names":[],"version":"v","pid":12.0,"vlm_circuit_open":false,"session_host":"","agent_harness":""})",
       false, ""},
      {R"({"running":true,"workers_running":false,"worker_names":[],"version":"v","pid":0,"vlm_circuit_open":false,"session_host":"","agent_harness":""})",
       true, ""},
      {reply(R"(,"heartbeat_age_secs":null)"), false, ""},
      {reply(R"(,"dispatch_idle":null)"), false, ""},
      {reply(R"(,"binary_mtime":-9223372036854775808)"), true, ""},
      {reply(R"(,"binary_mtime":-9223372036854775809)"), false, ""},
      {reply(R"(,"pending_items":1e3)"), false, ""},
      // The speech backend: exact texts, or an object naming one with null.
      {reply(R"(,"whisper_backend":"cpu")"), false, "unknown variant `cpu`"},
      {reply(R"(,"whisper_backend":"Metal")"), false, "unknown variant `Metal`"},
      {reply(R"(,"whisper_backend":{"cpu-build":null})"), true, ""},
      {reply(R"(,"whisper_backend":null)"), true, ""},
      // Lists of strings.
      {R"({"running":true,"workers_running":false,"worker_names":[null],"version":"v","pid":1,"vlm_circuit_open":false,"session_host":"","agent_harness":""})",
       false, ""},
      {R"({"running":true,"workers_running":false,"worker_names":[1],"version":"v","pid":1,"vlm_circuit_open":false,"session_host":"","agent_harness":""})",
       false, ""},
      // The body as a whole.
      {reply() + " \n", true, ""},
      {reply() + " {}", false, ""},
      {R"("running")", false, "struct DaemonStatus"},
      {"null", false, "struct DaemonStatus"},
      {"", false, ""},
      {reply(R"(,"x":[1,])"), false, ""},  // no extensions, also in skipped values
      {reply(R"(,"x":1 /* c */)"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = parse_daemon_status(c.body);
    EXPECT_EQ(s.has_value(), c.reads) << (s ? std::string("read") : s.error().display());
    if (!s && !c.message_part.empty()) {
      EXPECT_NE(s.error().display().find(c.message_part), std::string::npos) << s.error().display();
    }
  }
}

TEST(StatusReading, reads_what_the_daemon_itself_writes) {
  DaemonStatus written;
  written.version = "1.2.3";
  written.pid = 777;
  written.vault_path = "/home/ann/Vault";
  written.whisper_backend = WhisperBackend::Vulkan;
  written.vault_sync = VaultSyncSnapshot{};
  written.vault_sync->repo.ahead = 5;
  written.pending_items = 3;
  written.dispatch_idle = true;
  auto s = parse_daemon_status(daemon_status_json(written));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->version, "1.2.3");
  EXPECT_EQ(s->pid, 777u);
  EXPECT_EQ(s->vault_path, "/home/ann/Vault");
  EXPECT_EQ(s->whisper_backend, WhisperBackend::Vulkan);
  ASSERT_TRUE(s->vault_sync);
  EXPECT_EQ(s->vault_sync->repo.ahead, 5u);
  EXPECT_EQ(s->pending_items, 3u);
  EXPECT_TRUE(s->dispatch_idle);
}

}  // namespace
}  // namespace lumvale::daemon
