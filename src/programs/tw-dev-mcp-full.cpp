#include "tw_cli/dispatch.hpp"
#include "tw_dev_mcp/entry.hpp"
#include "tw_dev_mcp/workspace/names.hpp"

int main(int argc, char** argv) {
  // Started as `tw`: the command-line client runs one synchronous command
  // and needs none of the server's runtime.
  if (argc > 0 && tw_dev_mcp::names::mode_name(argv[0]) == "tw") return tw_cli::run_main(argc, argv);
  return tw_dev_mcp::main(argc, argv);
}
