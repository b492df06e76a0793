#pragma once
// Ignore rules as git writes them (.gitignore, .ignore, the repository's
// info/exclude and the user's global excludes file) and a sorted directory
// walker that honours them.
//
// Precedence follows git: for one path, the deepest directory whose file has
// a matching pattern decides (its last matching pattern; "!" re-includes),
// then info/exclude, then the global excludes file. A match in any ".ignore"
// file wins over the ".gitignore" files. A path inside an ignored directory
// is ignored. The rules apply whether or not the tree is inside a git
// repository; inside one, parent directories are read up to its top, outside
// up to the file-system root.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ignore {

// git's wildcard match. With `pathname`, "*", "?" and classes never match
// "/", and "**" between slashes (or at either end) matches any number of
// directories; without it "*" matches anything. Classes: "[a-z]", "[!x]",
// "[^x]", "[[:alpha:]]"; "\" escapes the next character.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);
// The same, adding to `steps` how many (pattern position, text position)
// pairs it tried: at most (pattern length + 1) x (text length + 1).
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname, std::size_t& steps);

enum class Verdict { none, ignore, include };

// The patterns of one ignore file, relative to the directory `base` (an
// absolute path without a trailing slash, "/" for the root).
class Rules {
 public:
  Rules() = default;
  static Rules parse(std::string_view text, std::string base);
  // Reads `file`; no rules when it is missing or unreadable.
  static Rules load(const std::filesystem::path& file, std::string base);

  // The last pattern that matches `abs` (an absolute path below base).
  Verdict match(std::string_view abs, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/" inside: matched against the last component
  };
  std::string base_;
  std::vector<Pattern> patterns_;
};

// Where the user's configuration lives (for the global excludes file).
struct UserDirs {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  static UserDirs from_environment();
};

// The global excludes file: core.excludesFile from the user's git
// configuration ($XDG_CONFIG_HOME/git/config, then ~/.gitconfig; the later
// wins), else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
std::optional<std::filesystem::path> global_excludes_file(const UserDirs& dirs);

// The value of core.excludesFile in one git configuration text, if set.
std::optional<std::string> config_excludes_file(std::string_view config_text);

// The rules that apply below one directory (the root of a walk).
class Matcher {
 public:
  // `root` must exist; it is made absolute and canonical.
  static std::optional<Matcher> for_root(const std::filesystem::path& root, const UserDirs& dirs);

  const std::string& root() const { return root_; }
  // Whether `rel` (a "/"-separated path below the root) is ignored by the
  // rules of its own directories, without looking at its parents.
  bool ignored_entry(std::string_view rel, bool is_dir);
  // The same, but a path inside an ignored directory is ignored too (what
  // git check-ignore reports).
  bool ignored(std::string_view rel, bool is_dir);
  // Reads the rules of root/rel_dir through its open descriptor, only the
  // ignore files its listing showed, unless they are loaded already.
  void load_level(std::string_view rel_dir, int dir_fd, bool has_dot_ignore, bool has_git_ignore);

 private:
  struct Level {
    Rules dot_ignore;
    Rules git_ignore;
  };
  const Level& level(std::string_view rel_dir);  // rules of root/rel_dir, loaded once

  std::string root_;
  std::vector<Level> parents_;                 // above the root, nearest first
  std::map<std::string, Level, std::less<>> levels_;  // inside, by path relative to the root
  std::vector<const Level*> chain_;            // scratch of ignored_entry
  Rules exclude_;                              // info/exclude
  Rules global_;                               // global excludes file
};

struct WalkEntry {
  enum class Type { file, directory, symlink, other };
  std::string rel;           // path relative to the root, "/"-separated
  std::string_view name;     // last component (valid while the visitor runs)
  std::size_t depth = 0;     // 1 for the root's children
  Type type = Type::other;   // the entry's own type (links not followed)
  int dir_fd = -1;           // the directory holding it (open while the visitor runs)
};

struct WalkOptions {
  std::size_t max_depth = 50;  // entries deeper than this are not visited
  bool skip_hidden = true;     // names starting with "."
};

// Pre-order walk below the matcher's root (not visited itself): the entries of each
// directory sorted by name in byte order, hidden and ignored entries left
// out, links not followed, unreadable directories skipped. The visitor
// returns false to end the walk.
void walk(Matcher& matcher, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit);

}  // namespace platform::ignore
