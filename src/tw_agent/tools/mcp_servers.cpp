/*
 * Starts a session's MCP servers as child processes, offers their tools under qualified names,
 * routes calls to them and restarts a server that died. Each server's state is an immutable
 * snapshot, Alive or Dead, replaced whole: code takes a snapshot, decides on it, and swaps in a
 * new one. A call goes from the registry through call_server, which first has a dead server
 * restarted, to do_call, which sends the request and waits for the answer or a cancellation.
 * Failures lead back to Dead with a retry time that grows with each attempt. Tools are registered
 * once at session start and refer to servers by index, so the server list must not be reordered
 * afterwards.
 */
#include "tw_agent/tools/mcp_servers.hpp"

#include "nostr/nip19.hpp"
#include "platform/crypto.hpp"
#include "platform/json/json_scrub.hpp"
#include "platform/log.hpp"
#include "platform/rt/process_async.hpp"
#include "platform/scrub.hpp"
#include "platform/utf8.hpp"

#include <csignal>
#include <limits>

namespace tw_agent::mcp {

namespace rt = platform::rt;
namespace proc = platform::process;
namespace log = platform::log;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "tw_agent::mcp";

AgentError mcp_error(std::string detail) { return AgentError::mcp(std::move(detail)); }

// A server's tools may print the agent's key (its shell has it, so `tw` can
// sign), and whatever a server hands back goes to the model. Every text a
// server gives us on its way into a model request is masked as the log masks
// it: tool and hook results, their errors, tool descriptions and schemas.
std::expected<ToolResult, AgentError> masked(std::expected<ToolResult, AgentError> r) {
  if (!platform::scrub::active()) return r;
  if (!r) {
    std::string detail = r.error().detail();
    // The error's detail is scrubbed in a copy, so it has to be written back when scrub reports a
    // change; the content parts below are scrubbed in place.
    if (platform::scrub::scrub(detail)) r.error().set_detail(std::move(detail));
    return r;
  }
  for (auto& part : r->content) {
    if (part.is_text()) platform::scrub::scrub(part.text);
  }
  return r;
}

// A negative duration becomes 0, since the cast to unsigned would otherwise turn -1 s into a
// number of twenty digits.
std::uint64_t whole_seconds(std::chrono::seconds d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)); }

// What is left of a server's group once the server exited or `grace` after
// its SIGTERM passed: SIGKILL to the group, and the server reaped.
rt::Task<void> finish_group(std::shared_ptr<proc::Child> child, rt::Clock& clock, std::chrono::milliseconds grace) {
  // The outcome of this wait does not matter: exited or timed out, the group is killed next. The
  // task owns a share of the child, so it outlives the Server that started it, but the clock is a
  // reference and must outlive the task.
  if (!child->reaped()) (void)co_await rt::with_timeout(clock, grace, proc::wait(*child));
  (void)child->kill_group();
  // Collects the exit status after SIGKILL. This wait is bounded by `grace` as well, so the whole
  // task lasts about two graces at the most.
  if (!child->reaped()) (void)co_await rt::with_timeout(clock, grace, proc::wait(*child));
}

// Ends a server's process group, the one way every path does it: SIGTERM
// now (logged with the outcome), so the server can end the commands it runs
// in groups of their own, then SIGKILL to the group once the server exited
// or `grace` passed, on a task of its own. The caller may wait for that task.
rt::JoinHandle<void> end_group(std::shared_ptr<proc::Child> child, const boost::asio::any_io_executor& ex,
                               rt::Clock& clock, std::chrono::milliseconds grace, std::string_view server,
                               std::string_view reason) {
  // SIGTERM goes out before this function returns; just the waiting and the SIGKILL are left to
  // the task.
  auto r = child->signal_group(SIGTERM);
  log::info(kLogTarget, "killpg MCP " + std::string(server) + " (" + std::string(reason) + ") pgid=" +
                            std::to_string(child->pgid()) + " ok=" + (r ? "true" : "false"));
  // The child is moved away here, so the log record above has to read its pgid first.
  return rt::spawn(ex, finish_group(std::move(child), clock, grace));
}

// Does not wait for the group to end: the join handle is dropped and the task goes on alone. The
// Alive is just read, so a caller that keeps the server has to mark it dead itself.
void kill_alive(const Alive& alive, std::string_view server, std::string_view reason) {
  if (!alive.pgid || !alive.child) return;
  // Waiting out the grace needs an executor to run on and a clock to time it.
  if (!alive.executor || alive.clock == nullptr) {
    (void)alive.child->kill_group();  // nowhere to wait: at once
    return;
  }
  (void)end_group(alive.child, alive.executor, *alive.clock, kServerTermGrace, server, reason);
}

// Ends the group of a server being started unless the start succeeded.
class PgidGuard {
 public:
  PgidGuard(std::string name, std::shared_ptr<proc::Child> child, boost::asio::any_io_executor ex, rt::Clock& clock)
      : name_(std::move(name)), child_(std::move(child)), ex_(std::move(ex)), clock_(clock) {}
  // Runs on each early return of spawn_one and also when that coroutine is dropped in the middle
  // of a wait. It does not block, because end_group leaves the waiting to its own task.
  ~PgidGuard() {
    if (child_) (void)end_group(std::move(child_), ex_, clock_, kServerTermGrace, name_, "spawn_dropped");
  }
  // A copy would end the same group a second time, or end it after the original was disarmed.
  PgidGuard(const PgidGuard&) = delete;
  PgidGuard& operator=(const PgidGuard&) = delete;
  void disarm() { child_.reset(); }

 private:
  std::string name_;
  // Null once disarmed, or when the server has no group of its own; the destructor then does
  // nothing.
  std::shared_ptr<proc::Child> child_;
  boost::asio::any_io_executor ex_;
  rt::Clock& clock_;
};

// The list is shared and const, so the same one can pass from Alive to Dead, into a restart ticket
// and back into Dead without being copied.
std::shared_ptr<const std::vector<std::string>> names_of(const std::vector<ListedTool>& tools) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& t : tools) names->push_back(t.name);
  return names;
}

// A null list contains nothing.
bool contains(const std::shared_ptr<const std::vector<std::string>>& names, std::string_view name) {
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

// Works for each state because Alive and Dead both have `tool_names`. The reference points into
// `st`, so the caller must hold the snapshot for as long as it uses the result.
const std::shared_ptr<const std::vector<std::string>>& names_of_state(const ClientState& st) {
  return std::visit([](const auto& s) -> const std::shared_ptr<const std::vector<std::string>>& { return s.tool_names; },
                    st);
}

// Zero becomes 1 ms, so that doubling has something to grow from. The upper bound keeps the cast
// to a signed count from turning negative.
std::chrono::milliseconds at_least_one_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(ms, 1, kMax)));
}

// Adds a duration to a time point without overflowing.
rt::Clock::time_point saturating_add(rt::Clock::time_point t, std::chrono::milliseconds d) {
  using D = rt::Clock::duration;
  auto room = rt::Clock::time_point::max() - t;
  // Compared in milliseconds, because converting a huge `d` to the clock's own unit first could
  // overflow. The room is truncated: with 5.4 ms left, a `d` of 4 ms is added and one of 5 ms
  // already gives the maximum.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= d) return rt::Clock::time_point::max();
  return t + std::chrono::duration_cast<D>(d);
}

