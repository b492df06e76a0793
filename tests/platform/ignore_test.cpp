// Ignore rules against git itself: in a scratch repository, every path of a
// table must be ignored exactly when `git check-ignore --no-index` says so.
#include "platform/fs.hpp"
#include "platform/ignore.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace platform::ignore {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces any earlier content. Binary mode writes line ends as
// given, which the CR LF rules below depend on.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Throws on failure because it runs as a member initializer, where a failed ASSERT could not leave
// the test. release() turns off the automatic removal, so the caller has to delete the directory.
fs::path temp() {
  auto d = platform::fs::TempDir::create("tw-ignore-test-");
  if (!d) throw std::runtime_error("temp dir");
  return d->release();
}

// Owns the directory from temp() and deletes it with everything inside at the end of the test.
struct Scratch {
  fs::path dir = temp();
  ~Scratch() {
    // The error_code overload is used because an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(Wildmatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool pathname;
    bool match;
  } cases[] = {
      {"*.c", "a.c", true, true},
      {"*.c", "d/a.c", true, false},
      {"*.c", "d/a.c", false, true},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"**/b", "b", true, true},
      {"**/b", "x/y/b", true, true},
      {"a/**", "a/x/y", true, true},
      {"a/**", "a", true, false},
      {"a**b", "a/b", true, false},
      {"a**b", "axxb", true, true},
      {"[a-c]x", "bx", true, true},
      {"[!a-c]x", "bx", true, false},
      {"[^a-c]x", "dx", true, true},
      {"[]]", "]", true, true},
      {"[[:digit:]]z", "7z", true, true},
      {"[[:digit:]]z", "az", true, false},
      {"[[:nope:]]", "a", true, false},
      {"[abc", "a", true, false},
      {"\\*", "*", true, true},
      {"\\*", "a", true, false},
      {"a?c", "a/c", true, false},
      {"a?c", "a/c", false, true},
      {"[/]", "/", true, false},
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},
      {"**/**/**/**/**/**/x", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match) << c.pattern << " " << c.text;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Runs of "**/" and of single stars once made every star try every split of
// the path again; a match now tries each (pattern position, path position)
// pair about once.
TEST(Wildmatch, StepsStayWithinPatternTimesPath) {
  const std::string ten_dirs = "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/file.txt";
  const std::string seven_dirs = "d0/d1/d2/d3/d4/d5/d6/x";
  struct Case {
    std::string pattern;
    std::string text;
    bool pathname;
    bool match;
  } cases[] = {
      {repeat("**/", 40) + "x", ten_dirs, true, false},
      {repeat("**/", 60) + "x", ten_dirs, true, false},
      {repeat("**/", 40) + "x", seven_dirs, true, true},
      {repeat("**/", 60) + "file.txt", ten_dirs, true, true},
      {repeat("**/", 40) + "d9/*.txt", ten_dirs, true, true},
      {repeat("**/", 40) + "d9/*.c", ten_dirs, true, false},
      {repeat("**/a/", 20) + "x", repeat("a/", 30) + "y", true, false},
      {repeat("*a", 30) + "b", std::string(60, 'a'), true, false},
      {repeat("*a", 30) + "b", std::string(60, 'a'), false, false},
      {repeat("*/", 30) + "x", ten_dirs, false, false},
  };
  for (const auto& c : cases) {
    std::size_t steps = 0;
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname, steps), c.match) << c.pattern << " " << c.text;
    // In the first row the pattern has 40 * 3 + 1 = 121 characters and the path 38, so at most
    // 4598 steps are allowed. Counting steps instead of measuring time keeps the result the same
    // on any machine.
    EXPECT_LE(steps, c.pattern.size() * c.text.size()) << c.pattern << " " << c.text;
    // steps starts at 0, so a matcher that did not count at all would pass the limit above; this
    // check catches that.
    EXPECT_GT(steps, 0u);
  }
}

