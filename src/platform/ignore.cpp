/*
 * Decides which paths below a root directory git-style ignore patterns leave out, and walks the
 * tree without them. `Matcher::for_root` loads the rules that lie outside the tree, and the rules
 * of directories inside it join `levels_` as they are needed. `ignored_entry` then asks one
 * `Rules` after another, and each runs its globs through `Wild` until one gives a verdict. `walk`
 * hands every listing to `load_level` before it tests the entries, so that ignore files are read
 * through the open directory. Queries fill the cache and reuse `chain_`, so even a lookup changes
 * the `Matcher`.
 */
#include "platform/ignore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace platform::ignore {

namespace {

// ------------------------------------------------------------ wildmatch

enum class Wm { match, no_match, abort_all, abort_to_starstar };

// Taking `c` as unsigned char keeps the argument in the range the `<cctype>` functions accept; a
// negative char would be undefined behaviour.
bool class_member(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// Tells a misspelt class from one that merely lacks the character, as `class_member` returns false
// for both. The two lists of names have to stay the same.
bool known_class(std::string_view name) {
  static constexpr std::string_view kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                "lower", "print", "punct", "space", "upper", "xdigit"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The aborts prune without changing the answer: `abort_all` means the rest
// of the pattern matches the text from here on at no later position either,
// `abort_to_starstar` that only a "**" further out can still help. Passing
// both on at once keeps a match within about pattern length x text length
// steps; dropping one lets nested stars try every split of the text again.
class Wild {
 public:
  // Only a view of the pattern is kept, so its characters must outlive this object.
  Wild(std::string_view pattern, bool pathname) : p_(pattern), pathname_(pathname) {}

  std::size_t steps() const { return steps_; }

  // Matches the pattern from `pi` against the text from `ti`. The loop header moves both on by
  // one, so each case must leave `pi` on the last pattern byte it used: the escaped character, or
  // the closing "]".
  Wm run(std::size_t pi, std::string_view t, std::size_t ti) {
    for (; pi < p_.size(); ++pi, ++ti) {
      ++steps_;
      const unsigned char pc = p_[pi];
      // With the text used up, a later start has even less to offer, hence the abort. A star is
      // let through because it can match nothing, as in "a*" on "a".
      if (ti == t.size() && pc != '*') return Wm::abort_all;
      const unsigned char tc = ti < t.size() ? t[ti] : 0;
      switch (pc) {
        case '\\':
          // An escaped character matches itself; a lone trailing "\" nothing.
          if (++pi == p_.size()) return Wm::no_match;
          if (tc != static_cast<unsigned char>(p_[pi])) return Wm::no_match;
          break;
        case '?':
          if (pathname_ && tc == '/') return Wm::no_match;
          break;
        case '*':
          // `star` matches the whole rest of the pattern by calling `run` again, so its result is
          // final here.
          return star(pi, t, ti);
        case '[': {
          auto r = bracket(pi, tc);
          // Whether a bracket is malformed doesn't depend on the text, so trying other positions
          // would be wasted.
          if (!r) return Wm::abort_all;
          if (!r->first) return Wm::no_match;
          pi = r->second;
          break;
        }
        default:
          if (tc != pc) return Wm::no_match;
      }
    }
    // Left-over text is a plain `no_match`, not an abort: an enclosing star may still take more
    // bytes and start this part later.
    return ti == t.size() ? Wm::match : Wm::no_match;
  }

 private:
  Wm star(std::size_t pi, std::string_view t, std::size_t ti) {
    const std::size_t first = pi;
    bool match_slash = !pathname_;
    if (pi + 1 < p_.size() && p_[pi + 1] == '*') {
      while (pi + 1 < p_.size() && p_[pi + 1] == '*') ++pi;
      if (pathname_) {
        const bool starts_segment = first == 0 || p_[first - 1] == '/';
        const std::size_t next = pi + 1;
        // The escaped form "\/" ends a segment too, but only a plain "/" gets the attempt without
        // a directory below.
        const bool ends_segment = next == p_.size() || p_[next] == '/' ||
                                  (p_[next] == '\\' && next + 1 < p_.size() && p_[next + 1] == '/');
        if (starts_segment && ends_segment) {
          // "**/" may match no directory at all. When the rest cannot match
          // here, it cannot after one or more directories either.
          if (next < p_.size() && p_[next] == '/') {
            const Wm r = run(next + 1, t, ti);
            if (r == Wm::match || r == Wm::abort_all) return r;
          }
          match_slash = true;
        } else {
          // Stars that share a segment with other characters, as in "a**b", act like a single "*"
          // and stop at "/".
          match_slash = false;
        }
      }
    }
    ++pi;
    if (pi == p_.size()) {
      if (!match_slash && t.find('/', ti) != std::string_view::npos) return Wm::abort_to_starstar;
      return Wm::match;
    }
    // Each round lets the star cover one more byte, beginning with none. The rest is tried at a
    // "/" before the star gives up there, since the rest may itself begin with that slash.
    for (; ti < t.size(); ++ti) {
      ++steps_;
      Wm r = run(pi, t, ti);
      if (r != Wm::no_match) {
        // A star that can cross slashes is the one an `abort_to_starstar` is meant for, so it goes
        // on; any other star hands the result outwards.
        if (!match_slash || r != Wm::abort_to_starstar) return r;
      } else if (!match_slash && t[ti] == '/') {
        return Wm::abort_to_starstar;
      }
    }
    // All neighbouring stars were skipped above, so the rest begins with something that needs at
    // least one byte, and no text remains for it.
    return Wm::abort_all;
  }

  // A bracket expression at p_[pi] == '['; (matched, index of its "]"), or
  // nullopt when it is malformed (which aborts the whole match).
  std::optional<std::pair<bool, std::size_t>> bracket(std::size_t pi, unsigned char tc) const {
    ++pi;
    if (pi >= p_.size()) return std::nullopt;
    bool negated = false;
    if (p_[pi] == '!' || p_[pi] == '^') {
      negated = true;
      ++pi;
    }
    // The scan goes on after a hit, because the caller needs the index of the closing "]" and a
    // later fault still makes the expression malformed.
    bool matched = false;
    int prev = -1;  // the previous single character, for ranges
    bool first = true;
    for (;; ++pi) {
      if (pi >= p_.size()) return std::nullopt;
      unsigned char c = p_[pi];
      // A "]" in first place is an ordinary member: "[]a]" matches "]" or "a".
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\') {
        if (++pi >= p_.size()) return std::nullopt;
        c = p_[pi];
        if (tc == c) matched = true;
        prev = c;
      } else if (c == '-' && prev >= 0 && pi + 1 < p_.size() && p_[pi + 1] != ']') {
        // In "[a-c]" the "a" was stored in `prev`, and "c" is read here as the upper end, so "b"
        // matches. A "-" right before the closing "]" doesn't get here and stands for itself.
        unsigned char hi = p_[++pi];
        if (hi == '\\') {
          if (++pi >= p_.size()) return std::nullopt;
          hi = p_[pi];
        }
        if (tc <= hi && tc >= prev) matched = true;
        // A finished range can't start another: in "[a-c-e]" the second "-" is a literal.
        prev = -1;
      } else if (c == '[' && pi + 1 < p_.size() && p_[pi + 1] == ':') {
        std::size_t close = p_.find(']', pi + 2);
        if (close == std::string_view::npos) return std::nullopt;
        // The second test keeps one colon from serving as both ends. In "[[:]" the "]" follows the
        // opening colon directly, so the set is just "[" and ":".
        if (p_[close - 1] != ':' || close - 1 < pi + 2) {
          // Not "[:name:]": a literal "[".
          if (tc == '[') matched = true;
          prev = '[';
          continue;
        }
        std::string_view name = p_.substr(pi + 2, close - 1 - (pi + 2));
        if (!known_class(name)) return std::nullopt;
        if (class_member(name, tc)) matched = true;
        // The loop's increment then steps past the class's own "]". A class can't be the lower end
        // of a range, so `prev` is cleared.
        pi = close;
        prev = -1;
      } else {
        if (tc == c) matched = true;
        prev = c;
      }
    }
    // The slash test comes after negation, so with `pathname` even "[!a]" refuses "/".
    if (matched == negated || (pathname_ && tc == '/')) return std::make_pair(false, pi);
    return std::make_pair(true, pi);
  }

  std::string_view p_;
  bool pathname_;
  // Counts over all nested `run` and `star` calls of this object, which is why `run` needn't
  // return it.
  std::size_t steps_ = 0;
};

// The whole file at `path` (relative to `dir_fd`), or nothing when it is
// missing or unreadable. Plain reads: the short-lived commands that list
// trees would otherwise pay for the stream library's set-up at every start.
std::string read_file_at(int dir_fd, const char* path) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation. The loop below reads until end of file, so a file
  // that reports 0 or grows meanwhile is still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read, such as on a directory, drops what was read before, so that half a file is
    // not taken for its rules.
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_file(const std::filesystem::path& file) { return read_file_at(AT_FDCWD, file.c_str()); }

std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The check for an existing slash matters for the root "/": "a" gives "/a", where "//a" would
// leave `Rules::match` with a path that begins with a slash.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A variable that is set but empty counts as unset.
std::optional<std::string> nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The repository's git directory for a work tree top with a ".git" entry
// (a directory, or a file "gitdir: <path>" as worktrees and submodules have);
// the common directory holds info/exclude.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& top) {
  std::error_code ec;
  const auto dotgit = top / ".git";
  auto st = std::filesystem::status(dotgit, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::is_directory(st)) return dotgit;
  if (!std::filesystem::is_regular_file(st)) return std::nullopt;
  std::string text = read_file(dotgit);
  if (!text.starts_with("gitdir:")) return std::nullopt;
  std::string_view v = std::string_view(text).substr(7);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
  std::filesystem::path gitdir(std::string{v});
  // With the top "/r/w", "gitdir: ../g" leads to "/r/w/../g"; the process's working directory
  // plays no part.
  if (gitdir.is_relative()) gitdir = top / gitdir;
  std::string common = read_file(gitdir / "commondir");
  while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
  // Without a "commondir" file the git directory is its own common directory.
  if (common.empty()) return gitdir;
  std::filesystem::path c(common);
  return c.is_relative() ? gitdir / c : c;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Wild(pattern, pathname).run(0, text, 0) == Wm::match;
}

// `steps` is added to, not reset, so one counter can sum up several matches.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname, std::size_t& steps) {
  Wild w(pattern, pathname);
  const bool matched = w.run(0, text, 0) == Wm::match;
  steps += w.steps();
  return matched;
}

