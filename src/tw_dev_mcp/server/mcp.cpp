#include "tw_dev_mcp/server/mcp.hpp"

#include "platform/json/json_decode.hpp"
#include "platform/json/json_scrub.hpp"
#include "platform/json/jsonrpc.hpp"
#include "platform/log.hpp"
#include "platform/scrub.hpp"
#include "tw_dev_mcp/server/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <optional>

namespace tw_dev_mcp {

namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
namespace pj = platform::json;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "tw_dev_mcp";
// Lines up to this size are parsed on the io thread; longer ones (up to the
// line limit, a parse of seconds) on the reader's own thread.
constexpr std::size_t kInlineParseBytes = 16 * 1024;

IoError handshake_error(std::string detail) { return IoError{"MCP initialize handshake", {}, std::move(detail)}; }

using LineResult = std::expected<std::optional<std::string>, jr::LineError>;

// The stop request as a state: once set it stays set, so the reader, the
// replies of the read loop and the writer's last drain all see it, whenever
// they start waiting.
struct Stopping {
  bool set = false;
  rt::Notify changed;
  void fire() {
    set = true;
    changed.notify_waiters();
  }
  rt::Task<void> wait() {
    while (!set) co_await changed.notified();
  }
};

rt::Task<void> watch_stop(rt::Notify* stop, Stopping* stopping) {
  co_await stop->notified();
  stopping->fire();
}

// The next message that is not a blank line; nullopt at the end of input or
// once `stop` is set.
rt::Task<LineResult> next_line(jr::LineReader& reader, Stopping* stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    LineResult l;
    if (stop == nullptr) {
      l = co_await reader.next();
    } else {
      auto first = co_await (reader.next() || stop->wait());
      if (first.index() == 1) co_return std::optional<std::string>{};
      l = std::move(std::get<0>(first));
    }
    if (l && *l && jr::is_blank(**l)) continue;
    co_return l;
  }
}

IoError read_error(const jr::LineError& e) { return IoError{"read from stdin", e.io(), e.message()}; }

}  // namespace

json refused_request_id(std::string_view t) {
  auto envelope = jr::skim_envelope(t);
  return envelope.id && envelope.method ? std::move(*envelope.id) : json(nullptr);
}

