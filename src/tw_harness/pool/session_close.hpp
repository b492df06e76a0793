#pragma once
// Closing the sessions the harness drops, on agents that advertised
// session/close. A dropped session (rotation, "!rotate", a cancelled turn, a
// thread evicted, a channel left, a model switch, ownership moved) leaves its
// id in the agent's SessionState; the task that owns the agent next sends the
// closes: a turn, right before it opens a session (so the room is there
// first), or, for an agent idle in its slot, a short task of the pool that
// takes it out and hands it back like a turn does. So a close never goes out
// while a turn runs on the agent, never waits on the main loop, and an agent
// with work goes to its turn first (the turn closes what it must, the rest
// waits for the agent's next idle moment).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tw_harness/pool/pool.hpp"

namespace tw_harness::pool {

// Thread sessions one agent keeps open; a new one past this closes the
// least recently used.
inline constexpr std::size_t kMaxThreadSessions = 32;
// A thread session unused this long is closed.
inline constexpr std::chrono::hours kThreadSessionIdleLimit{1};

// The agent refused session/new because it holds as many sessions as it may
// (its message says "max sessions reached").
bool is_session_limit_error(const acp::AcpError& error);

// Drops the session of the agent's least recently used scope (thread scopes
// only when `threads_only`) for a close, logging `why`; the scope, or
// nullopt when there is none.
std::optional<SessionScope> drop_least_recently_used(OwnedAgent& agent, bool threads_only, std::string_view why);

// Before a new thread session: drops the least recently used thread sessions
// until a new one stays within kMaxThreadSessions. Nothing for an agent that
// does not close sessions (dropping would only forget them).
void make_room_for_thread_session(OwnedAgent& agent);

// Sends session/close for each dropped session, one after the other. A close
// the agent refuses is logged and forgotten; one that times out or finds the
// connection broken is logged and forgotten with the rest. False when the
// agent process has exited.
platform::rt::Task<bool> close_dropped_sessions(OwnedAgent& agent);

// Closes an idle agent's dropped sessions and hands the agent back on
// `results` (source SessionCloses; Exited when the process ended meanwhile,
// else Completed).
platform::rt::Task<void> run_session_close_task(OwnedAgent agent, platform::rt::Sender<PromptResult> results);

// Starts that task for every agent idle in its slot with dropped sessions;
// how many were started.
std::size_t start_session_closes(AgentPool& pool);

// Drops, for a close, every thread session of an idle agent that closes
// sessions whose last turn ended `limit` or longer before `now`; how many.
std::size_t drop_idle_thread_sessions(AgentPool& pool, Instant now, std::chrono::nanoseconds limit);
// When the next such session reaches `limit` (nullopt when none is kept).
std::optional<Instant> next_idle_thread_session_deadline(const AgentPool& pool, std::chrono::nanoseconds limit);

}  // namespace tw_harness::pool
