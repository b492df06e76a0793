#pragma once
// Lower-case hexadecimal encoding and strict decoding.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hex {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Accepts upper and lower case; nullopt for odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Decodes exactly out.size() bytes; false on any length or digit fault.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

bool is_lower_hex(std::string_view text);
bool is_hex(std::string_view text);

namespace detail {
// Each byte's digit value, 0xff for a byte that is no hex digit: a lookup
// instead of three range tests for each digit of an id or key.
inline constexpr auto kNibbles = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace detail

// A hex digit's value (either case), or -1.
inline int digit_value(char c) {
  const std::uint8_t v = detail::kNibbles[static_cast<unsigned char>(c)];
  return v == 0xff ? -1 : v;
}

}  // namespace platform::hex
