#include "platform/hex.hpp"

namespace platform::hex {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  // Faults are gathered and looked at once, at the end: a digit's value
  // never has the high bits a non-digit's 0xff has.
  std::uint8_t faults = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = detail::kNibbles[s[2 * i]];
    const std::uint8_t lo = detail::kNibbles[s[2 * i + 1]];
    faults |= hi | lo;
    out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
  }
  return (faults & 0xf0) == 0;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

bool is_hex(std::string_view text) {
  for (char c : text)
    if (digit_value(c) < 0) return false;
  return true;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace platform::hex