// Section and key names ignore case, a subsection such as [core "sub"] does not count as [core],
// and the last value wins. Quotes and trailing comments are stripped and escapes are resolved. A
// key without a value counts as not set.
TEST(GitConfig, ExcludesFileValue) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {"[core]\n\texcludesFile = ~/ign\n", "~/ign"},
      {"[Core]\nEXCLUDESFILE=\"/a b/x\" # note\n", "/a b/x"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n[core] excludesfile = /yes ; c\n", "/yes"},
      {"[core]\nexcludesfile = /first\nexcludesfile = /second\n", "/second"},
      {"[core]\nexcludesfile = a\\\\b\\tc\n", "a\\b\tc"},
      {"[core]\nexcludesfile\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config_excludes_file(c.text), c.value) << c.text;
}

TEST(Matcher, AgreesWithGitCheckIgnore) {
  Scratch s;
  const fs::path repo = s.dir / "repo", home = s.dir / "home";
  fs::create_directories(home);
  // Runs git inside the scratch repository, with optional text on its standard input. The repo
  // folder must exist first, as it is the working directory.
  auto git = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    tw_test::RunRequest req;
    req.program = "git";
    req.args = std::move(args);
    req.cwd = repo.string();
    // The scratch home supplies the user's ignore files and the system configuration is switched
    // off, so the machine's own git settings cannot change the answers.
    req.env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
    // These would point git to another configuration, repository or work tree if the calling
    // environment had them set.
    req.env_remove = {"XDG_CONFIG_HOME", "GIT_DIR", "GIT_WORK_TREE"};
    req.stdin_text = std::move(input);
    return tw_test::run(req);
  };
  fs::create_directories(repo);
  ASSERT_EQ(git({"init", "-q"}).exit_code, 0);
  put(repo / ".gitignore",
      "# a comment\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/anchored.txt\n"
      "docs/**/*.tmp\n"
      "**/cache\n"
      "a?c.txt\n"
      "[abc]x.dat\n"
      "[!0-9]y.dat\n"
      "\\#hash.txt\n"
      "\\!bang.txt\n"
      "trailing\\ \n"
      "spaces   \n"
      "dironly/\n"
      "foo/bar\n"
      "logs/**\n"
      "[[:upper:]]*.up\n");
  // Rules of a nested file apply from its own folder down and override those above. "/local"
  // covers sub/local but not local, and "!important.log" takes back the "*.log" of the root for
  // this folder.
  put(repo / "sub/.gitignore", "!important.log\n*.bak\n/local\nnested/\n");
  // Written on Windows: every line ends in CR LF, which git reads as LF.
  put(repo / "crlf/.gitignore", "*.tmpl\r\nout-dir/\r\nsp   \r\nesc\\ \r\n\r\n#note\r\n/rooted\r\n!keep.tmpl\r\n");
  put(repo / ".git/info/exclude", "from-info.txt\n");
  // The default place of the user's global ignore file. It ranks below the repository's own files.
  put(home / ".config/git/ignore", "*.glob\n!keep.glob\n");

  struct Entry {
    std::string path;
    // Patterns ending in a slash match directories only, so the type decides: "d2/dironly" is a
    // folder and is ignored, while the file "dironly" is not.
    bool dir;
  } entries[] = {
      {"a.log", false},         {"keep.log", false},      {"sub/x.log", false},      {"sub/important.log", false},
      {"build", true},          {"build/x.txt", false},   {"build/keep.log", false}, {"src/build", true},
      {"src/build/y.c", false}, {"build.txt", false},     {"anchored.txt", false},   {"src/anchored.txt", false},
      {"docs/a/b/c.tmp", false}, {"docs/c.tmp", false},   {"x.tmp", false},          {"cache", true},
      {"deep/er/cache", false}, {"abc.txt", false},       {"a/c.txt", false},        {"ax.dat", false},
      {"dx.dat", false},        {"zy.dat", false},        {"5y.dat", false},         {"#hash.txt", false},
      {"!bang.txt", false},     {"trailing ", false},     {"trailing", false},       {"spaces", false},
      {"dironly", false},       {"d2/dironly", true},     {"foo/bar", false},        {"x/foo/bar", false},
      {"logs/a/b", false},      {"logs", true},           {"sub/local", false},      {"local", false},
      {"sub/q.bak", false},     {"q.bak", false},         {"sub/nested", true},      {"nested", true},
      {"from-info.txt", false}, {"sub/from-info.txt", false}, {"z.glob", false},     {"sub/z.glob", false},
      {"keep.glob", false},     {"Big.up", false},        {"small.up", false},
      {"crlf/a.tmpl", false},   {"crlf/keep.tmpl", false}, {"crlf/out-dir", true},   {"crlf/deep/out-dir", true},
      {"crlf/sp", false},       {"crlf/esc ", false},     {"crlf/esc", false},       {"crlf/rooted", false},
      {"crlf/#note", false},
  };
  std::string input;
  for (const auto& e : entries) {
    // The paths are really created because git looks up on disk whether each one is a directory;
    // the input lines carry no trailing slash to tell it.
    if (e.dir) fs::create_directories(repo / e.path);
    else put(repo / e.path, "x\n");
    input += e.path + "\n";
  }
  auto r = git({"check-ignore", "--no-index", "--stdin"}, input);
  // check-ignore exits with 0 if at least one path is ignored and 1 if none is; other codes are
  // errors.
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
  std::set<std::string> by_git;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) by_git.insert(line);
  // An empty answer from git would agree with a matcher that ignores nothing, so it must not count
  // as agreement.
  ASSERT_FALSE(by_git.empty());

  // The same home that git gets through HOME, so both sides read the same global rules.
  UserDirs dirs{home.string(), std::nullopt};
  auto m = Matcher::for_root(repo, dirs);
  ASSERT_TRUE(m);
  for (const auto& e : entries)
    EXPECT_EQ(m->ignored(e.path, e.dir), by_git.count(e.path) == 1) << e.path;

  // Rooted in a subdirectory, the repository's rules above it still apply.
  auto sub = Matcher::for_root(repo / "sub", dirs);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->ignored("x.log", false));
  EXPECT_FALSE(sub->ignored("important.log", false));
  EXPECT_TRUE(sub->ignored("from-info.txt", false));
  EXPECT_TRUE(sub->ignored("z.glob", false));
  EXPECT_TRUE(sub->ignored("local", false));

  // core.excludesFile in ~/.gitconfig replaces the default global file.
  put(home / ".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n");
  put(home / "my-ignore", "*.mine\n");
  put(repo / "a.mine", "x\n");
  // Built anew after the configuration changed, so that the new rules are the ones it loads.
  auto again = Matcher::for_root(repo, dirs);
  ASSERT_TRUE(again);
  auto check = git({"check-ignore", "--no-index", "--stdin"}, "a.mine\nz.glob\n");
  // Git no longer lists z.glob, since the default global file with "*.glob" is not read once
  // core.excludesFile is set. The matcher has to agree on both paths.
  EXPECT_EQ(check.out, "a.mine\n");
  EXPECT_TRUE(again->ignored("a.mine", false));
  EXPECT_FALSE(again->ignored("z.glob", false));
}