// ------------------------------------------------------------ Rules

Rules Rules::parse(std::string_view text, std::string base) {
  Rules rules;
  rules.base_ = std::move(base);
  // A leading UTF-8 byte order mark would otherwise become part of the first pattern.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A file written on Windows: the CR of its CR LF ends is no part of the
    // pattern (git and ripgrep drop it too).
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go, unless the last one is escaped.
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
      std::size_t slashes = 0;
      while (slashes + 1 < end && line[end - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      --end;
    }
    line = line.substr(0, end);
    Pattern p;
    // Only a bare "!" negates. "\!x" keeps its backslash, which `Wild` later reads as an escape;
    // "\#x" gets past the comment test the same way.
    if (!line.empty() && line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // This has to stand between the two slash removals. "build/" has lost its slash by now and
    // matches at any depth, while "/build" still has one and stays tied to the base directory.
    p.basename = line.find('/') == std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    p.glob = std::string(line);
    rules.patterns_.push_back(std::move(p));
  }
  return rules;
}

Rules Rules::load(const std::filesystem::path& file, std::string base) {
  return parse(read_file(file), std::move(base));
}

Verdict Rules::match(std::string_view abs, bool is_dir) const {
  if (patterns_.empty()) return Verdict::none;
  std::string_view rel = abs;
  // The root already ends in the slash that the other branch expects after the base, so it needs
  // its own case.
  if (base_ == "/") {
    if (!rel.starts_with('/')) return Verdict::none;
    rel.remove_prefix(1);
  } else {
    // The slash test keeps "/a/bc" from counting as below "/a/b". The base directory itself gets
    // no verdict either.
    if (!rel.starts_with(base_) || rel.size() <= base_.size() || rel[base_.size()] != '/') return Verdict::none;
    rel.remove_prefix(base_.size() + 1);
  }
  const std::string_view name = last_component(rel);
  // Going backwards, the first hit is the last matching line of the file, which is the one that
  // decides.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->basename ? wildmatch(it->glob, name, false) : wildmatch(it->glob, rel, true);
    if (hit) return it->negated ? Verdict::include : Verdict::ignore;
  }
  return Verdict::none;
}

