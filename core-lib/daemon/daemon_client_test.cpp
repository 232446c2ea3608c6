#include "core-lib/daemon/daemon_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core-lib/daemon/port_file.h"
#include "core-lib/daemon/testing/client_sandbox.h"
#include "core-lib/daemon/testing/fake_daemon.h"
#include "core/testing/log_capture.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeDaemon;

constexpr const char* kNote = "/vault/Registry/ann/voice/2024/memo.md";

// One SSE message as the daemon writes it.
std::string sse(const std::string& event, const std::string& payload) {
  return "event: " + event + "\ndata: {\"event\":\"" + event + "\",\"payload\":" + payload + "}\n\n";
}
std::string asset_event(const std::string& fields, const std::string& note = kNote) {
  return sse("asset-status-updated", "{\"file_path\":\"" + note + "\"" + fields + "}");
}

// ---------------------------------------------------------------- the stream reader

TEST(ProgressStreamReader, prints_a_percentage_only_when_it_moved_by_a_point) {
  std::ostringstream err;
  ProgressStreamReader reader(kNote, err);
  for (const char* p : {"0", "0.4", "0.9", "1.0", "1.7", "3.2", "7", "100"})
    EXPECT_FALSE(reader.feed(asset_event(std::string(",\"progress_percent\":") + p)));
  EXPECT_EQ(err.str(),
            "\r  transcribing…   0%\r  transcribing…   1%\r  transcribing…   3%\r  transcribing…   7%"
            "\r  transcribing… 100%");
}

TEST(ProgressStreamReader, follows_only_this_assets_status_events) {
  struct Case {
    const char* what;
    std::string stream;
    std::optional<TranscriptionOutcome> outcome;
    std::string err;
  };
  const Case cases[] = {
      {"done", asset_event(R"(,"status":"done","audio_status":"done")"), TranscriptionOutcome::done, ""},
      {"failed", asset_event(R"(,"audio_status":"failed","detail":"out_of_memory")"),
       TranscriptionOutcome::failed, "  out of memory\n"},
      {"a detail without percentage", asset_event(R"(,"detail":"loading_model","audio_status":"processing")"),
       std::nullopt, "  loading model\n"},
      {"another asset", asset_event(R"(,"audio_status":"done")", "/vault/other.md"), std::nullopt, ""},
      {"a prefix of this asset's path", asset_event(R"(,"audio_status":"done")", "/vault/Registry"),
       std::nullopt, ""},
      {"another event",
       sse("photo-status-updated", std::string("{\"file_path\":\"") + kNote + R"(","audio_status":"done"})"),
       std::nullopt, ""},
      {"a member of the wrong type", asset_event(R"(,"audio_status":"done","progress_percent":"50")"),
       std::nullopt, ""},
      {"no file path", sse("asset-status-updated", R"({"audio_status":"done"})"), std::nullopt, ""},
      {"not JSON", "data: {\"event\":\n\n", std::nullopt, ""},
      {"something after the JSON", "data: {\"event\":\"x\"} 1\n\n", std::nullopt, ""},
      {"pings and comments", ":ping\n\n: missed 3 events\n\n", std::nullopt, ""},
      {"data split over two lines",
       std::string("data: {\"event\":\"asset-status-updated\",\ndata:  \"payload\":{\"file_path\":\"") +
           kNote + "\",\"audio_status\":\"done\"}}\n\n",
       TranscriptionOutcome::done, ""},
      {"carriage returns at line ends",
       std::string("event: asset-status-updated\r\ndata: {\"event\":\"asset-status-updated\",\"payload\":{"
                   "\"file_path\":\"") +
           kNote + "\",\"audio_status\":\"done\"}}\r\n\n",
       TranscriptionOutcome::done, ""},
      {"members the client does not know",
       asset_event(
           R"(,"item_type":"voice_memo","visual_status":null,"partial_text":"hi","audio_status":"done")"),
       TranscriptionOutcome::done, ""},
      {"nulls for optional members", asset_event(R"(,"detail":null,"audio_status":null)"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream err;
    ProgressStreamReader reader(kNote, err);
    EXPECT_EQ(reader.feed(c.stream), c.outcome);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ProgressStreamReader, blocks_may_arrive_in_any_pieces_and_nothing_counts_after_the_outcome) {
  const std::string stream = ":ping\n\n" + asset_event(R"(,"progress_percent":42.0)") +
                             asset_event(R"(,"audio_status":"done")") + asset_event(R"(,"detail":"after")");
  std::ostringstream err;
  ProgressStreamReader reader(kNote, err);
  std::optional<TranscriptionOutcome> outcome;
  for (char byte : stream) {
    auto got = reader.feed(std::string_view(&byte, 1));
    if (got && !outcome) outcome = got;
  }
  EXPECT_EQ(outcome, TranscriptionOutcome::done);
  EXPECT_EQ(err.str(), "\r  transcribing…  42%");
}

TEST(ReadAssetProgress, reads_the_payload_the_daemon_writes) {
  auto p = read_asset_progress(
      R"({"file_path":"/n.md","status":"processing","audio_status":"processing","visual_status":null,)"
      R"("item_type":"voice_memo","detail":null,"progress_percent":12.5,"transcribed_secs":30,"partial_text":"a"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->file_path, "/n.md");
  EXPECT_EQ(p->audio_status, "processing");
  EXPECT_FALSE(p->detail);
  EXPECT_EQ(p->progress_percent, 12.5f);
  EXPECT_EQ(p->transcribed_secs, 30.0);
  EXPECT_EQ(p->partial_text, "a");
  EXPECT_FALSE(read_asset_progress(R"({"status":"done"})"));
  EXPECT_FALSE(read_asset_progress(R"({"file_path":7})"));
  EXPECT_FALSE(read_asset_progress(R"([1])"));
}

// ---------------------------------------------------------------- HTTP exchanges

TEST(ImportFileViaDaemon, sends_path_and_language_and_reads_the_reply) {
  FakeDaemon daemon;
  const DaemonConnection connection = new_daemon_connection(daemon.port(), false);
  daemon.set_import({200, R"({"ok":true,"file_path":"/v/n.md","status":"pending"})"});
  auto reply = import_file_via_daemon(connection, "/rec/a \"b\".m4a", "auto");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->file_path, "/v/n.md");
  EXPECT_EQ(reply->status, "pending");

  daemon.set_import({200, R"({"ok":true,"file_path":1})"});
  reply = import_file_via_daemon(connection, "/rec/a.m4a", "");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->file_path, "");
  EXPECT_EQ(reply->status, "");

  const auto bodies = daemon.import_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"path":"/rec/a \"b\".m4a","language":"auto"})");
  EXPECT_EQ(bodies[1], R"({"path":"/rec/a.m4a","language":null})");
  EXPECT_EQ(daemon.import_content_type(), "application/json");
}

