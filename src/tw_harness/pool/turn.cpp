#include "tw_harness/pool/turn.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
#include "platform/rt/rt_sync.hpp"
#include "platform/time.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/builders_message.hpp"

namespace tw_harness::pool {

namespace log = platform::log;
namespace rt = platform::rt;
using nlohmann::json;

namespace {

constexpr std::string_view kTurnTarget = "tw_harness::pool";
constexpr std::string_view kMetricsTarget = "pool::metrics";
constexpr std::uint16_t kTurnMetricKind = 44200;

std::uint64_t unix_now(const rt::Clock* clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
}

std::vector<log::Field> reaction_fields(const std::string& event_id, const std::string& emoji) {
  return {{"event_id", event_id}, {"emoji", emoji}};
}

std::expected<tw_sdk::EventId, std::string> parse_event_id(std::string_view hex) {
  if (auto id = tw_sdk::event_id_from_hex(hex)) return *id;
  if (hex.size() != 64) return std::unexpected("expected 64 hex characters, got " + std::to_string(hex.size()));
  return std::unexpected(std::string("invalid hex character"));
}

// Runs the bodies at the same time and waits for all of them.
rt::Task<void> run_all(std::vector<rt::Task<void>> bodies) {
  rt::TaskSet<void> set(co_await rt::asio::this_coro::executor);
  for (auto& body : bodies) set.spawn(std::move(body));
  while (co_await set.join_next()) {
  }
}

// Reactions lost since start (adds and removals that failed for good).
std::uint64_t g_reactions_lost = 0;

void count_lost_reaction(const std::string& failure, std::vector<log::Field> fields, std::size_t n = 1) {
  g_reactions_lost += n;
  fields.push_back({"reactions_lost", std::to_string(g_reactions_lost)});
  log::warn(kTurnTarget, "reaction lost: " + failure, fields);
}

// The timer of a limit counted from the send: it starts once `sent` says
// the request left this process's queue.
rt::Task<void> limit_after_send(rt::Clock* clock, rt::Clock::duration limit, std::shared_ptr<rt::Notify> sent) {
  co_await sent->notified();
  co_await clock->sleep_for(limit);
}

// Submits `event` as `options` say, within `limit` counted from the moment
// its request leaves the pool's queue to be written (each try's, on the
// client's clock): the wait for a connection of the pool, however long, is
// not counted. Nothing when the limit passed.
rt::Task<std::optional<std::expected<json, relay::RelayError>>> submit_from_send(
    const ReactionClient& client, nostr::Event event, relay::PostOptions options, rt::Clock::duration limit) {
  namespace ex = boost::asio::experimental;
  auto sent = std::make_shared<rt::Notify>();
  auto gate = std::move(options.may_start);
  options.may_start = [sent, gate = std::move(gate)] {
    if (gate && !gate()) return false;
    sent->notify_one();
    return true;
  };
  auto exec = co_await rt::asio::this_coro::executor;
  auto call = client.rest.submit_event_with(std::move(event), std::move(options));
  auto timer = limit_after_send(client.clock, limit, sent);
  auto [order, e0, answer, e1] =
      co_await ex::make_parallel_group(rt::asio::co_spawn(exec, std::move(call), rt::asio::deferred),
                                       rt::asio::co_spawn(exec, std::move(timer), rt::asio::deferred))
          .async_wait(ex::wait_for_one(), rt::asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::move(answer);
  }
  co_return std::nullopt;
}

}  // namespace

ReactionClient reaction_client(const PromptContext& context) {
  return ReactionClient{context.rest, context.keys, context.clock, context.marks_socket, context.marks_in_flight};
}

// ---------------------------------------------------------------- liveness

rt::Task<void> run_turn_liveness(observer::ObserverContext context, std::optional<std::uint32_t> agent_index,
                                 std::chrono::nanoseconds period, std::shared_ptr<LivenessState> state,
                                 std::optional<observer::ObserverHandle> observer, rt::Clock& clock) {
  // Without a bus or a period there is nothing to send; the guard's abort of
  // a finished task is harmless.
  if (!observer || period <= std::chrono::nanoseconds::zero()) co_return;
  rt::Interval interval(clock, std::chrono::duration_cast<rt::Clock::duration>(period), rt::FirstTick::Immediate);
  co_await interval.tick();  // the first tick is due at once and sends nothing
  for (;;) {
    co_await interval.tick();
    if (state->completed) co_return;
    context.session_id = state->session_id;
    std::optional<std::uint64_t> index;
    if (agent_index) index = *agent_index;
    observer->emit("turn_liveness", index, context, json::object());
  }
}

LivenessGuard::LivenessGuard(rt::JoinHandle<void> ticker, std::shared_ptr<LivenessState> state)
    : ticker_(std::move(ticker)), state_(std::move(state)) {}

LivenessGuard::~LivenessGuard() {
  if (state_) state_->completed = true;
  if (ticker_) {
    auto done = ticker_.abort();  // the wait for its end is not needed
    (void)done;
  }
}

void LivenessGuard::set_session_id(std::string session_id) {
  if (state_) state_->session_id = std::move(session_id);
}

TurnCompletionGuard::TurnCompletionGuard(std::optional<std::uint32_t> agent_index, std::string turn_id,
                                         std::optional<observer::ObserverHandle> observer,
                                         std::optional<platform::uuid::Uuid> channel)
    : agent_index_(agent_index), turn_id_(std::move(turn_id)), observer_(std::move(observer)), channel_(channel) {}

TurnCompletionGuard::~TurnCompletionGuard() {
  auto observer = std::move(observer_);
  observer_.reset();
  if (!observer) return;
  std::optional<std::uint64_t> index;
  if (agent_index_) index = *agent_index_;
  observer->emit("turn_completed", index, observer::context_for(channel_, std::nullopt, turn_id_), json::object());
}

// ---------------------------------------------------------------- reactions

namespace {

using MarkKey = std::pair<std::string, std::string>;  // target event id, emoji

// The marks this process signed, by target and emoji, until a removal has
// taken them away. A removal names a mark by its own id, so it needs no
// lookup (which a rate limit may hold up as long as the deletion itself);
// only a mark of an earlier run is looked up. A working mark not yet on its
// way when its removal comes is never sent; a seen mark is sent all the
// same, and one on its way is waited for, since a deletion that reached the
// relay before its reaction would leave the reaction standing.
struct PublishedMark {
  enum class State { pending, sending, settled, dropped };
  std::string reaction_id;
  State state = State::pending;
};

struct MarkBook {
  std::mutex mutex;
  std::map<MarkKey, std::vector<PublishedMark>> marks;

