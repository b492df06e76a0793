/*
 * Feeds configuration code its inputs without touching the real process: a map plays the
 * environment, a vector plays the command line, and a temporary directory holds the fixture files.
 * A test usually writes a file through the directory object and passes the returned path on, so
 * that object must outlive each use of the path.
 */
#pragma once
// Small helpers shared by the harness configuration tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tw_harness/config/config.hpp"

namespace tw_harness_test {

inline const std::string kSecretHex =
    "0000000000000000000000000000000000000000000000000000000000000001";
inline const std::string kPubkeyHex =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

using Env = std::map<std::string, std::string>;

inline tw_harness::config::EnvLookup env_of(Env env) {
  // The map moves into the returned function, which therefore outlives the caller's copy. A name
  // set to "" is found; an absent one gives nullopt.
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

inline std::vector<std::string> argv_of(std::vector<std::string> args) {
  args.insert(args.begin(), "tw-harness");
  return args;
}

// A private directory for fixture files, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-harness-test-XXXXXX").string();
    // mkdtemp fills in the X's inside `tmpl` itself, and the path copies the result before that
    // string goes.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tw_harness_test
