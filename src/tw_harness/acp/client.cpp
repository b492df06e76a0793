// Spawning, shutdown and the transport of the ACP client.
#include "tw_harness/acp/client_state.hpp"

#include "platform/json/json_decode.hpp"
#include "platform/rt/process_async.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/environment/git.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tw_harness::acp {

namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
namespace log = platform::log;

namespace {

constexpr std::size_t kLineChannelCapacity = 4;
// Longest agent stderr line gathered before it is written: longer ones go out
// in pieces as they come, so the relay holds little whatever the agent prints.
constexpr std::size_t kStderrLineLimit = 64 * 1024;

std::string os_error_text(const std::error_code& ec) {
  return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
}

rt::Task<void> read_stdout(std::unique_ptr<jr::ByteSource> source, jr::LineOptions options,
                           rt::Sender<LineItem> tx) {
  jr::LineReader reader(*source, std::move(options));
  for (;;) {
    LineItem item = co_await reader.next();
    const bool last = !item || !*item;
    auto sent = co_await tx.send(std::move(item));
    if (!sent || last) co_return;
  }
}

// Bytes of agent stderr waiting for the harness's stderr. Past them, an agent
// is slowed down (its relay stops reading its pipe) while the harness's
// stderr is still being read, and once its reader has taken nothing for the
// stall limit (a paused pager, a stuck log shipper), whole lines are dropped
// and counted: that must not stop the event loop, nor the agent.
constexpr std::size_t kStderrOutletBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kStderrStallLimit{1000};

std::string stderr_drop_notice(const std::string& label, std::uint64_t dropped) {
  return "tw-harness: " + std::to_string(dropped) + (dropped == 1 ? " line" : " lines") + " of " + label +
         " stderr dropped: the harness's stderr was not being read\n";
}

// One outlet for every agent's stderr, for the whole process: its thread
// writes to the harness's stderr, and what waits in it goes out at exit
// (bounded, in case nothing reads).
platform::rt::LineOutlet& agent_stderr_outlet() {
  static auto* outlet = [] {
    auto* made = new platform::rt::LineOutlet(STDERR_FILENO, kStderrOutletBytes, stderr_drop_notice,
                                               kStderrStallLimit);
    platform::rt::flush_at_exit(*made);
    return made;
  }();
  return *outlet;
}

std::string stderr_lane_label(std::optional<std::uint32_t> index, int pid) {
  std::string label = "agent";
  if (index) label += " " + std::to_string(*index);
  return label + " (pid " + std::to_string(pid) + ")";
}

// The lane is closed however the relay ends (its pipe's end, or an abort).
struct StderrLaneGuard {
  platform::rt::LineOutlet::LaneId lane;
  ~StderrLaneGuard() { agent_stderr_outlet().close_lane(lane); }
};

// Hands the lane's text to the outlet. While the outlet is full but the
// harness's stderr is still being read, the relay waits here, without
// reading the agent's pipe (the agent is slowed, nothing else): until the
// outlet's writer frees room (it posts a wake-up to this executor) or until
// it would count as stalled, when the outlet drops the text instead.
rt::Task<void> pass_to_outlet(platform::rt::LineOutlet& outlet, platform::rt::LineOutlet::LaneId lane,
                              std::string text) {
  if (text.empty()) co_return;
  const auto executor = co_await rt::asio::this_coro::executor;
  const auto room = std::make_shared<rt::Notify>();
  for (;;) {
    const auto retry_at = outlet.offer(lane, text, [executor, room] {
      rt::asio::post(executor, [room] { room->notify_one(); });
    });
    if (!retry_at) co_return;
    // The outlet measures the stall in real time: it is about a real pipe.
    auto& clock = rt::real_clock();
    const auto wait = std::max(*retry_at - clock.now(), rt::Clock::duration::zero());
    (void)co_await rt::with_timeout(clock, wait, room->notified());
  }
}

// The agent's diagnostics go to the harness's stderr, but the agent's shell
// can read the key: each line is masked first. The masked lines go to the
// outlet, which never makes this loop wait on the harness's stderr (each
// line goes out whole, so lines of two agents never mix); a line longer
// than the limit is not gathered but passed on in pieces. The pipe is read
// as fast as the agent writes, unless the outlet is full while its reader
// keeps up.
rt::Task<void> relay_stderr(std::unique_ptr<jr::ByteSource> source, platform::rt::LineOutlet::LaneId lane) {
  StderrLaneGuard guard{lane};
  auto& outlet = agent_stderr_outlet();
  platform::scrub::LineScrubber lines(kStderrLineLimit);
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto got = co_await source->read_some(std::span<char>(buffer));
    if (!got || *got == 0) break;
    co_await pass_to_outlet(outlet, lane, lines.push(std::string_view(buffer.data(), *got)));
  }
  co_await pass_to_outlet(outlet, lane, lines.finish());
}

