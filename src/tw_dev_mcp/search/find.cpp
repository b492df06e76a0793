#include "tw_dev_mcp/search/find.hpp"

#include <cstring>

namespace tw_dev_mcp::find {

std::size_t first(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return npos;
  if (needle.empty()) return from;
  if (needle.size() > text.size() - from) return npos;
  // glibc's memmem: the two-way algorithm (linear) for literals over 256
  // bytes; below that a shift table whose work per position is bounded by
  // the literal's length, so at most 256 times the text.
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace tw_dev_mcp::find
