// The built-in rg search and the tree listing, run in-process on scratch trees.
#include "test_util.hpp"
#include "tw_dev_mcp/search/find.hpp"
#include "tw_dev_mcp/search/glob.hpp"
#include "tw_dev_mcp/search/matcher.hpp"
#include "tw_dev_mcp/search/rg.hpp"
#include "tw_dev_mcp/search/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace tw_dev_mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::write_file;

struct Captured {
  int status = -1;
  std::string out, err;
};

// Runs `f(out, err)` with both streams captured in memory.
template <class F>
Captured capture(F f) {
  char* ob = nullptr;
  char* eb = nullptr;
  std::size_t on = 0, en = 0;
  std::FILE* out = open_memstream(&ob, &on);
  std::FILE* err = open_memstream(&eb, &en);
  Captured c;
  c.status = f(out, err);
  std::fclose(out);
  std::fclose(err);
  c.out.assign(ob, on);
  c.err.assign(eb, en);
  std::free(ob);
  std::free(eb);
  return c;
}

Captured rg(std::vector<std::string> args) {
  return capture([&](std::FILE* o, std::FILE* e) { return rg::run_fallback(args, o, e); });
}

Captured tree_run(std::vector<std::string> args) {
  return capture([&](std::FILE* o, std::FILE* e) { return tree::run(args, o, e); });
}

// A file opened for reading for the life of the object.
struct FileFd {
  explicit FileFd(const char* path) : fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~FileFd() {
    if (fd >= 0) ::close(fd);
  }
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  int fd;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  write_file(p, data);
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// ------------------------------------------------------------ find

// The tools' substring search answers exactly as std::string_view::find:
// a table of edge cases, then random texts over a two-letter alphabet (many
// overlapping near misses) at every start position.
TEST(Find, AgreesWithStringFind) {
  struct Case {
    std::string_view text, needle;
    std::size_t from;
  };
  const Case cases[] = {
      {"", "", 0},       {"abc", "", 0},     {"abc", "", 3},      {"abc", "", 4},    {"abc", "c", 3},
      {"abc", "abcd", 0}, {"aaa", "aa", 1},   {"aaa", "aa", 2},    {"abab", "bab", 0}, {"ab\nab", "b\na", 0},
      {"xyz", "xyz", 0},  {"xyz", "xyz", 1},  {"a\0b"sv, "\0"sv, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find::first(c.text, c.needle, c.from), c.text.find(c.needle, c.from))
        << '"' << c.text << "\" \"" << c.needle << "\" " << c.from;
  }
  std::mt19937 rng(7);
  auto word = [&](std::size_t max) {
    std::string s(rng() % (max + 1), 'a');
    for (char& ch : s) ch = rng() % 4 == 0 ? 'b' : 'a';
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    // Long needles too: glibc switches algorithms above 256 bytes.
    std::string text = word(round % 10 == 0 ? 2000 : 40);
    const std::string needle = word(round % 10 == 0 ? 400 : 6);
    if (round % 3 == 0) text.insert(rng() % (text.size() + 1), needle);
    for (std::size_t from = 0; from <= text.size() + 1; from += round % 10 == 0 ? 97 : 1) {
      ASSERT_EQ(find::first(text, needle, from), std::string_view(text).find(needle, from))
          << text << " / " << needle << " / " << from;
    }
  }
}

// ------------------------------------------------------------ matcher

// The search over a whole buffer finds the same first line as a test of
// each line in turn, and a literal matches a line exactly when the line
// holds it (under -i, both lower-cased): random lines over
// a small alphabet (letters in both cases, "_", line breaks, CR), literals
// and patterns of every kind, long enough for the sixteen-place scan.
TEST(Matcher, WholeBufferAgreesWithLineByLine) {
  std::mt19937 rng(11);
  const std::string alphabet = "abAB_x\r";
  auto text_of = [&](std::size_t len) {
    std::string t;
    for (std::size_t i = 0; i < len; ++i) t += rng() % 9 == 0 ? '\n' : alphabet[rng() % alphabet.size()];
    return t;
  };
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const std::vector<std::string> regexes = {"a.b", "^ab", "b$", "(a|B)_", "[^a]b", "a\\s*b", "x?", "^$", "\\r$"};
  for (int round = 0; round < 4000; ++round) {
    const std::string text = text_of(rng() % (round % 7 == 0 ? 400 : 60));
    const int kind = round % 4;
    std::string pattern = kind == 3 ? regexes[rng() % regexes.size()] : text_of(1 + rng() % 4);
    if (kind != 3) std::erase(pattern, '\n');
    const bool fixed = kind != 3;
    const bool ignore_case = kind == 1 || kind == 2;
    auto m = matcher::Matcher::make(pattern, fixed, ignore_case);
    ASSERT_TRUE(m.has_value()) << pattern << ": " << m.error();
    // Line by line: the offset of the first matching line.
    std::size_t expected = matcher::npos;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t nl = text.find('\n', start);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      const std::string_view line(text.data() + start, end - start);
      const bool hit = m->matches(line);
      if (ignore_case && fixed) {
        ASSERT_EQ(hit, lower(std::string(line)).find(lower(pattern)) != std::string::npos) << line << " / " << pattern;
      }
      if (!ignore_case && fixed) {
        ASSERT_EQ(hit, line.find(pattern) != std::string::npos) << line << " / " << pattern;
      }
      if (hit) {
        expected = start;
        break;
      }
      start = end + 1;
    }
    ASSERT_EQ(m->first_line(text), expected) << "pattern " << pattern << " kind " << kind << " in\n" << text;
  }
}

// ------------------------------------------------------------ rg

