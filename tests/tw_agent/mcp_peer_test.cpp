// The MCP client connection against a scripted server on a pair of pipes.
#include "tw_agent/tools/mcp_peer.hpp"

#include "mcp_test_util.hpp"
#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
using nlohmann::json;
using tw_agent::mcp::Peer;
using tw_agent::mcp::PeerError;
using tw_agent_test::run_task;

// The server's end of the two pipes.
class ScriptedServer {
 public:
  // Makes both pipes and splits their four ends. The peer gets the write end of the first and the
  // read end of the second, and the server keeps the other two, so what one side writes the other
  // reads.
  static std::pair<std::unique_ptr<ScriptedServer>, std::shared_ptr<Peer>> start(const asio::any_io_executor& ex) {
    int to_server[2], from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto peer = Peer::start(ex, platform::process::Fd(to_server[1]), platform::process::Fd(from_server[0]), "fake");
    // The constructor is private, so std::make_unique cannot reach it and the object is made with
    // a plain new.
    auto server = std::unique_ptr<ScriptedServer>(new ScriptedServer(ex, to_server[0], from_server[1]));
    return {std::move(server), std::move(peer)};
  }

  // The next message the client wrote, parsed.
  rt::Task<json> next() {
    // The result has two layers, and both must hold a value before it is read twice through
    // `**line`. A failed read and an ended stream therefore both surface as an exception in the
    // test.
    auto line = co_await reader_.next();
    if (!line || !*line) throw std::runtime_error("client output ended");
    co_return json::parse(**line);
  }
  // Takes raw text rather than JSON so that a test can also send lines that are not valid
  // messages. The added newline is what ends a message on this connection.
  rt::Task<void> send_line(std::string line) {
    line += "\n";
    auto ec = co_await out_->write_all(line);
    if (ec) throw std::runtime_error("write failed");
  }
  rt::Task<void> send(json message) { co_await send_line(message.dump()); }
  // Destroying the stream closes the server's output, which the peer sees as the end of its input.
  // The server can still read what the peer writes afterwards.
  void close_output() { out_.reset(); }

 private:
  ScriptedServer(const asio::any_io_executor& ex, int in, int out)
      : in_(ex, in), out_(std::make_unique<jr::FdStream>(ex, out)), reader_(in_, jr::LineOptions{}) {}
  // Must stay declared before `reader_`, which is built from it: members are initialised in
  // declaration order.
  jr::FdStream in_;
  // Held by pointer so that `close_output` can destroy it while the server object lives on. After
  // that, `send_line` must not be called.
  std::unique_ptr<jr::FdStream> out_;
  jr::LineReader reader_;
};

// Runs `body(executor, server, peer)` (a coroutine) on a fresh io_context.
template <class F>
void run_scripted(F body) {
  asio::io_context io;
  // `body` is passed as a parameter and so lives in the coroutine's frame. A body that is itself a
  // capturing lambda keeps its captures valid until the `co_await` below ends, and the server and
  // peer live equally long.
  run_task(io, [](F body) -> rt::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto [server, peer] = ScriptedServer::start(ex);
    co_await body(ex, *server, peer);
    co_return true;
  }(std::move(body)));
}

using Ex = asio::any_io_executor;

