#pragma once
// Base64 in two alphabets, both decoded strictly:
//  - standard (RFC 4648 section 4, "+" and "/"), "=" padding required;
//  - URL-safe (section 5, "-" and "_"), no padding.
// Strict means: no white space, no characters outside the alphabet, exact
// length, and the unused bits of the last character must be zero, so every
// byte string has exactly one accepted encoding.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base64 {

struct DecodeError {
  std::string text;  // short description, e.g. "invalid character at offset 4"
  const std::string& message() const { return text; }
};

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);
std::expected<std::string, DecodeError> decode_to_string(std::string_view text);

std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text);
std::expected<std::string, DecodeError> decode_url_to_string(std::string_view text);

// Length of the padded standard encoding of n bytes.
constexpr std::size_t encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }

namespace detail {

// The two ways the functions above run, for tests to try each: vector code
// where the processor has AVX2 (the default there), else one group at a time.
enum class Path { Scalar, Simd };
bool simd_available();
// The standard alphabet with padding, or the URL-safe one without.
std::string encode(std::span<const std::uint8_t> bytes, bool url, Path path);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, bool url, Path path);

}  // namespace detail

}  // namespace platform::base64