// A tool's structured output larger than this could never reach the observer
// whole (its frames are smaller), and nothing else reads it.
constexpr std::size_t kBulkyToolOutput = kObserverFrameLimit;

// A session update whose generic value the reader refused only because of a
// tool's raw output: the output goes to the observer alone, which cannot
// publish more than a frame of it, so the update is handed on with that
// output replaced by its size (100,000 search matches as generic values
// would take many times the line). Nullopt for any other line.
std::optional<json> update_without_bulky_output(std::string_view line) {
  // Any other refused line is left at once, without reading it again.
  if (line.find("\"rawOutput\"") == std::string_view::npos) return std::nullopt;
  auto doc = platform::json::Document::parse(line);
  if (!doc) return std::nullopt;
  const auto& root = doc->root();
  auto method = root.find("method");
  if (!method || !method->is_string() || method->as_string() != "session/update") return std::nullopt;
  auto params = root.find("params");
  auto update = params ? params->find("update") : platform::json::NodePtr();
  auto output = update ? update->find("rawOutput") : platform::json::NodePtr();
  if (!output || !(output->is_array() || output->is_object())) return std::nullopt;
  const std::size_t span = output->end() - output->begin();
  // The rest of the line is small: its generic value stays a bounded size.
  if (span <= kBulkyToolOutput || line.size() - span > kBulkyToolOutput) return std::nullopt;
  json message = json::object();
  for (const auto& m : root.members()) {
    if (m.key != "params") {
      message[std::string(m.key)] = platform::json::to_value(m.value);
      continue;
    }
    json p = json::object();
    for (const auto& pm : m.value.members()) {
      if (pm.key != "update") {
        p[std::string(pm.key)] = platform::json::to_value(pm.value);
        continue;
      }
      json u = json::object();
      for (const auto& um : pm.value.members()) {
        if (um.key == "rawOutput")
          u["rawOutput"] = json{{"elided", "rawOutput too large"}, {"originalBytes", span}};
        else
          u[std::string(um.key)] = platform::json::to_value(um.value);
      }
      p["update"] = std::move(u);
    }
    message["params"] = std::move(p);
  }
  return message;
}

}  // namespace

std::unique_ptr<AcpClient::State> ClientInternals::make_state(const rt::asio::any_io_executor& executor,
                                                              std::unique_ptr<jr::ByteSource> out,
                                                              std::unique_ptr<jr::ByteSink> in,
                                                              const ClientOptions& options) {
  auto st = std::make_unique<AcpClient::State>();
  st->executor = executor;
  st->clock = options.clock;
  st->limits = options.limits;
  st->stdin_lane = std::make_shared<StdinLane>();
  st->stdin_lane->sink = std::move(in);
  st->stdin_lane->clock = options.clock;
  st->stdin_lane->limit = options.limits.write_timeout;
  auto [tx, rx] = rt::channel<LineItem>(kLineChannelCapacity);
  st->lines = std::move(rx);
  jr::LineOptions line_options;
  line_options.max_bytes = options.limits.line_limit;
  line_options.deliver_unterminated = true;
  st->reader = rt::spawn(executor, read_stdout(std::move(out), std::move(line_options), std::move(tx)));
  return st;
}