std::string cut_chars(std::string_view text, std::size_t max) {
  return std::string(platform::utf8::cut_at_boundary(text, max));
}

// In UTF-8 each byte of a character after its first has the form 10xxxxxx. For "é", bytes C3 A9,
// A9 masks to 80 and is a continuation, while C3 masks to C0 and is not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The server's environment starts empty, so a variable that is neither named here nor given in the
// server's own entry does not reach it.
const std::vector<std::string_view>& inherited_env_names() {
  // Built once, on first use; the views point at string literals, so the returned reference and
  // its elements stay valid until the program ends.
  static const std::vector<std::string_view> names = {
      "PATH",        "HOME",           "TERM",          "LANG",          "LC_ALL",          "TMPDIR",
      "XDG_CONFIG_HOME", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GIT_ASKPASS", "GIT_SSH_COMMAND", "GIT_CONFIG_GLOBAL",
      "HTTP_PROXY",  "HTTPS_PROXY",    "NO_PROXY",      "ALL_PROXY",     "http_proxy",      "https_proxy",
      "no_proxy",    "all_proxy",      "SSL_CERT_FILE", "SSL_CERT_DIR",  "TW_SERVER_URL",   "TW_ACP_DISPLAY_NAME"};
  return names;
}

// The returned function reports failure as false instead of throwing; backoff then falls back to a
// fixed byte.
Entropy system_entropy() {
  return [](std::span<std::uint8_t> out) { return platform::crypto::random_bytes(out).has_value(); };
}

// For step "init", server "fs" and 30 seconds this gives "init fs: timeout after 30s".
std::string timeout_msg(std::string_view step, std::string_view server, std::uint64_t seconds) {
  return std::string(step) + " " + std::string(server) + ": timeout after " + std::to_string(seconds) + "s";
}

// A double underscore joins server and tool in a qualified name. If server names could contain it,
// server "a__b" with tool "c" and server "a" with tool "b__c" would both become "a__b__c".
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.find("__") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Doubles the base with each attempt, cuts it to `max`, then shifts it by up to 20 percent either
// way so that servers do not all retry together. With base 500 ms, attempt 3 and a byte of 100: k
// is 2, d is 2000, j is 100 % 41 - 20 = -2, and the result is 1960 ms. The shift comes after the
// cut, so a `max` of 1000 ms can give up to 1200 ms.
std::chrono::milliseconds backoff(std::uint32_t attempt, std::chrono::milliseconds base, std::chrono::milliseconds max,
                                  const Entropy& entropy) {
  using Wide = __int128;
  const Wide kLargest = std::chrono::milliseconds::max().count();
  // Attempts 0 and 1 both wait the plain base.
  std::uint32_t k = attempt == 0 ? 0 : attempt - 1;
  // Bounds the shift: a 63-bit count moved by 20 bits needs 83, which the 128-bit type holds.
  k = std::min<std::uint32_t>(k, 20);
  // base * 2^k in whole milliseconds; beyond the largest duration it is the largest.
  Wide d = std::max<Wide>(base.count(), 0) << k;
  d = std::min(d, kLargest);
  d = std::min<Wide>(d, std::max<Wide>(max.count(), 0));
  std::uint8_t byte = 0;
  // Without random bytes the byte is 0, so j is -20 and the wait is 80 percent of d.
  if (!entropy || !entropy(std::span<std::uint8_t>(&byte, 1))) byte = 0;
  // The remainder is 0 to 40, so j runs from -20 to 20.
  const Wide j = static_cast<Wide>(byte % 41) - 20;
  // Small waits may not move at all: with d = 3 and j = -20, -60 / 100 is 0 and 3 ms stay 3 ms.
  Wide out = d + (d * j) / 100;  // truncated toward zero
  out = std::clamp<Wide>(out, 0, kLargest);
  return std::chrono::milliseconds(static_cast<std::int64_t>(out));
}

json cap_schema(std::string_view qualified_name, json schema) {
  std::string compact;
  // dump() throws on a string that is not valid UTF-8. There is then no size to compare, and the
  // schema is kept as it came.
  try {
    compact = schema.dump();
  } catch (const json::exception&) {
    return schema;
  }
  if (compact.size() <= kMaxSchemaBytes) return schema;
  log::warn(kLogTarget, "tool " + std::string(qualified_name) + " schema is " + std::to_string(compact.size()) +
                            " bytes (>" + std::to_string(kMaxSchemaBytes) + "); replacing with empty object");
  // In JSON Schema an empty object allows any value, so the tool stays callable; the model just no
  // longer sees its parameters described.
  return json::object();
}

// ------------------------------------------------------------ result content

namespace {

// Collects a result's parts in order under two budgets. Text gathers in `buffer` until an image or
// the end flushes it into one part. `total_used` counts text, image data and MIME types,
// `text_used` counts emitted text alone, and both include what was really emitted, not what the
// server sent.
struct ContentBuilder {
  std::size_t total_budget;
  std::size_t text_budget;
  std::size_t total_used = 0;
  std::size_t text_used = 0;
  std::string buffer;
  std::vector<ToolResultContent> parts;

  static std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
  // Sticks at the largest value, so a sum of huge sizes cannot wrap round to a small one that
  // seems to fit the budget.
  static std::size_t sat_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
  }

  void append(std::string_view piece) {
    // The separator depends on the buffer, not on the piece: "a", "" and "b" give "a", an empty
    // line and "b", while an empty first piece leaves no line break.
    if (!buffer.empty()) buffer += '\n';
    buffer += piece;
  }

  // What flushing the buffer now would emit, cut to the budgets: the
  // buffer's head and tail (views into it) around an elision marker.
  struct Piece {
    std::string_view head;
    std::string marker;
    std::string_view tail;
    std::size_t size() const { return head.size() + marker.size() + tail.size(); }
  };

  // Just computes, so that image can ask for the size before deciding. With 1000 bytes of text and
  // 329 allowed, h is (329 - 128) / 2 = 100, the head gets up to 101 bytes and the tail 100, and
  // the marker reports 799 of 1000 bytes elided.
  Piece pending_piece() const {
    const std::string_view t = buffer;
    const std::size_t len = t.size();
    const std::size_t allowed = std::min(sat_sub(total_budget, total_used), sat_sub(text_budget, text_used));
    if (allowed >= len) return {t, {}, {}};
    // 128 bytes are set aside for the marker: its fixed text is 46 bytes and its two numbers have
    // at most 20 digits each, 86 in all. With no more than that allowed, the text is simply cut at
    // its end.
    if (allowed <= 128) return {platform::utf8::cut_at_boundary(t, allowed), {}, {}};
    const std::size_t h = (allowed - 128) / 2;
    // Halving an odd remainder loses a byte; `allowed % 2` gives it to the head.
    const std::string_view head = platform::utf8::cut_at_boundary(t, h + allowed % 2);
    // Starting in the middle of a character would make the tail invalid UTF-8, so the start moves
    // forward past continuation bytes. The tail can only get shorter, which keeps the piece within
    // its allowance.
    std::size_t tail_start = len - h;
    while (tail_start < len && is_continuation(t[tail_start])) ++tail_start;
    const std::string_view tail = t.substr(tail_start);
    // Counted from the real head and tail, so bytes dropped to reach a character boundary are
    // included.
    const std::size_t elided = len - head.size() - tail.size();
    return {head, "\n[... " + std::to_string(elided) + " of " + std::to_string(len) + " bytes elided from tool result ...]\n",
            tail};
  }

