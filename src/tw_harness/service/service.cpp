#include "tw_harness/service/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/log.hpp"
#include "platform/rt/process.hpp"
#include "platform/rt/rt.hpp"
#include "platform/rt/rt_select.hpp"
#include "platform/utf8.hpp"
#include "tw_core/nip_oa.hpp"
#include "tw_harness/control/admission.hpp"
#include "tw_harness/control/control.hpp"
#include "tw_harness/control/dispatch.hpp"
#include "tw_harness/control/inbound_author_gate.hpp"
#include "tw_harness/control/results.hpp"
#include "tw_harness/environment/git.hpp"
#include "tw_harness/environment/mcp_servers.hpp"
#include "tw_harness/observer/observer_publisher.hpp"
#include "tw_harness/pool/lifecycle.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/pool/respawn.hpp"
#include "tw_harness/pool/session_close.hpp"
#include "tw_harness/prompt/base_prompt.hpp"
#include "tw_harness/service/waiting.hpp"

namespace tw_harness {

namespace {

namespace rt = platform::rt;
namespace log = platform::log;
using nlohmann::json;

constexpr std::string_view kTarget = "tw_harness";
constexpr auto kGrace = std::chrono::seconds(30);
// The most membership notices that wait for the relay's key at once.
constexpr std::size_t kHeldMembershipLimit = 1000;
constexpr auto kMaintenancePeriod = std::chrono::seconds(30);
constexpr auto kPresenceLimit = std::chrono::seconds(2);
constexpr std::size_t kSeenIdsPerGeneration = 1000;
constexpr std::string_view kAllAgentsDead = "all agents dead: cannot continue";

std::uint64_t unix_seconds(rt::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<nostr::Event, std::string> presence_event(const nostr::SecretKey& keys, rt::Clock& clock,
                                                        std::string_view status) {
  try {
    nostr::UnsignedEvent u;
    u.created_at = unix_seconds(clock);
    u.kind = 20001;
    u.content = std::string(status);
    return nostr::sign_event(u, keys);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("presence sign error: ") + e.what());
  }
}

rt::asio::awaitable<std::expected<void, std::string>> publish_presence(relay::RelayEventPublisher publisher,
                                                                       nostr::SecretKey keys, rt::Clock* clock,
                                                                       std::string status) {
  auto event = presence_event(keys, *clock, status);
  if (!event) co_return std::unexpected(event.error());
  auto sent = co_await publisher.publish_event(std::move(*event));
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return std::expected<void, std::string>{};
}

// The two generations of membership notice ids.
struct SeenIds {
  std::set<std::string> current;
  std::set<std::string> previous;

  bool contains(const std::string& id) const { return current.contains(id) || previous.contains(id); }
  void add(std::string id) {
    current.insert(std::move(id));
    if (current.size() >= kSeenIdsPerGeneration) {
      previous = std::move(current);
      current.clear();
    }
  }
};

bool p_tags(const nostr::Event& event, const std::string& hex) {
  for (const auto& t : event.tags) {
    if (t.size() >= 2 && t[0] == "p" && t[1] == hex) return true;
  }
  return false;
}

// Everything the main loop owns.
struct Service {
  config::Config config;
  ServiceOptions options;
  rt::asio::any_io_executor executor;
  rt::WatchReceiver<bool> shutdown_rx;
  rt::WatchSender<bool> shutdown_tx;
  std::optional<git::GitEnvironment> git_env;
  std::optional<observer::ObserverHandle> observer;
  pool::PoolStartup startup_settings;
  pool::AgentPool pool;
  bool pool_ready = false;
  pool_lifecycle::PoolLifecycle<pool::AgentPool> lifecycle;
  std::string agent_hex;
  std::optional<relay::HarnessRelay> relay;
  std::optional<relay::RestClient> rest;
  std::optional<inbound_author_gate::InboundAuthorGate> gate;
  std::optional<std::string> owner;
  std::optional<inbound_author_gate::OwnerCache> owners;
  std::optional<rt::Receiver<nostr::Event>> control_rx;
  HandledControlFrames handled_control;
  std::optional<rt::JoinHandle<void>> publisher_task;
  std::vector<filter::SubscriptionRule> rules;
  std::set<platform::uuid::Uuid> subscribed_channels;
  std::set<platform::uuid::Uuid> removed_channels;
  std::string start_nonce;
  std::optional<queue::EventQueue> queue;
  std::optional<pool::ChannelInfoResolver> resolver;
  std::shared_ptr<const pool::PromptContext> context;
  pool::SeenMarks seen_marks;
  TypingScopes typing_scopes;
  std::map<platform::uuid::Uuid, std::uint64_t> membership_newest;
  SeenIds membership_seen;
  // Membership notices addressed to the agent that came while the relay's
  // key was still being looked up: only the key can tell the relay's own
  // from a stranger's, so they wait for the lookup's end (nothing else does).
  std::vector<relay::TwEvent> held_membership;
  std::vector<pool::SlotCircuit> circuits;
  bool heartbeat_in_flight = false;
  pool::Instant last_activity{};
  pool::Instant last_maintenance{};
  std::optional<rt::JoinHandle<void>> presence_task;
  std::optional<rt::Sender<pool::RespawnResult>> respawn_tx;
  std::optional<rt::Receiver<pool::RespawnResult>> respawn_rx;
  std::unique_ptr<rt::TaskSet<void>> respawn_tasks;
  std::optional<rt::Sender<pool::WakeResult>> wake_tx;
  std::optional<rt::Receiver<pool::WakeResult>> wake_rx;
  std::unique_ptr<rt::TaskSet<void>> wake_tasks;
  std::optional<rt::Sender<pool::SteerAckEvent>> ack_tx;
  std::optional<rt::Receiver<pool::SteerAckEvent>> ack_rx;
  bool had_flushable = false;
  // Set when the loop ends because the service can no longer serve (every
  // agent dead, the relay task gone): the run then ends in failure, so a
  // supervisor restarts the harness rather than taking it for a clean stop.
  std::optional<TopError> cannot_serve;
  // The mentions an earlier stop left waiting: where this agent's file is
  // (none without a usable state folder, with the reason), the file read
  // back (its entries fed into the queue channel by channel, in the file's
  // order, as the queue has room), the ids read back (their relay copies
  // are not taken twice) and those fed into the queue: the file goes once
  // none of them waits any longer.
  std::optional<std::filesystem::path> waiting_path;
  std::string no_waiting_file = "no state folder";
  // The owner's "!shutdown" that stops this run, and the one that stopped
  // the run before it (read back from the waiting file).
  std::optional<std::string> shutdown_event;
  std::optional<std::string> ignored_shutdown;
  struct Restore {
    std::shared_ptr<const waiting::Reader> reader;
    std::map<platform::uuid::Uuid, std::deque<waiting::Entry>> pending;
    // Per channel, the entry admitted whose scope had no room: the channel's
    // next ones wait behind it.
    std::map<platform::uuid::Uuid, std::pair<scope::SessionScope, NormalListenerIngress>> blocked;
    bool announced = false;
    bool removing = false;  // everything was prompted: the file goes
  };
  std::optional<Restore> restore;
  std::set<std::string> restored_ids;
  std::set<std::string> restored_fed;
  // Events admitted that the full queue handed back to the relay task, by
  // id, until one of them is queued or held: a stop keeps them with the
  // rest, whether or not the relay would still give them again.
  // In the order they were handed back.
  std::map<std::uint64_t, std::pair<platform::uuid::Uuid, nostr::Event>> handed_back;
  std::map<std::string, std::uint64_t> handed_back_ids;
  std::uint64_t handed_back_next = 0;
  bool handed_back_full_said = false;
  void forget_handed_back(const std::string& id) {
    if (auto it = handed_back_ids.find(id); it != handed_back_ids.end()) {
      handed_back.erase(it->second);
      handed_back_ids.erase(it);
    }
  }
  std::optional<rt::JoinHandle<void>> waiting_write;

  rt::Clock& clock() { return *options.clock; }

  ResultHandling result_handling() {
    return ResultHandling{executor,         heartbeat_in_flight, removed_channels, circuits, *respawn_tx,
                          *respawn_tasks,   observer,            rest,             options.clock};
  }

  void dispatch() {
    if (!pool_ready) return;
    for (auto& entry : dispatch_pending(pool, *queue, context, last_activity, observer)) {
      typing_scopes.insert_or_assign(entry.scope, entry.thread);
    }
    check_restore_done();
  }

  void lifecycle_frame(std::string_view state, std::optional<std::string> error = std::nullopt) {
    emit_runtime_lifecycle(observer, start_nonce, agent_hex, config.relay_url, state, std::move(error));
  }

