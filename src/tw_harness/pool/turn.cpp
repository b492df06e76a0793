#include "tw_harness/pool/turn.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <utility>

#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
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

}  // namespace

ReactionClient reaction_client(const PromptContext& context) {
  return ReactionClient{context.rest, context.keys, context.clock};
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

rt::Task<void> reaction_add(ReactionClient client, std::string event_id, std::string emoji) {
  auto fields = reaction_fields(event_id, emoji);
  auto id = parse_event_id(event_id);
  if (!id) {
    log::debug(kTurnTarget, "reaction add: invalid event ID: " + platform::log::peer_text(id.error()), fields);
    co_return;
  }
  auto tmpl = tw_sdk::builders::build_reaction(*id, emoji);
  if (!tmpl) {
    log::warn(kTurnTarget, "reaction add: build failed: " + tmpl.error().message(), fields);
    co_return;
  }
  auto event = tw_sdk::builders::sign_template(*tmpl, client.keys, unix_now(client.clock));
  auto submitted = co_await rt::with_timeout(*client.clock, kReactionAddLimit, client.rest.submit_event(std::move(event)));
  if (!submitted) {
    count_lost_reaction("reaction add timed out", fields);
  } else if (!*submitted) {
    count_lost_reaction("reaction add failed: " + platform::log::peer_text(submitted->error().message()), fields);
  }
}

namespace {

// One try at removing the agent's reaction: false when it failed (to be
// tried again), true when it is gone or there was none.
// Signs and sends one deletion; false with `*failure` set when it timed out
// or the relay refused it (the caller tries again).
rt::Task<bool> submit_removal(ReactionClient client, tw_sdk::EventTemplate tmpl, const char* what,
                              std::string* failure) {
  auto event = tw_sdk::builders::sign_template(tmpl, client.keys, unix_now(client.clock));
  auto submitted =
      co_await rt::with_timeout(*client.clock, kReactionRemoveLimit, client.rest.submit_event(std::move(event)));
  if (!submitted) {
    *failure = std::string(what) + " timed out";
    co_return false;
  }
  if (!*submitted) {
    *failure = std::string(what) + " failed: " + platform::log::peer_text(submitted->error().message());
    co_return false;
  }
  co_return true;
}

rt::Task<bool> reaction_remove_once(ReactionClient client, std::string event_id, std::string emoji,
                                    std::string* failure) {
  auto fields = reaction_fields(event_id, emoji);
  nostr::Filter filter;
  filter.kinds = std::vector<std::uint16_t>{7};
  filter.authors = std::vector<std::string>{client.keys.public_key_hex()};
  filter.tags["e"] = {event_id};
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto answer = co_await rt::with_timeout(*client.clock, kReactionRemoveLimit, client.rest.query(std::move(filters)));
  if (!answer) {
    *failure = "reaction remove: query timed out";
    co_return false;
  }
  if (!*answer) {
    *failure = "reaction remove: query failed: " + platform::log::peer_text(answer->error().message());
    co_return false;
  }
  std::optional<std::string> reaction_id;
  if (const json& events = **answer; events.is_array()) {
    for (const auto& e : events) {
      if (!e.is_object()) continue;
      auto content = e.find("content");
      auto id = e.find("id");
      if (content != e.end() && content->is_string() && content->get_ref<const std::string&>() == emoji &&
          id != e.end() && id->is_string()) {
        reaction_id = id->get<std::string>();
        break;
      }
    }
  }
  if (!reaction_id) {
    log::debug(kTurnTarget, "reaction remove: no reaction event found", fields);
    co_return true;
  }
  auto id = parse_event_id(*reaction_id);
  if (!id) {
    log::debug(kTurnTarget, "reaction remove: invalid reaction event ID: " + platform::log::peer_text(id.error()), fields);
    co_return true;
  }
  auto tmpl = tw_sdk::builders::build_remove_reaction(*id);
  if (!tmpl) {
    log::warn(kTurnTarget, "reaction remove: build failed: " + tmpl.error().message(), fields);
    co_return true;
  }
  co_return co_await submit_removal(client, std::move(*tmpl), "reaction remove", failure);
}

}  // namespace

rt::Task<void> reaction_remove(ReactionClient client, std::string event_id, std::string emoji) {
  // A mark left on an answered message misleads its reader: the removal
  // waits and tries again (the REST ladder has waited out any window the
  // relay gave) before it counts as lost.
  std::string failure;
  for (std::size_t attempt = 0;; ++attempt) {
    if (co_await reaction_remove_once(client, event_id, emoji, &failure)) co_return;
    if (attempt == kMarkRemovalWaits.size()) break;
    log::debug(kTurnTarget, failure + ": will retry", reaction_fields(event_id, emoji));
    co_await client.clock->sleep_for(kMarkRemovalWaits[attempt]);
  }
  count_lost_reaction(failure, reaction_fields(event_id, emoji));
}


rt::Task<void> add_working_reactions(ReactionClient client, std::vector<std::string> event_ids) {
  for (std::size_t start = 0; start < event_ids.size(); start += kReactionBatch) {
    std::vector<rt::Task<void>> group;
    for (std::size_t i = start; i < std::min(event_ids.size(), start + kReactionBatch); ++i)
      group.push_back(reaction_add(client, event_ids[i], std::string(kWorkingMark)));
    co_await run_all(std::move(group));
  }
}

rt::Task<void> clear_reactions(ReactionClient client, std::vector<std::string> event_ids,
                               std::optional<rt::JoinHandle<void>> working_marks) {
  // A working mark still being added when the turn ended would otherwise be
  // missed by the lookup and stay on the event for good.
  if (working_marks && *working_marks) (void)co_await working_marks->join();
  for (std::size_t start = 0; start < event_ids.size(); start += kReactionBatch) {
    std::vector<rt::Task<void>> group;
    for (std::size_t i = start; i < std::min(event_ids.size(), start + kReactionBatch); ++i) {
      group.push_back(reaction_remove(client, event_ids[i], std::string(kSeenMark)));
      group.push_back(reaction_remove(client, event_ids[i], std::string(kWorkingMark)));
    }
    co_await run_all(std::move(group));
  }
}

namespace {

// One try at removing the agent's seen marks on a group of events: false
// when it failed (to be tried again).
rt::Task<bool> remove_seen_group_once(ReactionClient client, std::vector<std::string> group, std::string* failure) {
  const std::string emoji(kSeenMark);
  const std::vector<log::Field> fields = {{"events", std::to_string(group.size())},
                                          {"first_event_id", group.front()}, {"emoji", emoji}};
  nostr::Filter filter;
  filter.kinds = std::vector<std::uint16_t>{7};
  filter.authors = std::vector<std::string>{client.keys.public_key_hex()};
  filter.tags["e"] = group;
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto answer = co_await rt::with_timeout(*client.clock, kReactionRemoveLimit, client.rest.query(std::move(filters)));
  if (!answer) {
    *failure = "seen marks remove: query timed out";
    co_return false;
  }
  if (!*answer) {
    *failure = "seen marks remove: query failed: " + platform::log::peer_text(answer->error().message());
    co_return false;
  }
  // The agent's seen marks on events of the group.
  const std::set<std::string> wanted(group.begin(), group.end());
  std::vector<tw_sdk::EventId> marks;
  if (const json& events = **answer; events.is_array()) {
    for (const auto& e : events) {
      if (!e.is_object()) continue;
      auto content = e.find("content");
      auto id = e.find("id");
      auto tags = e.find("tags");
      if (content == e.end() || !content->is_string() || content->get_ref<const std::string&>() != emoji ||
          id == e.end() || !id->is_string() || tags == e.end() || !tags->is_array())
        continue;
      bool on_group = false;
      for (const auto& t : *tags)
        on_group = on_group || (t.is_array() && t.size() >= 2 && t[0] == "e" && t[1].is_string() &&
                                wanted.contains(t[1].get<std::string>()));
      if (!on_group) continue;
      if (auto parsed = tw_sdk::event_id_from_hex(id->get_ref<const std::string&>())) marks.push_back(*parsed);
    }
  }
  if (marks.empty()) {
    log::debug(kTurnTarget, "seen marks remove: no reaction event found", fields);
    co_return true;
  }
  // One deletion names them all.
  auto tmpl = tw_sdk::builders::build_remove_reaction(marks.front());
  if (!tmpl) {
    log::warn(kTurnTarget, "seen marks remove: build failed: " + tmpl.error().message(), fields);
    co_return true;
  }
  for (std::size_t i = 1; i < marks.size(); ++i) {
    auto more = tw_sdk::builders::build_remove_reaction(marks[i]);
    if (more) tmpl->tags.insert(tmpl->tags.end(), more->tags.begin(), more->tags.end());
  }
  co_return co_await submit_removal(client, std::move(*tmpl), "seen marks remove", failure);
}

}  // namespace

rt::Task<void> remove_seen_marks(ReactionClient client, std::vector<std::string> event_ids) {
  for (std::size_t start = 0; start < event_ids.size(); start += kSeenMarkGroup) {
    const std::vector<std::string> group(event_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         event_ids.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(event_ids.size(), start + kSeenMarkGroup)));
    const std::vector<log::Field> fields = {{"events", std::to_string(group.size())},
                                            {"first_event_id", group.front()}, {"emoji", std::string(kSeenMark)}};
    std::string failure;
    bool removed = false;
    for (std::size_t attempt = 0;; ++attempt) {
      if ((removed = co_await remove_seen_group_once(client, group, &failure))) break;
      if (attempt == kMarkRemovalWaits.size()) break;
      log::debug(kTurnTarget, failure + ": will retry", fields);
      co_await client.clock->sleep_for(kMarkRemovalWaits[attempt]);
    }
    if (!removed) count_lost_reaction(failure, fields, group.size());
  }
}

struct SeenMarks::State {
  rt::asio::any_io_executor executor;
  std::optional<ReactionClient> client;
  std::map<std::string, rt::JoinHandle<void>> adding;  // additions still running, by event id
  std::vector<std::string> waiting;                      // removals not yet taken by the task
  bool removing = false;
};

namespace {

// Takes the waiting removals in turn until none is left.
rt::Task<void> run_seen_mark_removals(std::shared_ptr<SeenMarks::State> st) {
  while (!st->waiting.empty()) {
    std::vector<std::string> ids = std::exchange(st->waiting, {});
    // An addition still on its way is awaited first.
    for (const auto& id : ids) {
      auto it = st->adding.find(id);
      if (it == st->adding.end()) continue;
      rt::JoinHandle<void> handle = std::move(it->second);
      st->adding.erase(it);
      if (handle && !handle.is_finished()) (void)co_await handle.join();
    }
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
  std::erase_if(state_->adding, [](const auto& entry) { return !entry.second || entry.second.is_finished(); });
  state_->adding.insert_or_assign(
      event_id, rt::spawn(state_->executor, reaction_add(*state_->client, event_id, std::string(kSeenMark))));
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
  working_marks_ = rt::spawn(executor_, add_working_reactions(*client_, event_ids_));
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
