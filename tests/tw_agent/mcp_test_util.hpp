#pragma once
// Helpers for the MCP client tests: running a coroutine to its end on an
// io_context, and the paths of the node peers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tw_agent_test {

// Runs `task` until it completes (other work may stay pending; it is dropped
// with the io_context).
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  // An io_context that ran out of work stops; a new task needs it running.
  if (io.stopped()) io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    failure = e;
    if (!e) out = std::move(v);
  });
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

// The node program on PATH (the interop peers run on it).
inline std::string node_program() {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "/usr/bin/node";
}

inline std::filesystem::path interop_dir() { return std::filesystem::path(TW_TEST_DATA_DIR).parent_path() / "interop"; }

inline std::filesystem::path node_module(const std::string& rel) { return interop_dir() / "node_modules" / rel; }

// The tree's own MCP server program.
inline std::filesystem::path dev_mcp_program() {
  return std::filesystem::path(TW_BINARY_DIR) / "src" / "programs" / "tw-dev-mcp";
}

// The running processes (zombies aside) whose working directory is `dir`:
// an MCP server started there and every command it ran.
inline std::vector<pid_t> processes_in(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto want = std::filesystem::weakly_canonical(dir, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_ec) != want || link_ec) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A process's arguments joined by spaces ("" once it is gone).
inline std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  for (auto& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace tw_agent_test
