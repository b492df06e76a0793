// Unified diffs of str_replace: applied by an independent reader (hunk
// headers checked against their lines), every diff turns the old text into
// the new one, whether it comes from the exact line diff, from known
// replacement positions or from the whole changed middle. The input is
// "old\0new", or "old\0old_str\0new_str" for a replace-all.
#include "fuzz.hpp"
#include "platform/diff.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

namespace diff = platform::diff;

// The loop runs one step past the last character to push the final piece, so the result is never
// empty: "a\n" split at newlines gives "a" and "", and an empty text gives one empty piece. The
// pieces are views into text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Takes the leading digits off s and leaves the rest for the caller. Missing digits or a number
// too large for size_t fail the check.
std::size_t number(std::string_view& s) {
  std::size_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  TW_FUZZ_CHECK(r.ec == std::errc(), "bad number in hunk header");
  s.remove_prefix(static_cast<std::size_t>(r.ptr - s.data()));
  return v;
}

// "-start[,len]" or "+start[,len]"; len defaults to 1.
std::pair<std::size_t, std::size_t> range(std::string_view& s) {
  s.remove_prefix(1);
  std::size_t start = number(s), len = 1;
  if (!s.empty() && s.front() == ',') {
    s.remove_prefix(1);
    len = number(s);
  }
  return {start, len};
}

// Applies `patch` to `old_text`; the hunks must match exactly where they say.
std::string patched(std::string_view old_text, std::string_view patch) {
  auto old_lines = diff::split_keep_newlines(old_text);
  auto lines = split(patch, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  TW_FUZZ_CHECK(lines.size() >= 2 && lines[0].starts_with("--- a/") && lines[1].starts_with("+++ b/"), "header");
  std::string out;
  std::size_t next_old = 0;
  for (std::size_t i = 2; i < lines.size();) {
    std::string_view h = lines[i++];
    TW_FUZZ_CHECK(h.starts_with("@@ -") && h.ends_with(" @@"), "hunk header");
    // Leaves h at the old range: from "@@ -3,2 +3,4 @@" the first call to range takes "-3,2", one
    // space is dropped, and the second takes "+3,4".
    h.remove_prefix(3);
    auto [os, ol] = range(h);
    h.remove_prefix(1);
    auto [ns, nl] = range(h);
    // Starts count from 1, but with a length of 0 the start is the line after which text is
    // inserted. So "-3,2" gives index 2 and "-0,0" gives index 0.
    const std::size_t first = ol == 0 ? os : os - 1;
    TW_FUZZ_CHECK(first >= next_old && first <= old_lines.size(), "hunk out of order");
    for (; next_old < first; ++next_old) out += old_lines[next_old];
    // The newlines in out count the new lines written so far, so the new start is checked against
    // the actual output, with the same rule for a length of 0.
    TW_FUZZ_CHECK((nl == 0 ? ns : ns - 1) == static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')),
                  "new start does not match");
    std::size_t seen_old = 0, seen_new = 0;
    while (i < lines.size() && !lines[i].starts_with("@@")) {
      std::string_view l = lines[i++];
      TW_FUZZ_CHECK(!l.empty(), "empty hunk line");
      std::string text(l.substr(1));
      // old_lines keep their newlines, so the text gets one back unless the marker follows. The
      // marker is skipped here and counts towards neither side.
      if (i < lines.size() && lines[i] == "\\ No newline at end of file") ++i;
      else text += '\n';
      if (l[0] == ' ' || l[0] == '-') {
        TW_FUZZ_CHECK(next_old < old_lines.size() && old_lines[next_old] == text, "context or removal mismatch");
        ++next_old;
        ++seen_old;
      }
      if (l[0] == ' ' || l[0] == '+') {
        out += text;
        ++seen_new;
      }
      TW_FUZZ_CHECK(l[0] == ' ' || l[0] == '-' || l[0] == '+', "bad line tag");
    }
    TW_FUZZ_CHECK(seen_old == ol && seen_new == nl, "hunk header counts do not match its lines");
  }
  // Old lines after the last hunk are unchanged and not in the patch, so they are copied over.
  for (; next_old < old_lines.size(); ++next_old) out += old_lines[next_old];
  return out;
}

void check(std::string_view old_text, std::string_view new_text, std::span<const diff::Edit> edits) {
  // Runs once with a normal work limit and once with none, so the result must also be right when
  // no work is allowed for the line diff.
  for (std::uint64_t work : {diff::default_work_limit(1, 1), std::uint64_t{0}}) {
    diff::DiffOptions options;
    options.edits = edits;
    // A cut diff could not be applied, so the length is left unlimited here.
    options.limit = SIZE_MAX;
    options.work_limit = work;
    const std::string d = diff::unified_diff(old_text, new_text, "f", options);
    TW_FUZZ_CHECK(patched(old_text, d) == new_text, "diff does not turn the old text into the new one:\n" + d);
  }
  // The cut form stays within its limit and ends with the marker.
  const std::string cut = diff::unified_diff(old_text, new_text, "f", 64);
  // The limit covers only the text before the marker, so a cut diff may be 64 bytes plus the
  // marker.
  TW_FUZZ_CHECK(!cut.ends_with(diff::kTruncatedMarker) || cut.size() - diff::kTruncatedMarker.size() <= 64,
                "cut diff longer than its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = split(tw_fuzz::as_text(data, size), '\0');
  if (parts.size() < 3) {
    check(parts[0], parts.size() > 1 ? parts[1] : std::string_view(), {});
    return 0;
  }
  const std::string_view old_text = parts[0], from = parts[1], to = parts[2];
  // With an empty from, find would match at pos again and again without moving forward, and the
  // loop would not end.
  if (from.empty()) return 0;
  std::string new_text;
  std::vector<diff::Edit> edits;
  std::size_t pos = 0;
  // Replaces matches from left to right without overlap: "aaa" with "aa" replaced by "b" gives
  // "ba" and one edit, {0, 2, 0, 1}.
  for (std::size_t at = old_text.find(from); at != std::string_view::npos; at = old_text.find(from, pos)) {
    new_text.append(old_text.substr(pos, at - pos));
    // The edit records where the replacement starts in the new text, so it must be added after the
    // unchanged text before the match and before to is appended.
    diff::append_edit(edits, old_text, diff::Edit{at, from.size(), new_text.size(), to.size()});
    new_text.append(to);
    pos = at + from.size();
  }
  new_text.append(old_text.substr(pos));
  check(old_text, new_text, edits);
  return 0;
}
