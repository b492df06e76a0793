/*
 * Checks how permission requests are numbered, answered, timed out and cancelled, and how replies
 * and their ids are parsed. The broker tests run on one io_context driven by hand: ask() spawns a
 * request, deliver() hands in a reply, and the manual clock or the cancel signal can end the wait
 * instead. Coroutines advance only inside poll(), so each step needs a poll before its effect can
 * be checked. Frames written by the broker's requests land in the sink, where sent() reads them
 * back as JSON.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "line_sink.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/rt/rt.hpp"
#include "tw_agent/acp/permission.hpp"

namespace asio = boost::asio;
namespace jr = platform::jsonrpc;
namespace rt = platform::rt;
namespace perm = tw_agent::permission;
using nlohmann::json;
using Outcome = perm::Outcome;

namespace {

using Sink = tw_agent_test::LineSink;

tw_agent::types::ToolCall call(std::string id) {
  tw_agent::types::ToolCall c;
  c.id = std::move(id);
  c.name = "dev__shell";
  c.arguments = json{{"cmd", "ls"}};
  return c;
}

// A broker, a writer into a Sink, a manual clock and one cancel signal.
struct Fixture {
  explicit Fixture(std::uint64_t max_pending = 32, std::chrono::seconds timeout = std::chrono::seconds(330))
      : writer(io.get_executor(), sink), broker(max_pending, timeout, &clock) {
    // The signal starts as false, not cancelled. The bindings are fresh locals, so both ends have
    // to be moved into the members.
    auto [tx, rx] = rt::watch(false);
    cancel_tx = std::move(tx);
    cancel_rx = std::move(rx);
    // Only queues the writer; it starts with the first poll().
    rt::spawn(io.get_executor(), writer.run());
  }
  // The result is shared with the completion handler and stays empty while the request waits. It
  // also stays empty if the coroutine ends in an exception, so a has_value() check catches that
  // too.
  std::shared_ptr<std::optional<Outcome>> ask(std::string call_id) {
    auto out = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(io, broker.request_permission(writer.sender(), "ses_1", 2, call(std::move(call_id)), cancel_rx),
                   [out](std::exception_ptr e, Outcome o) {
                     if (!e) *out = std::move(o);
                   });
    return out;
  }
  // Runs what is ready (restarting the context, which stops whenever it
  // runs out of work).
  void poll() {
    io.restart();
    // Returns once nothing is ready, so a request still waiting for its answer does not block the
    // test.
    io.poll();
  }
  json sent(std::size_t i) const { return json::parse(sink.lines.at(i)); }

  // Members are built in this order: the writer needs io and sink, and the broker needs the
  // clock's address, so those three come first.
  asio::io_context io;
  rt::ManualClock clock;
  Sink sink;
  jr::FrameWriter writer;
  perm::PermissionBroker broker;
  rt::WatchSender<bool> cancel_tx;
  rt::WatchReceiver<bool> cancel_rx;
};

// The option sits inside a nested "outcome" object; the same optionId at the top level is refused
// in the test below.
json allow() { return json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}}; }

}  // namespace

TEST(PermissionEvaluate, OnlyTheSelectedAllowOptionAllows) {
  EXPECT_EQ(perm::evaluate(allow()), Outcome::allowed());
  for (const json& refused :
       {json{{"outcome", {{"outcome", "selected"}, {"optionId", "reject_once"}}}},
        json{{"outcome", {{"outcome", "cancelled"}}}}, json{{"outcome", {{"optionId", "allow_once"}}}},
        json{{"outcome", "selected"}}, json(nullptr), json::array(), json{{"optionId", "allow_once"}}}) {
    EXPECT_EQ(perm::evaluate(refused), Outcome::refused(perm::kDenied)) << refused.dump();
  }
}

TEST(PermissionIds, CanonicalPermNumbersOnly) {
  EXPECT_EQ(perm::parse_request_id("perm-7"), 7u);
  EXPECT_EQ(perm::parse_request_id("perm-0"), 0u);
  // The largest 64-bit value still parses; one more, in the list below, must be rejected rather
  // than wrap to 0.
  EXPECT_EQ(perm::parse_request_id("perm-18446744073709551615"), 18446744073709551615u);
  for (const json& bad : {json("perm-"), json("perm-+7"), json("perm-07"), json("perm-7 "), json("perm-03"),
                          json("perm-18446744073709551616"), json(3), json(nullptr), json("Perm-1")}) {
    EXPECT_FALSE(perm::parse_request_id(bad)) << bad.dump();
  }
}

TEST(PermissionBroker, IdsInOrderAndAnswersRouted) {
  Fixture f;
  auto first = f.ask("call_a");
  auto second = f.ask("call_b");
  f.poll();
  ASSERT_EQ(f.sink.lines.size(), 2u);
  EXPECT_EQ(f.sent(0)["id"], "perm-0");
  EXPECT_EQ(f.sent(1)["id"], "perm-1");
  EXPECT_EQ(f.sent(0)["params"]["subject"]["toolCall"]["toolCallId"], "call_a");
  // Foreign and malformed ids never reach a waiting request.
  f.broker.deliver("perm-01", allow());
  // Read loosely, "perm-01" and the number 1 would both match the pending perm-1.
  f.broker.deliver(1, allow());
  f.poll();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  // An error response arrives as null: refused.
  f.broker.deliver("perm-1", nullptr);
  // Answered in reverse order, so the outcomes below show matching by id, not by arrival.
  f.broker.deliver("perm-0", allow());
  f.poll();
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ(**first, Outcome::allowed());
  EXPECT_EQ(**second, Outcome::refused(perm::kDenied));
  EXPECT_EQ(f.broker.pending_count(), 0u);
  EXPECT_EQ(f.broker.free_slots(), 32u);
  f.broker.deliver("perm-0", allow());  // late: only logged
}

TEST(PermissionBroker, OneSlotSendsTheSecondAfterTheFirstAnswer) {
  Fixture f(1);
  auto first = f.ask("a");
  auto second = f.ask("b");
  f.poll();
  // The second request holds no slot yet, so nothing of it has been written.
  ASSERT_EQ(f.sink.lines.size(), 1u);
  f.broker.deliver("perm-0", allow());
  f.poll();
  ASSERT_EQ(f.sink.lines.size(), 2u);
  EXPECT_EQ(f.sent(1)["id"], "perm-1");
  EXPECT_EQ(**first, Outcome::allowed());
  f.broker.deliver("perm-1", allow());
  f.poll();
  EXPECT_EQ(**second, Outcome::allowed());
}

TEST(PermissionBroker, DeadlineRefusesAndLateAnswersAreIgnored) {
  Fixture f(1, std::chrono::seconds(330));
  auto first = f.ask("a");
  auto second = f.ask("b");  // waits for the only slot
  f.poll();
  f.clock.advance(std::chrono::seconds(329));
  f.poll();
  EXPECT_FALSE(first->has_value());
  // 329 + 1 reaches exactly 330 seconds, and the deadline already counts as passed there.
  f.clock.advance(std::chrono::seconds(1));
  f.poll();
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ(**first, Outcome::refused(perm::kTimedOut));
  // The wait for a slot counts towards the deadline: the second request expires with the first,
  // without ever being sent.
  EXPECT_EQ(**second, Outcome::refused(perm::kTimedOut));
  EXPECT_EQ(f.sink.lines.size(), 1u);
  f.broker.deliver("perm-0", allow());
  EXPECT_EQ(f.broker.pending_count(), 0u);
  EXPECT_EQ(f.broker.free_slots(), 1u);
}

TEST(PermissionBroker, CancelRemovesTheEntry) {
  Fixture f;
  auto pending = f.ask("a");
  f.poll();
  EXPECT_EQ(f.broker.pending_count(), 1u);
  // The watch keeps its last value, so this also cancels the later ask without another send.
  f.cancel_tx.send(true);
  f.poll();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(**pending, Outcome::cancelled());
  EXPECT_EQ(f.broker.pending_count(), 0u);
  // Already raised before asking: cancelled without a request.
  auto again = f.ask("b");
  f.poll();
  EXPECT_EQ(**again, Outcome::cancelled());
  EXPECT_EQ(f.sink.lines.size(), 1u);
}

TEST(PermissionBroker, GoneWriterIsUndeliverable) {
  Fixture f;
  // Set before the first poll, so the first frame already fails. The clock never moves, so the
  // refusal cannot come from the deadline.
  f.sink.fail = true;
  auto pending = f.ask("a");
  f.poll();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(**pending, Outcome::refused(perm::kUndeliverable));
  EXPECT_EQ(f.broker.pending_count(), 0u);
  auto later = f.ask("b");
  f.poll();
  EXPECT_EQ(**later, Outcome::refused(perm::kUndeliverable));
}
