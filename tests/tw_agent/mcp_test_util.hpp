#pragma once
// Helpers for the MCP client tests: running a coroutine to its end on an
// io_context, and the paths of the node peers.
#include "support/proc_scan.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

using tw_test::proc_text;
using tw_test::process_ids;

// The state letter and process group in a /proc/<pid>/stat text, or nullopt
// for "" (the process is gone).
struct ProcStat {
  char state;
  pid_t pgrp;
};
inline std::optional<ProcStat> parse_stat(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return ProcStat{state, pgrp};
}

// The running processes (zombies aside) whose working directory is `dir`:
// an MCP server started there and every command it ran.
inline std::vector<pid_t> processes_in(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto want = std::filesystem::weakly_canonical(dir, ec);
  for (pid_t pid : process_ids()) {
    std::error_code link_ec;
    const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", link_ec);
    if (link_ec || cwd != want) continue;
    const auto stat = parse_stat(proc_text(pid, "stat"));
    if (!stat || stat->state == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

// A process's arguments joined by spaces ("" once it is gone).
inline std::string command_line(pid_t pid) {
  std::string text = proc_text(pid, "cmdline");
  if (!text.empty() && text.back() == '\0') text.pop_back();
  for (auto& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace tw_agent_test