TEST(RgFallback, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-g"}, "rg (fallback): missing value for -g\n"},
      {{"foo", "--glob"}, "rg (fallback): missing value for -g\n"},
      {{"-C"}, "rg (fallback): missing value for -C\n"},
      {{"-C", "x"}, "rg (fallback): bad -C value: x\n"},
      {{"-C", "-3"}, "rg (fallback): bad -C value: -3\n"},
      {{"-C", "+"}, "rg (fallback): bad -C value: +\n"},
      {{"-C", "18446744073709551616"}, "rg (fallback): bad -C value: 18446744073709551616\n"},
      {{"-w", "foo"}, "rg (fallback): unsupported flag (fallback rg): -w\n"},
      {{"-in", "foo"}, "rg (fallback): unsupported flag (fallback rg): -in\n"},
      {{"-C3", "foo"}, "rg (fallback): unsupported flag (fallback rg): -C3\n"},
      {{"--context=3", "foo"}, "rg (fallback): unsupported flag (fallback rg): --context=3\n"},
      // Parsing stops at the first error.
      {{"-x", "-g"}, "rg (fallback): unsupported flag (fallback rg): -x\n"},
      {{}, "rg (fallback): missing PATTERN\n"},
      {{"-n", "-i"}, "rg (fallback): missing PATTERN\n"},
  };
  for (const auto& c : cases) {
    auto r = rg(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RgFallback, ArgumentParsing) {
  struct Case {
    std::vector<std::string> args;
    std::size_t context;
    std::optional<std::string> pattern;
    std::vector<std::string> paths;
  } cases[] = {
      {{"-C", "+3", "foo"}, 3, "foo", {"."}},
      {{"-C", "500", "foo"}, 100, "foo", {"."}},
      {{"-C", "2", "-C", "0007", "foo", "a", "b"}, 7, "foo", {"a", "b"}},
      {{"--", "-w", "-n"}, 0, "-w", {"-n"}},
      {{"-", "", "x"}, 0, "-", {"", "x"}},
      {{"--files", "a", "b"}, 0, std::nullopt, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto a = rg::parse_args(c.args);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->context, c.context);
    EXPECT_EQ(a->pattern, c.pattern);
    EXPECT_EQ(a->paths, c.paths);
  }
}

TEST(RgFallback, DoubleDashMakesAFlagThePattern) {
  auto dir = testing::temp_dir();
  put(dir.path() / "f", "use -w here\nplain\n");
  ScopedCwd cwd(dir.path());
  auto r = rg({"-n", "--", "-w", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f:1:use -w here\n");
}

TEST(RgFallback, FindsLineWithNumber) {
  auto dir = testing::temp_dir();
  put(dir.path() / "src/a.txt", "one\ntwo\nfoo\n");
  ScopedCwd cwd(dir.path());
  auto r = rg({"-n", "foo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "./src/a.txt:3:foo\n");
  EXPECT_EQ(r.err, "");
  // A missing search path yields nothing and exit 1.
  auto missing = rg({"foo", "no/such/path"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

// Globs as ripgrep reads them: a glob without "/" names a file at any
// depth, one with "/" a path from the working folder; "*" stays within a
// folder, "**" spans folders, braces alternate, "!" leaves out, the last
// glob that matches decides, and a glob that names a hidden entry takes it.
TEST(RgFallback, Globs) {
  auto dir = testing::temp_dir();
  for (const char* p : {"README.md", "src/a.md", "src/deep/b.md", "src/c.txt", "app.js", "app.min.js", "ui/v.ts",
                        "ui/w.tsx", ".hidden.md", ".cfg/x.md"})
    put(dir.path() / p, "x\n");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> globs;
    std::vector<std::string> files;
  } cases[] = {
      {{"*.md"}, {"./.hidden.md", "./README.md", "./src/a.md", "./src/deep/b.md"}},
      {{"src/*"}, {"./src/a.md", "./src/c.txt"}},
      {{"/src/*"}, {"./src/a.md", "./src/c.txt"}},
      {{"./src/*"}, {}},
      {{"src/**"}, {"./src/a.md", "./src/c.txt", "./src/deep/b.md"}},
      {{"**/deep/*"}, {"./src/deep/b.md"}},
      {{"?.txt"}, {"./src/c.txt"}},
      {{"*.MD"}, {}},
      {{"*.{ts,tsx}"}, {"./ui/v.ts", "./ui/w.tsx"}},
      {{"!*.min.js"}, {"./README.md", "./app.js", "./src/a.md", "./src/c.txt", "./src/deep/b.md", "./ui/v.ts",
                       "./ui/w.tsx"}},
      {{"*.js", "!*.min.js"}, {"./app.js"}},
      {{"!*.min.js", "*.js"}, {"./app.js", "./app.min.js"}},
      {{"!src"}, {"./README.md", "./app.js", "./app.min.js", "./ui/v.ts", "./ui/w.tsx"}},
      {{"!deep/"}, {"./README.md", "./app.js", "./app.min.js", "./src/a.md", "./src/c.txt", "./ui/v.ts",
                    "./ui/w.tsx"}},
      {{"[a-c]*.js"}, {"./app.js", "./app.min.js"}},
      {{"[!a-z]*"}, {"./.hidden.md", "./README.md"}},
      {{".cfg"}, {}},  // the folder is taken, but no file in it is named
      {{"*"}, {"./.cfg/x.md", "./.hidden.md", "./README.md", "./app.js", "./app.min.js", "./src/a.md", "./src/c.txt",
              "./src/deep/b.md", "./ui/v.ts", "./ui/w.tsx"}},
      {{"#comment"}, {"./README.md", "./app.js", "./app.min.js", "./src/a.md", "./src/c.txt", "./src/deep/b.md",
                      "./ui/v.ts", "./ui/w.tsx"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--files"};
    for (const auto& g : c.globs) args.insert(args.end(), {"-g", g});
    auto r = rg(args);
    std::string name;
    for (const auto& g : c.globs) name += g + " ";
    EXPECT_EQ(sorted_lines(r.out), c.files) << name;
    EXPECT_EQ(r.status, c.files.empty() ? 1 : 0) << name;
    args.front() = "x";
    std::rotate(args.begin(), args.begin() + 1, args.end());
    auto search = rg(args);
    EXPECT_EQ(sorted_lines(search.out).size(), c.files.size()) << name;
  }
  // An absolute search path is matched from the working folder.
  EXPECT_EQ(rg({"--files", "-g", "src/*.txt", dir.path().string()}).out, (dir.path() / "src/c.txt").string() + "\n");
  // A file named directly is searched whatever the globs, as ripgrep does.
  EXPECT_EQ(rg({"-g", "*.md", "x", "src/c.txt"}).out, "src/c.txt:x\n");
  EXPECT_EQ(rg({"-g", "!*.txt", "x", "src/c.txt"}).out, "src/c.txt:x\n");
}

// A glob the built-in cannot read as ripgrep does, or that ripgrep refuses
// too, ends the run with exit 2 and a message naming it.
TEST(RgFallback, GlobsRefused) {
  auto dir = testing::temp_dir();
  put(dir.path() / "a.txt", "x\n");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::string glob, err;
  } cases[] = {
      {"{a,{b,c}}", "rg (fallback): glob '{a,{b,c}}': nested alternate groups are not allowed\n"},
      {"{a,b", "rg (fallback): glob '{a,b': unclosed alternate group; missing '}'\n"},
      {"a}", "rg (fallback): glob 'a}': unopened alternate group; missing '{'\n"},
      {"[ab", "rg (fallback): glob '[ab': unclosed character class; missing ']'\n"},
      {"[z-a]", "rg (fallback): glob '[z-a]': invalid range in a character class\n"},
      {"[\xc3\xa9]*", "rg (fallback): glob '[\xc3\xa9]*': a character class holding a character outside ASCII\n"},
      {"{**/a,b}", "rg (fallback): glob '{**/a,b}': '**' inside '{...}'\n"},
      {"a\\", "rg (fallback): glob 'a\\': dangling '\\'\n"},
  };
  for (const auto& c : cases) {
    auto r = rg({"-g", c.glob, "x"});
    EXPECT_EQ(r.status, 2) << c.glob;
    EXPECT_EQ(r.out, "") << c.glob;
    EXPECT_EQ(r.err, c.err) << c.glob;
  }
}

TEST(RgFallback, GlobRegexTable) {
  struct Case {
    const char* glob;
    const char* path;
    bool is_dir;
    glob::Verdict verdict;
  } cases[] = {
      {"*.rs", "main.rs", false, glob::Verdict::include},
      {"*.rs", "a/b/main.rs", false, glob::Verdict::include},
      {"*.rs", "main.rs.bak", false, glob::Verdict::none},
      {"a/*.rs", "a/b/main.rs", false, glob::Verdict::none},
      {"a/**/*.rs", "a/main.rs", false, glob::Verdict::include},
      {"a/**/*.rs", "a/b/c/main.rs", false, glob::Verdict::include},
      {"a/**", "a", true, glob::Verdict::none},
      {"a/**", "a/x", false, glob::Verdict::include},
      {"a**b", "axb", false, glob::Verdict::include},
      {"a**b", "a/b", false, glob::Verdict::none},
      {"caf?.txt", "caf\xc3\xa9.txt", false, glob::Verdict::none},  // "?" is one byte, as in ripgrep
      {"caf??.txt", "caf\xc3\xa9.txt", false, glob::Verdict::include},
      {"{a,}x", "x", false, glob::Verdict::none},  // an empty alternative matches nothing
      {"{a,}x", "ax", false, glob::Verdict::include},
      {"\\*x", "*x", false, glob::Verdict::include},
      {"\\*x", "ax", false, glob::Verdict::none},
      {"[]]", "]", false, glob::Verdict::include},
      {"[a-]", "-", false, glob::Verdict::include},
      {"!*.log", "x.log", false, glob::Verdict::exclude},
      {"build/", "build", false, glob::Verdict::none},
      {"build/", "build", true, glob::Verdict::include},
      {"\\!x", "!x", false, glob::Verdict::include},
      {"x  ", "x", false, glob::Verdict::include},  // trailing spaces go
      {"**", "any/thing", false, glob::Verdict::include},
  };
  for (const auto& c : cases) {
    auto set = glob::GlobSet::make({c.glob});
    ASSERT_TRUE(set) << c.glob << ": " << set.error();
    EXPECT_EQ(set->match(c.path, c.is_dir), c.verdict) << c.glob << " " << c.path;
  }
}

TEST(RgFallback, SkipsHiddenAndBuildDirectories) {
  auto dir = testing::temp_dir();
  for (const char* p : {".env", ".git/config", ".hid/x", "node_modules/m/x", "target/x", "build/x", "dist/x",
                        "src/.secret"})
    put(dir.path() / p, "foo\n");
  put(dir.path() / "src/a.txt", "foo\n");
  fs::create_symlink(dir.path() / "src/a.txt", dir.path() / "link.txt");
  ScopedCwd cwd(dir.path());
  auto r = rg({"foo"});
  EXPECT_EQ(r.out, "./src/a.txt:foo\n");
  // A hidden file or skipped directory named directly is searched.
  EXPECT_EQ(rg({"foo", ".env"}).out, ".env:foo\n");
  EXPECT_EQ(rg({"foo", "build"}).out, "build/x:foo\n");
  EXPECT_EQ(rg({"--files", "dist/"}).out, "dist/x\n");
}

TEST(RgFallback, ContextGroups) {
  auto dir = testing::temp_dir();
  auto file = [&](std::vector<int> hits) {
    std::string s;
    for (int i = 1; i <= 12; ++i)
      s += "line" + std::to_string(i) + (std::find(hits.begin(), hits.end(), i) != hits.end() ? " hit" : "") + "\n";
    write_file(dir.path() / "f", s);
  };
  ScopedCwd cwd(dir.path());
  file({1, 4});
  auto r = rg({"-n", "-C", "2", "hit", "f"});
  EXPECT_EQ(r.out, "f:1:line1 hit\nf:2:line2\nf:3:line3\nf:4:line4 hit\nf:5:line5\nf:6:line6\n");
  file({1, 10});
  r = rg({"-n", "-C", "2", "hit", "f"});
  EXPECT_EQ(r.out,
            "f:1:line1 hit\nf:2:line2\nf:3:line3\nf:8:line8\nf:9:line9\nf:10:line10 hit\nf:11:line11\nf:12:line12\n");
  // Matches at both ends of the context window never repeat a line.
  file({3, 5, 7});
  r = rg({"-C", "1", "hit", "f"});
  EXPECT_EQ(r.out, "f:line2\nf:line3 hit\nf:line4\nf:line5 hit\nf:line6\nf:line7 hit\nf:line8\n");
}

TEST(RgFallback, FilesWithMatchesOncePerRun) {
  auto dir = testing::temp_dir();
  put(dir.path() / "d/a", "x\nfoo\nfoo\n");
  put(dir.path() / "d/b", "foo\n");
  put(dir.path() / "d/c", "bar\n");
  ScopedCwd cwd(dir.path());
  auto r = rg({"-l", "foo", "d", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"d/a", "d/b"}));
}

TEST(RgFallback, IgnoreCaseIsUnicode) {
  auto dir = testing::temp_dir();
  put(dir.path() / "f", "\xc3\x89\x43OLE normale\n\xce\xa3\xce\xa0\xce\x9f\xce\xa5\xce\x94\xce\x97\nplain\n");
  ScopedCwd cwd(dir.path());
  // "école" against "ÉCOLE", and Greek capitals against small letters.
  EXPECT_EQ(rg({"-i", "\xc3\xa9\x63ole", "f"}).out, "f:\xc3\x89\x43OLE normale\n");
  EXPECT_EQ(rg({"-i", "\xcf\x83\xcf\x80\xce\xbf\xcf\x85\xce\xb4\xce\xae", "f"}).status, 1);  // accent differs
  EXPECT_EQ(rg({"-i", "\xcf\x83\xcf\x80\xce\xbf\xcf\x85\xce\xb4\xce\xb7", "f"}).out,
            "f:\xce\xa3\xce\xa0\xce\x9f\xce\xa5\xce\x94\xce\x97\n");
  // Without -i the case must agree.
  EXPECT_EQ(rg({"\xc3\xa9\x63ole", "f"}).status, 1);
  EXPECT_EQ(rg({"-i", "PLAIN", "f"}).out, "f:plain\n");
}

// A long near-miss literal and its real occurrence, in lines longer and
// shorter than the read buffer: found in the same lines plain, with -i and
// with context.
TEST(RgFallback, LongLiteralsInLongLines) {
  auto dir = testing::temp_dir();
  const std::string literal = std::string(9999, 'a') + "b";
  const std::string miss(20000, 'a');
  const std::string hit = std::string(5000, 'a') + literal + "tail";
  put(dir.path() / "f", "short\n" + miss + "\n" + hit + "\nafter\n" + literal + "\n");
  ScopedCwd cwd(dir.path());
  // Lines this long are shown cut.
  auto shown = [](int n, const std::string& line) {
    return "f:" + std::to_string(n) + ":" + line.substr(0, rg::kLongestShownLine) + std::string(rg::kCutMarker) + "\n";
  };
  EXPECT_EQ(rg({"-n", literal, "f"}).out, shown(3, hit) + shown(5, literal));
  std::string upper = literal;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(c - 32); });
  EXPECT_EQ(rg({"-n", "-i", upper, "f"}).out, shown(3, hit) + shown(5, literal));
  EXPECT_EQ(rg({"-n", "-C", "1", literal, "f"}).out,
            shown(2, miss) + shown(3, hit) + "f:4:after\n" + shown(5, literal));
  EXPECT_EQ(rg({"-l", literal + "c", "f"}).status, 1);
}

TEST(RgFallback, StopsAtOverlongLines) {
  auto dir = testing::temp_dir();
  std::string big = "foo 1\n" + std::string(2 * 1024 * 1024, 'x') + "foo\nfoo 3\n";
  put(dir.path() / "big", big);
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(rg({"-n", "foo", "big"}).out, "big:1:foo 1\n");
  // A line of exactly the limit (with its break) is still read.
  put(dir.path() / "edge", std::string(1'048'575, 'y') + "\nfoo\n");
  EXPECT_EQ(rg({"-n", "foo", "edge"}).out, "edge:2:foo\n");
  // The last line needs no line break.
  put(dir.path() / "tail", "a\nfoo");
  EXPECT_EQ(rg({"-n", "foo", "tail"}).out, "tail:2:foo\n");
}

// Every line is searched, whatever its bytes: a line that is not UTF-8
// neither hides the lines after it nor is left out, and it is printed
// byte for byte, as ripgrep prints it.
TEST(RgFallback, SearchesLinesThatAreNotUtf8) {
  auto dir = testing::temp_dir();
  put(dir.path() / "latin1", "caf\xe9 au lait\nneedle two\n");
  put(dir.path() / "late", "foo a\n\xc3(\nfoo b\n");
  put(dir.path() / "head", "\xff\xfe foo\nfoo\n");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-n", "needle", "latin1"}, "latin1:2:needle two\n"},
      {{"-n", "caf", "latin1"}, "latin1:1:caf\xe9 au lait\n"},
      {{"-n", "au l", "latin1"}, "latin1:1:caf\xe9 au lait\n"},
      {{"-n", "-i", "AU L", "latin1"}, "latin1:1:caf\xe9 au lait\n"},
      {{"-n", "foo", "late"}, "late:1:foo a\nlate:3:foo b\n"},
      {{"-n", "-C", "1", "a$", "late"}, "late:1:foo a\nlate:2:\xc3(\n"},
      {{"foo", "head"}, "head:\xff\xfe foo\nhead:foo\n"},
      {{"-l", "needle"}, "./latin1\n"},
  };
  for (const auto& c : cases) {
    auto r = rg(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[c.args.size() - 2];
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A file holding NUL is binary: a folder search leaves it out, and one
// named on the command line is reported in ripgrep's words when it matches.
TEST(RgFallback, BinaryFiles) {
  auto dir = testing::temp_dir();
  put(dir.path() / "d/blob", std::string("foo\0bar\nfoo again\n", 17));
  put(dir.path() / "d/text", "foo\n");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"foo", "d"}, 0, "d/text:foo\n"},
      {{"-l", "foo", "d"}, 0, "d/text\n"},
      {{"bar", "d"}, 1, ""},
      {{"foo", "d/blob"}, 0, "d/blob: binary file matches (found \"\\0\" byte around offset 3)\n"},
      {{"-n", "-C", "2", "again", "d/blob"}, 0,
       "d/blob: binary file matches (found \"\\0\" byte around offset 3)\n"},
      {{"-l", "foo", "d/blob"}, 0, "d/blob\n"},
      {{"absent", "d/blob"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = rg(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[c.args.size() - 2] << " " << c.args.back();
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

// -i folds both sides by Unicode simple case folding, as ripgrep does:
// every sigma is one letter, and the Turkish dotted and dotless i fold to
// nothing else.
TEST(RgFallback, IgnoreCaseFoldsBothSides) {
  auto dir = testing::temp_dir();
  put(dir.path() / "greek", "\xce\x9f\xce\x94\xce\x9f\xce\xa3\n");             // ΟΔΟΣ
  put(dir.path() / "final", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82\n");             // οδος
  put(dir.path() / "dotted", "\xc4\xb0stanbul\n");                                 // İstanbul
  put(dir.path() / "dotless", "\xc4\xb1s\xc4\xb1k\n");                             // ısık
  put(dir.path() / "kelvin", "300 \xe2\x84\xaa\n");                                // 300 K (KELVIN SIGN)
  put(dir.path() / "german", "STRASSE\n");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::string pattern, file;
    bool found;
  } cases[] = {
      {"\xcf\x83", "greek", true},                              // σ in ΟΔΟΣ
      {"\xcf\x82", "greek", true},                              // ς in ΟΔΟΣ
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "final", true},  // ΟΔΟΣ in οδος
      {"istanbul", "dotted", false},
      {"\xc4\xb0STANBUL", "dotted", true},
      {"ISIK", "dotless", false},
      {"\xc4\xb1S\xc4\xb1K", "dotless", true},
      {"300 k", "kelvin", true},
      {"strasse", "german", true},
      {"stra\xc3\x9f\x65", "german", false},  // straße: full folding is not used
  };
  for (const auto& c : cases) {
    auto r = rg({"-i", c.pattern, c.file});
    EXPECT_EQ(r.status, c.found ? 0 : 1) << c.pattern << " in " << c.file << r.err;
    auto fixed = rg({"-i", "-F", c.pattern, c.file});
    EXPECT_EQ(fixed.status, c.found ? 0 : 1) << "-F " << c.pattern << " in " << c.file << fixed.err;
  }
}

// A pattern is a regular expression unless -F; one that cannot be taken is
// refused with exit 2, never "nothing found".
TEST(RgFallback, PatternsAreRegularExpressions) {
  auto dir = testing::temp_dir();
  put(dir.path() / "f", "alpha\nfoo.bar\nfooXbar\nend 42\n(x)\n");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-n", "alpha|beta", "f"}, 0, "f:1:alpha\n", ""},
      {{"-n", "foo.bar", "f"}, 0, "f:2:foo.bar\nf:3:fooXbar\n", ""},
      {{"-n", "-F", "foo.bar", "f"}, 0, "f:2:foo.bar\n", ""},
      {{"-n", "^end [0-9]+$", "f"}, 0, "f:4:end 42\n", ""},
      {{"-n", "-i", "^ALPHA$", "f"}, 0, "f:1:alpha\n", ""},
      {{"-n", "-F", "(x)", "f"}, 0, "f:5:(x)\n", ""},
      {{"-n", "\\(x\\)", "f"}, 0, "f:5:(x)\n", ""},
      {{"^$", "f"}, 1, "", ""},
      {{"a(", "f"}, 2, "", "rg (fallback): regex parse error: missing ): a(\n"},
      {{"-i", "[z-a]", "f"}, 2, "", "rg (fallback): regex parse error: invalid character class range: z-a\n"},
      {{"a\nb", "f"}, 2, "", "rg (fallback): the literal '\"\\n\"' is not allowed in a regex\n"},
      {{"-F", "caf\xe9", "f"}, 2, "", "rg (fallback): found invalid UTF-8 in pattern at byte offset 3\n"},
  };
  for (const auto& c : cases) {
    auto r = rg(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[c.args.size() - 2];
    EXPECT_EQ(r.out, c.out) << c.args[c.args.size() - 2];
    EXPECT_EQ(r.err, c.err) << c.args[c.args.size() - 2];
  }
}

TEST(RgFallback, OutputCaps) {
  auto dir = testing::temp_dir();
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "foo\n";
  put(dir.path() / "m", many);
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "foo" + std::string(997, 'w') + "\n";
  put(dir.path() / "w", wide);
  ScopedCwd cwd(dir.path());
  const std::string notice = "rg (fallback): output capped at 51200 bytes / 2000 lines\n";

  auto lines = rg({"foo", "m", "m"});
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.err, notice);
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 2000);

  auto bytes = rg({"foo", "w"});
  EXPECT_EQ(bytes.status, 0);
  EXPECT_EQ(bytes.err, notice);
  // Each line is "w:" + 1000 bytes + break: 51 lines fit, the 52nd would not.
  EXPECT_EQ(bytes.out.size(), 51u * 1003u);
  EXPECT_LE(bytes.out.size(), 51'200u);
}

// One long matching line (a minified bundle) is shown cut, as ripgrep's
// --max-columns-preview shows it, and the search goes on to the next file;
// the caps still bound the whole output.
TEST(RgFallback, LongLinesAreShownCut) {
  auto dir = testing::temp_dir();
  put(dir.path() / "d/bundle.min.js", "var foo=" + std::string(60'000, 'x') + "\n");
  put(dir.path() / "d/src/main.c", "int foo;\n");
  put(dir.path() / "edge", std::string(2044, 'e') + "foo\n" + std::string(2045, 'e') + "foo\n");
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";
  put(dir.path() / "wide", "foo" + wide + "\n");
  std::string many;
  for (int i = 0; i < 40; ++i) many += "foo" + std::string(3000, 'm') + "\n";
  put(dir.path() / "many", many);
  ScopedCwd cwd(dir.path());
  const std::string marker = " [... omitted end of long line]";

  auto r = rg({"-n", "foo", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"d/bundle.min.js:1:var foo=" + std::string(2040, 'x') + marker,
                                                           "d/src/main.c:1:int foo;"}));
  // The limit counts the line break: 2049 bytes are one too many.
  EXPECT_EQ(rg({"-n", "foo", "edge"}).out,
            "edge:1:" + std::string(2044, 'e') + "foo\nedge:2:" + std::string(2045, 'e') + "foo" + marker + "\n");
  // A last line without a line break may be one byte longer.
  put(dir.path() / "last", "x\n" + std::string(2045, 'e') + "foo");
  EXPECT_EQ(rg({"foo", "last"}).out, "last:" + std::string(2045, 'e') + "foo\n");
  put(dir.path() / "last", "x\n" + std::string(2046, 'e') + "foo");
  EXPECT_EQ(rg({"foo", "last"}).out, "last:" + std::string(2046, 'e') + "fo" + marker + "\n");
  // The cut falls between characters, never inside one.
  std::string kept;
  for (int i = 0; i < 2045; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(rg({"foo", "wide"}).out, "wide:foo" + wide + "\n");
  put(dir.path() / "wide", "foo" + wide + wide + wide + "\n");
  EXPECT_EQ(rg({"foo", "wide"}).out, "wide:foo" + kept + marker + "\n");

  auto capped = rg({"foo", "many"});
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(capped.err, "rg (fallback): output capped at 51200 bytes / 2000 lines\n");
  EXPECT_LE(capped.out.size(), 51'200u);
  EXPECT_EQ(std::count(capped.out.begin(), capped.out.end(), '\n'), 24);  // 2,085 bytes a line
}

// Standard input, as ripgrep reads it: searched with no path given when it
// is a pipe or a file (lines shown without a path), and named by "-".
TEST(RgFallback, ReadsStandardInput) {
  auto dir = testing::temp_dir();
  put(dir.path() / "f", "fix here\n");
  ScopedCwd cwd(dir.path());
  const std::string text = "a fix\nno\nfix b\n";
  auto piped = [&](std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    auto r = capture([&](std::FILE* o, std::FILE* e) { return rg::run_fallback(args, o, e, fds[0]); });
    ::close(fds[0]);
    return r;
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"fix"}, "a fix\nfix b\n"},
      {{"-n", "fix"}, "1:a fix\n3:fix b\n"},
      {{"-n", "fix", "-"}, "1:a fix\n3:fix b\n"},
      {{"-C", "1", "^no"}, "a fix\nno\nfix b\n"},
      {{"-l", "fix"}, "<stdin>\n"},
      {{"fix", "-", "f"}, "<stdin>:a fix\n<stdin>:fix b\nf:fix here\n"},
      {{"fix", "f"}, "f:fix here\n"},
      {{"--files"}, "./f\n"},
  };
  for (const auto& c : cases) {
    auto r = piped(c.args);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.status, 0) << c.args.back();
  }
  EXPECT_EQ(piped({"absent"}).status, 1);
  // A file as standard input is read too; /dev/null and no input are not:
  // the working folder is searched.
  put(dir.path() / "in.txt", "fix from file\n");
  FileFd file((dir.path() / "in.txt").c_str());
  EXPECT_EQ(capture([&](std::FILE* o, std::FILE* e) { return rg::run_fallback({"fix"}, o, e, file.fd); }).out,
            "fix from file\n");
  FileFd null("/dev/null");
  auto from_null = capture([&](std::FILE* o, std::FILE* e) { return rg::run_fallback({"fix"}, o, e, null.fd); });
  EXPECT_EQ(sorted_lines(from_null.out), (std::vector<std::string>{"./f:fix here", "./in.txt:fix from file"}));
  EXPECT_EQ(sorted_lines(rg({"fix"}).out), sorted_lines(from_null.out));
}

// Patterns mean what they mean to ripgrep: Unicode classes, \A and \z at
// each line's ends, nested classes and set operations; what the built-in
// cannot read alike is refused with exit 2 naming it.
TEST(RgFallback, PatternsReadAsRipgrepReadsThem) {
  auto dir = testing::temp_dir();
  put(dir.path() / "f",
      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80\n"  // привет мир
      "\xc3\xa9""foo bar\n"                                                            // éfoo bar
      "digits \xd9\xa3\xd9\xa4\n"                                                      // Arabic-Indic 3 4
      "nbsp\xc2\xa0here\n"
      "foo at start\n"
      "ends with foo\n"
      "xyz\n"
      "abc\n"
      "\xe2\x92\xb6 circled\n");  // Ⓐ, a word character to Unicode
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> flags;
    std::string pattern;
    std::vector<int> lines;  // empty: nothing found
  } found[] = {
      {{}, "\\w+\xd0\xb5\xd1\x82", {1}},
      {{}, "^\\w+$", {7, 8}},
      {{}, "\\d\\d", {3}},
      {{}, "nbsp\\shere", {4}},
      {{}, "nbsp\\S", {}},
      {{}, "\\Afoo", {5}},
      {{}, "foo\\z", {6}},
      {{}, "^\\w circled", {9}},
      {{}, "^\\W", {}},
      {{}, "^[a-z&&[^aeiou]]+$", {7}},
      {{}, "^[a[bc]]+$", {8}},
      {{}, "^[[:alpha:]--[a-w]]+$", {7}},
      {{}, "^[a-c~~b-z]+$", {7}},
      {{"-i"}, "^[A-C&&[^B]]", {8}},
      {{"-i"}, "^[X-Z--[^x]]", {7}},
      {{}, "\\u043f\\x{440}", {1}},
      {{}, "(?i:XYZ)|ABC", {7}},
      // Word boundaries between Unicode word characters and the rest
      {{}, "\\bfoo", {5, 6}},
      {{}, "\\bfoo\\b", {5, 6}},
      {{}, "fo\\b", {}},
      {{}, "\xd1\x82\\b \\b\xd0\xbc", {1}},
      {{}, "\\b\\d", {3}},
      {{}, "\\b\\b\\w\\b$", {}},
      {{}, "\\w\\b$", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{"-i"}, "\\bFOO\\b|\\bXYZ", {5, 6, 7}},
      {{}, "(?:\\bx|^\\b)\\w", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{}, "foo\\B", {}},
      {{}, "\\Bfoo", {2}},
      {{}, "\\B\\d\\B", {}},
      {{}, "\\b\\B", {}},
      {{}, "^\\B", {}},
      {{}, "\\B$|\\B\\s\\B", {}},
      {{}, "\\B\\w\\b", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : found) {
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {c.pattern, "f"});
    auto r = rg(args);
    std::vector<int> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(std::stoi(line.substr(2)));
    EXPECT_EQ(lines, c.lines) << c.pattern << "\n" << r.err;
    EXPECT_EQ(r.status, c.lines.empty() ? 1 : 0) << c.pattern;
  }
  struct Refused {
    std::string pattern, err;
  } refused[] = {
      {"\\b+foo", "the built-in search does not take a repeated \\b or \\B"},
      {"\\b\xee\x80\x80", "the built-in search does not take \\b or \\B beside the private-use characters U+E000 and U+E001"},
      {"(?x)a b", "the built-in search does not take the x flag (spaces and comments in a pattern)"},
      {"(?-u:\\w)", "the built-in search does not take the flag -u (matching bytes rather than characters)"},
      {"\\p{Greek}", "the built-in search does not take the Unicode class \\p{Greek} (general categories only)"},
      {"[\\w&&a]", "the built-in search does not take a class set operation (&&, --, ~~) on \\w, \\d or \\p classes"},
      {"[^\\W\\d]", "the built-in search does not take a negated class holding a negated class or \\W, \\D, \\S, \\P"},
      {"\\/", "regex parse error: unrecognized escape sequence \\/"},
      {"a{", "regex parse error: unclosed or invalid counted repetition"},
      {"[a", "regex parse error: unclosed character class"},
      {"\\1", "regex parse error: backreferences are not supported: \\1"},
      {"\\x{d800}", "regex parse error: invalid Unicode code point in an escape"},
      {"a\\x0Ab", "the literal '\"\\n\"' is not allowed in a regex"},
  };
  for (const auto& c : refused) {
    auto r = rg({c.pattern, "f"});
    EXPECT_EQ(r.status, 2) << c.pattern;
    EXPECT_EQ(r.out, "") << c.pattern;
    EXPECT_EQ(r.err, "rg (fallback): " + c.err + "\n") << c.pattern;
  }
}

TEST(RgFallback, FilesListing) {
  auto dir = testing::temp_dir();
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(rg({"--files"}).status, 1);
  put(dir.path() / "a/b", "");
  auto r = rg({"--files"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "./a/b\n");
}

TEST(RgFallback, DepthLimit) {
  auto dir = testing::temp_dir();
  fs::path p = dir.path();
  for (int i = 0; i < 51; ++i) p /= "d";
  put(p / "deepest", "foo\n");
  put(p.parent_path() / "level50", "foo\n");
  auto r = rg({"--files", dir.path().string()});
  EXPECT_EQ(r.out.find("deepest"), std::string::npos);
  EXPECT_NE(r.out.find("level50"), std::string::npos);
}

// ------------------------------------------------------------ tree

struct Proj {
  platform::fs::TempDir dir = testing::temp_dir();
  fs::path root() const { return dir.path() / "proj"; }
  Proj() {
    put(root() / "README.md", "a\nb\nc\n");
    put(root() / "src/main.c", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  }
};

TEST(Tree, ProjectExample) {
  Proj p;
  auto r = tree_run({p.root().string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "proj/  [13]\nREADME.md  [3]\nsrc/  [10]\n  main.c  [10]\n");
  EXPECT_EQ(r.err, "");
  ScopedCwd cwd(p.root());
  EXPECT_EQ(tree_run({}).out, "./  [13]\nREADME.md  [3]\nsrc/  [10]\n  main.c  [10]\n");
  EXPECT_EQ(tree_run({"-d", "1"}).out, "./  [3]\nREADME.md  [3]\nsrc/\n");
  EXPECT_EQ(tree_run({"-d", "0"}).out, "./  [0]\n");
  EXPECT_EQ(tree_run({"--depth", "+2", "src/"}).out, "src/  [10]\nmain.c  [10]\n");
  EXPECT_EQ(tree_run({".."}).out.rfind("../  [", 0), 0u);
}

TEST(Tree, DepthIsCappedAtFifty) {
  auto dir = testing::temp_dir();
  fs::path p = dir.path() / "top";
  for (int i = 0; i < 51; ++i) p /= "d";
  put(p / "f", "x\n");
  auto fifty = tree_run({"-d", "50", (dir.path() / "top").string()});
  EXPECT_EQ(tree_run({"-d", "99", (dir.path() / "top").string()}).out, fifty.out);
  EXPECT_EQ(fifty.out.find("  f  ["), std::string::npos);
  EXPECT_EQ(std::count(fifty.out.begin(), fifty.out.end(), '\n'), 51);
}

TEST(Tree, OrderAndEntryKinds) {
  auto dir = testing::temp_dir();
  const fs::path r = dir.path() / "r";
  for (const char* f : {"a.txt", "a", "Makefile", "B"}) put(r / f, "x\n");
  fs::create_directories(r / "empty");
  put(r / "zero", "");
  put(r / ".env", "secret\n");
  fs::create_directories(r / ".git");
  fs::create_symlink(r / "a", r / "link-to-file");
  fs::create_symlink(r / "empty", r / "link-to-dir");
  {
    std::ofstream big(r / "huge.log");
  }
  fs::resize_file(r / "huge.log", 20u * 1024 * 1024);  // sparse: 20 MiB of zero bytes
  auto out = tree_run({r.string()}).out;
  EXPECT_EQ(out, "r/  [4]\nB  [1]\nMakefile  [1]\na  [1]\na.txt  [1]\nempty/  [0]\nhuge.log  [0]\nzero  [0]\n");
}

TEST(Tree, UsageErrors) {
  auto dir = testing::temp_dir();
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"a", "b"}, "tree: multiple paths not supported\n"},
      {{"a", "--", "b"}, "tree: multiple paths not supported\n"},
      {{"-x"}, "tree: unknown flag: -x\n"},
      {{"-"}, "tree: unknown flag: -\n"},
      {{"--all"}, "tree: unknown flag: --all\n"},
      {{"-d"}, "tree: missing value for --depth\n"},
      {{"-d", "-1"}, "tree: bad depth: -1\n"},
      {{"-d", "+"}, "tree: bad depth: +\n"},
      {{"-d", ""}, "tree: bad depth: \n"},
      {{"-d", "3x"}, "tree: bad depth: 3x\n"},
      {{"-d", "18446744073709551616"}, "tree: bad depth: 18446744073709551616\n"},
      {{"missing"}, "tree: not a directory: missing\n"},
      {{""}, "tree: not a directory: \n"},
  };
  for (const auto& c : cases) {
    auto r = tree_run(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  put(dir.path() / "file", "x\n");
  EXPECT_EQ(tree_run({"file"}).err, "tree: not a directory: file\n");
}

TEST(Tree, DoubleDash) {
  auto dir = testing::temp_dir();
  put(dir.path() / "-odd-name/x", "1\n");
  put(dir.path() / "a/y", "1\n2\n");
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(tree_run({"--", "-odd-name"}).out, "-odd-name/  [1]\nx  [1]\n");
  auto r = tree_run({"--", "a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a/  [2]\ny  [2]\n");
  EXPECT_EQ(tree_run({"--"}).out.rfind("./  [3]", 0), 0u);
}

TEST(Tree, EntryLimitAndByteCut) {
  auto dir = testing::temp_dir();
  const fs::path many = dir.path() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 2100; ++i) write_file(many / ("f" + std::to_string(10000 + i)), "");
  auto out = tree_run({many.string()}).out;
  auto lines = sorted_lines(out);
  // The header, 1999 entries and the marker.
  EXPECT_EQ(lines.size(), 2001u);
  EXPECT_TRUE(out.ends_with("f11998  [0]\n[truncated]\n")) << out.substr(out.size() - 40);

  const fs::path wide = dir.path() / "wide";
  fs::create_directories(wide);
  for (int i = 0; i < 400; ++i) write_file(wide / (std::to_string(100 + i) + std::string(197, 'n')), "");
  out = tree_run({wide.string()}).out;
  const std::string header = "wide/  [0]\n";
  ASSERT_EQ(out.rfind(header, 0), 0u);
  std::string body = out.substr(header.size());
  ASSERT_TRUE(body.ends_with("\n[truncated]\n"));
  body.resize(body.size() - std::string("[truncated]\n").size());
  // 206-byte lines: 248 of them stay below 51,200 bytes, the 249th would not.
  EXPECT_EQ(body.size(), 248u * 206u);
  EXPECT_EQ(out.find("[truncated]"), out.rfind("[truncated]"));
}

TEST(Tree, IgnoreRulesOutsideARepository) {
  auto dir = testing::temp_dir();
  testing::ScopedEnv home("HOME", dir.path().string());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  put(dir.path() / ".gitignore", "*.tmp\n");  // the listed directory's parent
  const fs::path r = dir.path() / "r";
  put(r / ".gitignore", "node_modules/\n");
  put(r / ".ignore", "secret.txt\n");
  put(r / "node_modules/m.js", "1\n");
  put(r / "secret.txt", "1\n");
  put(r / "scratch.tmp", "1\n");
  put(r / "sub/.gitignore", "*.gen\n!keep.gen\n");
  put(r / "sub/a.gen", "1\n");
  put(r / "sub/keep.gen", "1\n");
  put(r / "main.c", "1\n");
  EXPECT_EQ(tree_run({r.string()}).out, "r/  [2]\nmain.c  [1]\nsub/  [1]\n  keep.gen  [1]\n");
}

// A .gitignore written on Windows ignores what it names: the CR before each
// line feed is not part of the pattern.
TEST(Tree, CrlfIgnoreFile) {
  auto dir = testing::temp_dir();
  testing::ScopedEnv home("HOME", dir.path().string());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const fs::path r = dir.path() / "r";
  put(r / ".gitignore", "node_modules/\r\n*.log\r\n");
  put(r / "node_modules/m.js", "1\n");
  put(r / "debug.log", "1\n");
  put(r / "main.c", "1\n");
  EXPECT_EQ(tree_run({r.string()}).out, "r/  [1]\nmain.c  [1]\n");
}

// A name is one line of the outline whatever it holds: control characters
// are escaped, so a newline in a name cannot forge an entry and an escape
// sequence never reaches the terminal or the model raw.
TEST(Tree, NamesShowControlCharactersEscaped) {
  auto dir = testing::temp_dir();
  const fs::path r = dir.path() / "r";
  put(r / "evil\nfake.txt  [99]", "1\n");
  put(r / "red\x1b[31m", "1\n2\n");
  put(r / "tab\there", "");
  put(r / "caf\xe9", "");  // not UTF-8: a replacement character
  put(r / "sub\rdir/x", "1\n");
  put(dir.path() / "top\nname/y", "");
  EXPECT_EQ(tree_run({r.string()}).out,
            "r/  [4]\n"
            "caf\xef\xbf\xbd  [0]\n"
            "evil\\nfake.txt  [99]  [1]\n"
            "red\\x1b[31m  [2]\n"
            "sub\\rdir/  [1]\n"
            "  x  [1]\n"
            "tab\\there  [0]\n");
  EXPECT_EQ(tree_run({(dir.path() / "top\nname").string()}).out, "top\\nname/  [0]\ny  [0]\n");
}

}  // namespace
}  // namespace tw_dev_mcp
