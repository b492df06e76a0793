#pragma once
// Real MCP servers for the in-process engine tests: tw-dev-mcp and the
// scriptable server built on the MCP SDK, started into a registry.
#include "engine_fixture.hpp"
#include "platform/fs.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tw_agent_test {

inline platform::fs::TempDir temp_dir() { return std::move(*platform::fs::TempDir::create("tw-tools-")); }

inline std::shared_ptr<tw_agent::mcp::McpRegistry> start_servers(Engine& e,
                                                                 std::vector<tw_agent::types::McpServerStdio> servers,
                                                                 const std::filesystem::path& cwd) {
  auto r = run_task(e.io, tw_agent::mcp::McpRegistry::spawn_all(std::move(servers), cwd, e.app->config,
                                                                e.app->mcp_deps));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// tw-dev-mcp working in `cwd`, with a TMPDIR of its own inside it: a server
// the test ends before it cleans up leaves its directories there, and the
// test's removal of `cwd` takes them along.
inline std::shared_ptr<tw_agent::mcp::McpRegistry> dev_server(Engine& e, const std::filesystem::path& cwd) {
  const std::filesystem::path tmp = cwd / "tmp";
  std::filesystem::create_directories(tmp);
  return start_servers(
      e, {tw_agent::types::McpServerStdio{"dev", dev_mcp_program().string(), {}, {{"TMPDIR", tmp.string()}}}}, cwd);
}

// A model's call of tw-dev-mcp's shell.
inline ToolUse shell(std::string id, std::string command) {
  return ToolUse{std::move(id), "dev__shell", json{{"command", std::move(command)}}};
}

}  // namespace tw_agent_test
