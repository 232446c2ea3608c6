#include "core-lib/daemon/daemon_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cmath>
#include <ostream>
#include <utility>

#include "core-lib/utils/paths.h"
#include "core/json/document.h"
#include "core/json/reader.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::daemon {
namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::client");
  return l;
}

constexpr std::string_view kAssetStatusEvent = "asset-status-updated";

// A client of the reached daemon: 10 seconds to connect, reads bounded by `read`.
std::unique_ptr<httplib::Client> make_client(const DaemonConnection& connection, std::chrono::seconds read) {
  auto client = std::make_unique<httplib::Client>(std::string(kLoopbackHost), connection.port);
  client->set_connection_timeout(static_cast<time_t>(kClientConnectTimeout.count()), 0);
  client->set_read_timeout(static_cast<time_t>(read.count()), 0);
  client->set_write_timeout(static_cast<time_t>(read.count()), 0);
  return client;
}

// The desktop app brings up a daemon only where it is installed as an app bundle,
// which this platform does not have; kept as a step so the search reads as it is
// meant to run everywhere.
Result<std::uint16_t> launch_app_for_vault() {
  return fail("opening the app to start a daemon is not supported on this platform");
}

}  // namespace

// ---------------------------------------------------------------- reaching

DaemonConnection new_daemon_connection(std::uint16_t port, bool spawned) {
  return DaemonConnection{
      .base_url = fmt::format("http://{}:{}", kLoopbackHost, port),
      .port = port,
      .spawned = spawned,
      .opened_app = false,
  };
}

Result<DaemonConnection> reach_vault_daemon(std::optional<std::uint64_t> idle_shutdown,
                                            const ReachOptions& options) {
  if (auto found = find_vault_daemon()) return new_daemon_connection(found->port, false);
  if (probe_vault_daemon(options.default_port)) return new_daemon_connection(options.default_port, false);
  if (can_launch_installed_app()) {
    auto launched = launch_app_for_vault();
    if (launched) {
      DaemonConnection connection = new_daemon_connection(*launched, false);
      connection.opened_app = true;
      return connection;
    }
    LV_WARN(logger(), "Opening the app did not bring a daemon up ({}); starting a temporary one",
            launched.error().message());
  }
  auto port = spawn_ephemeral_daemon(idle_shutdown, options.spawn);
  if (!port)
    return std::unexpected(std::move(port.error()).add_context("Failed to reach or start the daemon"));
  return new_daemon_connection(*port, true);
}

std::string daemon_reached_line(const DaemonConnection& connection) {
  if (connection.opened_app)
    return fmt::format("{} was not running; opened it in the background ({}).", utils::app_display_name(),
                       connection.base_url);
  if (connection.spawned) return fmt::format("Started a background daemon ({}).", connection.base_url);
  return fmt::format("Using the running daemon ({}).", connection.base_url);
}

void report_daemon_reached(const DaemonConnection& connection, std::ostream& err) {
  err << daemon_reached_line(connection) << '\n';
  err.flush();
}

// ---------------------------------------------------------------- import

std::string status_with_reason(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

Result<ImportReply> import_file_via_daemon(const DaemonConnection& connection, std::string_view path,
                                           std::string_view language) {
  auto client = make_client(connection, kImportTimeout);
  httplib::Request req;
  req.method = "POST";
  req.path = "/transcriptions/import-file";
  req.body = import_file_request_body(path, language);
  req.set_header("Content-Type", "application/json");
  // The whole exchange is bounded, not only each read.
  const auto deadline = Clock::now() + kImportTimeout;
  std::string body;
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    body.append(data, size);
    return Clock::now() < deadline;
  };
  httplib::Result reply = client->send(req);
  if (!reply) {
    const std::string why = reply.error() == httplib::Error::Canceled ? std::string("timed out")
                                                                      : httplib::to_string(reply.error());
    return fail(Error(why).add_context("Failed to POST /transcriptions/import-file"));
  }

  const int status = reply->status;
  auto doc = json::Document::parse(body);
  if (!doc) return fail("Failed to parse import-file response");
  auto text_member = [&doc](std::string_view key) -> std::optional<std::string> {
    if (doc->root().kind != json::Kind::object) return std::nullopt;
    for (const json::Member& m : doc->root().members)
      if (m.key == key)
        return m.value.kind == json::Kind::string ? std::optional(m.value.text) : std::nullopt;
    return std::nullopt;
  };
  if (status < 200 || status > 299)
    return fail(fmt::format("import-file failed ({}): {}", status_with_reason(status),
                            text_member("error").value_or("unknown error")));
  return ImportReply{text_member("file_path").value_or(""), text_member("status").value_or("")};
}

// ---------------------------------------------------------------- progress

namespace {

std::optional<AssetProgress> read_asset_progress_node(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("file_path"),
                                                json::optional_field("status"),
                                                json::optional_field("audio_status"),
                                                json::optional_field("detail"),
                                                json::optional_field("progress_percent"),
                                                json::optional_field("transcribed_secs"),
                                                json::optional_field("partial_text")};
  AssetProgress p;
  auto text = [&r](const json::Node& v, std::optional<std::string>& into) -> Result<void> {
    if (v.is_null()) return {};
    LV_ASSIGN_OR_RETURN(into, r.read_string(v), "");
    return {};
  };
  auto res = r.read_record(
      n, "struct AssetProgress", kFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0: {
            LV_ASSIGN_OR_RETURN(p.file_path, r.read_string(v), "");
            break;
          }
          case 1:
            return text(v, p.status);
          case 2:
            return text(v, p.audio_status);
          case 3:
            return text(v, p.detail);
          case 4:
          case 5: {
            if (v.is_null()) break;
            LV_ASSIGN_OR_RETURN(const double number, r.read_f64(v), "");
            if (i == 4)
              p.progress_percent = static_cast<float>(number);
            else
              p.transcribed_secs = number;
            break;
          }
          case 6:
            return text(v, p.partial_text);
        }
        return {};
      },
      [](std::size_t) {}, /*allow_array=*/false);
  if (!res) return std::nullopt;
  return p;
}

