/*
 * Gathers what the tool server settles once at start: its session directory, the shell to run
 * commands with, and the instructions text describing both the working directory and that shell.
 * SharedState::create drives the helpers in order, since the instructions need the chosen shell's
 * display name. After that the artifact list is the part guarded by a mutex, as several threads
 * may use it.
 */
#include "tw_dev_mcp/workspace/state.hpp"

#include "platform/utf8.hpp"
#include "tw_dev_mcp/workspace/names.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace tw_dev_mcp::shell {

namespace {

constexpr std::string_view kSessionPrefix = "tw-dev-mcp-session-";
constexpr std::string_view kSessionLock = ".lock";

// Keeps unset apart from set but empty: the first gives nullopt, the second an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_regular_file(const std::string& path) {
  // stat follows links, so a shell reached through a symbolic link counts as a regular file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// At most one component and no root: "zsh", "" (but not "/zsh" or "a/zsh").
bool is_bare_name(std::string_view v) {
  if (!v.empty() && v.front() == '/') return false;
  // Empty components and a later "." add nothing, so "zsh/" counts 1 and is bare, while "./zsh"
  // counts 2 and is treated as a path.
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view comp = v.substr(i, j - i);
    if (!comp.empty() && comp != ".") ++count;
    // A leading "." counts as a component of its own ("./zsh").
    if (comp == "." && i == 0) ++count;
    i = j + 1;
  }
  return count <= 1;
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.empty()) return std::string(dir);
  // An empty PATH entry leaves the name alone, which stat then looks up in the process's current
  // directory.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string shell_name_from_path(std::string_view path) {
  auto stem = names::file_stem(path);
  if (!stem || !platform::utf8::is_valid(*stem)) return "bash";
  return platform::utf8::to_ascii_lower(*stem);
}

std::string shell_flag(std::string_view path) {
  auto stem = names::file_stem(path);
  if (!stem || !platform::utf8::is_valid(*stem)) return "-c";
  std::string lower = platform::utf8::to_ascii_lower(*stem);
  // The extension is already gone and the case folded, so "PowerShell.exe" matches here as
  // "powershell".
  if (lower == "pwsh" || lower == "powershell") return "-Command";
  if (lower == "cmd") return "/C";
  return "-c";
}

// Never fails: each unusable choice ends in plain "bash", with no check here that it exists.
ShellChoice choose_shell(const std::optional<std::string>& tw_shell, const std::optional<std::string>& path_var) {
  const ShellChoice bash{"bash", "bash"};
  if (!tw_shell) return bash;
  const std::string& v = *tw_shell;
  if (is_bare_name(v)) {
    std::string p = path_var.value_or("");
    std::size_t i = 0;
    // Tries the entries in order and takes the first match: for "zsh" and "/a:/b" that is
    // "/a/zsh", then "/b/zsh". The exit test sits at the end so that the last entry, which has no
    // colon after it, is tried too.
    for (;;) {
      std::size_t j = p.find(':', i);
      std::string entry = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
      std::string candidate = join_path(entry, v);
      if (!candidate.empty() && is_regular_file(candidate)) {
        return ShellChoice{candidate, shell_name_from_path(candidate)};
      }
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return bash;
  }
  if (is_regular_file(v)) return ShellChoice{v, shell_name_from_path(v)};
  return bash;
}

std::string detect_stack(const std::filesystem::path& workdir) {
  // Each marker has its own label, so a folder may collect several: Cargo.toml with package.json
  // gives "node, rust (cargo)". The table's order does not show in the result, because the labels
  // are sorted.
  static const std::array<std::pair<const char*, const char*>, 9> kMarkers = {{
      {"Cargo.toml", "rust (cargo)"},
      {"package.json", "node"},
      {"go.mod", "go"},
      {"pyproject.toml", "python (pyproject)"},
      {"requirements.txt", "python"},
      {"Gemfile", "ruby"},
      {"pom.xml", "java (maven)"},
      {"build.gradle", "java (gradle)"},
      {"build.gradle.kts", "kotlin (gradle)"},
  }};
  std::vector<std::string> labels;
  for (const auto& [marker, label] : kMarkers) {
    struct stat st {};
    // Existence is enough; a directory with a marker's name counts as well.
    if (::stat((workdir / marker).c_str(), &st) == 0) labels.emplace_back(label);
  }
  if (labels.empty()) return "unknown";
  std::sort(labels.begin(), labels.end());
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += labels[i];
  }
  return out;
}

std::string build_instructions(const std::filesystem::path& workdir, const std::string& shell_display,
                               bool relay_configured) {
  std::string out;
  // A path need not be valid UTF-8, but this text must be, hence the lossy decoding.
  out += "Working directory: " + platform::utf8::decode_lossy(workdir.string()) + "\n";
  out += "Detected stack: " + detect_stack(workdir) + "\n";
  out += "Shell: " + shell_display + " (set TW_SHELL to override) \u2014 write command strings in that shell's syntax.\n";
  out += "Pass `workdir` per call rather than `cd`.\n";
  if (relay_configured) out += "\nTw relay configured. Run `tw --help` to see available commands.\n";
  return out;
}

std::deque<std::string> SharedState::artifacts() const {
  std::lock_guard lock(artifacts_->mutex);
  // Returns a copy made under the lock, so the caller can walk it while other threads add
  // artifacts.
  return artifacts_->paths;
}

std::vector<std::string> SharedState::keep_artifact(std::string path) {
  std::lock_guard lock(artifacts_->mutex);
  artifacts_->paths.push_back(std::move(path));
  std::vector<std::string> gone;
  // With eight paths held, a ninth pushes out the oldest, which is returned. Equal paths are not
  // merged: each call takes a place of its own.
  while (artifacts_->paths.size() > kArtifactsKept) {
    gone.push_back(std::move(artifacts_->paths.front()));
    artifacts_->paths.pop_front();
  }
  return gone;
}

std::vector<std::filesystem::path> SharedState::remove_abandoned() {
  return platform::fs::remove_abandoned_temp_dirs(kSessionPrefix, kSessionLock);
}

std::expected<SharedState, IoError> SharedState::create(std::filesystem::path workdir, shim::Shim shim) {
  // Locked for the server's life, so that a later server can tell the
  // directory of one that was killed from a live one's.
  auto session = platform::fs::create_locked_temp_dir(kSessionPrefix, kSessionLock);
  if (!session) {
    return std::unexpected(
        IoError{"create the session directory under " + platform::fs::describe_temp_parent(), session.error(), {}});
  }
  SharedState st(std::move(workdir), std::move(shim), std::move(*session));
  // The search uses the server's own PATH, not the one with the shim directory in front.
  st.shell_ = choose_shell(env("TW_SHELL"), env("PATH"));
  auto url = env("TW_SERVER_URL");
  auto key = env("TW_PRIVATE_KEY");
  // Only the presence and encoding of the two values are tested, so empty ones count as
  // configured. They affect the instructions text and are not stored in the state.
  bool relay = url && key && platform::utf8::is_valid(*url) && platform::utf8::is_valid(*key);
  st.instructions_ = build_instructions(st.workdir_, st.shell_.display, relay);
  // The state is moved into the result. This works because the mutex, which cannot be moved, sits
  // behind a unique_ptr.
  return st;
}

}  // namespace tw_dev_mcp::shell
