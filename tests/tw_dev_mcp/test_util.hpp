#pragma once

#include "support/proc_scan.hpp"
#include "platform/fs.hpp"
#include "tw_dev_mcp/workspace/shim.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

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

using tw_test::proc_text;
using tw_test::process_ids;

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
