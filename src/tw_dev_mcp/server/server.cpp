#include "tw_dev_mcp/server/server.hpp"

#include "tw_dev_mcp/workspace/paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tw_dev_mcp {

namespace pj = platform::json;
namespace rt = platform::rt;
using nlohmann::json;

namespace {

const char* const kShellDescription =
    "Run a shell command (bash by default; set `TW_SHELL` to use cmd, PowerShell, or another shell). Ephemeral "
    "process per call. Output tail-truncated to ~8KB for the LLM; full output (first 10MB) saved to artifact file. "
    "timeout_ms defaults to 120000 (2 min) if omitted; capped at 1,200,000 (20 min). For long-running commands (git "
    "push with hooks, cargo build, test suites), use 300000+. On PATH: rg (prefer over grep; flags: -n -i -l -g "
    "<glob> -C <n> --files), tree (flags: -d <depth>; shows line counts), and tw (Tarnwick relay CLI \u2014 run tw "
    "--help for commands).";
const char* const kReadFileDescription =
    "Read a text file and return its contents with line numbers. Returns lines in `{number}:{content}` format. Use "
    "`offset` (0-based) and `limit` (default 2000) to window into large files. Path resolved relative to workdir "
    "(defaults to server cwd). Prefer over cat/head/tail.";
const char* const kViewImageDescription =
    "Load an image from a file path, http(s) URL, or data: URL and return it as an MCP image content block that "
    "multimodal LLMs (Anthropic, OpenAI-compatible, etc.) can see. Resizes to a longest-edge of 1568px by default "
    "(override with `max_dim`, range 64..=2048). Pass-through for already-small PNG/JPEG; transcodes oversize input "
    "to PNG (if alpha) or JPEG q85. Animated GIF/WebP rejected \u2014 provide a still frame. Hard cap 20 MiB source, "
    "~4 MiB on the wire. Relative paths resolve against `workdir` (defaults to server cwd).";
const char* const kStrReplaceDescription =
    "Atomic find-and-replace in a file. old_str must occur exactly once unless replace_all is true, in which case all "
    "occurrences are replaced. Returns a unified diff. Path resolved relative to workdir (defaults to server cwd). "
    "Prefer over sed/awk.";
const char* const kTodoDescription =
    "Session checklist only for work that must continue across turns or survive context compaction. Do not use for "
    "work you can finish in the current turn. Omit `todos` to read; provide the full {text, done} list to replace it. "
    "Open items let the _Stop hook advise against ending.";
const char* const kStopDescription =
    "Returns open todo items if any exist. Used by the agent's _Stop lifecycle hook to advise against ending with "
    "incomplete work.";
const char* const kPostCompactDescription =
    "Internal hook. Agent invokes after handoff; returns todo state for re-injection.";

json nullable(const char* type) { return json::array({type, "null"}); }

json uint_schema(const char* format, bool nullable_) {
  json s = {{"type", nullable_ ? nullable("integer") : json("integer")}, {"format", format}, {"minimum", 0}};
  return s;
}

json shell_schema() {
  json timeout = uint_schema("uint64", true);
  timeout["default"] = nullptr;
  timeout["description"] =
      "Defaults to 120000 ms (2 min) if omitted; capped at 1,200,000 ms (20 min).\nFor long-running commands (git "
      "push with hooks, cargo build, test suites), use 300000+.";
  return {{"type", "object"},
          {"title", "ShellParams"},
          {"properties",
           {{"command", {{"type", "string"}}},
            {"workdir", {{"type", nullable("string")}, {"default", nullptr}}},
            {"timeout_ms", timeout}}},
          {"required", {"command"}}};
}

json read_file_schema() {
  json offset = uint_schema("uint", true);
  offset["default"] = nullptr;
  offset["description"] = "0-based line offset to start reading from. Defaults to 0.";
  json limit = uint_schema("uint", true);
  limit["default"] = nullptr;
  limit["description"] = "Maximum number of lines to return. Defaults to 2000.";
  return {{"type", "object"},
          {"title", "ReadFileParams"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "File path (absolute or relative to workdir)."}}},
            {"offset", offset},
            {"limit", limit},
            {"workdir",
             {{"type", nullable("string")},
              {"default", nullptr},
              {"description", "Workspace root for relative path resolution. Defaults to server cwd."}}}}},
          {"required", {"path"}}};
}

