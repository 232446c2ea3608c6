#include "core/models/config/policies.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

constexpr std::array<std::string_view, 4> kPowerPolicyNames = {"always", "high_power_only", "ac_only",
                                                               "manual"};
constexpr std::array<std::string_view, 4> kClaudeBackendNames = {"anthropic", "ollama_local", "ollama_cloud",
                                                                 "lantrel_local"};
constexpr std::array<std::string_view, 4> kClaudeBackendVariants = {"Anthropic", "OllamaLocal", "OllamaCloud",
                                                                    "LantrelLocal"};
constexpr std::array<std::string_view, 2> kAgentHarnessNames = {"claude", "codex"};
constexpr std::array<std::string_view, 2> kVlmBackendNames = {"ollama", "lantrel"};

constexpr json::FieldSpec kProcessingPolicyFields[] = {
    json::defaulted("vlm_captioning"),
    json::defaulted("voice_transcription"),
    json::defaulted("triage"),
    json::defaulted("llm_dreamer"),
};

template <class E, std::size_t N>
std::string_view name_of(E e, const std::array<std::string_view, N>& names) {
  auto i = static_cast<std::size_t>(e);
  LV_ASSERT(i < N, "enumerator out of range");
  return names[i];
}

template <class E, std::size_t N>
Result<E> from_name(std::string_view text, const std::array<std::string_view, N>& names) {
  auto i = detail::enum_index_from_name(text, names);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

template <class E, std::size_t N>
Result<E> read_enum(const json::Reader& r, const json::Node& n,
                    const std::array<std::string_view, N>& names) {
  auto i = r.read_enum_index(n, names);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

}  // namespace

// The name lookups and the four JSON forms of an enumeration written as its name.
#define LV_ENUM_JSON_FORMS(name, Type, names, value_reader)                              \
  std::string_view name##_name(Type v) { return name_of(v, names); }                      \
  Result<Type> name##_from_name(std::string_view text) { return from_name<Type>(text, names); } \
  Result<Type> read_##name(const json::Reader& r, const json::Node& n) {                  \
    return read_enum<Type>(r, n, names);                                                  \
  }                                                                                       \
  template <class J>                                                                      \
  J to_json_as(Type v) {                                                                  \
    return J(std::string(name##_name(v)));                                                \
  }                                                                                       \
  nlohmann::ordered_json write_##name##_json(Type v) { return to_json_as<nlohmann::ordered_json>(v); } \
  nlohmann::json name##_to_json_value(Type v) { return to_json_as<nlohmann::json>(v); }   \
  Result<Type> name##_from_json_text(std::string_view text) {                             \
    return detail::read_text(text, read_##name);                                          \
  }                                                                                       \
  Result<Type> value_reader(const nlohmann::json& value) { return detail::read_value(value, read_##name); }

// --- PowerPolicy ---
LV_ENUM_JSON_FORMS(power_policy, PowerPolicy, kPowerPolicyNames, power_policy_from_json)

// --- ProcessingPolicy ---
Result<ProcessingPolicy> read_processing_policy(const json::Reader& r, const json::Node& n) {
  ProcessingPolicy out;
  PowerPolicy* slots[] = {&out.vlm_captioning, &out.voice_transcription, &out.triage, &out.llm_dreamer};
  auto done = r.read_record(
      n, "struct ProcessingPolicy", kProcessingPolicyFields,
      [&](std::size_t i, const json::Node& v) { return detail::assign(*slots[i], read_power_policy(r, v)); },
      [](std::size_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}
template <class J>
J to_json_as(const ProcessingPolicy& p) {
  J out = J::object();
  out["vlm_captioning"] = to_json_as<J>(p.vlm_captioning);
  out["voice_transcription"] = to_json_as<J>(p.voice_transcription);
  out["triage"] = to_json_as<J>(p.triage);
  out["llm_dreamer"] = to_json_as<J>(p.llm_dreamer);
  return out;
}
LV_CONFIG_JSON_FORMS(processing_policy, ProcessingPolicy)

// --- ClaudeBackend ---
LV_ENUM_JSON_FORMS(claude_backend, ClaudeBackend, kClaudeBackendNames, claude_backend_from_json_value)
std::string_view claude_backend_variant_name(ClaudeBackend b) { return name_of(b, kClaudeBackendVariants); }

// --- AgentHarnessKind ---
LV_ENUM_JSON_FORMS(agent_harness, AgentHarnessKind, kAgentHarnessNames, agent_harness_from_json_value)

// --- VlmBackend ---
LV_ENUM_JSON_FORMS(vlm_backend, VlmBackend, kVlmBackendNames, vlm_backend_from_json_value)

template nlohmann::json to_json_as<nlohmann::json>(PowerPolicy);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(PowerPolicy);
template nlohmann::json to_json_as<nlohmann::json>(const ProcessingPolicy&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const ProcessingPolicy&);
template nlohmann::json to_json_as<nlohmann::json>(ClaudeBackend);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(ClaudeBackend);
template nlohmann::json to_json_as<nlohmann::json>(AgentHarnessKind);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(AgentHarnessKind);
template nlohmann::json to_json_as<nlohmann::json>(VlmBackend);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(VlmBackend);

}  // namespace lumvale::config
