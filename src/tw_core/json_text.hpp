#pragma once
// Strict reading of one JSON text for the attestation and memory readers:
// duplicate member names are refused and trailing data is told apart from
// other syntax errors. Internal to tw_core.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json_decode.hpp"

namespace tw_core::json_text {

struct ReadError {
  enum class Kind { Syntax, TrailingData };
  Kind kind;
  std::string text;  // the reader's description, without library prefixes
};

// One JSON value, optionally surrounded by blanks (space, tab, LF, CR), as
// the reader's tree (read in place, not copied into generic values).
std::expected<platform::json::Document, ReadError> read_strict(std::string_view text);

}  // namespace tw_core::json_text
