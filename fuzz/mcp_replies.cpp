// What tw-agent's MCP client reads from a server: the input is the server's
// output over real pipes, handed out a block per request (peer_script.hpp).
// The client runs the handshake, lists the tools and calls one, as a session
// start-up and a tool call do. Whatever the server says, every step ends
// with a value or an error; an accepted handshake names a protocol version
// we accept; a listed tool's capped schema stays within its bound; a call's
// result content stays within the total and text budgets, in non-empty
// valid UTF-8 text parts.
#include "fuzz.hpp"
#include "peer_script.hpp"
#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/tools/mcp_servers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>

namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
namespace mcp = tw_agent::mcp;
using nlohmann::json;

// The server's side: reads what the client writes and answers each request
// with the script's next block; the output closes once the script is spent.
rt::Task<void> serve(int in_fd, int out_fd, std::shared_ptr<tw_fuzz::PeerScript> script) {
  auto ex = co_await asio::this_coro::executor;
  jr::FdStream in(ex, in_fd);
  auto out = std::make_unique<jr::FdStream>(ex, out_fd);
  jr::LineReader reader(in, jr::LineOptions{});
  if (script->done()) out.reset();
  for (;;) {
    auto line = co_await reader.next();
    if (!line || !*line) co_return;
    const jr::Message m = jr::read_message(**line);
    const auto* request = std::get_if<jr::Request>(&m);
    if (request == nullptr || !out) continue;
    const json id = request->id;
    // The client matches answers by integer id only.
    std::string block = script->block([&id](std::string_view l) {
      const jr::Message answer = jr::read_message(l);
      const auto* r = std::get_if<jr::Response>(&answer);
      return r != nullptr && r->id.is_number_integer() && id.is_number_integer() &&
             r->id.get<std::int64_t>() == id.get<std::int64_t>();
    });
    if (!block.empty() && co_await out->write_all(block)) out.reset();
    if (script->done()) out.reset();
  }
}

void check_content(const std::vector<mcp::ToolResultContent>& parts, std::size_t total, std::size_t text) {
  std::size_t total_used = 0, text_used = 0;
  for (const auto& p : parts) {
    if (p.is_text()) {
      TW_FUZZ_CHECK(!p.text.empty(), "empty text part");
      TW_FUZZ_CHECK(platform::utf8::is_valid(p.text), "text part is not valid UTF-8");
      text_used += p.text.size();
      total_used += p.text.size();
    } else {
      total_used += p.data.size() + p.mime_type.size();
    }
  }
  TW_FUZZ_CHECK(text_used <= text, "result text exceeds the text budget");
  TW_FUZZ_CHECK(total_used <= total, "result content exceeds the total budget");
}

rt::Task<void> session(std::string_view input, bool& finished) {
  auto ex = co_await asio::this_coro::executor;
  int to_server[2], from_server[2];
  if (::pipe2(to_server, O_CLOEXEC) != 0) co_return;
  if (::pipe2(from_server, O_CLOEXEC) != 0) {
    ::close(to_server[0]);
    ::close(to_server[1]);
    co_return;
  }
  auto script = std::make_shared<tw_fuzz::PeerScript>(input);
  asio::co_spawn(ex, serve(to_server[0], from_server[1], script), asio::detached);
  auto peer = mcp::Peer::start(ex, platform::process::Fd(to_server[1]), platform::process::Fd(from_server[0]), "fuzz");

  auto init = co_await peer->initialize();
  if (init) {
    const auto& accepted = mcp::accepted_protocol_versions();
    TW_FUZZ_CHECK(std::find(accepted.begin(), accepted.end(), peer->protocol_version()) != accepted.end(),
                  "handshake accepted a protocol version we do not speak");
  } else {
    (void)init.error().message();
  }

  auto tools = co_await peer->list_tools(mcp::kMaxTools);
  if (tools) {
    TW_FUZZ_CHECK(tools->size() <= mcp::kMaxTools, "listing kept more tools than its limit");
    for (const auto& t : *tools) {
      TW_FUZZ_CHECK(t.input_schema.is_object(), "listed tool without a schema object");
      if (!mcp::valid_name(t.name)) continue;
      const json capped = mcp::cap_schema("s__" + t.name, t.input_schema);
      TW_FUZZ_CHECK(capped == t.input_schema || capped == json::object(), "capped schema is neither kept nor emptied");
      TW_FUZZ_CHECK(capped.dump().size() <= mcp::kMaxSchemaBytes, "capped schema exceeds its bound");
    }
  }

  // Budgets from the input's length, small enough to reach every cut.
  const std::size_t total = 16 + input.size() % 300, text = 8 + input.size() * 7 % 400;
  json params = json::object();
  params["name"] = "t";
  params["arguments"] = json::object();
  auto call = co_await peer->request("tools/call", std::move(params));
  const json result = call ? call->value() : json();
  if (call && result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array())
      check_content(mcp::tool_result_content(*content, total, text), total, text);
  } else if (!call) {
    (void)call.error().message();
  }
  peer.reset();
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tw_fuzz::as_text(data, size);
  asio::io_context io;
  bool finished = false;
  // Every request is answered or the stream ends, so the client never waits
  // for long; a client still waiting after this has missed its answer.
  asio::steady_timer stuck(io, std::chrono::seconds(20));
  asio::co_spawn(io, session(input, finished), [&](std::exception_ptr e) {
    TW_FUZZ_CHECK(!e, "the client session threw");
    stuck.cancel();
  });
  stuck.async_wait([&](boost::system::error_code ec) {
    TW_FUZZ_CHECK(ec || finished, "the client still waits for an answer it was given");
  });
  io.run();
  TW_FUZZ_CHECK(finished, "the client session did not finish");
  return 0;
}
