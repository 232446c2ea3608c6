#include "core-lib/daemon/event_bus.h"

#include <utility>

#include "core/error.h"

namespace lumvale::daemon {

// --- Subscriber ---

Subscriber::Subscriber(Subscriber&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)), cursor_(other.cursor_) {}

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    reset();
    bus_ = std::exchange(other.bus_, nullptr);
    cursor_ = other.cursor_;
  }
  return *this;
}

Subscriber::~Subscriber() { reset(); }

void Subscriber::reset() {
  if (auto bus = std::exchange(bus_, nullptr)) bus->unsubscribe();
}

std::optional<BusMessage> Subscriber::try_next() {
  if (!bus_) return std::nullopt;
  std::lock_guard lock(bus_->mutex_);
  return bus_->take_locked(cursor_);
}

std::optional<BusMessage> Subscriber::next(std::chrono::milliseconds timeout, std::stop_token stop) {
  if (!bus_) return std::nullopt;
  EventBus& bus = *bus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(bus.mutex_);
  bus.sent_.wait_until(lock, stop, deadline, [&] { return cursor_ < bus.next_sequence_; });
  return bus.take_locked(cursor_);
}

// --- EventBus ---

EventBus::EventBus(std::size_t capacity) : capacity_(capacity), ring_(capacity) {
  LV_ASSERT(capacity > 0, "an event bus needs at least one slot");
}

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) {
  return std::shared_ptr<EventBus>(new EventBus(capacity));
}

void EventBus::send(DaemonEvent event) {
  DaemonEvent overwritten;  // destroyed after the lock is released
  std::vector<std::shared_ptr<const std::function<void()>>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (subscribers_ == 0) return;
    DaemonEvent& slot = ring_[next_sequence_ % capacity_];
    overwritten = std::exchange(slot, std::move(event));
    ++next_sequence_;
    if (!watchers_.empty()) {
      watchers.reserve(watchers_.size());
      for (const auto& [id, watcher] : watchers_) watchers.push_back(watcher);
    }
  }
  sent_.notify_all();
  for (const auto& watcher : watchers) (*watcher)();
}

std::uint64_t EventBus::add_send_watcher(std::function<void()> on_send) {
  auto watcher = std::make_shared<const std::function<void()>>(std::move(on_send));
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_watcher_++;
  watchers_.emplace_back(id, std::move(watcher));
  return id;
}

void EventBus::remove_send_watcher(std::uint64_t id) {
  std::shared_ptr<const std::function<void()>> removed;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (it->first != id) continue;
    removed = std::move(it->second);
    watchers_.erase(it);
    return;
  }
}

Subscriber EventBus::subscribe() {
  std::lock_guard lock(mutex_);
  ++subscribers_;
  return Subscriber(shared_from_this(), next_sequence_);
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_;
}

void EventBus::unsubscribe() {
  std::lock_guard lock(mutex_);
  LV_ASSERT(subscribers_ > 0, "unsubscribed more often than subscribed");
  --subscribers_;
}

std::optional<BusMessage> EventBus::take_locked(std::uint64_t& cursor) {
  const std::uint64_t oldest = next_sequence_ > capacity_ ? next_sequence_ - capacity_ : 0;
  if (cursor < oldest) {
    MissedEvents missed{oldest - cursor};
    cursor = oldest;
    return missed;
  }
  if (cursor >= next_sequence_) return std::nullopt;
  return ring_[cursor++ % capacity_];
}

// --- the process-wide hub ---

namespace {

std::mutex g_hub_mutex;
std::shared_ptr<EventBus> g_hub;

}  // namespace

bool install_event_hub(std::shared_ptr<EventBus> bus) {
  std::lock_guard lock(g_hub_mutex);
  if (g_hub || !bus) return false;
  g_hub = std::move(bus);
  return true;
}

std::shared_ptr<EventBus> event_hub() {
  std::lock_guard lock(g_hub_mutex);
  return g_hub;
}

namespace detail {
void reset_event_hub_for_testing() {
  std::shared_ptr<EventBus> old;
  std::lock_guard lock(g_hub_mutex);
  old = std::move(g_hub);
}
}  // namespace detail

}  // namespace lumvale::daemon