  PublishedMark* find(const MarkKey& key, const std::string& reaction_id) {
    auto it = marks.find(key);
    if (it == marks.end()) return nullptr;
    for (auto& m : it->second)
      if (m.reaction_id == reaction_id) return &m;
    return nullptr;
  }
};

MarkBook& mark_book() {
  static MarkBook book;
  return book;
}

// A mark signed and entered in the book, ready to be sent.
struct SignedMark {
  MarkKey key;
  nostr::Event event;
};

std::optional<SignedMark> sign_mark(const ReactionClient& client, const std::string& event_id, const std::string& emoji) {
  auto fields = reaction_fields(event_id, emoji);
  auto id = parse_event_id(event_id);
  if (!id) {
    log::debug(kTurnTarget, "reaction add: invalid event ID: " + platform::log::peer_text(id.error()), fields);
    return std::nullopt;
  }
  auto tmpl = tw_sdk::builders::build_reaction(*id, emoji);
  if (!tmpl) {
    log::warn(kTurnTarget, "reaction add: build failed: " + tmpl.error().message(), fields);
    return std::nullopt;
  }
  SignedMark out{{event_id, emoji}, tw_sdk::builders::sign_template(*tmpl, client.keys, unix_now(client.clock))};
  MarkBook& book = mark_book();
  std::lock_guard lock(book.mutex);
  book.marks[out.key].push_back(PublishedMark{out.event.id, PublishedMark::State::pending});
  return out;
}

// Tries of one mark the relay refuses for its rate before it counts as lost.
constexpr std::size_t kMarkSendTries = 8;
// Tries of one mark that truly failed (no answer in time, a connection
// lost, a refusal other than for the relay's rate): the second is the last.
constexpr std::size_t kMarkFailedTries = 2;

// Sends a signed mark unless its removal came first. However the sending
// ends (its caller stopped included), the book says whether the relay may
// hold the mark.
//
// A backlog's marks wait side by side for a connection of the pool, behind
// every request a turn waits for; each counts as on its way, and its time
// limit starts, only when its request gets its connection. Until then a removal that
// comes takes a working mark back, which is then never sent (a seen mark
// goes all the same, its removal waiting for it); a mark is never given up
// for its wait in this process's own queue.
enum class SocketSend { accepted, withdrawn, rate, failed };

// One try of a mark over the relay's WebSocket, its limit counted from the
// moment the relay task took it to write.
rt::Task<SocketSend> send_mark_over_socket(const ReactionClient& client, const SignedMark& mark, std::string* failure) {
  std::optional<rt::Semaphore::Permit> place;
  if (client.in_flight) {
    auto taken = co_await client.in_flight->acquire();
    if (taken) place = std::move(*taken);
  }
  {
    MarkBook& book = mark_book();
    std::lock_guard lock(book.mutex);
    auto* m = book.find(mark.key, mark.event.id);
    if (!m || m->state == PublishedMark::State::dropped || m->state == PublishedMark::State::settled)
      co_return SocketSend::withdrawn;  // removed before it went out
    m->state = PublishedMark::State::sending;
  }
  relay::RelayEventPublisher socket = *client.socket;
  auto queued = co_await socket.publish_awaiting_ok(mark.event);
  if (!queued) {
    *failure = "reaction add failed: " + platform::log::peer_text(queued.error().message());
    co_return SocketSend::failed;
  }
  auto answer = co_await rt::with_timeout(*client.clock, kReactionAddLimit, queued->recv());
  if (!answer) {
    *failure = "reaction add timed out";
    co_return SocketSend::failed;
  }
  if (!*answer) {
    *failure = "reaction add failed: the relay connection ended before its answer";
    co_return SocketSend::failed;
  }
  const relay::PublishAnswer& ok = **answer;
  if (ok.accepted) co_return SocketSend::accepted;
  if (ok.message.starts_with("rate-limited")) {
    // The relay took nothing.
    MarkBook& book = mark_book();
    std::lock_guard lock(book.mutex);
    if (auto* m = book.find(mark.key, mark.event.id); m && m->state == PublishedMark::State::sending)
      m->state = PublishedMark::State::pending;
    co_return SocketSend::rate;
  }
  *failure = "reaction add failed: relay refused: " + platform::log::peer_text(ok.message);
  co_return SocketSend::failed;
}

rt::Task<void> send_mark(ReactionClient client, SignedMark mark) {
  struct Settle {
    const MarkKey& key;
    const std::string& id;
    ~Settle() {
      MarkBook& book = mark_book();
      std::lock_guard lock(book.mutex);
      if (auto* m = book.find(key, id)) {
        m->state = m->state == PublishedMark::State::pending ? PublishedMark::State::dropped
                                                               : m->state == PublishedMark::State::sending
                                                                     ? PublishedMark::State::settled
                                                                     : m->state;
      }
    }
  };
  const MarkKey key = mark.key;
  const std::string reaction_id = mark.event.id;
  Settle settle{key, reaction_id};
  auto fields = reaction_fields(key.first, key.second);
  std::size_t failures = 0;
  if (client.socket) {
    std::string failure;
    const SocketSend sent = co_await send_mark_over_socket(client, mark, &failure);
    if (sent == SocketSend::accepted || sent == SocketSend::withdrawn) co_return;
    if (sent == SocketSend::failed) {
      // It may have reached the relay (its state stays "on its way", so a
      // removal deletes it); the same signed mark goes once more, by REST.
      ++failures;
      log::debug(kTurnTarget, failure + ": trying once more", fields);
    }
    // Held back for the relay's rate: REST waits out the relay's window.
  }
  // A window the relay gave and the line behind it are waited out before
  // each try. A try the relay refused for its rate took nothing: the mark
  // waits for its turn again, and a removal that comes meanwhile means it
  // is not sent at all.
  for (std::size_t attempt = 1;; ++attempt) {
    relay::RestTurn turn = co_await client.rest.wait_turn(false);
    {
      MarkBook& book = mark_book();
      std::lock_guard lock(book.mutex);
      auto* m = book.find(key, reaction_id);
      if (!m || m->state == PublishedMark::State::dropped || m->state == PublishedMark::State::settled)
        co_return;  // removed before it went out
    }
    relay::PostOptions options;
    options.turn = std::move(turn);
    options.retry_refusals = false;
    options.retry_network = false;
    options.background = true;
    options.may_start = [key, reaction_id] {
      MarkBook& book = mark_book();
      std::lock_guard lock(book.mutex);
      auto* m = book.find(key, reaction_id);
      if (!m || m->state == PublishedMark::State::dropped || m->state == PublishedMark::State::settled) return false;
      m->state = PublishedMark::State::sending;
      return true;
    };
    auto submitted = co_await submit_from_send(client, mark.event, std::move(options), kReactionAddLimit);
    if (submitted && *submitted) co_return;
    {
      MarkBook& book = mark_book();
      std::lock_guard lock(book.mutex);
      auto* m = book.find(key, reaction_id);
      // Taken back before its request was written: nothing went out.
      if (!m || m->state == PublishedMark::State::dropped) co_return;
      if (submitted && (*submitted).error().refused() && attempt < kMarkSendTries) {
        // Refused for the relay's rate: the relay took nothing.
        m->state = PublishedMark::State::pending;
        continue;
      }
    }
    const bool refused = submitted && (*submitted).error().refused();
    const std::string failure =
        submitted ? "reaction add failed: " + platform::log::peer_text((*submitted).error().message())
                  : std::string("reaction add timed out");
    if (!refused && ++failures < kMarkFailedTries) {
      // It may have reached the relay (its state stays "on its way", so a
      // removal deletes it); the same signed mark goes once more.
      log::debug(kTurnTarget, failure + ": trying once more", fields);
      continue;
    }
    count_lost_reaction(failure + " (" + std::to_string(failures + (refused ? 1 : 0)) + " tries)", fields);
    co_return;
  }
}

}  // namespace

rt::Task<void> reaction_add(ReactionClient client, std::string event_id, std::string emoji) {
  auto mark = sign_mark(client, event_id, emoji);
  if (mark) co_await send_mark(std::move(client), std::move(*mark));
}

namespace {

// Signs and sends one deletion; false with `*failure` set when it timed out
// or the relay refused it (the caller tries again).
// `*refused`: the relay refused it for its rate (its window is waited out
// before the next try).
rt::Task<bool> submit_removal(ReactionClient client, tw_sdk::EventTemplate tmpl, const char* what,
                              std::string* failure, bool* refused) {
  // The deletion's turn behind a window, and its wait for a connection of
  // the pool, come before its time limit starts.
  relay::RestTurn turn = co_await client.rest.wait_turn(true);
  auto event = tw_sdk::builders::sign_template(tmpl, client.keys, unix_now(client.clock));
  relay::PostOptions options;
  options.turn = std::move(turn);
  options.retry_refusals = false;
  auto submitted = co_await submit_from_send(client, std::move(event), std::move(options), kReactionRemoveLimit);
  if (!submitted) {
    *failure = std::string(what) + " timed out";
    co_return false;
  }
  if (!*submitted) {
    *refused = submitted->error().refused();
    *failure = std::string(what) + " failed: " + platform::log::peer_text(submitted->error().message());
    co_return false;
  }
  co_return true;
}

// A removal's log fields: the mark's, or for a group its size and first one.
std::vector<log::Field> removal_fields(const std::vector<MarkKey>& keys) {
  if (keys.size() == 1) return reaction_fields(keys.front().first, keys.front().second);
  return {{"marks", std::to_string(keys.size())}, {"first_event_id", keys.front().first}, {"emoji", keys.front().second}};
}

// How often a removal looks whether the marks it waits for have been answered.
constexpr std::chrono::milliseconds kMarkSendPoll{50};

// One try at removing the agent's marks: false with `*failure` set when it
// failed (to be tried again), true when they are gone or there were none.
rt::Task<bool> remove_marks_once(ReactionClient client, const std::vector<MarkKey>& keys, const char* what,
                                 std::string* failure, bool* refused) {
  const std::vector<log::Field> fields = removal_fields(keys);
  MarkBook& book = mark_book();
  // Marks on their way are waited for (their own limit bounds the wait, and
  // so does this wait, on the real clock, for a send that is never resumed);
  // working marks not yet sent will not be. A seen mark still waiting for a
  // connection goes all the same (every admitted event shows it was seen,
  // late when the relay is far) and is waited for: its own sending ends,
  // sent or not. One still on its way after that is deleted as one that
  // may have arrived.
  auto give_up = std::chrono::steady_clock::now() + kMarkFailedTries * kReactionAddLimit + std::chrono::seconds(1);
  for (;;) {
    bool sending = false;
    bool waiting = false;
    {
      std::lock_guard lock(book.mutex);
      for (const auto& key : keys) {
        auto it = book.marks.find(key);
        if (it == book.marks.end()) continue;
        for (auto& m : it->second) {
          if (m.state == PublishedMark::State::pending) {
            if (key.second == kSeenMark) waiting = true;
            else m.state = PublishedMark::State::dropped;
          }
          sending = sending || m.state == PublishedMark::State::sending;
        }
      }
    }
    // The bound counts from the last mark that went out.
    if (waiting) give_up = std::chrono::steady_clock::now() + kMarkFailedTries * kReactionAddLimit + std::chrono::seconds(1);
    if (!waiting && (!sending || std::chrono::steady_clock::now() > give_up)) break;
    // A look again shortly, on the real clock: the wait is for the mark's
    // answer, not for a time this process sets.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kMarkSendPoll);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  std::vector<std::string> ids;     // the marks to delete, by their own ids
  std::vector<MarkKey> unknown;     // marks this process never signed
  {
    std::lock_guard lock(book.mutex);
    for (const auto& key : keys) {
      auto it = book.marks.find(key);
      if (it == book.marks.end()) {
        unknown.push_back(key);
        continue;
      }
      for (const auto& m : it->second)
        if (m.state == PublishedMark::State::settled || m.state == PublishedMark::State::sending)
          ids.push_back(m.reaction_id);
    }
  }
  if (!unknown.empty()) {
    std::set<std::string> targets;
    for (const auto& key : unknown) targets.insert(key.first);
    nostr::Filter filter;
    filter.kinds = std::vector<std::uint16_t>{7};
    filter.authors = std::vector<std::string>{client.keys.public_key_hex()};
    filter.tags["e"] = std::vector<std::string>(targets.begin(), targets.end());
    std::vector<nostr::Filter> filters{std::move(filter)};
    auto answer = co_await rt::with_timeout(*client.clock, kReactionRemoveLimit, client.rest.query(std::move(filters)));
    if (!answer) {
      *failure = std::string(what) + ": query timed out";
      co_return false;
    }
    if (!*answer) {
      *failure = std::string(what) + ": query failed: " + platform::log::peer_text(answer->error().message());
      co_return false;
    }
    // The first of the agent's reactions with that emoji on each event.
    std::set<MarkKey> wanted(unknown.begin(), unknown.end());
    if (const json& events = **answer; events.is_array()) {
      for (const auto& e : events) {
        if (!e.is_object()) continue;
        auto content = e.find("content");
        auto id = e.find("id");
        auto tags = e.find("tags");
        if (content == e.end() || !content->is_string() || id == e.end() || !id->is_string() || tags == e.end() ||
            !tags->is_array() || !tw_sdk::event_id_from_hex(id->get_ref<const std::string&>()))
          continue;
        for (const auto& t : *tags) {
          if (!t.is_array() || t.size() < 2 || t[0] != "e" || !t[1].is_string()) continue;
          if (wanted.erase({t[1].get<std::string>(), content->get<std::string>()}) == 0) continue;
          ids.push_back(id->get<std::string>());
          break;
        }
      }
    }
  }
  auto forget = [&](const std::set<std::string>& deleted) {
    std::lock_guard lock(book.mutex);
    for (const auto& key : keys) {
      auto it = book.marks.find(key);
      if (it == book.marks.end()) continue;
      std::erase_if(it->second, [&](const PublishedMark& m) {
        return m.state == PublishedMark::State::dropped ||
               (m.state != PublishedMark::State::pending && deleted.contains(m.reaction_id));
      });
      if (it->second.empty()) book.marks.erase(it);
    }
  };
  if (ids.empty()) {
    log::debug(kTurnTarget, std::string(what) + ": no reaction event found", fields);
    forget({});
    co_return true;
  }
  // One deletion names them all.
  std::optional<tw_sdk::EventTemplate> tmpl;
  for (const auto& id : ids) {
    auto parsed = tw_sdk::event_id_from_hex(id);
    if (!parsed) continue;
    auto one = tw_sdk::builders::build_remove_reaction(*parsed);
    if (!one) {
      log::warn(kTurnTarget, std::string(what) + ": build failed: " + one.error().message(), fields);
      continue;
    }
    if (!tmpl) {
      tmpl = std::move(*one);
    } else {
      tmpl->tags.insert(tmpl->tags.end(), one->tags.begin(), one->tags.end());
    }
  }
  if (!tmpl) co_return true;
  if (!co_await submit_removal(client, std::move(*tmpl), what, failure, refused)) co_return false;
  forget(std::set<std::string>(ids.begin(), ids.end()));
  co_return true;
}

// Removes the marks in groups, each tried again until it succeeds: a mark
// left on an answered message misleads its reader however long the relay
// holds its requests up. A window the relay gave and the line behind it are
// waited out outside the deletion's time limit.
rt::Task<void> remove_marks(ReactionClient client, std::vector<MarkKey> keys, const char* what) {
  for (std::size_t start = 0; start < keys.size(); start += kSeenMarkGroup) {
    const std::vector<MarkKey> group(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kSeenMarkGroup)));
    const std::vector<log::Field> fields = removal_fields(group);
    std::string failure;
    for (std::size_t attempt = 0;;) {
      bool refused = false;
      if (co_await remove_marks_once(client, group, what, &failure, &refused)) break;
      // Refused for the relay's rate: the next try waits out its window.
      if (refused) {
        log::debug(kTurnTarget, failure + ": will retry", fields);
        continue;
      }
      const auto wait = kMarkRemovalWaits[std::min(attempt, kMarkRemovalWaits.size() - 1)];
      // Said once at WARN when the waits have grown to their longest.
      if (attempt + 1 == kMarkRemovalWaits.size()) {
        log::warn(kTurnTarget, failure + ": will retry", fields);
      } else {
        log::debug(kTurnTarget, failure + ": will retry", fields);
      }
      co_await client.clock->sleep_for(wait);
      ++attempt;
    }
  }
}

std::vector<MarkKey> mark_keys(const std::vector<std::string>& event_ids, std::initializer_list<std::string_view> emojis) {
  std::vector<MarkKey> keys;
  keys.reserve(event_ids.size() * emojis.size());
  for (const auto& id : event_ids)
    for (auto emoji : emojis) keys.emplace_back(id, std::string(emoji));
  return keys;
}

// Sends the signed marks, ten at a time, each group after the previous.
rt::Task<void> send_marks(ReactionClient client, std::vector<SignedMark> marks) {
  for (std::size_t start = 0; start < marks.size(); start += kReactionBatch) {
    std::vector<rt::Task<void>> group;
    for (std::size_t i = start; i < std::min(marks.size(), start + kReactionBatch); ++i)
      group.push_back(send_mark(client, std::move(marks[i])));
    co_await run_all(std::move(group));
  }
}

// Signs the working marks now, so that a removal that comes before they are
// sent knows them; a mark whose sending never starts is dropped.
std::vector<SignedMark> sign_working_marks(const ReactionClient& client, const std::vector<std::string>& event_ids) {
  std::vector<SignedMark> marks;
  for (const auto& id : event_ids)
    if (auto m = sign_mark(client, id, std::string(kWorkingMark))) marks.push_back(std::move(*m));
  return marks;
}

}  // namespace

