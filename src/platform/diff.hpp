// Text differences: Myers difference of token sequences, the unified-diff
// writer, and the reader and exact-position applier of one-file unified
// diffs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::diff {

struct Op {
  enum class Tag { equal, remove, insert };
  Tag tag;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t len;
};

// A minimal edit script between `a` and `b` (Myers' algorithm, linear space,
// no time limit). Consecutive operations of one kind are merged.
std::vector<Op> myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The same, giving up (nullopt) after `work_limit` steps of the search: the
// search costs the sequence length times the number of differences, which
// many scattered changes make quadratic.
std::optional<std::vector<Op>> myers_within(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                                            std::uint64_t work_limit);

// Work allowed to the exact line diff of texts with these line counts: a
// fixed allowance plus a share per line, so the cost stays linear in the file.
std::uint64_t default_work_limit(std::size_t old_lines, std::size_t new_lines);

// Lines with their line feeds kept (the last one may lack it).
std::vector<std::string_view> split_keep_newlines(std::string_view text);

// Operations grouped into hunks with `context` lines around each change.
std::vector<std::vector<Op>> group_hunks(std::vector<Op> ops, std::size_t context);

inline constexpr std::size_t kDiffLimit = 65'536;
inline constexpr std::string_view kTruncatedMarker = "\n[diff truncated]\n";

// A replaced span: `old_len` bytes at `old_pos` of the old text became
// `new_len` bytes at `new_pos` of the new text.
struct Edit {
  std::size_t old_pos;
  std::size_t old_len;
  std::size_t new_pos;
  std::size_t new_len;
};

// Appends `edit` (which follows the last one), joined with the last one when
// at most one line feed of `old_text` lies between them: such edits end up in
// one block anyway, and joining them keeps the list short.
void append_edit(std::vector<Edit>& edits, std::string_view old_text, const Edit& edit);

struct DiffOptions {
  // The replaced spans, in text order and not overlapping, when the caller
  // knows them; outside them the two texts must be equal. Empty: unknown.
  std::span<const Edit> edits;
  std::size_t limit = kDiffLimit;
  // Work allowed to the exact line diff; default_work_limit when unset.
  std::optional<std::uint64_t> work_limit;
};

// "--- a/<path>\n+++ b/<path>\n" and the hunks (3 lines of context) while
// they fit in `limit` bytes, then the truncation marker. The hunks come from
// the exact line diff when it fits in its work limit (or, with known edits,
// when its cost bound does); otherwise each run of touching edits becomes a
// block of removed lines followed by its inserted lines (without known
// edits, everything between the common leading and trailing lines).
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                         const DiffOptions& options);
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                         std::size_t limit = kDiffLimit);

// A one-file unified diff as `diff -u` writes it.
struct PatchLine {
  enum class Kind { context, remove, insert };
  Kind kind;
  // The line as it stands in the file, its line feed included unless the
  // patch marks it "\ No newline at end of file".
  std::string text;
  bool operator==(const PatchLine&) const = default;
};

struct Hunk {
  std::uint64_t old_start = 0;  // first line of the old range, 1-based; 0 for an empty range at the top
  std::uint64_t old_len = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_len = 0;
  std::vector<PatchLine> lines;
  bool operator==(const Hunk&) const = default;

  // Context and removed lines, in order.
  std::vector<std::string_view> preimage() const;
  // Context and inserted lines, in order.
  std::vector<std::string_view> postimage() const;
};

struct Patch {
  std::optional<std::string> old_name;  // from the "--- " line
  std::optional<std::string> new_name;  // from the "+++ " line
  std::vector<Hunk> hunks;
  bool operator==(const Patch&) const = default;
};

struct PatchError {
  std::optional<std::size_t> offset;  // byte of the patch where reading stopped, when known
  std::string reason;                 // "unexpected EOF", "can't parse range", ...
  // "error parsing patch at byte {offset}: {reason}", or without the offset
  // "error parsing patch: {reason}".
  std::string message() const;
};

// Reads optional "--- " and "+++ " lines (names plain up to a tab, or quoted
// with C escapes), then hunks in order. Every line must end with a line
// feed; the header lines may end in a carriage return. Hunk lines are
// counted against their header's ranges.
std::expected<Patch, PatchError> parse_patch(std::string_view text);

// Applies the hunks exactly where they say: a hunk's preimage must stand
// at its old start (the line after which it inserts when its old range is
// empty), hunks in order without overlap. The 0-based index of the first
// hunk that does not fit otherwise.
std::expected<std::string, std::size_t> apply_exact(std::string_view text, const Patch& patch);

}  // namespace platform::diff
