/*
 * Routes the command line to one of three one-shot agent subcommands or to the long-running
 * harness, and turns the outcome into an exit code. A subcommand runs as a coroutine on its own
 * io_context: it spawns an agent, talks to it under a time limit, shuts it down and writes through
 * the sinks of a SubcommandIo. Otherwise the program sets up logging, parses the configuration,
 * reads the setup payload and takes the agent lock, in that order, before it enters the setup
 * listener or the service. Failures that reach the top travel as a TopError and are printed on
 * stderr with status 1.
 */
#include "tw_harness/service/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "nostr/nip19.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_exit.hpp"
#include "platform/scrub.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/acp/client.hpp"
#include "tw_harness/acp/messages.hpp"
#include "tw_harness/control/setup_mode.hpp"
#include "tw_harness/pool/startup.hpp"
#include "tw_harness/service/service.hpp"

namespace tw_harness {

namespace {

namespace rt = platform::rt;
using nlohmann::json;

// Missing keys and non-objects both give one shared static null, so lookups can be chained without
// checks between levels. Otherwise the reference points into the object passed in and is valid
// only while that object lives.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A value of the wrong type counts as missing: a version sent as the number 3 gives the fallback,
// not "3".
std::string string_or(const json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

// Two-space indentation; the JSON type keeps object keys sorted.
std::string pretty(const json& value) { return value.dump(2) + "\n"; }

// argv without the subcommand word (argv[0] kept).
std::vector<std::string> without_subcommand(std::span<const std::string> args) {
  // The parsers expect the program name first, so {"p", "models", "x"} becomes {"p", "x"}. The
  // size check keeps begin() + 2 within range.
  std::vector<std::string> out;
  out.push_back(args.empty() ? std::string("tw-harness") : args[0]);
  if (args.size() > 2) out.insert(out.end(), args.begin() + 2, args.end());
  return out;
}

void print_line(const std::function<void(std::string_view)>& sink, const std::string& text) { sink(text + "\n"); }

// A subcommand's result quotes the agent, whose shell may have the key.
void print_result(const SubcommandIo& io, std::string text) {
  // The scrub edits the text in place, hence the by-value parameter, and must run before the sink
  // sees anything.
  platform::scrub::scrub(text);
  io.out(text);
}

// An empty optional stands for expiry alone; an error of the operation itself stays inside T.
// Callers therefore test two levels, the optional first and then the result it holds.
template <typename T>
rt::asio::awaitable<std::optional<T>> within(rt::Clock& clock, std::chrono::nanoseconds limit,
                                             rt::asio::awaitable<T> op) {
  auto r = co_await rt::with_timeout(clock, std::chrono::duration_cast<rt::Clock::duration>(limit), std::move(op));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Fractions are cut off, not rounded: 1500 ms prints as "1s" and 900 ms as "0s".
std::string seconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The subcommand's agent, or nothing after printing why it did not start.
std::optional<acp::AcpClient> spawn_or_report(const rt::asio::any_io_executor& exec, const config::AuthAgentArgs& args,
                                              const SubcommandIo& io) {
  // The client shares the clock that the limits around its calls use, so both measure the same
  // time.
  acp::ClientOptions options;
  options.clock = io.clock;
  auto spawned = pool::spawn_auth_client(exec, args.agent_command, args.agent_args, options);
  if (!spawned) {
    print_line(io.err, "error: failed to spawn agent: " + platform::log::peer_text(spawned.error().message()));
    return std::nullopt;
  }
  return std::move(*spawned);
}

}  // namespace

// The message and its causes may quote the relay or the agent.
std::string top_level_report(const TopError& error) {
  using platform::log::peer_text;
  // A message "a" with the single cause "b" prints "Error: a", a blank line, "Caused by:" and an
  // indented "b". With two or more causes each line is numbered, starting from 0.
  std::string out = "Error: " + peer_text(error.message) + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) return out + "    " + peer_text(error.causes.front()) + "\n";
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += "    " + std::to_string(i) + ": " + peer_text(error.causes[i]) + "\n";
  }
  return out;
}

// Each write passes the length, since a string_view need not end in a null, and flushes at once so
// that nothing waits in a buffer when the output is a pipe. The remaining members keep their
// defaults.
SubcommandIo SubcommandIo::standard() {
  SubcommandIo io;
  io.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  io.err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return io;
}

// Only the first argument after the program name counts; the same word further along leaves the
// program in harness mode.
bool is_subcommand(std::span<const std::string> argv, std::string_view word) {
  return argv.size() >= 2 && argv[1] == word;
}

std::expected<std::string, TopError> current_working_directory() {
  // With an error_code the lookup reports a failure, such as a deleted directory, instead of
  // throwing.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(TopError{"failed to resolve current working directory", {ec.message()}});
  // The path later goes into a JSON request, and the JSON library throws when it serializes
  // invalid UTF-8, so the raw bytes are decoded first.
  std::string text = platform::utf8::decode_lossy(dir.native());
  if (!dir.is_absolute()) return std::unexpected(TopError{"current working directory is not absolute: " + text, {}});
  return text;
}

std::string models_text(const json& initialize_result, const json& session_new_result) {
  // The pointer refers into the reply or to the shared null, so nothing is copied. "agentInfo" is
  // consulted only when the "serverInfo" key is absent: a "serverInfo" that is present but null
  // still wins, and both fields then read "unknown".
  const json* info = &member(initialize_result, "serverInfo");
  if (initialize_result.is_object() && !initialize_result.contains("serverInfo")) {
    info = &member(initialize_result, "agentInfo");
  }
  std::string out = "Agent: " + string_or(member(*info, "name"), "unknown") + " v" +
                    string_or(member(*info, "version"), "unknown") + "\n\n";
  const auto options = acp::extract_model_config_options(session_new_result);
  const auto state = acp::extract_model_state(session_new_result);
  if (!options.empty()) {
    out += "Models (stable configOptions):\n";
    for (const json& option : options) {
      // The id doubles as the label when there is no display name, so an option "m" without one
      // prints as "m (configId: m)".
      const std::string id = string_or(member(option, "configId"), "?");
      out += "  " + string_or(member(option, "displayName"), id) + " (configId: " + id + ")\n";
      const json& entries = member(option, "options");
      // An option without a list of choices keeps its heading line and the loop goes on to the
      // next one.
      if (!entries.is_array()) continue;
      for (const json& entry : entries) {
        const std::string value = string_or(member(entry, "value"), "?");
        out += "    - " + string_or(member(entry, "displayName"), value) + " (value: " + value + ")\n";
      }
    }
  }
  // Independent of the section above: an agent that reports both forms gets both sections.
  if (state) {
    out += "Models (unstable SessionModelState):\n";
    out += "  Current: " + string_or(member(*state, "currentModelId"), "(none)") + "\n";
    const json& available = member(*state, "availableModels");
    if (available.is_array()) {
      out += "  Available:\n";
      for (const json& model : available) {
        const std::string id = string_or(member(model, "modelId"), "?");
        out += "    - " + string_or(member(model, "name"), id) + " (id: " + id + ")";
        const json& description = member(model, "description");
        // An empty description is treated like a missing one, so the line does not end in a bare
        // colon.
        if (description.is_string() && !description.get<std::string>().empty()) {
          out += ": " + description.get<std::string>();
        }
        out += "\n";
      }
    }
  }
  // A model state that lists no models still counts as information and suppresses this line.
  if (options.empty() && !state) out += "No model information available from this agent.\n";
  return out;
}

// Machine-readable counterpart of models_text with the same name and version rules. The three
// top-level keys are present whatever the agent sent, so a reader can rely on them.
std::string models_json(const json& initialize_result, const json& session_new_result) {
  const json* info = &member(initialize_result, "serverInfo");
  if (initialize_result.is_object() && !initialize_result.contains("serverInfo")) {
    info = &member(initialize_result, "agentInfo");
  }
  json doc = json::object();
  // Each inner pair starts with a string, so the JSON library builds an object from the nested
  // braces rather than an array of arrays.
  doc["agent"] = {{"name", string_or(member(*info, "name"), "unknown")},
                  {"version", string_or(member(*info, "version"), "unknown")}};
  json options = json::array();
  for (json& option : acp::extract_model_config_options(session_new_result)) options.push_back(std::move(option));
  doc["stable"] = {{"configOptions", std::move(options)}};
  // Without a model state "unstable" is null; with one it is an object whose missing fields are
  // null. A reader can thus tell the two cases apart.
  if (auto state = acp::extract_model_state(session_new_result)) {
    doc["unstable"] = {{"availableModels", member(*state, "availableModels")},
                       {"currentModelId", member(*state, "currentModelId")}};
  } else {
    doc["unstable"] = nullptr;
  }
  return pretty(doc);
}

// Only a failure to resolve the working directory comes back as a TopError. Agent failures print
// their own line and yield status 1. The parameters are taken by value so that they live in the
// coroutine frame across suspensions.
rt::asio::awaitable<std::expected<int, TopError>> run_models(config::ModelsArgs args, SubcommandIo io) {
  // Resolved before the spawn, so a failure here leaves no agent to shut down.
  auto cwd = current_working_directory();
  if (!cwd) co_return std::unexpected(cwd.error());
  auto spawned = spawn_or_report(co_await rt::asio::this_coro::executor, args, io);
  if (!spawned) co_return 1;
  acp::AcpClient client = std::move(*spawned);
  // One limit covers both requests.
  auto both = [&]() -> rt::asio::awaitable<acp::Result<std::pair<json, json>>> {
    auto init = co_await client.initialize();
    if (!init) co_return std::unexpected(init.error());
    json params = {{"cwd", *cwd}, {"mcpServers", json::array()}};
    auto created = co_await client.send_request("session/new", std::move(params));
    if (!created) co_return std::unexpected(created.error());
    // A reply without a string id becomes a protocol error and is then reported like any other
    // communication failure.
    if (!member(*created, "sessionId").is_string()) {
      co_return std::unexpected(acp::AcpError::protocol("session/new response missing sessionId"));
    }
    co_return std::pair<json, json>(std::move(*init), std::move(*created));
  };
  // The lambda is a coroutine that reaches its captures through the closure object, so it is kept
  // in a named local that outlives this await.
  auto answered = co_await within(*io.clock, io.agent_limit, both());
  if (!answered || !*answered) {
    // The agent is shut down before the message is printed, on expiry and on error alike.
    co_await client.shutdown();
    if (!answered) {
      print_line(io.err, "error: agent timed out (" + seconds_text(io.agent_limit) + ")");
    } else {
      print_line(io.err, "error: agent communication failed: " + platform::log::peer_text(answered->error().message()));
    }
    co_return 1;
  }
  // These are references into the answer, which stays in this frame until the function returns.
  const auto& [init, created] = **answered;
  print_result(io, args.json ? models_json(init, created) : models_text(init, created));
  co_await client.shutdown();
  co_return 0;
}

namespace {

// Spawns the agent and initializes it under the limit; prints the failure
// itself (`timeout_text` on expiry).
rt::asio::awaitable<std::optional<std::pair<acp::AcpClient, json>>> initialized_auth_client(
    const config::AuthAgentArgs& args, const SubcommandIo& io, const std::string& timeout_text) {
  // On success the running client passes to the caller, who must await its shutdown. On failure it
  // was either never started or has already been shut down here.
  auto spawned = spawn_or_report(co_await rt::asio::this_coro::executor, args, io);
  if (!spawned) co_return std::nullopt;
  acp::AcpClient client = std::move(*spawned);
  auto init = co_await within(*io.clock, io.agent_limit, client.initialize());
  if (!init || !*init) {
    co_await client.shutdown();
    print_line(io.err, !init ? timeout_text : "error: agent initialize failed: " + platform::log::peer_text(init->error().message()));
    co_return std::nullopt;
  }
  json result = std::move(**init);
  co_return std::pair<acp::AcpClient, json>(std::move(client), std::move(result));
}

}  // namespace

rt::asio::awaitable<int> run_auth_methods(config::AuthMethodsArgs args, SubcommandIo io) {
  auto started =
      co_await initialized_auth_client(args, io, "error: agent timed out (" + seconds_text(io.agent_limit) + ")");
  if (!started) co_return 1;
  auto& [client, init] = *started;
  // The methods are taken out of the stored reply, so the agent can be shut down before anything
  // is printed.
  const auto methods = pool::extract_auth_methods(init);
  co_await client.shutdown();
  if (args.json) {
    print_result(io, pretty(json{{"methods", json(methods)}}));
    co_return 0;
  }
  // Only the text form has this sentence; the JSON form prints an empty "methods" list instead.
  // The text is fixed and quotes nothing from the agent, so it skips the scrub.
  if (methods.empty()) {
    io.out("No auth methods advertised.\n");
    co_return 0;
  }
  std::string out;
  for (const json& method : methods) {
    const std::string id = string_or(member(method, "id"), "unknown");
    // One line per method, id and name separated by a tab. A method "k" without a name prints "k"
    // in both columns.
    out += id + "\t" + string_or(member(method, "name"), id) + "\n";
  }
  print_result(io, std::move(out));
  co_return 0;
}

rt::asio::awaitable<int> run_authenticate(config::AuthenticateArgs args, SubcommandIo io) {
  auto started = co_await initialized_auth_client(
      args, io, "error: agent initialize timed out (" + seconds_text(io.agent_limit) + ")");
  if (!started) co_return 1;
  auto& [client, init] = *started;
  // The id is checked against the agent's own list first, so an unknown one fails at once without
  // starting a login. The match is exact, and ids that are not strings are passed over.
  bool advertised = false;
  for (const json& method : pool::extract_auth_methods(init)) {
    const json& id = member(method, "id");
    if (id.is_string() && id.get<std::string>() == args.method_id) advertised = true;
  }
  if (!advertised) {
    co_await client.shutdown();
    print_line(io.err, "error: auth method '" + args.method_id + "' is not advertised by this adapter");
    co_return 1;
  }
  // The login may take minutes: only its own limit applies.
  auto done = co_await within(*io.clock, io.authenticate_limit,
                              client.authenticate(args.method_id, io.authenticate_limit + std::chrono::seconds(1)));
  // Awaited before the outcome is examined, so expiry, error and success share one shutdown.
  co_await client.shutdown();
  // Empty means that the outer limit passed. The client was given one second more, 301 s for a
  // limit of 300 s, so that its own limit does not run out first and show up as a failed login.
  if (!done) {
    print_line(io.err, "error: authenticate timed out (" + seconds_text(io.authenticate_limit) + ")");
    co_return 1;
  }
  if (!*done) {
    print_line(io.err, "error: authenticate failed: " + platform::log::peer_text(done->error().message()));
    co_return 1;
  }
  co_return 0;
}

namespace {

// Runs one coroutine to its end on a fresh io_context.
template <typename T>
T block_on(rt::asio::awaitable<T> body) {
  // run() returns once no work is left on the context, so the future is ready by then, and get()
  // yields the value or rethrows what the coroutine threw.
  rt::asio::io_context io;
  auto done = rt::asio::co_spawn(io, std::move(body), rt::asio::use_future);
  io.run();
  return done.get();
}

// One identity, one harness for a user: two harnesses of one agent would
// both answer every mention. The lock is named by the agent's public key and
// lasts as long as the process. It lives in the user's own folder, found from
// the user's id alone: every launch (a login shell, cron, sudo, a service
// unit) meets the same lock whatever its environment, and no other user can
// put anything where it goes.
std::expected<platform::fs::FileLock, TopError> lock_agent_identity(const nostr::SecretKey& keys) {
  auto path = agent_lock_path(keys.public_key_hex());
  if (!path) return std::unexpected(TopError{"failed to take the agent lock: " + path.error(), {}});
  auto lock = platform::fs::FileLock::try_acquire(*path, true);
  if (lock) return std::move(*lock);
  // A busy lock gets its own message, naming the agent and the holder. A holder of zero or less
  // means the pid is not known. Other lock errors name the path instead.
  if (lock.error().kind == platform::fs::LockError::Kind::busy) {
    const pid_t holder = lock.error().holder;
    return std::unexpected(TopError{"another tw-harness is already serving agent " +
                                        nostr::nip19::encode_npub(keys.public_key()) + " (pid " +
                                        (holder > 0 ? std::to_string(holder) : std::string("unknown")) + ")",
                                    {}});
  }
  return std::unexpected(TopError{"failed to take the agent lock " + path->string() + ": " + lock.error().message(), {}});
}

// Prints the error as a side effect, so it is called only where the process is about to end with
// the returned status.
int setup_listener_status(const std::expected<void, std::string>& result) {
  return result ? 0 : report_top_error(TopError{result.error(), {}});
}

// Runs the setup listener to its end on a fresh io_context. Work that
// outlives it by more than the exit grace (a filter job stuck on the
// blocking pool) does not hold the process: it then ends with the listener's
// status.
int run_setup_listener_bounded(const config::Config& cfg, setup_mode::SetupPayload payload) {
  rt::asio::io_context io;
  // Declared outside the watch's block because its callback reads the result by reference, so the
  // variables must outlive it.
  std::optional<std::expected<void, std::string>> result;
  std::exception_ptr failure;
  {
    rt::ExitWatch watch;
    rt::asio::co_spawn(io, setup_mode::run_setup_listener(cfg, std::move(payload)),
                       [&](std::exception_ptr e, std::expected<void, std::string> r) {
                         // After an exception the second argument is only a placeholder value. It
                         // is not stored, and the empty result makes the watch report a failed
                         // task.
                         failure = e;
                         if (!e) result = std::move(r);
                         watch.main_done([&] {
                           return result ? setup_listener_status(*result)
                                         : report_top_error(TopError{"setup listener task failed", {}});
                         });
                       });
    io.run();
  }  // the watch has stopped: the outcome is read here only
  // Three endings are told apart here: an exception goes on to the caller, an empty result means
  // the coroutine never completed, and otherwise the listener's own result sets the status.
  if (failure) std::rethrow_exception(failure);
  if (!result) return report_top_error(TopError{"setup listener task did not finish", {}});
  return setup_listener_status(*result);
}

}  // namespace

// The file name depends only on the key: "ab12" gives "tw-harness-ab12.lock" in the user's folder.
// Launches for different agents therefore do not block each other.
std::expected<std::filesystem::path, std::string> agent_lock_path(std::string_view public_key_hex) {
  auto folder = platform::fs::user_folder("tw-harness");
  if (!folder) return std::unexpected(folder.error().message());
  return *folder / ("tw-harness-" + std::string(public_key_hex) + ".lock");
}

// Writes straight to stderr rather than through the log, so it also works before logging is set
// up. It returns 1 so that callers can return its result directly.
int report_top_error(const TopError& error) {
  const std::string text = top_level_report(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

int run(std::vector<std::string> argv) {
  auto env = config::process_env();
  // The subcommands' agents inherit the key, and what they answer reaches
  // the error lines printed below.
  if (const char* key = std::getenv("TW_PRIVATE_KEY")) nostr::nip19::scrub_secret_key_text(key);
  // Subcommands are handled before the stdout log is set up below, because their own results go to
  // stdout.
  if (is_subcommand(argv, "models")) {
    auto parsed = config::parse_models_args(without_subcommand(argv), env);
    // exit_with must not return, since the next line dereferences the parsed value. The other two
    // subcommands rely on this as well.
    if (!parsed) config::exit_with(parsed.error());
    auto result = block_on(run_models(std::move(*parsed), SubcommandIo::standard()));
    return result ? *result : report_top_error(result.error());
  }
  if (is_subcommand(argv, "auth-methods")) {
    auto parsed = config::parse_auth_methods_args(without_subcommand(argv), env);
    if (!parsed) config::exit_with(parsed.error());
    return block_on(run_auth_methods(std::move(*parsed), SubcommandIo::standard()));
  }
  if (is_subcommand(argv, "authenticate")) {
    auto parsed = config::parse_authenticate_args(without_subcommand(argv), env);
    if (!parsed) config::exit_with(parsed.error());
    return block_on(run_authenticate(std::move(*parsed), SubcommandIo::standard()));
  }

  // Set up ahead of the configuration, so that messages logged while parsing already use this
  // format.
  platform::log::init_compact_stdout(kDefaultLogDirectives);
  auto cfg = config::Config::from_cli(argv, env);
  if (!cfg) return report_top_error(TopError{"configuration error: " + cfg.error().message(), {}});
  // The agent's shell has the key, so any output mirrored from it may too.
  nostr::nip19::scrub_secret_key(cfg->keys);

  // Two levels again: an error means the payload could not be read, while an empty optional means
  // there is none and selects the service. A bad payload ends the program before the lock is
  // taken.
  auto payload = setup_mode::SetupPayload::from_env(env);
  if (!payload) return report_top_error(TopError{"setup payload error: " + payload.error(), {}});
  // Both modes below answer mentions as the agent; the one-shot subcommands
  // above serve no one and are never held up by a running harness.
  auto agent_lock = lock_agent_identity(cfg->keys);
  // The lock object has to stay in this frame while either mode runs; releasing it earlier would
  // let a second harness start for the same agent.
  if (!agent_lock) return report_top_error(agent_lock.error());
  if (*payload) {
    platform::log::info("tw_harness", "tw-harness: setup payload present, entering setup-listener mode");
    return run_setup_listener_bounded(*cfg, std::move(**payload));
  }
  auto result = run_service_mode(std::move(*cfg));
  return result ? 0 : report_top_error(result.error());
}

}  // namespace tw_harness
