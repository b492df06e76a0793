/*
 * Serves a JSON-RPC agent over standard input and output. read_loop reads one line at a time and
 * dispatch sends it to a request handler, a notification handler or the permission broker;
 * handlers answer through a wire::Sender that feeds one writer task. Sessions live in a map in
 * App, changed under sessions_lock, and a session being closed leaves the map but stays counted in
 * closing_sessions until its slot is free. When either end of the connection stops, serve cancels
 * the runs and then ends the tool servers. run picks this server or the auth login and drives it
 * on a single-threaded io_context.
 */
#include "tw_agent/server/server.hpp"

#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_exit.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/provider/model_capabilities.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tw_agent {

namespace jr = platform::jsonrpc;
namespace rt = platform::rt;
namespace log = platform::log;
using nlohmann::json;

namespace {
constexpr std::string_view kWireTarget = "tw_agent::wire";

// An empty string counts as blank too, since the search then finds nothing. Callers use this for
// wire lines, model ids and system prompts.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool is_databricks(const Config& config) {
  return config.provider == config::Provider::Databricks || config.provider == config::Provider::DatabricksV2;
}

bool listed(const std::vector<ModelEntry>& models, std::string_view id) {
  return std::any_of(models.begin(), models.end(), [&](const ModelEntry& m) { return m.id == id; });
}

// Whether the capability manifest's model names are models of this
// endpoint: only at the provider's own API host. A proxy, vLLM, Ollama,
// LiteLLM, another vendor's Anthropic-style API or OpenRouter serves models
// of its own, which no list here knows.
bool serves_manifest_models(const Config& config) {
  switch (config.provider) {
    case config::Provider::Anthropic: return config::is_anthropic_host(config.base_url);
    case config::Provider::OpenAi: return config::is_openai_host(config.base_url);
    case config::Provider::Databricks:
    case config::Provider::DatabricksV2:
    case config::Provider::OpenRouter: return false;
  }
  return false;
}

// Whether a session may switch to `model`. A Databricks workspace's catalog
// is the list of what it serves; elsewhere any model id may be served (the
// manifest records capabilities, not every model a provider serves), but
// blanks around an id make it no model's: the id is sent as given, and the
// provider would refuse it turn after turn while the client believes the
// switch was made.
bool serves_model(const App& app, std::string_view model) {
  const Config& config = app.config;
  // The configured model is accepted before any other test, so a session can go back to it even
  // when the catalog doesn't list it.
  if (model == config.model) return true;
  // Off Databricks the id is compared with its trimmed self: " m1 " trims to "m1", differs, and is
  // refused, while "m1" passes.
  if (!is_databricks(config)) return platform::utf8::trim(model) == model;
  if (app.models) return listed(*app.models, model);
  // With no successful catalog, the outcome of the last discovery decides: its fallback list if it
  // has one. Before any discovery, or after one that ended in an error, only the configured model
  // is accepted.
  return app.last_discovery && *app.last_discovery && listed(**app.last_discovery, model);
}
}  // namespace

// Returns 8 random bytes in hex, so a session id is "ses_" followed by 16 digits. Failure is
// returned, not thrown, and session_new then refuses the session.
std::expected<std::string, std::string> session_token() {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
  // for what is still lacking. Had 3 bytes come, the next call would write at offset 3 and ask for
  // 5.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("rng: getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return platform::hex::encode(std::span<const std::uint8_t>(bytes));
}

boost::asio::awaitable<void> reject(wire::Sender tx, json id, std::int32_t code, std::string message) {
  json reply = wire::err(std::move(id), code, message);
  co_await wire::send(tx, std::move(reply));
}

// ---- handlers ---------------------------------------------------------------

boost::asio::awaitable<void> initialize(std::shared_ptr<App> app, wire::Sender tx, json id, wire::Params params) {
  auto p = decode<wire::InitializeParams>(params, "initialize");
  if (!p) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(p.error()));
    co_return;
  }
  // The answer is the lower of the client's version and 2: a client asking for 1 gets 1, one
  // asking for 5 gets 2. The result is also stored in App, so it is shared by the whole connection
  // and not kept per session.
  std::uint32_t version = p->protocol_version < 2 ? p->protocol_version : 2;
  app->protocol_version.store(version, std::memory_order_relaxed);
  json result = {
      {"protocolVersion", version},
      {"agentCapabilities",
       {{"loadSession", false},
        {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", false}}},
        {"mcpCapabilities", {{"http", false}, {"sse", false}}},
        {"sessionCapabilities", {{"close", json::object()}}}}},
      {"agentInfo", {{"name", "tw-agent"}, {"version", "0.1.0"}}},
  };
  json reply = wire::ok(std::move(id), std::move(result));
  co_await wire::send(tx, std::move(reply));
}

