#include "platform/diff.hpp"
#include "platform/json/jsonrpc.hpp"
#include "test_util.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"
#include "tw_dev_mcp/tools/read_file.hpp"
#include "tw_dev_mcp/tools/str_replace.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tw_dev_mcp {
namespace {

namespace diff = platform::diff;

using testing::read_whole;
using testing::ScopedEnv;
using testing::write_file;

std::string canon(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

class FilesTest : public ::testing::Test {
 protected:
  std::expected<std::string, ToolError> read(std::string path, std::optional<std::size_t> offset = std::nullopt,
                                             std::optional<std::size_t> limit = std::nullopt) {
    return read_file::run(*state, read_file::ReadFileParams{std::move(path), offset, limit, std::nullopt});
  }
  std::expected<std::string, ToolError> replace(std::string path, std::string old_str, std::string new_str,
                                                bool all = false) {
    return str_replace::run(*state,
                            str_replace::StrReplaceParams{std::move(path), std::move(old_str), std::move(new_str), all,
                                                          std::nullopt});
  }

  platform::fs::TempDir dir = testing::temp_dir();
  std::filesystem::path w = dir.path();
  std::shared_ptr<shell::SharedState> state = testing::make_state(w);
};

TEST_F(FilesTest, ReadFileWindows) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  write_file(w / "ten.txt", ten);
  write_file(w / "crlf.txt", "a\r\nb\r\n");
  write_file(w / "nolf.txt", "a\nb");
  write_file(w / "empty.txt", "");
  write_file(w / "mixed.txt", "a\n\n\r\nb\r");  // a CR is dropped only before a line feed
  struct Case {
    std::string path;
    std::optional<std::size_t> offset, limit;
    std::string text;
  } cases[] = {
      {"ten.txt", 5, 3, "ten.txt (lines 6-8 of 10)\n6:l6\n7:l7\n8:l8\n[showing lines 6-8 of 10; use offset=8 to continue]\n"},
      {"ten.txt", 8, std::nullopt, "ten.txt (lines 9-10 of 10)\n9:l9\n10:l10\n"},
      {"ten.txt", 10, std::nullopt, "ten.txt (no lines in range, file has 10 lines)"},
      {"ten.txt", std::nullopt, 0, "ten.txt (no lines in range, file has 10 lines)"},
      {"./crlf.txt", std::nullopt, std::nullopt, "./crlf.txt (lines 1-2 of 2)\n1:a\n2:b\n"},
      {"nolf.txt", std::nullopt, std::nullopt, "nolf.txt (lines 1-2 of 2)\n1:a\n2:b\n"},
      {"empty.txt", std::nullopt, std::nullopt, "empty.txt is empty (0 lines)"},
      {"mixed.txt", std::nullopt, std::nullopt, "mixed.txt (lines 1-4 of 4)\n1:a\n2:\n3:\n4:b\r\n"},
      {"mixed.txt", 1, 2, "mixed.txt (lines 2-3 of 4)\n2:\n3:\n[showing lines 2-3 of 4; use offset=3 to continue]\n"},
  };
  for (const auto& c : cases) {
    auto r = read(c.path, c.offset, c.limit);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
    EXPECT_EQ(*r, c.text) << c.path;
    // Its size is known before the text is written.
    auto window = read_file::open_in(w, read_file::ReadFileParams{c.path, c.offset, c.limit, std::nullopt});
    EXPECT_EQ(window->size(), c.text.size()) << c.path;
  }
  std::string big;
  for (int i = 1; i <= 3000; ++i) big += std::to_string(i) + "\n";
  write_file(w / "big.txt", big);
  auto first = read("big.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("big.txt (lines 1-2000 of 3000)\n1:1\n", 0), 0u);
  EXPECT_TRUE(first->ends_with("\n2000:2000\n[showing lines 1-2000 of 3000; use offset=2000 to continue]\n"));
  auto second = read("big.txt", 2000);
  EXPECT_TRUE(second->ends_with("\n3000:3000\n"));
}

// A window whose JSON would pass its budget ends at the last whole line
// that fits, or, when its first line alone does not, shows that line's
// start up to a character boundary; escapes count as the bytes they take.
// The last line says so and where to go on. The header and last line of
// "f.txt" take at most 517 bytes of the budget: the rows get the rest.
TEST(ReadFileWindow, CutAtTheAnswerBudget) {
  constexpr std::size_t kFrame = 517;
  struct Case {
    std::string name, text;
    std::optional<std::size_t> offset, limit;
    std::size_t room;
    std::string shown;
  } cases[] = {
      {"whole lines", "aaaa\nbbbb\ncccc\n", {}, {}, 20,
       "f.txt (lines 1-2 of 3)\n1:aaaa\n2:bbbb\n[showing lines 1-2 of 3 (answer limit 537 bytes); use offset=2 to continue]\n"},
      {"all fit", "aaaa\nbbbb\ncccc\n", {}, {}, 24, "f.txt (lines 1-3 of 3)\n1:aaaa\n2:bbbb\n3:cccc\n"},
      {"limit first", "aaaa\nbbbb\ncccc\n", 1, 1, 24,
       "f.txt (lines 2-2 of 3)\n2:bbbb\n[showing lines 2-2 of 3; use offset=2 to continue]\n"},
      {"escapes count", "a\"\\\tb\nc\n", {}, {}, 12,
       "f.txt (lines 1-1 of 2)\n1:a\"\\\tb\n[showing lines 1-1 of 2 (answer limit 529 bytes); use offset=1 to continue]\n"},
      {"escapes count in a cut", "a\"\\\tb\nc\n", {}, {}, 11,
       "f.txt (lines 1-1 of 2)\n1:a\"\\\t\n[showing lines 1-1 of 2; line 1 cut after 4 of 5 bytes (answer limit 528 bytes); "
       "use offset=1 to continue]\n"},
      {"first line cut at a character", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\nb\n", {}, {}, 9,
       "f.txt (lines 1-1 of 2)\n1:\xc3\xa9\xc3\xa9\n[showing lines 1-1 of 2; line 1 cut after 4 of 8 bytes (answer limit 526 bytes); "
       "use offset=1 to continue]\n"},
      {"controls take six", "\x01\x02\x03\n", {}, {}, 11,
       "f.txt (lines 1-1 of 1)\n1:\x01\n[showing lines 1-1 of 1; line 1 cut after 1 of 3 bytes (answer limit 528 bytes)]\n"},
      {"cut line at an offset", "a\nbbbbbbbbbbbb\nc", 1, {}, 8,
       "f.txt (lines 2-2 of 3)\n2:bbbb\n[showing lines 2-2 of 3; line 2 cut after 4 of 12 bytes (answer limit 525 bytes); "
       "use offset=2 to continue]\n"},
      {"no room", "abc\n", {}, {}, 0,
       "f.txt (lines 1-1 of 1)\n1:\n[showing lines 1-1 of 1; line 1 cut after 0 of 3 bytes (answer limit 517 bytes)]\n"},
  };
  for (const auto& c : cases) {
    const read_file::Window window("f.txt", c.text, c.offset, c.limit, kFrame + c.room);
    const std::string text = window.text();
    EXPECT_EQ(text, c.shown) << c.name;
    EXPECT_EQ(window.size(), text.size()) << c.name;
    std::string json, escaped;
    window.append_json(json);
    platform::jsonrpc::append_escaped(escaped, text);
    EXPECT_EQ(json, escaped) << c.name;
    EXPECT_EQ(window.json_size(), json.size()) << c.name;
    EXPECT_LE(json.size(), kFrame + c.room) << c.name;
  }
  // The default budget holds a 10 MiB file of control characters: the
  // answer fits, and reading on from each window's offset shows every line.
  std::string controls(10 * 1024 * 1024, '\x01');
  for (std::size_t i = 99'999; i < controls.size(); i += 100'000) controls[i] = '\n';
  std::size_t offset = 0, calls = 0, shown = 0;
  for (; calls < 100; ++calls) {
    const read_file::Window window("f.txt", controls, offset, std::nullopt);
    EXPECT_LE(window.json_size(), read_file::kAnswerBudget);
    const std::string text = window.text();
    shown += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\x01'));
    const auto at = text.find("use offset=");
    if (at == std::string::npos) break;
    offset = std::stoul(text.substr(at + 11));
  }
  EXPECT_EQ(shown, controls.size() - controls.size() / 100'000);
}

TEST_F(FilesTest, PathsAndLimits) {
  std::filesystem::create_directories(w / "home" / "sub");
  write_file(w / "home" / "f.txt", "home file\n");
  write_file(w / "home" / "sub" / "up.txt", "x\n");
  std::filesystem::create_directories(w / "~");
  write_file(w / "~" / "f.txt", "tilde dir\n");
  {
    ScopedEnv home("HOME", (w / "home").string());
    EXPECT_EQ(*read("~/f.txt"), "~/f.txt (lines 1-1 of 1)\n1:home file\n");
    EXPECT_EQ(*read("~//f.txt"), "~//f.txt (lines 1-1 of 1)\n1:home file\n");
    auto d = paths::resolve_path(w, "~");
    EXPECT_EQ(d->string(), canon(w / "home"));
    EXPECT_EQ(paths::resolve_path(w, "~user/x").error(),
              "path not accessible: " + (w / "~user/x").string() + " (No such file or directory (os error 2))");
  }
  for (std::optional<std::string> h : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", h);
    EXPECT_EQ(*read("~/f.txt"), "~/f.txt (lines 1-1 of 1)\n1:tilde dir\n");
  }
  // ".." climbs out and is canonicalised; a symbolic link is followed.
  EXPECT_EQ(paths::resolve_path(w / "home" / "sub", "../f.txt")->string(), canon(w / "home" / "f.txt"));
  std::filesystem::create_symlink(w / "home" / "f.txt", w / "link.txt");
  auto linked = paths::read_text_file_in(w, "link.txt");
  EXPECT_EQ(linked->path.string(), canon(w / "home" / "f.txt"));

  // A NUL byte is refused, never read as the end of the path.
  write_file(w / "f.txt", "secret-free\n");
  for (std::string bad : {std::string("f.txt\0.png", 10), std::string("f.txt\0/../../etc/hostname", 26)}) {
    const std::string expected =
        "path not accessible: " + (w / bad).string() + " (file name contained an unexpected NUL byte)";
    auto by_read = read(bad);
    ASSERT_FALSE(by_read.has_value());
    EXPECT_EQ(by_read.error().code, -32602);
    EXPECT_EQ(by_read.error().message, expected);
    auto by_replace = replace(bad, "secret", "x");
    ASSERT_FALSE(by_replace.has_value());
    EXPECT_EQ(by_replace.error().message, expected);
  }
  auto nul_workdir =
      read_file::run(*state, read_file::ReadFileParams{"f.txt", std::nullopt, std::nullopt, w.string() + '\0'});
  EXPECT_EQ(nul_workdir.error().message,
            "path not accessible: " + w.string() + std::string(1, '\0') + "/f.txt" +
                " (file name contained an unexpected NUL byte)");
  EXPECT_EQ(read_whole(w / "f.txt"), "secret-free\n");

  auto dir_err = read("home");
  EXPECT_EQ(dir_err.error().code, -32602);
  EXPECT_EQ(dir_err.error().message, "not a regular file: " + canon(w / "home"));

  std::string exact(paths::kTextFileLimit, 'a');
  write_file(w / "exact.txt", exact);
  EXPECT_TRUE(read("exact.txt").has_value());
  write_file(w / "over.txt", exact + "a");
  auto over = read("over.txt");
  EXPECT_EQ(over.error().code, -32602);
  EXPECT_EQ(over.error().message,
            "file too large: " + canon(w / "over.txt") + " is 10485761 bytes (limit 10485760 bytes)");

  write_file(w / "bad.txt", "abc\xff" "def");
  auto bad = read("bad.txt");
  EXPECT_EQ(bad.error().code, -32603);
  EXPECT_EQ(bad.error().message,
            "not valid UTF-8: " + canon(w / "bad.txt") + ": invalid utf-8 sequence of 1 bytes from index 3");
  write_file(w / "cut.txt", "ab\xe2\x82");
  EXPECT_EQ(read("cut.txt").error().message,
            "not valid UTF-8: " + canon(w / "cut.txt") + ": incomplete utf-8 byte sequence from index 2");
}

TEST_F(FilesTest, StrReplaceTable) {
  auto P = [&](const char* name) { return canon(w / name); };
  write_file(w / "aaa.txt", "aaa");
  auto r = replace("aaa.txt", "aa", "X");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_whole(w / "aaa.txt"), "Xa");

  write_file(w / "two.txt", "x1\nfoo\nx2\nfoo\n");
  auto multi = replace("two.txt", "foo", "bar");
  EXPECT_EQ(multi.error().code, -32602);
  EXPECT_EQ(multi.error().message, "old_str matched multiple locations in " + P("two.txt") +
                                       "; provide more surrounding context to make the match unique.");
  EXPECT_EQ(read_whole(w / "two.txt"), "x1\nfoo\nx2\nfoo\n");
  auto all = replace("two.txt", "foo", "bar", true);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->rfind("Replaced 2 occurrence(s) in " + P("two.txt") + ".\n\n", 0), 0u);
  EXPECT_EQ(read_whole(w / "two.txt"), "x1\nbar\nx2\nbar\n");
  auto one_all = replace("two.txt", "x1", "y1", true);
  EXPECT_EQ(one_all->rfind("Replaced 1 occurrence in ", 0), 0u);

  // Same text: rewritten, header-only diff.
  auto same = replace("two.txt", "x2", "x2");
  EXPECT_EQ(*same, "Replaced 1 occurrence in " + P("two.txt") + ".\n\n--- a/" + P("two.txt") + "\n+++ b/" +
                       P("two.txt") + "\n");

  write_file(w / "nolf.txt", "a\nb\nlast");
  auto nolf = replace("nolf.txt", "last", "LAST");
  EXPECT_EQ(*nolf, "Replaced 1 occurrence in " + P("nolf.txt") + ".\n\n--- a/" + P("nolf.txt") + "\n+++ b/" +
                       P("nolf.txt") + "\n@@ -1,3 +1,3 @@\n a\n b\n-last\n\\ No newline at end of file\n+LAST\n\\ No "
                       "newline at end of file\n");

  write_file(w / "exec.sh", "echo hi\n");
  ::chmod((w / "exec.sh").c_str(), 0755);
  ASSERT_TRUE(replace("exec.sh", "hi", "ho").has_value());
  struct stat st {};
  ::stat((w / "exec.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No temporary files are left beside the target.
  for (const auto& e : std::filesystem::directory_iterator(w)) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  }

  EXPECT_EQ(replace("exec.sh", "", "x").error().message, "old_str must not be empty");
  EXPECT_EQ(replace("exec.sh", std::string(str_replace::kArgLimit + 1, 'a'), "x").error().message,
            "old_str/new_str exceeds 1048576 byte limit");
  EXPECT_EQ(replace("exec.sh", "echo", std::string(str_replace::kArgLimit + 1, 'a')).error().message,
            "old_str/new_str exceeds 1048576 byte limit");

  // Growth past the file limit is refused before anything is written.
  std::string near(paths::kTextFileLimit - 10, 'a');
  write_file(w / "near.txt", near + "XY");
  auto grow = replace("near.txt", "XY", std::string(20, 'b'));
  EXPECT_EQ(grow.error().message, "result would exceed 10485760 byte limit (10485770 bytes projected)");
  EXPECT_EQ(std::filesystem::file_size(w / "near.txt"), paths::kTextFileLimit - 8);
}

// read_file shows a CRLF file without its carriage returns: a multi-line
// old_str quoted from there is found with its line feeds read as CRLF, and
// new_str goes in with CRLF line ends, so every line keeps its CRLF. An LF
// file, a mixed one, and an old_str found as given are matched byte for byte
// as always.
TEST_F(FilesTest, CrlfFileMatchedAsReadFileShowsIt) {
  const std::string crlf = "int x = 1;\r\nint y = 2;\r\nint z = 3;\r\n";
  struct Case {
    const char* name;
    std::string text, old_str, new_str;
    bool all;
    std::optional<std::string> after;  // nullopt: refused, the file unchanged
    std::string answer;                // the answer, or the start of the error
  };
  const std::string replaced = "Replaced 1 occurrence in ";
  const std::string not_found = "old_str not found in ";
  const std::string several = "old_str matched multiple locations in ";
  const Case cases[] = {
      {"two-lines", crlf, "int x = 1;\nint y = 2;", "int x = 10;\nint y = 20;", false,
       "int x = 10;\r\nint y = 20;\r\nint z = 3;\r\n", replaced},
      {"lf", "a\nb\nc\n", "a\nb", "x\ny", false, "x\ny\nc\n", replaced},
      {"mixed", "a\r\nb\nc\r\n", "a\nb\nc", "x", false, std::nullopt, not_found},
      {"mixed-as-given", "a\r\nb\nc\r\n", "b\nc", "B\nC", false, "a\r\nB\nC\r\n", replaced},
      {"one-line", crlf, "int y = 2;", "int y = 22;", false, "int x = 1;\r\nint y = 22;\r\nint z = 3;\r\n", replaced},
      {"one-line-new-lines", "a\r\nb\r\nc\r\n", "b", "B1\nB2", false, "a\r\nB1\nB2\r\nc\r\n", replaced},
      {"ambiguous", "a\r\nb\r\na\r\nb\r\n", "a\nb", "x\ny", false, std::nullopt, several},
      {"ambiguous-all", "a\r\nb\r\na\r\nb\r\n", "a\nb", "x\ny", true, "x\r\ny\r\nx\r\ny\r\n",
       "Replaced 2 occurrence(s) in "},
      {"old-with-crlf", "a\r\nb\r\nc\r\n", "a\r\nb", "x\r\ny", false, "x\r\ny\r\nc\r\n", replaced},
      {"old-partly-crlf", "a\r\nb\r\nc\r\n", "a\r\nb\nc", "x", false, "x\r\n", replaced},
      {"new-with-crlf", "a\r\nb\r\nc\r\n", "a\nb", "x\r\ny\nz", false, "x\r\ny\r\nz\r\nc\r\n", replaced},
      {"ends-with-line-feed", "a\r\nb\r\nc\r\n", "b\n", "B\n", false, "a\r\nB\r\nc\r\n", replaced},
      {"no-final-line-end", "a\r\nb", "a\nb", "x\ny", false, "x\r\ny", replaced},
      {"not-found-either-way", "a\r\nb\r\nc\r\n", "a\nc", "x", false, std::nullopt, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".txt";
    write_file(w / file, c.text);
    auto r = replace(file, c.old_str, c.new_str, c.all);
    if (!c.after) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, -32602);
      EXPECT_EQ(r.error().message.rfind(c.answer + canon(w / file), 0), 0u) << r.error().message;
      EXPECT_EQ(read_whole(w / file), c.text);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->rfind(c.answer + canon(w / file) + ".\n\n--- a/", 0), 0u) << *r;
    EXPECT_EQ(read_whole(w / file), *c.after);
  }
  // The answer is as for any other match: the diff's lines with their line
  // ends as they are in the file.
  const std::string P = canon(w / "two-lines.txt");
  write_file(w / "two-lines.txt", crlf);
  EXPECT_EQ(*replace("two-lines.txt", "int x = 1;\nint y = 2;", "int x = 10;\nint y = 20;"),
            "Replaced 1 occurrence in " + P + ".\n\n--- a/" + P + "\n+++ b/" + P +
                "\n@@ -1,3 +1,3 @@\n-int x = 1;\r\n-int y = 2;\r\n+int x = 10;\r\n+int y = 20;\r\n int z = 3;\r\n");
}

TEST_F(FilesTest, NotFoundHint) {
  std::string text;
  for (int i = 1; i <= 300; ++i) {
    if (i == 12) text += "    let value = compute(alpha, beta);\n";
    else text += "line number " + std::to_string(i) + " filler\n";
  }
  write_file(w / "h.txt", text);
  auto r = replace("h.txt", "let value = compute(alpha, gamma);\nnext", "x");
  EXPECT_EQ(r.error().code, -32602);
  double sim = str_replace::similarity("let value = compute(alpha, beta);", "let value = compute(alpha, gamma);");
  EXPECT_GT(sim, 0.6);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", sim);
  EXPECT_EQ(r.error().message,
            "old_str not found in " + canon(w / "h.txt") +
                ".\nold_str (truncated): \"let value = compute(alpha, gamma);\\nnext\"\nHint: nearest match around line "
                "12 (similarity " +
                buf +
                "):\n  found:    \"let value = compute(alpha, beta);\"\n  expected: \"let value = compute(alpha, "
                "gamma);\"");

  // The same line below the first 200 lines gives no hint.
  std::string late;
  for (int i = 1; i <= 300; ++i) late += i == 250 ? "let value = compute(alpha, beta);\n" : "zzzz\n";
  write_file(w / "late.txt", late);
  auto no_hint = replace("late.txt", "let value = compute(alpha, gamma);", "x");
  EXPECT_EQ(no_hint.error().message.find("Hint"), std::string::npos);

  // Long old_str: 80 characters and an ellipsis.
  std::string hundred(100, 'q');
  auto long_r = replace("late.txt", hundred, "x");
  EXPECT_NE(long_r.error().message.find("old_str (truncated): \"" + std::string(80, 'q') + "\u2026\""),
            std::string::npos);

  EXPECT_DOUBLE_EQ(str_replace::similarity("abc", "abc"), 1.0);
  EXPECT_DOUBLE_EQ(str_replace::similarity("", "abc"), 0.0);
  EXPECT_DOUBLE_EQ(str_replace::similarity("abc", "abd"), 2.0 / 3.0);
  // Bytes in the denominator: two 2-byte letters in common out of 4 bytes.
  EXPECT_DOUBLE_EQ(str_replace::similarity("\u00e9\u00e9", "\u00e9\u00e9x"), 2.0 / 5.0);
}

// A long line (minified code) near a long old_str with one typo: the hint
// quotes excerpts around the part they share, each with its place and the
// line's length, instead of both whole lines.
TEST_F(FilesTest, HintOnLongLinesQuotesExcerpts) {
  std::string body;
  for (int i = 0; body.size() < 600; ++i) body += "var v" + std::to_string(i) + "=f(" + std::to_string(i * 7) + ");";
  body.resize(600);
  std::string typo = body;
  typo[50] = '#';
  std::string filler;
  while (filler.size() < 200'000) filler += "x=1;";
  const std::string line = std::string(100, 'Q') + body + filler;
  write_file(w / "min.js", line + "\n");
  auto r = replace("min.js", typo, "x");
  ASSERT_FALSE(r.has_value());
  const std::string& m = r.error().message;
  EXPECT_LT(m.size(), 1500u) << m.size();
  const double sim = str_replace::similarity(line, typo);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", sim);
  // The longest shared run starts right after the typo (line character 151,
  // old_str character 51); both excerpts start 50 characters before it.
  EXPECT_EQ(m, "old_str not found in " + canon(w / "min.js") + ".\nold_str (truncated): \"" + typo.substr(0, 80) +
                   "\u2026\"\nHint: nearest match around line 1 (similarity " + buf + "):\n  found:    \"\u2026" +
                   line.substr(101, 200) + "\u2026\" (characters 102-301 of " + std::to_string(line.size()) +
                   ")\n  expected: \"\u2026" + typo.substr(1, 200) + "\u2026\" (characters 2-201 of 600)");

  // The near miss of a 64 KiB old_str on a 256 KiB line: a bounded answer.
  write_file(w / "a.txt", std::string(256 << 10, 'a'));
  auto big = replace("a.txt", std::string((64 << 10) - 1, 'a') + "b", "x");
  ASSERT_FALSE(big.has_value());
  EXPECT_LT(big.error().message.size(), 1500u);
  const std::string run = std::string(200, 'a') + "\u2026\"";
  EXPECT_NE(big.error().message.find("\n  found:    \"" + run + " (characters 1-200 of 262144)\n  expected: \"" + run +
                                     " (characters 1-200 of 65536)"),
            std::string::npos)
      << big.error().message.substr(0, 2000);
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// What the write keeps: every file is replaced by one rename (a new inode).
// A hard-linked file's other name keeps the old text, as with `sed -i`; run
// as root, another user's file keeps its owner, group and mode, and the
// set-user-ID and set-group-ID bits with them.
TEST_F(FilesTest, WriteKeepsLinksOwnerAndMode) {
  write_file(w / "plain.txt", "one\n");
  const ino_t before = inode_of(w / "plain.txt");
  ASSERT_TRUE(replace("plain.txt", "one", "two").has_value());
  EXPECT_EQ(read_whole(w / "plain.txt"), "two\n");
  EXPECT_NE(inode_of(w / "plain.txt"), before);

  write_file(w / "first.txt", "shared text\n");
  std::filesystem::create_hard_link(w / "first.txt", w / "second.txt");
  const ino_t linked = inode_of(w / "first.txt");
  auto r = replace("first.txt", "shared", "edited");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_whole(w / "first.txt"), "edited text\n");
  EXPECT_EQ(read_whole(w / "second.txt"), "shared text\n");
  EXPECT_NE(inode_of(w / "first.txt"), linked);
  EXPECT_EQ(inode_of(w / "second.txt"), linked);

  if (::geteuid() != 0) GTEST_SKIP() << "the owner case needs root";
  for (const mode_t mode : {mode_t{0640}, mode_t{06755}}) {
    SCOPED_TRACE(mode);
    write_file(w / "theirs.txt", "alpha\n");
    ASSERT_EQ(::chown((w / "theirs.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((w / "theirs.txt").c_str(), mode), 0);
    const ino_t theirs = inode_of(w / "theirs.txt");
    ASSERT_TRUE(replace("theirs.txt", "alpha", "beta").has_value());
    struct stat st {};
    ASSERT_EQ(::stat((w / "theirs.txt").c_str(), &st), 0);
    EXPECT_EQ(read_whole(w / "theirs.txt"), "beta\n");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_NE(st.st_ino, theirs);  // still by rename
  }
}

// Run as an unprivileged user (a child that drops to uid and gid 65534) in a
// folder it may write: a file it may not write is refused and left alone; a
// file it may write through its group is replaced by one that keeps the
// group (the owner cannot be given) and so loses its set-group-ID bit; its
// own file is edited and stays its own, set-group-ID bit and all.
// Whether another user may reach what is in `dir`: every directory above it
// lets others through.
bool others_may_enter(const std::filesystem::path& dir) {
  for (auto d = dir.parent_path();; d = d.parent_path()) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (d == d.root_path()) return true;
  }
}

TEST_F(FilesTest, UnprivilegedWriteRespectsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  constexpr uid_t kNobody = 65534;
  // The other user works in a directory it can reach: a private TMPDIR (as
  // `mktemp -d` makes) keeps it out, /tmp lets everyone through.
  std::optional<platform::fs::TempDir> reachable;
  std::filesystem::path w = this->w;
  if (!others_may_enter(w)) {
    auto made = platform::fs::TempDir::create("tw-dev-mcp-test-", "/tmp");
    ASSERT_TRUE(made.has_value());
    reachable = std::move(*made);
    w = reachable->path();
  }
  ASSERT_EQ(::chmod(w.c_str(), 0777), 0);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool refused;
    uid_t owner_after;
    mode_t mode_after;
  };
  const Case cases[] = {
      {"root644.txt", 0, 0, 0644, true, 0, 0644},
      {"own444.txt", kNobody, kNobody, 0444, true, kNobody, 0444},
      {"group2664.txt", 0, kNobody, 02664, false, kNobody, 0664},
      {"own2644.txt", kNobody, kNobody, 02644, false, kNobody, 02644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = w / c.name;
    write_file(file, "keep me\n");
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const ino_t before = inode_of(file);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      auto r =
          str_replace::run_in(w, str_replace::StrReplaceParams{file.string(), "keep", "lost", false, std::nullopt});
      const std::string report = r ? "ok" : std::to_string(r.error().code) + " " + r.error().message;
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change to another user here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (c.refused) {
      EXPECT_EQ(report, "-32603 failed to write " + canon(file) + ": Permission denied (os error 13)");
      EXPECT_EQ(read_whole(file), "keep me\n");
    } else {
      EXPECT_EQ(report, "ok");
      EXPECT_EQ(read_whole(file), "lost me\n");
    }
    EXPECT_EQ(st.st_uid, c.owner_after);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    EXPECT_EQ(st.st_ino == before, c.refused);
  }
  // Nothing left behind by the refused writes.
  for (const auto& e : std::filesystem::directory_iterator(w)) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  }
}

// The kernel's attribute form of an ACL: version 2, then entries of u16 tag,
// u16 permission, u32 id, little-endian, in the kernel's order (by tag, then
// id). The entries without a qualifier carry the id 0xffffffff.
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::uint32_t kNoQualifier = 0xffffffff;
struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id = kNoQualifier;
};
enum : std::uint16_t { kUserObj = 0x01, kNamedUser = 0x02, kGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20 };
std::string acl_attribute(std::initializer_list<AclEntry> entries) {
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}
// user::rw- user:nobody:rw- group::r-- mask::rw- other::---
const std::string kNobodyMayWrite =
    acl_attribute({{kUserObj, 6}, {kNamedUser, 6, 65534}, {kGroupObj, 4}, {kAclMask, 6}, {kAclOther, 0}});

int set_attribute(const std::filesystem::path& p, const char* name, std::string_view value) {
  return ::setxattr(p.c_str(), name, value.data(), value.size(), 0);
}
// The attribute's raw value; nullopt when the file has none of that name.
std::optional<std::string> attribute_of(const std::filesystem::path& p, const char* name) {
  std::string value(65536, '\0');
  const ssize_t n = ::getxattr(p.c_str(), name, value.data(), value.size());
  if (n < 0) {
    EXPECT_EQ(errno, ENODATA) << name << ": " << std::strerror(errno);
    return std::nullopt;
  }
  value.resize(static_cast<std::size_t>(n));
  return value;
}
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The owning group's bits read from an ACL's attribute form: the group
// entry within the mask; nothing from a text that is no such ACL.
TEST(AclGroupBits, ReadsTheGroupEntryWithinTheMask) {
  const std::string two = acl_attribute({{kUserObj, 6}, {kGroupObj, 7}, {kAclOther, 0}});
  struct Case {
    const char* name;
    std::string acl;
    std::optional<mode_t> group;
  };
  const Case cases[] = {
      {"named user", kNobodyMayWrite, 4},
      {"mask narrower", acl_attribute({{kUserObj, 6}, {kGroupObj, 6}, {kAclMask, 4}, {kAclOther, 0}}), 4},
      {"no mask", two, 7},
      {"high perm bits", acl_attribute({{kUserObj, 6}, {kGroupObj, 0xfff5}, {kAclOther, 0}}), 5},
      {"no group entry", acl_attribute({{kUserObj, 6}, {kAclOther, 0}}), std::nullopt},
      {"version 1", std::string("\x01", 1) + two.substr(1), std::nullopt},
      {"cut entry", two.substr(0, two.size() - 1), std::nullopt},
      {"short header", std::string("\x02\x00", 2), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(str_replace::acl_group_bits(c.acl), c.group) << c.name;
}

// An edit keeps the file's ACL and its other extended attributes, as
// `sed -i` does: the user the ACL lets write still may, the owning group
// still only reads.
TEST_F(FilesTest, EditKeepsAclAndAttributes) {
  const auto file = w / "shared.txt";
  write_file(file, "alpha\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  if (set_attribute(file, "user.origin", "upstream") != 0) {
    GTEST_SKIP() << "the test folder's file system holds no user attributes: " << std::strerror(errno);
  }
  const bool acl = set_attribute(file, kAccessAcl, kNobodyMayWrite) == 0;
  if (!acl) {
    ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
  }
  const auto acl_before = attribute_of(file, kAccessAcl);
  const mode_t mode_before = mode_of(file);
  const ino_t inode_before = inode_of(file);

  auto r = replace("shared.txt", "alpha", "beta");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(read_whole(file), "beta\n");
  EXPECT_NE(inode_of(file), inode_before);  // still by rename
  EXPECT_EQ(attribute_of(file, "user.origin"), "upstream");
  EXPECT_EQ(mode_of(file), mode_before);
  if (!acl) GTEST_SKIP() << "the test folder's file system holds no ACLs: only the attribute was checked";
  EXPECT_EQ(mode_before, 0660u);  // the group bits show the mask
  EXPECT_EQ(acl_before, kNobodyMayWrite);
  EXPECT_EQ(attribute_of(file, kAccessAcl), acl_before);
}

// Where the file's ACL cannot be carried over because the new file can
// hold none, the new file grants no one access the old one did not: the
// owning group gets the ACL's group entry (within the mask), not the mask.
// A folder's default ACL gives the new file no access the old one lacked
// either. Where the kernel does not apply ACLs at all (a file system mounted
// `noacl`: the ACL on disk is listed, reading or setting it is "not
// supported"), the mode was the access: it stays as it is.
TEST_F(FilesTest, EditWithoutAclGrantsNoMore) {
  const auto folder = w / "inheriting";
  std::filesystem::create_directory(folder);
  const std::string inherited = acl_attribute(
      {{kUserObj, 7}, {kNamedUser, 7, 65534}, {kGroupObj, 7}, {kAclMask, 7}, {kAclOther, 0}});
  if (set_attribute(folder, "system.posix_acl_default", inherited) != 0) {
    GTEST_SKIP() << "the test folder's file system holds no ACLs: " << std::strerror(errno);
  }
  auto unsupported_acl = [](int fd, const char* name, auto call) -> decltype(call(fd, name)) {
    if (std::string_view(name) == kAccessAcl) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return call(fd, name);
  };
  str_replace::AttributeCalls new_file_holds_none;
  new_file_holds_none.set = [&](int fd, const char* name, const void* value, std::size_t size) {
    return unsupported_acl(fd, name, [&](int f, const char* n) { return ::fsetxattr(f, n, value, size, 0); });
  };
  str_replace::AttributeCalls noacl = new_file_holds_none;
  noacl.get = [&](int fd, const char* name, void* value, std::size_t size) {
    return unsupported_acl(fd, name, [&](int f, const char* n) { return ::fgetxattr(f, n, value, size); });
  };
  const std::string group_none =
      acl_attribute({{kUserObj, 6}, {kNamedUser, 6, 65534}, {kGroupObj, 0}, {kAclMask, 6}, {kAclOther, 4}});
  const std::string mask_narrower =
      acl_attribute({{kUserObj, 6}, {kNamedUser, 6, 65534}, {kGroupObj, 6}, {kAclMask, 4}, {kAclOther, 0}});
  struct Case {
    const char* name;
    bool in_inheriting_folder;
    std::optional<std::string> acl;  // the old file's, else none
    const str_replace::AttributeCalls* calls;
    mode_t mode_after;
  };
  const str_replace::AttributeCalls real;
  const Case cases[] = {
      {"holds-none.txt", false, kNobodyMayWrite, &new_file_holds_none, 0640},
      {"group-none.txt", false, group_none, &new_file_holds_none, 0604},
      {"mask-narrower.txt", false, mask_narrower, &new_file_holds_none, 0640},
      {"no-acl.txt", true, std::nullopt, &real, 0640},
      {"holds-none-inheriting.txt", true, kNobodyMayWrite, &new_file_holds_none, 0640},
      {"noacl.txt", false, kNobodyMayWrite, &noacl, 0660},
      {"noacl-group-none.txt", false, group_none, &noacl, 0664},
      {"noacl-inheriting.txt", true, kNobodyMayWrite, &noacl, 0660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = (c.in_inheriting_folder ? folder : w) / c.name;
    write_file(file, "alpha\n");
    ASSERT_EQ(set_attribute(file, "user.origin", "upstream"), 0) << std::strerror(errno);
    if (c.acl) {
      ASSERT_EQ(set_attribute(file, kAccessAcl, *c.acl), 0) << std::strerror(errno);
    } else {
      if (::removexattr(file.c_str(), kAccessAcl) != 0) {
        EXPECT_EQ(errno, ENODATA);
      }
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    auto r = str_replace::atomic_write(file, "beta\n", *c.calls);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_whole(file), "beta\n");
    EXPECT_EQ(attribute_of(file, kAccessAcl), std::nullopt);  // the named user gains nothing
    EXPECT_EQ(mode_of(file), c.mode_after);
    EXPECT_EQ(attribute_of(file, "user.origin"), "upstream");
  }
}

// Where the new file cannot keep an extended attribute of the old one, the
// edit is refused naming each attribute and its cause: the old file keeps
// its text, attributes and mode, and no temporary file is left. Attributes
// the process could never set (outside `user.*`, refused for want of
// privilege or support) let the edit go on without them.
TEST_F(FilesTest, EditRefusedWhenAnAttributeCannotBeKept) {
  const auto probe = w / "probe.txt";
  write_file(probe, "");
  if (set_attribute(probe, "user.probe", "x") != 0) {
    GTEST_SKIP() << "the test folder's file system holds no user attributes: " << std::strerror(errno);
  }
  const bool acl = set_attribute(probe, kAccessAcl, kNobodyMayWrite) == 0;
  const bool security = set_attribute(probe, "security.tw-test", "label") == 0;
  std::filesystem::remove(probe);
  const std::string big(3000, 'b');
  struct Failure {
    std::string name;
    int error;
    bool reading = false;
  };
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    std::string refusal;  // empty: the edit goes on
    bool needs_acl = false, needs_security = false;
  };
  const Case cases[] = {
      {"no-space", {{"user.big", ENOSPC}},
       "cannot keep extended attribute \"user.big\": No space left on device (os error 28)"},
      {"both",
       {{"user.big", ENOSPC}, {"user.small", EDQUOT}},
       "cannot keep extended attribute \"user.big\": No space left on device (os error 28); cannot keep extended "
       "attribute \"user.small\": Disk quota exceeded (os error 122)"},
      {"not-permitted", {{"user.small", EPERM}},
       "cannot keep extended attribute \"user.small\": Operation not permitted (os error 1)"},
      {"not-supported", {{"user.small", EOPNOTSUPP}},
       "cannot keep extended attribute \"user.small\": Operation not supported (os error 95)"},
      {"too-big", {{"user.big", E2BIG}}, "cannot keep extended attribute \"user.big\": Argument list too long (os error 7)"},
      {"unreadable", {{"user.big", EIO, true}},
       "cannot read extended attribute \"user.big\": Input/output error (os error 5)"},
      {"acl-invalid", {{kAccessAcl, EINVAL}},
       "cannot keep extended attribute \"system.posix_acl_access\": Invalid argument (os error 22)", true},
      {"acl-no-space", {{kAccessAcl, ENOSPC}},
       "cannot keep extended attribute \"system.posix_acl_access\": No space left on device (os error 28)", true},
      {"security-no-space", {{"security.tw-test", ENOSPC}},
       "cannot keep extended attribute \"security.tw-test\": No space left on device (os error 28)", false, true},
      {"security-not-permitted", {{"security.tw-test", EPERM}}, "", false, true},
      {"security-unreadable", {{"security.tw-test", EACCES, true}}, "", false, true},
      {"security-not-supported", {{"security.tw-test", EOPNOTSUPP}}, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.needs_acl && !acl) || (c.needs_security && !security)) continue;
    const auto file = w / (std::string(c.name) + ".txt");
    write_file(file, "alpha\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(set_attribute(file, "user.big", big), 0) << std::strerror(errno);
    ASSERT_EQ(set_attribute(file, "user.small", "s"), 0) << std::strerror(errno);
    if (acl) {
      ASSERT_EQ(set_attribute(file, kAccessAcl, kNobodyMayWrite), 0) << std::strerror(errno);
    }
    if (security) {
      ASSERT_EQ(set_attribute(file, "security.tw-test", "label"), 0) << std::strerror(errno);
    }
    const mode_t mode_before = mode_of(file);
    const ino_t inode_before = inode_of(file);
    auto failing = [&](const char* name, bool reading) -> const Failure* {
      for (const auto& f : c.failures) {
        if (f.name == name && f.reading == reading) return &f;
      }
      return nullptr;
    };
    str_replace::AttributeCalls calls;
    calls.get = [&](int fd, const char* name, void* value, std::size_t size) -> ssize_t {
      if (const Failure* f = failing(name, true)) {
        errno = f->error;
        return -1;
      }
      return ::fgetxattr(fd, name, value, size);
    };
    calls.set = [&](int fd, const char* name, const void* value, std::size_t size) {
      if (const Failure* f = failing(name, false)) {
        errno = f->error;
        return -1;
      }
      return ::fsetxattr(fd, name, value, size, 0);
    };
    auto r = str_replace::atomic_write(file, "beta\n", calls);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(read_whole(file), "beta\n");
      EXPECT_EQ(attribute_of(file, "security.tw-test"), std::nullopt);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.refusal);
      EXPECT_EQ(read_whole(file), "alpha\n");
      EXPECT_EQ(inode_of(file), inode_before);
      EXPECT_EQ(attribute_of(file, "security.tw-test"),
                security ? std::optional<std::string>("label") : std::nullopt);
    }
    // Everything else is there, on the old file or on the new one.
    EXPECT_EQ(attribute_of(file, "user.big"), big);
    EXPECT_EQ(attribute_of(file, "user.small"), "s");
    EXPECT_EQ(attribute_of(file, kAccessAcl), acl ? std::optional<std::string>(kNobodyMayWrite) : std::nullopt);
    EXPECT_EQ(mode_of(file), mode_before);
    for (const auto& e : std::filesystem::directory_iterator(w)) {
      EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
    }
  }
}

// Applies `diff_text` to `old_text` with GNU patch and returns the result.
std::string apply_with_patch(const std::filesystem::path& d, const std::string& old_text, const std::string& diff_text) {
  write_file(d / "old", old_text);
  write_file(d / "d.patch", diff_text);
  std::string cmd = "patch -s -f -o '" + (d / "out").string() + "' '" + (d / "old").string() + "' < '" +
                    (d / "d.patch").string() + "' > /dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << diff_text;
  return read_whole(d / "out");
}

TEST_F(FilesTest, DiffsApplyWithGnuPatch) {
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> lines;
    int n = pick(40);
    for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(pick(8)));
    auto join = [](const std::vector<std::string>& ls, bool final_lf) {
      std::string s;
      for (std::size_t i = 0; i < ls.size(); ++i) {
        s += ls[i];
        if (i + 1 < ls.size() || final_lf) s += "\n";
      }
      return s;
    };
    std::string old_text = join(lines, pick(3) != 0);
    std::vector<std::string> edited = lines;
    int edits = 1 + pick(5);
    for (int e = 0; e < edits; ++e) {
      int kind = pick(3);
      int at = edited.empty() ? 0 : pick(static_cast<int>(edited.size()));
      if (kind == 0 || edited.empty()) edited.insert(edited.begin() + at, "new " + std::to_string(pick(100)));
      else if (kind == 1) edited.erase(edited.begin() + at);
      else edited[static_cast<std::size_t>(at)] = "changed " + std::to_string(pick(100));
    }
    std::string new_text = join(edited, pick(3) != 0);
    std::string d = diff::unified_diff(old_text, new_text, "/x/file.txt");
    if (old_text == new_text) {
      EXPECT_EQ(d, "--- a//x/file.txt\n+++ b//x/file.txt\n");
      continue;
    }
    EXPECT_EQ(apply_with_patch(w, old_text, d), new_text) << "round " << round << "\n" << d;
  }
}

