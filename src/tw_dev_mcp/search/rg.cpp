#include "tw_dev_mcp/search/rg.hpp"

#include "platform/rt/process.hpp"
#include "platform/utf8.hpp"
#include "tw_dev_mcp/search/find.hpp"
#include "tw_dev_mcp/workspace/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>

namespace tw_dev_mcp::rg {

namespace {

constexpr std::string_view kPrefix = "rg (fallback): ";

// A decimal with an optional leading "+" that fits 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_skipped_dir(std::string_view name) {
  return name == "dist" || name == "build" || name == "target" || name == "node_modules";
}

// One file read in steps of kReadBuffer: the bytes not yet consumed move to
// the front and one read fills the space after them; the buffer grows, up
// to kLongestLine, only for a line longer than it.
class ChunkReader {
 public:
  enum class Fill { data, end, stop };

  explicit ChunkReader(int fd) : fd_(fd), buf_(kReadBuffer) {}

  Fill fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      base_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kLongestLine) return Fill::stop;  // a line longer than that is not read
      buf_.resize(std::min(buf_.size() * 2, kLongestLine));
    }
    fresh_ = end_;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fill::stop;
      end_ += static_cast<std::size_t>(n);
      return n == 0 ? Fill::end : Fill::data;
    }
  }

  // The bytes not yet consumed, and those of the last read among them.
  std::string_view held() const { return {buf_.data() + pos_, end_ - pos_}; }
  char* fresh() { return buf_.data() + fresh_; }
  std::size_t fresh_size() const { return end_ - fresh_; }
  // File offset of a byte of the buffer.
  std::uint64_t offset_of(const char* p) const { return base_ + static_cast<std::uint64_t>(p - buf_.data()); }
  void consume(std::size_t n) { pos_ += n; }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t fresh_ = 0;
  std::uint64_t base_ = 0;  // file offset of buf_[0]
};

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::size_t count_newlines(std::string_view s) {
  std::size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', end - p);
    if (nl == nullptr) break;
    ++n;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

}  // namespace

std::expected<RgArgs, std::string> parse_args(const std::vector<std::string>& args) {
  RgArgs out;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-n" || a == "--line-number") {
      out.line_number = true;
    } else if (a == "-i" || a == "--ignore-case") {
      out.ignore_case = true;
    } else if (a == "-F" || a == "--fixed-strings") {
      out.fixed_strings = true;
    } else if (a == "-l" || a == "--files-with-matches") {
      out.files_with_matches = true;
    } else if (a == "--files") {
      out.files = true;
    } else if (a == "-g" || a == "--glob") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("missing value for -g"));
      out.glob = args[++i];
    } else if (a == "-C" || a == "--context") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("missing value for -C"));
      const std::string& v = args[++i];
      auto n = parse_count(v);
      if (!n) return std::unexpected("bad -C value: " + v);
      out.context = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kLargestContext));
    } else if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a.front() == '-') {
      return std::unexpected("unsupported flag (fallback rg): " + a);
    } else {
      positional.push_back(a);
    }
  }
  auto first_path = positional.begin();
  if (!out.files && !positional.empty()) {
    out.pattern = positional.front();
    ++first_path;
  }
  out.paths.assign(first_path, positional.end());
  if (out.paths.empty()) out.paths.emplace_back(".");
  return out;
}

void CappedSink::writeln(std::string_view line) {
  if (capped_) return;
  std::size_t total = bytes_written_;
  total = (line.size() >= SIZE_MAX - total) ? SIZE_MAX : total + line.size();
  total = (total == SIZE_MAX) ? SIZE_MAX : total + 1;
  if (total <= kOutputByteCap && lines_written_ < kOutputLineCap) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    bytes_written_ = total;
    ++lines_written_;
    return;
  }
  capped_ = true;
  std::fprintf(err_, "rg (fallback): output capped at %zu bytes / %zu lines\n", kOutputByteCap, kOutputLineCap);
}