boost::asio::awaitable<void> set_model_session(std::shared_ptr<App> app, wire::Sender tx, json id, wire::Params params) {
  auto p = decode<wire::SetModelParams>(params, "session/set_model");
  if (!p) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(p.error()));
    co_return;
  }
  if (blank(p->model_id)) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, "session/set_model: modelId must not be empty");
    co_return;
  }
  std::optional<std::string> failure;
  // Worked out before the lock is taken but reported after the session lookup, so a request that
  // is wrong on both counts is told of the unknown session.
  const bool served = serves_model(*app, p->model_id);
  {
    auto guard = co_await app->sessions_lock.lock();
    auto it = app->sessions.find(p->session_id);
    if (it == app->sessions.end()) {
      failure = "session/set_model: unknown session";
    } else if (!served) {
      failure = "session/set_model: model not offered: " + p->model_id;
    } else {
      // Only this session's override changes; the configured model in App stays as it is, and
      // session/new goes on reporting that one as current.
      it->second.model_override = p->model_id;
      log::info(kLogTarget, "session/set_model: model overridden",
                {{"session_id", log::peer_text(p->session_id)}, {"model_id", log::peer_text(p->model_id)}});
    }
  }
  if (failure) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(*failure));
    co_return;
  }
  json result = {{"sessionId", p->session_id}, {"modelId", p->model_id}};
  json reply = wire::ok(std::move(id), std::move(result));
  co_await wire::send(tx, std::move(reply));
}

// Hands extra prompt blocks to a run already in progress. The request must name the run it means,
// and nothing is queued unless that run is still the active one. The reply goes out first, then a
// session update carrying the same message id.
boost::asio::awaitable<void> steer_session(std::shared_ptr<App> app, wire::Sender tx, json id, wire::Params params) {
  auto p = decode<wire::SessionSteerParams>(params, "_goose/unstable/session/steer");
  if (!p) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(p.error()));
    co_return;
  }
  if (p->prompt.empty()) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, "steer: prompt must not be empty");
    co_return;
  }
  if (p->expected_run_id.empty()) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, "steer: expectedRunId must not be empty");
    co_return;
  }
  // Blocks a prompt could not send are refused now, as session/prompt
  // refuses them, not acknowledged and then dropped by the run.
  if (auto text = agent::checked_prompt_text(p->prompt); !text) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, "steer: " + text.error().detail());
    co_return;
  }
  auto token = session_token();
  std::string steer_id = "steer_" + (token ? *token : std::string("x"));
  std::optional<std::string> failure;
  std::string run_id;
  {
    // The checks and the send share one hold of the lock, so the run that was compared is the run
    // that gets the prompt. A failure is only noted here and answered after the lock is released,
    // so that no one waits for the lock while a reply is being queued.
    auto guard = co_await app->sessions_lock.lock();
    auto it = app->sessions.find(p->session_id);
    if (it == app->sessions.end()) {
      failure = "steer: unknown session";
    } else if (!it->second.active_run_id) {
      // Comparing ids keeps a steer meant for a finished run from landing in the next one: if the
      // client names run A and run B is now active, the request is refused and the message names
      // both.
      failure = "steer: no active run to steer";
    } else if (*it->second.active_run_id != p->expected_run_id) {
      // try_send does not suspend, so the lock is not held across a wait. If the run takes no more
      // input, the answer is the same as for a session without a run.
      failure = "steer: expected active run id `" + p->expected_run_id + "` but found `" +
                *it->second.active_run_id + "`";
    } else if (!it->second.steer || !it->second.steer->try_send(std::move(p->prompt))) {
      failure = "steer: no active run to steer";
    } else {
      // Copied while the lock is held, because the session's active run may change as soon as it
      // is released.
      run_id = *it->second.active_run_id;
    }
  }
  if (failure) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(*failure));
    co_return;
  }
  json result = {{"runId", run_id}, {"messageId", steer_id}};
  json reply = wire::ok(std::move(id), std::move(result));
  co_await wire::send(tx, std::move(reply));
  json update = {{"sessionUpdate", "session_info_update"}};
  json meta = {{"queuedSteer", {{"messageId", steer_id}, {"runId", run_id}}}};
  json note = wire::session_update_with_goose_meta(p->session_id, std::move(update), std::move(meta));
  co_await wire::send(tx, std::move(note));
}