json view_image_schema() {
  json max_dim = uint_schema("uint32", true);
  max_dim["default"] = nullptr;
  max_dim["description"] =
      "Optional longest-edge cap in pixels. Clamped to [64, 2048].\nDefaults to 1568, which fits Anthropic's "
      "recommended budget and\nOpenAI's high-detail tile size.";
  return {{"type", "object"},
          {"title", "ViewImageParams"},
          {"properties",
           {{"source",
             {{"type", "string"},
              {"description",
               "Image source: an absolute or workspace-relative file path,\nan `http://` / `https://` URL, or a "
               "`data:image/<type>;base64,...` URL."}}},
            {"max_dim", max_dim},
            {"workdir",
             {{"type", nullable("string")},
              {"default", nullptr},
              {"description",
               "Workspace root for relative path resolution. Ignored for URL sources.\nDefaults to the server's "
               "cwd."}}}}},
          {"required", {"source"}}};
}

json str_replace_schema() {
  return {{"type", "object"},
          {"title", "StrReplaceParams"},
          {"properties",
           {{"path", {{"type", "string"}}},
            {"old_str", {{"type", "string"}}},
            {"new_str", {{"type", "string"}}},
            {"replace_all",
             {{"type", "boolean"},
              {"default", false},
              {"description",
               "When true, replace ALL occurrences of old_str instead of requiring\nexactly one match."}}},
            {"workdir", {{"type", nullable("string")}, {"default", nullptr}}}}},
          {"required", {"path", "old_str", "new_str"}}};
}

