// The tool server's per-process state: working directory, shim, shell,
// instructions, session directory, artifact ring and call counter.
#pragma once

#include "platform/fs.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_dev_mcp/workspace/error.hpp"
#include "tw_dev_mcp/workspace/shim.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::shell {

// The shell program (a path or a bare name looked up at start) and its
// display name.
struct ShellChoice {
  std::string program;
  std::string display;
  friend bool operator==(const ShellChoice&, const ShellChoice&) = default;
};

// Lower-cased ASCII file stem of `path`; "bash" without a usable stem.
std::string shell_name_from_path(std::string_view path);
// "-Command" for pwsh/powershell, "/C" for cmd, else "-c".
std::string shell_flag(std::string_view path);

// TW_SHELL resolution: unset, or naming nothing usable, gives bash. A bare
// name is searched along `path_var`; anything else must name a regular file.
ShellChoice choose_shell(const std::optional<std::string>& tw_shell, const std::optional<std::string>& path_var);

// "a, b" of the stack labels whose marker file exists in `workdir` (sorted),
// or "unknown".
std::string detect_stack(const std::filesystem::path& workdir);

// The instructions text of the initialize answer.
std::string build_instructions(const std::filesystem::path& workdir, const std::string& shell_display,
                               bool relay_configured);

inline constexpr std::size_t kArtifactsKept = 8;

class SharedState {
 public:
  // Reads TW_SHELL, PATH, TW_SERVER_URL and TW_PRIVATE_KEY; creates the
  // session directory (the only failure).
  static std::expected<SharedState, IoError> create(std::filesystem::path workdir, shim::Shim shim);

  const std::filesystem::path& workdir() const { return workdir_; }
  // The folder a call's relative paths start from: its own workdir if given.
  std::filesystem::path base_for(const std::optional<std::string>& call_workdir) const {
    return call_workdir ? std::filesystem::path(*call_workdir) : workdir_;
  }
  const shim::Shim& shim() const { return shim_; }
  const std::string& instructions() const { return instructions_; }
  const ShellChoice& shell() const { return shell_; }
  const std::filesystem::path& session_dir() const { return session_dir_.dir.path(); }
  // The session directories of servers killed before they could remove
  // them (their lock file is held by no process): removed at start. Another
  // user's and a live server's are left alone.
  static std::vector<std::filesystem::path> remove_abandoned();

  // The artifact files kept, oldest first. Artifacts are written on the
  // blocking pool, so the list has a lock of its own.
  std::deque<std::string> artifacts() const;
  // Keeps `path` as the newest artifact; returns the ones beyond the newest
  // kArtifactsKept, no longer kept, for the caller to remove.
  std::vector<std::string> keep_artifact(std::string path);
  // Only touched from the io thread, so no locking is needed.
  std::uint64_t next_call_number() { return ++call_counter_; }

  // Time source of the shell tool (the real clock unless a test sets one).
  platform::rt::Clock& clock() const { return *clock_; }
  void set_clock(platform::rt::Clock& clock) { clock_ = &clock; }
  // Tests: another shell program.
  void set_shell(ShellChoice shell) { shell_ = std::move(shell); }

 private:
  SharedState(std::filesystem::path workdir, shim::Shim shim, platform::fs::LockedTempDir session)
      : workdir_(std::move(workdir)), shim_(std::move(shim)), session_dir_(std::move(session)) {}
  std::filesystem::path workdir_;
  shim::Shim shim_;
  std::string instructions_;
  ShellChoice shell_;
  platform::fs::LockedTempDir session_dir_;
  struct Artifacts {
    std::mutex mutex;
    std::deque<std::string> paths;
  };
  std::unique_ptr<Artifacts> artifacts_ = std::make_unique<Artifacts>();
  std::uint64_t call_counter_ = 0;
  platform::rt::Clock* clock_ = &platform::rt::real_clock();
};

}  // namespace tw_dev_mcp::shell