// Serves both the notification and the request form. Bad parameters and unknown sessions are
// passed over in silence: a notification has no id to answer, and handle_request replies null in
// either case. It only raises the cancel flag and does not wait for the run to stop.
boost::asio::awaitable<void> cancel_session(std::shared_ptr<App> app, wire::Params params) {
  auto p = decode<wire::SessionCancelParams>(params, "session/cancel");
  if (!p) co_return;
  auto guard = co_await app->sessions_lock.lock();
  auto it = app->sessions.find(p->session_id);
  if (it != app->sessions.end()) it->second.cancel.send(true);
}

namespace {

// The rest of a close, on a task of its own: the session's run has answered,
// its MCP servers have ended as at shutdown (input closed, a grace, then
// their groups), and its slot is free before the answer leaves.
boost::asio::awaitable<void> finish_close(std::shared_ptr<App> app, wire::Sender tx, json id,
                                          std::shared_ptr<Session> session) {
  // The run must be over before its servers are ended, or it could still be calling their tools.
  // close_session has already raised the cancel flag, so this wait is for a run that was told to
  // stop.
  if (session->run_end) (void)co_await session->run_end.recv();
  std::vector<std::shared_ptr<mcp::McpRegistry>> registries;
  if (session->mcp) registries.push_back(std::move(session->mcp));
  // The id is copied out because the session is released on the next line, ahead of a server
  // shutdown that may take a while; the log line after it still needs the id.
  const std::string session_id = session->id;
  session.reset();  // the history, the prompt and the skills
  co_await mcp::shutdown_servers(std::move(registries));
  {
    auto guard = co_await app->sessions_lock.lock();
    // Pairs with the increment in close_session. The slot is given back before the reply is
    // queued, so a client that opens a session on seeing the answer is not refused for the one it
    // just closed. Reaching zero wakes shutdown_all_mcp_servers.
    if (--app->closing_sessions == 0) app->closes_done.notify_waiters();
  }
  log::info(kLogTarget, "session/close: session closed", {{"session_id", session_id}});
  json reply = wire::ok(std::move(id), json::object());
  co_await wire::send(tx, std::move(reply));
}

}  // namespace

// Takes the session out of the map at once, so later requests see it as unknown, and leaves the
// slow part to finish_close. A second close of the same id finds nothing and is answered with
// success, even if the first is still under way.
boost::asio::awaitable<void> close_session(std::shared_ptr<App> app, wire::Sender tx, json id, wire::Params params) {
  auto p = decode<wire::SessionCloseParams>(params, "session/close");
  if (!p) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(p.error()));
    co_return;
  }
  std::shared_ptr<Session> closing;
  {
    auto guard = co_await app->sessions_lock.lock();
    auto it = app->sessions.find(p->session_id);
    if (it != app->sessions.end()) {
      it->second.cancel.send(true);
      // Erase and increment happen under one lock, so the sum that session_new checks never dips:
      // 3 open and 0 closing become 2 open and 1 closing, still 3.
      closing = std::make_shared<Session>(std::move(it->second));
      app->sessions.erase(it);
      ++app->closing_sessions;
    }
  }
  if (!closing) {
    // Unknown, or closed already: nothing is left to free.
    json reply = wire::ok(std::move(id), json::object());
    co_await wire::send(tx, std::move(reply));
    co_return;
  }
  // The read loop awaits each dispatch, so waiting here for the run and the servers would hold up
  // every later message. The detached task takes over the session, the sender and the request id.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, finish_close(std::move(app), std::move(tx), std::move(id), std::move(closing)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> cancel_all_sessions(std::shared_ptr<App> app) {
  auto guard = co_await app->sessions_lock.lock();
  for (auto& [sid, session] : app->sessions) session.cancel.send(true);
}