rt::Task<void> reaction_remove(ReactionClient client, std::string event_id, std::string emoji) {
  std::vector<MarkKey> keys;
  keys.emplace_back(std::move(event_id), std::move(emoji));
  const char* what = "reaction remove";
  co_await remove_marks(std::move(client), std::move(keys), what);
}

rt::Task<void> add_working_reactions(ReactionClient client, std::vector<std::string> event_ids) {
  auto marks = sign_working_marks(client, event_ids);
  co_await send_marks(std::move(client), std::move(marks));
}

rt::Task<void> clear_reactions(ReactionClient client, std::vector<std::string> event_ids,
                               std::optional<rt::JoinHandle<void>> working_marks) {
  // The working marks not yet sent are not sent any more; those on their
  // way are waited for by the removal itself.
  (void)working_marks;
  auto keys = mark_keys(event_ids, {kSeenMark, kWorkingMark});
  const char* what = "reaction remove";
  co_await remove_marks(std::move(client), std::move(keys), what);
}

rt::Task<void> remove_seen_marks(ReactionClient client, std::vector<std::string> event_ids) {
  auto keys = mark_keys(event_ids, {kSeenMark});
  const char* what = "seen marks remove";
  co_await remove_marks(std::move(client), std::move(keys), what);
}

struct SeenMarks::State {
  rt::asio::any_io_executor executor;
  std::optional<ReactionClient> client;
  std::vector<std::string> waiting;  // removals not yet taken by the task
  bool removing = false;
};

