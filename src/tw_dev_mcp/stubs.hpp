// Entry points of the rg, tree and tw modes.
#pragma once

#include <string>
#include <vector>

namespace tw_dev_mcp::rg {
// The search command; returns the exit status.
int run(const std::vector<std::string>& args);
}  // namespace tw_dev_mcp::rg

namespace tw_dev_mcp::tree {
// The listing command; returns the exit status.
int run(const std::vector<std::string>& args);
}  // namespace tw_dev_mcp::tree

namespace tw_dev_mcp::tw_mode {
// The command-line client; ends the process.
[[noreturn]] void run(const std::vector<std::string>& args);
}  // namespace tw_dev_mcp::tw_mode
