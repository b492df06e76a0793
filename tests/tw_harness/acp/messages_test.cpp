// ACP message builders and readers.
#include "tw_harness/acp/messages.hpp"

#include <gtest/gtest.h>

#include "platform/json/jsonrpc.hpp"

namespace {

using namespace tw_harness::acp;

// Whole lines are compared as text, so key order counts: dump() writes the keys of each object
// alphabetically, which is why "id" precedes "jsonrpc" here whatever order the builder sets them
// in. A new field in the initialize params has to be added to the expected text at its sorted
// place.
TEST(AcpMessages, InitializeAndPromptLines) {
  EXPECT_EQ(platform::jsonrpc::request(0, "initialize", build_initialize_params()).dump(),
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":{"goose":)"
            R"({"customNotifications":true},"terminal-auth":true},"auth":{"terminal":true}},"clientInfo":)"
            R"({"name":"tw-harness","version":"0.1.0"},"protocolVersion":2}})");
  // No prompt texts still give an empty "prompt" array rather than a missing key.
  EXPECT_EQ(build_prompt_params("s", {}).dump(), R"({"prompt":[],"sessionId":"s"})");
  EXPECT_EQ(build_prompt_params("s", {"a", "b"}).dump(),
            R"({"prompt":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"sessionId":"s"})");
  EXPECT_EQ(build_goose_steer_params("s", "run_a", {"x"}).dump(),
            R"({"expectedRunId":"run_a","prompt":[{"text":"x","type":"text"}],"sessionId":"s"})");
  // The answer carries the request's id with its JSON type kept: the text "q" stays a text here
  // and the number 7 below stays a number, so the agent can match it to its request.
  EXPECT_EQ(permission_response_selected(json("q"), "a").dump(),
            R"({"id":"q","jsonrpc":"2.0","result":{"outcome":{"optionId":"a","outcome":"selected"}}})");
  // A cancelled outcome has no optionId, unlike a selected one.
  EXPECT_EQ(permission_response_cancelled(json(7)).dump(),
            R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
}

// The choice goes by kind, not by position: allow_once comes first, then the first reject_once,
// and the two "always" kinds are not chosen even when nothing else is offered. In the first case
// "aa" stands ahead of "a" in the list and "a" is still the answer.
TEST(AcpMessages, PermissionOptionChoice) {
  struct Case {
    const char* options;  // JSON of params.options, or "" for none
    std::string expected;  // option id, or "error: " + protocol text
  };
  // A missing or non-text optionId is treated differently by kind. A reject_once falls back to the
  // literal id "reject", while an allow_once is an error, even with a usable reject_once beside
  // it. An options value that is an object counts as missing, whereas an empty array counts as
  // present but without a suitable option.
  const std::vector<Case> cases = {
      {R"([{"kind":"allow_always","optionId":"aa"},{"kind":"allow_once","optionId":"a"},{"kind":"reject_once","optionId":"r"}])", "a"},
      {R"([{"kind":"reject_once","optionId":"r"},{"kind":"allow_once","optionId":"a"}])", "a"},
      {R"([{"kind":"reject_once"}])", "reject"},
      {R"([{"kind":"reject_once","optionId":5}])", "reject"},
      {R"([{"kind":"reject_always","optionId":"ra"},{"kind":"reject_once","optionId":"r1"},{"kind":"reject_once","optionId":"r2"}])", "r1"},
      {R"([{"kind":"allow_always","optionId":"aa"}])",
       "error: no suitable permission option found (neither allow_once nor reject_once)"},
      {R"([])", "error: no suitable permission option found (neither allow_once nor reject_once)"},
      {R"([{"kind":"allow_once"},{"kind":"reject_once","optionId":"r"}])", "error: allow_once option missing optionId"},
      {R"({"kind":"allow_once"})", "error: permission request missing options"},
      {"", "error: permission request missing options"},
  };
  for (const auto& c : cases) {
    json request = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/request_permission"}, {"params", json::object()}};
    // For the empty text the params stay an empty object, so the reader meets a request with no
    // options key at all.
    if (*c.options) request["params"]["options"] = json::parse(c.options);
    auto choice = choose_permission_option(request);
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(choice) << c.options;
      // The prefix "error: " is 7 characters long; what follows it is the protocol text that
      // message() puts after "Protocol error: ".
      EXPECT_EQ(choice.error().message(), "Protocol error: " + c.expected.substr(7)) << c.options;
    } else {
      ASSERT_TRUE(choice) << c.options << ": " << choice.error().message();
      EXPECT_EQ(choice->option_id, c.expected) << c.options;
    }
  }
  // This request lacks both the id and the options. The error names the id, which fixes the order
  // of the two checks.
  auto no_id = choose_permission_option(json{{"method", "session/request_permission"}});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "Protocol error: permission request missing id");
}

