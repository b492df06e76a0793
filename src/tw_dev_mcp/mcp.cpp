/*
 * Runs one MCP session over a pair of byte streams. serve reads a line at a time, completes the
 * handshake, then answers simple requests in its loop and spawns a Serving::run_call task for each
 * accepted tools/call, so a slow tool does not stop the reading. Replies from the loop and the
 * tasks go through one FrameWriter, and the two share the inflight map, through which a cancel
 * notice finds its call. At the end the calls stop first, then the writer, then the server,
 * because each depends on the next.
 */
#include "tw_dev_mcp/mcp.hpp"

#include "platform/json/json_decode.hpp"
#include "platform/json/jsonrpc.hpp"
#include "platform/log.hpp"
#include "tw_dev_mcp/server.hpp"

#include <map>

namespace tw_dev_mcp {

namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
namespace pj = platform::json;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "tw_dev_mcp";

IoError handshake_error(std::string detail) { return IoError{"MCP initialize handshake", {}, std::move(detail)}; }

// The next message that is not a blank line; nullopt at the end of input.
rt::Task<std::expected<std::optional<std::string>, IoError>> next_line(jr::LineReader& reader) {
  for (;;) {
    auto l = co_await reader.next();
    if (!l) co_return std::unexpected(IoError{"read from stdin", l.error().io(), l.error().message()});
    if (!*l) co_return std::optional<std::string>{};
    if (jr::is_blank(**l)) continue;
    co_return std::move(*l);
  }
}

// The JSON text keeps the types apart: the id 1 and the id "1" give different keys.
std::string id_key(const json& id) { return id.dump(); }

// State shared by the loop and the call tasks. It holds references, so the server and writer must
// outlive every task. inflight has no lock, so the loop and the tasks must not run on different
// threads at once.
struct Serving {
  DevMcp& server;
  jr::FrameWriter& writer;
  std::map<std::string, std::shared_ptr<shell::CancelToken>> inflight;

  // Arguments are taken by value because the loop's parsed message is gone by the time the call
  // finishes.
  rt::Task<void> run_call(json id, ToolCall call, std::shared_ptr<shell::CancelToken> token) {
    auto key = id_key(id);
    auto r = co_await server.call(std::move(call), token);
    auto it = inflight.find(key);
    // A client may reuse an id while its first call still runs, which replaces the map entry.
    // Comparing tokens keeps the older call from erasing the newer one's entry and making it
    // impossible to cancel.
    if (it != inflight.end() && it->second == token) inflight.erase(it);
    if (r) {
      co_await writer.send(jr::ok(std::move(id), std::move(*r)));
    } else {
      co_await writer.send(jr::err(std::move(id), r.error().code, r.error().message));
    }
  }
};

}  // namespace

