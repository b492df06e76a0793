// Reading one-file unified diffs and applying them at exactly their lines.
#include "platform/diff.hpp"

#include <gtest/gtest.h>

namespace platform::diff {
namespace {

using Kind = PatchLine::Kind;

// One patch brings together a timestamp after each name, a name with a space in it, a count left
// out, a heading after the closing @@ and the marker for a missing final line feed.
TEST(PatchReader, ReadsWhatDiffWrites) {
  const std::string text =
      "--- a.txt\t2024-01-01 00:00:00.000000000 +0000\n"
      "+++ b b.txt\t2024-01-01 00:00:01.000000000 +0000\n"
      "@@ -1,3 +1,3 @@\n"
      " one\n"
      "-two\n"
      "+zwei\n"
      " three\n"
      "@@ -9,2 +9 @@ section heading\n"
      " nine\n"
      "-ten\n"
      "\\ No newline at end of file\n";
  auto p = parse_patch(text);
  // The streamed text is evaluated only when the check fails, so error() is not called on a patch
  // that parsed.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->old_name, "a.txt");
  // The tab ends the name and the timestamp after it is dropped; a space is part of the name.
  EXPECT_EQ(p->new_name, "b b.txt");
  ASSERT_EQ(p->hunks.size(), 2u);
  const Hunk& h1 = p->hunks[0];
  EXPECT_EQ(h1.old_start, 1u);
  EXPECT_EQ(h1.old_len, 3u);
  EXPECT_EQ(h1.new_start, 1u);
  EXPECT_EQ(h1.new_len, 3u);
  // The leading marker becomes the kind and is cut from the text, while the line feed stays, so a
  // last line without one can be told apart.
  EXPECT_EQ(h1.lines, (std::vector<PatchLine>{{Kind::context, "one\n"},
                                              {Kind::remove, "two\n"},
                                              {Kind::insert, "zwei\n"},
                                              {Kind::context, "three\n"}}));
  // The preimage is the context and removed lines in order, the text the hunk expects to find; the
  // postimage is the context and inserted lines, the text it leaves.
  EXPECT_EQ(h1.preimage(), (std::vector<std::string_view>{"one\n", "two\n", "three\n"}));
  EXPECT_EQ(h1.postimage(), (std::vector<std::string_view>{"one\n", "zwei\n", "three\n"}));
  const Hunk& h2 = p->hunks[1];
  EXPECT_EQ(h2.new_len, 1u);  // a count left out is 1
  EXPECT_EQ(h2.lines, (std::vector<PatchLine>{{Kind::context, "nine\n"}, {Kind::remove, "ten"}}));
}

TEST(PatchReader, NamesHeadersAndLineEnds) {
  struct Case {
    std::string text;
    std::optional<std::string> old_name, new_name;
    std::size_t hunks;
  };
  // The two name lines may come in either order, or be absent, which gives nullopt. A quoted name
  // has its escapes decoded, the octal \303\251 becoming the bytes c3 a9. A hunk with both counts
  // 0 is complete without any lines, and blank lines after the last hunk are ignored.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, 0},
      {"--- a\n+++ b\n", "a", "b", 0},
      {"+++ b\n--- a\n@@ -0,0 +1 @@\n+x\n", "a", "b", 1},
      {"--- \"q\\\"\\\\\\t\\303\\251\"\t2024\n", "q\"\\\t\xc3\xa9", std::nullopt, 0},
      {"--- a\r\n+++ b\r\n@@ -1 +1 @@\r\n-x\r\n+y\r\n", "a", "b", 1},
      {"@@ -1,0 +2,0 @@\n", std::nullopt, std::nullopt, 1},
      {"@@ -1 +1 @@\n-a\n+b\n\n\r\n\n", std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto p = parse_patch(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->old_name, c.old_name) << c.text;
    EXPECT_EQ(p->new_name, c.new_name) << c.text;
    EXPECT_EQ(p->hunks.size(), c.hunks) << c.text;
  }
  // Carriage returns of hunk lines belong to the line.
  auto crlf = parse_patch(cases[4].text);
  // File names are treated differently: the same text gave the name "a", without its carriage
  // return.
  EXPECT_EQ(crlf->hunks[0].lines[0].text, "x\r\n");
}

TEST(PatchReader, RefusalsNameTheReasonAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"@@ -1,2 +1,2 @@\n a\n", "error parsing patch: unexpected EOF"},
      {"--- a\n--- b\n", "error parsing patch at byte 6: multiple '---' lines"},
      {"+++ a\n+++ b\n", "error parsing patch at byte 6: multiple '+++' lines"},
      {"--- \n", "error parsing patch at byte 4: unable to parse filename"},
      {"--- \tdate\n", "error parsing patch at byte 4: unable to parse filename"},
      {"--- \"ab\n", "error parsing patch at byte 7: filename unterminated"},
      {"--- a\x01" "b\n", "error parsing patch at byte 5: invalid char in unquoted filename"},
      {"--- \"ab\\", "error parsing patch at byte 0: missing newline"},
      {"--- \"ab\\\n", "error parsing patch at byte 7: expected escaped character"},
      {"--- \"a\\q\"\n", "error parsing patch at byte 6: invalid escaped character"},
      {"--- \"a\\400\"\n", "error parsing patch at byte 6: invalid escaped character"},
      {"--- \"a\x01\"\n", "error parsing patch at byte 6: invalid unescaped character"},
      {"--- \"a\"b\n", "error parsing patch at byte 7: unable to parse filename"},
      {"hello\n", "error parsing patch at byte 0: unable to parse hunk header"},
      {"@@ -1 +1\n", "error parsing patch at byte 0: hunk header unterminated"},
      {"@@ -1 +1 @@x\n", "error parsing patch at byte 0: unable to parse hunk header"},
      {"@@ -1 -1 @@\n", "error parsing patch at byte 0: unable to parse hunk header"},
      {"@@ -1 +1 +1 @@\n", "error parsing patch at byte 0: unable to parse hunk header"},
      {"@@ -a +1 @@\n", "error parsing patch at byte 3: can't parse range"},
      {"@@ -1 +1,x @@\n", "error parsing patch at byte 6: can't parse range"},
      {"@@ -99999999999999999999 +1 @@\n", "error parsing patch at byte 3: can't parse range"},
      {"@@ -3 +3 @@\n-a\n+b\n@@ -2 +2 @@\n-c\n+d\n", "error parsing patch at byte 18: hunks not in order or overlap"},
      {"@@ -3 +3 @@\n-a\n+b\n@@ -3 +3 @@\n-c\n+d\n", "error parsing patch at byte 18: hunks not in order or overlap"},
      {"@@ -1,2 +1,2 @@\n a\n@@ -5 +5 @@\n", "error parsing patch at byte 19: hunk header does not match hunk"},
      {"@@ -1,2 +1 @@\n a\n a\n", "error parsing patch at byte 17: hunk header does not match hunk"},
      {"@@ -1 +1 @@\n-a\n+b\n+c\n", "error parsing patch at byte 18: expected end of hunk"},
      {"@@ -1 +1,2 @@\n-a\n-b\n", "error parsing patch at byte 17: expected no more deleted lines"},
      {"@@ -1,2 +1 @@\n+a\n+b\n", "error parsing patch at byte 17: expected no more inserted lines"},
      {"@@ -1 +1 @@\n\\ No newline at end of file\n", "error parsing patch at byte 12: unexpected 'No newline at end of file' line"},
      {"@@ -1 +1 @@\n-a\n\\ No newline at end of file\n\\ No newline at end of file\n+b\n",
       "error parsing patch at byte 43: unexpected 'No newline at end of file' line"},
      {"@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n-b\n+c\n+d\n",
       "error parsing patch at byte 47: expected end of hunk"},
      {"@@ -1 +1 @@\nxa\n", "error parsing patch at byte 12: unexpected line in hunk body"},
      {"@@ -1 +1 @@\n\n", "error parsing patch at byte 12: unexpected line in hunk body"},
      {"@@ -1 +1 @@\n-a\n+b", "error parsing patch at byte 15: missing newline"},
  };
  for (const auto& c : cases) {
    auto p = parse_patch(c.text);
    ASSERT_FALSE(p) << c.text;
    // Compares the whole message, so both the wording and the offset are fixed by this table.
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
}

TEST(ExactApplier, HunksApplyOnlyWhereTheySay) {
  // Returns a value, so it can't use ASSERT: a patch that does not parse is recorded as a failure
  // and replaced by an empty one.
  auto patch = [](std::string text) {
    auto p = parse_patch(text);
    EXPECT_TRUE(p) << p.error().message();
    return p.value_or(Patch{});
  };
  struct Case {
    std::string value;
    std::string patch;
    // The error is the index, from 0, of the hunk that did not fit. In the last case the first
    // hunk fits and the second does not, which gives 1 and no partly changed text.
    std::expected<std::string, std::size_t> result;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n"},
      {"", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n"},
      {"a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n"},
      {"a\nb\nc\nd\n", "@@ -1 +0,0 @@\n-a\n@@ -4 +3,2 @@\n-d\n+D\n+E\n", "b\nc\nD\nE\n"},
      // An empty range after line 1 inserts there.
      {"a\nb\n", "@@ -1,0 +2 @@\n+x\n", "a\nx\nb\n"},
      {"a\nb\nc\n", "@@ -2 +2 @@\n-c\n+C\n", std::unexpected(0)},          // one line off
      {"a\nb", "@@ -2 +2 @@\n-b\n+B\n", std::unexpected(0)},               // the line feed counts
      {"a\n", "@@ -2 +2 @@\n-b\n+B\n", std::unexpected(0)},                // past the end
      {"a\nb\n", "@@ -0,1 +0,1 @@\n-a\n+A\n", std::unexpected(0)},        // line 0 with a preimage
      {"a\nb\nc\n", "@@ -1 +1 @@\n-a\n+A\n@@ -2 +2 @@\n-x\n+y\n", std::unexpected(1)},
  };
  for (const auto& c : cases) {
    // Comparing two std::expected objects checks first that both hold a value or both an error,
    // then the contents, so one line covers success and refusal.
    auto r = apply_exact(c.value, patch(c.patch));
    EXPECT_EQ(r, c.result) << c.patch;
  }
}

}  // namespace
}  // namespace platform::diff
