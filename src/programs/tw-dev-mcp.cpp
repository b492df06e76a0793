// tw-dev-mcp as agents and people start it. Started as `rg` or `tree` it runs
// that command here, in a program that links only those commands, so the
// searches an agent types all day start about as fast as the real tools.
// Under any other name (the tool server, `tw`) it becomes tw-dev-mcp-full,
// installed beside it, with the same arguments and environment.
#include "platform/rt/process.hpp"
#include "tw_dev_mcp/search/rg.hpp"
#include "tw_dev_mcp/search/tree.hpp"
#include "tw_dev_mcp/workspace/names.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string mode = argc > 0 ? tw_dev_mcp::names::mode_name(argv[0]) : std::string();
  if (mode == "rg" || mode == "tree") {
    const std::vector<std::string> rest(argv + 1, argv + argc);
    const int status = mode == "rg" ? tw_dev_mcp::rg::run(rest) : tw_dev_mcp::tree::run(rest);
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
  }
  const auto failed = platform::process::exec_companion("tw-dev-mcp-full", argv);
  std::fprintf(stderr, "Error: cannot %s: %s\n", failed.context.c_str(), failed.message().c_str());
  return 1;
}