// ------------------------------------------------------------ configuration

UserDirs UserDirs::from_environment() { return UserDirs{nonempty_env("HOME"), nonempty_env("XDG_CONFIG_HOME")}; }

// Reads the text line by line and keeps the last value found. An empty value is returned as an
// empty string, not as nullopt, and `global_excludes_file` treats the two differently.
std::optional<std::string> config_excludes_file(std::string_view text) {
  std::optional<std::string> found;
  std::string section;
  std::size_t pos = 0;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    if (line[i] == '[') {
      std::size_t close = line.find(']', i);
      if (close == std::string_view::npos) return found;  // malformed: stop reading, as git refuses the file
      std::string_view head = line.substr(i + 1, close - i - 1);
      std::size_t cut = head.find_first_of(" \t.");
      section = lower(std::string(head.substr(0, cut)));
      if (cut != std::string_view::npos) section += ".sub";  // subsections never hold core.excludesFile
      i = close + 1;
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // A key may follow the section header on the same line, so only an empty remainder moves on.
      if (i == line.size()) continue;
    }
    std::size_t key_end = i;
    while (key_end < line.size() && (std::isalnum(static_cast<unsigned char>(line[key_end])) || line[key_end] == '-'))
      ++key_end;
    const std::string key = lower(std::string(line.substr(i, key_end - i)));
    std::size_t eq = key_end;
    while (eq < line.size() && (line[eq] == ' ' || line[eq] == '\t')) ++eq;
    if (eq >= line.size() || line[eq] != '=') continue;  // a bare key is "true": no path
    // The value: quotes, escapes, comments and a trailing "\" continuation.
    std::string value;
    bool quoted = false;
    std::size_t spaces = 0;  // trailing unquoted white space, dropped at the end
    std::size_t j = eq + 1;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    for (;;) {
      if (j >= line.size()) break;
      char c = line[j++];
      if (!quoted && (c == '#' || c == ';')) break;
      if (c == '"') {
        quoted = !quoted;
        // Spaces before a quote lie inside the value and must stay: `"a" "b"` gives "a b".
        spaces = 0;
        continue;
      }
      if (c == '\\') {
        if (j >= line.size()) {  // continuation on the next line
          if (pos >= text.size()) break;
          std::size_t next = text.find('\n', pos);
          line = text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
          // Moving `pos` as well keeps the outer loop from reading the continuation line a second
          // time.
          pos = next == std::string_view::npos ? text.size() : next + 1;
          j = 0;
          continue;
        }
        char e = line[j++];
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e;
        spaces = 0;
        continue;
      }
      // Counting "\r" here removes the end of a CR LF line along with the trailing blanks.
      if (!quoted && (c == ' ' || c == '\t' || c == '\r')) ++spaces;
      else spaces = 0;
      value += c;
    }
    // For `a b  # c` the loop stops at "#" with "a b  " and a count of 2, which leaves "a b".
    value.resize(value.size() - std::min(spaces, value.size()));
    if (section == "core" && key == "excludesfile") found = value;
  }
  return found;
}

