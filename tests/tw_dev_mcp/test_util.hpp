#pragma once

#include "platform/fs.hpp"
#include "tw_dev_mcp/shim.hpp"
#include "tw_dev_mcp/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::testing {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline platform::fs::TempDir temp_dir() {
  auto d = platform::fs::TempDir::create("tw-dev-mcp-test-");
  if (!d) throw std::runtime_error("temp dir");
  return std::move(*d);
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The text of /proc/<pid>/<name>, or "" once that process is gone. Any
// process may end between the scan that found it and this read: the open
// then fails, or the read does (ESRCH); both mean "gone", never an error.
inline std::string proc_text(long pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

// The pids listed in /proc now. Processes come and go while it is read;
// one that is gone by the time a caller reads it reads as "" (proc_text).
inline std::vector<long> process_ids() {
  std::vector<long> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(std::stol(std::string(name)));
  }
  ::closedir(dir);
  return pids;
}

// Polls until `done` holds or `limit` passes (steady clock). Callers give
// limits many times what the awaited step takes on a loaded machine: a test
// gives up only on a program that will not get there.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(10'000);
  }
  return true;
}

inline std::shared_ptr<shell::SharedState> make_state(const std::filesystem::path& workdir) {
  auto shim = shim::Shim::install();
  if (!shim) throw std::runtime_error("shim");
  auto st = shell::SharedState::create(workdir, std::move(*shim));
  if (!st) throw std::runtime_error("state");
  return std::make_shared<shell::SharedState>(std::move(*st));
}

// Runs a coroutine to completion on a fresh io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace tw_dev_mcp::testing
