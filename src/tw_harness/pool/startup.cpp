/*
 * Launches agent processes, runs the initialize exchange with them and turns the answers into
 * agents the pool can hand out. For the pool, a PoolStartup built from the configuration goes to
 * initialize_agent_slots, which handles one slot after another: spawn, initialize, read the name
 * and protocol version, then build the OwnedAgent. A replacement agent takes a shorter path that
 * ends at a SpawnedAgent, and the auth client is only spawned. A client whose initialize fails,
 * times out or is cancelled is shut down before it is given up. The small JSON readers accept an
 * initialize result of any shape and fall back to defaults.
 */
#include "tw_harness/pool/startup.hpp"

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace tw_harness::pool {

namespace rt = platform::rt;
namespace log = platform::log;
using acp::json;

namespace {

// The same target string as in turn.cpp, so a log filter on it catches start-up and turn messages
// together.
constexpr std::string_view kStartupTarget = "tw_harness::pool";

std::string slot_text(std::uint32_t i) { return std::to_string(i); }

// The name as the agent reported it (not normalised), for the log.
std::string reported_name(const json& result) {
  // The same lookup as in normalized_agent_name, without the trimming and lower-casing; a change
  // to where the name is found belongs in both.
  const json* info = nullptr;
  if (result.is_object()) {
    if (auto a = result.find("agentInfo"); a != result.end()) {
      info = &*a;
    } else if (auto s = result.find("serverInfo"); s != result.end()) {
      info = &*s;
    }
  }
  if (info && info->is_object()) {
    if (auto n = info->find("name"); n != info->end() && n->is_string()) return n->get<std::string>();
  }
  return "unknown";
}

// The observer gets the whole initialize result as JSON, while the log lines pass it through
// peer_text first.
void emit_initialized(const std::optional<observer::ObserverHandle>& observer, std::uint32_t index,
                      const json& result) {
  if (!observer) return;
  observer->emit("agent_initialized", index, observer::ObserverContext{},
                 json{{"agentIndex", index}, {"initializeResult", result}});
}

// Shuts the agents down one at a time. A slot is emptied only after its shutdown has ended, since
// the client must outlive that call; slots that never started are skipped.
rt::Task<void> shutdown_all(std::vector<std::optional<OwnedAgent>>& slots) {
  for (auto& slot : slots) {
    if (!slot) continue;
    co_await slot->client.shutdown();
    slot.reset();
  }
}

}  // namespace

// client_options and init_timeout do not come from the configuration: they keep their member
// defaults unless the caller sets them afterwards.
PoolStartup PoolStartup::from_config(const config::Config& config, std::optional<observer::ObserverHandle> observer) {
  PoolStartup s;
  s.agent_command = config.agent_command;
  s.agent_args = config.agent_args;
  s.agent_env = config.agent_env;
  s.model = config.model;
  s.effort_level = config.effort_level;
  s.observer = std::move(observer);
  s.agents = config.agents;
  s.inject_codex_network = config.codex_network_access;
  return s;
}

std::string normalized_agent_name(const json& result) {
  const json* info = nullptr;
  if (result.is_object()) {
    auto a = result.find("agentInfo");
    if (a != result.end()) {
      // The presence of agentInfo decides, not its content: an agentInfo that is null or lacks a
      // name gives "unknown", even when serverInfo has one.
      info = &*a;
    } else if (auto s = result.find("serverInfo"); s != result.end()) {
      info = &*s;
    }
  }
  std::string name = "unknown";
  if (info && info->is_object()) {
    if (auto n = info->find("name"); n != info->end() && n->is_string()) name = n->get<std::string>();
  }
  // " Goose " becomes "goose". A name of blanks alone ends up empty, not "unknown", because the
  // default is replaced before the trim.
  return platform::utf8::to_ascii_lower(platform::utf8::trim(name));
}

std::vector<json> extract_auth_methods(const json& result) {
  if (!result.is_object()) return {};
  auto methods = result.find("authMethods");
  if (methods == result.end() || !methods->is_array()) return {};
  return std::vector<json>(methods->begin(), methods->end());
}

std::uint32_t protocol_version_of(const json& result) {
  if (!result.is_object()) return 1;
  auto v = result.find("protocolVersion");
  if (v == result.end()) return 1;
  // Unsigned is tested first because the JSON library also counts unsigned values as integers, and
  // a value above the int64 range must not go through the signed read. By the cast, 4294967298
  // gives 2; -1, 2.0 and "2" all give 1.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return 1;
}

OwnedAgent make_owned_agent(SpawnedAgent spawned, std::uint32_t index, const std::optional<std::string>& model,
                            const std::optional<std::string>& effort_level) {
  SessionState sessions;
  // Both values are read from the client here, before the move below leaves spawned.client empty.
  sessions.close_dropped = spawned.client.close_supported();
  sessions.usage = spawned.client.usage_trackers();
  // The model is stored twice: desired_model and configured_model start out equal, with
  // model_overridden false.
  return OwnedAgent{.client = std::move(spawned.client),
                    .name = std::move(spawned.name),
                    .session_state = std::move(sessions),
                    .model_capabilities = std::nullopt,
                    .desired_model = model,
                    .switch_request_id = std::nullopt,
                    .effort_level = effort_level,
                    .index = index,
                    .protocol_version = spawned.protocol_version,
                    .model_overridden = false,
                    .report_session_config = false,
                    .goose_system_prompt = GooseSystemPrompt::NotLearnt,
                    .configured_model = model};
}

rt::Task<std::expected<std::vector<std::optional<OwnedAgent>>, std::string>> initialize_agent_slots(
    const PoolStartup& startup, rt::WatchReceiver<bool>* shutdown) {
  auto executor = co_await rt::asio::this_coro::executor;
  rt::Clock& clock = *startup.client_options.clock;
  // Sized up front so that a slot's position is the agent's index. With three agents and a failure
  // in the second, the result is agent 0, an empty slot, agent 2; later agents do not move down.
  std::vector<std::optional<OwnedAgent>> slots(startup.agents);
  for (std::uint32_t i = 0; i < startup.agents; ++i) {
    auto spawned = acp::AcpClient::spawn(executor, startup.agent_command, startup.agent_args, startup.agent_env,
                                         startup.inject_codex_network, startup.client_options);
    if (!spawned) {
      log::error(kStartupTarget, "agent failed to spawn: " + spawned.error().message(), {{"agent", slot_text(i)}});
      continue;
    }
    // The initialize runs as a task so that shutdown and the time limit can
    // be waited for beside it. The task holds the client too: a stop of the
    // whole start-up (the service aborting it) unwinds this frame at once,
    // while the initialize aborted here is still ending on later turns and
    // reading its client.
    auto client = std::make_shared<acp::AcpClient>(std::move(*spawned));
    if (startup.observer) client->set_observer(startup.observer);
    client->set_agent_index(i);
    // The client is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would vanish with the temporary lambda before the task had finished.
    auto init = rt::spawn(executor, [](std::shared_ptr<acp::AcpClient> c) -> rt::Task<acp::Result<json>> {
      co_return co_await c->initialize();
    }(client));
    // Each agent gets its own limit, counted after its spawn. As slots run in turn, four silent
    // agents at the default 60 s hold the start-up for about four minutes.
    const auto deadline = clock.now() + startup.init_timeout;
    // Without a receiver a disabled source fills the first place, so the results keep their
    // meaning: 0 shutdown, 1 initialize ended, 2 time limit.
    rt::Source shutdown_source = shutdown ? rt::ready_source(*shutdown) : rt::never_source();
    shutdown_source.enabled = shutdown != nullptr;
    const std::size_t which =
        co_await rt::select_biased(std::move(shutdown_source), rt::ready_source(init), rt::deadline_source(clock, deadline));
    if (which == 0) {
      // The abort is awaited first, so that the initialize no longer uses the client when its
      // shutdown begins.
      co_await init.abort();
      co_await client->shutdown();
      // The current client is not in a slot yet, which is why it had its own shutdown above.
      co_await shutdown_all(slots);
      co_return std::unexpected(std::string("pool initialization cancelled by shutdown"));
    }
    if (which == 2) {
      co_await init.abort();
      log::error(kStartupTarget, "agent timed out during init (" + platform::time::format_duration(startup.init_timeout) + ")",
                 {{"agent", slot_text(i)}});
      co_await client->shutdown();
      continue;
    }
    auto joined = co_await init.join();
    // Two layers can fail: the outer one when the task itself did not finish normally, the inner
    // one when initialize returned an error.
    if (!joined || !*joined) {
      const std::string text = !joined ? joined.error().message() : joined->error().message();
      log::error(kStartupTarget, "agent initialize failed: " + log::peer_text(text), {{"agent", slot_text(i)}});
      co_await client->shutdown();
      continue;
    }
    const json result = std::move(**joined);
    log::info(kStartupTarget, "agent initialized: " + log::peer_text(result.dump()), {{"agent", slot_text(i)}});
    log::info(kStartupTarget, "agent initialized",
              {{"agent", slot_text(i)},
               {"name", reported_name(result)},
               {"steering_supported", client->steering_supported() ? "true" : "false"}});
    emit_initialized(startup.observer, i, result);
    // Moving out of the shared client is possible here because the task that shared it has been
    // joined. Anything still needed from it, such as steering_supported, has to be read before
    // this line.
    SpawnedAgent agent{std::move(*client), protocol_version_of(result), normalized_agent_name(result)};
    slots[i] = make_owned_agent(std::move(agent), i, startup.model, startup.effort_level);
  }
  std::size_t ready = 0;
  for (const auto& s : slots) ready += s ? 1 : 0;
  // With agents set to 0 the loop never runs and this error is returned too, so a successful
  // result holds at least one agent.
  if (ready == 0) {
    co_return std::unexpected("all " + std::to_string(startup.agents) + " agents failed to start: cannot continue");
  }
  if (ready < startup.agents) {
    log::warn(kStartupTarget, "started " + std::to_string(ready) + "/" + std::to_string(startup.agents) +
                           " agents: continuing with reduced pool");
  }
  log::info(kStartupTarget, "agent_pool_ready agents=" + std::to_string(ready));
  co_return slots;
}

// Arguments are taken by value, so the coroutine's frame owns them across its waits. Unlike the
// pool's start-up it sets no time limit and watches no shutdown signal around initialize; a caller
// that needs either must add it. Failures are returned as text and not logged here.
rt::Task<std::expected<SpawnedAgent, std::string>> spawn_and_init(
    std::string command, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
    std::uint32_t index, std::optional<observer::ObserverHandle> observer, bool inject_codex_network,
    acp::ClientOptions options) {
  auto executor = co_await rt::asio::this_coro::executor;
  auto spawned = acp::AcpClient::spawn(executor, command, args, env, inject_codex_network, options);
  if (!spawned) co_return std::unexpected("failed to spawn agent: " + spawned.error().message());
  acp::AcpClient client = std::move(*spawned);
  if (observer) client.set_observer(observer);
  client.set_agent_index(index);
  auto result = co_await client.initialize();
  if (!result) {
    co_await client.shutdown();
    co_return std::unexpected("agent initialize failed: " + result.error().message());
  }
  log::info(kStartupTarget, "agent initialized: " + log::peer_text(result->dump()), {{"agent", slot_text(index)}});
  emit_initialized(observer, index, *result);
  const std::uint32_t version = protocol_version_of(*result);
  std::string name = normalized_agent_name(*result);
  co_return SpawnedAgent{std::move(client), version, std::move(name)};
}

// Only spawns the process: the caller still has to run initialize and, when done, shutdown. The
// arguments are normalised for the command here, whereas the pool's path passes on those the
// configuration holds.
acp::Result<acp::AcpClient> spawn_auth_client(const rt::asio::any_io_executor& executor, const std::string& command,
                                              std::vector<std::string> args, acp::ClientOptions options) {
  return acp::AcpClient::spawn(executor, command, config::normalize_agent_args(command, std::move(args)), {}, false,
                               options);
}

}  // namespace tw_harness::pool