boost::asio::awaitable<void> shutdown_all_mcp_servers(std::shared_ptr<App> app) {
  std::vector<std::shared_ptr<mcp::McpRegistry>> registries;
  {
    // Only the pointers are gathered under the lock; the servers are ended after it is released,
    // since that can take time and finish_close needs the same lock to count itself out.
    auto guard = co_await app->sessions_lock.lock();
    for (auto& [sid, session] : app->sessions) {
      if (session.mcp) registries.push_back(session.mcp);
    }
  }
  co_await mcp::shutdown_servers(std::move(registries));
  // A close still waiting for its run or its servers ends them before the
  // program does: nothing it started outlives the agent.
  for (;;) {
    {
      // The inner block drops the lock before the wait below. Holding it there would deadlock,
      // because finish_close must take it to lower the count. The count is read again after each
      // wake.
      auto guard = co_await app->sessions_lock.lock();
      if (app->closing_sessions == 0) break;
    }
    co_await app->closes_done.notified();
  }
}

// Stands in for the catalog when discovery fails. With a model filter set the list is empty, as
// nothing is known that could be matched against it; otherwise it holds just the configured model,
// trimmed, under its registry label or, lacking one, its own id.
std::vector<ModelEntry> discovery_error_fallback(const Config& config) {
  if (config.databricks_model_filter) return {};
  std::string id(platform::utf8::trim(config.model));
  auto label = model_capabilities::databricks_registry_label(id);
  std::string name = label ? std::string(*label) : id;
  return {ModelEntry{std::move(id), std::move(name)}};
}

namespace {

// The models offered by session/new; an error only when the workspace
// refused a static credential.
boost::asio::awaitable<std::expected<std::vector<ModelEntry>, AgentError>> offered_models(std::shared_ptr<App> app) {
  // The reference stays valid across every co_await below because the coroutine's frame holds its
  // own shared_ptr to App.
  const Config& config = app->config;
  if (!is_databricks(config)) {
    // The configured model, then, at the provider's own host, those the
    // capability manifest names for it, so that a client can switch to one.
    std::vector<ModelEntry> models{ModelEntry{config.model, config.model}};
    if (!serves_manifest_models(config)) co_return models;
    // The configured model is already first in the list, so a manifest name equal to it is skipped
    // and not offered twice.
    for (std::string& id : model_capabilities::named_models(config::provider_id(config.provider))) {
      if (!listed(models, id)) models.push_back(ModelEntry{id, id});
    }
    co_return models;
  }
  // Concurrent requests wait here for the one that asks the workspace, and
  // take its outcome, a failure included: asking again at once would make
  // each of them wait out a whole discovery (a token refresh in an outage)
  // one after another.
  const std::uint64_t finished_at_arrival = app->discoveries_finished;
  auto guard = co_await app->models_lock.lock();
  // A successful catalog is kept and answers later requests without another discovery. Failures
  // are not stored here, so they can be retried.
  if (app->models) co_return *app->models;
  if (app->discoveries_finished != finished_at_arrival && app->last_discovery) co_return *app->last_discovery;
  catalog::DiscoveryOptions options = app->discovery;
  // The fallback token source goes into this call's copy of the options; app->discovery itself is
  // left unchanged.
  if (!options.token_source) options.token_source = app->llm.token_source();
  auto ex = co_await boost::asio::this_coro::executor;
  auto found = co_await catalog::discover_databricks_models(ex, config, std::move(options));
  std::expected<std::vector<ModelEntry>, AgentError> outcome = std::vector<ModelEntry>{};
  if (found) {
    // Copied into App first and moved into the outcome second; the other order would cache an
    // emptied list.
    app->models = *found;
    outcome = std::move(*found);
  } else {
    const AgentError& error = found.error();
    const bool rejected = error.kind() == AgentError::Kind::LlmAuth;
    // An authentication failure is fatal only with a configured key, which a retry would not mend.
    // Without one the login may be expired or absent, and the session opens on the fallback list.
    if (rejected && !config.api_key.empty()) {
      outcome = std::unexpected(error);
    } else {
      log::warn(kLogTarget,
                rejected ? "Databricks OAuth model catalog unavailable; using filter-aware fallback"
                         : "Databricks model catalog unavailable; using filter-aware fallback",
                {{"error", log::peer_text(error.message())},
                 {"filter_active", config.databricks_model_filter ? "true" : "false"}});
      outcome = discovery_error_fallback(config);
    }
  }
  // Both are set under models_lock with the outcome first, so a waiter that sees a new count also
  // finds the outcome that belongs to it. Success is recorded as well as failure.
  app->last_discovery = outcome;
  ++app->discoveries_finished;
  co_return outcome;
}

// The hints scan on the blocking pool. A plain function: the job's lambda
// is not built inside a coroutine frame, where g++ 12 destroys such a
// temporary twice.
boost::asio::awaitable<std::expected<hints::HintsSection, rt::JoinError>> scan_hints(std::string cwd) {
  std::filesystem::path dir(std::move(cwd));
  return rt::spawn_blocking([dir = std::move(dir)] { return hints::build_hints_section(dir); });
}

}  // namespace

