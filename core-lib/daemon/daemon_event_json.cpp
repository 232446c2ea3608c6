// The JSON side of the event bus: building events, their wire form, and the emitters
// that build payloads.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "core-lib/daemon/event_bus.h"

namespace lumvale::daemon {

namespace {

const nlohmann::json& null_json() {
  static const nlohmann::json null_value;
  return null_value;
}

class BusEmitter final : public EventEmitter {
 public:
  explicit BusEmitter(std::shared_ptr<EventBus> bus) : bus_(std::move(bus)) {}
  void emit(std::string_view name, const nlohmann::json& payload) override {
    bus_->send(std::string(name), payload);
  }

 private:
  std::shared_ptr<EventBus> bus_;
};

}  // namespace

const nlohmann::json& DaemonEvent::payload_json() const { return payload ? *payload : null_json(); }

DaemonEvent make_daemon_event(std::string name, const nlohmann::json& payload) {
  return DaemonEvent{std::move(name), std::make_shared<const nlohmann::json>(payload)};
}

DaemonEvent make_daemon_event(std::string name, nlohmann::json&& payload) {
  return DaemonEvent{std::move(name), std::make_shared<const nlohmann::json>(std::move(payload))};
}

std::string daemon_event_json(const DaemonEvent& event) {
  // Written by hand so "event" comes before "payload"; the payload's objects keep
  // their name order. Invalid UTF-8 is replaced rather than thrown on: an event must
  // never take the stream down.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string out = "{\"event\":";
  out += nlohmann::json(event.event).dump(-1, ' ', false, kReplace);
  out += ",\"payload\":";
  out += event.payload_json().dump(-1, ' ', false, kReplace);
  out += '}';
  return out;
}

void EventBus::send(std::string name, const nlohmann::json& payload) {
  if (subscriber_count() == 0) return;  // spare building an event nobody reads
  send(make_daemon_event(std::move(name), payload));
}

std::shared_ptr<EventEmitter> bus_emitter(std::shared_ptr<EventBus> bus) {
  return std::make_shared<BusEmitter>(std::move(bus));
}

std::function<void(std::uint32_t, std::string_view)> report_rebuild_progress(
    std::shared_ptr<EventEmitter> emitter) {
  return [emitter = std::move(emitter)](std::uint32_t percent, std::string_view message) {
    if (!emitter) return;
    emitter->emit("index-rebuild-progress", {{"message", message}, {"progress_percent", percent}});
  };
}

std::function<void(std::uint32_t, std::string_view)> report_index_progress(std::shared_ptr<EventEmitter> emitter) {
  return [emitter = std::move(emitter)](std::uint32_t percent, std::string_view message) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(message.size()), message.data());
    if (!emitter) return;
    emitter->emit("index-progress", {{"message", message}, {"progress", percent}});
  };
}

void emit_event(std::string_view name, const nlohmann::json& payload) {
  if (auto hub = event_hub()) hub->send(std::string(name), payload);
}

}  // namespace lumvale::daemon