TEST(McpPeer, HandshakeAnswersServerRequestsAndIgnoresNotifications) {
  run_scripted([]([[maybe_unused]] Ex ex, ScriptedServer& server_ref, std::shared_ptr<Peer> peer) -> rt::Task<void> {
    auto* server = &server_ref;
    // Started as a task of its own because it does not finish until the server answers. Awaiting
    // it here would block the coroutine that has to play the server.
    auto init = rt::spawn(ex, peer->initialize());

    json request = co_await server->next();
    EXPECT_EQ(request["method"], "initialize");
    EXPECT_EQ(request["params"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(request["params"]["capabilities"], json::object());
    EXPECT_EQ(request["params"]["clientInfo"]["name"], "tw-agent");
    // Before answering, the server asks things and announces things.
    json msg1 = json::parse(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
    co_await server->send(std::move(msg1));
    // A numeric id, where the ping had a string id: the replies checked below must give back each
    // id with its own type.
    json msg2 = json::parse(R"({"jsonrpc":"2.0","id":7,"method":"roots/list","params":{}})");
    co_await server->send(std::move(msg2));
    json msg3 = json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    co_await server->send(std::move(msg3));
    // Neither this line nor the blank one after it may end the connection or draw a reply. The
    // exact sequence of messages read below would show it.
    co_await server->send_line("not json at all");
    co_await server->send_line("   ");
    // Agrees on an older version than the one the client asked for, which the client is expected
    // to accept.
    json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}};
    co_await server->send(answer);

    // The three reads also check order: replies come in the order of the requests, and the
    // initialized notification follows once the answer is handled. The list_changed notification
    // gets no reply, so nothing stands between them.
    json got1 = co_await server->next();
    EXPECT_EQ(got1, json::parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})"));
    json got_roots = co_await server->next();
    EXPECT_EQ(got_roots, json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"));
    json got2 = co_await server->next();
    EXPECT_EQ(got2, json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    // `r` tells whether the task could be joined, `*r` whether the handshake itself succeeded.
    auto r = co_await init.join();
    EXPECT_TRUE(r && *r);
  });
}

TEST(McpPeer, RefusesUnknownProtocolVersion) {
  run_scripted([]([[maybe_unused]] Ex ex, ScriptedServer& server_ref, std::shared_ptr<Peer> peer) -> rt::Task<void> {
    auto* server = &server_ref;
    auto init = rt::spawn(ex, peer->initialize());
    json request = co_await server->next();
    // Carries nothing but the version, and the message expected below shows that the version is
    // what the client refuses.
    json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"protocolVersion", "1999-01-01"}}}};
    co_await server->send(answer);
    auto r = co_await init.join();
    EXPECT_TRUE(r);
    EXPECT_FALSE(*r);
    if (r && !*r) {
      EXPECT_EQ(r->error().message(), "unexpected response: unsupported protocol version 1999-01-01");
    }
  });
}

TEST(McpPeer, ListToolsFollowsCursors) {
  run_scripted([]([[maybe_unused]] Ex ex, ScriptedServer& server_ref, std::shared_ptr<Peer> peer) -> rt::Task<void> {
    auto* server = &server_ref;
    // The limit equals the number of tools the three pages hold together, so reaching it exactly
    // must not be an error.
    auto list = rt::spawn(ex, peer->list_tools(3));
    // Each entry pairs the cursor the request must carry with the page sent in return. Null stands
    // for the first request, and the last page has no nextCursor, which ends the listing.
    const std::vector<std::pair<json, json>> pages = {
        {nullptr, json::parse(R"({"tools":[{"name":"a","inputSchema":{"type":"object"}}],"nextCursor":"c1"})")},
        {"c1", json::parse(R"({"tools":[{"name":"b","description":"B","inputSchema":{}}],"nextCursor":"c2"})")},
        {"c2", json::parse(R"({"tools":[{"name":"c","inputSchema":{"type":"object"}}]})")},
    };
    for (const auto& [cursor, result] : pages) {
      json request = co_await server->next();
      EXPECT_EQ(request["method"], "tools/list");
      if (cursor.is_null()) {
        // The first request leaves params out altogether instead of sending an empty object or a
        // null cursor.
        EXPECT_FALSE(request.contains("params"));
      } else {
        EXPECT_EQ(request["params"]["cursor"], cursor);
      }
      json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}};
      co_await server->send(answer);
    }
    auto r = co_await list.join();
    EXPECT_TRUE(r && *r);
    if (r && *r) {
      const auto& tools = **r;
      EXPECT_EQ(tools.size(), 3u);
      EXPECT_EQ(tools[1].name, "b");
      EXPECT_EQ(tools[1].description, std::optional<std::string>("B"));
      // A description the server left out stays absent and is not turned into an empty string.
      EXPECT_EQ(tools[0].description, std::nullopt);
    }
  });
}

