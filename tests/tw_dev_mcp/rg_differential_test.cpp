// The built-in rg search beside ripgrep itself, over one generated tree that
// holds what trips a search up: Latin-1 lines, files holding NUL (early, and
// after ripgrep's first 64 KiB read), Greek and Turkish case pairs, the
// Kelvin sign, CRLF lines, nested folders. Each case runs the built-in
// in-process and ripgrep with one thread and the flags that give its output
// the built-in's form; both must print the same lines per file (the two
// walks visit folders in different orders) and exit alike. The few cases
// where they differ by design are listed with their reason. A seeded
// generator then draws random folders, patterns (Unicode classes, anchors,
// nested classes and set operations), globs (negated, braces), long lines
// and standard input: the built-in prints what ripgrep prints, or refuses
// with exit 2 naming what it does not take.
#include "support/subprocess.hpp"
#include "test_util.hpp"
#include "tw_dev_mcp/search/rg.hpp"

#include <unistd.h>

#include <map>
#include <random>
#include <sstream>

namespace tw_dev_mcp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRipgrep = "/usr/bin/rg";

class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(old_); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  fs::path old_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The built-in in-process; `input`, when given, is its standard input (a
// pipe holding the text).
Outcome builtin_search(const fs::path& root, const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt) {
  WorkingDir cwd(root);
  char* buf = nullptr;
  char* ebuf = nullptr;
  std::size_t len = 0, elen = 0;
  std::FILE* out = open_memstream(&buf, &len);
  std::FILE* err = open_memstream(&ebuf, &elen);
  int fds[2] = {-1, -1};
  if (input) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_LT(input->size(), 60'000u);  // fits the pipe: written before the search reads
    EXPECT_EQ(::write(fds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
    ::close(fds[1]);
  }
  Outcome o;
  o.status = rg::run_fallback(args, out, err, fds[0]);
  if (fds[0] >= 0) ::close(fds[0]);
  std::fclose(out);
  std::fclose(err);
  o.out.assign(buf, len);
  o.err.assign(ebuf, elen);
  std::free(buf);
  std::free(ebuf);
  return o;
}

Outcome ripgrep_search(const fs::path& root, const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt) {
  tw_test::RunRequest req;
  req.program = kRipgrep;
  // One thread; no ignore files, no config; the path on every line (a
  // file's: standard input alone has none); no group separator and ":"
  // after context lines too, as the built-in prints them; long lines cut
  // as the built-in cuts them.
  req.args = {"-j1", "--no-ignore", "--no-config", "--color=never", "--no-heading", "--no-context-separator",
              "--field-context-separator=:", "-M", std::to_string(rg::kLongestShownLine), "--max-columns-preview"};
  if (!input) req.args.push_back("-H");
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.cwd = root.string();
  req.stdin_text = input;
  auto r = tw_test::run(req);
  Outcome o;
  o.status = r.exit_code.value_or(-1);
  o.out = r.out;
  o.err = r.err;
  return o;
}

// The output's lines grouped by the file they name (text up to the first
// ":"), in order within each file.
std::map<std::string, std::vector<std::string>> by_file(const std::string& out) {
  std::map<std::string, std::vector<std::string>> files;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) files[line.substr(0, line.find(':'))].push_back(line);
  return files;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

class RgDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRipgrep, X_OK) != 0) GTEST_SKIP() << "ripgrep is not installed at " << kRipgrep;
    const fs::path t = dir.path();
    auto put = [&](const fs::path& rel, std::string_view data) {
      fs::create_directories((t / rel).parent_path());
      testing::write_file(t / rel, data);
    };
    put("latin1.txt", "caf\xe9 needle\nplain needle\nna\xefve alpha\n");
    put("nul_early.bin", std::string_view("foo\0bar\nneedle\n", 15));
    std::string late = "needle first\n";
    for (int i = 0; i < 6000; ++i) late += "filler line\n";
    late += std::string_view("x\0y\n", 4);
    late += "needle after\n";
    put("nul_late.dat", late);
    put("greek.txt", "\xce\x9f\xce\x94\xce\x9f\xce\xa3\n\xce\xbf\xce\xb4\xce\xbf\xcf\x82\n\xcf\x83\xce\xaf\xce\xb3\xce\xbc\xce\xb1\n");
    put("turkish.txt", "\xc4\xb0stanbul\n\xc4\xb1s\xc4\xb1k\nISIK\nistanbul\n");
    put("kelvin.txt", "300 \xe2\x84\xaa\nlong \xc5\xbf here\n");
    put("crlf.txt", "needle one\r\nalpha two\r\nend\r\n");
    put("sub/code.c", "int alpha = 1;\nint beta = 2;\n// needle\nreturn alpha+beta;\n");
    std::string notes;
    for (int i = 1; i <= 12; ++i) notes += "line " + std::to_string(i) + (i == 1 || i == 4 || i == 10 ? " hit" : "") + "\n";
    put("sub/deeper/notes.md", notes);
    put("words.txt", "caf\xc3\xa9 x\n");
  }

  platform::fs::TempDir dir = testing::temp_dir();
};

