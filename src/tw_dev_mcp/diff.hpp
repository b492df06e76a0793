// Myers difference of token sequences and the unified-diff writer used by
// str_replace (the patch applier of other tools belongs beside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::diff {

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

// Lines with their line feeds kept (the last one may lack it).
std::vector<std::string_view> split_keep_newlines(std::string_view text);

// Operations grouped into hunks with `context` lines around each change.
std::vector<std::vector<Op>> group_hunks(std::vector<Op> ops, std::size_t context);

inline constexpr std::size_t kDiffLimit = 65'536;
inline constexpr std::string_view kTruncatedMarker = "\n[diff truncated]\n";

// "--- a/<path>\n+++ b/<path>\n" and the hunks (3 lines of context) while
// they fit in kDiffLimit bytes, then the truncation marker.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                         std::size_t limit = kDiffLimit);

}  // namespace tw_dev_mcp::diff
