/*
 * Holds the JSON-RPC reader and writer to literal texts and to nlohmann's own dump. Incoming lines
 * go through read_message and, where they parse, through classify too; describe flattens the
 * resulting variant to one string, so a single comparison covers kind, id and payload. Outgoing
 * values go through serialize, whose text must equal the compact dump byte for byte, and the
 * escaping helpers must agree with it.
 */
#include <gtest/gtest.h>

#include "platform/json/jsonrpc.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace rpc = platform::jsonrpc;
using nlohmann::json;

namespace {

// One line per message kind: kind name, then the fields that matter.
std::string describe(const rpc::Message& m) {
  if (auto* r = std::get_if<rpc::Request>(&m)) {
    return "request id=" + r->id.dump() + " method=" + r->method + " params=" + r->params.dump();
  }
  if (auto* n = std::get_if<rpc::Notification>(&m)) return "notification method=" + n->method + " params=" + n->params.dump();
  if (auto* r = std::get_if<rpc::Response>(&m)) {
    // value() throws when there is no result, so the reader has to store null for a response that
    // came without one.
    return "response id=" + r->id.dump() + " result=" + r->result.value().dump() + (r->error ? " error=" + r->error->dump() : "");
  }
  // std::get throws if a kind not handled above turns up, so a new alternative fails the test
  // instead of being described wrongly.
  const auto& i = std::get<rpc::Invalid>(m);
  return "invalid id=" + i.id.dump() + " code=" + std::to_string(i.code) + " " + i.message;
}

}  // namespace

TEST(JsonRpc, Classification) {
  struct Case {
    std::string_view line;
    std::string expected;
  };
  // Presence of the id decides, not its value: a null id with a method is still a request. The
  // version is checked before the method, an error turns the result into null even when one was
  // sent, and a readable id is given back in the refusal. Parse errors count columns from 1, so
  // the second pair of braces in {} {} stands at column 4.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})",
       R"(request id=1 method=initialize params={"a":1})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", "request id=null method=m params=null"},
      {R"({"jsonrpc":"2.0","id":"q1","method":"fs/read_text_file","params":{}})",
       R"(request id="q1" method=fs/read_text_file params={})"},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})",
       R"(notification method=session/cancel params={"sessionId":"s"})"},
      {R"({"jsonrpc":"2.0","id":7})", "response id=7 result=null"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"x":1}})", R"(response id=7 result={"x":1})"},
      {R"({"jsonrpc":"2.0","id":"perm-1","result":1,"error":{"code":1}})",
       R"(response id="perm-1" result=null error={"code":1})"},
      // A method that is not a string: a request that cannot be read, answered
      // with its id, never taken for a response nor left unanswered.
      {R"({"jsonrpc":"2.0","id":7,"method":5,"result":1})",
       "invalid id=7 code=-32600 jsonrpc: method must be a string"},
      {R"({"jsonrpc":"2.0","id":"a","method":null})", R"(invalid id="a" code=-32600 jsonrpc: method must be a string)"},
      {R"({"jsonrpc":"2.0","id":8,"method":["ping"]})", "invalid id=8 code=-32600 jsonrpc: method must be a string"},
      {R"({"jsonrpc":"2.0","id":9,"method":{"a":"ping"},"params":{}})",
       "invalid id=9 code=-32600 jsonrpc: method must be a string"},
      {R"({"jsonrpc":"2.0","method":5})", "invalid id=null code=-32600 jsonrpc: method must be a string"},
      {R"({"jsonrpc":"2.0"})", "invalid id=null code=-32600 jsonrpc: missing method and id"},
      {R"({})", "invalid id=null code=-32600 jsonrpc: missing or invalid version"},
      {R"({"id":3,"method":"m"})", "invalid id=3 code=-32600 jsonrpc: missing or invalid version"},
      {R"({"jsonrpc":"2.0 ","id":1,"method":"m"})", "invalid id=1 code=-32600 jsonrpc: missing or invalid version"},
      {R"({"jsonrpc":2.0,"id":1,"method":"m"})", "invalid id=1 code=-32600 jsonrpc: missing or invalid version"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", "invalid id=null code=-32600 jsonrpc: missing or invalid version"},
      {R"("2.0")", "invalid id=null code=-32600 jsonrpc: missing or invalid version"},
      {"hello", "invalid id=null code=-32700 jsonrpc: parse: expected value at line 1 column 1"},
      {"{} {}", "invalid id=null code=-32700 jsonrpc: parse: trailing characters at line 1 column 4"},
      {R"(  {"jsonrpc":"2.0","method":"m"}  )", "notification method=m params=null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(rpc::read_message(c.line)), c.expected) << c.line;
    // The classification of values reads them alike.
    auto value = nlohmann::json::parse(c.line, nullptr, false);
    // With exceptions off, parse marks bad text as discarded. That happens for hello and {} {},
    // which leave no value to classify.
    if (!value.is_discarded()) {
      EXPECT_EQ(describe(rpc::classify(value)), c.expected) << c.line;
    }
  }
}

