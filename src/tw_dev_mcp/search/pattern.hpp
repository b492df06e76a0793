// The built-in rg's reading of a pattern: ripgrep's regular expressions
// written in the syntax RE2 takes, with ripgrep's meaning. Perl classes
// (\w \d \s) are Unicode, \A and \z anchor each line, classes nest and
// combine with && (and), -- (but not) and ~~ (either but not both), \u and
// \U escapes name code points, and \b and \B (which RE2 knows only for
// ASCII) are tested on the line with marks between its characters. A
// construct RE2 cannot be made to read as ripgrep does (the x and u flags,
// property names other than general categories) is refused with a message
// naming it, as is what ripgrep itself refuses; never read otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tw_dev_mcp::pattern {

// Unicode's word characters, as RE2 class items: Alphabetic (the letters,
// Nl, the marks and the circled and squared Latin letters), decimal digits,
// connector punctuation and the joiners.
inline constexpr std::string_view kWordClass =
    "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200c}\\x{200d}\\x{24b6}-\\x{24e9}\\x{1f130}-\\x{1f149}"
    "\\x{1f150}-\\x{1f169}\\x{1f170}-\\x{1f189}";

// A line searched for the marked form of a pattern that tests \b or \B
// holds the first mark (twice) at each Unicode word boundary and the second
// (twice) at every other place between characters.
inline constexpr std::string_view kBoundaryMark = "\xee\x80\x80";     // U+E000
inline constexpr std::string_view kNotBoundaryMark = "\xee\x80\x81";  // U+E001

struct Translated {
  // The pattern in RE2 syntax; one with \b or \B leaves them out here, so
  // every line that matches the pattern matches this too.
  std::string text;
  // With \b or \B: the form to run over a line given the marks (where \b
  // and \B stand for their marks). Empty without them.
  std::string marked;
};

// `pattern` (ripgrep syntax) in RE2 syntax, or the error shown after
// "rg (fallback): ". `ignore_case` is -i; the text is compiled with RE2's
// case folding set alike.
std::expected<Translated, std::string> translate(std::string_view pattern, bool ignore_case);
// The same, adding to `work` the bytes written and the class ranges
// combined: at most a fixed multiple of the pattern's length plus a fixed
// bound on set operations.
std::expected<Translated, std::string> translate(std::string_view pattern, bool ignore_case, std::size_t& work);

}  // namespace tw_dev_mcp::pattern