  rt::asio::awaitable<std::expected<void, TopError>> start(rt::OneshotSender<bool>& started);
  rt::asio::awaitable<void> main_loop();
  rt::asio::awaitable<bool> handle_relay_item(relay::EventItem item);
  // The gate, the rules and the scope of an event that is no command: the
  // scope and what the queue takes, or nothing when it is not admitted.
  rt::asio::awaitable<std::optional<std::pair<scope::SessionScope, NormalListenerIngress>>> admit(relay::TwEvent event);
  rt::asio::awaitable<void> read_waiting_mentions();
  rt::asio::awaitable<void> feed_restored();
  void check_restore_done();
  rt::asio::awaitable<void> keep_waiting_mentions(std::vector<std::pair<platform::uuid::Uuid, nostr::Event>> waiting);
  // `arriving`: a new event, which the multiple-event policy may steer into
  // its scope's running turn; a mention an earlier stop left waiting is
  // only queued, behind the older ones of its channel.
  void take_ingress(const scope::SessionScope& scope, NormalListenerIngress ingress, bool arriving = true);
  // An admitted event whose scope's queue is full: it waits here until its
  // scope has made room. The loop goes on reading relay events meanwhile, so
  // the owner's commands and membership notices are acted on at once; an
  // event it cannot queue (of the held scope, or of another full one) is
  // handed back to the relay task, which reads it again later from its
  // store (the overflow replay, held back until this event is taken). So a
  // burst larger than the caps (a catch-up after an outage) loses nothing.
  std::optional<std::pair<scope::SessionScope, NormalListenerIngress>> held_ingress;
  // The replays wait past the held event's release, until its scope has
  // room for half its cap: let go at once, a replay would fill the last
  // slots and hand most of what it brings back again.
  std::optional<scope::SessionScope> replays_held_for;
  rt::asio::awaitable<void> hold_ingress(const scope::SessionScope& scope, NormalListenerIngress ingress);
  rt::asio::awaitable<void> release_held_ingress();
  rt::asio::awaitable<void> release_replays_when_room();
  rt::asio::awaitable<void> handle_membership(const relay::TwEvent& event);
  rt::asio::awaitable<void> judge_membership(const relay::TwEvent& event);
  rt::asio::awaitable<void> take_held_membership();
  // Steer acknowledgements not yet read (at a stop: no fallback cancels a turn).
  void apply_steer_acks(bool fall_back = true);
  rt::asio::awaitable<void> handle_owner_scope_command(const relay::TwEvent& event, bool rotate);
  void start_wake_if_needed();
  void maintenance();
  void on_respawn_results();
  rt::asio::awaitable<void> shutdown_sequence();
};

rt::asio::awaitable<std::expected<void, TopError>> Service::start(rt::OneshotSender<bool>& started) {
  // 0: what an earlier stop left waiting, taken once the loop runs.
  co_await read_waiting_mentions();
  // 1-3: the git environment, the agents' environment, the summary.
  std::string exe = options.executable;
  if (exe.empty()) {
    // The small tw-harness front beside this program runs git's helpers
    // without loading the service's libraries; this program when there is
    // none (it answers to those names too).
    if (auto front = platform::process::companion("tw-harness")) {
      exe = *front;
    } else {
      std::error_code ec;
      exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
      if (ec) co_return std::unexpected(TopError{"failed to resolve the program path", {ec.message()}});
    }
  }
  auto installed = git::GitEnvironment::install(config.keys, config.relay_url, exe, options.env);
  if (!installed) co_return std::unexpected(TopError{installed.error(), {}});
  git_env.emplace(std::move(*installed));
  std::erase_if(config.agent_env, [](const auto& e) { return git::is_managed_env(e.first); });
  for (const auto& e : git_env->entries()) config.agent_env.push_back(e);
  log::info(kTarget, "tw-harness starting: " + config.summary());

  // 4: the observer.
  if (config.relay_observer) {
    observer = observer::ObserverHandle::in_process(clock());
    observer->emit("harness_started", std::nullopt, observer::ObserverContext{},
                   json{{"agentArgs", config.agent_args},
                        {"agentCommand", config.agent_command},
                        {"parallelism", config.agents},
                        {"relayObserver", true},
                        {"relayUrl", config.relay_url}});
  }

  // 5: the pool.
  startup_settings = pool::PoolStartup::from_config(config, observer);
  if (config.lazy_pool) {
    pool = pool::AgentPool::from_slots(executor, std::vector<std::optional<pool::OwnedAgent>>(config.agents));
  } else {
    auto ready = co_await pool::initialize_agent_pool(startup_settings, &shutdown_rx);
    if (!ready) co_return std::unexpected(TopError{ready.error(), {}});
    pool = std::move(*ready);
    pool_ready = true;
  }

  // 6-9: watermark, relay connection.
  std::uint64_t watermark = unix_seconds(clock());
  if (config.replay_floor) {
    watermark = startup_watermark(watermark, config.replay_floor);
    log::info(kTarget, "applying replay floor to startup watermark",
              {{"floor", std::to_string(*config.replay_floor)}, {"startup_watermark", std::to_string(watermark)}});
  }
  agent_hex = config.keys.public_key_hex();
  std::optional<relay::OwnerAttestation> auth_tag;
  if (auto text = options.env("TW_AUTH_TAG"); text && !text->empty() && platform::utf8::is_valid(*text)) {
    if (auto parsed = tw_sdk::nip_oa::parse_auth_tag_fields(*text)) auth_tag = std::move(*parsed);
  }
  auto connect = options.connect_relay ? options.connect_relay
                                       : decltype(options.connect_relay)(&relay::HarnessRelay::connect);
  auto connected = co_await connect(config.relay_url, agent_hex, config.keys, auth_tag, options.relay);
  if (!connected) co_return std::unexpected(TopError{"relay connect error: " + connected.error().message(), {}});
  relay.emplace(std::move(*connected));
  if (auto r = co_await relay->set_startup_watermark(watermark); !r) {
    log::warn(kTarget, "failed to set startup watermark: " + platform::log::peer_text(r.error().message()));
  }
  log::info(kTarget, "connected to relay at " + config.relay_url);

  // 10-12: author gate, membership, owner.
  rest.emplace(relay->rest_client());
  gate.emplace(co_await inbound_author_gate::InboundAuthorGate::connect(*rest, agent_hex, "startup", clock()));
  if (auto r = co_await relay->subscribe_membership_notifications(); !r) {
    co_return std::unexpected(TopError{"membership notification subscribe error: " + r.error().message(), {}});
  }
  log::info(kTarget, "subscribed to membership notifications");
  owner = resolve_agent_owner(config, options.env);
  if (owner) {
    log::info(kTarget, "agent owner: " + *owner);
  } else {
    log::info(kTarget, "no agent owner configured");
    if (config.respond_to == config::RespondTo::OwnerOnly) {
      log::warn(kTarget,
                "respond-to=owner-only but no owner is set: all events will be dropped. Set TW_AUTH_TAG or "
                "--agent-owner, or use --respond-to=anyone.");
    } else if (config.respond_to == config::RespondTo::Allowlist) {
      log::warn(kTarget,
                "respond-to=allowlist but no owner is set: allowlisted pubkeys will still be accepted, but "
                "owner-based matching is unavailable until owner is resolved.");
    }
  }
  owners.emplace(owner);

  // 13: the relay observer and its control subscription.
  std::optional<nostr::PublicKey> owner_key;
  if (owner) {
    if (auto k = nostr::PublicKey::from_hex(*owner)) owner_key = *k;
  }
  bool relay_observer = false;
  if (observer) {
    if (!owner) {
      log::warn(kTarget,
                "relay observer requested but no agent owner was resolved at startup; observer frames will not be "
                "published");
    } else if (!owner_key) {
      log::warn(kTarget, "relay observer disabled: invalid owner pubkey: " + nostr::PublicKey::from_hex(*owner).error().message());
    } else {
      if (auto r = co_await relay->subscribe_observer_control(); !r) {
        co_return std::unexpected(TopError{"observer control subscribe error: " + r.error().message(), {}});
      }
      control_rx = relay->take_control_rx();
      relay_observer = true;
      log::info(kTarget, "relay observer enabled");
    }
  }

  // 14-16: channels and their subscriptions.
  auto discovered = co_await relay->discover_channels();
  if (!discovered) co_return std::unexpected(TopError{"channel discovery error: " + discovered.error().message(), {}});
  log::info(kTarget, "discovered " + std::to_string(discovered->size()) + " channel(s)");
  if (config.subscribe == config::SubscribeMode::Config) {
    auto loaded = config::load_rules(config.config);
    if (!loaded) co_return std::unexpected(TopError{loaded.error().message(), {}});
    rules = std::move(*loaded);
  } else {
    filter::SubscriptionRule rule;
    if (config.subscribe == config::SubscribeMode::All) {
      rule.name = "all";
      rule.kinds = config.kinds.value_or(std::vector<std::uint32_t>{});
    } else {
      rule.name = "mentions";
      rule.kinds = config.kinds.value_or(
          std::vector<std::uint32_t>(std::begin(config::kDefaultMentionKinds), std::end(config::kDefaultMentionKinds)));
      rule.require_mention = !config.no_mention_filter;
      rule.prompt_tag = "@mention";
    }
    rules.push_back(std::move(rule));
  }
  std::vector<platform::uuid::Uuid> ids;
  for (const auto& [id, facts] : *discovered) ids.push_back(id);
  auto filters = config::resolve_channel_filters(config, ids, rules);
  if (filters.empty()) log::warn(kTarget, "no channel subscriptions resolved: agent will sit idle");
  for (auto& [channel, filter] : filters) {
    if (auto r = co_await relay->subscribe_channel(channel, filter); r) {
      subscribed_channels.insert(channel);
      log::info(kTarget, "subscribed to channel " + channel.to_string());
    } else {
      log::warn(kTarget, "failed to subscribe to channel " + channel.to_string() + ": " + platform::log::peer_text(r.error().message()));
    }
  }

  // 17-21: publisher, nonce, queue, presence, lifecycle.
  if (relay_observer) {
    publisher_task.emplace(spawn_relay_observer_publisher(executor, *observer, relay->event_publisher(), config.keys,
                                                          *owner_key, clock()));
  }
  start_nonce = read_start_nonce(options.env);
  queue.emplace(config.dedup, std::chrono::seconds(config.max_turn_duration), clock());
  if (config.presence) {
    auto r = co_await publish_presence(relay->event_publisher(), config.keys, options.clock, "online");
    if (r) {
      log::info(kTarget, "presence set to online");
    } else {
      log::warn(kTarget, "failed to set initial presence: " + platform::log::peer_text(r.error()));
    }
  }
  if (config.lazy_pool) lifecycle_frame("listening");

  // 22-26: working directory, MCP servers, base prompt, prompt context.
  auto cwd = current_working_directory();
  if (!cwd) co_return std::unexpected(cwd.error());
  resolver.emplace(*discovered, *rest, clock());
  auto ctx = std::make_shared<pool::PromptContext>(pool::PromptContext{.rest = *rest, .keys = config.keys});
  ctx->mcp_servers = build_mcp_servers(config, options.env);
  ctx->channel_info_resolver = *resolver;
  ctx->base_section = pool::resolve_base_prompt(config.no_base_prompt, config.base_prompt, config.session_policy);
  ctx->agent_instructions = config.system_prompt;
  ctx->team_instructions = config.team_instructions;
  ctx->initial_message = config.initial_message;
  ctx->heartbeat_prompt = config.heartbeat_prompt;
  ctx->idle_timeout = std::chrono::seconds(config.idle_timeout);
  ctx->max_turn_duration = std::chrono::seconds(config.max_turn_duration);
  ctx->turn_liveness = std::chrono::seconds(config.turn_liveness_secs);
  ctx->dedup_mode = config.dedup;
  ctx->owner_pubkey = owner_key;
  ctx->context_message_limit = config.context_message_limit;
  ctx->max_turns_per_session = config.max_turns_per_session;
  ctx->memory = config.memory;
  ctx->cwd = *cwd;
  ctx->session_title = config.session_title;
  ctx->permission_mode = config.permission_mode;
  ctx->relay_url = config.relay_url;
  ctx->agent_identity = config::normalize_agent_command_identity(config.agent_command);
  ctx->clock = options.clock;
  ctx->marks_socket = relay->event_publisher();
  ctx->marks_in_flight = std::make_shared<platform::rt::Semaphore>(pool::kMarksInFlight);
  context = std::move(ctx);
  seen_marks = pool::SeenMarks(executor, pool::reaction_client(*context));
  if (!config.memory) {
    log::info(kTarget, "NIP-AE core memory injection disabled (re-enable by removing --no-memory / TW_ACP_NO_MEMORY)");
  }

  // 27-28: channels of the loop, then the start-up signal.
  auto [rtx, rrx] = rt::channel<pool::RespawnResult>(std::max<std::uint32_t>(config.agents, 1));
  respawn_tx.emplace(std::move(rtx));
  respawn_rx.emplace(std::move(rrx));
  respawn_tasks = std::make_unique<rt::TaskSet<void>>(executor);
  auto [wtx, wrx] = rt::channel<pool::WakeResult>(1);
  wake_tx.emplace(std::move(wtx));
  wake_rx.emplace(std::move(wrx));
  wake_tasks = std::make_unique<rt::TaskSet<void>>(executor);
  auto [atx, arx] = rt::unbounded_channel<pool::SteerAckEvent>();
  ack_tx.emplace(std::move(atx));
  ack_rx.emplace(std::move(arx));
  last_activity = clock().now();
  last_maintenance = clock().now();
  circuits.resize(config.agents);
  (void)started.send(true);
  co_return std::expected<void, TopError>{};
}


rt::asio::awaitable<void> Service::main_loop() {
  std::optional<rt::Interval> heartbeat, presence, typing, inactivity;
  if (config.heartbeat_interval > 0) {
    heartbeat.emplace(clock(), std::chrono::seconds(config.heartbeat_interval), rt::FirstTick::AfterPeriod);
  }
  if (config.presence) presence.emplace(clock(), std::chrono::seconds(60), rt::FirstTick::AfterPeriod);
  if (config.typing) typing.emplace(clock(), std::chrono::seconds(3), rt::FirstTick::AfterPeriod);
  if (config.exit_after_inactivity > 0) {
    const auto period = std::min<std::uint64_t>(config.exit_after_inactivity, 30);
    inactivity.emplace(clock(), std::chrono::seconds(period), rt::FirstTick::AfterPeriod);
  }
  std::optional<rt::Interval> idle_pool;
  if (config.lazy_pool && config.idle_pool_sleep > 0) {
    const auto period = std::min<std::uint64_t>(config.idle_pool_sleep, 30);
    idle_pool.emplace(clock(), std::chrono::seconds(period), rt::FirstTick::AfterPeriod);
  }
  const rt::Source disabled = rt::when(false, rt::never_source());
  auto interval_source = [&](std::optional<rt::Interval>& i) {
    return i ? rt::deadline_source(clock(), i->deadline()) : disabled;
  };
  for (;;) {
    co_await feed_restored();
    co_await take_held_membership();
    if (held_ingress && queue->has_room(held_ingress->first)) {
      auto held = std::move(*held_ingress);
      co_await release_held_ingress();
      take_ingress(held.first, std::move(held.second));
    }
    co_await release_replays_when_room();
    // Events a queue cap dropped will never be prompted: their seen marks go,
    // as do those of work the owner cancelled.
    seen_marks.remove(queue->take_cap_dropped());
    seen_marks.remove(std::exchange(pool.dropped_unanswered, {}));
    start_wake_if_needed();
    if (pool_ready && clock().now() - last_maintenance >= kMaintenancePeriod) maintenance();
    on_respawn_results();
    // Sessions the harness dropped are closed on agents that sit idle (the
    // dispatch before has taken those with work); a thread session unused
    // for an hour is dropped first.
    std::optional<rt::Clock::time_point> idle_sessions_at;
    if (pool_ready) {
      pool::drop_idle_thread_sessions(pool, clock().now(), pool::kThreadSessionIdleLimit);
      pool::start_session_closes(pool);
      idle_sessions_at = pool::next_idle_thread_session_deadline(pool, pool::kThreadSessionIdleLimit);
    }

    // Holds of scopes whose busy owner has no more work for them end here.
    std::erase_if(pool.held_scopes, [&](const auto& held) { return !queue->has_pending_scope(held.first); });
    const auto hold_deadline = pool_ready ? pool.next_hold_deadline(kBusyOwnerHoldTimeout) : std::nullopt;
    // A batch requeued after a failed turn waits out its backoff; when it
    // passes nothing else need wake the loop, so its end is a dispatch time too.
    const auto retry_at = pool_ready ? queue->next_retry_at() : std::nullopt;
    std::optional<rt::Clock::time_point> dispatch_at = hold_deadline;
    if (retry_at && (!dispatch_at || *retry_at < *dispatch_at)) dispatch_at = retry_at;
    const auto* failed = std::get_if<pool_lifecycle::Failed>(&lifecycle.state());

    std::vector<rt::Source> sources;
    sources.push_back(rt::when(pool_ready, rt::ready_source(pool.result_rx)));                       // 0
    sources.push_back(pool.tasks ? rt::join_source(*pool.tasks) : disabled);                         // 1
    sources.push_back(rt::ready_source(*ack_rx));                                                    // 2
    sources.push_back(rt::when(config.lazy_pool && !pool_ready, rt::ready_source(*wake_rx)));        // 3
    sources.push_back(failed && had_flushable ? rt::deadline_source(clock(), failed->retry_at) : disabled);  // 4
    sources.push_back(dispatch_at ? rt::deadline_source(clock(), *dispatch_at) : disabled);          // 5
    sources.push_back(rt::join_source(*wake_tasks));                                                 // 6
    sources.push_back(control_rx ? rt::ready_source(*control_rx) : disabled);                        // 7
    sources.push_back(rt::ready_source(relay->events()));                                            // 8
    sources.push_back(interval_source(inactivity));                                                  // 9
    sources.push_back(interval_source(idle_pool));                                                   // 10
    sources.push_back(interval_source(heartbeat));                                                   // 11
    sources.push_back(interval_source(presence));                                                    // 12
    sources.push_back(interval_source(typing));                                                      // 13
    sources.push_back(rt::ready_source(shutdown_rx));                                                // 14
    // A respawn's result only wakes the loop: the next turn's housekeeping
    // takes the agent back, at once rather than at some later wake-up.
    sources.push_back(rt::ready_source(*respawn_rx));                                                // 15
    // An idle thread session's hour is up: the next turn of the loop drops it.
    sources.push_back(idle_sessions_at ? rt::deadline_source(clock(), *idle_sessions_at) : disabled);  // 16
    // The relay's key came (or its lookup failed): the next turn of the loop
    // judges the membership notices that waited for it.
    sources.push_back(rt::when(!held_membership.empty(), gate->lookup_end_source()));            // 17
    const std::size_t chosen = co_await rt::select(std::move(sources));
    switch (chosen) {
      case 0: {
        auto result = pool.result_rx_try_recv();
        if (!result) {
          log::info(kTarget, "result channel closed: exiting main loop");
          cannot_serve = TopError{"result channel closed: cannot continue", {}};
          co_return;
        }
        if (auto* scope = std::get_if<scope::SessionScope>(&result->source)) {
          typing_scopes.erase(*scope);
          // The idle bounds count from the end of the last turn.
          last_activity = clock().now();
        }
        // A turn acknowledges its steers before it ends: those on their way
        // are applied first, so the turn's result knows every steer it took.
        apply_steer_acks();
        auto handling = result_handling();
        if (handle_prompt_result(pool, *queue, config, std::move(*result), handling) ||
            drain_ready_join_results(pool, *queue, config, typing_scopes, handling)) {
          cannot_serve = TopError{std::string(kAllAgentsDead), {}};
          co_return;
        }
        dispatch();
        break;
      }
      case 1: {
        auto joined = pool.tasks->try_join_next();
        if (!joined || joined->result) break;
        log::error(kTarget, "agent task panicked: " + platform::log::peer_text(joined->result.error().message()));
        last_activity = clock().now();
        auto handling = result_handling();
        recover_panicked_agent(pool, *queue, config, joined->result.error(), typing_scopes, handling);
        if (all_agents_dead(pool, circuits)) {
          log::error(kTarget, "all agents dead: exiting");
          cannot_serve = TopError{std::string(kAllAgentsDead), {}};
          co_return;
        }
        dispatch();
        break;
      }
      case 2: {
        apply_steer_acks();
        dispatch();
        break;
      }
      case 3: {
        auto woken = wake_rx->try_recv();
        if (!woken) break;
        const std::uint32_t attempt = woken->attempt;
        std::string error = woken->result ? std::string() : woken->result.error();
        auto accepted = lifecycle.complete_wake(attempt, std::move(woken->result), clock().now());
        if (!accepted) {
          log::warn(kTarget, "discarding stale pool wake result",
                    {{"attempt", std::to_string(attempt)}, {"error", accepted.error()}});
          break;
        }
        if (auto* ready = std::get_if<pool_lifecycle::Ready<pool::AgentPool>>(&lifecycle.state())) {
          // The models the owner chose per channel outlive the pool's agents.
          auto channel_models = std::move(pool.channel_models);
          pool = std::move(ready->pool);
          pool.channel_models = std::move(channel_models);
          pool_ready = true;
          lifecycle_frame("ready");
          dispatch();
        } else {
          lifecycle_frame("failed", error);
        }
        break;
      }
      case 6: {
        auto joined = wake_tasks->try_join_next();
        if (!joined || joined->result) break;
        if (std::holds_alternative<pool_lifecycle::Waking>(lifecycle.state())) {
          const auto attempt = std::get<pool_lifecycle::Waking>(lifecycle.state()).attempt;
          std::string text = "pool wake task failed: " + joined->result.error().message();
          if (lifecycle.complete_wake(attempt, std::unexpected(text), clock().now())) lifecycle_frame("failed", text);
        }
        break;
      }
      case 7: {
        auto frame = control_rx->try_recv();
        if (!frame) {
          log::warn(kTarget, "relay observer control channel closed");
          control_rx.reset();
          break;
        }
        if (!owner) {
          log::warn(kTarget, "observer control frame received but no owner resolved: dropping");
          break;
        }
        handle_relay_observer_control_event(executor, config.keys, std::move(*frame), pool, observer, *owner,
                                            handled_control, relay->event_publisher(), clock());
        // A cancel of a waiting merged re-prompt takes its events out now.
        pool.drop_cancelled_work(*queue);
        break;
      }
      case 8: {
        auto item = relay->events().try_recv();
        relay::EventItem next;
        if (item) next = std::move(*item);
        if (!co_await handle_relay_item(std::move(next))) co_return;
        break;
      }
      case 9: {
        (void)inactivity->try_tick();
        const auto idle = clock().now() - last_activity;
        // A batch waiting out its retry backoff is work not yet done.
        if (queue->in_flight_count() > 0 || heartbeat_in_flight || queue->has_undispatched_work() ||
            idle < std::chrono::seconds(config.exit_after_inactivity)) {
          break;
        }
        log::info(kTarget, "inactivity bound reached: exiting gracefully",
                  {{"inactivity_seconds", std::to_string(config.exit_after_inactivity)}});
        shutdown_tx.send(true);
        break;
      }
      case 4:  // the wake retry time: the next turn's step 1 starts the wake
        break;
      case 5:
        dispatch();
        break;
      case 10: {
        (void)idle_pool->try_tick();
        bool respawning = false;
        for (const auto& c : circuits) respawning = respawning || c.respawn_pending;
        const bool idle = wake_tasks->empty() && !respawning && pool_ready && (!pool.tasks || pool.tasks->empty()) &&
                          !queue->has_undispatched_work() && queue->in_flight_count() == 0 && !heartbeat_in_flight &&
                          clock().now() - last_activity >= std::chrono::seconds(config.idle_pool_sleep);
        if (!idle) break;
        log::info(kTarget, "idle pool sleep bound reached: tearing pool back to lazy state",
                  {{"idle_pool_sleep_seconds", std::to_string(config.idle_pool_sleep)}});
        co_await pool::shutdown_agent_pool(pool);
        auto channel_models = std::move(pool.channel_models);
        pool = pool::AgentPool::from_slots(executor, std::vector<std::optional<pool::OwnedAgent>>(config.agents));
        pool.channel_models = std::move(channel_models);
        pool_ready = false;
        lifecycle.set(pool_lifecycle::Asleep{});
        last_activity = clock().now();
        lifecycle_frame("listening");
        break;
      }
      case 11: {
        (void)heartbeat->try_tick();
        for (auto& entry : heartbeat_tick(pool_ready, pool_ready ? &pool : nullptr, *queue, context, last_activity,
                                          observer, heartbeat_in_flight)) {
          typing_scopes.insert_or_assign(entry.scope, entry.thread);
        }
        break;
      }
      case 12: {
        (void)presence->try_tick();
        if (presence_task) co_await presence_task->abort();
        auto publisher = relay->event_publisher();
        presence_task.emplace(rt::spawn(executor, [](relay::RelayEventPublisher p, nostr::SecretKey keys,
                                                     rt::Clock* c) -> rt::asio::awaitable<void> {
          auto r = co_await publish_presence(std::move(p), std::move(keys), c, "online");
          if (!r) log::warn(kTarget, "presence heartbeat failed: " + platform::log::peer_text(r.error()));
        }(std::move(publisher), config.keys, options.clock)));
        break;
      }
      case 13: {
        (void)typing->try_tick();
        for (const auto& [scope, thread] : typing_scopes) {
          auto event = relay->build_typing_event(scope.channel_id(), thread.root, thread.parent);
          if (!event) continue;
          if (auto r = relay->try_publish_event(std::move(*event)); !r) {
            log::debug(kTarget,
                       "typing indicator dropped for " + scope.channel_id().to_string() + ": " + platform::log::peer_text(r.error().message()));
          }
        }
        break;
      }
      case 14:
        log::info(kTarget, "shutting down");
        co_return;
      case 15:
      case 16:
      case 17:
        break;
      default:
        co_return;
    }
  }
}

void Service::apply_steer_acks(bool fall_back) {
  while (auto ack = ack_rx->try_recv())
    apply_steer_ack(std::move(*ack), *queue, pool, config.max_turn_duration, executor, *context, fall_back);
}

void Service::start_wake_if_needed() {
  if (!config.lazy_pool || pool_ready) return;
  had_flushable = queue->has_flushable_work();
  if (!had_flushable) return;
  std::uint32_t attempt = 0;
  if (std::holds_alternative<pool_lifecycle::Asleep>(lifecycle.state())) {
    attempt = 1;
  } else if (auto* failed = std::get_if<pool_lifecycle::Failed>(&lifecycle.state())) {
    if (clock().now() < failed->retry_at) return;
    attempt = failed->attempt == UINT32_MAX ? failed->attempt : failed->attempt + 1;
  } else {
    return;
  }
  lifecycle.set(pool_lifecycle::Waking{attempt});
  lifecycle_frame("waking");
  wake_tasks->spawn(pool::wake_task(attempt, startup_settings, shutdown_rx, *wake_tx));
}

void Service::maintenance() {
  const auto now = clock().now();
  last_maintenance = now;
  queue->compact_expired_state();
  // Slots left empty (a respawn that failed, a circuit that was open) get a
  // background respawn; one whose circuit is still open waits its turn.
  std::set<std::uint32_t> checked_out;
  for (const auto& [id, meta] : pool.task_meta) checked_out.insert(meta.slot);
  const auto settings = pool::RespawnSettings::from_config(config);
  for (std::uint32_t index = 0; index < pool.slots.size() && index < circuits.size(); ++index) {
    auto& circuit = circuits[index];
    if (pool.slots[index] || checked_out.contains(index) || circuit.respawn_pending) continue;
    if (circuit.open_until()) {
      if (now < *circuit.open_until()) continue;
      circuit.half_open(now);
    }
    log::info(kTarget, "slot refill: spawning background respawn", {{"agent", std::to_string(index)}});
    pool::start_background_respawn(settings, index, std::chrono::nanoseconds(0), clock(), circuit, *respawn_tx,
                                   *respawn_tasks, observer);
  }
  if (queue->has_flushable_work()) dispatch();
}

void Service::on_respawn_results() {
  bool refilled = false;
  while (auto r = respawn_rx->try_recv()) {
    auto& circuit = circuits.at(r->slot);
    circuit.respawn_pending = false;
    if (!r->result) {
      circuit.reopen(clock().now());
      log::warn(kTarget, "respawn failed: " + platform::log::peer_text(r->result.error()) + ": circuit re-opened",
                {{"agent", std::to_string(r->slot)}});
      continue;
    }
    pool.return_agent(pool::make_owned_agent(std::move(*r->result), r->slot, config.model, config.effort_level));
    log::info(kTarget, "respawn complete", {{"agent", std::to_string(r->slot)}});
    refilled = true;
  }
  while (respawn_tasks->try_join_next()) {
  }
  if (refilled) dispatch();
}

rt::asio::awaitable<bool> Service::handle_relay_item(relay::EventItem item) {
  if (!item) {
    log::warn(kTarget, "relay event stream ended: requesting reconnect");
    if (auto r = co_await relay->reconnect(); !r) {
      log::error(kTarget, "relay background task is gone: " + platform::log::peer_text(r.error().message()) + ": exiting");
      cannot_serve = TopError{"relay background task is gone: " + r.error().message(), {}};
      co_await clock().sleep_for(std::chrono::seconds(1));
      co_return false;
    }
    co_return true;
  }
  relay::TwEvent event = std::move(*item);
  // A mention an earlier stop kept is taken from its file only.
  if (restored_ids.contains(event.event.id)) {
    log::debug(kTarget, "dropping a mention already read back from the waiting file",
               {{"channel_id", event.channel_id.to_string()}, {"event_id", event.event.id}});
    co_return true;
  }
  if (event.event.kind == 44100 || event.event.kind == 44101) {
    co_await handle_membership(event);
    co_return true;
  }
  if (config.ignore_self && event.event.pubkey == agent_hex) {
    log::debug(kTarget, "dropping self-authored event", {{"channel_id", event.channel_id.to_string()}});
    co_return true;
  }
  const bool from_owner = owner && *owner == event.event.pubkey;
  if (from_owner && is_owner_control_command(event.event, event.event.kind, "!shutdown", agent_hex)) {
    // The catch-up after a start reads the seconds before it: the shutdown
    // that stopped the run before (its id kept at that stop) is not obeyed again.
    if (ignored_shutdown && *ignored_shutdown == event.event.id) {
      log::info(kTarget, "ignoring a shutdown command posted before this start",
                {{"channel_id", event.channel_id.to_string()}, {"event_id", event.event.id}});
      co_return true;
    }
    log::info(kTarget, "shutdown command from owner: exiting gracefully",
              {{"channel_id", event.channel_id.to_string()}, {"sender", event.event.pubkey}});
    shutdown_event = event.event.id;
    shutdown_tx.send(true);
    co_return true;
  }
  if (from_owner && is_owner_control_command(event.event, event.event.kind, "!cancel", agent_hex)) {
    co_await handle_owner_scope_command(event, false);
    co_return true;
  }
  if (from_owner && is_owner_control_command(event.event, event.event.kind, "!rotate", agent_hex)) {
    co_await handle_owner_scope_command(event, true);
    co_return true;
  }
  // Whatever comes of it, an event handed back earlier is here again.
  forget_handed_back(event.event.id);
  auto admitted = co_await admit(std::move(event));
  if (!admitted) co_return true;
  const scope::SessionScope& scope = admitted->first;
  NormalListenerIngress& ingress = admitted->second;
  // Nothing of the held event's scope goes before it.
  if (held_ingress && (held_ingress->first == scope || !queue->has_room(scope))) {
    log::debug(kTarget, "event cannot be queued while one is held: handed back to the relay",
               {{"channel_id", ingress.event.channel_id.to_string()}, {"scope", scope.telemetry_label()}});
    if (handed_back.size() < waiting::kKeptMentions) {
      handed_back_ids[ingress.event.event.id] = ++handed_back_next;
      handed_back.emplace(handed_back_next, std::make_pair(ingress.event.channel_id, ingress.event.event));
    } else if (!std::exchange(handed_back_full_said, true)) {
      log::warn(kTarget, "more events handed back to the relay than a stop keeps: a stop leaves the rest to the relay",
                {{"channel_id", ingress.event.channel_id.to_string()}, {"event_id", ingress.event.event.id}});
    }
    if (auto r = co_await relay->hand_back(ingress.event); !r) {
      log::warn(kTarget, "failed to hand an event back to the relay: " + platform::log::peer_text(r.error().message()));
    }
    co_return true;
  }
  if (!queue->has_room(scope)) {
    co_await hold_ingress(scope, std::move(ingress));
    co_return true;
  }
  take_ingress(scope, std::move(ingress));
  co_return true;
}

rt::asio::awaitable<std::optional<std::pair<scope::SessionScope, NormalListenerIngress>>> Service::admit(
    relay::TwEvent event) {
  auto admitted = co_await gate->authorize_listener_event(std::move(event), config.respond_to,
                                                          config.respond_to_allowlist, *owners, *resolver, *rest);
  if (!admitted) co_return std::nullopt;
  auto tag = co_await filter::match_event(rules, admitted->event.event, admitted->event.channel_id, agent_hex);
  if (!tag) {
    log::debug(kTarget, "authorized event matched no rule: dropping");
    co_return std::nullopt;
  }
  const bool dm = co_await is_dm_channel(*resolver, admitted->event.channel_id);
  auto scope = scope::SessionScope::derive(config.session_policy, admitted->event.channel_id, dm, admitted->event.event);
  {
    const std::string* root = scope.root_event_id();
    log::debug(kTarget, "admitted event: resolved session scope",
               {{"channel_id", admitted->event.channel_id.to_string()},
                {"scope", scope.telemetry_label()},
                {"thread_scoped", scope.is_thread() ? "true" : "false"},
                {"thread_root", root ? *root : std::string()},
                {"policy", std::string(scope::to_string(config.session_policy))}});
  }
  auto reply_thread = reply_thread_of(config.session_policy, dm, admitted->event.event);
  std::optional<std::pair<scope::SessionScope, NormalListenerIngress>> out;
  out.emplace(std::move(scope), NormalListenerIngress{std::move(admitted->event), std::move(admitted->effective_author),
                                                      std::move(*tag), std::move(reply_thread)});
  co_return out;
}

rt::asio::awaitable<void> Service::hold_ingress(const scope::SessionScope& scope, NormalListenerIngress ingress) {
  log::debug(kTarget, "scope queue full: holding the event until its scope has room",
             {{"channel_id", ingress.event.channel_id.to_string()}, {"scope", scope.telemetry_label()}});
  held_ingress.emplace(scope, std::move(ingress));
  const bool held_already = replays_held_for.has_value();
  replays_held_for = scope;
  if (held_already) co_return;
  if (auto r = co_await relay->hold_replays(true); !r) {
    log::warn(kTarget, "failed to hold the relay's replays: " + platform::log::peer_text(r.error().message()));
  }
}

rt::asio::awaitable<void> Service::release_held_ingress() {
  held_ingress.reset();
  co_await release_replays_when_room();
}

rt::asio::awaitable<void> Service::release_replays_when_room() {
  if (held_ingress || !replays_held_for || !queue->has_room(*replays_held_for, queue::kScopeCap / 2)) co_return;
  replays_held_for.reset();
  if (auto r = co_await relay->hold_replays(false); !r) {
    log::warn(kTarget, "failed to resume the relay's replays: " + platform::log::peer_text(r.error().message()));
  }
}

void Service::take_ingress(const scope::SessionScope& scope, NormalListenerIngress ingress, bool arriving) {
  auto queued = std::move(ingress).push(scope, *queue, clock());
  queued.mark_seen(seen_marks);
  if (arriving)
    std::move(queued).steer_or_interrupt(executor, config.multiple_event_handling, owner, pool, *queue, *ack_tx);
  dispatch();
}

rt::asio::awaitable<void> Service::handle_owner_scope_command(const relay::TwEvent& event, bool rotate) {
  const bool dm = co_await is_dm_channel(*resolver, event.channel_id);
  auto scope = scope::SessionScope::derive(config.session_policy, event.channel_id, dm, event.event);
  const std::string channel = event.channel_id.to_string();
  const pool::ControlSignal signal{rotate ? pool::ControlSignal::Kind::Rotate : pool::ControlSignal::Kind::Cancel};
  const std::vector<log::Field> fields{{"channel_id", channel}, {"scope", scope.telemetry_label()}};
  // The command acts on the work that ran when the owner sent it.
  const auto outcome = pool::signal_owner_control(pool, scope, signal, event.event.created_at);
  using Outcome = pool::OwnerSignalOutcome;
  if (outcome == Outcome::NotAimed || outcome == Outcome::AlreadySignalled) {
    log::info(kTarget, rotate ? "!rotate received for a turn that already ended: no-op"
                              : "!cancel received for a turn that already ended: no-op",
              fields);
    co_return;
  }
  if (rotate) {
    if (outcome == Outcome::RotateAfter) {
      log::info(kTarget, "!rotate received for the turn before the running one: its session goes after this turn",
                fields);
      co_return;
    }
    if (outcome == Outcome::Signalled) {
      log::info(kTarget, "!rotate received: cancelling in-flight turn and rotating session", fields);
      co_return;
    }
    // A turn that already has its answer gives its session up when it
    // returns: the scope's owner is forgotten now.
    const std::size_t n = pool.invalidate_scope_session(scope);
    auto with_count = fields;
    with_count.push_back({"invalidated", std::to_string(n)});
    if (outcome == Outcome::TurnAnswered) with_count.push_back({"answered_turn", "true"});
    log::info(kTarget, "!rotate received: invalidated idle session for scope", std::move(with_count));
    co_return;
  }
  if (outcome == Outcome::WorkCancelled) {
    log::info(kTarget, "!cancel received: cancelling the interrupted turn and its merged re-prompt", fields);
    dispatch();
    co_return;
  }
  if (outcome != Outcome::Signalled) log::warn(kTarget, "!cancel received but no in-flight task: no-op", fields);
}

rt::asio::awaitable<void> Service::handle_membership(const relay::TwEvent& event) {
  gate->take_finished_refresh();
  if (event.from_membership && p_tags(event.event, agent_hex) && gate->awaiting_key()) {
    const std::vector<log::Field> fields{{"channel_id", event.channel_id.to_string()},
                                         {"kind", std::to_string(event.event.kind)}};
    if (held_membership.size() >= kHeldMembershipLimit) {
      log::warn(kTarget, "dropping membership notification: too many wait for the relay's key", fields);
      co_return;
    }
    log::debug(kTarget, "membership notification held until the relay's key is known", fields);
    held_membership.push_back(event);
    co_return;
  }
  co_await judge_membership(event);
}

rt::asio::awaitable<void> Service::take_held_membership() {
  if (held_membership.empty() || gate->awaiting_key()) co_return;
  auto held = std::exchange(held_membership, {});
  for (const auto& event : held) co_await judge_membership(event);
}

rt::asio::awaitable<void> Service::judge_membership(const relay::TwEvent& event) {
  const std::string channel = event.channel_id.to_string();
  const std::string kind = std::to_string(event.event.kind);
  // Only the relay's own notices on the membership subscription, addressed
  // to this agent, may change the subscriptions.
  gate->take_finished_refresh();
  const bool trusted = event.from_membership && p_tags(event.event, agent_hex) &&
                       (!gate->relay_self || *gate->relay_self == event.event.pubkey);
  if (!trusted) {
    log::debug(kTarget, "dropping membership notification not from the relay's membership subscription",
               {{"channel_id", channel}, {"kind", kind}});
    co_return;
  }
  const std::string id = event.event.id;
  if (membership_seen.contains(id)) {
    log::debug(kTarget, "skipping duplicate membership notification (same event_id)",
               {{"channel_id", channel}, {"kind", kind}});
    co_return;
  }
  membership_seen.add(id);
  const std::uint64_t ts = event.event.created_at;
  if (auto it = membership_newest.find(event.channel_id); it != membership_newest.end() && ts < it->second) {
    log::debug(kTarget, "skipping stale membership notification (older than newest)",
               {{"channel_id", channel}, {"kind", kind}, {"ts", std::to_string(ts)},
                {"newest", std::to_string(it->second)}});
    co_return;
  }
  membership_newest[event.channel_id] = ts;
  if (event.event.kind == 44101) {
    subscribed_channels.erase(event.channel_id);
    log::info(kTarget, "membership notification: unsubscribing from channel", {{"channel_id", channel}});
    if (auto r = co_await relay->unsubscribe_channel(event.channel_id); !r) {
      log::warn(kTarget, "failed to unsubscribe from channel " + channel + ": " + platform::log::peer_text(r.error().message()));
    }
    std::vector<std::string> dropped = queue->drain_channel(event.channel_id);
    const std::size_t drained = dropped.size();
    seen_marks.remove(std::move(dropped));
    const std::size_t invalidated = pool_ready ? pool.invalidate_channel_sessions(event.channel_id) : 0;
    removed_channels.insert(event.channel_id);
    std::erase_if(typing_scopes, [&](const auto& e) { return e.first.channel_id() == event.channel_id; });
    // The held event is the channel's too: it goes with the rest.
    if (held_ingress && held_ingress->first.channel_id() == event.channel_id) co_await release_held_ingress();
    std::erase_if(handed_back, [&](const auto& e) { return e.second.first == event.channel_id; });
    std::erase_if(handed_back_ids, [&](const auto& e) { return !handed_back.contains(e.second); });
    log::info(kTarget, "cleaned up after membership removal",
              {{"channel_id", channel}, {"drained", std::to_string(drained)},
               {"invalidated", std::to_string(invalidated)}});
    co_return;
  }
  removed_channels.erase(event.channel_id);
  if (subscribed_channels.contains(event.channel_id)) {
    log::debug(kTarget, "membership notification: channel already subscribed", {{"channel_id", channel}});
    co_return;
  }
  auto filter = config::resolve_dynamic_channel_filter(config, event.channel_id, rules);
  if (!filter) {
    log::debug(kTarget, "membership notification: no matching rules: skipping", {{"channel_id", channel}});
    co_return;
  }
  log::info(kTarget, "membership notification: subscribing to new channel", {{"channel_id", channel}});
  // A notice dated ahead of our clock must not start the channel in the
  // future, past the messages posted right after the join.
  const std::uint64_t from = std::min(ts, unix_seconds(clock()));
  if (auto r = co_await relay->subscribe_channel_from(event.channel_id, *filter, from); r) {
    subscribed_channels.insert(event.channel_id);
  } else {
    log::warn(kTarget, "failed to subscribe to new channel " + channel + ": " + platform::log::peer_text(r.error().message()));
  }
}

rt::asio::awaitable<void> Service::read_waiting_mentions() {
  // The file system is touched off the loop's thread.
  struct Read {
    std::expected<std::filesystem::path, std::string> folder;
    std::expected<std::shared_ptr<waiting::Reader>, std::string> reader = std::shared_ptr<waiting::Reader>();
    // A refused file is moved aside, so that no later stop writes over it.
    std::optional<std::expected<std::filesystem::path, std::string>> moved;
  };
  auto env = options.env;
  const std::string hex = config.keys.public_key_hex();
  const std::uint64_t now = unix_seconds(clock());
  // Values built before the co_await: g++ 12 frees a temporary of a
  // co_await expression twice.
  auto read_job = [env, hex, now]() {
    Read read{waiting::state_folder(env)};
    if (!read.folder) return read;
    const auto file = waiting::waiting_file(*read.folder, hex);
    read.reader = waiting::Reader::open(file);
    if (!read.reader) read.moved = waiting::move_aside(file, now);
    return read;
  };
  auto job = co_await rt::spawn_blocking(std::move(read_job));
  if (!job) {
    log::warn(kTarget, "failed to read the waiting mentions an earlier stop kept: " + job.error().message());
    co_return;
  }
  if (!job->folder) {
    log::warn(kTarget, "no state folder: a stop will not keep the mentions still waiting: " + job->folder.error());
    co_return;
  }
  if (!job->reader) {
    if (job->moved && *job->moved) {
      waiting_path = waiting::waiting_file(*job->folder, hex);
      log::warn(kTarget, "failed to read the waiting mentions an earlier stop kept: " + job->reader.error() +
                             ": the file is kept aside, unread",
                {{"moved_to", job->moved->value().string()}});
    } else {
      no_waiting_file = "an unread waiting file is in the way";
      log::warn(kTarget, "failed to read the waiting mentions an earlier stop kept: " + job->reader.error() +
                             ": the file stays where it is, and a stop will not write over it",
                {{"reason", job->moved ? job->moved->error() : std::string()}});
    }
    co_return;
  }
  waiting_path = waiting::waiting_file(*job->folder, hex);
  if (!*job->reader) co_return;
  std::shared_ptr<const waiting::Reader> reader = std::move(*job->reader);
  const waiting::Index& index = reader->index();
  ignored_shutdown = index.shutdown_id;
  if (index.refused > 0) {
    log::warn(kTarget, "waiting file: entries left out (not whole signed events of the channel they are filed under)",
              {{"refused", std::to_string(index.refused)}, {"file", waiting_path->string()}});
  }
  restore.emplace();
  restore->reader = reader;
  for (const waiting::Entry& e : index.entries) {
    if (!restored_ids.insert(e.event_id).second) continue;
    restore->pending[e.channel].push_back(e);
  }
}

// The mentions an earlier stop left waiting go into the queue channel by
// channel, in the file's order, as far as the queue has room: a channel
// whose next one finds its scope full waits until the scope has room, and
// nothing of the file is handed to the relay (which may no longer hold it).
rt::asio::awaitable<void> Service::feed_restored() {
  if (!restore || restore->removing) co_return;
  auto drop_channel = [&](const platform::uuid::Uuid& channel) {
    std::size_t n = restore->blocked.erase(channel);
    if (auto p = restore->pending.find(channel); p != restore->pending.end()) {
      n += p->second.size();
      restore->pending.erase(p);
    }
    if (n > 0) {
      log::warn(kTarget, "mentions an earlier stop left waiting are dropped: the agent no longer serves their channel",
                {{"channel_id", channel.to_string()}, {"mentions", std::to_string(n)}});
    }
  };
  if (!restore->announced) {
    restore->announced = true;
    std::vector<platform::uuid::Uuid> gone;
    std::size_t total = 0;
    for (const auto& [channel, list] : restore->pending) {
      if (subscribed_channels.contains(channel)) total += list.size();
      else gone.push_back(channel);
    }
    if (total > 0)
      log::info(kTarget, "prompting the mentions an earlier stop left waiting", {{"mentions", std::to_string(total)}});
    for (const auto& channel : gone) drop_channel(channel);
  }
  constexpr std::size_t kReadAtOnce = 50;
  std::set<platform::uuid::Uuid> channels;
  for (const auto& [channel, list] : restore->pending) channels.insert(channel);
  for (const auto& [channel, held] : restore->blocked) channels.insert(channel);
  for (const auto& channel : channels) {
    if (!subscribed_channels.contains(channel)) {
      drop_channel(channel);
      continue;
    }
    for (bool more = true; more;) {
      if (auto b = restore->blocked.find(channel); b != restore->blocked.end()) {
        if (!queue->has_room(b->second.first) || (held_ingress && held_ingress->first == b->second.first)) break;
        auto held = std::move(b->second);
        restore->blocked.erase(b);
        restored_fed.insert(held.second.event.event.id);
        take_ingress(held.first, std::move(held.second), false);
        continue;
      }
      auto p = restore->pending.find(channel);
      if (p == restore->pending.end()) break;
      if (p->second.empty()) {
        restore->pending.erase(p);
        break;
      }
      if (!queue->has_channel_room(channel)) break;
      const std::size_t n = std::min(p->second.size(), kReadAtOnce);
      std::vector<waiting::Entry> wanted(p->second.begin(), p->second.begin() + static_cast<std::ptrdiff_t>(n));
      auto load_job = [reader = restore->reader, wanted = std::move(wanted)]() { return reader->load(wanted); };
      auto loaded = co_await rt::spawn_blocking(std::move(load_job));
      if (!loaded) {
        log::warn(kTarget, "failed to read the waiting file: " + loaded.error().message());
        co_return;
      }
      for (auto& m : *loaded) {
        auto& list = restore->pending[channel];
        const waiting::Entry entry = std::move(list.front());
        list.pop_front();
        if (!m) {
          log::warn(kTarget, "waiting file: an entry could not be read again: dropped",
                    {{"channel_id", channel.to_string()}, {"event_id", entry.event_id}, {"reason", m.error()}});
          continue;
        }
        relay::TwEvent event{std::move(m->event), 0, channel, false};
        auto admitted = co_await admit(std::move(event));
        if (!admitted) continue;
        if (!queue->has_room(admitted->first) || (held_ingress && held_ingress->first == admitted->first)) {
          restore->blocked.emplace(channel, std::move(*admitted));
          more = false;
          break;
        }
        restored_fed.insert(entry.event_id);
        take_ingress(admitted->first, std::move(admitted->second), false);
      }
    }
  }
  check_restore_done();
}

// The file goes once everything it held has been prompted: nothing of it
// is left to feed, and none of what was fed still waits in the queue or
// in a running turn.
void Service::check_restore_done() {
  if (!restore || restore->removing || !restore->announced || !restore->pending.empty() || !restore->blocked.empty())
    return;
  bool waits = false;
  queue->visit_waiting([&](const platform::uuid::Uuid&, const nostr::Event& event) {
    waits = waits || restored_fed.contains(event.id);
  });
  for (const auto& [id, meta] : pool.task_meta) {
    if (waits || !meta.batch) continue;
    for (const auto* list : {&meta.batch->events, &meta.batch->cancelled_events})
      for (const auto& e : *list) waits = waits || restored_fed.contains(e.event.id);
  }
  if (waits) return;
  restore->removing = true;
  restore->reader.reset();
  restored_fed.clear();
  if (!waiting_path) return;
  waiting_write = rt::spawn(executor, [](std::filesystem::path path) -> rt::asio::awaitable<void> {
    auto remove_job = [path]() { return waiting::write_entries(path, {}); };
    auto removed = co_await rt::spawn_blocking(std::move(remove_job));
    if (!removed || !*removed) {
      log::warn(kTarget, "failed to remove the waiting file: " + (removed ? removed->error() : removed.error().message()));
    }
  }(*waiting_path));
}

rt::asio::awaitable<void> Service::keep_waiting_mentions(
    std::vector<std::pair<platform::uuid::Uuid, nostr::Event>> waiting) {
  // A removal of the file still on its way goes first: the stop's list is the last word.
  if (waiting_write) co_await waiting_write->join();
  // What waits in memory, and what the earlier stop's file still holds
  // unread: each once, the oldest first.
  struct Kept {
    platform::uuid::Uuid channel;
    std::string id;
    std::uint64_t created_at = 0;
    std::optional<nostr::Event> event;
    std::optional<waiting::Entry> entry;
  };
  std::vector<Kept> kept;
  std::set<std::string> ids;
  // Marked as seen in this run: the next start marks them again when it takes them.
  std::vector<std::string> marked;
  auto keep_event = [&](const platform::uuid::Uuid& channel, nostr::Event event, bool was_marked) {
    if (!ids.insert(event.id).second) return;
    if (was_marked) marked.push_back(event.id);
    const std::uint64_t at = event.created_at;
    std::string id = event.id;
    kept.push_back(Kept{channel, std::move(id), at, std::move(event), std::nullopt});
  };
  // Within one second the order they came in: what the earlier stop left
  // first, then what was taken before what was handed back.
  std::shared_ptr<const waiting::Reader> reader;
  if (restore && !restore->removing) {
    reader = restore->reader;
    for (auto& [channel, list] : restore->pending) {
      if (auto held = restore->blocked.find(channel); held != restore->blocked.end())
        keep_event(channel, std::move(held->second.second.event.event), false);
      for (auto& e : list) {
        if (!ids.insert(e.event_id).second) continue;
        kept.push_back(Kept{channel, e.event_id, e.created_at, std::nullopt, std::move(e)});
      }
    }
    for (auto& [channel, held] : restore->blocked) keep_event(channel, std::move(held.second.event.event), false);
    restore->blocked.clear();
    restore->pending.clear();
  }
  for (auto& [channel, event] : waiting) keep_event(channel, std::move(event), true);
  for (auto& [at, back] : handed_back) keep_event(back.first, std::move(back.second), false);
  handed_back.clear();
  handed_back_ids.clear();
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.created_at < b.created_at; });
  if (kept.empty()) {
    if (waiting_path) {
      auto write_job = [path = *waiting_path, id = shutdown_event]() { return waiting::write_entries(path, {}, id); };
      (void)co_await rt::spawn_blocking(std::move(write_job));
    }
    co_return;
  }
  std::map<platform::uuid::Uuid, std::size_t> per_channel;
  for (const auto& m : kept) ++per_channel[m.channel];
  std::string channels;
  for (const auto& [channel, n] : per_channel) {
    if (!channels.empty()) channels += ",";
    channels += channel.to_string() + "=" + std::to_string(n);
  }
  const std::size_t dropped = kept.size() > waiting::kKeptMentions ? kept.size() - waiting::kKeptMentions : 0;
  std::vector<std::string> dropped_ids;
  for (std::size_t i = waiting::kKeptMentions; i < kept.size(); ++i) dropped_ids.push_back(kept[i].id);
  // The file first, durably: a stop cut short later (a service manager's
  // kill while the marks go) still leaves it for the next start.
  struct Written {
    std::expected<void, std::string> result;
    std::vector<std::string> unread;  // entries of the earlier file that could not be read again
  };
  std::optional<std::string> failure;
  std::vector<std::string> unread;
  if (!waiting_path) {
    failure = no_waiting_file;
  } else {
    kept.resize(kept.size() - dropped);
    auto write_job = [path = *waiting_path, &kept, reader, id = shutdown_event]() {
      Written out{{}, {}};
      std::vector<std::string> entries;
      entries.reserve(kept.size());
      for (const Kept& k : kept) {
        if (k.event) {
          entries.push_back(waiting::encode_entry({k.channel, *k.event}));
          continue;
        }
        auto text = reader->text_of(*k.entry);
        if (!text) {
          out.unread.push_back(k.id);
          continue;
        }
        entries.push_back(std::move(*text));
      }
      out.result = waiting::write_entries(path, entries, id);
      return out;
    };
    auto written = co_await rt::spawn_blocking(std::move(write_job));
    if (!written) {
      failure = written.error().message();
    } else if (!written->result) {
      failure = written->result.error();
    } else {
      unread = std::move(written->unread);
    }
  }
  if (failure) {
    std::string named;
    for (const auto& m : kept) named += (named.empty() ? "" : ",") + m.id;
    for (const auto& id : dropped_ids) named += (named.empty() ? "" : ",") + id;
    log::warn(kTarget, "stopping with mentions still waiting: they are dropped (" + *failure + ")",
              {{"waiting", std::to_string(ids.size())}, {"channels", channels}, {"event_ids", named}});
  } else {
    std::vector<log::Field> fields{{"waiting", std::to_string(ids.size())}, {"channels", channels},
                                   {"file", waiting_path->string()}};
    dropped_ids.insert(dropped_ids.end(), unread.begin(), unread.end());
    if (!dropped_ids.empty()) {
      std::string named;
      for (const auto& id : dropped_ids) named += (named.empty() ? "" : ",") + id;
      fields.push_back({"dropped", std::to_string(dropped_ids.size())});
      fields.push_back({"dropped_event_ids", named});
    }
    log::warn(kTarget, "stopping with mentions still waiting: kept for the next start", fields);
  }
  // Then their seen marks go: the next start marks them again when it takes them.
  pool::ReactionClient marks_client = pool::reaction_client(*context);
  auto removal = pool::remove_seen_marks(std::move(marks_client), std::move(marked));
  auto removed = co_await rt::with_timeout(clock(), kGrace, std::move(removal));
  if (!removed) log::warn(kTarget, "waiting mentions: not every seen mark was removed in time");
}