// The code and the message are read independently, so a bad code does not discard a good message:
// code 1.5 with message "m" gives -32603 and "m". Without a text message, the JSON of the whole
// error value becomes the text, which also covers an error that is no object.
TEST(AcpMessages, AgentErrorObjects) {
  struct Case {
    const char* error;
    std::int64_t code;
    std::string message;
  };
  // A code that is missing or unusable reads as an internal error, never
  // as ACP's -32000 (a login the agent lacks).
  const std::vector<Case> cases = {
      {R"({"code":-32602,"message":"bad"})", -32602, "bad"},
      {R"({"code":"x","message":7})", -32603, R"({"code":"x","message":7})"},
      {R"({"code":"x"})", -32603, R"({"code":"x"})"},
      {R"({"code":5})", 5, R"({"code":5})"},
      {R"({"code":1.5,"message":"m"})", -32603, "m"},
      {R"({"code":9223372036854775807,"message":"m"})", 9223372036854775807, "m"},
      {R"({"code":9223372036854775808,"message":"m"})", -32603, "m"},
      {R"({"message":"m"})", -32603, "m"},
      {R"("text")", -32603, R"("text")"},
  };
  // The two large codes sit on either side of the std::int64_t limit: 9223372036854775807 is kept,
  // and one more reads as -32603 instead of wrapping to a negative code. A fraction is not cut
  // down to an integer either.
  for (const auto& c : cases) {
    AcpError e = agent_error_from_json(json::parse(c.error));
    EXPECT_EQ(e.kind(), AcpError::Kind::AgentReported) << c.error;
    EXPECT_EQ(e.code(), c.code) << c.error;
    EXPECT_EQ(e.text(), c.message) << c.error;
  }
  // text() is the bare message, while message() puts the kind and the code in front of it.
  EXPECT_EQ(agent_error_from_json(json::parse(R"({"code":-32602,"message":"bad"})")).message(),
            "Agent reported error (code -32602): bad");
}

