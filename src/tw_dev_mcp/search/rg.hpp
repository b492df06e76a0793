// The `rg` command: a real ripgrep further down PATH when there is one,
// otherwise a small search with the options the shell tool advertises
// (-n -i -l -g <glob> -C <n> --files, and -F) and capped output, which takes
// patterns and files as ripgrep does: regular expressions unless -F, every
// line searched whatever its bytes, files holding NUL treated as binary.
#pragma once

#include "tw_dev_mcp/search/matcher.hpp"

#include <cstddef>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::rg {

inline constexpr std::size_t kOutputByteCap = 51'200;
inline constexpr std::size_t kOutputLineCap = 2000;
inline constexpr std::size_t kLongestLine = 1'048'576;  // including its line break
inline constexpr std::size_t kLargestContext = 100;
inline constexpr std::size_t kDeepestLevel = 50;
// Files are read 64 KiB at a time, as ripgrep reads them: a folder search
// leaves a file at the read that shows NUL, so the reads decide which
// lines before it are searched.
inline constexpr std::size_t kReadBuffer = 65'536;

// The built-in search's command line.
struct RgArgs {
  bool line_number = false;
  bool ignore_case = false;
  bool fixed_strings = false;
  bool files_with_matches = false;
  bool files = false;
  std::optional<std::string> glob;
  std::size_t context = 0;
  std::optional<std::string> pattern;
  std::vector<std::string> paths;  // never empty after parsing
};

// Parses the built-in search's arguments; the error is the text after
// "rg (fallback): ".
std::expected<RgArgs, std::string> parse_args(const std::vector<std::string>& args);

// The built-in search's only output: lines under the byte and line caps; the
// first refused line sets `capped` and writes the notice on `err`.
class CappedSink {
 public:
  explicit CappedSink(std::FILE* out = stdout, std::FILE* err = stderr) : out_(out), err_(err) {}
  void writeln(std::string_view line);
  bool capped() const { return capped_; }
  std::size_t bytes_written() const { return bytes_written_; }
  std::size_t lines_written() const { return lines_written_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
  std::size_t bytes_written_ = 0;
  std::size_t lines_written_ = 0;
  bool capped_ = false;
};

// Returns false to end the whole walk.
using Visitor = std::function<bool(const std::string& path)>;

// Visits the accepted files under one search path (a file given directly is
// visited alone): hidden entries, symbolic links and the bulky build
// directories are skipped, at most kDeepestLevel levels are entered.
void walk(const std::string& root, const RgArgs& args, CappedSink& sink, const Visitor& visit);
// The glob test of one file.
bool accept(std::string_view path, const RgArgs& args);
// Whole-text wildcard match: "*" any run (also "/"), "?" one character.
bool simple_glob(std::string_view pattern, std::string_view text);
// "path:line" or "path:N:line" with the 1-based number.
void emit_line(std::string_view path, std::size_t index, std::string_view line, bool line_number, CappedSink& sink);

namespace fallback {
// How a file holding NUL is searched, as ripgrep searches it.
enum class BinaryRule {
  quit,     // found by walking a folder: left at the read that shows NUL
  named,    // named, all paths files: binary when its first 64 KiB hold NUL,
            // later when a line to print holds one
  convert,  // named beside folders: NUL read as a line break from then on
};
// State of one built-in run shared by the visitors.
struct Search {
  const RgArgs& args;
  CappedSink& sink;
  const matcher::Matcher* matcher = nullptr;
  std::set<std::string> written;  // paths written by -l, across all search paths
  bool found = false;
  BinaryRule rule = BinaryRule::quit;  // for the search path being walked
};
// --files: writes the path.
bool list_file(Search& search, const std::string& path);
// Searches one file's lines.
bool search_file(Search& search, const std::string& path);
}  // namespace fallback

// The built-in search alone, writing on `out` and `err`.
int run_fallback(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The PATH without the entries whose "rg" is this program (`self`, canonical).
std::string cleaned_path(std::string_view path, const std::string& self);

// Becomes a real rg found on the cleaned PATH, so that its caller gets
// ripgrep itself: its descriptors, signals and exit status. Returns when
// there is none or it cannot be started.
void exec_real(const std::vector<std::string>& args);

// The command: exit status 0 (found), 1 (nothing) or 2 (usage error).
int run(const std::vector<std::string>& args);

}  // namespace tw_dev_mcp::rg
