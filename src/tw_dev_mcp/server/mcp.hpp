// Serving MCP over newline-delimited JSON-RPC: the initialize handshake,
// then requests (tools/list, tools/call, ping) with per-request tasks and
// cancellation through notifications/cancelled.
#pragma once

#include "platform/json/jsonrpc_io.hpp"
#include "platform/rt/rt.hpp"
#include "tw_dev_mcp/workspace/error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

namespace tw_dev_mcp {

class DevMcp;

struct ServeOptions {
  // Longest message line; a longer one is answered with a parse error and skipped.
  std::size_t max_line_bytes = 64u * 1024 * 1024;
  // Notified to end serving as the end of input does (the termination signals).
  platform::rt::Notify* stop = nullptr;
  // After `stop`, how long answers still queued may take to reach the
  // client before they are dropped (a client that stopped reading).
  std::chrono::milliseconds stop_drain_grace = platform::rt::kExitGrace;
  // The clock of that grace; the real clock when null.
  platform::rt::Clock* clock = nullptr;
};

// Runs the handshake and serves until the input ends (or fails) or `stop`
// is notified. The handshake's failure is the error; every other end is
// success. Calls still running at the end are aborted (their child process
// groups killed).
platform::rt::Task<std::expected<void, IoError>> serve(std::unique_ptr<DevMcp> server,
                                                       platform::jsonrpc::ByteSource& input,
                                                       platform::jsonrpc::ByteSink& output,
                                                       ServeOptions options = {});

}  // namespace tw_dev_mcp
