/*
 * Closes sessions in two steps. The dropping functions pick a scope by least recent use or by idle
 * time and invalidate it in the agent's SessionState. Later, close_dropped_sessions works through
 * the ids waiting in `dropped`, one request at a time. For idle agents, start_session_closes moves
 * each agent out of its slot into a task, and the task hands it back as a PromptResult, so the
 * slot stays empty while closes are under way.
 */
#include "tw_harness/pool/session_close.hpp"

#include "platform/log.hpp"

namespace tw_harness::pool {

namespace rt = platform::rt;
namespace log = platform::log;
using acp::AcpError;

namespace {

constexpr std::string_view kCloseTarget = "pool::session";
constexpr std::string_view kSessionLimitText = "max sessions reached";

// Counts thread scopes only; channel sessions do not use up the thread limit.
std::size_t thread_sessions(const SessionState& state) {
  std::size_t n = 0;
  for (const auto& [scope, session] : state.sessions) n += scope.is_thread() ? 1 : 0;
  return n;
}

std::string whole_seconds_of(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Both tests are needed: the words must come from the agent's own answer, not from a transport
// error that happens to contain them. The match is case-sensitive.
bool is_session_limit_error(const AcpError& error) {
  return error.kind() == AcpError::Kind::AgentReported && error.text().find(kSessionLimitText) != std::string::npos;
}

std::optional<SessionScope> drop_least_recently_used(OwnedAgent& agent, bool threads_only, std::string_view why) {
  SessionState& state = agent.session_state;
  std::optional<SessionScope> oldest;
  Instant oldest_use{};
  for (const auto& [scope, session] : state.sessions) {
    if (threads_only && !scope.is_thread()) continue;
    // A session no turn has ended in yet counts as the oldest.
    auto used = state.last_used.find(scope);
    const Instant at = used == state.last_used.end() ? Instant::min() : used->second;
    // The first candidate is taken whatever its time, even Instant::min(). On a tie the one met
    // first stays.
    if (!oldest || at < oldest_use) {
      oldest = scope;
      oldest_use = at;
    }
  }
  if (!oldest) return std::nullopt;
  // Logged before the scope is invalidated, because at() needs the session's entry to be there
  // still. `oldest` is a copy, so it can be returned after the entry is gone.
  log::info(kCloseTarget, std::string(why),
            {{"agent", std::to_string(agent.index)},
             {"scope", oldest->telemetry_label()},
             {"session", log::peer_text(state.sessions.at(*oldest))}});
  state.invalidate_scope(*oldest);
  return oldest;
}

void make_room_for_thread_session(OwnedAgent& agent) {
  if (!agent.session_state.close_dropped) return;
  // Counted once, then lowered by one per drop. With 32 open, one is dropped and the new session
  // makes 32 again; with 33, two are dropped.
  for (std::size_t n = thread_sessions(agent.session_state); n >= kMaxThreadSessions; --n) {
    if (!drop_least_recently_used(agent, true,
                                  "thread session limit reached: closing the least recently used thread session"))
      return;
  }
}

rt::Task<bool> close_dropped_sessions(OwnedAgent& agent) {
  // A reference into the agent, held across awaits: the agent must not be moved or destroyed while
  // this coroutine runs.
  std::vector<std::string>& dropped = agent.session_state.dropped;
  const std::string index = std::to_string(agent.index);
  while (!dropped.empty()) {
    // The id leaves the list before the request is awaited, so no id is sent twice, even if the
    // coroutine ends during the wait.
    std::string session_id = std::move(dropped.front());
    dropped.erase(dropped.begin());
    auto closed = co_await agent.client.close_session(session_id);
    const std::string shown = log::peer_text(session_id);
    if (closed) {
      log::info(kCloseTarget, "closed session " + shown, {{"agent", index}});
      continue;
    }
    const AcpError& e = closed.error();
    // A refusal is still an answer, so the connection works and the next close is worth sending.
    if (e.kind() == AcpError::Kind::AgentReported) {
      log::warn(kCloseTarget, "session/close for " + shown + " refused: " + log::peer_text(e.message()) +
                                  ": forgetting the session",
                {{"agent", index}});
      continue;
    }
    // No answer in time, or the connection is broken: every close after it
    // would wait as long. The next turn finds out what became of the agent.
    log::warn(kCloseTarget, "session/close for " + shown + " failed: " + log::peer_text(e.message()) +
                                ": forgetting it and " + std::to_string(dropped.size()) + " more",
              {{"agent", index}});
    dropped.clear();
    // Only a process exit counts as dead. After a timeout or a broken connection the agent is
    // still handed back as alive.
    co_return e.kind() != AcpError::Kind::ProcessExited;
  }
  co_return true;
}

rt::Task<void> run_session_close_task(OwnedAgent agent, rt::Sender<PromptResult> results) {
  const bool alive = co_await close_dropped_sessions(agent);
  PromptOutcome outcome;
  outcome.kind = alive ? PromptOutcome::Kind::Completed : PromptOutcome::Kind::Exited;
  // The sessions ended with the process, so the state must not go on offering them for reuse.
  if (!alive) agent.session_state.invalidate_all();
  PromptResult result{std::move(agent), std::string(), std::nullopt, SessionClosesSource{}, std::move(outcome)};
  (void)results.try_send(std::move(result));
}

std::size_t start_session_closes(AgentPool& pool) {
  if (!pool.tasks) return 0;
  std::size_t started = 0;
  for (std::uint32_t i = 0; i < pool.slots.size(); ++i) {
    auto& slot = pool.slots[i];
    // An empty slot has no agent to take: it may be out on a turn or on an earlier close task.
    if (!slot || slot->session_state.dropped.empty()) continue;
    OwnedAgent agent = std::move(*slot);
    // Moving from an optional leaves it engaged, so without the reset the slot would still look
    // occupied by an agent.
    slot.reset();
    TaskMeta meta;
    meta.slot = i;
    meta.closes_sessions = true;
    pool.spawn_task(run_session_close_task(std::move(agent), pool.result_tx), std::move(meta));
    ++started;
  }
  return started;
}

std::size_t drop_idle_thread_sessions(AgentPool& pool, Instant now, std::chrono::nanoseconds limit) {
  std::size_t count = 0;
  for (auto& slot : pool.slots) {
    if (!slot || !slot->session_state.close_dropped) continue;
    SessionState& state = slot->session_state;
    // Gathered first as copies, because invalidate_scope changes the maps and would upset a loop
    // running over them.
    std::vector<std::pair<SessionScope, Instant>> idle;
    for (const auto& [scope, used] : state.last_used) {
      // last_used may name a scope whose session is gone; the contains test keeps the at() below
      // from throwing. The limit is inclusive: with one hour, a session last used at 10:00 is
      // dropped at 11:00 sharp.
      if (scope.is_thread() && state.sessions.contains(scope) && now - used >= limit) idle.emplace_back(scope, used);
    }
    for (const auto& [scope, used] : idle) {
      log::info(kCloseTarget, "closing idle thread session",
                {{"agent", std::to_string(slot->index)},
                 {"scope", scope.telemetry_label()},
                 {"session", log::peer_text(state.sessions.at(scope))},
                 {"idle_secs", whole_seconds_of(now - used)}});
      // Its owner entry goes with it: the thread's next mention opens a new
      // session wherever an agent is free.
      state.invalidate_scope(scope);
      ++count;
    }
  }
  return count;
}

// Uses the same filter as drop_idle_thread_sessions, so a deadline always belongs to a session
// that function would drop. Agents out of their slots are not seen, so the answer can change when
// one returns. A deadline already past is returned as it is.
std::optional<Instant> next_idle_thread_session_deadline(const AgentPool& pool, std::chrono::nanoseconds limit) {
  std::optional<Instant> next;
  for (const auto& slot : pool.slots) {
    if (!slot || !slot->session_state.close_dropped) continue;
    const SessionState& state = slot->session_state;
    for (const auto& [scope, used] : state.last_used) {
      if (!scope.is_thread() || !state.sessions.contains(scope)) continue;
      const Instant due = used + std::chrono::duration_cast<Instant::duration>(limit);
      if (!next || due < *next) next = due;
    }
  }
  return next;
}

}  // namespace tw_harness::pool
