// The daemon's event bus: a broadcast ring of the most recent events. Senders never
// wait for readers; every subscriber reads the events sent after it subscribed, in
// sending order, at its own pace. A subscriber that falls more than a ring behind is
// told how many events it lost and goes on from the oldest event still held.
//
// Also here: the one-operation `EventEmitter` handed to services that raise events,
// and the process-wide hub behind `emit_event` for code that holds no daemon state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumvale::daemon {

// One event on the bus. The payload is shared and never changed after the send, so
// handing a copy to every subscriber costs a reference count, not a JSON copy. JSON
// objects keep their members sorted by name (nlohmann::json's own order).
struct DaemonEvent {
  std::string event;                              // kebab-case name, e.g. "incremental-update"
  std::shared_ptr<const nlohmann::json> payload;  // never null for events made by make_daemon_event

  const nlohmann::json& payload_json() const;
};

DaemonEvent make_daemon_event(std::string name, const nlohmann::json& payload);
DaemonEvent make_daemon_event(std::string name, nlohmann::json&& payload);

// {"event":<name>,"payload":<payload>} in that order, compact: the data line of an SSE
// message.
std::string daemon_event_json(const DaemonEvent& event);

// What a reader of the bus gets: the next event, or word that `count` events were
// overwritten before it could read them.
struct MissedEvents {
  std::uint64_t count = 0;
};
using BusMessage = std::variant<DaemonEvent, MissedEvents>;

class EventBus;

// One reader's position on the bus. Its destruction removes it from the subscriber
// count at once. Move-only; one thread reads a subscriber at a time.
class Subscriber {
 public:
  Subscriber(Subscriber&& other) noexcept;
  Subscriber& operator=(Subscriber&& other) noexcept;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // The next message without waiting; none when nothing new was sent.
  std::optional<BusMessage> try_next();
  // The next message, waiting up to `timeout` for one; none when the time ran out or
  // `stop` was requested (an SSE writer then sends its ping or ends).
  std::optional<BusMessage> next(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Unsubscribes now (the destructor does the same). Idempotent.
  void reset();

 private:
  friend class EventBus;
  Subscriber(std::shared_ptr<EventBus> bus, std::uint64_t cursor) : bus_(std::move(bus)), cursor_(cursor) {}

  std::shared_ptr<EventBus> bus_;
  std::uint64_t cursor_ = 0;  // sequence number of the next event to read
};

// Always held by std::shared_ptr (subscribers keep the bus alive): make it with
// EventBus::create().
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  static std::shared_ptr<EventBus> create(std::size_t capacity = kDefaultCapacity);

  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Never waits for readers: the new event takes the oldest slot. Dropped at once
  // when nobody is subscribed. Takes the bus lock only for the store.
  void send(DaemonEvent event);
  void send(std::string name, const nlohmann::json& payload);

  // A reader that sees every event sent from now on.
  Subscriber subscribe();

  // Subscribers alive right now.
  std::size_t subscriber_count() const;

  // Calls `on_send` after every event stored from now on, on the sending thread once
  // the bus lock is released, until the watcher is removed: a reader that cannot wait
  // on the bus learns when to look. Keep it short (post work elsewhere); a call already
  // under way when the watcher is removed may still finish after removal.
  std::uint64_t add_send_watcher(std::function<void()> on_send);
  void remove_send_watcher(std::uint64_t id);

  std::size_t capacity() const { return capacity_; }

 private:
  friend class Subscriber;
  explicit EventBus(std::size_t capacity);

  std::optional<BusMessage> take_locked(std::uint64_t& cursor);
  void unsubscribe();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any sent_;
  std::vector<DaemonEvent> ring_;    // event with sequence s sits at s % capacity_
  std::uint64_t next_sequence_ = 0;  // events stored so far; the ring holds the last capacity_
  std::size_t subscribers_ = 0;
  std::uint64_t next_watcher_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::function<void()>>>> watchers_;
};

// The bus as one operation, for services that raise events without knowing the daemon
// state (the registry builds, workers). Never fails, never blocks.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Sends on `bus`.
std::shared_ptr<EventEmitter> bus_emitter(std::shared_ptr<EventBus> bus);

// The registry builds report progress as (percent, message) calls. A rebuild asked for
// through the API reports "index-rebuild-progress" {"message", "progress_percent"};
// the builds the daemon starts itself write "  <message>" to standard error and report
// "index-progress" {"message", "progress"}. Callable from several threads at once.
std::function<void(std::uint32_t, std::string_view)> report_rebuild_progress(
    std::shared_ptr<EventEmitter> emitter);
std::function<void(std::uint32_t, std::string_view)> report_index_progress(std::shared_ptr<EventEmitter> emitter);

// --- the process-wide hub ---
// Installs `bus` as the hub unless one is installed already; the first install wins
// and later ones are dropped. True when this call installed it.
bool install_event_hub(std::shared_ptr<EventBus> bus);
// Sends through the hub; dropped when no hub is installed.
void emit_event(std::string_view name, const nlohmann::json& payload);
// The hub, or null.
std::shared_ptr<EventBus> event_hub();

namespace detail {
// Uninstalls the hub, so tests can install their own. Not for the daemon itself.
void reset_event_hub_for_testing();
}  // namespace detail

}  // namespace lumvale::daemon