namespace {

bool env_has(const AcpClient::Env& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- spawn

std::optional<usage::StandardAdapterKind> adapter_kind_for(std::string_view command) {
  return usage::standard_adapter_kind(config::normalize_agent_command_identity(command));
}

Result<std::optional<std::string>> build_codex_config_env(const AcpClient::Env& env,
                                                          const std::optional<std::string>& parent,
                                                          bool enabled) {
  if (!enabled) return std::nullopt;
  std::optional<json> merged;
  bool first = true;
  for (const auto& [name, value] : env) {
    if (name != config::kCodexConfigName) continue;
    const char* label = first ? "persona" : "generated";
    first = false;
    auto read = platform::json::parse(value);
    if (!read) {
      return std::unexpected(AcpError::protocol(std::string("CODEX_CONFIG ") + label +
                                                " value is not valid JSON: " + read.error().message()));
    }
    json parsed = std::move(*read);
    if (!parsed.is_object()) {
      return std::unexpected(
          AcpError::protocol(std::string("CODEX_CONFIG ") + label + " value is valid JSON but not an object"));
    }
    if (!merged) {
      merged = std::move(parsed);
    } else {
      deep_merge(*merged, std::move(parsed));
    }
  }
  if (!merged) return std::nullopt;
  if (parent) {
    auto read = platform::json::parse(*parent);
    if (!read) {
      return std::unexpected(AcpError::protocol(std::string("CODEX_CONFIG in parent environment is not valid JSON: ") +
                                                read.error().message()));
    }
    json parsed = std::move(*read);
    if (!parsed.is_object()) {
      return std::unexpected(
          AcpError::protocol("CODEX_CONFIG in parent environment is valid JSON but not an object"));
    }
    deep_merge(*merged, std::move(parsed));
  }
  auto sandbox = merged->find("sandbox_workspace_write");
  if (sandbox == merged->end()) {
    (*merged)["sandbox_workspace_write"] = json::object();
    sandbox = merged->find("sandbox_workspace_write");
  } else if (!sandbox->is_object()) {
    return std::unexpected(AcpError::protocol("CODEX_CONFIG sandbox_workspace_write is not an object (got " +
                                              sandbox->dump() + "); cannot set network_access=true"));
  }
  (*sandbox)["network_access"] = true;
  return merged->dump();
}

Result<AcpClient> AcpClient::spawn(const rt::asio::any_io_executor& executor, const std::string& command,
                                   const std::vector<std::string>& args, const Env& env, bool inject_codex_network,
                                   ClientOptions options) {
  const config::EnvLookup harness_env = config::process_env();
  platform::process::Command cmd;
  cmd.program = command;
  cmd.args = args;
  cmd.env_mode = platform::process::EnvMode::Inherit;
  cmd.stdin_mode = platform::process::Stdio::Piped;
  cmd.stdout_mode = platform::process::Stdio::Piped;
  cmd.stderr_mode = platform::process::Stdio::Piped;
  // The agent leads a session of its own, and so a process group of its own
  // (killed as a whole), without the harness's controlling terminal: nobody
  // answers an agent at that terminal, and a program under it that would ask
  // there (ssh's host-key or passphrase question) fails at once instead of
  // stopping in the background until a tool's time-out.
  cmd.new_session = true;

  // The harness's own CODEX_CONFIG joins the merge only for a generated entry.
  std::optional<std::string> parent;
  if (inject_codex_network && env_has(env, config::kCodexConfigName)) {
    parent = harness_env(config::kCodexConfigName);
    if (parent && !platform::utf8::is_valid(*parent)) parent.reset();
  }
  auto merged = build_codex_config_env(env, parent, inject_codex_network);
  if (!merged) return std::unexpected(merged.error());

  // Later entries of cmd.env replace earlier ones of the same name.
  auto inherited = [&](std::string_view name) { return harness_env(name).has_value(); };
  for (const auto& [name, value] : config::default_agent_env(command)) {
    if (!inherited(name)) cmd.env.emplace_back(std::string(name), std::string(value));
  }
  for (const auto& [name, value] : env) {
    if (*merged && name == config::kCodexConfigName) continue;
    if (!inherited(name)) cmd.env.emplace_back(name, value);
  }
  if (*merged) cmd.env.emplace_back(std::string(config::kCodexConfigName), **merged);
  for (const auto& [name, value] : env) {
    if (git::is_managed_env(name)) cmd.env.emplace_back(name, value);
  }
  cmd.env_remove = {"GIT_CONFIG_PARAMETERS", "NOSTR_PRIVATE_KEY"};
  if (env_has(env, "GIT_CONFIG_COUNT")) {
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
      cmd.env_remove.emplace_back(name);
    }
    for (std::string_view name : git::kPromptPrograms) cmd.env_remove.emplace_back(name);
  }
  // Removal wins over anything configured under those names.
  std::erase_if(cmd.env, [&](const auto& entry) {
    return std::find(cmd.env_remove.begin(), cmd.env_remove.end(), entry.first) != cmd.env_remove.end();
  });

  auto child = platform::process::Child::spawn(cmd);
  if (!child) return std::unexpected(AcpError::io(child.error().message()));
  platform::process::Fd in = child->take_stdin();
  if (!in.valid()) return std::unexpected(AcpError::protocol("failed to open agent stdin"));
  platform::process::Fd out = child->take_stdout();
  if (!out.valid()) return std::unexpected(AcpError::protocol("failed to open agent stdout"));
  platform::process::Fd err = child->take_stderr();

  auto sink = std::make_unique<jr::FdStream>(platform::process::stream(executor, std::move(in)));
  auto source = std::make_unique<jr::FdStream>(platform::process::stream(executor, std::move(out)));
  AcpClient client(ClientInternals::make_state(executor, std::move(source), std::move(sink), options));
  client.st_->child.emplace(std::move(*child));
  client.st_->adapter_kind = adapter_kind_for(command);
  if (err.valid()) {
    const auto lane = agent_stderr_outlet().open_lane(stderr_lane_label(std::nullopt, client.pid()));
    client.st_->stderr_lane = lane;
    client.st_->stderr_relay = rt::spawn(
        executor,
        relay_stderr(std::make_unique<jr::FdStream>(platform::process::stream(executor, std::move(err))), lane));
  }
  return client;
}

AcpClient AcpClient::from_streams(const rt::asio::any_io_executor& executor, std::unique_ptr<jr::ByteSource> out,
                                  std::unique_ptr<jr::ByteSink> in, ClientOptions options,
                                  std::optional<usage::StandardAdapterKind> adapter_kind) {
  AcpClient client(ClientInternals::make_state(executor, std::move(out), std::move(in), options));
  client.st_->adapter_kind = adapter_kind;
  return client;
}

AcpClient::AcpClient(std::unique_ptr<State> state) : st_(std::move(state)) {}
AcpClient::AcpClient(AcpClient&&) noexcept = default;
AcpClient& AcpClient::operator=(AcpClient&&) noexcept = default;
AcpClient::~AcpClient() = default;

void AcpClient::State::kill_now() {
  if (!child || child->reaped()) return;
  if (child->pgid() == 0 || !child->kill_group()) (void)child->kill();
}

AcpClient::State::~State() {
  // Text a stream still holds back is not lost with the agent.
  ClientInternals::release_streams(*this);
  // The reader task owns the stdout pipe; it ends when aborted.
  if (reader) (void)reader.abort();
  kill_now();
  // Destroying the child reaps it (without blocking this thread).
}

namespace {

// The stderr relays of the agents shut down on one io_context, still
// copying their agent's last lines: each under its own bound, and the end of
// the program waits for all of them together.
class StderrDrains final : public rt::asio::execution_context::service {
 public:
  static inline rt::asio::execution_context::id id;
  explicit StderrDrains(rt::asio::execution_context& context) : service(context) {}

