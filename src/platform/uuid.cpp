/*
 * Reads UUIDs from their plain, hyphenated, braced and URN spellings, makes random ones and writes
 * them as lower-case hex. Uuid::parse picks the form by prefix and length, strips any wrapping and
 * hands the body to one of two parsers, which rely on that length check. It also passes on how
 * many characters were stripped, so that positions in error texts count from 1 in the caller's
 * original text. Parse failures come back as ParseError values, while a failing random generator
 * throws.
 */
#include "platform/uuid.hpp"

#include "platform/hex.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace platform::uuid {
namespace {

int hex_value(char c) { return hex::digit_value(c); }

ParseError error(std::string text) { return ParseError{std::move(text)}; }

// `pos` must be inside the text, as it is read without a check.
std::string show_char(std::string_view text, std::size_t pos) {
  // Show the offending byte; printable ASCII as itself, else in hex.
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + static_cast<char>(b) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// 32 hex digits, no separators.
std::expected<Uuid, ParseError> parse_simple(std::string_view text, std::size_t offset) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) {
      return std::unexpected(error("invalid character " + show_char(text, i) + " at " +
                                   std::to_string(offset + i + 1)));
    }
    // The first digit of a pair lands in the low half and is moved up by the second: "4f" goes
    // through 0x04 to 0x4f.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
  }
  return Uuid(bytes);
}

// 8-4-4-4-12 groups.
std::expected<Uuid, ParseError> parse_hyphenated(std::string_view text, std::size_t offset) {
  // Nearly every UUID read is a well-formed one (a channel's on each event):
  // it is read at once, and anything else goes the careful way below, which
  // names the fault.
  if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
    // Offsets of the 32 digits in the 36 characters, leaving out the hyphens at 8, 13, 18 and 23.
    static constexpr std::uint8_t kDigitAt[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                                  12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                                  26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t faults = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < 16; ++i) {
      // Indexing goes through unsigned char, since a negative char would read before the table.
      const std::uint8_t hi = hex::detail::kNibbles[s[kDigitAt[2 * i]]];
      const std::uint8_t lo = hex::detail::kNibbles[s[kDigitAt[2 * i + 1]]];
      // Faults are gathered over all 16 bytes and tested once after the loop. This relies on the
      // table giving a non-digit a value with some bit of 0xf0 set, which no real digit from 0 to
      // 15 has.
      faults |= hi | lo;
      bytes[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
    }
    if ((faults & 0xf0) == 0) return Uuid(bytes);
  }
  static constexpr std::size_t kGroupLens[5] = {8, 4, 4, 4, 12};
  // The careful way starts again from zeroed bytes, so nothing from the quick attempt carries
  // over.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  std::size_t nibble = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= text.size() || text[pos] != '-') {
        return std::unexpected(error("invalid group count or length: expected 8-4-4-4-12"));
      }
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != '-') {
      const int v = hex_value(text[pos]);
      if (v < 0) {
        return std::unexpected(error("invalid character " + show_char(text, pos) + " at " +
                                     std::to_string(offset + pos + 1)));
      }
      // Surplus digits are counted through `pos` but not stored, so the length error can name the
      // real size: a first group of nine digits reports "expected 8, found 9", and `bytes` is
      // never overrun.
      if (pos - start < kGroupLens[g] && nibble < 32) {
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | v);
        ++nibble;
      }
      ++pos;
    }
    if (pos - start != kGroupLens[g]) {
      return std::unexpected(error("invalid length of group " + std::to_string(g + 1) +
                                   ": expected " + std::to_string(kGroupLens[g]) + ", found " +
                                   std::to_string(pos - start)));
    }
  }
  if (pos != text.size()) {
    return std::unexpected(error("invalid group count: expected 5 groups"));
  }
  return Uuid(bytes);
}

}  // namespace

std::expected<Uuid, ParseError> Uuid::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(error("empty UUID"));
  std::size_t offset = 0;
  std::string_view body = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix is matched in lower case only, and just the hyphenated form may follow it. With 9
  // characters removed, a bad first digit is reported at position 10.
  if (body.starts_with(kUrn)) {
    body.remove_prefix(kUrn.size());
    offset = kUrn.size();
    if (body.size() != 36) {
      return std::unexpected(error("invalid length: expected 36 characters after \"urn:uuid:\", found " +
                                   std::to_string(body.size())));
    }
    return parse_hyphenated(body, offset);
  }
  if (body.front() == '{') {
    if (body.size() != 38 || body.back() != '}') {
      return std::unexpected(error("invalid braced UUID: expected '{' 36 characters '}'"));
    }
    // The offset of 1 accounts for the opening brace.
    return parse_hyphenated(body.substr(1, 36), 1);
  }
  if (body.size() == 32) return parse_simple(body, 0);
  if (body.size() == 36) return parse_hyphenated(body, 0);
  // Report the first stray character when there is one, else the length.
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Hyphens are passed over here because they can be legitimate; text made up of digits and
    // hyphens alone falls through to the length message.
    if (hex_value(body[i]) < 0 && body[i] != '-') {
      return std::unexpected(error("invalid character " + show_char(body, i) + " at " +
                                   std::to_string(i + 1)));
    }
  }
  return std::unexpected(error("invalid length: expected 32 or 36 characters, found " +
                               std::to_string(body.size())));
}

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes returns 1 only on success; going on after a failure could hand out predictable or
  // repeated identifiers.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random generator failure");
  }
  // Only the top four bits are replaced, so 0xAB becomes 0x4B. Together with the two bits fixed in
  // byte 8, where 0xFF becomes 0xBF, this leaves 122 random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen goes in front of bytes 4, 6, 8 and 10, which yields the 8-4-4-4-12 grouping and 36
    // characters in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

// Brings every spelling that Uuid::parse accepts to the lower-case hyphenated one, so that results
// can be compared as strings. A parse error is passed on unchanged.
std::expected<std::string, ParseError> canonicalize(std::string_view text) {
  auto parsed = Uuid::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->to_string();
}

std::string new_v4_string() { return Uuid::new_v4().to_string(); }

}  // namespace platform::uuid

std::size_t std::hash<platform::uuid::Uuid>::operator()(const platform::uuid::Uuid& u) const noexcept {
  std::size_t h = 1469598103934665603ULL;
  // Multiplying after each xor makes a byte's position count as well as its value. The product may
  // exceed the type; unsigned arithmetic wraps, so that is well defined.
  for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ULL;
  return h;
}