// Creates a session in order of rising cost: parameters, a first capacity check, hints, prompt
// size, the model list, and only then the tool servers. Failures before the servers start have
// nothing to undo; those after it must release the registry. Nothing enters the session map until
// the last step.
boost::asio::awaitable<void> session_new(std::shared_ptr<App> app, wire::Sender tx, json id, wire::Params params) {
  const Config& config = app->config;
  auto p = decode<wire::SessionNewParams>(params, "session/new");
  if (!p) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(p.error()));
    co_return;
  }
  if (p->cwd.empty() || !std::filesystem::path(p->cwd).is_absolute()) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, "session/new: cwd must be an absolute path");
    co_return;
  }
  bool full = false;
  {
    auto guard = co_await app->sessions_lock.lock();
    // Sessions being closed count too, since their servers may still be running. With a limit of
    // 4, 3 open and 1 closing is full. This check only spares the work below; the slot is not
    // reserved, so the count is taken again before inserting.
    full = app->sessions.size() + app->closing_sessions >= config.max_sessions;
  }
  if (full) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, "session/new: max sessions reached");
    co_return;
  }
  hints::HintsSection hints_section;
  if (config.hints) {
    auto job = scan_hints(p->cwd);
    auto scanned = co_await std::move(job);
    // A failed scan does not refuse the session: it goes on without hints or skills.
    if (scanned) hints_section = std::move(*scanned);
  }
  std::string combined = config.system_prompt;
  // The client's prompt replaces the configured one and is not added to it; a blank one counts as
  // absent. Hints are appended to whichever was chosen.
  if (p->system_prompt && !blank(*p->system_prompt)) combined = *p->system_prompt;
  if (!hints_section.text.empty()) {
    combined += "\n\n";
    combined += hints_section.text;
  }
  // Measured after the hints are added, because the combined text is what the session keeps. A
  // prompt of exactly the limit is accepted.
  if (combined.size() > kMaxSystemPromptBytes) {
    co_await reject(tx, std::move(id), jr::kInvalidParams,
                    "session/new: combined system prompt exceeds " + std::to_string(kMaxSystemPromptBytes / 1024) +
                        "KB limit (" + std::to_string(combined.size()) + " bytes)");
    co_return;
  }
  // Asked before the servers are started, so a refused credential leaves no processes to clean up.
  auto models = co_await offered_models(app);
  if (!models) {
    co_await reject(tx, std::move(id), wire::error_code(models.error()), models.error().message());
    co_return;
  }
  auto registry = co_await mcp::McpRegistry::spawn_all(std::move(p->mcp_servers), std::filesystem::path(p->cwd),
                                                       config, app->mcp_deps);
  if (!registry) {
    co_await reject(tx, std::move(id), wire::kAgentFailure, registry.error().message());
    co_return;
  }
  auto token = session_token();
  if (!token) {
    registry->reset();
    co_await reject(tx, std::move(id), wire::kAgentFailure, token.error());
    co_return;
  }
  std::string session_id = "ses_" + *token;
  bool inserted = false;
  {
    auto guard = co_await app->sessions_lock.lock();
    // The awaits since the first check let other session/new tasks take the last slot, so the
    // limit is tested again under the same lock as the insertion. The prompt, skills and registry
    // are moved only in this branch, which leaves the registry intact for the failure path.
    if (app->sessions.size() + app->closing_sessions < config.max_sessions) {
      Session session;
      session.id = session_id;
      session.system_prompt = std::make_shared<const std::string>(std::move(combined));
      session.skills = std::move(hints_section.skills);
      session.mcp = std::move(*registry);
      // The flag starts as not cancelled. Only the sending half is kept here; cancel, close and
      // shutdown raise it through the session.
      session.cancel = rt::watch(false).first;
      app->sessions.emplace(session_id, std::move(session));
      inserted = true;
    }
  }
  if (!inserted) {
    registry->reset();  // kills the servers it started
    co_await reject(tx, std::move(id), jr::kInvalidParams, "session/new: max sessions reached");
    co_return;
  }
  json available = json::array();
  for (const auto& m : *models) available.push_back(json{{"modelId", m.id}, {"name", m.name}});
  json result = {{"sessionId", session_id},
                 {"models", {{"availableModels", std::move(available)}, {"currentModelId", config.model}}}};
  json reply = wire::ok(std::move(id), std::move(result));
  co_await wire::send(tx, std::move(reply));
}

