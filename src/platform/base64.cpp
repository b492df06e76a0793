#include "platform/base64.hpp"

#include <array>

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
  std::string out;
  out.reserve(encoded_length(n));
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

DecodeError bad_char(std::size_t offset) {
  return DecodeError{"invalid character at offset " + std::to_string(offset)};
}

// Decodes `text` (padding already removed) into `out`.
template <typename Out>
std::expected<Out, DecodeError> decode_body(std::string_view text, const std::array<std::int8_t, 256>& table) {
  if (text.size() % 4 == 1) return std::unexpected(DecodeError{"invalid length"});
  Out out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected(bad_char(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xff));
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
  return decode_body<Out>(body, kStandardTable);
}

template <typename Out>
std::expected<Out, DecodeError> decode_url_safe(std::string_view text) {
  return decode_body<Out>(text, kUrlTable);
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