// The rest of a "data:" line: leading white space removed.
std::string_view data_value(std::string_view rest) {
  const std::string_view trimmed = text::trim_white_space(rest);
  if (trimmed.empty()) return {};
  return rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
}

}  // namespace

std::optional<AssetProgress> read_asset_progress(std::string_view payload_json) {
  auto doc = json::Document::parse(payload_json);
  if (!doc) return std::nullopt;
  return read_asset_progress_node(json::Reader(*doc), doc->root());
}

ProgressStreamReader::ProgressStreamReader(std::string file_path, std::ostream& err)
    : file_path_(std::move(file_path)), err_(err) {}

std::optional<TranscriptionOutcome> ProgressStreamReader::feed(std::string_view chunk) {
  if (outcome_) return outcome_;
  buffer_.append(chunk);
  std::size_t start = 0;
  while (!outcome_) {
    const std::size_t end = buffer_.find("\n\n", start);
    if (end == std::string::npos) break;
    handle_block(std::string_view(buffer_).substr(start, end - start));
    start = end + 2;
  }
  buffer_.erase(0, start);
  return outcome_;
}

void ProgressStreamReader::handle_block(std::string_view raw) {
  const std::string block = text::lossy_utf8(raw);
  std::string data;
  std::string_view rest = block;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) data += data_value(line.substr(5));
  }
  if (data.empty()) return;

  auto doc = json::Document::parse(data);
  if (!doc || doc->root().kind != json::Kind::object) return;
  const json::Node* event = nullptr;
  const json::Node* payload = nullptr;
  for (const json::Member& m : doc->root().members) {
    if (m.key == "event" && event == nullptr) event = &m.value;
    if (m.key == "payload" && payload == nullptr) payload = &m.value;
  }
  if (event == nullptr || event->kind != json::Kind::string || event->text != kAssetStatusEvent) return;
  if (payload == nullptr) return;
  auto progress = read_asset_progress_node(json::Reader(*doc), *payload);
  if (!progress || progress->file_path != file_path_) return;
  handle_event(*progress);
}

void ProgressStreamReader::handle_event(const AssetProgress& progress) {
  if (progress.progress_percent) {
    const double p = *progress.progress_percent;
    if (std::abs(p - last_percent_) >= 1.0) {
      last_percent_ = p;
      err_ << fmt::format("\r  transcribing… {:>3.0f}%", p);
      err_.flush();
    }
  } else if (progress.detail) {
    std::string words = *progress.detail;
    for (char& c : words)
      if (c == '_') c = ' ';
    err_ << "  " << words << '\n';
  }
  if (progress.audio_status == "done") outcome_ = TranscriptionOutcome::done;
  if (progress.audio_status == "failed") outcome_ = TranscriptionOutcome::failed;
}

Result<TranscriptionOutcome> follow_transcription_progress(const DaemonConnection& connection,
                                                           const std::string& file_path, std::ostream& err,
                                                           const OutcomeCheck& check_when_open) {
  // A transcription takes as long as the recording needs; the daemon pings every 15
  // seconds, but the stream itself has no time-out.
  auto client = make_client(connection, std::chrono::hours(24 * 365));
  ProgressStreamReader reader(file_path, err);
  bool opened = false;
  std::optional<int> refused_status;
  std::optional<TranscriptionOutcome> outcome;

  httplib::Headers headers{{"Accept", "text/event-stream"}};
  httplib::Result reply = client->Get(
      "/progress", headers,
      [&](const httplib::Response& response) {
        if (response.status < 200 || response.status > 299) {
          refused_status = response.status;
          return false;
        }
        opened = true;
        // The daemon subscribed this stream before answering, so whatever happens
        // from here on reaches it; only an outcome reached before is looked up.
        if (check_when_open) outcome = check_when_open();
        return !outcome.has_value();
      },
      [&](const char* data, std::size_t size) {
        outcome = reader.feed(std::string_view(data, size));
        return !outcome.has_value();
      });

  auto streaming_error = [](Error e) {
    return fail(std::move(e).add_context("Failed while streaming transcription progress"));
  };
  if (outcome) {
    err << '\n';
    err.flush();
    return *outcome;
  }
  if (refused_status)
    return streaming_error(
        Error(fmt::format("/progress returned HTTP {}", status_with_reason(*refused_status))));
  if (!reply) {
    const std::string why = httplib::to_string(reply.error());
    if (!opened) return streaming_error(Error(why).add_context("Failed to open /progress SSE stream"));
    return streaming_error(Error(why).add_context("SSE read error"));
  }
  err << '\n';
  err.flush();
  return fail(fmt::format(
      "Lost connection to the daemon before transcription finished. The asset was imported ({}); it will be "
      "picked up again on the next daemon run.",
      file_path));
}

}  // namespace lumvale::daemon