// Routes by exact method name. It runs inside the read loop, so whatever it awaits delays the next
// message.
boost::asio::awaitable<void> handle_request(std::shared_ptr<App> app, wire::Sender tx, json id, std::string method,
                                            wire::Params params) {
  if (method == "initialize") {
    co_await initialize(app, tx, std::move(id), std::move(params));
  } else if (method == "session/new") {
    // Run as a task of its own because hints, model discovery and server starts can take long, and
    // a cancel for another session must still be read meanwhile. Replies can therefore leave in a
    // different order from the requests; the client matches them by id.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, session_new(app, tx, std::move(id), std::move(params)), boost::asio::detached);
  } else if (method == "session/prompt") {
    co_await spawn_prompt(app, tx, std::move(id), std::move(params));
  } else if (method == "session/cancel") {
    co_await cancel_session(app, std::move(params));
    json reply = wire::ok(std::move(id), nullptr);
    co_await wire::send(tx, std::move(reply));
  } else if (method == "session/close") {
    co_await close_session(app, tx, std::move(id), std::move(params));
  } else if (method == "session/set_model") {
    co_await set_model_session(app, tx, std::move(id), std::move(params));
  } else if (method == "_goose/unstable/session/steer") {
    co_await steer_session(app, tx, std::move(id), std::move(params));
  } else {
    co_await reject(tx, std::move(id), jr::kMethodNotFound, "jsonrpc: method not found: " + method);
  }
}

// Other notifications are dropped without a word, as JSON-RPC allows no reply to a message without
// an id.
boost::asio::awaitable<void> handle_notification(std::shared_ptr<App> app, std::string method, wire::Params params) {
  if (method == "session/cancel") co_await cancel_session(std::move(app), std::move(params));
}

// ---- transport --------------------------------------------------------------

boost::asio::awaitable<void> dispatch(std::shared_ptr<App> app, wire::Sender tx, std::string line) {
  wire::Incoming incoming = wire::read_incoming(line);
  jr::Message& message = incoming.message;
  if (auto* request = std::get_if<jr::Request>(&message)) {
    co_await handle_request(app, tx, std::move(request->id), std::move(request->method),
                            std::move(incoming.params));
  } else if (auto* note = std::get_if<jr::Notification>(&message)) {
    co_await handle_notification(app, std::move(note->method), std::move(incoming.params));
  } else if (auto* response = std::get_if<jr::Response>(&message)) {
    // A response answers a request that the agent sent to the client; the broker matches it by id
    // to the one waiting for it.
    app->broker->deliver(response->id, response->result.value());
  } else {
    auto& invalid = std::get<jr::Invalid>(message);
    co_await reject(tx, std::move(invalid.id), invalid.code, std::move(invalid.message));
  }
}

// Ends with an error when reading fails and with success at end of input, which arrives as an
// empty optional inside a good result. Blank lines are skipped and not reported as invalid
// messages. The loop's copy of the sender keeps the writer alive until the loop ends.
boost::asio::awaitable<std::expected<void, jr::LineError>> read_loop(jr::LineReader& reader,
                                                                     std::shared_ptr<App> app, wire::Sender tx) {
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return std::unexpected(line.error());
    if (!*line) co_return std::expected<void, jr::LineError>();
    if (blank(**line)) continue;
    co_await dispatch(app, tx, std::move(**line));
  }
}