json todo_schema() {
  json item = {{"type", "object"},
               {"properties",
                {{"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}},
                 {"done", {{"type", "boolean"}, {"default", false}}}}},
               {"required", {"text"}},
               {"additionalProperties", false}};
  return {{"type", "object"},
          {"title", "TodoParams"},
          {"properties",
           {{"todos",
             {{"type", nullable("array")},
              {"items", {{"$ref", "#/$defs/Item"}}},
              {"maxItems", 50},
              {"description", "Full replacement list (max 50 items). Omit to read."}}}}},
          {"additionalProperties", false},
          {"$defs", {{"Item", item}}}};
}

json hook_schema() {
  return {{"type", "object"},
          {"title", "HookParams"},
          {"description",
           "Empty parameter record of the two hook tools: they take no arguments, but a tool still needs a "
           "parameter record to be registered."},
          {"properties", json::object()},
          {"additionalProperties", false}};
}

json tool(const char* name, const char* description, json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// ------------------------------------------------------------ decoders

const pj::Struct<shell::ShellParams>& shell_decoder() {
  static const auto d = pj::Struct<shell::ShellParams>("ShellParams")
                            .field("command", &shell::ShellParams::command)
                            .field("workdir", &shell::ShellParams::workdir)
                            .field("timeout_ms", &shell::ShellParams::timeout_ms);
  return d;
}

const pj::Struct<read_file::ReadFileParams>& read_file_decoder() {
  static const auto d = pj::Struct<read_file::ReadFileParams>("ReadFileParams")
                            .field("path", &read_file::ReadFileParams::path)
                            .field("offset", &read_file::ReadFileParams::offset, pj::optional_of(&pj::decode_usize))
                            .field("limit", &read_file::ReadFileParams::limit, pj::optional_of(&pj::decode_usize))
                            .field("workdir", &read_file::ReadFileParams::workdir);
  return d;
}

const pj::Struct<view_image::ViewImageParams>& view_image_decoder() {
  static const auto d = pj::Struct<view_image::ViewImageParams>("ViewImageParams")
                            .field("source", &view_image::ViewImageParams::source)
                            .field("max_dim", &view_image::ViewImageParams::max_dim)
                            .field("workdir", &view_image::ViewImageParams::workdir);
  return d;
}

const pj::Struct<str_replace::StrReplaceParams>& str_replace_decoder() {
  static const auto d = pj::Struct<str_replace::StrReplaceParams>("StrReplaceParams")
                            .field("path", &str_replace::StrReplaceParams::path)
                            .field("old_str", &str_replace::StrReplaceParams::old_str)
                            .field("new_str", &str_replace::StrReplaceParams::new_str)
                            .field_or_default("replace_all", &str_replace::StrReplaceParams::replace_all)
                            .field("workdir", &str_replace::StrReplaceParams::workdir);
  return d;
}

const pj::Struct<todo::Item>& item_object_decoder() {
  static const auto d = pj::Struct<todo::Item>("Item")
                            .field("text", &todo::Item::text)
                            .field_or_default("done", &todo::Item::done)
                            .deny_unknown();
  return d;
}

// An item as an object, or as the array of its fields (text, then done).
pj::Result<todo::Item> decode_item(const pj::Node& n, const pj::Context& c) {
  if (n.is_array()) {
    const auto& items = n.items();
    if (items.empty()) return std::unexpected(c.error_at(n.end(), pj::text::invalid_length(0, "struct Item with 2 elements")));
    todo::Item item;
    auto text = pj::Decode<std::string>::decode(items[0], c);
    if (!text) return std::unexpected(std::move(text.error()));
    item.text = std::move(*text);
    if (items.size() >= 2) {
      auto done = pj::Decode<bool>::decode(items[1], c);
      if (!done) return std::unexpected(std::move(done.error()));
      item.done = *done;
    }
    if (items.size() > 2) {
      return std::unexpected(c.error_at(n.end(), pj::text::invalid_length(items.size(), "fewer elements in array")));
    }
    return item;
  }
  if (n.is_object()) return item_object_decoder().decode(n, c);
  return std::unexpected(c.invalid_type(n, "struct Item"));
}

pj::Result<std::vector<todo::Item>> decode_items(const pj::Node& n, const pj::Context& c) {
  if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
  std::vector<todo::Item> out;
  for (const auto& item : n.items()) {
    auto v = decode_item(item, c);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
    // One past the limit is enough for the tool to refuse the list.
    if (out.size() > todo::kMaxItems) break;
  }
  return out;
}

const pj::Struct<todo::TodoParams>& todo_decoder() {
  static const auto d = pj::Struct<todo::TodoParams>("TodoParams")
                            .field("todos", &todo::TodoParams::todos, pj::optional_of(&decode_items))
                            .deny_unknown();
  return d;
}

const pj::Struct<todo::HookParams>& hook_decoder() {
  static const auto d = pj::Struct<todo::HookParams>("HookParams").deny_unknown();
  return d;
}

ToolResult text_result(std::string text) { return ToolResult{std::move(text), false}; }

// Whose turn an edit of `path` waits for: the file the job will edit, as it
// will resolve it, by device and inode; a file that is not there (or a path
// that does not resolve: the job answers why) by its path. It touches the
// file system, so it runs on the blocking pool, never on the io thread.
std::string turn_key(const std::filesystem::path& base, std::string_view path) {
  auto resolved = paths::resolve_path(base, path);
  if (!resolved) return "path " + (base / path).lexically_normal().string();
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return "path " + resolved->string();
  return fmt::format("file {}:{}", st.st_dev, st.st_ino);
}

// Who settles a str_replace first: its blocking job, which writes the new
// text and then renames it over the file, or the io thread, answering the
// call as cancelled. A cancel before the rename wins: the job writes
// nothing, or removes what it wrote, so a call answered as cancelled leaves
// the file as it was. Once the rename is under way it is the edit's
// outcome, and the call waits for it.
class WriteGate {
 public:
  // Job side, before the new text is written: true when it may go ahead.
  bool begin_write() { return move(kOpen, kWriting); }
  // Job side, right before the rename: true when it may go ahead.
  bool begin_rename() { return move(kWriting, kRenaming); }
  // Io side: true when the job will not rename.
  bool cancel() { return move(kOpen, kCancelled) || move(kWriting, kCancelled) || state_.load() == kCancelled; }

 private:
  static constexpr int kOpen = 0, kWriting = 1, kRenaming = 2, kCancelled = 3;
  bool move(int from, int to) { return state_.compare_exchange_strong(from, to); }
  std::atomic<int> state_{kOpen};
};

ToolResult cancelled_result() { return ToolResult{"cancelled", true}; }

// Awaits a blocking job unless `cancel` comes first: nullopt then, at once,
// while the job (a file access that may never return) goes on holding its
// pool thread and nothing else; its result is dropped when it ends.
template <typename R>
rt::Task<std::optional<std::expected<R, rt::JoinError>>> unless_cancelled(rt::Task<std::expected<R, rt::JoinError>> job,
                                                                          shell::CancelToken& cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.cancelled()) co_return std::nullopt;
  auto first = co_await (std::move(job) || cancel.wait());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

// Overlapping calls that edit one file take turns: each reads the file only
// after the one before it has renamed its edit into place, so none of them
// writes over another's edit. Calls on different files do not wait for each
// other. Kept on the io thread (the calls' own thread), so no lock is needed;
// an entry lives while a call holds or waits for its turn.
//
// A turn belongs to the file itself, its device and inode, so that every
// name of it (a bind mount, a second path to one folder) waits in one line;
// a file not made yet is keyed by its resolved path. Every edit renames a
// new file into place, and a file can be made while a call waits: a call
// given its turn therefore checks that its key is still the file's, and
// otherwise lines up again under the current one. The file under a key
// changes only by the edit of the call holding that key, so the call that
// finds its key current edits alone.
struct DevMcp::FileTurns {
  struct Entry {
    rt::Mutex mutex;
    std::size_t users = 0;
  };
  // One call's place on a file: counted from its start, so the entry stays
  // while the call waits for its turn.
  class Place {
   public:
    Place(std::shared_ptr<FileTurns> turns, std::string key) : turns_(std::move(turns)), key_(std::move(key)) {
      auto& e = turns_->entries[key_];
      if (!e) e = std::make_shared<Entry>();
      entry_ = e;
      ++entry_->users;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      held_.reset();
      if (--entry_->users == 0) turns_->entries.erase(key_);
    }
    rt::Task<void> wait() { held_.emplace(co_await entry_->mutex.lock()); }

   private:
    std::shared_ptr<FileTurns> turns_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
    std::optional<rt::Mutex::Guard> held_;
  };
  std::map<std::string, std::shared_ptr<Entry>> entries;

  // The key each (folder, path) of an edit had when its last edit ended: a
  // new edit of it lines up under that key at once, without a file access
  // on the io thread or a trip to the pool first. A guess that went stale
  // costs one more trip: the edit's job checks the key, as it does anyway.
  static constexpr std::size_t kKnownKeys = 256;
  std::map<std::string, std::string> known_keys;
  void know(std::string call, std::string key) {
    if (known_keys.size() >= kKnownKeys && !known_keys.contains(call)) known_keys.clear();
    known_keys[std::move(call)] = std::move(key);
  }
};

const std::vector<std::string_view>& supported_protocol_versions() {
  static const std::vector<std::string_view> v = {"2024-11-05", "2025-03-26", "2025-06-18"};
  return v;
}

// Takes the result by value: the text (up to 10 MiB of a file) and the image
// data move into the answer, so the io thread copies none of it.
json tool_result_json(ToolResult r) {
  json text = json::object();
  text["type"] = "text";
  text["text"] = std::move(r.text);
  json content = json::array();
  content.push_back(std::move(text));
  if (r.image) {
    json image = json::object();
    image["type"] = "image";
    image["data"] = std::move(r.image->data);
    image["mimeType"] = std::move(r.image->mime_type);
    content.push_back(std::move(image));
  }
  return {{"content", std::move(content)}, {"isError", r.is_error}};
}

DevMcp::DevMcp(std::shared_ptr<shell::SharedState> state)
    : turns_(std::make_shared<FileTurns>()), state_(std::move(state)), todo_(std::make_shared<todo::TodoState>()) {
  tools_.push_back(tool("shell", kShellDescription, shell_schema()));
  tools_.push_back(tool("read_file", kReadFileDescription, read_file_schema()));
  tools_.push_back(tool("view_image", kViewImageDescription, view_image_schema()));
  tools_.push_back(tool("str_replace", kStrReplaceDescription, str_replace_schema()));
  tools_.push_back(tool("todo", kTodoDescription, todo_schema()));
  tools_.push_back(tool("_Stop", kStopDescription, hook_schema()));
  tools_.push_back(tool("_PostCompact", kPostCompactDescription, hook_schema()));
}

json DevMcp::get_info(std::optional<std::string_view> requested) const {
  std::string_view version = kLatestProtocolVersion;
  if (requested) {
    const auto& sv = supported_protocol_versions();
    if (std::find(sv.begin(), sv.end(), *requested) != sv.end()) version = *requested;
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
          {"instructions", state_->instructions()}};
}

json DevMcp::list_tools() const {
  std::vector<json> sorted = tools_;
  std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return {{"tools", sorted}};
}

std::optional<json> DevMcp::get_tool(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t["name"].get<std::string>() == name) return t;
  }
  return std::nullopt;
}

