#pragma once
// A pool of in-memory agents on a manual clock, with helpers that give an
// agent a scope's session and check an agent out into a running turn.
#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "tw_harness/pool/pool.hpp"

namespace pool_test {

namespace rt = platform::rt;

class PoolFixture : public acp_test::ManualClockTest {
 protected:
  using OwnedAgent = tw_harness::pool::OwnedAgent;
  using AgentPool = tw_harness::pool::AgentPool;
  using TaskMeta = tw_harness::pool::TaskMeta;
  using ControlSignal = tw_harness::pool::ControlSignal;
  using SteerRequest = tw_harness::pool::SteerRequest;
  using SessionScope = tw_harness::scope::SessionScope;

  // The agents' other ends, in the order the agents were made.
  std::vector<std::shared_ptr<acp_test::MemoryAgent>> peers;

  OwnedAgent agent(std::uint32_t index) {
    auto [client, peer] = acp_test::memory_client(io.get_executor(), clock);
    peers.push_back(peer);
    OwnedAgent a{.client = std::move(client), .name = "fake", .index = index};
    a.session_state.usage = a.client.usage_trackers();  // as the pool's agents are made
    return a;
  }
  AgentPool pool_of(std::size_t n) {
    std::vector<std::optional<OwnedAgent>> slots;
    for (std::size_t i = 0; i < n; ++i) slots.emplace_back(agent(static_cast<std::uint32_t>(i)));
    return AgentPool::from_slots(io.get_executor(), std::move(slots));
  }
  // Gives `slot`'s idle agent the scope's session under a new generation.
  void own(AgentPool& pool, std::uint32_t slot, const SessionScope& scope, std::string session) {
    pool.claim_scope(*pool.slots[slot], scope);
    pool.slots[slot]->session_state.sessions[scope] = std::move(session);
  }
  // A running turn of `slot` (its agent taken out of the slot).
  rt::TaskId running(AgentPool& pool, std::uint32_t slot, std::optional<SessionScope> scope,
                     std::optional<rt::Receiver<SteerRequest>>* steer_rx = nullptr,
                     rt::OneshotReceiver<ControlSignal>* control_rx = nullptr) {
    TaskMeta meta;
    meta.slot = slot;
    meta.scope = scope;
    if (scope) meta.channel = scope->channel_id();
    auto [ctx, crx] = rt::oneshot<ControlSignal>();
    meta.control_tx = std::move(ctx);
    if (control_rx) *control_rx = std::move(crx);
    if (steer_rx) {
      auto [tx, rx] = rt::channel<SteerRequest>(1);
      meta.steer_tx = std::move(tx);
      *steer_rx = std::move(rx);
    }
    std::optional<OwnedAgent> taken = std::move(pool.slots[slot]);
    pool.slots[slot].reset();
    return pool.spawn_task(hold_forever(std::move(taken)), std::move(meta));
  }
  static rt::Task<void> hold_forever(std::optional<OwnedAgent> agent) {
    rt::Notify never;
    co_await never.notified();
    (void)agent;
  }
};

}  // namespace pool_test