// Runs reader and writer side by side until one of them ends, then shuts down in the order that
// case needs. Both work on objects in this frame or borrowed from the caller, so each task must be
// over before this function returns.
boost::asio::awaitable<ServeEnd> serve(std::shared_ptr<App> app, jr::ByteSource& input, jr::ByteSink& output) {
  auto ex = co_await boost::asio::this_coro::executor;
  jr::WriterOptions wo;
  wo.capacity = wire::kOutboundCapacity;
  wo.log_target = std::string(kWireTarget);
  jr::FrameWriter writer(ex, output, wo);
  auto writer_task = rt::spawn(ex, writer.run());

  jr::LineOptions lo;
  // max_line_bytes is compared as a 64-bit number and capped at what size_t can hold, so a large
  // limit on a 32-bit build is cut to the maximum and does not wrap round to a small one.
  lo.max_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(app->config.max_line_bytes, std::numeric_limits<std::size_t>::max()));
  lo.limit_includes_terminator = true;
  lo.deliver_unterminated = false;
  lo.log_target = std::string(kWireTarget);
  lo.chunk_bytes = 8192;
  jr::LineReader reader(input, lo);
  auto loop = rt::spawn(ex, read_loop(reader, app, writer.sender()));

  // The choice is biased to the first source: if both tasks have ended, index 0 wins and the
  // shutdown follows the input's end.
  auto which = co_await rt::select_biased(rt::ready_source(loop), rt::ready_source(writer_task));
  if (which == 0) {
    auto ended = co_await loop.join();
    // Two layers can fail: the outer result if the task itself broke down, the inner one if
    // reading did. Either becomes InputFailed, which async_main turns into status 1.
    ServeEnd end = ServeEnd::InputEnded;
    if (!ended) {
      log::error(kLogTarget, "io: reader: " + ended.error().message());
      end = ServeEnd::InputFailed;
    } else if (!*ended) {
      log::error(kLogTarget, "io: reader: " + ended->error().message());
      end = ServeEnd::InputFailed;
    }
    // Must come before the writer is joined: running prompts hold senders, and without the cancel
    // the join would wait for them to finish by themselves.
    co_await cancel_all_sessions(app);
    // Ends once every task holding a sending end has finished; what they
    // queue until then is still written.
    (void)co_await writer_task.join();
    co_await shutdown_all_mcp_servers(app);
    co_return end;
  }
  log::error(kLogTarget, "io: writer exited (stdout closed); shutting down connection");
  co_await cancel_all_sessions(app);
  // The reader may be waiting for input that never comes, so it is aborted and not joined. That
  // also ends its use of the LineReader in this frame.
  co_await loop.abort();
  co_await shutdown_all_mcp_servers(app);
  co_return ServeEnd::WriterEnded;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Ends the process with status 2 and must not return: async_main dereferences its results right
// after calling it on failure.
void die(std::string_view message) {
  log::error(kLogTarget, log::peer_text(message));
  // The line is written by the log's own thread: it goes out first.
  platform::rt::end_process_now(2);
}

