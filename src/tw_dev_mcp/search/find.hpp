// The substring search of the file tools (str_replace and the built-in rg).
// Its cost grows with the text plus the literal: std::string::find compares
// the literal at every position where its first byte occurs, so a long
// near-miss literal over a long run of that byte costs their product.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw_dev_mcp::find {

inline constexpr std::size_t npos = std::string_view::npos;

// The first occurrence of `needle` in `text` starting at or after `from`, as
// std::string_view::find gives it (an empty needle is found at `from` when
// `from` <= text.size()); npos when there is none.
std::size_t first(std::string_view text, std::string_view needle, std::size_t from = 0);

}  // namespace tw_dev_mcp::find
