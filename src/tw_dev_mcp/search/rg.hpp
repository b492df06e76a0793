// The `rg` command: a real ripgrep further down PATH when there is one,
// otherwise a small search with the options the shell tool advertises
// (-n -i -l -g <glob> -C <n> --files, and -F) and capped output, which takes
// patterns, globs and files as ripgrep does: regular expressions unless -F,
// globs as gitignore lines ("!" leaves out, braces alternate), every line
// searched whatever its bytes, files holding NUL treated as binary, standard
// input read when it is a pipe or a file and no path is given (or as "-").
#pragma once

#include "tw_dev_mcp/search/glob.hpp"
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
// A line longer than this (with its line break) is shown as its first
// kLongestShownLine characters and kCutMarker, as ripgrep's
// --max-columns-preview shows it, so one long line never fills the output.
inline constexpr std::size_t kLongestShownLine = 2048;
inline constexpr std::string_view kCutMarker = " [... omitted end of long line]";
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
  std::vector<std::string> globs;  // in the order given: a later one decides
  std::size_t context = 0;
  std::optional<std::string> pattern;
  std::vector<std::string> paths;  // never empty after parsing
  bool implicit_path = false;      // no path given: "." (or standard input)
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

// Which entries a walk takes: the -g globs, matched against paths relative
// to the working folder.
struct Filter {
  glob::GlobSet globs;
  std::string cwd;  // the working folder, for absolute search paths
  // The globs' verdict on a walked path.
  glob::Verdict verdict(std::string_view path, bool is_dir) const;
};

// Visits the accepted files under one search path (a file given directly is
// visited alone, whatever the globs): hidden entries, symbolic links and the
// bulky build directories are skipped unless a glob selects them, at most
// kDeepestLevel levels are entered.
void walk(const std::string& root, const Filter& filter, const Visitor& visit);
// The line as shown: cut after kLongestShownLine characters when longer
// (with its line break, when it has one).
std::string shown_line(std::string_view line, bool terminated = true);
// "path:line" or "path:N:line" with the 1-based number; without a path
// (standard input searched alone) "line" or "N:line".
void emit_line(std::optional<std::string_view> path, std::size_t index, std::string_view line, bool line_number,
               CappedSink& sink, bool terminated = true);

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
  int input = -1;                  // standard input
  std::set<std::string> written;  // paths written by -l, across all search paths
  bool found = false;
  BinaryRule rule = BinaryRule::quit;  // for the search path being walked
};
// --files: writes the path.
bool list_file(Search& search, const std::string& path);
// Searches one file's lines.
bool search_file(Search& search, const std::string& path);
// Searches standard input ("-"); `alone` when it is the only search path
// (its lines are shown without a path).
bool search_input(Search& search, bool alone);
}  // namespace fallback

// Whether `fd` is standard input ripgrep would read with no path given: a
// pipe, a socket or a file, not a terminal.
bool readable_input(int fd);

// The built-in search alone, writing on `out` and `err`; `in` is its
// standard input (-1: none).
int run_fallback(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, int in = -1);

// The PATH without the entries whose "rg" is this program (`self`, canonical).
std::string cleaned_path(std::string_view path, const std::string& self);

// Becomes a real rg found on the cleaned PATH, so that its caller gets
// ripgrep itself: its descriptors, signals and exit status. Returns when
// there is none or it cannot be started.
void exec_real(const std::vector<std::string>& args);

// The command: exit status 0 (found), 1 (nothing) or 2 (usage error).
int run(const std::vector<std::string>& args);

}  // namespace tw_dev_mcp::rg