  void flush() {
    if (buffer.empty()) return;
    const Piece p = pending_piece();
    std::string piece;
    piece.reserve(p.size());
    piece.append(p.head).append(p.marker).append(p.tail);
    // The buffer can be emptied only after the copy above, because head and tail are views into
    // it.
    buffer.clear();
    total_used = sat_add(total_used, piece.size());
    text_used = sat_add(text_used, piece.size());
    // With a budget used up the piece is empty: the buffered text is dropped and no empty part is
    // added.
    if (!piece.empty()) parts.push_back(ToolResultContent::make_text(std::move(piece)));
  }

  // An image is kept only when it fits beside the text before it, as that
  // text will be emitted; otherwise a note takes its place in the text.
  void image(std::string data, std::string mime) {
    // Earlier text counts at its size after cutting. If 10000 bytes are buffered and 4000 may
    // still be emitted, the image has to fit beside at most 4000, not 10000.
    const std::size_t before = buffer.empty() ? 0 : pending_piece().size();
    const std::size_t need = sat_add(sat_add(sat_add(total_used, before), data.size()), mime.size());
    if (need <= total_budget) {
      // Flushing first keeps the text in front of the image and charges `total_used` with the same
      // size that `before` held, so the check above still holds.
      flush();
      total_used = sat_add(sat_add(total_used, data.size()), mime.size());
      parts.push_back(ToolResultContent::make_image(std::move(data), std::move(mime)));
    } else {
      // The note is ordinary text: it joins the buffer and counts against the text budget. The
      // MIME type comes from the server and may have any length, so it is cut.
      append("[image elided: " + cut_chars(mime, 256) + ", " + std::to_string(data.size()) +
             " base64 bytes exceeds remaining tool-result budget]");
    }
  }
};

// A missing member and one of another type look the same to the caller; `item` must be an object,
// which tool_result_content checks first.
std::optional<std::string> string_member(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Keeps the order of the items and joins neighbouring text: the texts "a" and "b", an image and
// the text "c" become three parts, with "a" and "b" on two lines of the first. Items that are not
// objects or have an unknown type are skipped.
std::vector<ToolResultContent> tool_result_content(const json& items, std::size_t total_budget, std::size_t text_budget) {
  ContentBuilder b{total_budget, text_budget, 0, 0, {}, {}};
  if (!items.is_array()) return {};
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = string_member(item, "type").value_or("");
    if (type == "text") {
      b.append(string_member(item, "text").value_or(""));
    } else if (type == "image") {
      b.image(string_member(item, "data").value_or(""), string_member(item, "mimeType").value_or(""));
    } else if (type == "resource") {
      b.append("[resource elided]");
    } else if (type == "audio") {
      std::string data = string_member(item, "data").value_or("");
      std::string mime = string_member(item, "mimeType").value_or("");
      b.append("[audio elided: " + cut_chars(mime, 256) + ", " + std::to_string(data.size()) + " bytes]");
    } else if (type == "resource_link") {
      b.append("[resource: " + cut_chars(string_member(item, "uri").value_or(""), 256) + "]");
    }
  }
  b.flush();
  // A member of a local object is not moved by a plain return, so without std::move all parts
  // would be copied.
  return std::move(b.parts);
}

// ------------------------------------------------------------ servers

Server::Server(std::string name_, ServerLaunch launch_, ClientState state)
    : name(std::move(name_)), launch(std::move(launch_)), state_(std::make_shared<const ClientState>(std::move(state))) {}

// Covers servers dropped while still running, for instance when a later server fails to start. The
// task that ends the group has its own share of the child and does not need this object any more.
Server::~Server() {
  if (state_) {
    if (const auto* alive = std::get_if<Alive>(state_.get())) kill_alive(*alive, name, "drop");
  }
}

// Compares the snapshot's address, not its contents, so it succeeds only if nothing replaced the
// state since the caller took `expected`. The caller's shared pointer keeps that address from
// being reused meanwhile.
bool Server::compare_and_swap(const std::shared_ptr<const ClientState>& expected, ClientState next) {
  if (state_ != expected) return false;
  replace(std::move(next));
  return true;
}

// Starts one server, does the handshake and lists its tools. Handshake and listing each get the
// full `init_timeout`, so with 30 s a start may take about 60 s. The arguments are taken by value
// because the coroutine uses them after it has been suspended.
rt::Task<std::expected<Started, AgentError>> spawn_one(ServerLaunch launch, std::chrono::seconds init_timeout,
                                                       Deps deps, std::size_t max_tools) {
  proc::Command cmd;
  cmd.program = launch.command;
  cmd.args = launch.args;
  cmd.env_mode = proc::EnvMode::Clear;
  for (auto name : inherited_env_names()) {
    // Only values that are valid UTF-8 are passed on.
    if (auto value = config::env(deps.environment, name)) cmd.env.emplace_back(std::string(name), std::move(*value));
  }
  // An entry's own variable replaces an inherited one of the same name. Erasing first leaves one
  // value per name, and if the entry gives PATH twice, the later one stays.
  for (const auto& var : launch.env) {
    auto same = [&](const auto& kv) { return kv.first == var.name; };
    cmd.env.erase(std::remove_if(cmd.env.begin(), cmd.env.end(), same), cmd.env.end());
    cmd.env.emplace_back(var.name, var.value);
  }
  cmd.cwd = launch.cwd.string();
  cmd.stdin_mode = proc::Stdio::Piped;
  cmd.stdout_mode = proc::Stdio::Piped;
  // Standard output carries the JSON-RPC lines, so the server's own messages go to our standard
  // error.
  cmd.stderr_mode = proc::Stdio::Inherit;
  // With a group of its own, the server and the commands it starts can be signalled together
  // without the signal reaching this process.
  cmd.new_process_group = true;

  auto spawned = proc::Child::spawn(cmd);
  if (!spawned) co_return std::unexpected(mcp_error("spawn " + launch.name + ": " + spawned.error().message()));
  auto child = std::make_shared<proc::Child>(std::move(*spawned));
  std::optional<std::uint32_t> pgid;
  // Zero must not count as a group: to killpg it means the caller's own.
  if (child->pgid() > 0) pgid = static_cast<std::uint32_t>(child->pgid());
  auto ex = co_await boost::asio::this_coro::executor;
  auto& clock = *deps.clock;
  // Set up before the handshake, so that each failure from here on ends the process. Without a
  // group the guard holds nothing.
  PgidGuard guard(launch.name, pgid ? child : nullptr, ex, clock);

  auto peer = Peer::start(ex, child->take_stdin(), child->take_stdout(), launch.name);

  // There are two layers of failure: the outer value is missing when the time ran out, and the
  // inner one holds the peer's error.
  auto init = co_await rt::with_timeout(clock, init_timeout, peer->initialize());
  if (!init) co_return std::unexpected(mcp_error(timeout_msg("init", launch.name, whole_seconds(init_timeout))));
  if (!*init) co_return std::unexpected(mcp_error("init " + launch.name + ": " + init->error().message()));

  auto listed = co_await rt::with_timeout(clock, init_timeout, peer->list_tools(max_tools));
  if (!listed) co_return std::unexpected(mcp_error(timeout_msg("list_tools", launch.name, whole_seconds(init_timeout))));
  if (!*listed) {
    // The session's limit, in the words its registration uses.
    if (listed->error().kind == PeerError::Kind::TooMany)
      co_return std::unexpected(mcp_error("too many tools (>" + std::to_string(kMaxTools) + ")"));
    co_return std::unexpected(mcp_error("list_tools " + launch.name + ": " + listed->error().message()));
  }

  // No failure return follows, so the duty to end the group passes to whoever receives Started.
  guard.disarm();
  Started started;
  started.pgid = pgid;
  started.peer = std::move(peer);
  started.tools = std::move(**listed);
  started.child = std::move(child);
  // Kept so that the group can later be ended from places that are not coroutines, such as
  // ~Server.
  started.executor = ex;
  co_return started;
}