TEST_F(RgDifferential, SameOutputAsRipgrep) {
  const std::vector<std::vector<std::string>> cases = {
      // literals and regular expressions over the whole tree
      {"needle", "."},
      {"-n", "needle", "."},
      {"-l", "needle", "."},
      {"-n", "alpha|beta", "sub"},
      {"-n", "^int [a-z]+ = [0-9];$", "."},
      {"-n", "-F", "alpha+beta", "."},
      {"-n", "al.ha", "."},
      {"nothing-matches-this", "."},
      // Latin-1 lines, matched and printed byte for byte
      {"-n", "caf", "."},
      {"-n", "-i", "NA.VE", "latin1.txt"},
      // case folding: Greek sigmas, Turkish i, Kelvin sign and long s
      {"-i", "\xcf\x83", "."},
      {"-i", "-n", "\xcf\x82", "greek.txt"},
      {"-i", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "."},
      {"-i", "istanbul", "."},
      {"-i", "\xc4\xb0STANBUL", "."},
      {"-i", "isik", "."},
      {"-i", "\xc4\xb1s\xc4\xb1k", "."},
      {"-i", "-F", "300 k", "."},
      {"-i", "LONG S", "kelvin.txt"},
      // Unicode classes, line anchors, nested classes and set operations
      {"-n", "caf\\w", "words.txt"},
      {"-n", "\\bneedle\\b|caf\\b", "."},
      {"-n", "\\Beed|af\\B|\\B\\W", "words.txt", "latin1.txt", "greek.txt"},
      {"-n", "-i", "\\b\\p{L}+\\b$", "greek.txt", "turkish.txt", "words.txt", "kelvin.txt"},
      {"-n", "\\Aneedle", "."},
      {"-n", "needle\\z", "."},
      {"-n", "^[a-z&&[^aeiou]]+ ", "."},
      {"-n", "[[:alpha:]--[a-m]]{4}", "."},
      {"-i", "-n", "[^\\s\\d]\\p{Ll}\\W", "kelvin.txt", "words.txt", "latin1.txt"},
      {"-n", "[^\\s\\d]\\p{Lu}\\W", "."},
      {"-i", "-n", "[[:^alpha:]]k", "."},
      {"-n", "\\d++|e+*", "sub"},
      // globs that leave out and that alternate
      {"-g", "!*.txt", "needle", "."},
      {"-g", "*.{c,md}", "hit|alpha", "."},
      // CRLF lines keep their "\r"; "$" is before "\n" only
      {"-n", "two\\r$", "crlf.txt"},
      {"-n", "end$", "crlf.txt"},
      {"-n", "needle", "crlf.txt"},
      // context, globs, files with matches
      {"-n", "-C", "2", "hit", "."},
      {"-C", "1", "hit", "sub/deeper/notes.md"},
      {"-g", "*.txt", "needle", "."},
      {"-l", "-g", "*.c", "alpha", "."},
      {"-l", "-i", "NEEDLE", "."},
      // files holding NUL: named, in a folder, and among other paths
      {"needle", "nul_early.bin"},
      {"-l", "needle", "nul_early.bin"},
      {"foo", "nul_early.bin"},
      {"needle", "nul_late.dat"},
      {"-n", "needle", "nul_late.dat", "sub"},
      {"-l", "needle", "nul_late.dat", "sub"},
  };
  for (const auto& args : cases) {
    auto ours = builtin_search(dir.path(), args);
    auto theirs = ripgrep_search(dir.path(), args);
    EXPECT_EQ(ours.status, theirs.status) << joined(args);
    EXPECT_EQ(by_file(ours.out), by_file(theirs.out)) << joined(args) << "\nbuilt-in:\n"
                                                      << ours.out << "ripgrep:\n"
                                                      << theirs.out;
  }
}

