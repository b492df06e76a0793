#pragma once
// Lower-case hexadecimal encoding and strict decoding.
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

}  // namespace platform::hex