// Has three outcomes: an empty optional when the server is not dead, a ticket when a restart is
// due, and an error when the attempts are used up or the retry time has not come. With 1 attempt
// behind it, a limit of 3 and the time passed, the ticket is for attempt 2.
std::expected<std::optional<RestartTicket>, AgentError> check_restart_state(const Server& server,
                                                                           std::uint32_t max_attempts,
                                                                           rt::Clock::time_point now) {
  auto snap = server.snapshot();
  const auto* dead = std::get_if<Dead>(snap.get());
  if (dead == nullptr) return std::optional<RestartTicket>();
  // Checked before the time, so a server that was shut down, whose retry time is the maximum, is
  // reported as exhausted and not as recovering.
  if (dead->attempts >= max_attempts)
    return std::unexpected(mcp_error("The MCP server '" + server.name +
                                     "' is unavailable (exhausted). Its tools have been removed for this session."));
  if (now < dead->next_retry_at)
    return std::unexpected(mcp_error("server '" + server.name + "' is recovering (last error: " + dead->last_error +
                                     "). Try again later or use a different tool."));
  // The ticket carries the old tool names so that a failed restart can write them into the next
  // Dead.
  return std::optional<RestartTicket>(RestartTicket{dead->attempts + 1, dead->tool_names});
}

// ------------------------------------------------------------ registry

McpRegistry::McpRegistry(const config::Config& config, Deps deps)
    : deps_(std::move(deps)),
      restart_base_(at_least_one_ms(config.mcp_restart_base_ms)),
      restart_max_(at_least_one_ms(config.mcp_restart_max_ms)),
      init_timeout_(config.mcp_init_timeout),
      restart_max_attempts_(std::max<std::uint32_t>(config.mcp_restart_max_attempts, 1)) {}

// Starts the servers one after another and gives up at the first failure. The registry is then
// dropped, and the destructors of the servers already in it end their processes.
rt::Task<std::expected<std::shared_ptr<McpRegistry>, AgentError>> McpRegistry::spawn_all(
    std::vector<types::McpServerStdio> entries, std::filesystem::path cwd, config::Config config, Deps deps) {
  if (entries.size() > kMaxServers)
    co_return std::unexpected(mcp_error("too many MCP servers: " + std::to_string(entries.size()) + " > " +
                                        std::to_string(kMaxServers)));
  // Has to be owned by a shared pointer before any server is watched, since watch_connection takes
  // a weak pointer to it.
  auto registry = std::make_shared<McpRegistry>(config, std::move(deps));
  // A client may give the agent's key to the servers alone (not in our own
  // environment): it is masked from then on, as the one we were started with.
  for (const auto& entry : entries) {
    for (const auto& var : entry.env) {
      // This loop runs for all entries before the first server starts, so even the first server's
      // error texts and tool descriptions are masked for a key given to a later one.
      if (var.name == "TW_PRIVATE_KEY") nostr::nip19::scrub_secret_key_text(var.value);
    }
  }
  // The views point into `entries`, which stays unchanged in this coroutine's frame; the launch
  // data below are copies.
  std::vector<std::string_view> seen;
  for (const auto& entry : entries) {
    if (!valid_name(entry.name)) co_return std::unexpected(mcp_error("invalid server name: " + entry.name));
    if (std::find(seen.begin(), seen.end(), entry.name) != seen.end())
      co_return std::unexpected(mcp_error("duplicate server name: " + entry.name));
    seen.push_back(entry.name);
    ServerLaunch launch{entry.name, entry.command, entry.args, entry.env, cwd};
    // What is left of the session's tool limit: a server that passes it is
    // stopped while it lists.
    const std::size_t left = kMaxTools - std::min(kMaxTools, registry->tool_defs_.size());
    auto started = co_await spawn_one(launch, registry->init_timeout_, registry->deps_, left);
    if (!started) co_return std::unexpected(std::move(started.error()));
    Alive alive{started->pgid, started->peer, names_of(started->tools), started->child, started->executor,
                registry->deps_.clock};
    // The server must be in the list before its tools are registered, because register_tools looks
    // it up by index. Once there, its destructor also ends the process if registration fails.
    registry->servers_.push_back(std::make_shared<Server>(entry.name, std::move(launch), std::move(alive)));
    registry->watch_connection(registry->servers_.back());
    if (auto r = registry->register_tools(registry->servers_.size() - 1, started->tools); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  co_return registry;
}

namespace {

bool offered_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 32-bit FNV-1a: a short, stable tag that keeps apart mapped names whose
// readable part is the same.
std::string name_tag(std::string_view name) {
  // The offset basis and, below, the prime are the standard ones of the 32-bit hash; the
  // multiplication is meant to wrap.
  std::uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  // Writes the digits from the last to the first, four bits at a time, so 0x1f becomes "0000001f".
  // The width is fixed at 8, which register_tools relies on when it counts 9 bytes for a tag with
  // its underscore.
  for (int i = 7; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 15];
  return out;
}

}  // namespace

// Accepts the dot, which offered_name does not: "read.file" passes here and is offered under a
// mapped name.
bool listed_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return offered_name_byte(c) || c == '.'; });
}

// Takes the full name, server part included, because the length limit applies to the whole.
bool offered_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxQualifiedNameBytes && std::all_of(name.begin(), name.end(), offered_name_byte);
}

// For server "fs", "read.file" becomes "fs__read_file". The tag is made from the unchanged name,
// so "read.file" and "read_file" stay apart even though their readable parts are equal. A name
// that is too long gets the tag even when `tagged` is false.
std::string mapped_name(std::string_view server, std::string_view own, bool tagged) {
  std::string readable;
  readable.reserve(own.size());
  for (char c : own) readable += offered_name_byte(c) ? c : '_';
  std::string name = std::string(server) + "__" + readable;
  if (!tagged && name.size() <= kMaxQualifiedNameBytes) return name;
  const std::string tag = "_" + name_tag(own);
  // The tag must survive whole, so the readable part is cut: with a limit of 64 bytes it keeps 55.
  // The name is ASCII by now, so the cut cannot split a character.
  const std::size_t room = kMaxQualifiedNameBytes - tag.size();
  if (name.size() > room) name.resize(room);
  return name + tag;
}

