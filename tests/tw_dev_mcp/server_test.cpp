/*
 * Drives a DevMcp server in process, with no transport in between. JSON argument text is parsed
 * and passed to decode_call, which gives a typed ToolCall or a ToolError; the tests check the
 * error text or the decoded fields, and the last test also passes decoded calls on to the server's
 * call method. Other tests compare the published tool table, descriptions and server info with the
 * behaviour the decoder and path resolver show. Each test gets its own temporary directory and a
 * server built on it.
 */
#include "test_util.hpp"
#include "tw_dev_mcp/server/server.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"

namespace tw_dev_mcp {
namespace {

namespace pj = platform::json;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<DevMcp>(testing::make_state(dir.path())); }

  // Decodes `args` (JSON text, or "" for absent arguments) for `tool`.
  std::expected<ToolCall, ToolError> decode(std::string_view tool, std::string_view args) {
    // Absent arguments reach the decoder as null pointers, which is a different input from the
    // parsed texts "{}" and "null".
    if (args.empty()) return server->decode_call(tool, nullptr, nullptr);
    auto doc = pj::Document::parse(args);
    EXPECT_TRUE(doc.has_value()) << args;
    const pj::Node root = doc->root();
    // doc is destroyed when this returns, so a ToolCall that is read or run afterwards must not
    // refer back into it.
    return server->decode_call(tool, &root, &*doc);
  }

  // Declared before server because members are destroyed in reverse order: the server goes first,
  // while its directory still exists.
  platform::fs::TempDir dir = testing::temp_dir();
  std::unique_ptr<DevMcp> server;
};

TEST_F(ServerTest, DecodingErrorsAreExact) {
  const std::string p = "failed to deserialize parameters: ";
  struct Case {
    std::string tool, args, message;
  } cases[] = {
      {"shell", "", p + "missing field `command`"},
      {"shell", "{}", p + "missing field `command`"},
      {"shell", R"({"command":"a","command":"b"})", p + "duplicate field `command`"},
      {"read_file", R"({"path":"a","offset":1,"offset":2})", p + "duplicate field `offset`"},
      {"str_replace", R"({"path":"a","old_str":"x"})", p + "missing field `new_str`"},
      {"todo", R"({"encoding":"utf8"})", p + "unknown field `encoding`, expected `todos`"},
      {"todo", R"({"todos":[{"text":"a","prio":1}]})", p + "unknown field `prio`, expected `text` or `done`"},
      {"todo", R"({"todos":[{"done":true}]})", p + "missing field `text`"},
      {"todo", R"({"todos":[{"text":"a","text":"b"}]})", p + "duplicate field `text`"},
      {"_Stop", R"({"a":1})", p + "unknown field `a`, there are no fields"},
      {"_PostCompact", R"({"b":null})", p + "unknown field `b`, there are no fields"},
      {"Shell", R"({"command":"true"})", "tool not found"},
      {"nope", "", "tool not found"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.tool, c.args);
    // Must be fatal, since calling error() on an expected that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.tool << " " << c.args;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message) << c.tool << " " << c.args;
  }
}

// Separates wrong kind from wrong range: for timeout_ms, "5" and 1.5 are type errors while -1 is a
// value error. 4294967296 is 2^32, one past the largest 32-bit unsigned number. Null is a type
// error for the plain booleans replace_all and done, though it counts as absent for optional
// fields.
TEST_F(ServerTest, TypeAndRangeErrorsBeginWithTheStandardWords) {
  const std::string p = "failed to deserialize parameters: ";
  struct Case {
    std::string tool, args, prefix;
  } cases[] = {
      {"shell", R"({"command":5})", "invalid type: "},
      {"shell", R"({"command":"x","timeout_ms":"5"})", "invalid type: "},
      {"shell", R"({"command":"x","timeout_ms":-1})", "invalid value: "},
      {"shell", R"({"command":"x","timeout_ms":1.5})", "invalid type: "},
      {"read_file", R"({"path":"a","offset":-1})", "invalid value: "},
      {"read_file", R"({"path":"a","limit":true})", "invalid type: "},
      {"view_image", R"({"source":"a","max_dim":4294967296})", "invalid value: "},
      {"str_replace", R"({"path":"a","old_str":"x","new_str":"y","replace_all":null})", "invalid type: null"},
      {"todo", R"({"todos":[{"text":"a","done":null}]})", "invalid type: null"},
      {"todo", R"({"todos":"a"})", "invalid type: "},
      {"todo", R"({"todos":[[]]})", "invalid length 0"},
      {"shell", R"("text")", "invalid type: "},
  };
  for (const auto& c : cases) {
    auto r = decode(c.tool, c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().code, -32602);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left free.
    EXPECT_EQ(r.error().message.rfind(p + c.prefix, 0), 0u) << r.error().message;
  }
}