// Where the two differ by design; each must still differ as stated, so a
// change on either side is seen here.
TEST_F(RgDifferential, ListedDifferences) {
  fs::create_directories(dir.path() / "sub/build");
  testing::write_file(dir.path() / "sub/build/out.txt", "needle in build\n");
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"-c", "needle", "."}, "the built-in takes only the options the shell tool advertises; -c is refused (exit 2)"},
      {{"needle"}, "without a path ripgrep prints paths without \"./\"; the built-in joins the default path \".\""},
      {{"needle", "sub"}, "the built-in never enters build, dist, target or node_modules folders"},
      {{"-l", "-g", "*.txt", "-g", "!l*.txt", "needle", "."},
       "the last glob that matches decides, as ripgrep documents; ripgrep 13 lets an earlier \"*.ext\" glob win"},
      {{"-C", "1", "needle", "nul_early.bin"},
       "ripgrep 13 stops at a context line of a named binary file before the match, prints nothing and exits 1; "
       "the built-in reports the match"},
  };
  for (const auto& c : cases) {
    auto ours = builtin_search(dir.path(), c.args);
    auto theirs = ripgrep_search(dir.path(), c.args);
    EXPECT_TRUE(ours.status != theirs.status || by_file(ours.out) != by_file(theirs.out))
        << joined(c.args) << ": no longer differs (" << c.reason << ")";
  }
}


// ------------------------------------------------------------ random cases