// Adds a server's tools to the session in the order listed, and the first to claim a name keeps
// it. An error leaves the tools added so far in place; spawn_all then drops the whole registry.
std::expected<void, AgentError> McpRegistry::register_tools(std::size_t server_index,
                                                            const std::vector<ListedTool>& listed) {
  const std::string& server = servers_[server_index]->name;
  auto leave_out = [&](const ListedTool& tool, std::string_view why) {
    log::warn(kLogTarget, "MCP server '" + server + "': tool " + log::peer_text(tool.name) + " left out: " +
                              std::string(why));
  };
  for (const auto& tool : listed) {
    if (tool_defs_.size() >= kMaxTools) return std::unexpected(mcp_error("too many tools (>" + std::to_string(kMaxTools) + ")"));
    // A name outside MCP's own rule cannot be told back to the server
    // reliably once changed; such a tool is left out, and the others stay.
    if (!listed_name(tool.name)) {
      leave_out(tool, "its name is not a valid MCP tool name (1 to 128 ASCII letters, digits, \"_\", \"-\" or \".\")");
      continue;
    }
    // Compared by the server's own name, since the first listing may have been stored under a
    // mapped one.
    if (std::any_of(tools_.begin(), tools_.end(), [&](const auto& kv) {
          return kv.second.server_index == server_index && kv.second.own_name == tool.name;
        })) {
      leave_out(tool, "listed twice");
      continue;
    }
    // Providers take tool names of at most 64 ASCII letters, digits, "_"
    // and "-": any other name is offered under one made of them (its other
    // bytes as "_", cut with a tag of its own name when too long or taken)
    // and mapped back to the server's name when called.
    std::string qualified = server + "__" + tool.name;
    // A plain name may be taken by another server's tool: server "a" with "_b" and server "a_"
    // with "b" both give "a___b".
    if (!offered_name(qualified) || tools_.contains(qualified)) {
      // The plain name is kept for the error message; `qualified` is assigned anew just below.
      const std::string plain = std::move(qualified);
      // Room after "server__" for a byte of the name and its tag.
      const bool room = server.size() + 2 + 1 + 9 <= kMaxQualifiedNameBytes;
      qualified = mapped_name(server, tool.name, false);
      // A long server name can make mapped_name cut into the "server__" part. Such a name would no
      // longer show its server, so it does not count as free.
      bool free = offered_name(qualified) && qualified.starts_with(server + "__") && !tools_.contains(qualified);
      // If the first try was already tagged for its length, this gives the same name again and the
      // tool is left out below. `room` guarantees that the prefix and a byte of the tool's name
      // survive the cut, so being taken is all that is left to check.
      if (!free && room) {
        qualified = mapped_name(server, tool.name, true);
        free = !tools_.contains(qualified);
      }
      // This is the fault of the server's name and not of one tool, so it fails the start instead
      // of leaving the tool out.
      if (!free && !room && plain.size() > kMaxQualifiedNameBytes) {
        // The server's own name leaves no room for a name of the tool.
        return std::unexpected(mcp_error("qualified tool name too long: " + plain + " (" + std::to_string(plain.size()) +
                                         " > " + std::to_string(kMaxQualifiedNameBytes) + ")"));
      }
      if (!free) {
        leave_out(tool, "no free name to offer it under");
        continue;
      }
      log::info(kLogTarget, "MCP server '" + server + "': tool " + tool.name + " offered as " + qualified);
    }
    ToolDef def;
    def.name = qualified;
    def.description = types::clamp(tool.description.value_or(""), kMaxDescriptionBytes);
    def.input_schema = cap_schema(qualified, tool.input_schema);
    if (platform::scrub::active()) {
      platform::scrub::scrub(def.description);
      platform::json::scrub_strings(def.input_schema);
    }
    tool_defs_.push_back(std::move(def));
    // Each kept tool gets one entry here and one in `tool_defs_`, under the same name. The
    // server's own name is stored unchanged because that is what a call has to send.
    tools_.emplace(std::move(qualified), ToolEntry{tool.name, server_index});
  }
  return {};
}

// Registration is fixed for the session, so this decides from the server's present state what the
// model may see.
bool McpRegistry::is_offered(const ToolDef& def) const {
  auto it = tools_.find(def.name);
  if (it == tools_.end()) return false;
  // A leading underscore marks a hook, which is called through call_hooks and not offered to the
  // model.
  if (it->second.own_name.starts_with("_")) return false;
  auto snap = servers_[it->second.server_index]->snapshot();
  // A dead server that may still be restarted keeps its tools on offer, and a call then waits for
  // the restart. With the attempts used up they disappear.
  if (const auto* dead = std::get_if<Dead>(snap.get())) {
    if (dead->attempts >= restart_max_attempts_) return false;
  }
  // After a restart the server may list fewer tools; those that are gone are hidden. Tools it
  // lists for the first time have no definition here and stay unknown.
  return contains(names_of_state(*snap), it->second.own_name);
}

std::vector<ToolDef> McpRegistry::offered_tools() const {
  std::vector<ToolDef> out;
  for (const auto& def : tool_defs_)
    if (is_offered(def)) out.push_back(def);
  return out;
}

bool McpRegistry::is_hook(std::string_view qualified_name) const {
  auto it = tools_.find(std::string(qualified_name));
  // The underscore belongs to the tool's own name: hook "_stop" of server "fs" is registered as
  // "fs___stop".
  return it != tools_.end() && !it->second.own_name.empty() && it->second.own_name.starts_with("_");
}

std::optional<std::string> McpRegistry::server_of(std::string_view qualified_name) const {
  auto it = tools_.find(std::string(qualified_name));
  if (it == tools_.end()) return std::nullopt;
  // Looked up rather than cut out of the name, since "a___b" may belong to server "a" or to server
  // "a_".
  return servers_[it->second.server_index]->name;
}

std::uint32_t McpRegistry::hook_timeout_count(std::string_view server_name) const {
  auto it = hook_timeouts_.find(server_name);
  return it == hook_timeouts_.end() ? 0 : it->second;
}

// The kill itself counts as attempt 1, so the first restart is attempt 2. With a limit of 3 there
// are two restart tries, and with a limit of 1 the server is exhausted at once.
Dead McpRegistry::dead_after_kill(std::string_view reason, std::shared_ptr<const std::vector<std::string>> tool_names) const {
  auto delay = backoff(1, restart_base_, restart_max_, deps_.entropy);
  return Dead{std::string(reason), saturating_add(deps_.clock->now(), delay), std::move(tool_names), 1};
}