namespace {

// One message, read once through the bounded reader. The envelope members
// become values; the params of a tools/call stay in the tree, which keeps
// duplicate keys for the argument decoders.
struct Incoming {
  jr::Message message;
  std::optional<pj::Document> document;
};

Incoming read_incoming(std::string_view line) {
  auto doc = pj::Document::parse(line);
  if (!doc) {
    return Incoming{jr::Invalid{refused_request_id(line), jr::kParseError, "jsonrpc: parse: " + doc.error().message()},
                    std::nullopt};
  }
  const pj::Node& root = doc->root();
  if (!root.is_object()) return Incoming{jr::classify(json(nullptr)), std::nullopt};
  json envelope = json::object();
  for (const pj::Member& m : root.members()) {
    if (m.key == "id") {
      envelope["id"] = pj::to_value(m.value);
    } else if (m.key == "jsonrpc" || m.key == "method") {
      // Only a string counts here.
      envelope[m.key] = m.value.is_string() ? json(m.value.as_string()) : json(nullptr);
    }
  }
  const auto method = envelope.find("method");
  const bool tool_call = method != envelope.end() && method->is_string() && *method == "tools/call";
  const auto params = root.find("params");
  if (params != nullptr && !tool_call) envelope["params"] = pj::to_value(*params);
  Incoming in{jr::classify(std::move(envelope)), std::nullopt};
  if (tool_call) in.document = std::move(*doc);
  return in;
}

// Parses a line, a long one on `parser` so the io thread goes on serving
// the calls that run. The parser is the reader's own thread, not the
// blocking pool: there the parse would queue behind the decodes and
// searches of the calls, and the reader (pings, cancellations) with it.
rt::Task<Incoming> parse_line(std::string line, rt::BlockingPool& parser) {
  if (line.size() <= kInlineParseBytes) co_return read_incoming(line);
  auto text = std::make_shared<std::string>(std::move(line));
  // Built before the co_await: g++ 12 mishandles a closure made inside one.
  auto job = [text] { return read_incoming(*text); };
  auto parsed = co_await parser.run(std::move(job));
  if (parsed) co_return std::move(*parsed);
  // The parse itself failed (out of memory): refused as unreadable.
  co_return Incoming{jr::Invalid{nullptr, jr::kParseError, "jsonrpc: parse: " + parsed.error().message()}, std::nullopt};
}

// The next message of the handshake; a failure when the input fails or ends
// before it (`awaited` names it).
rt::Task<std::expected<Incoming, IoError>> handshake_message(jr::LineReader& reader, Stopping* stop,
                                                             rt::BlockingPool& parser, std::string_view awaited) {
  auto line = co_await next_line(reader, stop);
  if (!line) co_return std::unexpected(read_error(line.error()));
  if (!*line) co_return std::unexpected(handshake_error("connection closed: " + std::string(awaited)));
  co_return co_await parse_line(std::move(**line), parser);
}

std::string id_key(const json& id) { return id.dump(); }

// Bytes of text and image data in a tool result beyond which its answer is
// serialised on the blocking pool: a 10 MiB file read or an image is tens of
// milliseconds of escaping, which on the io thread would hold up the reader
// and every ping behind it.
constexpr std::size_t kInlineAnswerBytes = kLargeAnswerBytes;

std::size_t payload_bytes(const json& result) {
  std::size_t n = 0;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return 0;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    for (const char* key : {"text", "data"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string()) n += it->get_ref<const std::string&>().size();
    }
  }
  return n;
}

// The shell has the agent's key by design (tw signs with it), so anything a
// tool hands back may carry it: a command's output (`env`, `cat` of git's key
// file), a file read, a search hit, a diff, an error quoting a path. The
// client passes what it gets to a model, so every answer to a tool call is
// built here, with each text in it masked as the log masks it.
json tool_answer(json id, std::expected<json, ToolError> r) {
  const bool masking = platform::scrub::active();
  if (!r) {
    std::string message = std::move(r.error().message);
    if (masking) platform::scrub::scrub(message);
    return jr::err(std::move(id), r.error().code, std::move(message));
  }
  if (masking) pj::scrub_strings(*r);
  return jr::ok(std::move(id), std::move(*r));
}

// The serialised answer `frame`, whose result has an empty text, with the
// window's text in it: the bytes serialising the answer with that text
// gives. The window is escaped straight into the answer's one buffer.
std::optional<std::string> with_window(std::string frame, const read_file::Window& window) {
  // The text is the last member named "text" whose value is empty: the
  // content item's "type" follows it, and nothing that follows is a text.
  constexpr std::string_view kEmptyText = R"("text":"")";
  const std::size_t at = frame.rfind(kEmptyText);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t inside = at + kEmptyText.size() - 1;  // at the closing quote
  std::string out;
  // The answer with the window, and the writer's line feed: one buffer.
  out.reserve(frame.size() + window.json_size() + 1);
  out.append(frame, 0, inside);
  window.append_json(out);
  out.append(frame, inside, std::string::npos);
  return out;
}

struct Serving {
  DevMcp& server;
  jr::FrameWriter& writer;
  std::map<std::string, std::shared_ptr<shell::CancelToken>> inflight;