  struct Draining {
    rt::JoinHandle<void> relay;
    rt::JoinHandle<void> bound;
  };
  std::vector<Draining> draining;

  static StderrDrains& of(const rt::asio::any_io_executor& executor) {
    return rt::asio::use_service<StderrDrains>(rt::asio::query(executor, rt::asio::execution::context));
  }

 private:
  void shutdown() override { draining.clear(); }
};

rt::Task<void> bound_stderr_drain(rt::JoinHandle<void> relay, rt::Clock* clock, Duration limit) {
  auto drained = co_await rt::with_timeout(*clock, limit, relay.join());
  if (!drained) {
    log::debug(kLogTarget, "agent stderr still open " + platform::time::format_duration(limit) +
                               " after the agent ended: abandoning it");
    co_await relay.abort();
  }
}

rt::Task<void> join_stderr_drains(std::vector<StderrDrains::Draining> all) {
  for (auto& d : all) (void)co_await d.bound.join();
}

}  // namespace

rt::Task<void> AcpClient::shutdown() {
  State& st = *st_;
  if (!st.child) co_return;
  st.kill_now();
  auto waited = co_await rt::with_timeout(*st.clock, st.limits.shutdown_wait, platform::process::wait(*st.child));
  if (!waited) {
    log::warn(kLogTarget, "child did not exit within " + platform::time::format_duration(st.limits.shutdown_wait) +
                              " after SIGKILL: abandoning");
    if (st.stderr_relay) co_await st.stderr_relay.abort();
    co_return;
  }
  if (!*waited) log::debug(kLogTarget, "child wait error after kill: " + waited->error().message());
  // What the agent wrote on stderr before it ended still goes out. Its pipe
  // closes with the agent's group; a process outside the group could keep it
  // open, so the drain is bounded. It goes on beside the rest of the
  // shutdown (other agents are stopped meanwhile) and drain_stderr waits for
  // every agent's drain together, not one agent after another.
  if (st.stderr_relay && !st.stderr_relay.is_finished()) {
    auto& drains = StderrDrains::of(st.executor);
    std::erase_if(drains.draining, [](const StderrDrains::Draining& d) { return d.bound.is_finished(); });
    rt::JoinHandle<void> relay = std::move(st.stderr_relay);
    st.stderr_relay = rt::JoinHandle<void>();
    rt::JoinHandle<void> bound = rt::spawn(st.executor, bound_stderr_drain(relay, st.clock, st.limits.shutdown_wait));
    drains.draining.push_back(StderrDrains::Draining{std::move(relay), std::move(bound)});
  }
}

rt::Task<void> AcpClient::drain_stderr(const rt::asio::any_io_executor& executor, rt::Clock& clock,
                                       Duration limit) {
  auto& drains = StderrDrains::of(executor);
  std::vector<StderrDrains::Draining> all = std::move(drains.draining);
  drains.draining.clear();
  if (all.empty()) co_return;
  auto joined = co_await rt::with_timeout(clock, limit, join_stderr_drains(all));
  if (!joined) {
    for (auto& d : all) co_await d.relay.abort();
  }
}

// ---------------------------------------------------------------- lines

rt::Task<LineItem> ClientInternals::next_line(AcpClient::State& st) {
  if (st.stream_end) co_return *st.stream_end;
  std::optional<LineItem> item = co_await st.lines.recv();
  co_return finish_item(st, std::move(item));
}

LineItem ClientInternals::finish_item(AcpClient::State& st, std::optional<LineItem> item) {
  if (!item) {
    // The reader has stopped without a last word (it was aborted).
    st.stream_end = LineItem(std::optional<std::string>());
    return *st.stream_end;
  }
  if (!*item || !**item) st.stream_end = *item;
  return std::move(*item);
}

Result<std::optional<json>> ClientInternals::parse_line(AcpClient& c, LineItem item) {
  if (!item) {
    switch (item.error().kind()) {
      case jr::LineError::Kind::too_long:
        return std::unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit"));
      case jr::LineError::Kind::invalid_utf8:
        return std::unexpected(AcpError::io("stream did not contain valid UTF-8"));
      case jr::LineError::Kind::io:
        return std::unexpected(AcpError::io(os_error_text(item.error().io())));
    }
  }
  if (!*item) return std::unexpected(AcpError::process_exited());
  std::string_view line = platform::utf8::trim(**item);
  if (line.empty()) return std::optional<json>();
  const bool wire = log::enabled("acp::wire", log::Level::debug);
  // The bounded reader: a line too deep or of too many values for its size
  // is skipped like any line that is no JSON.
  auto parsed = platform::json::parse(line);
  if (!parsed) {
    if (auto reduced = update_without_bulky_output(line)) {
      parsed = std::move(*reduced);
    } else {
      release_streams(*c.st_);
      const std::string error = parsed.error().message();
      // The raw line is JSON text: a key in it may be written with escapes.
      const std::string shown = platform::scrub::scrubbed_json(line);
      if (wire) log::debug("acp::wire", "← " + log::peer_text(shown));
      if (c.observer()) c.observe("acp_parse_error", json{{"error", error}, {"line", shown}});
      log::warn("acp::wire", "failed to parse line as JSON: " + log::peer_text(error) + ": skipping");
      return std::optional<json>();
    }
  }
  json& message = *parsed;
  AcpClient::State& st = *c.st_;
  // A streamed chunk shows only what the scrubber released.
  const bool streamed = scrub_stream_chunk(st, message);
  if (wire) {
    log::debug("acp::wire",
               "← " + log::peer_text(streamed ? message.dump(-1, ' ', false, json::error_handler_t::replace)
                                                  : platform::scrub::scrubbed_json(line)));
  }
  // The observer gets its own copy; without one the message is not copied.
  if (c.observer()) c.observe("acp_read", message);
  return std::optional<json>(std::move(message));
}

bool ClientInternals::has_id(const json& message, std::uint64_t id) {
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == id;
  }
  return false;
}