// Random text of short lines from a small alphabet, so that lines repeat.
std::string random_lines(std::mt19937& rng, int max_lines) {
  std::string s;
  int n = static_cast<int>(rng() % static_cast<unsigned>(max_lines + 1));
  for (int i = 0; i < n; ++i) {
    s += "l" + std::to_string(rng() % 6);
    if (i + 1 < n || rng() % 3 != 0) s += '\n';
  }
  return s;
}

// Applies random replacements to `text`, recording them as the tool does.
std::string random_edits(std::mt19937& rng, const std::string& text, std::vector<diff::Edit>& edits) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos + rng() % (text.size() - pos);
    std::size_t len = 1 + rng() % std::min<std::size_t>(8, text.size() - at);
    out.append(text, pos, at - pos);
    std::string repl = rng() % 4 == 0 ? std::string() : random_lines(rng, 2);
    diff::append_edit(edits, text, diff::Edit{at, len, out.size(), repl.size()});
    out += repl;
    pos = at + len;
    if (rng() % 3 == 0) break;
  }
  out.append(text, std::min(pos, text.size()), std::string::npos);
  return out;
}

// With the exact search allowed no work, hunks come from the edits (or from
// the whole changed middle when none are known); either way GNU patch turns
// the old text into the new one.
TEST_F(FilesTest, BlockDiffsApplyWithGnuPatch) {
  std::mt19937 rng(777);
  for (int round = 0; round < 30; ++round) {
    std::string old_text = random_lines(rng, 30);
    if (old_text.empty()) continue;
    std::vector<diff::Edit> edits;
    std::string new_text = random_edits(rng, old_text, edits);
    for (bool known : {true, false}) {
      diff::DiffOptions options;
      if (known) options.edits = edits;
      options.limit = SIZE_MAX;
      options.work_limit = 0;
      std::string d = diff::unified_diff(old_text, new_text, "/x/f", options);
      if (old_text == new_text) {
        EXPECT_EQ(d, "--- a//x/f\n+++ b//x/f\n");
        continue;
      }
      EXPECT_EQ(apply_with_patch(w, old_text, d), new_text) << "round " << round << " known " << known << "\n" << d;
    }
  }
}