TEST(JsonRpc, BuildersWriteSortedCompactMembers) {
  EXPECT_EQ(*rpc::serialize(rpc::ok(1, nullptr)), R"({"id":1,"jsonrpc":"2.0","result":null})");
  EXPECT_EQ(*rpc::serialize(rpc::err("q1", rpc::kMethodNotFound, "Method not found: fs/x")),
            R"({"error":{"code":-32601,"message":"Method not found: fs/x"},"id":"q1","jsonrpc":"2.0"})");
  // cwd is given first but a is written first, since nlohmann's default object keeps its keys
  // sorted.
  EXPECT_EQ(*rpc::serialize(rpc::request(3, "session/new", json{{"cwd", "/"}, {"a", "é\n"}})),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{\"a\":\"é\\n\",\"cwd\":\"/\"}}");
  EXPECT_EQ(*rpc::serialize(rpc::notification("session/update", json::object())),
            R"({"jsonrpc":"2.0","method":"session/update","params":{}})");
  std::string error;
  EXPECT_FALSE(rpc::serialize(json{{"bad", std::string("\xff")}}, &error));
  EXPECT_NE(error.find("invalid UTF-8"), std::string::npos) << error;
}

// Each byte that needs an escape, at every place of a text longer than the
// blocks the writer skips at once and at its end: written as the compact
// dump writes it, and escaped_size counts what append_escaped appends.
TEST(JsonRpc, EscapesFoundWhereverTheyStand) {
  // The compact dump copies the last two unescaped. Both bytes of é are inserted together, so the
  // text stays valid UTF-8.
  std::vector<std::string> odd_bytes = {"\"", "\\", "\x7f", "\xc3\xa9"};
  // Count and character build a one-byte string even for 0, where a C string would come out empty.
  for (int c = 0; c < 0x20; ++c) odd_bytes.emplace_back(1, static_cast<char>(c));
  for (const auto& odd : odd_bytes) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text(40, 'x');
      text.insert(at, odd);
      const auto written = rpc::serialize(json(text));
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, json(text).dump()) << at;
      std::string escaped;
      rpc::append_escaped(escaped, text);
      EXPECT_EQ(rpc::escaped_size(text), escaped.size()) << at;
      EXPECT_EQ("\"" + escaped + "\"", *written) << at;
    }
  }
}

// The writer copies unescaped runs whole; its text must stay byte for byte
// what nlohmann's compact dump gives, whatever the values hold.
TEST(JsonRpc, SerializeWritesWhatTheCompactDumpWrites) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  // The large integers are the two ends of the 64-bit range. The explicit length 12 keeps the NUL
  // and what follows it. The last value grows from 150,001 bytes to 200,004: its 50,000 quotes and
  // the newline each take two characters, and two quotes enclose the whole.
  const json cases[] = {
      nullptr,
      true,
      false,
      0,
      -17,
      std::uint64_t{18446744073709551615u},
      std::int64_t{-9223372036854775807 - 1},
      0.1,
      -0.0,
      1e300,
      2.5e-8,
      "",
      "plain",
      every_control,
      "quote \" backslash \\ slash / delete \x7f",
      "é ü 漢字 😀 \xe2\x80\xa8 line separator",
      std::string("nul \0 inside", 12),
      json::array(),
      json::object(),
      json{{"z", 1}, {"a", json::array({1, "two", nullptr, json::object()})}, {"k\n\"ey", {{"nested", "\t"}}}},
      json::array({json::array({json::array()}), "end\r\n"}),
      std::string(100'000, 'x') + "\n" + std::string(50'000, '"'),
  };
  for (const auto& value : cases) {
    auto text = rpc::serialize(value);
    ASSERT_TRUE(text.has_value()) << value.dump();
    EXPECT_EQ(*text, value.dump()) << value.dump().substr(0, 200);
  }
  // Invalid UTF-8 anywhere, a key included, is refused with nlohmann's text.
  for (const json& bad : {json{{"k", std::string("ok \xc3")}}, json{{std::string("\xe2\x82"), 1}},
                          json::array({"fine", std::string("\xed\xa0\x80")})}) {
    // The bad values are a lead byte cut off at the end of a string, a cut-off sequence in a key,
    // and an encoded UTF-16 surrogate.
    std::string error;
    EXPECT_FALSE(rpc::serialize(bad, &error));
    std::string dump_error;
    // dump throws on invalid UTF-8 by default; had it returned, dump_error would stay empty and
    // the checks below would fail.
    try {
      (void)bad.dump();
    } catch (const json::exception& e) {
      dump_error = e.what();
    }
    EXPECT_EQ(error, dump_error);
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
  }
}

// The no-break space takes two bytes in UTF-8, so a test of single ASCII characters would not find
// it.
TEST(JsonRpc, BlankLines) {
  EXPECT_TRUE(rpc::is_blank(""));
  EXPECT_TRUE(rpc::is_blank(" \t\r"));
  EXPECT_TRUE(rpc::is_blank("\xC2\xA0"));  // no-break space is white space too
  EXPECT_FALSE(rpc::is_blank(" {} "));
}