// Works in three steps: mark all servers dead and close their inputs, wait for them to exit by
// themselves, then end the groups of those still running. The marking is done for all before the
// first wait.
rt::Task<void> shutdown_servers(std::vector<std::shared_ptr<McpRegistry>> registries,
                                std::chrono::milliseconds grace, std::chrono::milliseconds term_grace) {
  struct Ending {
    std::string name;
    Alive alive;
  };
  std::vector<Ending> ending;
  // One clock times the whole shutdown, that of the last registry given; the real clock is just
  // the starting value.
  rt::Clock* clock = &rt::real_clock();
  for (const auto& registry : registries) {
    if (!registry) continue;
    clock = registry->deps_.clock;
    for (const auto& server : registry->servers_) {
      auto snap = server->snapshot();
      // Exhausted and never due: no call restarts a server after this.
      Dead done{"shut down", rt::Clock::time_point::max(), names_of_state(*snap), registry->restart_max_attempts_};
      if (const auto* alive = std::get_if<Alive>(snap.get())) {
        if (alive->peer) alive->peer->close_input();
        // The Alive is copied because the next step takes it out of the server, and the child is
        // still needed for the waits below.
        if (alive->child) ending.push_back(Ending{server->name, *alive});
      }
      // Replaces whatever state is there, without a comparison. When the connection then ends, the
      // lost-connection callback finds no Alive and leaves this state alone.
      server->replace(std::move(done));
    }
  }
  if (ending.empty()) co_return;

  // A server that sees the end of its input ends by itself.
  const auto deadline = clock->now() + grace;
  // All servers share one deadline: with a grace of 2000 ms, a first server that takes 1500 leaves
  // 500 for the others, and three servers still take no more than 2000 in all.
  for (auto& e : ending) {
    const auto now = clock->now();
    const auto left = deadline > now ? deadline - now : rt::Clock::duration::zero();
    auto waited = co_await rt::with_timeout(*clock, left, proc::wait(*e.alive.child));
    if (waited && !*waited) log::debug(kLogTarget, "MCP " + e.name + ": wait failed: " + waited->error().message());
  }

  // The rest is ended with its group, as every other path ends a server.
  auto ex = co_await boost::asio::this_coro::executor;
  // Points into `ending`, which must not grow or shrink from here on.
  std::vector<std::pair<const Ending*, rt::JoinHandle<void>>> ends;
  for (const auto& e : ending) {
    if (e.alive.child->reaped()) {
      // What an exited server left in its group goes with it.
      (void)e.alive.child->kill_group();
      continue;
    }
    log::warn(kLogTarget, "MCP server '" + e.name + "' did not exit within " + std::to_string(grace.count()) +
                              "ms after its input closed: terminating");
    // All groups get their SIGTERM in this loop and are joined in the next one, so their grace
    // periods run side by side.
    ends.emplace_back(&e, end_group(e.alive.child, ex, *clock, term_grace, e.name, "shutdown"));
  }
  for (auto& [e, handle] : ends) {
    (void)co_await handle.join();
    if (!e->alive.child->reaped()) log::warn(kLogTarget, "MCP server '" + e->name + "' not reaped after SIGKILL");
  }
}

void McpRegistry::kill_server(std::string_view name, std::string_view reason) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s->name == name; });
  if (it == servers_.end()) return;
  Server& server = **it;
  auto snap = server.snapshot();
  const auto* alive = std::get_if<Alive>(snap.get());
  if (alive == nullptr) return;
  // The state is swapped first, and the group is ended only if the swap succeeded, so a server
  // restarted in between is left alone. `alive` stays valid after the swap because `snap` still
  // holds the old state.
  if (!server.compare_and_swap(snap, dead_after_kill(reason, alive->tool_names))) return;
  kill_alive(*alive, server.name, "kill_server");
  log::error(kLogTarget, "MCP server '" + server.name + "' killed and marked dead (reason=" + std::string(reason) + ")");
}

void McpRegistry::kill_and_mark_dead_if_current(Server& server, const std::shared_ptr<Peer>& peer,
                                                std::string_view reason) {
  auto snap = server.snapshot();
  const auto* alive = std::get_if<Alive>(snap.get());
  // A call may fail late, after the server was restarted; comparing the peer keeps it from killing
  // the new process. When several calls fail on the same connection, the first marks the server
  // dead and the others return here, so one loss counts as one attempt.
  if (alive == nullptr || alive->peer != peer) return;
  kill_alive(*alive, server.name, "call_failed");
  server.compare_and_swap(snap, dead_after_kill(reason, alive->tool_names));
  log::error(kLogTarget, "MCP server '" + server.name + "' killed and marked dead (reason=" + std::string(reason) + ")");
}

void McpRegistry::watch_connection(const std::shared_ptr<Server>& server) {
  auto snap = server->snapshot();
  const auto* alive = std::get_if<Alive>(snap.get());
  if (alive == nullptr || !alive->peer) return;
  // The callback is kept by the peer, which belongs to the server's state. Strong pointers in it
  // would form a cycle, and neither would ever be freed.
  std::weak_ptr<McpRegistry> registry = weak_from_this();
  std::weak_ptr<Server> weak_server = server;
  // Used just as an address to compare with, never followed, so it does no harm if the peer is
  // gone.
  const Peer* peer = alive->peer.get();
  alive->peer->on_lost([registry, weak_server, peer](std::string why) {
    auto self = registry.lock();
    auto srv = weak_server.lock();
    if (!self || !srv) return;
    auto now = srv->snapshot();
    const auto* current = std::get_if<Alive>(now.get());
    if (current == nullptr || current->peer.get() != peer) return;
    self->kill_and_mark_dead_if_current(*srv, current->peer, "connection lost: " + why);
  });
  // The callback has to be in place first, since the server may have exited already.
  alive->peer->watch_exit(alive->child);
}

// Gives a time only for a server worth waiting for. Alive, exhausted and already due all give
// nothing, and check_restart_state then tells them apart.
std::optional<rt::Clock::time_point> restart_due_later(const Server& server, std::uint32_t max_attempts,
                                                       rt::Clock::time_point now) {
  auto snap = server.snapshot();
  const auto* dead = std::get_if<Dead>(snap.get());
  if (dead == nullptr || dead->attempts >= max_attempts || now >= dead->next_retry_at) return std::nullopt;
  return dead->next_retry_at;
}

namespace {

// Waits until `due`, or less when the call is cancelled first; true when it
// was cancelled.
rt::Task<bool> cancelled_before(rt::Clock& clock, rt::Clock::time_point due, rt::WatchReceiver<bool> cancel) {
  auto watch = [](rt::Clock& clock, rt::Clock::time_point due, rt::WatchReceiver<bool> cancel) -> rt::Task<bool> {
    // The value is read again after each change, because a change need not mean that it became
    // true.
    while (!cancel.borrow()) {
      if (!co_await cancel.changed()) {
        // Nobody can cancel any more: only the restart's time is left.
        co_await clock.sleep_until(due);
        co_return false;
      }
    }
    co_return true;
  };
  if (cancel.borrow()) co_return true;
  auto waited = co_await rt::with_timeout(clock, due - clock.now(), watch(clock, due, std::move(cancel)));
  // No value means that `due` came first.
  co_return waited && *waited;
}

}  // namespace