TEST_F(ServerTest, NullMeansAbsentAndUnknownKeysAreIgnoredWhereAllowed) {
  auto rf = decode("read_file", R"({"path":"a","offset":null,"limit":null,"workdir":null,"encoding":"x"})");
  ASSERT_TRUE(rf.has_value());
  // Refers into rf, which has to stay alive while p is used.
  auto& p = std::get<read_file::ReadFileParams>(*rf);
  EXPECT_EQ(p.path, "a");
  EXPECT_FALSE(p.offset.has_value());
  EXPECT_FALSE(p.limit.has_value());

  auto sh = decode("shell", R"({"command":"x","workdir":null,"timeout_ms":null,"extra":[1]})");
  ASSERT_TRUE(sh.has_value());
  EXPECT_FALSE(std::get<shell::ShellParams>(*sh).timeout_ms.has_value());

  auto sr = decode("str_replace", R"({"path":"a","old_str":"x","new_str":"y"})");
  ASSERT_TRUE(sr.has_value());
  EXPECT_FALSE(std::get<str_replace::StrReplaceParams>(*sr).replace_all);

  // An item may be an array in field order, text then done, or an object. done defaults to false,
  // so ["a"] and {"text":"c"} both give unfinished items.
  auto td = decode("todo", R"({"todos":[["a"],["b",true],{"text":"c"}]})");
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ(*std::get<todo::TodoParams>(*td).todos,
            (std::vector<todo::Item>{{"a", false}, {"b", true}, {"c", false}}));
  // A null list decodes to an empty optional, which is distinct from a list with no items.
  auto read = decode("todo", R"({"todos":null})");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(std::get<todo::TodoParams>(*read).todos.has_value());

  // Tools without parameters accept absent arguments, an empty object or null.
  EXPECT_TRUE(decode("_Stop", "").has_value());
  EXPECT_TRUE(decode("_Stop", "{}").has_value());
  EXPECT_TRUE(decode("_PostCompact", "null").has_value());
}

// The file tools resolve a relative path against the working folder and let
// ".." lead out of it; no description may tell the model otherwise.
TEST_F(ServerTest, PathToolDescriptionsMatchTheResolver) {
  std::filesystem::create_directories(dir.path() / "work");
  // The file must exist, because canonical() below throws for a missing path.
  testing::write_file(dir.path() / "outside.png", "x");
  auto out = paths::resolve_path(dir.path() / "work", "../outside.png");
  ASSERT_TRUE(out.has_value()) << out.error();
  // Comparing with the canonical path keeps the test valid when the temporary directory itself
  // lies behind a symlink.
  EXPECT_EQ(*out, std::filesystem::canonical(dir.path() / "outside.png"));
  for (const char* name : {"read_file", "str_replace", "view_image"}) {
    const std::string text = server->get_tool(name)->at("description");
    for (const char* claim : {"may not escape", "cannot escape", "must stay", "confined"})
      EXPECT_EQ(text.find(claim), std::string::npos) << name << ": " << text;
  }
}

