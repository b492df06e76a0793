// The line matcher of the built-in rg: a pattern taken as ripgrep takes it
// (a regular expression unless fixed, through RE2; -i by Unicode simple case
// folding on both sides), searched over whole buffers of lines rather than
// line by line. Plain literals skip RE2 altogether (memmem, or a two-byte
// scan for an ASCII literal under -i); RE2 stays out of this header.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tw_dev_mcp::matcher {

inline constexpr std::size_t npos = std::string_view::npos;

class Matcher {
 public:
  // The error is the text shown after "rg (fallback): ", for a pattern
  // that cannot be taken (a regular expression RE2 refuses).
  static std::expected<Matcher, std::string> make(std::string_view pattern, bool fixed, bool ignore_case);

  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // `lines` holds whole lines, each ended by "\n" except perhaps the last.
  // The offset of the start of the first line holding a match, or npos. A
  // match never spans two lines.
  std::size_t first_line(std::string_view lines) const;
  // Whether one line (without its "\n") holds a match.
  bool matches(std::string_view line) const;

  struct Impl;

 private:
  explicit Matcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw_dev_mcp::matcher