// Waits for the retry time, then takes the server's lock and looks again before restarting.
// Several calls may be in here at once: one does the restart, and the others find the server alive
// or wait for its next retry time.
rt::Task<std::expected<void, AgentError>> McpRegistry::maybe_restart(std::shared_ptr<Server> server,
                                                                     rt::WatchReceiver<bool> cancel) {
  auto& clock = *deps_.clock;
  for (;;) {
    // A server that is recovering is waited for: its restart is due soon,
    // and the call goes on with it (the caller's deadline bounds the wait).
    if (auto due = restart_due_later(*server, restart_max_attempts_, clock.now())) {
      if (co_await cancelled_before(clock, *due, cancel)) co_return std::unexpected(AgentError::cancelled());
      continue;
    }
    // Looked at without the lock first, so that a server that is alive or exhausted is answered
    // without queueing behind a restart.
    auto first = check_restart_state(*server, restart_max_attempts_, clock.now());
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!*first) co_return std::expected<void, AgentError>();

    // Held until the restart below has finished; `continue` releases it, so no call sleeps through
    // a back-off while holding it.
    auto lock = co_await server->restart_lock.lock();
    // Another call may have restarted it meanwhile, or tried and failed
    // (the next attempt is then waited for as above).
    if (restart_due_later(*server, restart_max_attempts_, clock.now())) continue;
    auto ticket = check_restart_state(*server, restart_max_attempts_, clock.now());
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
    if (!*ticket) co_return std::expected<void, AgentError>();
    co_return co_await restart(server, std::move(**ticket));
  }
}

// Must run with the server's restart lock held, as maybe_restart does, so that one server is never
// started twice at the same time.
rt::Task<std::expected<void, AgentError>> McpRegistry::restart(std::shared_ptr<Server> server, RestartTicket ticket) {
  auto& clock = *deps_.clock;
  const std::uint32_t n = ticket.attempt;
  const std::string of = std::to_string(restart_max_attempts_);
  log::info(kLogTarget, "MCP server '" + server->name + "' restarting (attempt " + std::to_string(n) + "/" + of + ")");
  const auto began = clock.now();

  // A restarted server's tools only filter what is offered; it never had
  // more than the session's limit.
  auto started = co_await spawn_one(server->launch, init_timeout_, deps_, kMaxTools);
  if (started) {
    server->replace(Alive{started->pgid, started->peer, names_of(started->tools), started->child, started->executor,
                          deps_.clock});
    // Comes after the replacement because it reads the peer to watch from the server's current
    // state.
    watch_connection(server);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began).count();
    log::info(kLogTarget, "MCP server '" + server->name + "' restarted in " + std::to_string(ms) + "ms (attempt " +
                              std::to_string(n) + ")");
    co_return std::expected<void, AgentError>();
  }
  std::string m = "restart failed: " + started.error().message();
  const bool permanent = n >= restart_max_attempts_;
  // For a permanent failure the time is a day away, but what stops further restarts is the attempt
  // count stored with it. Otherwise the wait doubles: with a base of 1000 ms, a failed attempt 2
  // waits 2000 ms, give or take 20 percent.
  auto retry_at = permanent ? saturating_add(clock.now(), std::chrono::milliseconds(86400LL * 1000))
                            : saturating_add(clock.now(), backoff(n, restart_base_, restart_max_, deps_.entropy));
  // Keeps the old tool names, so the tools stay on offer while the server recovers.
  server->replace(Dead{m, retry_at, ticket.tool_names, n});
  log::error(kLogTarget, "MCP server '" + server->name + "' restart failed (attempt " + std::to_string(n) + "/" + of +
                             ", permanent=" + (permanent ? "true" : "false") + "): " + log::peer_text(m));
  co_return std::unexpected(mcp_error(std::move(m)));
}

rt::Task<std::expected<ToolResult, AgentError>> McpRegistry::call(std::string qualified_name, std::string call_id,
                                                                  json arguments, std::size_t total_budget,
                                                                  std::size_t text_budget,
                                                                  rt::WatchReceiver<bool> cancel) {
  auto r = co_await call_server(std::move(qualified_name), std::move(call_id), std::move(arguments), total_budget,
                                text_budget, std::move(cancel));
  // Masking sits in this wrapper so that it covers each return path of call_server, errors
  // included.
  co_return masked(std::move(r));
}

rt::Task<std::expected<ToolResult, AgentError>> McpRegistry::call_server(std::string qualified_name,
                                                                         std::string call_id, json arguments,
                                                                         std::size_t total_budget,
                                                                         std::size_t text_budget,
                                                                         rt::WatchReceiver<bool> cancel) {
  auto it = tools_.find(qualified_name);
  if (it == tools_.end()) co_return std::unexpected(mcp_error("unknown tool " + qualified_name));
  const std::string own_name = it->second.own_name;
  // A share of its own keeps the server in being across the waits below.
  auto server = servers_[it->second.server_index];
  auto snap = server->snapshot();
  // A server that has died since it was last heard from (killed a moment
  // ago, its end not yet read) is dead now: the call restarts it rather
  // than fail on its closed pipe.
  if (const auto* alive = std::get_if<Alive>(snap.get())) {
    std::optional<std::string> gone;
    if (alive->peer && alive->peer->closed()) {
      gone = "connection lost";
    } else if (alive->child) {
      // The outer value tells whether the check worked, the inner one whether the child has
      // exited.
      auto exited = alive->child->try_wait();
      if (exited && *exited) gone = "connection lost: server exited";
    }
    if (gone) {
      // Marking the server dead also sets its first retry time, so this call waits roughly the
      // restart base before the server is started again.
      kill_and_mark_dead_if_current(*server, alive->peer, *gone);
      snap = server->snapshot();
    }
  }
  if (std::holds_alternative<Dead>(*snap)) {
    auto restarted = co_await maybe_restart(server, cancel);
    if (!restarted) co_return std::unexpected(std::move(restarted.error()));
    // Read anew, as the server may have been lost again since the restart; std::get below would
    // throw on a Dead.
    snap = server->snapshot();
    if (const auto* dead = std::get_if<Dead>(snap.get()))
      co_return std::unexpected(mcp_error("tool '" + qualified_name + "': server '" + server->name +
                                          "' restart failed: " + dead->last_error));
  }
  const Alive& alive = std::get<Alive>(*snap);
  // The tool was registered at session start, but the present process did not list it.
  if (!contains(alive.tool_names, own_name))
    co_return std::unexpected(mcp_error("tool '" + qualified_name +
                                        "': no longer available; the MCP server restarted with a different tool set."));
  co_return co_await do_call(std::move(server), alive, std::move(qualified_name), own_name, std::move(call_id),
                             std::move(arguments), total_budget, text_budget, std::move(cancel));
}

