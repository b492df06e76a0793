// The PATH shim: a private directory of links named rg, tree and tw that
// point back at this program, put first on the PATH of shell children.
#pragma once

#include "platform/fs.hpp"
#include "tw_dev_mcp/workspace/error.hpp"

#include <expected>
#include <optional>
#include <string>

namespace tw_dev_mcp::shim {

class Shim {
 public:
  // Creates the directory (mode 0700 from the start) and the links; reads
  // PATH and the program's own executable path.
  static std::expected<Shim, IoError> install();
  // The same with the inputs given (tests).
  static std::expected<Shim, IoError> install_with(const std::string& exe_path,
                                                   const std::optional<std::string>& path_var);

  // The shim directory, a colon, then the server's PATH.
  const std::string& path_env() const { return path_env_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  Shim(std::string path_env, platform::fs::TempDir dir) : path_env_(std::move(path_env)), dir_(std::move(dir)) {}
  std::string path_env_;
  platform::fs::TempDir dir_;
};

}  // namespace tw_dev_mcp::shim