// No repository is initialised here, yet the rules in .gitignore still apply. Entries come sorted,
// a folder before its contents, and names beginning with a dot are left out.
TEST(Walk, SortedPreOrderWithoutIgnoredOrHidden) {
  Scratch s;
  const fs::path r = s.dir / "r";
  put(r / ".gitignore", "out/\n");
  put(r / "b/z", "");
  put(r / "b/a", "");
  put(r / "a", "");
  put(r / "out/x", "");
  put(r / ".hidden/y", "");
  // A link to a folder is reported as an entry of its own and not entered: the expected list has
  // c-link but no c-link/a.
  fs::create_symlink(r / "b", r / "c-link");
  auto m = Matcher::for_root(r, UserDirs{s.dir.string(), std::nullopt});
  ASSERT_TRUE(m);
  std::vector<std::string> seen;
  WalkOptions options;
  walk(*m, options, [&](const WalkEntry& e) {
    // Packs path, depth and link type into one string, so that a single comparison covers them
    // all: "b/a@2" lies one level below "b@1".
    seen.push_back(e.rel + "@" + std::to_string(e.depth) + (e.type == WalkEntry::Type::symlink ? "L" : ""));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a@1", "b@1", "b/a@2", "b/z@2", "c-link@1L"}));
  options.max_depth = 1;
  seen.clear();
  walk(*m, options, [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    // Returning false ends the whole walk, not just the descent into "b". The depth limit of 1
    // already hides b's contents, and c-link, which would come next, is missing from the result.
    return e.rel != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace platform::ignore