namespace {

// Takes the waiting removals in turn until none is left.
rt::Task<void> run_seen_mark_removals(std::shared_ptr<SeenMarks::State> st) {
  while (!st->waiting.empty()) {
    std::vector<std::string> ids = std::exchange(st->waiting, {});
    co_await remove_seen_marks(*st->client, std::move(ids));
  }
  st->removing = false;
}

}  // namespace

SeenMarks::SeenMarks(rt::asio::any_io_executor executor, ReactionClient client) : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->client = std::move(client);
}

void SeenMarks::add(const std::string& event_id) {
  if (!state_) return;
  // Signed here, so that a removal right after knows the mark.
  auto mark = sign_mark(*state_->client, event_id, std::string(kSeenMark));
  if (!mark) return;
  rt::spawn(state_->executor, send_mark(*state_->client, std::move(*mark)));
}

void SeenMarks::remove(std::vector<std::string> event_ids) {
  if (!state_ || event_ids.empty()) return;
  auto& waiting = state_->waiting;
  waiting.insert(waiting.end(), std::make_move_iterator(event_ids.begin()), std::make_move_iterator(event_ids.end()));
  if (state_->removing) return;
  state_->removing = true;
  // Detached: nothing waits for the clean-up.
  rt::spawn(state_->executor, run_seen_mark_removals(state_));
}