TEST(ImportFileViaDaemon, a_refusal_or_an_unreadable_reply_is_an_error) {
  FakeDaemon daemon;
  const DaemonConnection connection = new_daemon_connection(daemon.port(), false);
  struct Case {
    FakeDaemon::Canned reply;
    std::string error;
  };
  const Case cases[] = {
      {{500, R"({"error":"disk full"})"}, "import-file failed (500 Internal Server Error): disk full"},
      {{400, R"({"ok":false,"error":"File not found: /x"})"},
       "import-file failed (400 Bad Request): File not found: /x"},
      {{400, R"({"ok":false})"}, "import-file failed (400 Bad Request): unknown error"},
      {{599, R"({"error":7})"}, "import-file failed (599 <unknown status code>): unknown error"},
      {{500, "disk full", "text/plain"}, "Failed to parse import-file response"},
      {{200, "", "text/plain"}, "Failed to parse import-file response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    daemon.set_import(c.reply);
    auto reply = import_file_via_daemon(connection, "/rec/a.m4a", "auto");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(), c.error);
  }
}

TEST(ImportFileViaDaemon, a_daemon_that_is_gone_is_a_sending_error) {
  std::uint16_t dead_port;
  {
    FakeDaemon gone;
    dead_port = gone.port();
  }
  auto reply = import_file_via_daemon(new_daemon_connection(dead_port, false), "/rec/a.m4a", "auto");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().display().rfind("Failed to POST /transcriptions/import-file: ", 0), 0u)
      << reply.error().display();
}

TEST(FollowTranscriptionProgress, ends_with_the_outcome_of_this_asset) {
  FakeDaemon daemon;
  const DaemonConnection connection = new_daemon_connection(daemon.port(), false);
  daemon.set_progress(
      {":ping\n\n", asset_event(R"(,"progress_percent":50)"),
       asset_event(R"(,"audio_status":"done")", "/other.md"), asset_event(R"(,"audio_status":"done")")},
      /*hold_open=*/true);
  std::ostringstream err;
  auto outcome = follow_transcription_progress(connection, kNote, err);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, TranscriptionOutcome::done);
  EXPECT_EQ(err.str(), "\r  transcribing…  50%\n");
  EXPECT_EQ(daemon.progress_accept(), "text/event-stream");

  daemon.set_progress({asset_event(R"(,"audio_status":"failed")")}, true);
  outcome = follow_transcription_progress(connection, kNote, err);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, TranscriptionOutcome::failed);
}