Result<json> ClientInternals::response_result(const json& message) {
  if (auto e = message.find("error"); e != message.end()) return std::unexpected(agent_error_from_json(*e));
  auto r = message.find("result");
  return r == message.end() ? json(nullptr) : *r;
}

void ClientInternals::log_request(const json& request) {
  if (log::enabled("acp::wire", log::Level::debug)) log::debug("acp::wire", "→ " + masked_wire_text(request));
}

rt::Task<Result<bool>> ClientInternals::handle_agent_message(AcpClient& c, const json& message) {
  const std::string& method = message["method"].get_ref<const std::string&>();
  if (method == "session/update") co_return c.handle_session_update(message);
  if (method == kKeepaliveMethod && message.find("id") == message.end()) co_return false;
  if (method == "_goose/unstable/session/update") {
    c.handle_goose_usage_update(message);
    co_return false;
  }
  if (method == "session/request_permission") {
    auto handled = co_await c.handle_permission_request(message);
    if (!handled) co_return std::unexpected(handled.error());
    co_return false;
  }
  if (auto id = message.find("id"); id != message.end()) {
    json reply = platform::jsonrpc::err(*id, platform::jsonrpc::kMethodNotFound, "Method not found: " + method);
    auto written = co_await c.write_ndjson(reply);
    if (!written) co_return std::unexpected(written.error());
  }
  log::debug("acp::wire", "ignoring unknown method: " + log::peer_text(method));
  co_return false;
}