TEST_F(ServerTest, ToolTableAndInfo) {
  auto list = server->list_tools()["tools"];
  std::vector<std::string> names;
  for (const auto& t : list) {
    names.push_back(t["name"]);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  // The order is part of the check: names are sorted by byte value, which puts '_' before the
  // lowercase letters.
  EXPECT_EQ(names, (std::vector<std::string>{"_PostCompact", "_Stop", "read_file", "shell", "str_replace", "todo",
                                             "view_image"}));
  EXPECT_EQ(server->get_tool("shell")->at("inputSchema")["required"], nlohmann::json::array({"command"}));
  EXPECT_FALSE(server->get_tool("Shell").has_value());
  auto todo = *server->get_tool("todo");
  EXPECT_EQ(todo["inputSchema"]["$defs"]["Item"]["properties"]["text"]["maxLength"], 200);
  EXPECT_EQ(todo["inputSchema"]["additionalProperties"], false);

  // The requested version is echoed when supported, else the latest.
  EXPECT_EQ(server->get_info("2024-11-05")["protocolVersion"], "2024-11-05");
  EXPECT_EQ(server->get_info("2025-03-26")["protocolVersion"], "2025-03-26");
  EXPECT_EQ(server->get_info("2099-01-01")["protocolVersion"], std::string(kLatestProtocolVersion));
  EXPECT_EQ(server->get_info(std::nullopt)["protocolVersion"], std::string(kLatestProtocolVersion));
  auto info = server->get_info("2025-06-18");
  EXPECT_EQ(info["serverInfo"], (nlohmann::json{{"name", "tw-dev-mcp"}, {"version", "0.1.0"}}));
  // An explicit empty object is needed here; a default json value would be null and compare
  // unequal.
  EXPECT_EQ(info["capabilities"], (nlohmann::json{{"tools", nlohmann::json::object()}}));
  EXPECT_EQ(info["instructions"], server->state()->instructions());
}

TEST_F(ServerTest, HandlersShapeResults) {
  // Decodes, then runs the call to completion with a fresh cancel token that nothing here
  // triggers. Failures can show up in two places after decoding: as the error of the returned
  // expected, or as a normal result with isError set.
  auto run = [&](std::string_view tool, std::string_view args) {
    auto c = decode(tool, args);
    EXPECT_TRUE(c.has_value());
    return testing::run_sync(server->call(std::move(*c), std::make_shared<shell::CancelToken>()));
  };
  // view_image failures are JSON-RPC errors, never tool results.
  auto vi = run("view_image", R"({"source":"sftp://h/a.png","max_dim":100})");
  ASSERT_FALSE(vi.has_value());
  EXPECT_EQ(vi.error().code, -32602);
  EXPECT_EQ(vi.error().message, "unsupported URL scheme in `source`: sftp://h/a.png");
  // An empty string is a valid string, so decoding succeeds and the handler rejects it. Items are
  // numbered from 1 in the message.
  auto bad = run("todo", R"({"todos":[{"text":""}]})");
  EXPECT_EQ((*bad)["isError"], true);
  EXPECT_EQ((*bad)["content"][0]["text"], "Error: item 1: text is empty");
  // The list is read only up to one item past the limit: what comes after
  // (here a value of the wrong type) is never decoded.
  std::string many = R"({"todos":[)";
  // Builds t0 to t59, each followed by a comma, then the number 5 as element 61. With a limit of
  // 50, reading ends at element 51 (t50); had the 5 been reached, decoding would have failed with
  // a type error instead of giving this tool result.
  for (int i = 0; i < 60; ++i) many += R"({"text":"t)" + std::to_string(i) + R"("},)";
  many += "5]}";
  auto too_many = run("todo", many);
  ASSERT_TRUE(too_many.has_value());
  EXPECT_EQ((*too_many)["isError"], true);
  EXPECT_EQ((*too_many)["content"][0]["text"], "Error: too many items (max 50)");
  auto missing = run("read_file", R"({"path":"no-such-file"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, -32602);
  EXPECT_EQ(missing.error().message.rfind("path not accessible: ", 0), 0u);
}

}  // namespace
}  // namespace tw_dev_mcp
