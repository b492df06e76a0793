#include "tw_harness/pool/prompt_task.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "tw_harness/pool/session_close.hpp"
#include "tw_harness/pool/session_setup.hpp"
#include "tw_harness/prompt/engram_fetch.hpp"
#include "tw_harness/prompt/standing.hpp"

namespace tw_harness::pool {

namespace log = platform::log;
namespace rt = platform::rt;
using acp::AcpError;
using acp::StopReason;
using nlohmann::json;
using platform::uuid::Uuid;

namespace {

constexpr std::string_view kPoolTarget = "tw_harness::pool";
constexpr std::string_view kPromptTarget = "pool::prompt";
constexpr std::string_view kSessionTarget = "pool::session";
// The core memory is one query beside the set-up's others: the context
// queries' limit, for the same reason (3 s gave up every core read of a new
// session behind a relay a few hundred milliseconds away, its connection
// with it, and the session started without its memory).
constexpr std::chrono::milliseconds kCoreLimit{kContextQueryLimit};

std::optional<std::uint64_t> index_of(const OwnedAgent& agent) { return agent.index; }

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ---- set-up

// A lookup's answer, owned by the lookup and the turn together: a turn
// stopped half-way leaves its lookups nothing that dangles.
template <typename T>
using Slot = std::shared_ptr<T>;
template <typename T, typename... Args>
Slot<T> slot(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// Runs the lookups side by side and waits for every one of them: a turn's
// set-up costs the round trip of its slowest lookup, not the sum. Each
// lookup owns what it reads (copies, shared pointers) and writes only its
// own slot; a stopped turn aborts them with the set.
rt::Task<void> all_of(std::vector<rt::Task<void>> lookups) {
  rt::TaskSet<void> set(co_await rt::asio::this_coro::executor);
  for (auto& lookup : lookups) set.spawn(std::move(lookup));
  while (auto joined = co_await set.join_next()) {
    if (!joined->result && joined->result.error().is_panic())
      log::error(kPoolTarget, "turn set-up lookup panicked: " + log::peer_text(joined->result.error().message()));
  }
}

rt::Task<std::optional<std::string>> fetch_core_section(const PromptContext& context, SessionScope scope) {
  const std::string channel = scope.channel_id().to_string();
  auto r = co_await rt::with_timeout(*context.clock, kCoreLimit,
                                     engram_fetch::build_core_section(context.rest, context.keys, *context.owner_pubkey));
  if (!r) {
    log::warn("engram::core", "core fetch timed out: emitting no section", {{"channel", channel}, {"timeout_ms", std::to_string(kCoreLimit.count())}});
    co_return std::nullopt;
  }
  if (*r) {
    log::info("engram::core", "injected NIP-AE core section into system prompt",
              {{"channel", channel}, {"scope", scope.telemetry_label()}, {"section_len", std::to_string((*r)->size())}});
  }
  co_return std::move(*r);
}

// What the standing sections of a new channel session start from.
struct NewSessionSections {
  std::optional<std::string> huddle;
  std::optional<std::string> canvas;  // fetched for this session
  std::optional<std::string> channel_name;
  std::optional<std::string> channel_type;
};

rt::Task<NewSessionSections> fetch_new_session_sections(const PromptContext& context, bool canvas_wanted,
                                                        SessionScope scope,
                                                        std::optional<queue::PromptChannelInfo> facts) {
  NewSessionSections out;
  const Uuid channel = scope.channel_id();
  // Without facts the channel may be a direct message: no canvas then.
  const bool is_dm = !facts || facts->channel_type == "dm";
  if (facts) {
    if (!is_dm && facts->name != "unknown") out.channel_name = facts->name;
    out.channel_type = facts->channel_type;
  }
  auto huddle = slot<std::optional<std::string>>();
  auto canvas = slot<std::optional<std::string>>();
  std::vector<rt::Task<void>> lookups;
  if (context.owner_pubkey) {
    lookups.push_back([](relay::RestClient rest, Uuid ch, nostr::PublicKey owner, rt::Clock* clock,
                         Slot<std::optional<std::string>> into) -> rt::Task<void> {
      *into = co_await fetch_huddle_instructions(rest, ch, owner, *clock);
    }(context.rest, channel, *context.owner_pubkey, context.clock, huddle));
  }
  if (canvas_wanted && !is_dm) {
    lookups.push_back([](relay::RestClient rest, Uuid ch, rt::Clock* clock,
                         Slot<std::optional<std::string>> into) -> rt::Task<void> {
      *into = co_await fetch_canvas_section(rest, ch, *clock);
    }(context.rest, channel, context.clock, canvas));
  }
  co_await all_of(std::move(lookups));
  out.huddle = std::move(*huddle);
  out.canvas = std::move(*canvas);
  co_return out;
}

std::optional<std::string> entry_of(const std::map<SessionScope, std::string>& map, const SessionScope& scope) {
  auto it = map.find(scope);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The result of an initial message that ended the turn.
struct InitialFailure {
  PromptOutcome outcome;
};

// Sends the configured first message of a new channel session. Nothing when
// it completed (the standing context is then delivered); else the outcome
// that ends the turn.
rt::Task<std::optional<InitialFailure>> send_initial_message(OwnedAgent& agent, const PromptContext& context,
                                                             const std::string& turn_id, SessionScope scope,
                                                             std::string session_id,
                                                             const queue::StandingContext& standing,
                                                             bool& standing_delivered) {
  const Uuid channel = scope.channel_id();
  const std::string channel_text = channel.to_string();
  const PromptSource source = scope;
  const std::string metric_turn = turn_id + ":initial";
  log::info(kSessionTarget, "sending initial_message to session " + session_id + " for channel " + channel_text);
  const bool system_prompt = agent.has_system_prompt_support();
  std::vector<std::string> blocks;
  blocks.push_back(prepend_standing_for_legacy(system_prompt, standing, *context.initial_message));
  auto answer = co_await agent.client.session_prompt_blocks_with_idle_timeout(
      session_id, std::move(blocks), context.idle_timeout, context.max_turn_duration);
  if (answer) {
    log::info(kSessionTarget, "initial_message complete for channel " + channel_text + ": " +
                                  std::string(acp::debug_name(*answer)));
    standing_delivered = true;
    if (!system_prompt) agent.session_state.mark_scope_delivery_success(scope, true);
    co_await publish_agent_turn_metric(agent.client.take_turn_usage(), context, metric_turn, channel,
                                       metric_stop_code(*answer));
    co_return std::nullopt;
  }
  const AcpError e = answer.error();
  if (e.kind() == AcpError::Kind::ProcessExited) {
    agent.session_state.invalidate_all();
    co_return InitialFailure{of_kind(PromptOutcome::Kind::Exited)};
  }
  if (e.kind() == AcpError::Kind::IdleTimeout) {
    log::warn(kSessionTarget, "initial_message idle timeout (" + whole_seconds(context.idle_timeout) +
                                  "s) for channel " + channel_text + ": cancelling");
    auto stopped = co_await agent.client.cancel_with_cleanup(session_id);
    if (stopped) {
      co_await publish_agent_turn_metric(agent.client.take_turn_usage(), context, metric_turn, channel,
                                         metric_stop_code(*stopped));
      agent.session_state.invalidate_scope(scope);
    } else if (stopped.error().kind() == AcpError::Kind::ProcessExited) {
      agent.session_state.invalidate_all();
      co_return InitialFailure{of_kind(PromptOutcome::Kind::Exited)};
    } else {
      log::error(kSessionTarget,
                 "cancel_with_cleanup failed during initial_message timeout: " + log::peer_text(stopped.error().message()));
      agent.session_state.invalidate(source);
    }
    co_return InitialFailure{idle_timeout()};
  }
  if (e.kind() == AcpError::Kind::HardTimeout) {
    PromptOutcome outcome = hard_timeout(e.duration());
    log::error(kSessionTarget, "hard timeout (" + whole_seconds(context.max_turn_duration) + "s cap, silence " +
                                   platform::time::format_duration(e.duration()) + ", recently_active=" +
                                   (outcome.recently_active ? "true" : "false") +
                                   ") during initial_message for channel " + channel_text +
                                   ": agent process is unrecoverable");
    agent.session_state.invalidate_all();
    co_return InitialFailure{std::move(outcome)};
  }
  log::error(kSessionTarget,
             "initial_message failed for channel " + channel_text + ": " + log::peer_text(e.message()) + ": invalidating session");
  agent.session_state.invalidate(source);
  co_return InitialFailure{failed(e)};
}

// ---- the prompt of a channel turn

struct ChannelPrompt {
  std::vector<std::string> blocks;
  DeliveryRecord record;
};

rt::Task<std::optional<ParsedThreadContext>> thread_attempt(const PromptContext& context, Uuid channel,
                                                            ThreadParseInputs inputs) {
  auto r = co_await fetch_thread_context_with(context.rest, channel, inputs, *context.clock);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

rt::Task<std::optional<std::optional<ConversationContext>>> dm_attempt(const PromptContext& context, Uuid channel,
                                                                       std::uint32_t limit) {
  auto r = co_await fetch_dm_context_with(context.rest, channel, limit, *context.clock);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

rt::Task<std::optional<std::optional<ProfileLookup>>> profile_attempt(const PromptContext& context,
                                                                      std::vector<std::string> keys) {
  auto r = co_await fetch_prompt_profile_lookup(context.rest, keys, *context.clock);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

const std::vector<ContextMessage>& messages_of(const ConversationContext& context) {
  return std::visit([](const auto& c) -> const std::vector<ContextMessage>& { return c.messages; }, context);
}

// What the context lookup of a channel turn asks for and how its answer is
// read: fixed before the session is chosen, from what the session has been
// given (nothing, for a session about to be made).
struct ContextPlan {
  Uuid channel;
  ContextTarget target;
  bool root_known = false;
  std::set<std::string> delivered;
  std::set<std::string> batch_ids;
};

ContextPlan plan_context(const SessionState& state, const queue::FlushBatch& batch, bool is_dm,
                         bool new_session) {
  ContextPlan plan;
  plan.channel = batch.channel_id;
  plan.target = resolve_context_target(batch, is_dm);
  const ChannelDeliveryState* entry = nullptr;
  if (auto it = state.delivery.find(batch.scope); !new_session && it != state.delivery.end()) entry = &it->second;
  plan.root_known = plan.target.kind == ContextTarget::Kind::Thread && entry &&
                    std::find(entry->delivered_order.begin(), entry->delivered_order.end(), plan.target.root) !=
                        entry->delivered_order.end();
  for (const auto& e : batch.events) plan.batch_ids.insert(e.event.id);
  for (const auto& e : batch.cancelled_events) plan.batch_ids.insert(e.event.id);
  if (entry) plan.delivered = entry->delivered;
  return plan;
}

// The thread or direct-message context of the batch (none when the limit is
// 0, the target is neither, the root is malformed or the relay fails twice),
// read beside its count.
rt::Task<std::optional<ConversationContext>> fetch_turn_context(std::shared_ptr<const PromptContext> shared,
                                                                ContextPlan plan) {
  const PromptContext& context = *shared;
  const Uuid channel = plan.channel;
  const ContextTarget& target = plan.target;
  const std::uint32_t limit = context.context_message_limit;
  rt::Clock& clock = *context.clock;
  if (limit == 0) co_return std::nullopt;
  if (target.kind == ContextTarget::Kind::Thread) {
    if (!is_hex64(target.root)) {
      log::warn(kPoolTarget, "invalid root_event_id (expected 64 hex chars): skipping thread context fetch",
                {{"channel_id", channel.to_string()}});
      co_return std::nullopt;
    }
    ThreadParseInputs inputs{target.root, limit, context.keys.public_key_hex(), plan.root_known, plan.delivered};
    auto parsed = slot<std::expected<ParsedThreadContext, std::string>>();
    auto total = slot<std::optional<json>>();
    std::vector<rt::Task<void>> lookups;
    lookups.push_back([](std::shared_ptr<const PromptContext> ctx, Uuid ch, ThreadParseInputs in,
                         Slot<std::expected<ParsedThreadContext, std::string>> into) -> rt::Task<void> {
      const PromptContext& c = *ctx;
      std::function<rt::Task<std::optional<ParsedThreadContext>>()> attempt = [&c, ch, in] {
        return thread_attempt(c, ch, in);
      };
      *into = co_await fetch_with_retry<ParsedThreadContext>(*c.clock, std::move(attempt));
    }(shared, channel, inputs, parsed));
    // A relay may have capped the answer below what was asked (and below
    // the limit) without a word: the count tells, whatever the answer held.
    lookups.push_back([](relay::RestClient rest, Uuid ch, std::string root, rt::Clock* c,
                         Slot<std::optional<json>> into) -> rt::Task<void> {
      *into = co_await fetch_thread_total(rest, ch, root, *c);
    }(context.rest, channel, target.root, &clock, total));
    co_await all_of(std::move(lookups));
    if (!*parsed || !(*parsed)->context) co_return std::nullopt;
    if (*total) apply_context_count(*(*parsed)->context, **total, (*parsed)->root_found);
    co_return std::move((*parsed)->context);
  }
  if (target.kind == ContextTarget::Kind::Conversation) {
    auto r = slot<std::expected<std::optional<ConversationContext>, std::string>>();
    auto total = slot<std::optional<json>>();
    std::vector<rt::Task<void>> lookups;
    lookups.push_back([](std::shared_ptr<const PromptContext> ctx, Uuid ch, std::uint32_t n,
                         Slot<std::expected<std::optional<ConversationContext>, std::string>> into) -> rt::Task<void> {
      const PromptContext& c = *ctx;
      std::function<rt::Task<std::optional<std::optional<ConversationContext>>>()> attempt = [&c, ch, n] {
        return dm_attempt(c, ch, n);
      };
      *into = co_await fetch_with_retry<std::optional<ConversationContext>>(*c.clock, std::move(attempt));
    }(shared, channel, limit, r));
    lookups.push_back([](relay::RestClient rest, Uuid ch, rt::Clock* c, Slot<std::optional<json>> into) -> rt::Task<void> {
      *into = co_await fetch_dm_total(rest, ch, *c);
    }(context.rest, channel, &clock, total));
    co_await all_of(std::move(lookups));
    if (!*r || !**r) co_return std::nullopt;
    if (*total) apply_context_count(***r, **total, false);
    co_return std::move(**r);
  }
  co_return std::nullopt;
}

// The profiles of `keys` (valid keys only), nothing when there are none or
// the relay fails twice. Only the keys the run's cache has no fresh answer
// for are asked.
rt::Task<std::optional<ProfileLookup>> fetch_profiles(std::shared_ptr<const PromptContext> shared,
                                                      std::vector<std::string> keys) {
  if (keys.empty()) co_return std::nullopt;
  const PromptContext& context = *shared;
  const std::vector<std::string> asked = context.profiles.missing(keys, *context.clock);
  std::optional<ProfileLookup> found;
  if (!asked.empty()) {
    std::function<rt::Task<std::optional<std::optional<ProfileLookup>>>()> attempt = [&context, asked] {
      return profile_attempt(context, asked);
    };
    auto r = co_await fetch_with_retry<std::optional<ProfileLookup>>(*context.clock, std::move(attempt));
    if (r) {
      context.profiles.store(asked, *r, *context.clock);
      found = std::move(*r);
    }
  }
  ProfileLookup out = context.profiles.known(keys, *context.clock);
  if (found)
    for (auto& [key, profile] : *found) out[key] = std::move(profile);
  if (out.empty()) co_return std::nullopt;
  co_return out;
}

std::vector<std::string> valid_keys(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& key) { return !nostr::PublicKey::from_hex(key); });
  return keys;
}

// What the set-up's first round of lookups brought for the channel prompt.
struct PromptLookups {
  std::optional<ConversationContext> fetched;
  std::vector<std::string> asked_keys;  // the batch's people, asked beside the context
  std::optional<ProfileLookup> profiles;
};

rt::Task<ChannelPrompt> build_channel_prompt(const OwnedAgent& agent, std::shared_ptr<const PromptContext> shared,
                                             const queue::FlushBatch& batch,
                                             const std::optional<queue::PromptChannelInfo>& facts,
                                             queue::StandingContext standing, bool standing_delivered,
                                             const ContextPlan& plan, PromptLookups lookups) {
  const bool is_dm = facts && facts->channel_type == "dm";
  const ContextTarget& target = plan.target;
  const std::set<std::string>& batch_ids = plan.batch_ids;
  const std::set<std::string>& delivered = plan.delivered;

  ChannelPrompt out;
  std::optional<ConversationContext> fetched = std::move(lookups.fetched);
  if (fetched && target.kind == ContextTarget::Kind::Thread && !is_dm) out.record.thread_roots.insert(target.root);

  bool earlier_context_delivered = false;
  if (fetched) {
    for (const auto& m : messages_of(*fetched)) earlier_context_delivered |= delivered.contains(m.id);
  }
  std::optional<ConversationContext> kept = conversation_context_delta(std::move(fetched), delivered, batch_ids);
  out.record.delivered = batch_ids;
  for (auto& id : conversation_context_event_ids(kept)) out.record.delivered.insert(std::move(id));

  // The batch's people were asked beside the context; only the people the
  // context brought in are asked now.
  std::optional<ProfileLookup> profiles = std::move(lookups.profiles);
  const std::set<std::string> asked(lookups.asked_keys.begin(), lookups.asked_keys.end());
  std::vector<std::string> more;
  for (auto& key : valid_keys(collect_prompt_pubkeys(batch.events, kept)))
    if (!asked.contains(key)) more.push_back(std::move(key));
  if (!more.empty()) {
    if (auto found = co_await fetch_profiles(shared, std::move(more))) {
      if (!profiles) profiles.emplace();
      for (auto& [key, profile] : *found) (*profiles)[key] = std::move(profile);
    }
  }

  std::vector<std::string> known_names;
  if (profiles) {
    for (const auto& [key, profile] : *profiles) {
      if (profile.display_name) known_names.push_back(*profile.display_name);
      if (profile.nip05) known_names.push_back(*profile.nip05);
    }
  }
  std::optional<std::string> command = queue::slash_command_for_batch(batch, known_names);
  if (command) {
    log::info(kPromptTarget, "slash-command pass-through",
              {{"channel", batch.channel_id.to_string()}, {"command", *command}});
  }

  queue::PromptInputs inputs;
  inputs.standing = std::move(standing);
  inputs.channel_info = facts ? &*facts : nullptr;
  inputs.conversation = kept ? &*kept : nullptr;
  inputs.profiles = profiles ? &*profiles : nullptr;
  inputs.earlier_context_delivered = earlier_context_delivered;
  inputs.standing_in_system_prompt = agent.has_system_prompt_support();
  inputs.standing_already_delivered = standing_delivered;
  if (command) out.blocks.push_back(std::move(*command));
  for (auto& block : queue::format_prompt(batch, inputs)) out.blocks.push_back(std::move(block));
  co_return out;
}

}  // namespace

rt::Task<void> run_prompt_task(OwnedAgent agent, std::optional<rt::OneshotReceiver<ControlSignal>> control,
                               std::string turn_id, std::optional<queue::FlushBatch> batch,
                               std::optional<std::string> prompt_text, std::shared_ptr<const PromptContext> shared,
                               rt::Sender<PromptResult> results) {
  const PromptContext& context = *shared;
  rt::Clock& clock = *context.clock;
  const auto executor = co_await rt::asio::this_coro::executor;
  std::optional<SessionScope> scope;
  if (batch) scope = batch->scope;
  const PromptSource source = scope ? PromptSource(*scope) : PromptSource(HeartbeatSource{});
  std::optional<Uuid> channel;
  if (scope) channel = scope->channel_id();

  // Turn start: the client's own frames carry the turn from here on.
  observer::ObserverContext frame_context =
      observer::context_for_turn(channel, std::nullopt, turn_id, observer::observer_timestamp(clock.system_now()));
  agent.client.set_observer_context(frame_context);
  std::vector<std::string> event_ids;
  if (batch)
    for (const auto& e : batch->events) event_ids.push_back(e.event.id);
  const std::optional<observer::ObserverHandle> observer = agent.client.observer();
  if (observer) {
    observer->emit("turn_started", index_of(agent), frame_context,
                   json{{"source", scope ? "channel" : "heartbeat"}, {"triggeringEventIds", event_ids}});
  }
  // Released in the reverse order: marks cleared, ticker stopped, end reported.
  TurnCompletionGuard completion(agent.index, turn_id, observer, channel);
  auto liveness_state = std::make_shared<LivenessState>();
  LivenessGuard liveness(rt::spawn(executor, run_turn_liveness(frame_context, agent.index, context.turn_liveness,
                                                               liveness_state, observer, clock)),
                         liveness_state);
  std::optional<ReactionClient> marks;
  if (!event_ids.empty()) marks = reaction_client(context);
  ReactionGuard reactions(executor, event_ids, std::move(marks));

  auto end_early = [&](PromptOutcome outcome, bool hand_back_batch) {
    std::optional<queue::FlushBatch> back;
    if (hand_back_batch) back = std::move(batch);  // retried, whatever the dedup mode
    send_prompt_result(results, turn_id, std::move(agent), source, std::move(outcome), std::move(back));
  };

  // The set-up's lookups all go out at once: channel facts, project, core
  // memory, the new session's huddle and canvas, the thread or
  // direct-message context with its count, and the profiles of the batch's
  // people. Only what needs another answer first comes after: the profiles
  // of people the context brought in and, for a channel whose facts are
  // not known yet (where the canvas and the context depend on its type),
  // those two.
  std::optional<queue::PromptChannelInfo> facts;
  SessionState& state = agent.session_state;
  const bool new_scope_session = scope && !state.sessions.contains(*scope);
  NewSessionSections sections;
  std::optional<ContextPlan> plan;
  PromptLookups prompt_lookups;
  if (scope) {
    ChannelInfoResolver resolver =
        context.channel_info_resolver ? *context.channel_info_resolver : ChannelInfoResolver({}, context.rest, clock);
    const std::optional<queue::PromptChannelInfo> known = resolver.cached(*channel);
    auto fresh = slot<std::optional<queue::PromptChannelInfo>>();
    auto project = slot<std::expected<std::optional<queue::PromptProjectInfo>, std::string>>(
        std::unexpected(std::string(kRetryFailed)));
    auto core = slot<std::optional<std::string>>();
    auto new_sections = slot<NewSessionSections>();
    auto fetched = slot<std::optional<ConversationContext>>();
    auto profiles = slot<std::optional<ProfileLookup>>();
    const bool core_wanted =
        new_scope_session && context.memory && context.owner_pubkey && !state.core_sections.contains(*scope);
    const bool sections_wanted = new_scope_session;
    std::vector<rt::Task<void>> lookups;
    lookups.push_back([](ChannelInfoResolver r, Uuid ch,
                         Slot<std::optional<queue::PromptChannelInfo>> into) -> rt::Task<void> {
      *into = co_await r.resolve(ch);
    }(resolver, *channel, fresh));
    lookups.push_back([](ChannelInfoResolver r, Uuid ch,
                         Slot<std::expected<std::optional<queue::PromptProjectInfo>, std::string>> into)
                          -> rt::Task<void> { *into = co_await r.lookup_project(ch); }(resolver, *channel, project));
    if (core_wanted) {
      lookups.push_back([](std::shared_ptr<const PromptContext> ctx, SessionScope sc,
                           Slot<std::optional<std::string>> into) -> rt::Task<void> {
        *into = co_await fetch_core_section(*ctx, sc);
      }(shared, *scope, core));
    }
    auto sections_lookup = [&](std::optional<queue::PromptChannelInfo> on) {
      return [](std::shared_ptr<const PromptContext> ctx, bool canvas_wanted, SessionScope sc,
                std::optional<queue::PromptChannelInfo> f, Slot<NewSessionSections> into) -> rt::Task<void> {
        *into = co_await fetch_new_session_sections(*ctx, canvas_wanted, sc, std::move(f));
      }(shared, !state.canvas_sections.contains(*scope), *scope, std::move(on), new_sections);
    };
    auto context_lookup = [&](bool is_dm) {
      plan = plan_context(state, *batch, is_dm, new_scope_session);
      return [](std::shared_ptr<const PromptContext> ctx, ContextPlan p,
                Slot<std::optional<ConversationContext>> into) -> rt::Task<void> {
        *into = co_await fetch_turn_context(std::move(ctx), std::move(p));
      }(shared, *plan, fetched);
    };
    // Without facts the channel may be a direct message for the canvas, and
    // is not one for the context.
    auto sections_dm = [](const std::optional<queue::PromptChannelInfo>& f) { return !f || f->channel_type == "dm"; };
    auto context_dm = [](const std::optional<queue::PromptChannelInfo>& f) { return f && f->channel_type == "dm"; };
    if (known) {
      if (sections_wanted) lookups.push_back(sections_lookup(known));
      if (batch) lookups.push_back(context_lookup(context_dm(known)));
    }
    if (batch) {
      prompt_lookups.asked_keys = valid_keys(collect_prompt_pubkeys(batch->events, std::nullopt));
      lookups.push_back([](std::shared_ptr<const PromptContext> ctx, std::vector<std::string> keys,
                           Slot<std::optional<ProfileLookup>> into) -> rt::Task<void> {
        *into = co_await fetch_profiles(std::move(ctx), std::move(keys));
      }(shared, prompt_lookups.asked_keys, profiles));
    }
    co_await all_of(std::move(lookups));
    facts = std::move(*fresh);
    if (!*project) {
      log::warn(kPoolTarget, "project context is indeterminate; requeueing turn before ACP session creation: " +
                                 platform::log::peer_text(project->error()),
                {{"channel_id", channel->to_string()}});
      PromptOutcome outcome = of_kind(PromptOutcome::Kind::ProjectContextIndeterminate);
      outcome.text = project->error();
      end_early(std::move(outcome), true);
      co_return;
    }
    // Facts learnt only now, or a channel whose type is not what was known:
    // what depends on the type is asked again, after the facts.
    {
      std::vector<rt::Task<void>> second;
      if (sections_wanted && (!known || sections_dm(known) != sections_dm(facts)))
        second.push_back(sections_lookup(facts));
      if (batch && (!known || context_dm(known) != context_dm(facts))) second.push_back(context_lookup(context_dm(facts)));
      co_await all_of(std::move(second));
    }
    if (facts) facts->project = std::move(**project);
    if (*core) state.core_sections[*scope] = std::move(**core);
    if (sections_wanted) {
      sections = std::move(*new_sections);
      // The session's name and type are the freshest facts'.
      sections.channel_name.reset();
      sections.channel_type.reset();
      if (facts) {
        if (facts->channel_type != "dm" && facts->name != "unknown") sections.channel_name = facts->name;
        sections.channel_type = facts->channel_type;
      }
    }
    prompt_lookups.fetched = std::move(*fetched);
    prompt_lookups.profiles = std::move(*profiles);
  }

  // Session selection.
  std::optional<std::string> core, canvas;
  if (scope) {
    core = entry_of(state.core_sections, *scope);
    canvas = entry_of(state.canvas_sections, *scope);
    if (!canvas) canvas = sections.canvas;
  }
  std::string session_id;
  bool is_new_session = false;
  std::optional<std::string> existing = scope ? entry_of(state.sessions, *scope) : state.heartbeat_session;
  if (existing) {
    session_id = std::move(*existing);
  } else {
    // Room first: sessions dropped since the agent's last turn are closed
    // before a new one is asked for, a new thread past the limit closing the
    // least recently used.
    if (scope && scope->is_thread()) make_room_for_thread_session(agent);
    (void)co_await close_dropped_sessions(agent);
    auto created = co_await create_session_and_apply_model(agent, context, core, sections.huddle, canvas,
                                                           sections.channel_name, sections.channel_type, scope);
    // An agent at its session limit: one idle session closed, one more try.
    // Without one to close, the turn fails and the agent is replaced.
    if (!created && is_session_limit_error(created.error()) && agent.session_state.close_dropped &&
        drop_least_recently_used(agent, false, "agent at its session limit: closing the least recently used session")) {
      (void)co_await close_dropped_sessions(agent);
      created = co_await create_session_and_apply_model(agent, context, core, sections.huddle, canvas,
                                                        sections.channel_name, sections.channel_type, scope);
    }
    if (!created) {
      if (created.error().kind() == AcpError::Kind::ProcessExited) {
        agent.session_state.invalidate_all();
        end_early(of_kind(PromptOutcome::Kind::Exited), scope.has_value());
      } else {
        end_early(failed(created.error()), scope.has_value());
      }
      co_return;
    }
    session_id = std::move(*created);
    is_new_session = true;
    if (scope) {
      log::info(kSessionTarget, "created session " + session_id + " for channel " + channel->to_string() +
                                    " (scope " + scope->telemetry_label() + ")");
      state.sessions[*scope] = session_id;
      state.delivery[*scope] = ChannelDeliveryState{};
      if (sections.canvas) state.canvas_sections[*scope] = *sections.canvas;
    } else {
      log::info(kSessionTarget,
                "created heartbeat session " + session_id + " for agent " + std::to_string(agent.index));
      state.heartbeat_session = session_id;
    }
  }
  frame_context.session_id = session_id;
  agent.client.set_observer_context(frame_context);
  liveness.set_session_id(session_id);
  if (observer) {
    observer->emit("session_resolved", index_of(agent), frame_context,
                   json{{"sessionId", session_id}, {"isNewSession", is_new_session}});
  }

  queue::StandingContext standing;
  standing.base = context.base_section;
  standing.agent_instructions = context.agent_instructions;
  standing.team_instructions = context.team_instructions;
  standing.core_memory = core;
  standing.huddle_instructions = sections.huddle;
  standing.channel_canvas = canvas;
  bool standing_delivered = state.heartbeat_standing_delivered;
  if (scope) {
    auto it = state.delivery.find(*scope);
    standing_delivered = it != state.delivery.end() && it->second.standing_delivered;
  }

  if (scope && is_new_session && context.initial_message) {
    auto failure =
        co_await send_initial_message(agent, context, turn_id, *scope, session_id, standing, standing_delivered);
    if (failure) {
      end_early(std::move(failure->outcome), true);
      co_return;
    }
  }

  // The prompt.
  std::vector<std::string> blocks;
  DeliveryRecord record;
  bool standing_included = false;
  if (prompt_text && !batch) {
    queue::StandingContext base_only;
    base_only.base = context.base_section;
    blocks.push_back(standing_delivered
                         ? *prompt_text
                         : prepend_standing_for_legacy(agent.has_system_prompt_support(), base_only, *prompt_text));
    standing_included = context.base_section.has_value();
  } else if (!batch) {
    log::error(kPoolTarget, "run_prompt_task: no batch and no prompt_text: returning agent");
    end_early(failed(AcpError::protocol("no batch and no prompt_text")), false);
    co_return;
  } else {
    if (!plan) plan = plan_context(state, *batch, facts && facts->channel_type == "dm", is_new_session);
    ChannelPrompt prompt = co_await build_channel_prompt(agent, shared, *batch, facts, standing, standing_delivered,
                                                         *plan, std::move(prompt_lookups));
    blocks = std::move(prompt.blocks);
    record = std::move(prompt.record);
    standing_included = !standing.sections().empty();
    reactions.start_working_marks();
  }
  standing_included = standing_included && !agent.has_system_prompt_support() && !standing_delivered;
  std::size_t prompt_bytes = 0;
  for (const auto& b : blocks) prompt_bytes += b.size();
  const std::size_t delta = scope ? record.delivered.size() : 0;
  log::info(kPromptTarget, "prompt context delivery",
            {{"prompt_bytes", std::to_string(prompt_bytes)},
             {"standing_context_included", standing_included ? "true" : "false"},
             {"delivered_event_delta", std::to_string(delta)}});
  if (observer) {
    observer->emit("prompt_context_delivery", index_of(agent), frame_context,
                   json{{"promptBytes", prompt_bytes},
                        {"standingContextIncluded", standing_included},
                        {"eventDeltaCount", delta}});
  }
  log::info(kPromptTarget, "turn starting for " + prompt_label(source));

  PromptEnd end = co_await deliver_prompt(agent, context, source, session_id, std::move(blocks), std::move(control),
                                          std::move(batch), std::move(record));
  co_await finish_turn(results, context, turn_id, std::move(agent), source, std::move(end));
}

}  // namespace tw_harness::pool