// ---------------------------------------------------------------- transport

namespace {

// Writes the lane's lines in order, each whole. A line that fails or runs
// past the time limit leaves the stream unusable (part of it may be in the
// pipe): that line and every later one get the same error.
rt::Task<void> write_lane(std::shared_ptr<StdinLane> lane) {
  while (!lane->waiting.empty()) {
    StdinLane::Entry entry = std::move(lane->waiting.front());
    lane->waiting.pop_front();
    if (!lane->broken) {
      auto written = co_await rt::with_timeout(*lane->clock, lane->limit, lane->sink->write_all(entry.line));
      if (!written) {
        lane->broken = AcpError::write_timeout(lane->limit);
      } else if (*written) {
        lane->broken = AcpError::io(os_error_text(*written));
      }
    }
    (void)entry.done.send(lane->broken ? Result<void>(std::unexpected(*lane->broken)) : Result<void>());
  }
  lane->writing = false;
}

}  // namespace

rt::Task<Result<void>> AcpClient::write_ndjson(const json& message) {
  State& st = *st_;
  std::string error;
  auto text = jr::serialize(message, &error);
  if (!text) co_return std::unexpected(AcpError::json(error));
  text->push_back('\n');
  // The line goes to the lane's own task, so it is finished even when this
  // caller is stopped half-way (a turn cancelled or switched while its
  // prompt is being written): the next message glued to half a line would
  // make the agent read neither, and it would never answer.
  auto [done_tx, done_rx] = rt::oneshot<Result<void>>();
  StdinLane& lane = *st.stdin_lane;
  lane.waiting.push_back(StdinLane::Entry{std::move(*text), std::move(done_tx)});
  if (!lane.writing) {
    lane.writing = true;
    rt::spawn(st.executor, write_lane(st.stdin_lane));  // detached: it ends when the lane is empty
  }
  auto done = co_await done_rx.recv();
  if (!done) co_return std::unexpected(AcpError::io("agent stdin writer ended"));
  if (!*done) co_return std::unexpected(done->error());
  if (st.observer) observe("acp_write", mask_mcp_env(message));
  co_return Result<void>();
}

