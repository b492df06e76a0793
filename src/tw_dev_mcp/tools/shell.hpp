// The shell tool: one command through the configured shell, in its own
// process group, under a time limit and the client's cancellation; output
// capture with artifact files for large outputs.
#pragma once

#include "platform/rt/rt.hpp"
#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw_dev_mcp::shell {

struct ShellParams {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout_ms;
};

inline constexpr std::size_t kCommandLimit = 1'000'000;
// The longest single argument the kernel passes to a program, its NUL
// included (MAX_ARG_STRLEN); longer commands go through a script file.
inline constexpr std::size_t kMaxArgBytes = 131'072;
inline constexpr std::uint64_t kDefaultTimeoutMs = 120'000;
inline constexpr std::uint64_t kTimeoutCapMs = 1'200'000;
inline constexpr std::size_t kReadBuffer = 16'384;
inline constexpr std::size_t kKeptBytes = 10'485'760;
inline constexpr std::size_t kInlineBytes = 51'200;
inline constexpr std::size_t kInlineLines = 2'000;
inline constexpr std::size_t kTailBytes = 8'192;

// A request's cancellation signal (set once by notifications/cancelled).
class CancelToken {
 public:
  bool cancelled() const { return cancelled_; }
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    notify_.notify_one();
  }
  // Completes once cancelled.
  platform::rt::Task<void> wait();

 private:
  bool cancelled_ = false;
  platform::rt::Notify notify_;
};

// SIGKILL to the child's process group when dropped while armed.
class KillGroup {
 public:
  KillGroup() = default;
  explicit KillGroup(pid_t pgid) : pgid_(pgid) {}
  KillGroup(const KillGroup&) = delete;
  KillGroup& operator=(const KillGroup&) = delete;
  ~KillGroup();
  bool armed() const { return pgid_.has_value(); }
  void disarm() { pgid_.reset(); }
  // SIGTERM to the group, 200 ms, SIGKILL to the group; failures ignored.
  platform::rt::Task<void> kill_graceful(platform::rt::Clock& clock);
  void kill_now() const;

 private:
  std::optional<pid_t> pgid_;
};

struct CapturedStream {
  std::string data;          // at most kKeptBytes
  std::uint64_t total = 0;   // every byte read
  bool capped = false;
};

// Reads a pipe to its end (or first error), keeping the first kKeptBytes.
platform::rt::Task<CapturedStream> read_stream(boost::asio::posix::stream_descriptor pipe);

// Bytes to text, invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);

struct Finalized {
  std::string text;
  bool truncated = false;
  std::optional<std::string> artifact;
};

// Shapes one stream for the result: inline, or header + tail with the full
// capture written as an artifact file (newest 8 kept). Writes files: for the
// blocking pool.
Finalized finalize_stream(SharedState& state, std::uint64_t seq, std::string_view stream_name,
                          CapturedStream capture, std::vector<std::string>& notes);

// The artifact file name: 000042.stdout.txt.
std::string artifact_file_name(std::uint64_t seq, std::string_view stream_name);

struct ShellOutcome {
  std::uint64_t duration_ms = 0;
  std::int64_t exit_code = -1;
  std::vector<std::string> notes;
  Finalized out, err;
  bool timed_out = false;
};
// The result object as pretty JSON with members in byte order of the keys.
std::string render_result(const ShellOutcome& o);

platform::rt::Task<std::expected<ToolResult, ToolError>> run(std::shared_ptr<SharedState> state, ShellParams params,
                                                             std::shared_ptr<CancelToken> cancel);

}  // namespace tw_dev_mcp::shell