// With the edits known, only the lines around them are split and compared:
// the hunks, their line numbers and their context are still those of the
// exact diff of the whole texts.
TEST_F(FilesTest, DiffOfKnownEditsMatchesTheWholeTextDiff) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 200; ++round) {
    std::string old_text = random_lines(rng, 60);
    if (old_text.empty()) continue;
    std::vector<diff::Edit> edits;
    std::string new_text = random_edits(rng, old_text, edits);
    diff::DiffOptions known;
    known.edits = edits;
    known.limit = SIZE_MAX;
    EXPECT_EQ(diff::unified_diff(old_text, new_text, "/x/f", known),
              diff::unified_diff(old_text, new_text, "/x/f", SIZE_MAX))
        << "round " << round;
  }
}

// Ordinary edits give exactly the minimal line diff they always gave.
TEST_F(FilesTest, StrReplaceDiffIsTheExactDiff) {
  std::string body;
  for (int i = 1; i <= 40; ++i) body += "line " + std::to_string(i) + (i % 7 == 0 ? " seven\n" : "\n");
  struct Case {
    std::string old_str, new_str;
    bool all;
  } cases[] = {
      {"line 12\n", "line twelve\nand more\n", false},
      {"line 3\nline 4\n", "", false},
      {" seven", " SEVEN", true},
      {"line 40\n", "line 40", false},
      {"\nline 20\n", "\nline 20\nline 20\n", false},
  };
  for (const auto& c : cases) {
    write_file(w / "e.txt", body);
    auto r = replace("e.txt", c.old_str, c.new_str, c.all);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::string shown = canon(w / "e.txt");
    std::string expected = diff::unified_diff(body, read_whole(w / "e.txt"), shown);
    EXPECT_EQ(r->substr(r->find("\n\n") + 2), expected) << c.old_str;
  }
}