rt::Task<Result<json>> ClientInternals::request_within(AcpClient& c, std::string method, json params,
                                                      Duration answer_limit) {
  AcpClient::State& st = *c.st_;
  const std::uint64_t id = st.next_id++;
  json request = platform::jsonrpc::request(id, method, std::move(params));
  log_request(request);
  auto written = co_await rt::with_timeout(*st.clock, st.limits.request_timeout, c.write_ndjson(request));
  if (!written) co_return std::unexpected(AcpError::request_timeout(st.limits.request_timeout));
  if (!*written) co_return std::unexpected(written->error());
  auto answer = co_await rt::with_timeout(*st.clock, answer_limit, c.read_until_response(id));
  if (!answer) co_return std::unexpected(AcpError::request_timeout(answer_limit));
  co_return std::move(*answer);
}

rt::Task<Result<json>> AcpClient::send_request(std::string method, json params) {
  co_return co_await ClientInternals::request_within(*this, std::move(method), std::move(params),
                                                     st_->limits.request_timeout);
}

rt::Task<Result<void>> AcpClient::send_notification(std::string method, json params) {
  json note = platform::jsonrpc::notification(method, std::move(params));
  if (log::enabled("acp::wire", log::Level::debug)) {
    log::debug("acp::wire", "→ (notification) " + masked_wire_text(note));
  }
  co_return co_await write_ndjson(note);
}

rt::Task<Result<json>> AcpClient::read_until_response(std::uint64_t id) {
  for (;;) {
    LineItem item = co_await ClientInternals::next_line(*st_);
    auto parsed = ClientInternals::parse_line(*this, std::move(item));
    if (!parsed) {
      ClientInternals::release_streams(*st_);
      co_return std::unexpected(parsed.error());
    }
    if (!*parsed) continue;
    const json& message = **parsed;
    if (!message.is_object()) continue;
    const bool has_method = message.contains("method");
    if (!has_method && ClientInternals::has_id(message, id)) co_return ClientInternals::response_result(message);
    if (has_method && message["method"].is_string()) {
      auto handled = co_await ClientInternals::handle_agent_message(*this, message);
      if (!handled) {
        ClientInternals::release_streams(*st_);
        co_return std::unexpected(handled.error());
      }
    }
  }
}

rt::Task<Result<json>> AcpClient::initialize() {
  std::string method = "initialize";
  json params = build_initialize_params();
  auto result = co_await send_request(std::move(method), std::move(params));
  if (!result) co_return result;
  const json::json_pointer pointer("/_meta/steering/supported");
  st_->steering_supported = result->is_object() && result->contains(pointer) && result->at(pointer).is_boolean() &&
                            result->at(pointer).get<bool>();
  st_->close_supported = advertises_session_close(*result);
  if (log::enabled("acp::init", log::Level::debug)) log::debug("acp::init", "initialize response: " + log::peer_text(result->dump()));
  co_return result;
}

rt::Task<Result<json>> AcpClient::authenticate(std::string method_id, Duration answer_limit) {
  std::string method = "authenticate";
  json params = json{{"methodId", method_id}};
  co_return co_await ClientInternals::request_within(*this, std::move(method), std::move(params), answer_limit);
}

rt::Task<Result<void>> AcpClient::close_session(std::string session_id) {
  std::string method(kSessionCloseMethod);
  json params = json{{"sessionId", session_id}};
  auto answer = co_await ClientInternals::request_within(*this, std::move(method), std::move(params),
                                                         st_->limits.close_timeout);
  if (!answer) {
    const AcpError& e = answer.error();
    if (e.kind() == AcpError::Kind::AgentReported && e.code() == kResourceNotFound) co_return Result<void>();
    co_return std::unexpected(e);
  }
  co_return Result<void>();
}

