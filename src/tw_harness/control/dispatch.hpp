#pragma once
// Dispatch: queued work onto idle agents, oldest first, each scope kept on
// the agent that owns its session (a thread waits up to 10 s for its busy
// owner, then moves on), and the heartbeat turn when nothing else is to be
// done. Runs on the main loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw_harness/config/queue.hpp"
#include "tw_harness/observer/observer.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/pool/turn.hpp"
#include "tw_harness/prompt/event_queue.hpp"

namespace tw_harness {

inline constexpr std::chrono::seconds kBusyOwnerHoldTimeout{10};

// A dispatched scope and the thread of its batch's last event, for the
// typing indicator.
struct TypingEntry {
  scope::SessionScope scope;
  queue::ThreadTags thread;
};

// Starts a turn for every eligible scope while idle agents remain; the
// scopes it started with their threads. `last_activity` moves to now with
// each turn. Times come from the context's clock.
std::vector<TypingEntry> dispatch_pending(pool::AgentPool& pool, queue::EventQueue& queue,
                                          const std::shared_ptr<const pool::PromptContext>& context,
                                          pool::Instant& last_activity,
                                          const std::optional<observer::ObserverHandle>& observer);

// A heartbeat turn on the first idle agent, unless one already runs.
void dispatch_heartbeat(pool::AgentPool& pool, const std::shared_ptr<const pool::PromptContext>& context,
                        bool& heartbeat_in_flight);

// The built-in heartbeat prompt for `now` ("Time: " in RFC 3339 with +00:00).
std::string builtin_heartbeat_prompt(std::chrono::system_clock::time_point now);

// One tick of the heartbeat timer: skipped while the pool is not ready,
// dispatch instead when events wait, skipped when no agent is idle, else a
// heartbeat. The typing entries of a dispatch that ran instead.
std::vector<TypingEntry> heartbeat_tick(bool pool_ready, pool::AgentPool* pool, queue::EventQueue& queue,
                                        const std::shared_ptr<const pool::PromptContext>& context,
                                        pool::Instant& last_activity,
                                        const std::optional<observer::ObserverHandle>& observer,
                                        bool& heartbeat_in_flight);

}  // namespace tw_harness