rt::asio::awaitable<void> Service::shutdown_sequence() {
  // 1-3: wake tasks and late wakes.
  shutdown_tx.send(true);
  auto drained = co_await rt::with_timeout(clock(), kGrace, [](rt::TaskSet<void>& set) -> rt::asio::awaitable<void> {
    while (co_await set.join_next()) {
    }
  }(*wake_tasks));
  if (!drained) {
    log::warn(kTarget, "wake task did not drain within grace period: aborting");
    co_await wake_tasks->shutdown();
  }
  while (auto woken = wake_rx->try_recv()) {
    if (woken->result) co_await pool::shutdown_agent_pool(*woken->result);
  }
  // 4-6: prompt tasks, then late results. What a turn hands back (a batch
  // to prompt again) still waits, as does the batch of a turn aborted here.
  // Steers a turn took are answered with it when it ends, and wait with
  // its batch when it hands that back or is aborted: the acknowledgements
  // still unread are applied before each result and before the count.
  std::vector<std::pair<platform::uuid::Uuid, nostr::Event>> turns_back;
  auto hand_back = [&](const platform::uuid::Uuid& channel, std::vector<queue::BatchEvent>& events) {
    for (auto& e : events) turns_back.emplace_back(channel, std::move(e.event));
  };
  // Work the owner cancelled during its interrupt: the events that asked to
  // join it go too.
  auto drop_cancelled = [&](const pool::TaskMeta& meta) {
    if (!meta.owner_cancelled || !meta.scope) return false;
    for (const auto& id : meta.merging) queue->remove_event(*meta.scope, id);
    seen_marks.remove(std::vector<std::string>(meta.merging.begin(), meta.merging.end()));
    return true;
  };
  auto take_back = [&](pool::PromptResult& result) {
    apply_steer_acks(false);
    bool owner_cancelled = false;
    for (auto it = pool.task_meta.begin(); it != pool.task_meta.end();) {
      if (it->second.slot != result.agent.index) {
        ++it;
        continue;
      }
      owner_cancelled = drop_cancelled(it->second) || owner_cancelled;
      it = pool.task_meta.erase(it);
    }
    const auto* scope = std::get_if<scope::SessionScope>(&result.source);
    auto steered = scope ? queue->take_steered(*scope) : std::vector<queue::BatchEvent>{};
    // The owner cancelled that work: nothing of it waits for the next start.
    if (!result.batch || owner_cancelled) return;
    hand_back(result.batch->channel_id, result.batch->cancelled_events);
    hand_back(result.batch->channel_id, result.batch->events);
    hand_back(result.batch->channel_id, steered);
  };
  apply_steer_acks(false);
  log::info(kTarget, "shutdown: waiting for in-flight prompts");
  if (pool.tasks) {
    auto reaped = co_await rt::with_timeout(clock(), kGrace, [this, &take_back]() -> rt::asio::awaitable<void> {
      while (!pool.tasks->empty()) {
        // Results first: a turn sends its result before its task ends, so
        // its agent is reaped here rather than as a late arrival.
        const std::size_t chosen =
            co_await rt::select_biased(rt::ready_source(pool.result_rx), rt::join_source(*pool.tasks));
        if (chosen == 1) {
          auto joined = pool.tasks->try_join_next();
          if (joined && !joined->result) {
            log::warn(kTarget, "task error during shutdown: " + platform::log::peer_text(joined->result.error().message()));
          }
        } else if (auto result = pool.result_rx_try_recv()) {
          take_back(*result);
          const std::string agent = std::to_string(result->agent.index);
          co_await result->agent.client.shutdown();
          log::debug(kTarget, "reaped checked-out agent on shutdown", {{"agent", agent}});
        } else {
          co_return;
        }
      }
    }());
    if (!reaped) {
      log::warn(kTarget, "grace period expired, aborting remaining tasks");
      co_await pool.tasks->shutdown();
    }
  }
  while (auto result = pool.result_rx_try_recv()) {
    take_back(*result);
    const std::string agent = std::to_string(result->agent.index);
    co_await result->agent.client.shutdown();
    log::debug(kTarget, "reaped late-arriving agent on shutdown", {{"agent", agent}});
  }
  // Turns that sent no result were aborted: their batches and the steers
  // they took were never answered.
  apply_steer_acks(false);
  for (auto& [id, meta] : pool.task_meta) {
    if (meta.scope) {
      auto steered = queue->take_steered(*meta.scope);
      if (drop_cancelled(meta)) continue;
      hand_back(meta.scope->channel_id(), steered);
    }
    if (!meta.batch) continue;
    hand_back(meta.batch->channel_id, meta.batch->cancelled_events);
    hand_back(meta.batch->channel_id, meta.batch->events);
  }
  pool.task_meta.clear();
  // What the owner cancelled is not kept for the next start.
  pool.drop_cancelled_work(*queue);
  {
    // The turns' batches were taken before what still waits in the queue.
    auto waiting = std::move(turns_back);
    for (auto& e : queue->waiting_events()) waiting.push_back(std::move(e));
    if (held_ingress) waiting.emplace_back(held_ingress->second.event.channel_id, held_ingress->second.event.event);
    co_await keep_waiting_mentions(std::move(waiting));
  }
  // 7: idle agents.
  for (auto& slot : pool.slots) {
    if (!slot) continue;
    const std::string agent = std::to_string(slot->index);
    co_await slot->client.shutdown();
    slot.reset();
    log::debug(kTarget, "reaped idle agent on shutdown", {{"agent", agent}});
  }
  // 8: respawns.
  co_await respawn_tasks->shutdown();
  while (auto r = respawn_rx->try_recv()) {
    if (!r->result) continue;
    co_await r->result->client.shutdown();
    log::debug(kTarget, "reaped respawned agent on shutdown", {{"agent", std::to_string(r->slot)}});
  }
  // 9-10: presence.
  if (presence_task) co_await presence_task->abort();
  if (config.presence) {
    auto offline = co_await rt::with_timeout(
        clock(), kPresenceLimit, publish_presence(relay->event_publisher(), config.keys, options.clock, "offline"));
    if (!offline) {
      log::warn(kTarget, "offline presence timed out");
    } else if (!*offline) {
      log::warn(kTarget, "failed to set offline presence: " + offline->error());
    } else {
      log::info(kTarget, "presence set to offline");
    }
  }
  // 11-13: observer publisher, relay, the last line.
  if (publisher_task) co_await publisher_task->abort();
  co_await std::move(*relay).shutdown();
  relay.reset();
  // The agents' last stderr lines, all agents at once under one limit.
  co_await acp::AcpClient::drain_stderr(executor, clock(), acp::AcpLimits{}.shutdown_wait);
  log::info(kTarget, "tw-harness stopped");
}

}  // namespace

