// Entry points of the rg and tree modes (tw is dispatched by the program itself).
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
