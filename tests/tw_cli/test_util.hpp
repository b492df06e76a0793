#pragma once
// Small text helpers shared by the tw_cli tests.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tw_cli_test {

inline std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// `piece` written `n` times.
inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace tw_cli_test