std::uint64_t startup_watermark(std::uint64_t now, std::optional<std::uint64_t> floor) {
  if (!floor) return now;
  const std::uint64_t lower = now < 900 ? 0 : now - 900;
  if (*floor < lower) return lower;
  return std::min(*floor, now);
}

bool is_owner_control_command(const nostr::Event& event, std::uint32_t kind, std::string_view command,
                              const std::string& agent_hex) {
  if (kind != 9) return false;
  if (platform::utf8::trim(event.content) != command) return false;
  return p_tags(event, agent_hex);
}


rt::asio::awaitable<std::expected<void, TopError>> run_harness(config::Config config, rt::WatchReceiver<bool> shutdown_rx,
                                                            rt::WatchSender<bool> shutdown_tx,
                                                            rt::OneshotSender<bool> started, ServiceOptions options) {
  auto executor = co_await rt::asio::this_coro::executor;
  auto service = std::make_unique<Service>(Service{.config = std::move(config),
                                                   .options = std::move(options),
                                                   .executor = executor,
                                                   .shutdown_rx = std::move(shutdown_rx),
                                                   .shutdown_tx = std::move(shutdown_tx)});
  auto ready = co_await service->start(started);
  if (!ready) co_return std::unexpected(ready.error());
  co_await service->main_loop();
  co_await service->shutdown_sequence();
  // The orderly shutdown ran either way; a service that could no longer
  // serve still ends in failure.
  if (service->cannot_serve) co_return std::unexpected(std::move(*service->cannot_serve));
  co_return std::expected<void, TopError>{};
}