rt::Task<std::expected<ToolResult, AgentError>> McpRegistry::do_call(std::shared_ptr<Server> server, Alive alive,
                                                                     std::string qualified_name, std::string own_name,
                                                                     std::string call_id, json arguments,
                                                                     std::size_t total_budget, std::size_t text_budget,
                                                                     rt::WatchReceiver<bool> cancel) {
  // Null stands for no arguments, and the member is then left out of the request.
  if (!arguments.is_object() && !arguments.is_null())
    co_return std::unexpected(mcp_error("tool " + qualified_name + " arguments must be a JSON object"));
  json params = json::object();
  params["name"] = own_name;
  if (arguments.is_object()) params["arguments"] = std::move(arguments);

  auto ex = co_await boost::asio::this_coro::executor;
  const auto& peer = alive.peer;
  auto pending = co_await peer->send_request("tools/call", std::move(params));
  // The request may have waited to be written, so cancellation is looked at only after this check.
  if (!pending) {
    // A server that died before its death was noticed fails the write: it is
    // dead as surely as one whose answer broke off, and is restarted alike.
    if (pending.error().broken()) {
      kill_and_mark_dead_if_current(*server, peer, "call failed: " + pending.error().message());
    }
    co_return std::unexpected(mcp_error("call " + qualified_name + ": " + pending.error().message()));
  }
  if (cancel.borrow()) {
    // The request is already out, so the server is told to stop. Returning then drops `pending`,
    // and a late answer is ignored.
    fire_and_forget_cancel(ex, peer, pending->id(), qualified_name);
    co_return std::unexpected(AgentError::cancelled());
  }

  rt::Source answer_source = rt::ready_source(*pending);
  rt::Source cancel_source;
  // Refers to this coroutine's `cancel`, as the first source refers to `pending`; both live in the
  // frame until select returns.
  cancel_source.ready = [&cancel] { return cancel.borrow(); };
  cancel_source.list = &cancel.wait_list();
  std::vector<rt::Source> sources;
  sources.push_back(std::move(answer_source));
  sources.push_back(std::move(cancel_source));
  // The index follows the order of insertion: 0 is the answer, 1 the cancellation.
  std::size_t which = co_await rt::select(std::move(sources));
  if (which != 0) {
    fire_and_forget_cancel(ex, peer, pending->id(), qualified_name);
    co_return std::unexpected(AgentError::cancelled());
  }

  auto answer = co_await pending->response();
  if (!answer) {
    const PeerError& e = answer.error();
    // A broken connection costs the server its process. An error answer or a refused line leaves
    // it running and becomes a tool result marked as an error, so the model can read it and react.
    if (e.broken()) {
      kill_and_mark_dead_if_current(*server, peer, "call failed: " + e.message());
      co_return std::unexpected(mcp_error("call " + qualified_name + ": " + e.message()));
    }
    ToolResult rejected;
    rejected.call_id = std::move(call_id);
    rejected.content.push_back(ToolResultContent::make_text(types::clamp("Tool call rejected: " + e.message(), text_budget)));
    rejected.is_error = true;
    co_return rejected;
  }
  const json result = answer->value();
  auto content = result.is_object() ? result.find("content") : result.end();
  // A result without "content" is accepted and gives no parts; one whose "content" is not an array
  // is refused. The server is not killed for it.
  if (!result.is_object() || (content != result.end() && !content->is_array()))
    co_return std::unexpected(mcp_error("call " + qualified_name + ": unexpected response type"));
  ToolResult out;
  out.call_id = std::move(call_id);
  if (content != result.end()) out.content = tool_result_content(*content, total_budget, text_budget);
  auto is_error = result.find("isError");
  // A missing flag, or one that is not a boolean, means success.
  out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
  co_return out;
}

// Returns at once so that cancelling a call does not wait for the server to take the message; a
// failure is just logged.
void fire_and_forget_cancel(const boost::asio::any_io_executor& ex, std::shared_ptr<Peer> peer, std::int64_t request_id,
                            std::string qualified_name) {
  // The lambda object is gone before the task has run, so it captures nothing: its parameters are
  // copied into the coroutine's frame.
  auto task = [](std::shared_ptr<Peer> peer, std::int64_t id, std::string name) -> rt::Task<void> {
    json params = json::object();
    params["requestId"] = id;
    params["reason"] = "session cancelled";
    auto r = co_await peer->notify("notifications/cancelled", std::move(params));
    if (!r) log::debug(kLogTarget, "cancel notification failed for " + name + ": " + r.error().message());
  };
  (void)rt::spawn(ex, task(std::move(peer), request_id, std::move(qualified_name)));
}

// Asks all chosen servers that have the hook at the same time, each under the same time limit, and
// returns the texts in server order. Time-outs and failures just leave a server out of the result.
rt::Task<std::vector<std::pair<std::string, std::string>>> McpRegistry::call_hooks(
    std::string hook_name, json arguments, std::chrono::milliseconds timeout, config::HookServers hook_servers) {
  std::vector<std::pair<std::string, std::string>> outputs;
  if (hook_servers.kind == config::HookServers::Kind::None) co_return outputs;

  struct Kept {
    std::size_t index;
    std::string server;
    std::string qualified;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const std::string& name = servers_[i]->name;
    if (!hook_servers.asks(name)) continue;
    std::string qualified = name + "__" + hook_name;
    // The server's state is not looked at: a dead one is asked too, and its restart has to fit
    // into the hook's time limit.
    if (tools_.contains(qualified)) kept.push_back(Kept{i, name, std::move(qualified)});
  }
  if (kept.empty()) co_return outputs;

  using Outcome = std::optional<std::expected<ToolResult, AgentError>>;  // nullopt: the deadline passed
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet<Outcome> set(ex);
  // Tasks finish in any order, so the id leads back to the server asked.
  std::map<rt::TaskId, std::size_t> task_of;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // The lambda lives for one pass of the loop while its task runs on, hence parameters and no
    // captures. `self` is a plain pointer, so the registry must outlive the tasks.
    auto one = [](McpRegistry* self, std::string qualified, json args, std::chrono::milliseconds limit) -> rt::Task<Outcome> {
      // Hooks are not cancelled with the session: a signal that never fires.
      auto [never_tx, never] = rt::watch(false);
      auto r = co_await rt::with_timeout(*self->deps_.clock, limit,
                                         self->call(qualified, "hook", std::move(args), kHookBudgetBytes,
                                                    kHookBudgetBytes, never));
      if (!r) co_return Outcome();
      co_return Outcome(std::move(*r));
    };
    task_of[set.spawn(one(this, kept[k].qualified, arguments, timeout))] = k;
  }

  std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> got;
  while (auto joined = co_await set.join_next()) {
    const Kept& k = kept[task_of[joined->id]];
    if (!joined->result) continue;  // the task itself failed
    Outcome& outcome = *joined->result;
    if (!outcome) {
      // The first time-out in a row is logged as 1/2; the second finds `before` at 1 and kills the
      // server. The count is then erased, so a restarted server begins at zero.
      std::uint32_t before = hook_timeout_count(k.server);
      std::uint32_t now = before + 1;
      hook_timeouts_[k.server] = now;
      if (before >= 1) {
        log::warn(kLogTarget, "hook: killing server '" + k.server + "' after " + std::to_string(now) +
                                  " consecutive timeouts");
        kill_server(k.server, "hook timeout (consecutive)");
        hook_timeouts_.erase(k.server);
      } else {
        log::warn(kLogTarget, "hook: server '" + k.server + "' timed out (" + std::to_string(now) + "/2)");
      }
      continue;
    }
    // An error is no answer and no time-out either, so the count stays as it is.
    if (!*outcome) continue;  // errors are silent
    // Any answer ends the run of time-outs, even one marked as an error or without text.
    hook_timeouts_.erase(k.server);
    const ToolResult& result = **outcome;
    if (result.is_error) continue;
    std::string text = result.text();
    if (platform::utf8::trim(text).empty()) continue;
    got.push_back({k.index, {k.server, std::move(text)}});
  }
  // Results arrived in the order of completion; sorting by index makes the output the same however
  // fast each server was.
  std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, pair] : got) outputs.push_back(std::move(pair));
  co_return outputs;
}

}  // namespace tw_agent::mcp
