// A stand-in for a running daemon in client tests: a small HTTP server on 127.0.0.1
// (a port the system picks) whose /status, /transcriptions/import-file and /progress
// answer what the test sets.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumvale::daemon::testing {

// The /status body of a daemon serving `vault` (none: the key left out).
inline std::string status_body_for(const std::optional<std::string>& vault) {
  std::string body =
      R"({"running":true,"workers_running":true,"worker_names":[],"version":"0.7.2","build":null,)"
      R"("git_commit":null,"pid":42,"vlm_circuit_open":false,"session_host":"none","agent_harness":"none")";
  if (vault) {
    std::string escaped;
    for (char c : *vault) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    body += R"(,"vault_path":")" + escaped + "\"";
  }
  return body + "}";
}

class FakeDaemon {
 public:
  struct Canned {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  FakeDaemon() {
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      ++status_requests_;
      const Canned c = get(status_);
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
    server_.Post("/transcriptions/import-file", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        import_bodies_.push_back(req.body);
        import_content_type_ = req.get_header_value("Content-Type");
      }
      const Canned c = get(import_);
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
    server_.Get("/progress", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        progress_accept_ = req.get_header_value("Accept");
      }
      int status;
      std::vector<std::string> chunks;
      bool hold_open;
      {
        std::lock_guard lock(mutex_);
        status = progress_status_;
        chunks = progress_chunks_;
        hold_open = progress_hold_open_;
      }
      res.status = status;
      if (status != 200) {
        res.set_content("no", "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/event-stream",
                                       [this, chunks, hold_open](std::size_t, httplib::DataSink& sink) {
                                         for (const auto& chunk : chunks)
                                           if (!sink.write(chunk.data(), chunk.size())) return false;
                                         while (hold_open && !stopping_.load() && sink.is_writable())
                                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         sink.done();
                                         return true;
                                       });
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~FakeDaemon() {
    stopping_.store(true);
    // A stop before the accept loop runs would be lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  int status_requests() const { return status_requests_.load(); }

  void set_status(Canned c) { set(status_, std::move(c)); }
  void serve_vault(const std::optional<std::string>& vault) { set_status({200, status_body_for(vault)}); }
  void set_import(Canned c) { set(import_, std::move(c)); }
  // The stream's chunks, sent at once; then the stream ends, or stays open (pings
  // left out) until the server stops or the client goes.
  void set_progress(std::vector<std::string> chunks, bool hold_open = false, int status = 200) {
    std::lock_guard lock(mutex_);
    progress_chunks_ = std::move(chunks);
    progress_hold_open_ = hold_open;
    progress_status_ = status;
  }

  std::vector<std::string> import_bodies() const {
    std::lock_guard lock(mutex_);
    return import_bodies_;
  }
  std::string import_content_type() const {
    std::lock_guard lock(mutex_);
    return import_content_type_;
  }
  std::string progress_accept() const {
    std::lock_guard lock(mutex_);
    return progress_accept_;
  }

 private:
  Canned get(const Canned& c) const {
    std::lock_guard lock(mutex_);
    return c;
  }
  void set(Canned& into, Canned c) {
    std::lock_guard lock(mutex_);
    into = std::move(c);
  }

  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> status_requests_{0};
  mutable std::mutex mutex_;
  Canned status_{404, "", "text/plain"};
  Canned import_{500, "", "text/plain"};
  std::vector<std::string> import_bodies_;
  std::string import_content_type_;
  std::string progress_accept_;
  std::vector<std::string> progress_chunks_;
  bool progress_hold_open_ = false;
  int progress_status_ = 200;
};

}  // namespace lumvale::daemon::testing
