// The rg and tree commands are built by their own modules; until they are
// part of the build these entries say so and fail.
#include "tw_dev_mcp/stubs.hpp"

#include <cstdio>
#include <cstdlib>

namespace tw_dev_mcp::rg {
int run(const std::vector<std::string>&) {
  std::fputs("rg: not available in this build\n", stderr);
  return 2;
}
}  // namespace tw_dev_mcp::rg

namespace tw_dev_mcp::tree {
int run(const std::vector<std::string>&) {
  std::fputs("tree: not available in this build\n", stderr);
  return 2;
}
}  // namespace tw_dev_mcp::tree