rt::Task<Result<json>> AcpClient::session_set_config_option(std::string session_id, std::string config_id,
                                                            std::string value) {
  std::string method = "session/set_config_option";
  json params = {{"sessionId", session_id}, {"configId", config_id}, {"value", value}};
  co_return co_await send_request(std::move(method), std::move(params));
}

rt::Task<Result<void>> AcpClient::handle_permission_request(const json& request) {
  State& st = *st_;
  auto id = request.find("id");
  if (id == request.end()) co_return std::unexpected(AcpError::protocol("permission request missing id"));
  st.pending_permission_id = *id;
  st.permission_answered = false;
  auto choice = choose_permission_option(request);
  if (!choice && choice.error().text() == "permission request missing options") {
    co_return std::unexpected(choice.error());
  }
  const std::string id_text = log::peer_text(id->dump());
  log::debug("acp::permission", "session/request_permission id=" + id_text + ", " +
                                    std::to_string(request["params"]["options"].size()) + " options");
  const bool no_allow_once = choice ? !choice->allow_once
                                    : choice.error().text() != "allow_once option missing optionId";
  if (no_allow_once) {
    log::warn("acp::permission",
              "no allow_once option found in permission request id=" + id_text + ", falling back to reject_once");
  }
  if (!choice) co_return std::unexpected(choice.error());
  if (choice->allow_once) {
    log::info("acp::permission", "auto-approving permission id=" + id_text +
                                     " with allow_once optionId=" + log::peer_text(json(choice->option_id).dump()));
  }
  // Answered once handed to the writer: the line goes out whole even if this
  // turn is abandoned while it waits (a cancellation must not answer again),
  // or the stream is given up.
  st.permission_answered = true;
  auto written = co_await write_ndjson(permission_response_selected(*id, choice->option_id));
  if (!written) co_return std::unexpected(written.error());
  st.pending_permission_id.reset();
  co_return Result<void>();
}

// ---------------------------------------------------------------- fields

std::uint64_t AcpClient::next_id() const { return st_->next_id; }
std::optional<std::uint64_t> AcpClient::in_flight_prompt() const { return st_->in_flight_prompt; }
std::optional<TimePoint> AcpClient::current_hard_deadline() const { return st_->current_hard_deadline; }
void AcpClient::clear_hard_deadline() { st_->current_hard_deadline.reset(); }
const std::optional<json>& AcpClient::pending_permission_id() const { return st_->pending_permission_id; }
bool AcpClient::permission_answered() const { return st_->permission_answered; }
bool AcpClient::steering_supported() const { return st_->steering_supported; }
bool AcpClient::close_supported() const { return st_->close_supported; }
const std::optional<std::string>& AcpClient::active_run_id() const { return st_->active_run_id; }
std::optional<usage::StandardAdapterKind> AcpClient::adapter_kind() const { return st_->adapter_kind; }
void AcpClient::install_steer_rx(rt::Receiver<pool::SteerRequest> rx) { st_->steer_rx.emplace(std::move(rx)); }
bool AcpClient::has_steer_rx() const { return st_->steer_rx.has_value(); }
void AcpClient::remove_steer_rx() {
  ClientInternals::discard_queued_steers(*st_);
  // A steer whose answer never came back in the turn: its event goes back
  // to the queue rather than counting as delivered.
  if (auto& pending = st_->pending_steer; pending && pending->ack) (void)pending->ack->send(pool::SteerAck::prompt_completed_neutral());
  st_->pending_steer.reset();
}
std::optional<std::uint32_t> AcpClient::agent_index() const { return st_->agent_index; }
void AcpClient::set_agent_index(std::optional<std::uint32_t> index) {
  st_->agent_index = index;
  if (st_->stderr_lane) agent_stderr_outlet().relabel(*st_->stderr_lane, stderr_lane_label(index, pid()));
}
void AcpClient::set_observer(std::optional<observer::ObserverHandle> observer) { st_->observer = std::move(observer); }
const std::optional<observer::ObserverHandle>& AcpClient::observer() const { return st_->observer; }
const observer::ObserverContext& AcpClient::observer_context() const { return st_->observer_context; }
rt::Clock& AcpClient::clock() const { return *st_->clock; }
int AcpClient::pid() const { return st_->child ? st_->child->pid() : 0; }

}  // namespace tw_harness::acp
