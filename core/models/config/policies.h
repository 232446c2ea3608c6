// The power policy of each kind of background job (`ProcessingPolicy` of four
// `PowerPolicy` values) and the three backend choices of the configuration
// (`ClaudeBackend`, `AgentHarnessKind`, `VlmBackend`).
//
// Enumerations are written as the JSON string of their name and read from that
// string or from a one-key object whose value is null ({"codex": null}). For each
// type: a reader over the record reader, a writer giving the JSON value in record
// order (`write_*_json`, an ordered_json for the text form) or sorted
// (`*_to_json_value`), and readers from JSON text and from a parsed value.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json/reader.h"

namespace lumvale::config {

enum class PowerPolicy : std::uint8_t { always, high_power_only, ac_only, manual };
enum class ClaudeBackend : std::uint8_t { anthropic, ollama_local, ollama_cloud, lantrel_local };
enum class AgentHarnessKind : std::uint8_t { claude, codex };
enum class VlmBackend : std::uint8_t { ollama, lantrel };

struct ProcessingPolicy {
  PowerPolicy vlm_captioning = PowerPolicy::high_power_only;
  PowerPolicy voice_transcription = PowerPolicy::always;
  PowerPolicy triage = PowerPolicy::always;
  PowerPolicy llm_dreamer = PowerPolicy::manual;
  bool operator==(const ProcessingPolicy&) const = default;
};

// --- PowerPolicy ---
std::string_view power_policy_name(PowerPolicy p);
// "unknown variant `<text>`, expected one of `always`, `high_power_only`, `ac_only`, `manual`"
Result<PowerPolicy> power_policy_from_name(std::string_view text);
Result<PowerPolicy> read_power_policy(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_power_policy_json(PowerPolicy p);
nlohmann::json power_policy_to_json_value(PowerPolicy p);
Result<PowerPolicy> power_policy_from_json_text(std::string_view text);
Result<PowerPolicy> power_policy_from_json(const nlohmann::json& value);

// --- ProcessingPolicy: object or array form; absent jobs take their defaults ---
Result<ProcessingPolicy> read_processing_policy(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_processing_policy_json(const ProcessingPolicy& p);
nlohmann::json processing_policy_to_json_value(const ProcessingPolicy& p);
Result<ProcessingPolicy> processing_policy_from_json_text(std::string_view text);
Result<ProcessingPolicy> processing_policy_from_json_value(const nlohmann::json& value);

// --- ClaudeBackend ---
std::string_view claude_backend_name(ClaudeBackend b);
// The variant's name in log lines: "Anthropic", "OllamaLocal", "OllamaCloud", "LantrelLocal".
std::string_view claude_backend_variant_name(ClaudeBackend b);
Result<ClaudeBackend> claude_backend_from_name(std::string_view text);
Result<ClaudeBackend> read_claude_backend(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_claude_backend_json(ClaudeBackend b);
nlohmann::json claude_backend_to_json_value(ClaudeBackend b);
Result<ClaudeBackend> claude_backend_from_json_text(std::string_view text);
Result<ClaudeBackend> claude_backend_from_json_value(const nlohmann::json& value);

// --- AgentHarnessKind ---
std::string_view agent_harness_name(AgentHarnessKind k);
Result<AgentHarnessKind> agent_harness_from_name(std::string_view text);
Result<AgentHarnessKind> read_agent_harness(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_agent_harness_json(AgentHarnessKind k);
nlohmann::json agent_harness_to_json_value(AgentHarnessKind k);
Result<AgentHarnessKind> agent_harness_from_json_text(std::string_view text);
Result<AgentHarnessKind> agent_harness_from_json_value(const nlohmann::json& value);

// --- VlmBackend ---
std::string_view vlm_backend_name(VlmBackend b);
Result<VlmBackend> vlm_backend_from_name(std::string_view text);
Result<VlmBackend> read_vlm_backend(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_vlm_backend_json(VlmBackend b);
nlohmann::json vlm_backend_to_json_value(VlmBackend b);
Result<VlmBackend> vlm_backend_from_json_text(std::string_view text);
Result<VlmBackend> vlm_backend_from_json_value(const nlohmann::json& value);

// The JSON value of a record or enumeration, `J` being nlohmann::json (keys sorted)
// or nlohmann::ordered_json (record order). Instantiated for both.
template <class J>
J to_json_as(const ProcessingPolicy& p);
template <class J>
J to_json_as(PowerPolicy p);
template <class J>
J to_json_as(ClaudeBackend b);
template <class J>
J to_json_as(AgentHarnessKind k);
template <class J>
J to_json_as(VlmBackend b);

}  // namespace lumvale::config