std::optional<std::filesystem::path> global_excludes_file(const UserDirs& dirs) {
  std::optional<std::string> configured;
  std::vector<std::filesystem::path> configs;
  if (dirs.xdg_config_home) configs.push_back(std::filesystem::path(*dirs.xdg_config_home) / "git" / "config");
  else if (dirs.home) configs.push_back(std::filesystem::path(*dirs.home) / ".config" / "git" / "config");
  if (dirs.home) configs.push_back(std::filesystem::path(*dirs.home) / ".gitconfig");
  // Later files overwrite earlier ones, so the order of `configs` is the precedence.
  for (const auto& c : configs)
    if (auto v = config_excludes_file(read_file(c))) configured = v;
  if (configured) {
    // An empty setting means no global file at all; the default locations below are not tried.
    if (configured->empty()) return std::nullopt;
    if (configured->starts_with("~/")) {
      if (!dirs.home) return std::nullopt;
      // Both characters of "~/" are cut off, since joining a path that begins with "/" would
      // replace the home directory.
      return std::filesystem::path(*dirs.home) / configured->substr(2);
    }
    return std::filesystem::path(*configured);
  }
  if (dirs.xdg_config_home) return std::filesystem::path(*dirs.xdg_config_home) / "git" / "ignore";
  if (dirs.home) return std::filesystem::path(*dirs.home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

// ------------------------------------------------------------ Matcher

std::optional<Matcher> Matcher::for_root(const std::filesystem::path& root, const UserDirs& dirs) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  Matcher m;
  // `Rules::match` compares paths as plain text, so the root has to be in canonical form, as every
  // base and tested path is built from it.
  m.root_ = canonical.string();
  // The enclosing repository: the nearest directory (the root included)
  // holding ".git".
  std::optional<std::filesystem::path> top;
  for (auto dir = canonical;; dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / ".git", ec)) {
      top = dir;
      break;
    }
    // The parent of the file-system root is itself, which ends the climb.
    if (dir == dir.parent_path()) break;
  }
  // Collects the directories above the root, nearest first, up to and including the repository's
  // top. For the root "/r/a/b" and the top "/r" these are "/r/a" and "/r". A root that is itself
  // the top has none to add.
  if (!top || *top != canonical) {
    for (auto dir = canonical.parent_path();; dir = dir.parent_path()) {
      Level level{Rules::load(dir / ".ignore", dir.string()), Rules::load(dir / ".gitignore", dir.string())};
      m.parents_.push_back(std::move(level));
      if ((top && dir == *top) || dir == dir.parent_path()) break;
    }
  }
  // Patterns with a slash in info/exclude and the global file are anchored here: at the
  // repository's top, or at the root when there is no repository.
  const std::string base = top ? top->string() : m.root_;
  if (top) {
    if (auto gitdir = common_git_dir(*top)) m.exclude_ = Rules::load(*gitdir / "info" / "exclude", base);
  }
  if (auto global = global_excludes_file(dirs)) m.global_ = Rules::load(*global, base);
  return m;
}