// A replacement on every line of a large file: the exact search would cost
// the file size times the number of changes, so the hunks come from the
// replacement positions.
TEST_F(FilesTest, ReplaceAllOnEveryLineOfALargeFile) {
  std::string old_text;
  for (int i = 0; i < 80000; ++i) old_text += "line " + std::to_string(i) + " a\n";
  write_file(w / "big.txt", old_text);
  auto r = replace("big.txt", " a\n", " b\n", true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string new_text = read_whole(w / "big.txt");
  EXPECT_EQ(new_text.size(), old_text.size());
  EXPECT_EQ(new_text.substr(0, 18), "line 0 b\nline 1 b\n");
  EXPECT_EQ(r->substr(0, 28), "Replaced 80000 occurrence(s)");
  // One block of every line, too large to show.
  EXPECT_TRUE(r->ends_with("\n+++ b/" + canon(w / "big.txt") + "\n" + std::string(diff::kTruncatedMarker)));

  // The exact search gives up within its linear allowance.
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t i = 0; i < 80000; ++i) a.push_back(2 * i), b.push_back(2 * i + 1);
  EXPECT_FALSE(diff::myers_within(a, b, diff::default_work_limit(a.size(), b.size())).has_value());

  // Every tenth line changed: the blocks show, and the whole diff applies.
  std::vector<diff::Edit> edits;
  std::size_t line = 0;
  for (std::size_t at = old_text.find(" a\n"); at != std::string::npos; at = old_text.find(" a\n", at + 3), ++line) {
    if (line % 10 == 0) diff::append_edit(edits, old_text, diff::Edit{at, 3, at, 3});
  }
  std::string tenth = old_text;
  for (const auto& e : edits) tenth.replace(e.new_pos, 3, " b\n");
  diff::DiffOptions options;
  options.edits = edits;
  options.limit = SIZE_MAX;
  std::string d = diff::unified_diff(old_text, tenth, "/f", options);
  EXPECT_EQ(d.rfind("--- a//f\n+++ b//f\n@@ -1,4 +1,4 @@\n-line 0 a\n+line 0 b\n line 1 a\n", 0), 0u);
  EXPECT_EQ(apply_with_patch(w, old_text, d), tenth);
}