boost::asio::awaitable<int> async_main() {
  log::init_fixed_info_stderr();
  // The harness gives the agent its key (TW_PRIVATE_KEY, hex or nsec) for the
  // tools it starts; their output comes back through this process.
  if (const char* key = std::getenv("TW_PRIVATE_KEY")) nostr::nip19::scrub_secret_key_text(key);
  auto config = Config::from_env();
  if (!config) die(config.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto llm = llm::Llm::create(ex, *config);
  if (!llm) die(llm.error().message());
  auto broker = std::make_shared<permission::PermissionBroker>(config->max_pending_permissions,
                                                               config->permission_timeout);
  // The configuration is moved into App last, after the client and the broker have been built from
  // it.
  auto app = std::make_shared<App>(std::move(*config), std::move(*llm), std::move(broker));
  auto input = jr::FdStream::standard_input(ex);
  auto output = jr::FdStream::standard_output(ex);
  // Only a failed input gives status 1; a normal end of input and a closed output both give 0.
  ServeEnd end = co_await serve(app, *input, *output);
  // A broken input is a failure, even though the shutdown was orderly.
  co_return end == ServeEnd::InputFailed ? 1 : 0;
}

// Receives the words after "auth" and takes the provider from the first. The three accepted
// spellings lead to the same login, against the workspace named by DATABRICKS_HOST. Errors come
// back as text for finish to print.
boost::asio::awaitable<std::expected<void, std::string>> auth_subcommand(std::vector<std::string> args) {
  if (args.empty()) co_return std::unexpected(std::string("auth: provider required (try: tw-agent auth databricks)"));
  const std::string& provider = args[0];
  if (provider != "databricks" && provider != "databricks_v2" && provider != "databricks-v2") {
    co_return std::unexpected("auth: unknown provider " + quoted_literal(provider));
  }
  auto host = config::env(config::Env::process(), "DATABRICKS_HOST");
  if (!host) co_return std::unexpected(std::string("auth databricks: DATABRICKS_HOST required"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto source = auth::PkceOAuthTokenSource::create(ex, llm::databricks_pkce_config(*host));
  if (!source) co_return std::unexpected(source.error().message());
  auto login = co_await (*source)->interactive_login();
  if (!login) co_return std::unexpected(login.error().message());
  std::fputs("Authenticated. Token cached under ~/.config/tw-agent/oauth/databricks/.\n", stderr);
  std::fflush(stderr);
  co_return std::expected<void, std::string>();
}

namespace {

// What main prints at its end, and the exit status.
int finish(const std::expected<int, std::string>& r) {
  if (!r) {
    // The error may quote a provider or a tool server, and goes to a
    // terminal: bounded, masked, and no control sequence of a peer's played.
    std::fprintf(stderr, "Error: %s\n", platform::utf8::escape_controls(log::peer_text(r.error())).c_str());
    return 1;
  }
  return *r;
}

// Merges the three ways a task can end: it threw, it never completed before the runtime ran dry,
// or it gave a value. The exception is checked first. The value is moved out of the optional, so a
// second call would return a moved-from one.
template <class T>
std::expected<T, std::string> outcome_of(std::optional<T>& result, const std::exception_ptr& failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("task failed: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("task failed"));
    }
  }
  if (!result) return std::unexpected(std::string("task did not finish"));
  return std::move(*result);
}

// Runs `task` on a fresh single-thread runtime to its end. Work that outlives
// the task by more than the exit grace (a blocking job stuck in a system
// call) does not hold the process: it then ends with `exit_status` of the
// task's outcome.
template <class T>
std::expected<T, std::string> run_to_end(boost::asio::awaitable<T> task,
                                         int (*exit_status)(std::expected<T, std::string>)) {
  boost::asio::io_context io(1);
  // Declared ahead of the watch because the callbacks it is given refer to both; they must outlive
  // it.
  std::optional<T> result;
  std::exception_ptr failure;
  {
    rt::ExitWatch watch;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
      failure = e;
      // After an exception r is only a default value, which for an expected<int> would read as
      // status 0. Leaving the optional empty keeps that from passing as success.
      if (!e) result.emplace(std::move(r));
      watch.main_done([&] { return exit_status(outcome_of(result, failure)); });
    });
    io.run();
  }  // the watch has stopped: the outcome is read here only
  return outcome_of(result, failure);
}

// Flattens two layers of error, the runtime's outside and the login's inside, into the one shape
// that finish takes. A successful login gives status 0.
std::expected<int, std::string> auth_status(std::expected<std::expected<void, std::string>, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(std::move(r->error()));
  return 0;
}

}  // namespace

// args[0] is the program name, so a subcommand is looked for at index 1 and its own arguments
// start at index 2. Any other arguments are ignored and the server starts.
std::expected<int, std::string> run(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "auth") {
    return auth_status(run_to_end(auth_subcommand(std::vector<std::string>(args.begin() + 2, args.end())),
                                  +[](std::expected<std::expected<void, std::string>, std::string> r) {
                                    return finish(auth_status(std::move(r)));
                                  }));
  }
  // A closed stdout must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  return run_to_end(async_main(), +[](std::expected<int, std::string> r) { return finish(r); });
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return finish(run(args));
}

}  // namespace tw_agent
