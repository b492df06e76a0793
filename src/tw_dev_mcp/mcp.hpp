// Serving MCP over newline-delimited JSON-RPC: the initialize handshake,
// then requests (tools/list, tools/call, ping) with per-request tasks and
// cancellation through notifications/cancelled.
#pragma once

#include "platform/json/jsonrpc_io.hpp"
#include "platform/rt/rt.hpp"
#include "tw_dev_mcp/error.hpp"

#include <expected>
#include <memory>

namespace tw_dev_mcp {

class DevMcp;

// Runs the handshake and serves until the input ends (or fails). The
// handshake's failure is the error; every other end is success. Calls still
// running at the end are aborted (their child process groups killed).
platform::rt::Task<std::expected<void, IoError>> serve(std::unique_ptr<DevMcp> server,
                                                       platform::jsonrpc::ByteSource& input,
                                                       platform::jsonrpc::ByteSink& output);

}  // namespace tw_dev_mcp
