#include "platform/base64.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace platform::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode_with(const std::uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out(pad ? encoded_length(n) : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1), '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

DecodeError bad_char(std::size_t offset) {
  return DecodeError{"invalid character at offset " + std::to_string(offset)};
}

// A character's value placed at its position in a group of four (0 to 3),
// or a bit above the 24 of a group for a character outside the alphabet.
using GroupTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr std::uint32_t kOutside = 1u << 24;
constexpr GroupTables make_group_tables(const std::array<std::int8_t, 256>& values) {
  GroupTables t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c)
      t[pos][c] = values[c] < 0 ? kOutside : static_cast<std::uint32_t>(values[c]) << (18 - 6 * pos);
  return t;
}
constexpr auto kStandardGroups = make_group_tables(kStandardTable);
constexpr auto kUrlGroups = make_group_tables(kUrlTable);

// Decodes `text` (padding already removed) into `out`: whole groups of four
// through the placed tables, then the rest one character at a time, which
// also finds the offset of the first character outside the alphabet.
template <typename Out>
std::expected<Out, DecodeError> decode_body(std::string_view text, const std::array<std::int8_t, 256>& table,
                                            const GroupTables& groups) {
  if (text.size() % 4 == 1) return std::unexpected(DecodeError{"invalid length"});
  const std::size_t rest = text.size() % 4;
  Out out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), typename Out::value_type{});
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    const std::uint32_t v = groups[0][s[i]] | groups[1][s[i + 1]] | groups[2][s[i + 2]] | groups[3][s[i + 3]];
    if (v & kOutside) break;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < text.size(); ++i) {
    std::int8_t v = table[s[i]];
    if (v < 0) return std::unexpected(bad_char(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(DecodeError{"non-zero trailing bits"});
  }
  return out;
}

template <typename Out>
std::expected<Out, DecodeError> decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{"invalid length"});
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // A third "=" (or one inside the text) shows up as an invalid character.
  return decode_body<Out>(body, kStandardTable, kStandardGroups);
}

template <typename Out>
std::expected<Out, DecodeError> decode_url_safe(std::string_view text) {
  return decode_body<Out>(text, kUrlTable, kUrlGroups);
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes.data(), bytes.size(), kStandard, true);
}
std::string encode(std::string_view bytes) { return encode_with(bytes_of(bytes), bytes.size(), kStandard, true); }

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  return decode_standard<std::vector<std::uint8_t>>(text);
}
std::expected<std::string, DecodeError> decode_to_string(std::string_view text) {
  return decode_standard<std::string>(text);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes.data(), bytes.size(), kUrl, false);
}
std::string encode_url(std::string_view bytes) { return encode_with(bytes_of(bytes), bytes.size(), kUrl, false); }

std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text) {
  return decode_url_safe<std::vector<std::uint8_t>>(text);
}
std::expected<std::string, DecodeError> decode_url_to_string(std::string_view text) {
  return decode_url_safe<std::string>(text);
}

}  // namespace platform::base64
