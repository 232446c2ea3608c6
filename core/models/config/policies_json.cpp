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

// --- PowerPolicy ---
std::string_view power_policy_name(PowerPolicy p) { return name_of(p, kPowerPolicyNames); }
Result<PowerPolicy> power_policy_from_name(std::string_view text) {
  return from_name<PowerPolicy>(text, kPowerPolicyNames);
}
Result<PowerPolicy> read_power_policy(const json::Reader& r, const json::Node& n) {
  return read_enum<PowerPolicy>(r, n, kPowerPolicyNames);
}
template <class J>
J to_json_as(PowerPolicy p) {
  return J(std::string(power_policy_name(p)));
}
nlohmann::ordered_json write_power_policy_json(PowerPolicy p) {
  return to_json_as<nlohmann::ordered_json>(p);
}
nlohmann::json power_policy_to_json_value(PowerPolicy p) { return to_json_as<nlohmann::json>(p); }
Result<PowerPolicy> power_policy_from_json_text(std::string_view text) {
  return detail::read_text(text, read_power_policy);
}
Result<PowerPolicy> power_policy_from_json(const nlohmann::json& value) {
  return detail::read_value(value, read_power_policy);
}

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
std::string_view claude_backend_name(ClaudeBackend b) { return name_of(b, kClaudeBackendNames); }
std::string_view claude_backend_variant_name(ClaudeBackend b) { return name_of(b, kClaudeBackendVariants); }
Result<ClaudeBackend> claude_backend_from_name(std::string_view text) {
  return from_name<ClaudeBackend>(text, kClaudeBackendNames);
}
Result<ClaudeBackend> read_claude_backend(const json::Reader& r, const json::Node& n) {
  return read_enum<ClaudeBackend>(r, n, kClaudeBackendNames);
}
template <class J>
J to_json_as(ClaudeBackend b) {
  return J(std::string(claude_backend_name(b)));
}
nlohmann::ordered_json write_claude_backend_json(ClaudeBackend b) {
  return to_json_as<nlohmann::ordered_json>(b);
}
nlohmann::json claude_backend_to_json_value(ClaudeBackend b) { return to_json_as<nlohmann::json>(b); }
Result<ClaudeBackend> claude_backend_from_json_text(std::string_view text) {
  return detail::read_text(text, read_claude_backend);
}
Result<ClaudeBackend> claude_backend_from_json_value(const nlohmann::json& value) {
  return detail::read_value(value, read_claude_backend);
}

// --- AgentHarnessKind ---
std::string_view agent_harness_name(AgentHarnessKind k) { return name_of(k, kAgentHarnessNames); }
Result<AgentHarnessKind> agent_harness_from_name(std::string_view text) {
  return from_name<AgentHarnessKind>(text, kAgentHarnessNames);
}
Result<AgentHarnessKind> read_agent_harness(const json::Reader& r, const json::Node& n) {
  return read_enum<AgentHarnessKind>(r, n, kAgentHarnessNames);
}
template <class J>
J to_json_as(AgentHarnessKind k) {
  return J(std::string(agent_harness_name(k)));
}
nlohmann::ordered_json write_agent_harness_json(AgentHarnessKind k) {
  return to_json_as<nlohmann::ordered_json>(k);
}
nlohmann::json agent_harness_to_json_value(AgentHarnessKind k) { return to_json_as<nlohmann::json>(k); }
Result<AgentHarnessKind> agent_harness_from_json_text(std::string_view text) {
  return detail::read_text(text, read_agent_harness);
}
Result<AgentHarnessKind> agent_harness_from_json_value(const nlohmann::json& value) {
  return detail::read_value(value, read_agent_harness);
}

// --- VlmBackend ---
std::string_view vlm_backend_name(VlmBackend b) { return name_of(b, kVlmBackendNames); }
Result<VlmBackend> vlm_backend_from_name(std::string_view text) {
  return from_name<VlmBackend>(text, kVlmBackendNames);
}
Result<VlmBackend> read_vlm_backend(const json::Reader& r, const json::Node& n) {
  return read_enum<VlmBackend>(r, n, kVlmBackendNames);
}
template <class J>
J to_json_as(VlmBackend b) {
  return J(std::string(vlm_backend_name(b)));
}
nlohmann::ordered_json write_vlm_backend_json(VlmBackend b) { return to_json_as<nlohmann::ordered_json>(b); }
nlohmann::json vlm_backend_to_json_value(VlmBackend b) { return to_json_as<nlohmann::json>(b); }
Result<VlmBackend> vlm_backend_from_json_text(std::string_view text) {
  return detail::read_text(text, read_vlm_backend);
}
Result<VlmBackend> vlm_backend_from_json_value(const nlohmann::json& value) {
  return detail::read_value(value, read_vlm_backend);
}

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