bool simple_glob(std::string_view pattern, std::string_view text) {
  std::u32string p, t;
  for (std::size_t i = 0; i < pattern.size();) p.push_back(platform::utf8::next_char(pattern, i));
  for (std::size_t i = 0; i < text.size();) t.push_back(platform::utf8::next_char(text, i));
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_text = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star) {
      pi = *star + 1;
      ti = ++star_text;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool accept(std::string_view path, const RgArgs& args) {
  if (!args.glob) return true;
  std::string_view name;
  if (auto n = names::file_name(path); n && platform::utf8::is_valid(*n)) name = *n;
  if (simple_glob(*args.glob, name)) return true;
  return simple_glob(*args.glob, platform::utf8::decode_lossy(path));
}

void walk(const std::string& root, const RgArgs& args, CappedSink&, const Visitor& visit) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (accept(root, args)) visit(root);
    return;
  }
  std::vector<std::pair<std::string, std::size_t>> stack;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name.empty() || name.front() == '.') continue;  // also "." and ".."
      if (!platform::utf8::is_valid(name)) continue;
      std::string path = join_path(dir, name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat ls {};
        if (::lstat(path.c_str(), &ls) != 0) continue;
        type = S_ISREG(ls.st_mode) ? DT_REG : S_ISDIR(ls.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) {
        if (accept(path, args) && !visit(path)) return;
      } else if (type == DT_DIR) {
        if (is_skipped_dir(name) || depth >= kDeepestLevel) continue;
        stack.emplace_back(std::move(path), depth + 1);
      }
    }
  }
}

void emit_line(std::string_view path, std::size_t index, std::string_view line, bool line_number, CappedSink& sink) {
  std::string out;
  out.reserve(path.size() + line.size() + 24);
  out.append(path);
  out += ':';
  if (line_number) {
    out += std::to_string(index + 1);
    out += ':';
  }
  out.append(line);
  sink.writeln(out);
}

namespace fallback {

bool list_file(Search& search, const std::string& path) {
  search.sink.writeln(platform::utf8::decode_lossy(path));
  search.found = true;
  return !search.sink.capped();
}

// The last `context` lines of a stretch of whole lines, into the ring of
// lines kept for before-context; `next` is the index of the line after it.
void remember_tail(std::deque<std::pair<std::size_t, std::string>>& ring, std::string_view stretch,
                   std::size_t next, std::size_t context) {
  std::vector<std::string_view> tail;
  std::size_t end = stretch.size();
  while (tail.size() < context && end > 0) {
    const std::size_t line_end = stretch[end - 1] == '\n' ? end - 1 : end;
    const void* nl = line_end == 0 ? nullptr : memrchr(stretch.data(), '\n', line_end);
    const std::size_t start = nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - stretch.data()) + 1;
    tail.push_back(stretch.substr(start, line_end - start));
    end = start;
  }
  for (std::size_t k = tail.size(); k-- > 0;) {
    if (ring.size() == context) ring.pop_front();
    ring.emplace_back(next - 1 - k, std::string(tail[k]));
  }
}