TEST_F(FilesTest, LargeDiffStopsAtTheLastHunkThatFits) {
  std::string old_text, new_text;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "row " + std::to_string(i) + " of the table\n";
    old_text += line;
    new_text += i % 10 == 0 ? "ROW " + std::to_string(i) + " changed\n" : line;
  }
  std::string full = diff::unified_diff(old_text, new_text, "/f", SIZE_MAX);
  std::string cut = diff::unified_diff(old_text, new_text, "/f");
  ASSERT_TRUE(cut.ends_with(diff::kTruncatedMarker));
  std::string prefix = cut.substr(0, cut.size() - diff::kTruncatedMarker.size());
  EXPECT_LE(prefix.size(), diff::kDiffLimit);
  ASSERT_EQ(full.rfind(prefix, 0), 0u);
  ASSERT_EQ(full.compare(prefix.size(), 3, "@@ "), 0);
  std::size_t next_end = full.find("\n@@ ", prefix.size());
  ASSERT_NE(next_end, std::string::npos);
  EXPECT_GT(next_end + 1, diff::kDiffLimit);
  // The shown part is itself a valid patch.
  std::string partial = apply_with_patch(w, old_text, prefix);
  EXPECT_NE(partial, old_text);

  // Through the tool as well.
  write_file(w / "big.txt", old_text);
  auto r = replace("big.txt", " of the table", " of the TABLE", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ends_with(diff::kTruncatedMarker));
}

}  // namespace
}  // namespace tw_dev_mcp
