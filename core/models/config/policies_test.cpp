#include "core/models/config/policies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>

#include "core/models/config/power_state.h"

namespace lumvale::config {
namespace {

template <class T>
std::string error_of(Result<T> (*read)(std::string_view), std::string_view text) {
  auto r = read(text);
  return r ? "(read without error)" : r.error().display();
}

auto reader(auto read) {
  return [read](std::string_view text) { return error_of(read, text); };
}

constexpr std::string_view kPolicies = "expected one of `always`, `high_power_only`, `ac_only`, `manual`";

TEST(Enumerations, reading_errors_name_the_fault_and_its_place) {
  const auto backend = reader(claude_backend_from_json_text);
  const auto harness = reader(agent_harness_from_json_text);
  const auto vlm = reader(vlm_backend_from_json_text);
  const auto power = reader(power_policy_from_json_text);
  const auto policy = reader(processing_policy_from_json_text);
  const std::tuple<std::function<std::string(std::string_view)>, std::string, std::string> cases[] = {
      {backend, R"("Anthropic")",
       "unknown variant `Anthropic`, expected one of `anthropic`, `ollama_local`, `ollama_cloud`, "
       "`lantrel_local` at "
       "line 1 column 11"},
      {backend, R"("lantrel")",
       "unknown variant `lantrel`, expected one of `anthropic`, `ollama_local`, `ollama_cloud`, "
       "`lantrel_local` at line "
       "1 column 9"},
      {backend, "null", "invalid type: null, expected string or map at line 1 column 4"},
      {backend, "{}", "expected value at line 1 column 2"},
      {harness, R"({"codex":1})", "invalid type: integer `1`, expected unit variant at line 1 column 10"},
      {harness, R"({"codex":null,"claude":null})", "expected `}` at line 1 column 22"},
      {harness, "1", "invalid type: integer `1`, expected string or map at line 1 column 1"},
      {harness, "[]", "invalid type: sequence, expected string or map at line 1 column 0"},
      {harness, R"("Codex")", "unknown variant `Codex`, expected `claude` or `codex` at line 1 column 7"},
      {vlm, R"("Ollama")", "unknown variant `Ollama`, expected `ollama` or `lantrel` at line 1 column 8"},
      {power, R"(" manual")", fmt::format("unknown variant ` manual`, {} at line 1 column 9", kPolicies)},
      {power, R"({"Always":null})",
       fmt::format("unknown variant `Always`, {} at line 1 column 9", kPolicies)},
      {policy, R"({"triage":"Always"})",
       fmt::format("unknown variant `Always`, {} at line 1 column 18", kPolicies)},
      {policy, R"({"triage":" manual"})",
       fmt::format("unknown variant ` manual`, {} at line 1 column 19", kPolicies)},
      {policy, R"({"llm_dreamer":{"always":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 26"},
      {policy, R"({"llm_dreamer":{}})", "expected value at line 1 column 17"},
      {policy, R"({"triage":null})", "invalid type: null, expected string or map at line 1 column 14"},
      {policy, R"({"triage":"always","triage":"manual"})", "duplicate field `triage` at line 1 column 27"},
      {policy, R"(["always","always","always","always","always"])",
       "trailing characters at line 1 column 37"},
      {policy, R"("x")", "invalid type: string \"x\", expected struct ProcessingPolicy at line 1 column 3"},
  };
  for (const auto& [error, input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(error(input), expected);
  }
}

TEST(Enumerations, names_are_read_exactly_and_written_as_strings) {
  EXPECT_EQ(agent_harness_from_json_text(R"({"codex": null})"), AgentHarnessKind::codex);
  EXPECT_EQ(write_agent_harness_json(AgentHarnessKind::codex).dump(), R"("codex")");
  EXPECT_EQ(power_policy_from_json(nlohmann::json("ac_only")), PowerPolicy::ac_only);
  EXPECT_EQ(vlm_backend_from_json_value(vlm_backend_to_json_value(VlmBackend::lantrel)), VlmBackend::lantrel);
  EXPECT_EQ(claude_backend_from_json_value(claude_backend_to_json_value(ClaudeBackend::ollama_cloud)),
            ClaudeBackend::ollama_cloud);

  // The name readers give the message without a position.
  EXPECT_EQ(power_policy_from_name("Always").error().display(),
            fmt::format("unknown variant `Always`, {}", kPolicies));
  EXPECT_EQ(vlm_backend_from_name("").error().display(),
            "unknown variant ``, expected `ollama` or `lantrel`");
  EXPECT_EQ(claude_backend_from_name("lantrel_local"), ClaudeBackend::lantrel_local);
  EXPECT_EQ(agent_harness_name(AgentHarnessKind::claude), "claude");
  EXPECT_EQ(power_policy_name(PowerPolicy::high_power_only), "high_power_only");

  const std::pair<ClaudeBackend, std::string_view> variants[] = {
      {ClaudeBackend::anthropic, "Anthropic"},
      {ClaudeBackend::ollama_local, "OllamaLocal"},
      {ClaudeBackend::ollama_cloud, "OllamaCloud"},
      {ClaudeBackend::lantrel_local, "LantrelLocal"}};
  for (const auto& [backend, name] : variants) EXPECT_EQ(claude_backend_variant_name(backend), name);
}

TEST(ProcessingPolicy, absent_jobs_take_their_defaults_in_both_forms) {
  using P = PowerPolicy;
  const std::pair<std::string, ProcessingPolicy> cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"vlm_captioning":"ac_only"})", {P::ac_only, P::always, P::always, P::manual}},
      {R"({"llm_dreamer":{"always":null}})", {P::high_power_only, P::always, P::always, P::always}},
      {R"({"gpu":"always","triage":"manual"})", {P::high_power_only, P::always, P::manual, P::manual}},
      {R"(["manual"])", {P::manual, P::always, P::always, P::manual}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto policy = processing_policy_from_json_text(input);
    ASSERT_TRUE(policy.has_value()) << policy.error().display();
    EXPECT_EQ(*policy, expected);
  }
}

TEST(ProcessingPolicy, is_written_with_every_job_in_order) {
  std::string text = write_processing_policy_json(ProcessingPolicy{}).dump();
  EXPECT_EQ(
      text,
      R"({"vlm_captioning":"high_power_only","voice_transcription":"always","triage":"always","llm_dreamer":"manual"})");
  EXPECT_EQ(processing_policy_from_json_text(text), ProcessingPolicy{});
  ProcessingPolicy policy{PowerPolicy::manual, PowerPolicy::ac_only, PowerPolicy::high_power_only,
                          PowerPolicy::always};
  EXPECT_EQ(processing_policy_from_json_value(processing_policy_to_json_value(policy)), policy);
}

TEST(PowerState, starts_as_ac) {
  // A fresh process: earlier tests of this binary may have written the state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(read_power_state() == PowerState::ac ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(PowerState, keeps_the_state_written_and_reads_a_stray_number_as_auto) {
  for (PowerState s : {PowerState::battery_low_power, PowerState::battery_high_power, PowerState::ac,
                       PowerState::battery_auto_power}) {
    write_power_state(s);
    EXPECT_EQ(read_power_state(), s);
    EXPECT_EQ(power_state_from_name(power_state_name(s)), s);
  }
  current_power_state().store(7);
  EXPECT_EQ(read_power_state(), PowerState::battery_auto_power);
  write_power_state(PowerState::ac);
  EXPECT_EQ(power_state_name(PowerState::battery_high_power), "battery_high_power");
  EXPECT_EQ(power_state_from_name("AC"), std::nullopt);
}

}  // namespace
}  // namespace lumvale::config