// Directories without ignore files are cached too, as empty rules. The returned reference stays
// valid while more levels are added, because a `std::map` doesn't move its elements;
// `ignored_entry` relies on this when it collects pointers.
const Matcher::Level& Matcher::level(std::string_view rel_dir) {
  auto it = levels_.find(rel_dir);
  if (it != levels_.end()) return it->second;
  const std::string dir = rel_dir.empty() ? root_ : join(root_, rel_dir);
  Level level{Rules::load(std::filesystem::path(dir) / ".ignore", dir),
              Rules::load(std::filesystem::path(dir) / ".gitignore", dir)};
  return levels_.emplace(std::string(rel_dir), std::move(level)).first->second;
}

// Has an effect only before the first query about this directory, as `level` would by then have
// loaded it by path. Storing the level even when both flags are false spares `level` two attempts
// to open files.
void Matcher::load_level(std::string_view rel_dir, int dir_fd, bool has_dot_ignore, bool has_git_ignore) {
  if (levels_.find(rel_dir) != levels_.end()) return;
  const std::string dir = rel_dir.empty() ? root_ : join(root_, rel_dir);
  Level level;
  if (has_dot_ignore) level.dot_ignore = Rules::parse(read_file_at(dir_fd, ".ignore"), dir);
  if (has_git_ignore) level.git_ignore = Rules::parse(read_file_at(dir_fd, ".gitignore"), dir);
  levels_.emplace(std::string(rel_dir), std::move(level));
}