TEST(AcpMessages, ErrorTexts) {
  using namespace std::chrono_literals;
  struct Case {
    AcpError error;
    std::string text;
  };
  // Durations appear in seconds without a needless fraction: 1500ms reads "1.5s", 10s reads "10s",
  // and 1500s is not turned into minutes.
  const std::vector<Case> cases = {
      {AcpError::io("Broken pipe (os error 32)"), "IO error: Broken pipe (os error 32)"},
      {AcpError::json("bad"), "JSON error: bad"},
      {AcpError::process_exited(), "Agent process exited unexpectedly"},
      {AcpError::idle_timeout(10s), "Idle timeout: no agent activity for 10s"},
      {AcpError::hard_timeout(1500ms), "Hard turn timeout exceeded (silence 1.5s)"},
      {AcpError::cancel_timeout(1500s), "Agent did not stop within 1500s after cancellation"},
      {AcpError::request_timeout(60s), "Request timeout: agent did not respond within 60s"},
      {AcpError::write_timeout(30s), "Write timeout: agent stopped reading stdin (blocked for 30s)"},
      {AcpError::protocol("agent stdout line exceeded 10MB limit"),
       "Protocol error: agent stdout line exceeded 10MB limit"},
      {AcpError::agent_reported("bad", -1), "Agent reported error (code -1): bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Matching ignores case but nothing else: a trailing space, the spelling "canceled" and the empty
// text give no reason at all, rather than a default one.
TEST(AcpMessages, StopReasons) {
  struct Case {
    const char* text;
    std::optional<StopReason> reason;
  };
  const std::vector<Case> cases = {
      {"end_turn", StopReason::EndTurn},   {"END_TURN", StopReason::EndTurn},
      {"End_Turn", StopReason::EndTurn},   {"cancelled", StopReason::Cancelled},
      {"max_tokens", StopReason::MaxTokens}, {"max_turn_requests", StopReason::MaxTurnRequests},
      {"Refusal", StopReason::Refusal},    {"canceled", std::nullopt},
      {"end_turn ", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_reason_from_str(c.text), c.reason) << c.text;
  // The debug name is the enumerator's spelling, not the wire text max_turn_requests.
  EXPECT_EQ(debug_name(StopReason::MaxTurnRequests), "MaxTurnRequests");
}

TEST(AcpMessages, ModelSwitchResolution) {
  // One session result serves several cases: m1 is both a plain config option and in the model
  // list, m2 is in the list but only inside a group among the config options, and m3 is in
  // neither.
  const json both = json::parse(R"({
    "configOptions":[
      {"category":"thought_level","id":"effort"},
      {"category":"model","configId":"model","options":[{"value":"m1"},{"group":[{"value":"m2"}]}]}],
    "models":{"availableModels":[{"modelId":"m1"},{"modelId":"m2"}]}})");
  struct Case {
    json result;
    std::string model;
    std::optional<ModelSwitchMethod> method;
  };
  // A config option is preferred to the model list, so m1 gives ConfigOption although the list has
  // it too. The option's id comes from configId, or from id when configId is absent, as with
  // "sel". With no matching option the list is tried, and without either there is no method.
  const std::vector<Case> cases = {
      {both, "m1", model_switch::ConfigOption{"model", "m1"}},
      // Grouped options are not searched: the model list answers.
      {both, "m2", model_switch::SetModel{"m2"}},
      {both, "m3", std::nullopt},
      // configId present but not a text is not replaced by id.
      {json::parse(R"({"configOptions":[{"category":"model","configId":5,"id":"model","options":[{"value":"m1"}]}]})"),
       "m1", std::nullopt},
      {json::parse(R"({"configOptions":[{"category":"model","id":"sel","options":[{"value":"m1"}]}]})"), "m1",
       model_switch::ConfigOption{"sel", "m1"}},
      {json::parse(R"({"configOptions":[{"category":"model","id":"sel","options":[]}],"models":{"availableModels":[{"modelId":"m1"}]}})"),
       "m1", model_switch::SetModel{"m1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_model_switch_method(c.result, c.model), c.method) << c.result << c.model;

  EXPECT_EQ(extract_thought_level_config_id(both), "effort");
  // The first thought_level entry decides. Its configId is a number, so the result is empty, and
  // neither its own id "x" nor the second entry's "y" is taken instead.
  EXPECT_EQ(extract_thought_level_config_id(json::parse(
                R"({"configOptions":[{"category":"thought_level","configId":3,"id":"x"},{"category":"thought_level","id":"y"}]})")),
            std::nullopt);
  // Of the two config options only the one with category "model" is kept.
  EXPECT_EQ(extract_model_config_options(both).size(), 1u);
  EXPECT_EQ(extract_model_state(both), both["models"]);
  EXPECT_EQ(extract_model_state(json::object()), std::nullopt);

  auto options = extract_model_config_options(both);
  // The catalog check reads the options by the same rule as the switch: a plain value is found,
  // while m2, which is inside a group, counts only when the model list is passed too.
  EXPECT_TRUE(model_in_catalog(options, std::nullopt, "m1"));
  EXPECT_TRUE(model_in_catalog({}, both["models"], "m2"));
  EXPECT_FALSE(model_in_catalog(options, std::nullopt, "m2"));
  EXPECT_FALSE(model_in_catalog({}, std::nullopt, "m1"));
}

// Objects merge key by key, so "c" survives a change to its sibling "b". Any other value replaces
// the old one whole: a number takes the place of an object, and [3] replaces [1,2] without being
// appended.
TEST(AcpMessages, DeepMerge) {
  json target = json::parse(R"({"a":{"b":1,"c":2}})");
  deep_merge(target, json::parse(R"({"a":{"b":3},"d":[1]})"));
  EXPECT_EQ(target.dump(), R"({"a":{"b":3,"c":2},"d":[1]})");
  json replaced = json::parse(R"({"a":{"b":1}})");
  deep_merge(replaced, json::parse(R"({"a":1})"));
  EXPECT_EQ(replaced.dump(), R"({"a":1})");
  json arrays = json::parse(R"({"a":[1,2]})");
  deep_merge(arrays, json::parse(R"({"a":[3]})"));
  EXPECT_EQ(arrays.dump(), R"({"a":[3]})");
}

// Masking works on the text only, so the request that is sent keeps the real values while the text
// made from it does not show them.
TEST(AcpMessages, McpServerEnvironmentIsMasked) {
  McpServer server{"tw-dev-mcp", "/bin/tw-dev-mcp", {}, {{"TW_PRIVATE_KEY", "nsec1secret"}, {"TW_AUTH_TAG", "tag"}}};
  json request = platform::jsonrpc::request(
      1, "session/new", json{{"cwd", "/w"}, {"mcpServers", to_json(std::vector<McpServer>{server})}});
  const std::string text = masked_wire_text(request);
  EXPECT_EQ(text.find("nsec1secret"), std::string::npos);
  // The search includes the quotes, so it looks for the value as a complete JSON string; the
  // variable's name, in capitals, cannot match it.
  EXPECT_EQ(text.find("\"tag\""), std::string::npos);
  // Names stay readable, so the masked text still tells which variables a server was given.
  EXPECT_NE(text.find(R"({"name":"TW_PRIVATE_KEY","value":"***"})"), std::string::npos);
  // The message itself is unchanged.
  EXPECT_EQ(request["params"]["mcpServers"][0]["env"][0]["value"], "nsec1secret");
  // A message without mcpServers comes out as its plain dump.
  EXPECT_EQ(masked_wire_text(json{{"params", {{"x", 1}}}}), R"({"params":{"x":1}})");
}

}  // namespace
