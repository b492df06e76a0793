// Bridge for acp.test.mjs: runs one scripted session against an ACP agent
// with the harness's ACP client.
//
//   acp_tool session < {"command": path, "args": [...], "cwd": dir,
//                       "mcp_server": {"name","command","env":[[name,value]...]}}
//
// Answers {"initialize": result, "session": result of session/new,
// "first": stop reason, "second": stop reason after cancellation,
// "reads": messages read from the agent, "writes": messages written}.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge_main.hpp"
#include "tw_harness/acp/client.hpp"
#include "tw_harness/observer/observer.hpp"

namespace {

namespace asio = boost::asio;
namespace acp = tw_harness::acp;
using nlohmann::json;
using namespace std::chrono_literals;

// Both outcomes become plain text, so a failed turn lands in the answer as its error message
// instead of ending the session.
std::string stop_text(const acp::Result<acp::StopReason>& r) {
  return r ? std::string(acp::debug_name(*r)) : r.error().message();
}

// Setup failures (spawn, initialize, session/new) throw Failure and end the run, while the
// outcomes of the turns are only recorded. The coroutine holds request by reference, so the caller
// must keep it alive until the coroutine has finished; run does so by blocking in io.run().
asio::awaitable<json> session(const json& request, tw_harness::observer::ObserverHandle bus) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned = acp::AcpClient::spawn(ex, request.at("command").get<std::string>(),
                                       request.value("args", std::vector<std::string>{}), {}, false);
  if (!spawned) throw Failure{spawned.error().message()};
  acp::AcpClient client = std::move(*spawned);
  // Attached before initialize so that the handshake can appear among the recorded messages too.
  client.set_observer(bus);
  json out;
  auto init = co_await client.initialize();
  if (!init) throw Failure{"initialize: " + init.error().message()};
  out["initialize"] = *init;

  acp::McpServer server;
  const json& mcp = request.at("mcp_server");
  server.name = mcp.at("name").get<std::string>();
  server.command = mcp.at("command").get<std::string>();
  for (const auto& pair : mcp.at("env")) server.env.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
  // The request's cwd travels only as a session/new parameter; spawn is not given it.
  json params = {{"cwd", request.at("cwd")}, {"mcpServers", acp::to_json(std::vector<acp::McpServer>{server})}};
  std::string method = "session/new";
  auto created = co_await client.send_request(std::move(method), std::move(params));
  if (!created) throw Failure{"session/new: " + created.error().message()};
  out["session"] = *created;
  const std::string session_id = created->at("sessionId").get<std::string>();

  std::vector<std::string> texts = {"hello"};
  auto first = co_await client.session_prompt_blocks_with_idle_timeout(session_id, texts, 30s, 60s);
  out["first"] = stop_text(first);
  // The second turn is abandoned while the agent works, then cleaned up.
  auto abandoned = co_await platform::rt::with_timeout(
      platform::rt::real_clock(), 500ms, client.session_prompt_blocks_with_idle_timeout(session_id, texts, 30s, 60s));
  // An empty result means the 500 ms limit ran out first. A turn that ends sooner, say after 200
  // ms, gives false here, and the cancellation below still runs.
  out["abandoned"] = !abandoned.has_value();
  // "second" is what the cleanup reports for the abandoned turn, not the return value of the
  // prompt call, which was dropped at the timeout.
  auto second = co_await client.cancel_with_cleanup(session_id);
  out["second"] = stop_text(second);
  co_await client.shutdown();
  co_return out;
}

// SIGPIPE is ignored so that writing to an agent that has already exited fails with an error
// instead of killing the tool.
json run(const std::string& command, const json& request) {
  if (command != "session") throw Failure{"unknown command: " + command};
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  auto bus = tw_harness::observer::ObserverHandle::in_process();
  std::optional<json> answer;
  std::exception_ptr error;
  // The handler writes to locals of run by reference, which holds because io.run() returns before
  // they go out of scope.
  asio::co_spawn(io, session(request, bus), [&](std::exception_ptr e, json value) {
    error = e;
    answer = std::move(value);
  });
  io.run();
  // Must come before answer is used: after an exception, value is only a default json. Rethrowing
  // here lets bridge_main turn a Failure into the error answer.
  if (error) std::rethrow_exception(error);
  json reads = json::array();
  json writes = json::array();
  // Other event kinds are dropped. Each list keeps the snapshot's order, but how reads and writes
  // interleaved is lost.
  for (const auto& event : bus.snapshot()) {
    if (event.kind == "acp_read") reads.push_back(event.payload_value());
    if (event.kind == "acp_write") writes.push_back(event.payload_value());
  }
  (*answer)["reads"] = std::move(reads);
  (*answer)["writes"] = std::move(writes);
  return *answer;
}

}  // namespace

int main(int argc, char** argv) { return bridge_main(argc, argv, "acp_tool", run); }
