#pragma once
// An in-memory agent for ACP client tests on a manual clock: the client's
// stdout and stdin are rt channels the test drives, so every wait is on the
// clock or on rt primitives and run_auto_advance can move time.
#include "platform/json/jsonrpc_io.hpp"
#include "platform/rt/rt.hpp"
#include "tw_harness/acp/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/channel_source.hpp"
#include "support/co_assert.hpp"

namespace acp_test {

namespace asio = boost::asio;
namespace rt = platform::rt;
using tw_harness::acp::json;

// Whether the agent reads its stdin; a write waits while it does not, as
// on a full pipe, and goes on once it reads again.
struct StdinGate {
  bool blocked = false;
  rt::Notify reopened;
  void block() { blocked = true; }
  void reopen() {
    blocked = false;
    reopened.notify_waiters();
  }
};

// Agent stdin: every write_all is one item.
class MemorySink final : public platform::jsonrpc::ByteSink {
 public:
  MemorySink(rt::Sender<std::string> tx, std::shared_ptr<StdinGate> gate) : tx_(std::move(tx)), gate_(std::move(gate)) {}
  asio::awaitable<std::error_code> write_all(std::string_view data) override {
    auto gate = gate_;
    while (gate->blocked) co_await gate->reopened.notified();
    if (!tx_.try_send(std::string(data))) co_return std::make_error_code(std::errc::broken_pipe);
    co_return std::error_code{};
  }

 private:
  rt::Sender<std::string> tx_;
  std::shared_ptr<StdinGate> gate_;
};

// The test's side of the pipes.
struct MemoryAgent {
  rt::Sender<std::string> stdout_tx;
  rt::Receiver<std::string> stdin_rx;
  std::shared_ptr<StdinGate> stdin = std::make_shared<StdinGate>();

  void say(const json& message) { (void)stdout_tx.try_send(message.dump() + "\n"); }
  void raw(std::string bytes) { (void)stdout_tx.try_send(std::move(bytes)); }
  void close_stdout() { stdout_tx = {}; }

  // The next message the client wrote (waits).
  asio::awaitable<json> next() {
    auto line = co_await stdin_rx.recv();
    if (!line) co_return json();
    EXPECT_TRUE(line->ends_with("\n")) << *line;
    co_return json::parse(*line);
  }
  // Whatever the client wrote so far, without waiting.
  std::vector<json> drain() {
    std::vector<json> out;
    while (auto line = stdin_rx.try_recv()) out.push_back(json::parse(*line));
    return out;
  }
};

// The agent is shared so that scripts running beside a test body may outlive it.
inline std::pair<tw_harness::acp::AcpClient, std::shared_ptr<MemoryAgent>> memory_client(
    const asio::any_io_executor& ex, rt::Clock& clock, tw_harness::acp::AcpLimits limits = {},
    std::optional<tw_harness::usage::StandardAdapterKind> kind = std::nullopt) {
  auto [out_tx, out_rx] = rt::unbounded_channel<std::string>();
  auto [in_tx, in_rx] = rt::unbounded_channel<std::string>();
  auto agent = std::make_shared<MemoryAgent>(MemoryAgent{std::move(out_tx), std::move(in_rx)});
  tw_harness::acp::ClientOptions options;
  options.clock = &clock;
  options.limits = limits;
  auto client = tw_harness::acp::AcpClient::from_streams(ex, std::make_unique<tw_test::ChannelSource>(std::move(out_rx)),
                                                         std::make_unique<MemorySink>(std::move(in_tx), agent->stdin),
                                                         options, kind);
  return {std::move(client), std::move(agent)};
}

}  // namespace acp_test