rt::Task<std::expected<void, IoError>> serve(std::unique_ptr<DevMcp> server, jr::ByteSource& input,
                                             jr::ByteSink& output) {
  auto ex = co_await boost::asio::this_coro::executor;
  jr::LineOptions lo;
  lo.max_bytes = 64u * 1024 * 1024;
  lo.log_target = std::string(kLogTarget);
  jr::LineReader reader(input, lo);
  jr::WriterOptions wo;
  wo.log_target = std::string(kLogTarget);
  jr::FrameWriter writer(ex, output, wo);
  auto writer_task = rt::spawn(ex, writer.run());
  auto finish_writer = [&]() -> rt::Task<void> {
    // The writer is closed before the join, and the join keeps its task from using writer and
    // output after serve returns.
    writer.close();
    (void)co_await writer_task.join();
  };

  // Handshake: the initialize request, then the initialized notification.
  std::optional<IoError> failure;
  {
    auto first = co_await next_line(reader);
    if (!first) {
      failure = first.error();
    } else if (!*first) {
      failure = handshake_error("connection closed: initialize request");
    } else {
      auto msg = jr::read_message(**first);
      auto* req = std::get_if<jr::Request>(&msg);
      if (req == nullptr || req->method != "initialize") {
        failure = handshake_error("expected initialize request");
      } else {
        std::optional<std::string> requested;
        if (req->params.is_object()) {
          auto it = req->params.find("protocolVersion");
          if (it != req->params.end() && it->is_string()) requested = it->get<std::string>();
        }
        // The reply must go out before the next read, since the client waits for it before sending
        // its notification.
        co_await writer.send(jr::ok(req->id, server->get_info(requested)));
        auto second = co_await next_line(reader);
        if (!second) {
          failure = second.error();
        } else if (!*second) {
          failure = handshake_error("connection closed: initialized notification");
        } else {
          auto m2 = jr::read_message(**second);
          auto* note = std::get_if<jr::Notification>(&m2);
          // Anything else at this point, even a ping, ends the session with an error.
          if (note == nullptr || note->method != "notifications/initialized") {
            failure = handshake_error("expected initialized notification");
          }
        }
      }
    }
  }
  // All handshake failures leave through here, so the writer task is always joined first.
  if (failure) {
    co_await finish_writer();
    server.reset();
    co_return std::unexpected(std::move(*failure));
  }

  Serving serving{*server, writer, {}};
  rt::TaskSet<void> calls(ex);
  for (;;) {
    // Collects finished calls without waiting, once per turn of the loop.
    while (calls.try_join_next()) {
    }
    auto line = co_await next_line(reader);
    // After the handshake a read error is logged and ends the session like a normal end of input,
    // so serve still reports success.
    if (!line) {
      platform::log::info(kLogTarget, "input ended with an error: " + line.error().detail);
      break;
    }
    if (!*line) break;
    auto msg = jr::read_message(**line);
    if (auto* inv = std::get_if<jr::Invalid>(&msg)) {
      co_await writer.send(jr::err(inv->id, inv->code, inv->message));
      continue;
    }
    if (auto* note = std::get_if<jr::Notification>(&msg)) {
      if (note->method == "notifications/cancelled" && note->params.is_object()) {
        auto it = note->params.find("requestId");
        if (it != note->params.end()) {
          auto f = serving.inflight.find(id_key(*it));
          // This only signals the token; run_call still removes the entry and sends whatever the
          // call returns. An unknown or finished id is ignored.
          if (f != serving.inflight.end()) f->second->cancel();
        }
      }
      continue;
    }
    auto* req = std::get_if<jr::Request>(&msg);
    if (req == nullptr) continue;  // responses: this server sends no requests
    if (req->method == "ping") {
      co_await writer.send(jr::ok(req->id, json::object()));
    } else if (req->method == "tools/list") {
      co_await writer.send(jr::ok(req->id, server->list_tools()));
    } else if (req->method == "tools/call") {
      // Parse the line again as a tree that keeps duplicate keys.
      auto doc = pj::Document::parse(**line);
      const pj::Node* params = doc ? doc->root().find("params") : nullptr;
      const pj::Node* name = params && params->is_object() ? params->find("name") : nullptr;
      // A name that is present implies a parsed document and an object in params, which is why
      // params is used below without a further test.
      if (name == nullptr || !name->is_string()) {
        co_await writer.send(jr::err(req->id, kInvalidParams, "missing or invalid tool name"));
        continue;
      }
      // The document is destroyed when this branch ends while the call runs on, so the call must
      // own what it needs from it.
      auto call = server->decode_call(name->as_string(), params->find("arguments"), doc ? &*doc : nullptr);
      if (!call) {
        co_await writer.send(jr::err(req->id, call.error().code, call.error().message));
        continue;
      }
      auto token = std::make_shared<shell::CancelToken>();
      // Registered before the spawn, so the task finds its entry to erase however early it
      // finishes.
      serving.inflight[id_key(req->id)] = token;
      calls.spawn(serving.run_call(req->id, std::move(*call), token));
    } else if (req->method == "initialize") {
      co_await writer.send(jr::err(req->id, jr::kInvalidRequest, "already initialized"));
    } else {
      co_await writer.send(jr::err(req->id, jr::kMethodNotFound, "Method not found"));
    }
  }
  // The client is gone: stop the calls still running (their process groups
  // are killed by the shell tool's guards), then drop the server.
  co_await calls.shutdown();
  co_await finish_writer();
  server.reset();
  co_return std::expected<void, IoError>{};
}

}  // namespace tw_dev_mcp