std::expected<ToolCall, ToolError> DevMcp::decode_call(std::string_view name, const pj::Node* arguments,
                                                       const pj::Document* document) const {
  // Nodes are views into their document, which must outlive them.
  static const pj::Document kEmpty = *pj::Document::parse("{}");
  const pj::Node empty = kEmpty.root();
  const pj::Node& args = (arguments == nullptr || arguments->is_null()) ? empty : *arguments;
  const pj::Document* doc = (arguments == nullptr || arguments->is_null()) ? nullptr : document;
  auto fail = [](const pj::DecodeError& e) {
    return std::unexpected(ToolError{kInvalidParams, "failed to deserialize parameters: " + e.detail()});
  };
  auto decode = [&](const auto& decoder) -> std::expected<ToolCall, ToolError> {
    auto v = pj::decode_node(args, decoder, doc);
    if (!v) return fail(v.error());
    return ToolCall(std::move(*v));
  };
  if (name == "shell") return decode(shell_decoder());
  if (name == "read_file") return decode(read_file_decoder());
  if (name == "view_image") return decode(view_image_decoder());
  if (name == "str_replace") return decode(str_replace_decoder());
  if (name == "todo") return decode(todo_decoder());
  if (name == "_Stop" || name == "_PostCompact") {
    auto v = pj::decode_node(args, hook_decoder(), doc);
    if (!v) return fail(v.error());
    if (name == "_Stop") return ToolCall(StopCall{});
    return ToolCall(PostCompactCall{});
  }
  return std::unexpected(ToolError{kInvalidParams, "tool not found"});
}

