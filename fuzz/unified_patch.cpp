// Unified-diff reader and exact applier. An input holding a NUL byte is
// "old\0new": the writer's diff of the two reads back and turns the old text
// into the new one. Any other input is read as a patch: it is refused with
// one of the reader's own reasons, or its hunks written out again read back
// the same and, applied to their own preimage, give their postimage.
#include <array>

#include "fuzz.hpp"
#include "platform/diff.hpp"

namespace {

namespace diff = platform::diff;

constexpr std::array<std::string_view, 20> kReasons{
    "unexpected EOF", "multiple '---' lines", "multiple '+++' lines", "unable to parse filename",
    "filename unterminated", "invalid char in unquoted filename", "expected escaped character",
    "invalid escaped character", "invalid unescaped character", "unable to parse hunk header",
    "hunk header unterminated", "can't parse range", "hunks not in order or overlap",
    "hunk header does not match hunk", "expected end of hunk", "expected no more deleted lines",
    "expected no more inserted lines", "unexpected 'No newline at end of file' line",
    "unexpected line in hunk body", "missing newline"};

// The hunks in the reader's format (names left out).
std::string render(const diff::Patch& patch) {
  std::string out;
  for (const auto& h : patch.hunks) {
    out += "@@ -" + std::to_string(h.old_start) + "," + std::to_string(h.old_len) + " +" +
           std::to_string(h.new_start) + "," + std::to_string(h.new_len) + " @@\n";
    for (const auto& l : h.lines) {
      out += l.kind == diff::PatchLine::Kind::context ? ' ' : l.kind == diff::PatchLine::Kind::remove ? '-' : '+';
      out += l.text;
      if (!l.text.ends_with('\n')) out += "\n\\ No newline at end of file\n";
    }
  }
  return out;
}

void check_patch(std::string_view text) {
  auto patch = diff::parse_patch(text);
  if (!patch) {
    bool known = false;
    for (auto r : kReasons) known = known || patch.error().reason == r;
    TW_FUZZ_CHECK(known, "unknown reason: " + patch.error().reason);
    TW_FUZZ_CHECK(!patch.error().offset || *patch.error().offset <= text.size(), "offset past the end");
    return;
  }
  for (const auto& h : patch->hunks) {
    std::uint64_t old_count = 0, new_count = 0;
    for (const auto& l : h.lines) {
      old_count += l.kind != diff::PatchLine::Kind::insert;
      new_count += l.kind != diff::PatchLine::Kind::remove;
    }
    TW_FUZZ_CHECK(old_count == h.old_len && new_count == h.new_len, "hunk lines do not match its header");
  }
  diff::Patch hunks_only = *patch;
  hunks_only.old_name.reset();
  hunks_only.new_name.reset();
  auto again = diff::parse_patch(render(hunks_only));
  TW_FUZZ_CHECK(again && *again == hunks_only, "written hunks read back differently");
  // One hunk applied to its own preimage at line 1 gives its postimage.
  if (patch->hunks.empty()) return;
  diff::Patch one;
  one.hunks.push_back(patch->hunks.front());
  std::string pre, post;
  for (auto l : one.hunks.front().preimage()) pre += l;
  for (auto l : one.hunks.front().postimage()) post += l;
  one.hunks.front().old_start = pre.empty() ? 0 : 1;
  auto applied = diff::apply_exact(pre, one);
  TW_FUZZ_CHECK(applied && *applied == post, "a hunk applied to its own preimage does not give its postimage");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tw_fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    check_patch(input);
    return 0;
  }
  const std::string_view old_text = input.substr(0, nul), new_text = input.substr(nul + 1);
  diff::DiffOptions options;
  options.limit = SIZE_MAX;
  const std::string written = diff::unified_diff(old_text, new_text, "f", options);
  auto patch = diff::parse_patch(written);
  TW_FUZZ_CHECK(patch.has_value(), "the writer's diff does not read: " + patch.error().message() + "\n" + written);
  auto applied = diff::apply_exact(old_text, *patch);
  TW_FUZZ_CHECK(applied.has_value(), "the writer's diff does not apply:\n" + written);
  TW_FUZZ_CHECK(*applied == new_text, "the writer's diff gives another text:\n" + written);
  check_patch(written);
  return 0;
}
