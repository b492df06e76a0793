// The process entry of tw-dev-mcp: the mode is the lower-cased file stem of
// argv[0]: "rg" and "tree" run those commands, "tw" the command-line client,
// anything else the MCP tool server on stdin/stdout.
#pragma once

#include "platform/rt/rt.hpp"
#include "tw_dev_mcp/workspace/error.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tw_dev_mcp {

// Exit status of the process (prints "Error: ..." for a failure).
int main(int argc, char** argv);

// Chooses the mode; rg and tree exit the process directly.
std::expected<void, IoError> run(const std::vector<std::string>& args);

// The server mode on the runtime.
platform::rt::Task<std::expected<void, IoError>> async_main();

}  // namespace tw_dev_mcp