// The listing stops at the first tool past its limit: no further page is
// asked for, however many a server offers.
TEST(McpPeer, ListToolsStopsPastItsLimit) {
  struct Case {
    const char* name;
    std::size_t page;   // tools per page
    std::size_t pages;  // pages with a next cursor before the last (endless: every page has one)
    bool endless;
    std::size_t max;
    std::size_t requests;  // pages asked for
    std::size_t listed;    // tools returned; 0 with the error
  };
  // For endless paging with 3 tools a page and a limit of 10, three pages give 9 and the fourth
  // gives 12, so 4 pages are asked for. Two pages of 5 hit 10 exactly and are accepted. Empty
  // pages do not count against a limit of 0, so that listing runs to its third and last page.
  const std::vector<Case> cases = {
      {"one page past the limit", 1000, 0, false, 10, 1, 0},
      {"paging forever", 3, 0, true, 10, 4, 0},
      {"exactly the limit", 5, 1, false, 10, 2, 10},
      {"no tool allowed, none listed", 0, 2, false, 0, 3, 0},
      {"no tool allowed, one listed", 1, 0, true, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_scripted([c]([[maybe_unused]] Ex ex, ScriptedServer& server_ref, std::shared_ptr<Peer> peer) -> rt::Task<void> {
      // Shared between the serving task and the test body, which reads the count while the serving
      // task still exists.
      auto requests = std::make_shared<std::size_t>(0);
      // The lambda captures nothing and takes what it needs as parameters. The closure is a
      // temporary that is gone after this statement, while the task goes on running and may use
      // only what its own frame holds.
      auto serve = rt::spawn(ex, [](ScriptedServer* server, Case c, std::shared_ptr<std::size_t> requests) -> rt::Task<void> {
        for (std::size_t next_tool = 0;;) {
          json request = co_await server->next();
          ++*requests;
          json tools = json::array();
          for (std::size_t i = 0; i < c.page; ++i)
            tools.push_back({{"name", "t" + std::to_string(next_tool++)}, {"inputSchema", json::object()}});
          json result = {{"tools", std::move(tools)}};
          // `*requests` already counts this page. With `pages` 1, page 1 gets a cursor (1 <= 1)
          // and page 2 does not (2 > 1), so the listing ends after two.
          if (c.endless || *requests <= c.pages) result["nextCursor"] = "c" + std::to_string(*requests);
          json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
          co_await server->send(std::move(answer));
        }
      }(&server_ref, c, requests));
      auto r = co_await peer->list_tools(c.max);
      EXPECT_EQ(*requests, c.requests);
      // `listed` is 0 both for an error and for a listing that is rightly empty. The page size
      // tells them apart: with 0 tools a page, the limit cannot be passed.
      const bool too_many = c.listed == 0 && !(c.page == 0);
      if (too_many) {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().kind, PeerError::Kind::TooMany);
          EXPECT_EQ(r.error().message(), "more than " + std::to_string(c.max) + " tools");
        }
      } else {
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(r->size(), c.listed);
        }
      }
      // The serving loop has no end of its own and still waits for another request. It is stopped
      // here because it holds a pointer to the server, which dies when this body returns.
      co_await serve.abort();
    });
  }
}

TEST(McpPeer, ErrorsAndEndOfConnection) {
  run_scripted([]([[maybe_unused]] Ex ex, ScriptedServer& server_ref, std::shared_ptr<Peer> peer) -> rt::Task<void> {
    auto* server = &server_ref;

    // An error answer is an Rpc error; the connection stays usable.
    auto first = rt::spawn(ex, peer->request("x/y", json::object()));
    json request = co_await server->next();
    json msg4 = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32602}, {"message", "bad"}}}};
    co_await server->send(std::move(msg4));
    auto r1 = co_await first.join();
    EXPECT_TRUE(r1 && !*r1);
    if (r1 && !*r1) {
      // An error the server answered with is not a broken connection; compare the Closed error
      // further down, for which `broken()` is true.
      EXPECT_FALSE(r1->error().broken());
      EXPECT_EQ(r1->error().message(), "MCP error -32602: bad");
    }

    // A forgotten request's late answer is ignored.
    {
      // A null value means no params, as the check on the received message confirms, whereas an
      // empty object would be sent as one.
      json no_params;
      // Returns once the request is sent, without waiting for the answer. Leaving this block
      // destroys the handle, so the answer sent below finds nobody waiting for its id.
      auto pending = co_await peer->send_request("slow", std::move(no_params));
      EXPECT_TRUE(pending);
    }
    json slow = co_await server->next();
    EXPECT_FALSE(slow.contains("params"));
    json msg5 = json{{"jsonrpc", "2.0"}, {"id", slow["id"]}, {"result", {}}};
    co_await server->send(std::move(msg5));

    // The end of the server's output fails what is pending and what comes later.
    auto second = rt::spawn(ex, peer->request("x/z", json::object()));
    (void)co_await server->next();
    // The request was read from the pipe first, so it is certainly pending by now. Closing earlier
    // could make it fail on sending, which is a different kind of error.
    server->close_output();
    auto r2 = co_await second.join();
    EXPECT_TRUE(r2 && !*r2);
    if (r2 && !*r2) {
      EXPECT_EQ(r2->error().kind, PeerError::Kind::Closed);
      EXPECT_EQ(r2->error().message(), "connection closed: end of stream");
      EXPECT_TRUE(r2->error().broken());
    }
    EXPECT_TRUE(peer->closed());
    json empty = json::object();
    auto r3 = co_await peer->request("x/w", std::move(empty));
    EXPECT_FALSE(r3);
    if (!r3) {
      // A request made after the end fails as Send, while the one that was already waiting failed
      // as Closed.
      EXPECT_EQ(r3.error().kind, PeerError::Kind::Send);
    }
  });
}

}  // namespace