TEST(FollowTranscriptionProgress, an_outcome_reached_before_the_stream_opened_is_taken_from_the_check) {
  FakeDaemon daemon;
  daemon.set_progress({}, /*hold_open=*/true);  // the daemon has nothing more to say
  std::ostringstream err;
  int checks = 0;
  auto outcome = follow_transcription_progress(new_daemon_connection(daemon.port(), false), kNote, err, [&] {
    ++checks;
    return std::optional(TranscriptionOutcome::done);
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, TranscriptionOutcome::done);
  EXPECT_EQ(checks, 1);
}

TEST(FollowTranscriptionProgress, a_stream_that_fails_or_ends_early_is_an_error) {
  FakeDaemon daemon;
  const DaemonConnection connection = new_daemon_connection(daemon.port(), false);
  std::ostringstream err;

  daemon.set_progress({asset_event(R"(,"progress_percent":5)")}, /*hold_open=*/false);
  auto outcome = follow_transcription_progress(connection, kNote, err);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(
      outcome.error().display(),
      std::string("Lost connection to the daemon before transcription finished. The asset was imported (") +
          kNote + "); it will be picked up again on the next daemon run.");
  EXPECT_EQ(err.str(), "\r  transcribing…   5%\n");

  daemon.set_progress({}, false, 503);
  outcome = follow_transcription_progress(connection, kNote, err);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(),
            "Failed while streaming transcription progress: /progress returned HTTP 503 Service Unavailable");

  std::uint16_t dead_port;
  {
    FakeDaemon gone;
    dead_port = gone.port();
  }
  outcome = follow_transcription_progress(new_daemon_connection(dead_port, false), kNote, err);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display().rfind(
                "Failed while streaming transcription progress: Failed to open /progress SSE stream: ", 0),
            0u)
      << outcome.error().display();
}

// ---------------------------------------------------------------- reaching

TEST(DaemonReachedLine, says_how_the_daemon_was_reached) {
  DaemonConnection c = new_daemon_connection(52011, false);
  EXPECT_EQ(c.base_url, "http://127.0.0.1:52011");
  EXPECT_EQ(daemon_reached_line(c), "Using the running daemon (http://127.0.0.1:52011).");
  c.spawned = true;
  EXPECT_EQ(daemon_reached_line(c), "Started a background daemon (http://127.0.0.1:52011).");
  c.opened_app = true;
  EXPECT_EQ(daemon_reached_line(c),
            "Scribbet was not running; opened it in the background (http://127.0.0.1:52011).");
}

using ReachVaultDaemon = testing::ClientSandbox;

TEST_F(ReachVaultDaemon, adopts_the_port_files_daemon_without_starting_one) {
  FakeDaemon daemon;
  daemon.serve_vault(vault_root());
  ASSERT_TRUE(write_daemon_port_file(daemon.port()).has_value());
  ReachOptions options;
  options.spawn.executable = fake_daemon_program();
  options.default_port = 0;
  auto connection = reach_vault_daemon(30, options);
  ASSERT_TRUE(connection.has_value()) << connection.error().display();
  EXPECT_EQ(connection->port, daemon.port());
  EXPECT_FALSE(connection->spawned);
  EXPECT_FALSE(connection->opened_app);
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(ReachVaultDaemon, adopts_this_vaults_daemon_on_the_default_port) {
  FakeDaemon daemon;
  daemon.serve_vault(vault_root());
  ReachOptions options;
  options.spawn.executable = fake_daemon_program();
  options.default_port = daemon.port();
  auto connection = reach_vault_daemon(30, options);
  ASSERT_TRUE(connection.has_value()) << connection.error().display();
  EXPECT_EQ(connection->base_url, "http://127.0.0.1:" + std::to_string(daemon.port()));
  EXPECT_FALSE(connection->spawned);
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(ReachVaultDaemon, starts_a_daemon_when_the_default_port_serves_another_vault) {
  FakeDaemon foreign;
  foreign.serve_vault("/another/vault");
  FakeDaemon ours;
  ours.serve_vault(vault_root());
  ReachOptions options;
  options.spawn.executable = fake_daemon_program();
  options.default_port = foreign.port();
  env_.set("FAKE_PORT", std::to_string(ours.port()));
  auto connection = reach_vault_daemon(30, options);
  ASSERT_TRUE(connection.has_value()) << connection.error().display();
  EXPECT_EQ(connection->port, ours.port());
  EXPECT_TRUE(connection->spawned);
  EXPECT_EQ(daemon_reached_line(*connection),
            "Started a background daemon (http://127.0.0.1:" + std::to_string(ours.port()) + ").");
  EXPECT_EQ(lumvale::testing::read_file(args_file()), "daemon\n--port\n0\n--idle-shutdown\n30\n");
}

TEST_F(ReachVaultDaemon, a_start_that_fails_carries_the_whole_chain) {
  ReachOptions options;
  options.spawn.executable = fake_daemon_program();  // never writes the port file
  options.spawn.readiness_deadline = std::chrono::seconds(1);
  options.default_port = 0;
  auto connection = reach_vault_daemon(30, options);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(
      connection.error().display(),
      "Failed to reach or start the daemon: Failed to spawn daemon: Daemon failed to start within 1 seconds");
}

}  // namespace
}  // namespace lumvale::daemon
