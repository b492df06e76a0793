#pragma once
// Faults of the JSON reader and the customary decoder texts that word them.
//
// A `DecodeError` is a fault's text and, where the text had positions, its
// line and column; `message()` joins them:
//
//   missing field `path` at line 1 column 2
//   invalid type: string "x", expected u32 at line 1 column 8
//   EOF while parsing a value at line 1 column 0
//
// The texts live in `text` so that the TOML and YAML readers word their
// faults alike:
//
//   text::invalid_type(Unexpected::of_string("x"), "u32")
//     // "invalid type: string \"x\", expected u32"
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

// 1-based line; column as the decoder counts it (bytes consumed on the line,
// so the first character of a line is column 1 and an empty input column 0).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string detail, std::optional<Position> position = std::nullopt)
      : detail_(std::move(detail)), position_(position) {}

  // The fault without its position, e.g. "missing field `path`".
  const std::string& detail() const { return detail_; }
  const std::optional<Position>& position() const { return position_; }
  // detail + " at line L column C" when the fault has a position.
  std::string message() const;

 private:
  std::string detail_;
  std::optional<Position> position_;
};

template <class T>
using Result = std::expected<T, DecodeError>;

// ---------------------------------------------------------------- texts

// What a decoder found where it expected something else.
struct Unexpected {
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool v);
  static Unexpected of_unsigned(std::uint64_t v);
  static Unexpected of_signed(std::int64_t v);
  static Unexpected of_float(double v);
  static Unexpected of_string(std::string_view v);
  static Unexpected sequence();
  static Unexpected map();

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map".
  std::string to_string() const;
};

namespace text {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; callers handle the empty list.
std::string one_of(const std::vector<std::string_view>& names);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "duplicate object member name: \"k\"" (the key quoted), for readers that
// refuse a member name given twice in any object.
std::string duplicate_member(std::string_view key);
// "unknown field `k`, expected ..." or "unknown field `k`, there are no fields".
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
// "unknown variant `v`, expected ..." or "unknown variant `v`, there are no variants".
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& expected);
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// Float in the shortest round-trip form the decoder texts use: 1.0, 1.5, 1e20, 1e-7.
std::string format_float(double value);
}  // namespace text

}  // namespace platform::json
