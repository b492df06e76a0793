// The built-in rg's reading of a pattern: ripgrep's regular expressions
// written in the syntax RE2 takes, with ripgrep's meaning. Perl classes
// (\w \d \s) are Unicode, \A and \z anchor each line, classes nest and
// combine with && (and), -- (but not) and ~~ (either but not both), \u and
// \U escapes name code points. A construct RE2 cannot be made to read as
// ripgrep does (\b and \B, whose Unicode form RE2 lacks, the x and u flags,
// property names other than general categories) is refused with a message
// naming it, as is what ripgrep itself refuses; never read otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tw_dev_mcp::pattern {

// The RE2 text of `pattern` (ripgrep syntax), or the error shown after
// "rg (fallback): ". `ignore_case` is -i; the text is compiled with RE2's
// case folding set alike.
std::expected<std::string, std::string> to_re2(std::string_view pattern, bool ignore_case);
// The same, adding to `work` the bytes written and the class ranges
// combined: at most a fixed multiple of the pattern's length plus a fixed
// bound on set operations.
std::expected<std::string, std::string> to_re2(std::string_view pattern, bool ignore_case, std::size_t& work);

}  // namespace tw_dev_mcp::pattern
