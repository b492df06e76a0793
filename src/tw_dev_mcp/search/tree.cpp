/*
 * Turns command arguments into an indented outline of one directory, with a line count for files
 * and subtree totals for directories. run parses the arguments, checks that the path is a
 * directory, and writes the text that listing builds. listing takes entries from the ignore-aware
 * walk, counts each file relative to its open parent directory, and keeps a stack of unfinished
 * directories whose totals are filled in as they close. Output is assembled only after the walk,
 * because a directory's line comes before its contents but shows their sum.
 */
#include "tw_dev_mcp/search/tree.hpp"

#include "platform/ignore.hpp"
#include "platform/utf8.hpp"
#include "tw_dev_mcp/workspace/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tw_dev_mcp::tree {

namespace {

// Compares before adding, so the sum stops at UINT64_MAX instead of wrapping to a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A name as one line of the outline shows it: invalid UTF-8 replaced, and
// control characters escaped, so that a name holding a line feed cannot
// forge an entry and none can send the terminal a sequence.
std::string shown_name(std::string_view name) {
  return platform::utf8::escape_controls(platform::utf8::decode_lossy(name));
}

// A directory whose entries are still arriving. Its line is kept as an index because the vector of
// lines may reallocate as it grows.
struct Open {
  std::size_t depth;
  std::optional<std::size_t> line;  // none for the listed directory
  std::uint64_t total;
  // Set when the directory sits at the depth limit: its contents are not counted, so its line gets
  // no total rather than a misleading 0.
  bool at_limit;
};

}  // namespace

std::expected<TreeArgs, std::string> parse_args(const std::vector<std::string>& args) {
  TreeArgs out;
  bool have_path = false;
  std::uint64_t depth = kMaxDepth;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--depth") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("missing value for --depth"));
      const std::string& v = args[++i];
      std::string_view digits = v;
      // from_chars takes no leading plus, so one is dropped here: "+5" gives 5, while "+" alone
      // leaves no digits and is refused.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) {
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
        // A digit string too large for 64 bits fails here as a bad depth; smaller excesses are
        // clamped below, so 99 becomes 50.
        ok = ec == std::errc() && p == digits.data() + digits.size();
      }
      if (!ok) return std::unexpected("bad depth: " + v);
    } else if (a == "--") {
      // The argument after "--" is taken as the path even when it starts with a dash; a trailing
      // "--" changes nothing.
      if (i + 1 < args.size()) {
        if (have_path) return std::unexpected(std::string("multiple paths not supported"));
        out.path = args[i + 1];
      }
      break;
    } else if (!a.empty() && a.front() == '-') {
      return std::unexpected("unknown flag: " + a);
    } else {
      if (have_path) return std::unexpected(std::string("multiple paths not supported"));
      out.path = a;
      have_path = true;
    }
  }
  out.depth = static_cast<std::size_t>(std::min<std::uint64_t>(depth, kMaxDepth));
  return out;
}

std::uint64_t count_lines(const std::filesystem::path& file) { return count_lines_at(AT_FDCWD, file.c_str()); }

std::uint64_t count_lines_at(int dir_fd, const char* name) {
  // Opened first and checked on the descriptor: one path lookup, and an
  // entry swapped for a pipe meanwhile cannot hold the open.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (static_cast<std::uint64_t>(st.st_size) > kLargestCountedFile) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t lines = 0, bytes = 0;
  char last = '\n';
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    bytes += static_cast<std::uint64_t>(n);
    if (bytes > kLargestCountedFile) return 0;  // grew while being read: not read whole
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))) != nullptr; ++p)
      ++lines;
    last = buf[n - 1];
    // A short read that reaches the size is the end: no read just to see it
    // (a size of 0 says nothing: such files are read to their end).
    if (static_cast<std::size_t>(n) < sizeof buf && size > 0 && bytes >= size) break;
  }
  // Counts an unterminated last line: "a\nb" has one line feed and gives 2, while an empty file
  // stays 0.
  if (bytes > 0 && last != '\n') ++lines;
  return lines;
}

std::string listing(const TreeArgs& args) {
  std::vector<std::string> lines;
  std::vector<Open> open{{0, std::nullopt, 0, false}};
  bool truncated = false;
  // Finishes the innermost directory: adds its total to its parent and appends it to its own line.
  // The listed directory has no line, so its total is only returned.
  auto close_one = [&] {
    Open done = open.back();
    open.pop_back();
    if (!open.empty()) open.back().total = saturating_add(open.back().total, done.total);
    if (done.depth != 0 && !done.at_limit && done.line) lines[*done.line] += "  [" + std::to_string(done.total) + "]";
    return done.total;
  };
  auto matcher = platform::ignore::Matcher::for_root(args.path, platform::ignore::UserDirs::from_environment());
  if (matcher) {
    platform::ignore::WalkOptions options;
    options.max_depth = args.depth;
    // An entry at depth d first closes the directories at depth d or deeper, leaving its parent on
    // top. With src/ holding one 10-line file, a following 5-line file at depth 1 closes src/ as
    // [10], and the root then reaches 15.
    platform::ignore::walk(*matcher, options, [&](const platform::ignore::WalkEntry& e) {
      using Type = platform::ignore::WalkEntry::Type;
      while (open.back().depth >= e.depth) close_one();
      // Tested before the entry is handled, so exactly 1999 entries are not marked truncated;
      // totals cover only what was visited before the stop.
      if (lines.size() >= kMaxEntryLines) {
        truncated = true;
        return false;
      }
      if (e.type != Type::file && e.type != Type::directory) return true;
      std::string line(2 * (e.depth - 1), ' ');
      line += shown_name(e.name);
      if (e.type == Type::directory) {
        line += '/';
        open.push_back(Open{e.depth, lines.size(), 0, e.depth == args.depth});
      } else {
        std::uint64_t n = count_lines_at(e.dir_fd, std::string(e.name).c_str());
        open.back().total = saturating_add(open.back().total, n);
        line += "  [" + std::to_string(n) + "]";
      }
      lines.push_back(std::move(line));
      return true;
    });
  }
  // The listed directory is closed last, so the final value assigned is the grand total.
  std::uint64_t grand = 0;
  while (!open.empty()) grand = close_one();

  std::string header;
  if (auto name = names::file_name(args.path)) header = shown_name(*name);
  else header = shown_name(args.path);
  std::string out = header + "/  [" + std::to_string(grand) + "]\n";
  std::size_t written = 0;
  for (const auto& line : lines) {
    // Using >= reserves the byte for the line break. The header and the truncation mark are not
    // counted towards the cap.
    if (written + line.size() >= kOutputByteCap) {
      out += "[truncated]\n";
      return out;
    }
    out += line;
    out += '\n';
    written += line.size() + 1;
  }
  if (truncated) out += "[truncated]\n";
  return out;
}

int run(const std::vector<std::string>& args) { return run(args, stdout, stderr); }

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto parsed = parse_args(args);
  if (!parsed) {
    std::fprintf(err, "tree: %s\n", parsed.error().c_str());
    return 2;
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as the path.
  if (::stat(parsed->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(err, "tree: not a directory: %s\n", parsed->path.c_str());
    return 2;
  }
  const std::string text = listing(*parsed);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace tw_dev_mcp::tree
