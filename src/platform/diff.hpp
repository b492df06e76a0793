// Myers difference of token sequences and the unified-diff writer used by
// str_replace (the patch applier of other tools belongs beside it).
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace platform::diff