  rt::Task<void> run_call(json id, ToolCall call, std::shared_ptr<shell::CancelToken> token) {
    auto key = id_key(id);
    auto a = co_await server.answer(std::move(call), token);
    auto it = inflight.find(key);
    if (it != inflight.end() && it->second == token) inflight.erase(it);
    std::expected<json, ToolError> r;
    std::shared_ptr<const read_file::Window> window;
    if (a) {
      r = std::move(a->result);
      window = std::move(a->window);
    } else {
      r = std::unexpected(std::move(a.error()));
    }
    if (window || (r && payload_bytes(*r) > kInlineAnswerBytes)) {
      // The answer is built (masked) and serialised off the io thread.
      struct Large {
        json id;
        json body;  // the result, then the whole answer
        std::shared_ptr<const read_file::Window> window;
        bool built = false;
      };
      auto large = std::make_shared<Large>(Large{std::move(id), std::move(*r), std::move(window)});
      // Built before the co_await: g++ 12 mishandles a closure made inside one.
      auto job = [large] {
        large->body = tool_answer(std::move(large->id), std::move(large->body));
        large->built = true;
        std::string error;
        auto frame = jr::serialize(large->body, &error);
        if (frame && large->window) frame = with_window(std::move(*frame), *large->window);
        // The tree's megabytes are freed here, not on the io thread that
        // would drop the last reference.
        if (frame) {
          json().swap(large->body);
          large->window.reset();
        }
        return frame;
      };
      auto frame = co_await rt::spawn_blocking(std::move(job));
      if (frame && *frame) {
        co_await writer.send_serialized(std::move(**frame));
      } else {
        // Not serialisable (or the job failed): the writer reports it.
        if (!large->built) large->body = tool_answer(std::move(large->id), std::move(large->body));
        if (large->window) large->body["result"]["content"][0]["text"] = large->window->text();
        co_await writer.send(std::move(large->body));
      }
    } else {
      co_await writer.send(tool_answer(std::move(id), std::move(r)));
    }
  }
};

}  // namespace

