// The built-in rg search beside ripgrep itself, over one generated tree that
// holds what trips a search up: Latin-1 lines, files holding NUL (early, and
// after ripgrep's first 64 KiB read), Greek and Turkish case pairs, the
// Kelvin sign, CRLF lines, nested folders. Each case runs the built-in
// in-process and ripgrep with one thread and the flags that give its output
// the built-in's form; both must print the same lines per file (the two
// walks visit folders in different orders) and exit alike. The few cases
// where they differ by design are listed with their reason.
#include "support/subprocess.hpp"
#include "test_util.hpp"
#include "tw_dev_mcp/search/rg.hpp"

#include <unistd.h>

#include <map>
#include <sstream>

namespace tw_dev_mcp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRipgrep = "/usr/bin/rg";

struct Outcome {
  int status = -1;
  std::string out;
};

class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(old_); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  fs::path old_;
};

Outcome builtin_search(const fs::path& root, const std::vector<std::string>& args) {
  WorkingDir cwd(root);
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.status = rg::run_fallback(args, out, err);
  std::fclose(out);
  std::fclose(err);
  o.out.assign(buf, len);
  std::free(buf);
  return o;
}

Outcome ripgrep_search(const fs::path& root, const std::vector<std::string>& args) {
  tw_test::RunRequest req;
  req.program = kRipgrep;
  // One thread; no ignore files, no config; the path on every line; no
  // group separator and ":" after context lines too, as the built-in
  // prints them.
  req.args = {"-j1",          "--no-ignore",     "--no-config", "--color=never", "-H", "--no-heading",
              "--no-context-separator", "--field-context-separator=:"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.cwd = root.string();
  auto r = tw_test::run(req);
  Outcome o;
  o.status = r.exit_code.value_or(-1);
  o.out = r.out;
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
      {{"caf\\w", "words.txt"}, "RE2's \\w, \\d and \\b are ASCII; ripgrep's are Unicode"},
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

}  // namespace
}  // namespace tw_dev_mcp