bool search_file(Search& search, const std::string& path) {
  CappedSink& sink = search.sink;
  const RgArgs& args = search.args;
  const matcher::Matcher& m = *search.matcher;
  if (sink.capped()) return false;
  FileHandle file(path);
  if (file.get() < 0) return true;
  const std::string shown = platform::utf8::decode_lossy(path);
  const BinaryRule rule = search.rule;
  const bool count_lines = args.line_number || args.context > 0;
  ChunkReader reader(file.get());
  std::deque<std::pair<std::size_t, std::string>> ring;  // last `context` lines
  std::optional<std::size_t> last_written;
  std::size_t after = 0;
  std::size_t index = 0;
  std::size_t matched = 0;                 // matching lines printed
  std::optional<std::uint64_t> binary_at;  // offset of the first NUL seen
  auto binary_note = [&](std::string_view words) {
    sink.writeln(shown + ": " + std::string(words) + " (found \"\\0\" byte around offset " +
                 std::to_string(*binary_at) + ")");
  };
  auto list_path = [&] {
    if (search.written.insert(path).second) sink.writeln(shown);
    search.found = true;
  };
  for (;;) {
    const auto fill = reader.fill();
    if (fill == ChunkReader::Fill::stop) break;
    const bool at_end = fill == ChunkReader::Fill::end;
    if (!at_end) {
      char* fresh = reader.fresh();
      std::size_t look = reader.fresh_size();
      const std::uint64_t fresh_at = reader.offset_of(fresh);
      // A named file is checked up front in its first 64 KiB only.
      if (rule == BinaryRule::named) look = fresh_at >= kReadBuffer ? 0 : std::min<std::uint64_t>(look, kReadBuffer - fresh_at);
      if (!binary_at && look > 0) {
        if (const void* nul = std::memchr(fresh, '\0', look)) {
          binary_at = fresh_at + static_cast<std::uint64_t>(static_cast<const char*>(nul) - fresh);
          if (rule == BinaryRule::quit) {
            if (matched > 0) binary_note("WARNING: stopped searching binary file after match");
            return !sink.capped();
          }
        }
      }
      if (rule == BinaryRule::convert && binary_at) std::replace(fresh, fresh + reader.fresh_size(), '\0', '\n');
    }
    const std::string_view held = reader.held();
    std::size_t usable = held.size();
    if (!at_end) {
      const void* last = memrchr(held.data(), '\n', held.size());
      if (last == nullptr) continue;
      usable = static_cast<std::size_t>(static_cast<const char*>(last) - held.data()) + 1;
    }
    const std::string_view lines = held.substr(0, usable);
    std::size_t pos = 0;
    while (pos < lines.size()) {
      if (sink.capped()) return false;
      if (after == 0) {
        // Whole buffers are searched: the lines up to the next match are
        // only counted (and the last few kept for context).
        const std::string_view rest = lines.substr(pos);
        const std::size_t hit = m.first_line(rest);
        const std::size_t skip = hit == matcher::npos ? rest.size() : hit;
        if (skip > 0) {
          const std::string_view stretch = rest.substr(0, skip);
          if (count_lines) index += count_newlines(stretch);
          if (args.context > 0) remember_tail(ring, stretch, index, args.context);
          pos += skip;
          if (pos >= lines.size()) break;
        }
      }
      const char* begin = lines.data() + pos;
      const void* nl = std::memchr(begin, '\n', lines.size() - pos);
      const std::size_t len = nl == nullptr ? lines.size() - pos : static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
      const std::string_view line(begin, len);
      pos += len + (nl == nullptr ? 0 : 1);
      const bool match = m.matches(line);
      if (match && args.files_with_matches) {
        list_path();
        return !sink.capped();
      }
      if (match && binary_at && rule != BinaryRule::quit) {
        // A match in binary data: named, the file is reported, not printed.
        search.found = true;
        binary_note("binary file matches");
        return !sink.capped();
      }
      if ((match || after > 0) && rule == BinaryRule::named) {
        // Past the first 64 KiB a named file turns binary at a line to print.
        if (const void* nul = std::memchr(begin, '\0', len)) {
          binary_at = reader.offset_of(static_cast<const char*>(nul));
          if (matched > 0) binary_note("binary file matches");
          return !sink.capped();
        }
      }
      if (match) {
        for (const auto& [i, text] : ring)
          if (!last_written || i > *last_written) emit_line(shown, i, text, args.line_number, sink);
        emit_line(shown, index, line, args.line_number, sink);
        last_written = index;
        after = args.context;
        ++matched;
        search.found = true;
      } else if (after > 0) {
        emit_line(shown, index, line, args.line_number, sink);
        last_written = index;
        --after;
      }
      if (args.context > 0) {
        if (ring.size() == args.context) ring.pop_front();
        ring.emplace_back(index, std::string(line));
      }
      ++index;
    }
    reader.consume(usable);
    if (at_end) break;
  }
  return !sink.capped();
}

}  // namespace fallback

int run_fallback(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto parsed = parse_args(args);
  if (!parsed) {
    std::fprintf(err, "%s%s\n", std::string(kPrefix).c_str(), parsed.error().c_str());
    return 2;
  }
  const RgArgs& a = *parsed;
  CappedSink sink(out, err);
  if (!a.files && !a.pattern) {
    std::fputs("rg (fallback): missing PATTERN\n", err);
    return 2;
  }
  fallback::Search search{a, sink, nullptr, {}, false, fallback::BinaryRule::quit};
  std::optional<matcher::Matcher> pattern;
  if (!a.files) {
    auto made = matcher::Matcher::make(*a.pattern, a.fixed_strings, a.ignore_case);
    if (!made) {
      std::fprintf(err, "%s%s\n", std::string(kPrefix).c_str(), made.error().c_str());
      return 2;
    }
    pattern.emplace(std::move(*made));
    search.matcher = &*pattern;
  }
  auto is_file = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // ripgrep maps a few files named alone and reads everything else.
  const bool only_files = a.paths.size() <= 10 && std::all_of(a.paths.begin(), a.paths.end(), is_file);
  Visitor visit = a.files ? Visitor([&](const std::string& p) { return fallback::list_file(search, p); })
                          : Visitor([&](const std::string& p) { return fallback::search_file(search, p); });
  for (const auto& path : a.paths) {
    search.rule = !is_file(path) ? fallback::BinaryRule::quit
                  : only_files   ? fallback::BinaryRule::named
                                 : fallback::BinaryRule::convert;
    walk(path, a, sink, visit);
    if (sink.capped()) break;
  }
  std::fflush(out);
  return search.found ? 0 : 1;
}

