// The rg, tree and tw commands are built by their own modules; until they
// are part of the build these entries say so and fail.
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

namespace tw_dev_mcp::tw_mode {
void run(const std::vector<std::string>&) {
  std::fputs("{\"error\":\"error\",\"message\":\"tw is not available in this build\",\"retryable\":false}\n", stderr);
  std::fflush(stderr);
  std::exit(4);
}
}  // namespace tw_dev_mcp::tw_mode