platform::rt::Task<std::expected<json, ToolError>> DevMcp::call(ToolCall c, std::shared_ptr<shell::CancelToken> cancel) {
  auto to_json = [](std::expected<ToolResult, ToolError> r) -> std::expected<json, ToolError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return tool_result_json(std::move(*r));
  };
  if (auto* p = std::get_if<shell::ShellParams>(&c)) {
    co_return to_json(co_await shell::run(state_, std::move(*p), std::move(cancel)));
  }
  if (auto* p = std::get_if<read_file::ReadFileParams>(&c)) {
    auto a = co_await read_file_call(std::move(*p), std::move(cancel));
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (a->window) a->result["content"][0]["text"] = a->window->text();
    co_return std::move(a->result);
  }
  if (auto* p = std::get_if<view_image::ViewImageParams>(&c)) {
    auto hook = before_decode_;
    co_return to_json(co_await view_image::run(*state_, std::move(*p), &decodes_, std::move(cancel), std::move(hook)));
  }
  if (auto* p = std::get_if<str_replace::StrReplaceParams>(&c)) {
    co_return to_json(co_await str_replace_call(std::move(*p), std::move(cancel)));
  }
  if (auto* p = std::get_if<todo::TodoParams>(&c)) {
    auto r = todo_->handle_todo(*p);
    if (!r) co_return to_json(ToolResult{"Error: " + r.error(), true});
    co_return to_json(text_result(std::move(*r)));
  }
  if (std::holds_alternative<StopCall>(c)) co_return to_json(text_result(todo_->stop_objection()));
  co_return to_json(text_result(todo_->post_compact()));
}

rt::Task<std::expected<CallAnswer, ToolError>> DevMcp::answer(ToolCall c, std::shared_ptr<shell::CancelToken> cancel) {
  if (auto* p = std::get_if<read_file::ReadFileParams>(&c)) {
    co_return co_await read_file_call(std::move(*p), std::move(cancel));
  }
  auto r = co_await call(std::move(c), std::move(cancel));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return CallAnswer{std::move(*r), nullptr};
}

rt::Task<std::expected<CallAnswer, ToolError>> DevMcp::read_file_call(read_file::ReadFileParams p,
                                                                      std::shared_ptr<shell::CancelToken> cancel) {
  // Reading and numbering up to 10 MiB: off the io thread.
  std::filesystem::path base = state_->base_for(p.workdir);
  // Built before the co_await: g++ 12 mishandles a closure made inside one.
  auto job = [base = std::move(base), params = std::move(p),
              hook = before_file_access_]() -> std::expected<CallAnswer, ToolError> {
    if (hook) hook(params.path);
    auto window = read_file::open_in(base, params);
    if (!window) return std::unexpected(std::move(window.error()));
    // A large window goes into the answer's bytes at once, unless it has a
    // secret to mask: the masking works on the text.
    if (window->size() > kLargeAnswerBytes && !window->holds_secret()) {
      return CallAnswer{tool_result_json(text_result({})),
                        std::make_shared<const read_file::Window>(std::move(*window))};
    }
    return CallAnswer{tool_result_json(text_result(window->text())), nullptr};
  };
  auto running = rt::spawn_blocking(std::move(job));
  auto done = co_await unless_cancelled(std::move(running), *cancel);
  if (!done) co_return CallAnswer{tool_result_json(cancelled_result()), nullptr};
  if (!*done) co_return std::unexpected(ToolError{kInternalError, "read_file failed: " + done->error().message()});
  co_return std::move(**done);
}