ReactionGuard::ReactionGuard(rt::asio::any_io_executor executor, std::vector<std::string> event_ids,
                             std::optional<ReactionClient> client)
    : executor_(std::move(executor)), event_ids_(std::move(event_ids)) {
  if (!event_ids_.empty()) client_ = std::move(client);
}

void ReactionGuard::start_working_marks() {
  if (!client_ || working_marks_) return;
  // Signed here, so that the clearing knows every mark however early it comes.
  working_marks_ = rt::spawn(executor_, send_marks(*client_, sign_working_marks(*client_, event_ids_)));
}

ReactionGuard::~ReactionGuard() {
  auto client = std::move(client_);
  client_.reset();
  if (!client) return;
  auto ids = std::move(event_ids_);
  event_ids_.clear();
  if (!executor_) return;
  // Detached: nothing waits for the clean-up.
  rt::spawn(executor_, clear_reactions(std::move(*client), std::move(ids), std::move(working_marks_)));
}

// ---------------------------------------------------------------- turn metric

tw_core::agent_turn_metric::AgentTurnMetricPayload turn_metric_payload(const usage::TurnUsage& usage,
                                                                       std::string_view agent_identity,
                                                                       const std::string& turn_id,
                                                                       const std::optional<platform::uuid::Uuid>& channel,
                                                                       std::uint8_t stop_code,
                                                                       std::chrono::system_clock::time_point now) {
  using tw_core::agent_turn_metric::StopReason;
  tw_core::agent_turn_metric::AgentTurnMetricPayload p;
  // The model and session names come from the agent: bounded and masked
  // like everything else of its words that leaves the process.
  auto from_agent = [](const std::string& text) { return log::peer_text(text); };
  p.harness = std::string(agent_identity);
  if (usage.model) p.model = from_agent(*usage.model);
  if (channel) p.channel_id = channel->to_string();
  p.session_id = from_agent(usage.session_id);
  p.turn_id = turn_id;
  p.turn_seq = usage.turn_number;
  p.timestamp = platform::time::utc_rfc3339_z(now, platform::time::Fraction::millis);
  if (usage.delta_reliable) p.turn = usage.turn;
  p.cumulative = usage.cumulative;
  p.delta_reliable = usage.delta_reliable;
  p.stop_reason = stop_code <= kStopUnknown ? static_cast<StopReason>(stop_code) : StopReason::Unknown;
  p.pricing_identity = usage.pricing_identity;
  if (auto& id = p.pricing_identity) {
    id->authority = from_agent(id->authority);
    id->model = from_agent(id->model);
    if (id->cache_class) id->cache_class = from_agent(*id->cache_class);
  }
  return p;
}