namespace {

// The input schema of a tool as servers generated from typed code write it:
// dense (formats, enums, nested items, no prose), at most `limit` bytes.
json dense_schema(std::size_t tool, std::size_t limit) {
  // Grows the schema by one property at a time and returns the last version that still fitted. If
  // not even the first property fitted, the result would be a null value.
  json properties = json::object();
  json required = json::array();
  json schema;
  for (std::size_t p = 0;; ++p) {
    json property;
    switch (p % 4) {
      case 0: property = {{"type", "string"}, {"format", "date-time"}}; break;
      case 1: property = {{"type", "string"}, {"enum", {"asc", "desc", "none", "auto"}}}; break;
      case 2:
        property = {{"type", "array"},
                    {"items", {{"type", "object"},
                               {"properties", {{"id", {{"type", "integer"}, {"minimum", 0}}},
                                               {"at", {{"type", "string"}, {"format", "uri"}}}}},
                               {"required", {"id"}}}},
                    {"maxItems", 64}};
        break;
      default: property = {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}; break;
    }
    // The next property is tried on copies, so one that passes the limit leaves the accepted
    // schema untouched.
    json next_properties = properties;
    next_properties["f" + std::to_string(tool) + "_" + std::to_string(p)] = std::move(property);
    json next_required = required;
    // Properties 0, 3, 6 and so on are required.
    if (p % 3 == 0) next_required.push_back("f" + std::to_string(tool) + "_" + std::to_string(p));
    json candidate = {{"type", "object"}, {"properties", next_properties}, {"required", next_required},
                      {"additionalProperties", false}};
    // Measured on the compact dump. The schema grows in each round, so the loop is bound to end
    // here.
    if (candidate.dump().size() > limit) return schema;
    properties = std::move(next_properties);
    required = std::move(next_required);
    schema = std::move(candidate);
  }
}

}  // namespace

// A server may list all its tools in one page: 96 or 128 tools of dense
// schemas (up to 4,096 bytes each) are every one of them offered.
TEST(McpPeer, ListToolsReadsOneDensePage) {
  // With schemas of up to 4,096 bytes, the single answer line carries up to 393,216 bytes of
  // schemas for 96 tools and 524,288 for 128.
  for (std::size_t count : {96, 128}) {
    SCOPED_TRACE(count);
    json tools = json::array();
    for (std::size_t i = 0; i < count; ++i)
      tools.push_back({{"name", "tool_" + std::to_string(i)}, {"inputSchema", dense_schema(i, 4096)}});
    run_scripted([tools]([[maybe_unused]] Ex ex, ScriptedServer& server_ref, std::shared_ptr<Peer> peer) -> rt::Task<void> {
      // Answers a single request. The result has no nextCursor, so a client that asked for another
      // page would wait in vain.
      auto serve = rt::spawn(ex, [](ScriptedServer* server, json tools) -> rt::Task<void> {
        json request = co_await server->next();
        json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"tools", tools}}}};
        co_await server->send(std::move(answer));
      }(&server_ref, tools));
      // A limit far above 128, so that the length of the line is what is tested and not the number
      // of tools.
      auto r = co_await peer->list_tools(1000);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      if (r) {
        EXPECT_EQ(r->size(), tools.size());
        for (std::size_t i = 0; i < r->size() && i < tools.size(); ++i) {
          EXPECT_EQ((*r)[i].name, tools[i]["name"]);
          // The peer hands the schema on unchanged, whatever its size; shortening is checked in
          // the registry's tests.
          EXPECT_EQ((*r)[i].input_schema, tools[i]["inputSchema"]);
        }
      }
      (void)co_await serve.join();
    });
  }
}
