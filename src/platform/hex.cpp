#include "platform/hex.hpp"

#include <bit>
#include <cstring>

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

namespace {

// Eight digits to four bytes at once (an event id is 64 digits): each byte
// of the word is checked to be a digit and turned into its value without a
// branch or a table. Bytes keep their high bit clear, so adding to one never
// carries into the next.
bool decode_word(const unsigned char* s, std::uint8_t* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t x;
  std::memcpy(&x, s, 8);
  if (x & kHigh) return false;
  const std::uint64_t digit = ((x + kOnes * (0x80 - '0')) & ~(x + kOnes * (0x80 - '9' - 1))) & kHigh;
  const std::uint64_t lower = x | kOnes * 0x20;
  const std::uint64_t letter = ((lower + kOnes * (0x80 - 'a')) & ~(lower + kOnes * (0x80 - 'f' - 1))) & kHigh;
  if ((digit | letter) != kHigh) return false;
  // A digit's value is its low four bits; a letter's, those plus 9.
  const std::uint64_t v = (x & kOnes * 0x0F) + (letter >> 7) * 9;
  // The bytes in memory order: the first digit of each pair is the high half.
  std::uint64_t t = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFull;
  t = (t | (t >> 8)) & 0x0000FFFF0000FFFFull;
  t = (t | (t >> 16)) & 0x00000000FFFFFFFFull;
  const auto bytes = static_cast<std::uint32_t>(t);  // little-endian: in memory order
  std::memcpy(out, &bytes, 4);
  return true;
}

}  // namespace

bool decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= out.size(); i += 4)
      if (!decode_word(s + 2 * i, out.data() + i)) return false;
  }
  // Faults are gathered and looked at once, at the end: a digit's value
  // never has the high bits a non-digit's 0xff has.
  std::uint8_t faults = 0;
  for (; i < out.size(); ++i) {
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