namespace {

// Which PATH entries' "rg" is this program. An entry is dropped when its "rg"
// resolves to the same canonical path as the program; comparing the files'
// device and inode numbers first settles every other entry with one stat
// (two different files never share a canonical path), so the path walks and
// link reads of resolving are paid only for the program's own links.
class SelfTest {
 public:
  // `self` lazily gives the program's canonical path (nullopt: unknown).
  SelfTest(const struct stat& self, std::function<std::optional<std::string>()> self_path)
      : self_(self), self_path_(std::move(self_path)) {}

  // Whether `rg` (an entry + "/rg" whose metadata, links followed, is `st`)
  // is this program.
  bool is_self(const std::string& rg, const struct stat& st) {
    if (st.st_dev != self_.st_dev || st.st_ino != self_.st_ino) return false;
    if (!resolved_) {
      path_ = self_path_();
      resolved_ = true;
    }
    auto target = resolved(rg);
    return target && path_ && *target == *path_;
  }

  // The canonical path of an existing file, as the kernel names the file it
  // opened: three system calls, where walking the path reads a link per
  // component. Without /proc the path is walked.
  static std::optional<std::string> resolved(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out = link_text("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (out && !out->empty() && out->front() == '/') return out;
    std::error_code ec;
    auto walked = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return walked.string();
  }

  static std::optional<std::string> link_text(const std::string& link) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  struct stat self_;
  std::function<std::optional<std::string>()> self_path_;
  std::optional<std::string> path_;
  bool resolved_ = false;
};

// The non-empty entries of a PATH text, in order.
template <class F>
void for_each_entry(std::string_view path, F f) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view entry = path.substr(start, colon - start);
    start = colon + 1;
    if (!entry.empty()) f(entry);
  }
}

struct Candidate {
  std::string program;
  struct stat st;
};

// The cleaned PATH, and the first entry's "rg" that is an executable regular
// file (the one to run), from one stat of each entry's "rg".
std::string clean_search_path(std::string_view path, SelfTest& self, std::optional<Candidate>* first) {
  std::string out;
  for_each_entry(path, [&](std::string_view entry) {
    std::string rg = std::string(entry) + "/rg";
    struct stat st {};
    const bool exists = ::stat(rg.c_str(), &st) == 0;
    if (exists && self.is_self(rg, st)) return;
    if (!out.empty()) out += ':';
    out.append(entry);
    if (first && !*first && exists && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      *first = Candidate{std::move(rg), st};
  });
  return out;
}

}  // namespace

std::string cleaned_path(std::string_view path, const std::string& self) {
  struct stat st {};
  if (::stat(self.c_str(), &st) != 0) st = {};
  SelfTest test(st, [&] { return std::optional<std::string>(self); });
  return clean_search_path(path, test, nullptr);
}

void exec_real(const std::vector<std::string>& args) {
  // The program's own file; one whose path is gone (deleted or replaced
  // while running) has no canonical path, and then the built-in search runs.
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0 || self.st_nlink == 0) return;
  bool unresolved = false;
  SelfTest test(self, [&]() -> std::optional<std::string> {
    // The kernel's link names the program's file by its canonical path.
    auto p = SelfTest::link_text("/proc/self/exe");
    if (!p || p->empty() || p->front() != '/') p = SelfTest::resolved("/proc/self/exe");
    if (!p) unresolved = true;
    return p;
  });
  std::string path_var;
  if (const char* p = std::getenv("PATH"); p != nullptr && platform::utf8::is_valid(p)) path_var = p;
  std::optional<Candidate> first;
  const std::string cleaned = clean_search_path(path_var, test, &first);
  if (unresolved || !first) return;
  platform::process::Command cmd;
  cmd.program = first->program;
  cmd.args = args;
  cmd.env = {{"PATH", cleaned}};
  // This process becomes ripgrep: a caller's descriptors (`<(...)`, `3<f`),
  // its ignored signals (nohup, a script's `&`) and its signals to this pid
  // all reach ripgrep, and the caller sees ripgrep's own end.
  (void)platform::process::exec_in_place(cmd);
}

int run(const std::vector<std::string>& args) {
  exec_real(args);
  return run_fallback(args, stdout, stderr);
}

}  // namespace tw_dev_mcp::rg
