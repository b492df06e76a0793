/*
 * Checks the exact JSON text the agent sends and how it reads params back. Outgoing messages are
 * compared through dump(), and nlohmann::json sorts object keys, so expected strings must list
 * them alphabetically. Incoming params go through decode, whose second argument becomes the prefix
 * of the error text. Tests that depend on repeated members first send a whole line through
 * read_incoming, because a json value built in code cannot hold a key twice. The last tests cover
 * the session token and the quoting helper.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "tw_agent/acp/messages.hpp"
#include "tw_agent/server/server.hpp"

using nlohmann::json;
namespace wire = tw_agent::wire;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

TEST(WireUsage, PayloadTable) {
  struct Case {
    std::optional<std::uint64_t> in, out, cached, write, total;
    std::optional<tw_agent::types::PricingIdentity> pricing;
    std::string expected;
  };
  tw_agent::types::PricingIdentity pricing{"openrouter", "m", std::nullopt};
  // An empty optional drops its member, while contextLimit and used are written in every row. used
  // is input plus output, with a missing side counted as 0: 10 alone gives 10, and 1 + 2 gives 3
  // although the total passed in is 5. Two maximum values stay at the maximum; a wrapped sum would
  // end in 614 instead of 615.
  std::vector<Case> cases = {
      {{}, {}, {}, {}, {}, {}, R"({"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":0})"},
      {10, {}, {}, {}, {}, {},
       R"({"accumulatedInputTokens":10,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":10})"},
      {{}, 7, {}, {}, {}, {},
       R"({"accumulatedOutputTokens":7,"contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":7})"},
      {kMax, kMax, {}, {}, {}, {},
       R"({"accumulatedInputTokens":18446744073709551615,"accumulatedOutputTokens":18446744073709551615,)"
       R"("contextLimit":0,"model":"m","sessionUpdate":"usage_update","used":18446744073709551615})"},
      {1, 2, 3, 4, 5, pricing,
       R"({"accumulatedCacheWriteTokens":4,"accumulatedCachedInputTokens":3,"accumulatedInputTokens":1,)"
       R"("accumulatedOutputTokens":2,"accumulatedTotalTokens":5,"contextLimit":0,"model":"m",)"
       R"("pricingIdentity":{"authority":"openrouter","model":"m"},"sessionUpdate":"usage_update","used":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::usage_update_payload(c.in, c.out, c.cached, c.write, c.total, "m", c.pricing).dump(),
              c.expected);
  }
}

// Versions 0 and 1 share one layout with toolCall at the top level. Version 2 moves the call under
// subject, tagged with a type, drops its kind and repeats the title beside it. The options are the
// same in both, so they are built once.
TEST(WirePermission, ParamsByProtocolVersion) {
  json args = {{"cmd", "ls"}};
  std::string options =
      R"("options":[{"kind":"allow_once","name":"Allow","optionId":"allow_once"},)"
      R"({"kind":"reject_once","name":"Deny","optionId":"reject_once"}])";
  std::string v1 = "{" + options +
                   R"(,"sessionId":"ses_1","toolCall":{"kind":"other","rawInput":{"cmd":"ls"},"title":"dev__shell",)"
                   R"("toolCallId":"call_1"}})";
  std::string v2 = "{" + options +
                   R"(,"sessionId":"ses_1","subject":{"toolCall":{"rawInput":{"cmd":"ls"},"title":"dev__shell",)"
                   R"("toolCallId":"call_1"},"type":"tool_call"},"title":"dev__shell"})";
  EXPECT_EQ(wire::request_permission_params(0, "ses_1", "call_1", "dev__shell", args).dump(), v1);
  EXPECT_EQ(wire::request_permission_params(1, "ses_1", "call_1", "dev__shell", args).dump(), v1);
  EXPECT_EQ(wire::request_permission_params(2, "ses_1", "call_1", "dev__shell", args).dump(), v2);
  // The id is written as a JSON string, and the params are placed in the envelope unchanged.
  EXPECT_EQ(wire::request_permission("perm-0", json::object()).dump(),
            R"({"id":"perm-0","jsonrpc":"2.0","method":"session/request_permission","params":{}})");
}

TEST(WireUpdates, EnvelopesAndGooseMeta) {
  // The metadata is nested under _meta.goose, and it replaces whatever _meta the update already
  // had: the 1 given here is gone from the result.
  EXPECT_EQ(wire::session_update_with_goose_meta("ses_1", {{"sessionUpdate", "session_info_update"}, {"_meta", 1}},
                                                 {{"activeRunId", "run_1"}})
                .dump(),
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"ses_1","update":)"
            R"({"_meta":{"goose":{"activeRunId":"run_1"}},"sessionUpdate":"session_info_update"}}})");
  // Same params layout as the standard update, but sent under the _goose method name and without
  // adding _meta.
  EXPECT_EQ(wire::goose_session_update("ses_1", {{"sessionUpdate", "keepalive"}}).dump(),
            R"({"jsonrpc":"2.0","method":"_goose/unstable/session/update","params":{"sessionId":"ses_1",)"
            R"("update":{"sessionUpdate":"keepalive"}}})");
}

TEST(WireErrors, CodeByKind) {
  using K = tw_agent::types::AgentError::Kind;
  // ACP's -32000 is "Authentication required": only a lost login says so.
  std::vector<std::pair<K, int>> table = {{K::InvalidParams, -32602}, {K::Llm, -32603},
                                          {K::LlmAuth, -32000},       {K::LlmModelNotFound, -32002},
                                          {K::LlmContextExceeded, -32603}, {K::UnsupportedImageInput, -32603},
                                          {K::Mcp, -32603},           {K::Cancelled, -32603}};
  // In JSON-RPC, -32602 means invalid params and -32603 an internal error, which serves here for
  // the kinds without a code of their own. Cancelled is among them.
  for (auto [kind, code] : table) EXPECT_EQ(wire::error_code(tw_agent::types::AgentError(kind, "x")), code);
}

TEST(WireDecode, ObjectsArraysAndOtherValues) {
  // The braces inside json::array make one object: nlohmann turns a list of pairs that start with
  // strings into an object, so the prompt holds a single block.
  auto by_name = tw_agent::decode<wire::SessionSteerParams>(
      json{{"sessionId", "s"}, {"expectedRunId", "r"}, {"prompt", json::array({{{"type", "text"}, {"text", "t"}}})}},
      "steer");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->prompt.size(), 1u);

  // Params may also be an array, matched to the fields in order. Strings are kept as sent, so the
  // spaces around the model id survive decoding.
  auto by_position = tw_agent::decode<wire::SetModelParams>(json::array({"ses_1", " m "}), "session/set_model");
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->session_id, "ses_1");
  EXPECT_EQ(by_position->model_id, " m ");

  auto short_array = tw_agent::decode<wire::SetModelParams>(json::array({"ses_1"}), "session/set_model");
  ASSERT_FALSE(short_array);
  // A short array fails like an object without that member, and the error uses the wire name
  // modelId, not the C++ field name.
  EXPECT_EQ(short_array.error(), "session/set_model: missing field `modelId`");

  // Extra elements are refused, unlike unknown members in an object, which are ignored.
  auto long_array = tw_agent::decode<wire::SessionCancelParams>(json::array({"a", "b"}), "session/cancel");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error(), "session/cancel: invalid length 2, expected struct SessionCancelParams with 1 elements");

  // Null is not treated as an empty object, so absent params, which read as null, fail here too.
  auto null_params = tw_agent::decode<wire::InitializeParams>(json(nullptr), "initialize");
  ASSERT_FALSE(null_params);
  EXPECT_EQ(null_params.error(), "initialize: invalid type: null, expected struct InitializeParams");
}

// Params are decoded from the line as written: a known member given twice
// is refused at any depth and in either form; repeats the records ignore
// (unknown members, free JSON) are not.
TEST(WireDecode, MembersGivenTwice) {
  // Splices the params in as raw text so that repeated members reach the reader intact. The check
  // inside is EXPECT because ASSERT returns without a value, which a lambda returning params
  // cannot do.
  auto params_of = [](const std::string& params) {
    auto in = wire::read_incoming(R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + params + "}");
    EXPECT_TRUE(std::holds_alternative<platform::jsonrpc::Request>(in.message));
    return in.params;
  };
  struct Case {
    std::string params;
    std::string error;  // empty: accepted
  };
  // The refused rows go from the top level into a server entry and then its env list, first as
  // objects and then with positional arrays around them. In the fifth row the env entry is the
  // fourth element of a server given as an array. The last two rows repeat members the records do
  // not know, even with values of different types.
  std::vector<Case> cases = {
      {R"({"cwd":"/a","cwd":"/b"})", "session/new: duplicate field `cwd`"},
      {R"({"cwd":"/","mcpServers":[{"name":"a","command":"c","name":"b"}]})", "session/new: duplicate field `name`"},
      {R"({"cwd":"/","mcpServers":[{"name":"a","command":"c","env":[{"name":"A","value":"1","value":"2"}]}]})",
       "session/new: duplicate field `value`"},
      {R"(["/",[{"name":"a","command":"c","command":"d"}]])", "session/new: duplicate field `command`"},
      {R"(["/",[["a","c",[],[{"name":"A","name":"B","value":"1"}]]]])", "session/new: duplicate field `name`"},
      {R"({"cwd":"/","other":1,"other":2})", ""},
      {R"({"cwd":"/","mcpServers":[{"name":"a","command":"c","x":[],"x":{}}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = tw_agent::decode<wire::SessionNewParams>(params_of(c.params), "session/new");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.params << ": " << r.error();
    } else {
      // The conditional avoids calling error() on a successful result, so a row accepted by
      // mistake fails with a readable comparison.
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.params;
    }
  }
  auto init = tw_agent::decode<wire::InitializeParams>(
      params_of(R"({"protocolVersion":1,"clientCapabilities":{"fs":1,"fs":2}})"), "initialize");
  ASSERT_TRUE(init) << init.error();
  // Capabilities are kept as free JSON, so the repeat is allowed and the last value, 2, wins.
  EXPECT_EQ(init->client_capabilities, json({{"fs", 2}}));
  auto steer = tw_agent::decode<wire::SessionSteerParams>(
      params_of(R"({"sessionId":"s","expectedRunId":"r","prompt":[{"type":"text","text":"a","text":"b"}]})"),
      "steer");
  // Prompt blocks are typed records, so a repeated text member inside one fails the whole request.
  EXPECT_FALSE(steer);

  // A repeated "params" is read like the other envelope members: the last counts.
  auto in = wire::read_incoming(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"sessionId":"a"},"params":{"sessionId":"b"}})");
  auto cancel = tw_agent::decode<wire::SessionCancelParams>(in.params, "session/cancel");
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_EQ(cancel->session_id, "b");
  // Absent params are null; a line that is not one value is -32700.
  auto bare = wire::read_incoming(R"({"jsonrpc":"2.0","method":"session/cancel"})");
  // A message without an id is read as a notification, so no reply is expected for it.
  EXPECT_TRUE(std::holds_alternative<platform::jsonrpc::Notification>(bare.message));
  EXPECT_TRUE(bare.params.is_null());
  // Each half is valid JSON, but a line must hold exactly one value, so the trailing text makes it
  // a parse error.
  auto broken = wire::read_incoming("{} {}");
  ASSERT_TRUE(std::holds_alternative<platform::jsonrpc::Invalid>(broken.message));
  EXPECT_EQ(std::get<platform::jsonrpc::Invalid>(broken.message).code, -32700);
}

TEST(SessionToken, SixteenLowerCaseHex) {
  auto a = tw_agent::session_token();
  auto b = tw_agent::session_token();
  // Both results must hold a value before they are dereferenced below. Sixteen hex digits carry 64
  // bits, and a generator returning a fixed token would fail the last check.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(AuthArgs, QuotedLiteral) {
  EXPECT_EQ(tw_agent::quoted_literal("Databricks"), "\"Databricks\"");
  EXPECT_EQ(tw_agent::quoted_literal("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}
