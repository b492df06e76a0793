// The built-in rg's reading of a pattern: ripgrep's regular expressions
// written in the syntax RE2 takes, with ripgrep's meaning. Perl classes
// (\w \d \s) are Unicode, \A and \z anchor each line, classes nest and
// combine with && (and), -- (but not) and ~~ (either but not both), \u and
// \U escapes name code points, and \b (which RE2 knows only for ASCII) is
// tested on the line with a mark at each Unicode word boundary. A construct
// RE2 cannot be made to read as ripgrep does (\B, the x and u flags,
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

// A line holds this character at each Unicode word boundary when it is
// searched for the marked form of a pattern that tests \b.
inline constexpr std::string_view kBoundaryMark = "\xee\x80\x80";  // U+E000

struct Translated {
  // The pattern in RE2 syntax; one with \b leaves it out here, so every
  // line that matches the pattern matches this too.
  std::string text;
  // With \b: the form to run over a line given kBoundaryMark at each word
  // boundary (where \b stands for the mark). Empty without \b.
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