std::expected<void, TopError> run_service_mode(config::Config config) {
  // Before the service makes its own: a killed harness's key file lasts
  // only until the next start.
  for (const auto& removed : git::GitEnvironment::remove_abandoned()) {
    log::info(kTarget, "removed a git directory an earlier harness left", {{"path", removed.string()}});
  }
  rt::asio::io_context io;
  std::expected<void, TopError> outcome;
  auto body = [&]() -> rt::asio::awaitable<void> {
    auto exec = co_await rt::asio::this_coro::executor;
    auto [shutdown_tx, shutdown_rx] = rt::watch(false);
    rt::asio::signal_set signals(exec);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) {
      outcome = std::unexpected(TopError{ec.message(), {}});
      co_return;
    }
    // One signal only: afterwards neither signal ends the process by its
    // default action, and the service handles the rest itself.
    auto signal_task = rt::spawn(exec, [](rt::asio::signal_set& set, rt::WatchSender<bool> tx) -> rt::asio::awaitable<void> {
      auto [wait_ec, n] = co_await set.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!wait_ec) tx.send(true);
    }(signals, shutdown_tx));
    auto [started_tx, started_rx] = rt::oneshot<bool>();
    ServiceOptions service_options;
    auto service = rt::spawn(exec, run_harness(std::move(config), shutdown_rx, shutdown_tx, std::move(started_tx),
                                               std::move(service_options)));
    auto watcher = shutdown_rx;
    bool running = false;
    for (;;) {
      const std::size_t chosen = co_await rt::select_biased(
          rt::when(!running, rt::ready_source(watcher)), rt::ready_source(service),
          rt::when(!running, rt::ready_source(started_rx)));
      if (chosen == 0) {
        // A signal during start-up: the service is dropped where it stands.
        co_await service.abort();
        break;
      }
      if (chosen == 1) {
        auto joined = co_await service.join();
        if (!joined) {
          outcome = std::unexpected(TopError{joined.error().message(), {}});
        } else {
          outcome = std::move(*joined);
        }
        break;
      }
      running = true;
      (void)started_rx.try_recv();
    }
    co_await signal_task.abort();
    signals.cancel();
  };
  {
    // Every blocking-pool job tracks work on the io_context, so run() returns
    // only after each has posted its result back: none touches it once gone.
    // A job stuck in a system call would hold that wait for good; the watch
    // ends the process instead, once the service is done and the grace over.
    rt::ExitWatch watch;
    rt::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          outcome = std::unexpected(TopError{"service task failed", {ex.what()}});
        } catch (...) {
          outcome = std::unexpected(TopError{"service task failed", {}});
        }
      }
      watch.main_done([&] { return outcome ? 0 : report_top_error(outcome.error()); });
    });
    io.run();
  }  // the watch has stopped: the outcome is read here only
  return outcome;
}

}  // namespace tw_harness