rt::Task<std::expected<void, IoError>> serve(std::unique_ptr<DevMcp> server, jr::ByteSource& input,
                                             jr::ByteSink& output, ServeOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  // One line is parsed at a time (the reader waits for it), so one thread.
  rt::BlockingPool parser(1);
  jr::LineOptions lo;
  lo.max_bytes = options.max_line_bytes;
  lo.log_target = std::string(kLogTarget);
  // A faulty line is answered and the server goes on.
  lo.skip_faulty_lines = true;
  jr::LineReader reader(input, lo);
  jr::WriterOptions wo;
  wo.log_target = std::string(kLogTarget);
  jr::FrameWriter writer(ex, output, wo);
  auto writer_task = rt::spawn(ex, writer.run());
  Stopping stopping;
  rt::JoinHandle<void> stop_watch;
  if (options.stop != nullptr) stop_watch = rt::spawn(ex, watch_stop(options.stop, &stopping));
  Stopping* stop = options.stop != nullptr ? &stopping : nullptr;
  rt::Clock& clock = options.clock != nullptr ? *options.clock : rt::real_clock();
  // Once stopped, answers still queued get the grace to reach the client;
  // a client that reads slowly or not at all (a full pipe) keeps the
  // rest, so the server still ends.
  auto drain_deadline = [&]() -> rt::Task<void> {
    co_await stopping.wait();
    co_await clock.sleep_for(options.stop_drain_grace);
  };
  auto finish_writer = [&]() -> rt::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    writer.close();
    if (stop == nullptr) {
      (void)co_await writer_task.join();
    } else {
      auto drained = co_await (writer_task.join() || drain_deadline());
      if (drained.index() == 1) {
        platform::log::info(kLogTarget, "stopped: answers not yet written are dropped");
        co_await writer_task.abort();
      }
      co_await stop_watch.abort();
    }
  };
  // A reply of the read loop: a full queue (a client that does not read)
  // must not keep the loop from seeing the stop.
  auto reply = [&](json message) -> rt::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    if (stop == nullptr) {
      co_await writer.send(std::move(message));
    } else {
      (void)co_await (writer.send(std::move(message)) || stopping.wait());
    }
  };

  // Handshake: the initialize request, then the initialized notification.
  std::optional<IoError> failure;
  {
    auto first = co_await handshake_message(reader, stop, parser, "initialize request");
    auto* req = first ? std::get_if<jr::Request>(&first->message) : nullptr;
    if (!first) {
      failure = std::move(first.error());
    } else if (req == nullptr || req->method != "initialize") {
      failure = handshake_error("expected initialize request");
    } else {
      std::optional<std::string> requested;
      if (req->params.is_object()) {
        auto it = req->params.find("protocolVersion");
        if (it != req->params.end() && it->is_string()) requested = it->get<std::string>();
      }
      co_await reply(jr::ok(req->id, server->get_info(requested)));
      auto second = co_await handshake_message(reader, stop, parser, "initialized notification");
      auto* note = second ? std::get_if<jr::Notification>(&second->message) : nullptr;
      if (!second) {
        failure = std::move(second.error());
      } else if (note == nullptr || note->method != "notifications/initialized") {
        failure = handshake_error("expected initialized notification");
      }
    }
  }
  if (failure) {
    co_await finish_writer();
    server.reset();
    co_return std::unexpected(std::move(*failure));
  }

  Serving serving{*server, writer, {}};
  rt::TaskSet<void> calls(ex);
  for (;;) {
    while (calls.try_join_next()) {
    }
    auto line = co_await next_line(reader, stop);
    if (!line) {
      if (line.error().kind() != jr::LineError::Kind::io) {
        // An over-long or undecodable line: its id cannot be known.
        co_await reply(jr::err(nullptr, jr::kParseError, "jsonrpc: parse: " + line.error().message()));
        continue;
      }
      platform::log::info(kLogTarget, "input ended with an error: " + line.error().message());
      break;
    }
    if (!*line) break;
    auto in = co_await parse_line(std::move(**line), parser);
    auto& msg = in.message;
    if (auto* inv = std::get_if<jr::Invalid>(&msg)) {
      co_await reply(jr::err(inv->id, inv->code, inv->message));
      continue;
    }
    if (auto* note = std::get_if<jr::Notification>(&msg)) {
      if (note->method == "notifications/cancelled" && note->params.is_object()) {
        auto it = note->params.find("requestId");
        if (it != note->params.end()) {
          auto f = serving.inflight.find(id_key(*it));
          if (f != serving.inflight.end()) f->second->cancel();
        }
      }
      continue;
    }
    auto* req = std::get_if<jr::Request>(&msg);
    if (req == nullptr) continue;  // responses: this server sends no requests
    if (req->method == "ping") {
      co_await reply(jr::ok(req->id, json::object()));
    } else if (req->method == "tools/list") {
      co_await reply(jr::ok(req->id, server->list_tools()));
    } else if (req->method == "tools/call") {
      const pj::NodePtr params = in.document ? in.document->root().find("params") : nullptr;
      const pj::NodePtr name = params && params->is_object() ? params->find("name") : nullptr;
      if (name == nullptr || !name->is_string()) {
        co_await reply(jr::err(req->id, kInvalidParams, "missing or invalid tool name"));
        continue;
      }
      const pj::NodePtr arguments = params->find("arguments");
      auto call = server->decode_call(name->as_string(), arguments.get(), &*in.document);
      if (!call) {
        co_await reply(tool_answer(req->id, std::unexpected(std::move(call.error()))));
        continue;
      }
      auto token = std::make_shared<shell::CancelToken>();
      serving.inflight[id_key(req->id)] = token;
      calls.spawn(serving.run_call(req->id, std::move(*call), token));
    } else if (req->method == "initialize") {
      co_await reply(jr::err(req->id, jr::kInvalidRequest, "already initialized"));
    } else {
      co_await reply(jr::err(req->id, jr::kMethodNotFound, "Method not found"));
    }
  }
  // The client is gone (or the server was told to stop): stop the calls
  // still running (their process groups are killed by the shell tool's
  // guards), then drop the server, which removes its directories.
  co_await calls.shutdown();
  co_await finish_writer();
  server.reset();
  co_return std::expected<void, IoError>{};
}

}  // namespace tw_dev_mcp