// Draws folders, patterns, flags, globs and standard input from a fixed seed.
class CaseMaker {
 public:
  explicit CaseMaker(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string line() {
    static const char* const kWords[] = {
        "foo", "bar", "Foo", "fix", "ERROR", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",  // привет
        "\xd0\xbc\xd0\xb8\xd1\x80", "\xc3\xa9" "foo", "na\xc3\xafve", "\xe2\x92\xb6",              // мир éfoo naïve Ⓐ
        "\xd9\xa3\xd9\xa4", "42", "x9", "_id", "abc", "xyz", "\xce\x9f\xce\x94\xce\x9f\xce\xa3",   // ٣٤ ΟΔΟΣ
        "\xcf\x83", "\xe2\x84\xaa", "stra\xc3\x9f" "e", "a.b", "(x)", "[y]", "end", "k", "S"};
    static const char* const kGaps[] = {" ", "", "\xc2\xa0", "\t", "_", "-", "  ", "\xe3\x80\x80"};
    // A minified line, at most two a folder (the built-in caps its output
    // where ripgrep prints everything).
    if (long_lines_ < 2 && chance(4)) {
      ++long_lines_;
      return "foo" + std::string(2000 + below(2000), 'x') + "bar";
    }
    std::string l;
    const std::size_t n = 1 + below(4);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) l += pick(kGaps);
      l += pick(kWords);
    }
    return l;
  }

  std::string text() {
    std::string t;
    const std::size_t n = 1 + below(7);
    for (std::size_t k = 0; k < n; ++k) t += line() + "\n";
    return t;
  }

  void tree(const fs::path& root) {
    static const char* const kDirs[] = {"", "src/", "src/deep/", "ui/", "docs/", ".hid/"};
    static const char* const kNames[] = {"a", "b", "main", "app", "notes", "x1", ".h"};
    static const char* const kExts[] = {".js", ".min.js", ".ts", ".tsx", ".txt", ".md", ".c"};
    long_lines_ = 0;
    const std::size_t n = 4 + below(5);
    for (std::size_t k = 0; k < n; ++k) {
      const fs::path p = root / (std::string(pick(kDirs)) + pick(kNames) + pick(kExts));
      fs::create_directories(p.parent_path());
      std::string t = text();
      if (chance(15)) t.pop_back();  // a last line without a line break
      testing::write_file(p, t);
    }
  }

  std::string atom() {
    static const char* const kAtoms[] = {
        "foo", "bar", "fix", "\xd0\xb5\xd1\x82", "\\w+", "\\w", "\\d+", "\\d", "\\s", "\\S+", "\\W", "\\D", ".",
        "[a-z&&[^aeiou]]", "[a[bc]]", "[[:alpha:]]", "[^\\d\\s]", "[\\w--\\d]", "\\p{L}", "\\p{Lu}", "\\pN",
        "\\p{Greek}", "\\bfoo", "\\b", "\\B", "[x-z~~y]", "[^a-f]", "\\u043f", "\\x{3a3}", "(?i:foo)", "(foo|x9)", "[[:^alpha:]]",
        "\\.", "\\(x\\)", "[\\p{Ll}--[a-z]]", "[^[^a-c]]", "[0-9&&[^4]]", "k", "s", "\\p{Nd}", "[\\s&&\\d]",
        "[^\\W\\d]", "(?i)x", "[\\x00-\\x7f]", "[[:word:]]+", "a{0}", "(?s).", "(?U)o+", "\\A\\z", "[\\u00e9-\\u00ff]",
        "\\P{L}", "[\\PL\\d]", "[^\\pL]", "\\p{Zs}", "\\p{Any}", "(?P<n>ERROR)", "[-a]", "[]x]", "\\x41"};
    static const char* const kQuants[] = {"", "", "", "+", "*", "?", "{1,2}", "{2}"};
    std::string a = pick(kAtoms);
    return a + pick(kQuants);
  }

  std::string pattern() {
    std::string p;
    if (chance(20)) p += chance(50) ? "^" : "\\A";
    const std::size_t n = 1 + below(3);
    for (std::size_t k = 0; k < n; ++k) p += atom();
    if (chance(20)) p += chance(50) ? "$" : "\\z";
    if (chance(10)) p = "(?:" + p + ")|" + atom();
    return p;
  }

  std::vector<std::string> globs() {
    static const char* const kGlobs[] = {"*.js", "!*.min.js", "*.{ts,tsx}", "src/*", "src/**", "**/deep/*",
                                         "[!a]*", "{a,b}*", "*.{js}", "*.md", "!src", "!*.txt", "*", "!deep/",
                                         "/app*", "ui/*.ts", "*.[ct]*",
                                         "**", "*/*.js", "src/*/", "!/src", "{ui,src}/*", "**/*.c", "!.h*", "a.*"};
    std::vector<std::string> out;
    if (chance(30)) out.push_back(pick(kGlobs));
    if (chance(5)) {
      out.push_back("*.md");
      out.push_back("*.c");
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  int long_lines_ = 0;
};

TEST(RgDifferentialRandom, GeneratedCasesMatchRipgrep) {
  if (::access(kRipgrep, X_OK) != 0) GTEST_SKIP() << "ripgrep is not installed at " << kRipgrep;
  CaseMaker make(20261217);
  constexpr int kTrees = 30;
  constexpr int kCasesPerTree = 10;
  for (int t = 0; t < kTrees; ++t) {
    auto dir = testing::temp_dir();
    make.tree(dir.path());
    for (int c = 0; c < kCasesPerTree; ++c) {
      std::vector<std::string> args;
      if (make.chance(50)) args.push_back("-n");
      if (make.chance(25)) args.push_back("-i");
      if (make.chance(12)) args.push_back("-l");
      else if (make.chance(10)) args.insert(args.end(), {"-C", "1"});
      for (const auto& g : make.globs()) args.insert(args.end(), {"-g", g});
      std::string pattern = make.pattern();
      if (make.chance(5)) {
        args.push_back("-F");
        pattern = make.line().substr(0, 6);
      }
      args.push_back(pattern);
      std::optional<std::string> input;
      if (make.chance(12)) input = make.text();
      else args.push_back(".");
      const std::string name = "tree " + std::to_string(t) + " case " + std::to_string(c) + ": " + joined(args);
      auto ours = builtin_search(dir.path(), args, input);
      auto theirs = ripgrep_search(dir.path(), args, input);
      if (ours.status == 2 && theirs.status != 2) {
        // Refused: the message names what the built-in does not take.
        EXPECT_NE(ours.err.find("rg (fallback): the built-in search does not take "), std::string::npos)
            << name << "\n" << ours.err;
        continue;
      }
      EXPECT_EQ(ours.status, theirs.status) << name << "\nbuilt-in: " << ours.err << "ripgrep: " << theirs.err;
      EXPECT_EQ(by_file(ours.out), by_file(theirs.out))
          << name << "\nbuilt-in:\n" << ours.out.substr(0, 3000) << "ripgrep:\n" << theirs.out.substr(0, 3000);
    }
  }
}

}  // namespace
}  // namespace tw_dev_mcp
