#pragma once
// One MCP server entry of session/new: the server the agent starts for the
// session, with its environment in order.
#include <string>
#include <vector>

namespace tw_harness::acp {

struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};

}  // namespace tw_harness::acp
