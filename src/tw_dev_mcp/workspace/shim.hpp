// The PATH shim: a private directory of links named rg, tree and tw, put
// first on the PATH of shell children. `tw` points back at this program;
// `rg` and `tree` at the small tw-dev-mcp front installed beside it, which
// runs them without loading the server's libraries (at this program too when
// there is no front).
#pragma once

#include "platform/fs.hpp"
#include "tw_dev_mcp/workspace/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tw_dev_mcp::shim {

class Shim {
 public:
  // Creates the directory (mode 0700 from the start, locked for the life of
  // the value) and the links; reads PATH and the program's own executable
  // path.
  static std::expected<Shim, IoError> install();
  // The same with the inputs given (tests): `exe_path` for tw, `search_exe`
  // for rg and tree.
  static std::expected<Shim, IoError> install_with(const std::string& exe_path, const std::string& search_exe,
                                                   const std::optional<std::string>& path_var);
  // All three links to `exe_path`.
  static std::expected<Shim, IoError> install_with(const std::string& exe_path,
                                                   const std::optional<std::string>& path_var) {
    return install_with(exe_path, exe_path, path_var);
  }

  // The shim directories of servers killed before they could remove them
  // (a live server's are locked, another user's are not ours): removed.
  static std::vector<std::filesystem::path> remove_abandoned();

  // The shim directory, a colon, then the server's PATH.
  const std::string& path_env() const { return path_env_; }
  const std::filesystem::path& dir() const { return dir_.dir.path(); }

 private:
  Shim(std::string path_env, platform::fs::LockedTempDir dir) : path_env_(std::move(path_env)), dir_(std::move(dir)) {}
  std::string path_env_;
  platform::fs::LockedTempDir dir_;
};

}  // namespace tw_dev_mcp::shim
