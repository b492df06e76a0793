#pragma once
// UUIDs: parsing of the usual text forms and random (version 4) generation.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::uuid {

struct ParseError {
  std::string description;  // short human-readable reason
  const std::string& message() const { return description; }
};

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the hyphenated form (8-4-4-4-12), 32 plain hex digits, the
  // hyphenated form in braces and "urn:uuid:" (lower-case prefix) followed
  // by the hyphenated form; hex digits in either case.
  static std::expected<Uuid, ParseError> parse(std::string_view text);

  // Random version 4 UUID (OpenSSL RAND_bytes). Throws std::runtime_error
  // when the random generator fails.
  static Uuid new_v4();

  // Canonical lower-case hyphenated form.
  std::string to_string() const;
  // 32 lower-case hex digits.
  std::string to_simple_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  int version() const { return bytes_[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Convenience: parse and return the canonical form.
std::expected<std::string, ParseError> canonicalize(std::string_view text);

// Canonical text of a fresh version 4 UUID.
std::string new_v4_string();

}  // namespace platform::uuid

template <>
struct std::hash<platform::uuid::Uuid> {
  std::size_t operator()(const platform::uuid::Uuid& u) const noexcept;
};