rt::Task<std::expected<ToolResult, ToolError>> DevMcp::str_replace_call(str_replace::StrReplaceParams p,
                                                                        std::shared_ptr<shell::CancelToken> cancel) {
  const auto base = std::make_shared<const std::filesystem::path>(state_->base_for(p.workdir));
  const auto params = std::make_shared<const str_replace::StrReplaceParams>(std::move(p));
  const auto hook = before_file_access_;
  std::string call_key = base->string();
  call_key.push_back('\0');
  call_key += params->path;
  std::string key;
  if (auto known = turns_->known_keys.find(call_key); known != turns_->known_keys.end()) {
    key = known->second;
  } else {
    auto key_job = [base, params, hook] {
      if (hook) hook(params->path);
      return turn_key(*base, params->path);
    };
    auto keyed = rt::spawn_blocking(std::move(key_job));
    auto first_key = co_await unless_cancelled(std::move(keyed), *cancel);
    if (!first_key) co_return cancelled_result();
    if (!*first_key) co_return std::unexpected(ToolError{kInternalError, "str_replace failed"});
    key = std::move(**first_key);
  }

  auto gate = std::make_shared<WriteGate>();
  // A call ended before its job (the server stopping) leaves the file alone too.
  struct CancelOnExit {
    std::shared_ptr<WriteGate> gate;
    ~CancelOnExit() { gate->cancel(); }
  } on_exit{gate};
  // What the job did, with the file's key afterwards: the edit's answer, or
  // only the key when it is no longer the one whose turn the call holds.
  struct Outcome {
    std::optional<std::expected<std::string, ToolError>> edited;
    std::string key;
  };
  std::optional<FileTurns::Place> place;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // A key that went stale is left before the current one is waited for.
    place.emplace(turns_, key);
    if (cancel->cancelled()) co_return cancelled_result();
    {
      using namespace boost::asio::experimental::awaitable_operators;
      auto turn = co_await (place->wait() || cancel->wait());
      if (turn.index() == 1) co_return cancelled_result();
    }
    // The job looks at the key again, now that the call holds its turn: an
    // edit may have put a new file in place while it waited. The file under
    // the key changes only by the edit of the call holding it, so a job that
    // finds its key current edits alone. The search and the write can take
    // long, and a file access may never return: the io thread meanwhile
    // serves pings, cancellations and other calls.
    auto job = [base, params, hook, key, gate, before_write = before_write_]() -> Outcome {
      if (hook) hook(params->path);
      std::string now = turn_key(*base, params->path);
      if (now != key) return Outcome{std::nullopt, std::move(now)};
      auto may_write = [&] {
        if (before_write) before_write();
        return gate->begin_write();
      };
      auto edited = str_replace::run_in(*base, *params, may_write, [&] { return gate->begin_rename(); });
      // An edit renames a new file into place: the next edit's guess.
      std::string after = edited ? turn_key(*base, params->path) : std::move(now);
      return Outcome{std::move(edited), std::move(after)};
    };
    auto handle = rt::spawn(ex, rt::spawn_blocking(std::move(job)));
    std::optional<std::expected<std::expected<Outcome, rt::JoinError>, rt::JoinError>> done;
    if (!cancel->cancelled()) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto first = co_await (handle.join() || cancel->wait());
      if (first.index() == 0) done.emplace(std::move(std::get<0>(first)));
    }
    if (!done) {
      // Cancelled: answered at once, unless the rename is under way. The
      // job, wherever it is stuck, writes nothing once it comes back, so
      // the turn goes to the next edit of the file now.
      if (gate->cancel()) co_return cancelled_result();
      done.emplace(co_await handle.join());
    }
    if (!*done || !**done) co_return std::unexpected(ToolError{kInternalError, "str_replace failed"});
    Outcome& outcome = ***done;
    turns_->know(call_key, outcome.key);
    if (!outcome.edited) {
      key = std::move(outcome.key);
      continue;
    }
    if (!*outcome.edited) co_return std::unexpected(std::move(outcome.edited->error()));
    co_return text_result(std::move(**outcome.edited));
  }
}

}  // namespace tw_dev_mcp
