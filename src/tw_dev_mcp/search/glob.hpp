// The -g globs of the built-in rg, read as ripgrep reads them: gitignore
// lines where a plain glob selects and a "!" glob leaves out, a glob
// without "/" matching at any depth and one with "/" from the working
// folder, "*" and "?" never crossing "/", "**" for any number of folders,
// "[...]" classes and "{a,b}" alternatives. Paths are compared byte by
// byte, as ripgrep compares them. RE2 stays out of this header.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::glob {

enum class Verdict { none, include, exclude };

class GlobSet {
 public:
  // The error is the text shown after "rg (fallback): ", naming the glob
  // and the form that cannot be taken.
  static std::expected<GlobSet, std::string> make(const std::vector<std::string>& globs);

  GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

  bool empty() const;
  // Whether some glob selects (then a file no glob names is left out).
  bool has_includes() const;
  // The verdict of the last glob that matches `path` (relative to the
  // working folder, without a leading "./"); a glob ending in "/" matches
  // folders only.
  Verdict match(std::string_view path, bool is_dir) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One glob's regular expression (RE2 syntax over bytes, matched whole), or
// the error; exposed for tests and the fuzz entry.
std::expected<std::string, std::string> to_regex(std::string_view glob);

}  // namespace tw_dev_mcp::glob