bool Matcher::ignored_entry(std::string_view rel, bool is_dir) {
  const std::string abs = join(root_, rel);
  // The directories holding `rel`, deepest first: inside the root, then above.
  std::vector<const Level*>& chain = chain_;
  // Clearing keeps the capacity, so testing many entries doesn't allocate a new chain for each.
  chain.clear();
  for (std::size_t cut = rel.size();;) {
    // For "a/b/c" the cuts fall at 3 and then 1, giving "a/b" and "a"; the root's own level is
    // added after the loop.
    cut = rel.rfind('/', cut == 0 ? 0 : cut - 1);
    if (cut == std::string_view::npos) break;
    chain.push_back(&level(rel.substr(0, cut)));
    if (cut == 0) break;
  }
  chain.push_back(&level(std::string_view()));
  for (const auto& p : parents_) chain.push_back(&p);
  // The kind of file is the outer loop, so a ".ignore" far up is asked before a ".gitignore" right
  // beside the entry.
  for (auto kind : {&Level::dot_ignore, &Level::git_ignore}) {
    for (const Level* l : chain) {
      Verdict v = (l->*kind).match(abs, is_dir);
      // An `include` also ends the search, so rules further out can't ignore the path again.
      if (v != Verdict::none) return v == Verdict::ignore;
    }
  }
  for (const Rules* r : {&exclude_, &global_}) {
    Verdict v = r->match(abs, is_dir);
    if (v != Verdict::none) return v == Verdict::ignore;
  }
  return false;
}

// Asks about each parent first, from the top down and as a directory: "a", then "a/b", then
// "a/b/c". `walk` gets by with `ignored_entry`, since it doesn't enter ignored directories.
bool Matcher::ignored(std::string_view rel, bool is_dir) {
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (ignored_entry(rel.substr(0, slash), true)) return true;
  }
  return ignored_entry(rel, is_dir);
}

// ------------------------------------------------------------ walk

namespace {

struct Walker {
  Matcher& matcher;
  const WalkOptions& options;
  const std::function<bool(const WalkEntry&)>& visit;

  // Each directory is opened relative to its parent's descriptor, which
  // stays open while its entries are visited (at most one per level), so
  // neither the walk nor a visitor reading the entries walks whole paths.
  // False when the visitor ended the walk.
  bool dir(const std::string& rel, std::size_t depth, int fd) {
    // Takes ownership of `fd`. A directory that could not be opened arrives as -1 and returns
    // true, so the walk goes on with its siblings.
    if (fd < 0) return true;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return true;
    }
    // Closes the stream, and `fd` with it, on every way out, but only after the children that are
    // opened relative to it are done.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    std::vector<std::pair<std::string, WalkEntry::Type>> entries;
    bool has_dot_ignore = false, has_git_ignore = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // The ignore files must be noted before the hidden filter, which would skip them for their
      // leading dot.
      if (name == ".ignore") has_dot_ignore = true;
      else if (name == ".gitignore") has_git_ignore = true;
      if (options.skip_hidden && name.front() == '.') continue;
      WalkEntry::Type type = WalkEntry::Type::other;
      unsigned char t = e->d_type;
      // Some file systems don't report a type in the listing. An entry that can't be examined,
      // perhaps because it has just been removed, is skipped.
      if (t == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (t == DT_REG) type = WalkEntry::Type::file;
      else if (t == DT_DIR) type = WalkEntry::Type::directory;
      else if (t == DT_LNK) type = WalkEntry::Type::symlink;
      entries.emplace_back(std::string(name), type);
    }
    // Must come after the full listing, which shows what ignore files exist, and before the first
    // `ignored_entry` below.
    matcher.load_level(rel, fd, has_dot_ignore, has_git_ignore);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, type] : entries) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      const bool is_dir = type == WalkEntry::Type::directory;
      // An ignored directory is not opened either, so a "!" pattern for something inside it has no
      // effect.
      if (matcher.ignored_entry(child, is_dir)) continue;
      WalkEntry entry{child, name, depth, type, fd};
      if (!visit(entry)) return false;
      // A directory at the maximum depth is still visited, just not entered. `O_NOFOLLOW` makes
      // the open fail if a link has taken the directory's place since the listing.
      if (is_dir && depth < options.max_depth &&
          !this->dir(child, depth + 1,
                     ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
        return false;
    }
    return true;
  }
};

}  // namespace

void walk(Matcher& matcher, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit) {
  // The depth is tested only when descending, so without this line a limit of 0 would still visit
  // the root's children at depth 1.
  if (options.max_depth == 0) return;
  Walker w{matcher, options, visit};
  w.dir(std::string(), 1, ::open(matcher.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace platform::ignore
