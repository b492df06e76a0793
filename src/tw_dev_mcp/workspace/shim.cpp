/*
 * Builds the directory of command links and the PATH text that puts it first, and renders IoError
 * for printing. Installation gathers the executable paths and PATH, creates a locked temporary
 * directory, fills it with links, and hands both the PATH text and the directory to the returned
 * Shim. Creation and the removal of abandoned directories must use the same prefix and lock name,
 * or leftovers would not be found.
 */
#include "tw_dev_mcp/workspace/shim.hpp"

#include "platform/rt/process.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tw_dev_mcp {

std::string IoError::debug() const {
  std::string out = "IoError { context: " + platform::utf8::quoted(context);
  // An error code of zero tests false, so the code and message appear only for a real system
  // error; an empty detail is left out too.
  if (code) out += fmt::format(", code: {}, message: {}", code.value(), platform::utf8::quoted(code.message()));
  if (!detail.empty()) out += ", detail: " + platform::utf8::quoted(detail);
  out += " }";
  return out;
}

}  // namespace tw_dev_mcp

namespace tw_dev_mcp::shim {

namespace {
constexpr std::string_view kShimPrefix = "tw-dev-mcp-shim-";
constexpr std::string_view kShimLock = ".lock";
}  // namespace

std::vector<std::filesystem::path> Shim::remove_abandoned() {
  return platform::fs::remove_abandoned_temp_dirs(kShimPrefix, kShimLock);
}

std::expected<Shim, IoError> Shim::install() {
  auto exe = platform::process::own_executable();
  std::optional<std::string> path_var;
  if (const char* p = std::getenv("PATH")) path_var = p;
  if (!exe) {
    // Keep the order of effects: the directory would have been made first.
    return std::unexpected(IoError{"read the program's executable path",
                                   std::error_code(exe.error().code, std::generic_category()), {}});
  }
  const std::string search = platform::process::companion("tw-dev-mcp").value_or(*exe);
  return install_with(*exe, search, path_var);
}

std::expected<Shim, IoError> Shim::install_with(const std::string& exe_path, const std::string& search_exe,
                                                const std::optional<std::string>& path_var) {
  // mkdtemp gives the final 0700 mode in one step; the lock tells a later
  // server that this one still lives.
  auto dir = platform::fs::create_locked_temp_dir(kShimPrefix, kShimLock);
  if (!dir) {
    return std::unexpected(
        IoError{"create the shim directory under " + platform::fs::describe_temp_parent(), dir.error(), {}});
  }
  for (const char* name : {"rg", "tree", "tw"}) {
    std::filesystem::path link = dir->dir.path() / name;
    // The string_view makes this a comparison of text; comparing the two char pointers would
    // compare addresses.
    const std::string& target = std::string_view(name) == "tw" ? exe_path : search_exe;
    // symlink does not check its target, so a missing program shows up only when the link is run.
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return std::unexpected(IoError{std::string("create the shim link ") + name,
                                     std::error_code(errno, std::generic_category()), {}});
    }
  }
  std::string shim_dir = dir->dir.path().string();
  // PATH has no way to escape a colon, so a directory such as "/tmp/a:b" would be read as two
  // entries, "/tmp/a" and "b".
  if (shim_dir.find(':') != std::string::npos) {
    return std::unexpected(IoError{"build the shim PATH", std::make_error_code(std::errc::invalid_argument),
                                   "path segment contains separator `:`"});
  }
  // Lookup goes from left to right, so the links win over programs of the same name further along.
  std::string joined = shim_dir + ":" + path_var.value_or("");
  return Shim(platform::utf8::decode_lossy(joined), std::move(*dir));
}

}  // namespace tw_dev_mcp::shim