rt::Task<void> publish_agent_turn_metric(std::optional<usage::TurnUsage> usage, const PromptContext& context,
                                         std::string turn_id, std::optional<platform::uuid::Uuid> channel,
                                         std::uint8_t stop_code) {
  if (!usage || !context.owner_pubkey) co_return;
  const std::vector<log::Field> fields{{"session_id", usage->session_id}, {"turn_id", turn_id}};
  auto& clock = *context.clock;
  auto payload = turn_metric_payload(*usage, context.agent_identity, turn_id, channel, stop_code, clock.system_now());
  auto content = tw_core::agent_turn_metric::encrypt_agent_turn_metric(context.keys, *context.owner_pubkey, payload);
  if (!content) {
    log::warn(kMetricsTarget, "NIP-AM: encrypt failed: " + content.error().message(), fields);
    co_return;
  }
  nostr::UnsignedEvent unsigned_event;
  unsigned_event.kind = kTurnMetricKind;
  unsigned_event.content = std::move(*content);
  unsigned_event.created_at = unix_now(&clock);
  unsigned_event.tags.push_back({"p", context.owner_pubkey->to_hex()});
  unsigned_event.tags.push_back({"agent", context.keys.public_key_hex()});
  auto event = nostr::sign_event(unsigned_event, context.keys);
  auto submitted = co_await rt::with_timeout(clock, kMetricPublishLimit, context.rest.submit_event(std::move(event)));
  if (!submitted) {
    log::warn(kMetricsTarget, "NIP-AM: publish timed out", fields);
  } else if (!*submitted) {
    log::warn(kMetricsTarget, "NIP-AM: publish failed: " + platform::log::peer_text(submitted->error().message()), fields);
  }
}

}  // namespace tw_harness::pool
