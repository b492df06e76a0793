/*
 * Words decoder faults as text. The factories of `Unexpected` record what was found as a kind
 * plus, for scalars and strings, one payload field; `to_string` reads the field that belongs to
 * the kind, and `invalid_type` and `invalid_value` put the result before what was expected. The
 * functions for unknown names deal with an empty list themselves and leave the rest to `one_of`.
 * Nothing is shared between calls, so they may come in any order.
 */
#include "platform/json/json_errors.hpp"

#include <charconv>
#include <cmath>

#include "platform/utf8.hpp"

namespace platform::json {

std::string DecodeError::message() const {
  if (!position_) return detail_;
  return detail_ + " at line " + std::to_string(position_->line) + " column " + std::to_string(position_->column);
}

// The factories start from kind null and fill in just the payload of their kind; the other payload
// fields keep their defaults and carry no meaning.
Unexpected Unexpected::of_bool(bool v) {
  Unexpected u;
  u.kind = Kind::boolean;
  u.boolean = v;
  return u;
}
Unexpected Unexpected::of_unsigned(std::uint64_t v) {
  Unexpected u;
  u.kind = Kind::unsigned_integer;
  u.unsigned_value = v;
  return u;
}
Unexpected Unexpected::of_signed(std::int64_t v) {
  Unexpected u;
  u.kind = Kind::signed_integer;
  u.signed_value = v;
  return u;
}
Unexpected Unexpected::of_float(double v) {
  Unexpected u;
  u.kind = Kind::floating;
  u.float_value = v;
  return u;
}
// Copies the bytes, so the result may outlive the text viewed.
Unexpected Unexpected::of_string(std::string_view v) {
  Unexpected u;
  u.kind = Kind::string;
  u.string = std::string(v);
  return u;
}
Unexpected Unexpected::sequence() {
  Unexpected u;
  u.kind = Kind::sequence;
  return u;
}
Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::map;
  return u;
}

std::string Unexpected::to_string() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::signed_integer:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::floating:
      return "floating point `" + text::format_float(float_value) + "`";
    case Kind::string:
      return "string " + platform::utf8::quoted(string);
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
  }
  return "null";
}

namespace text {

// An empty list would fall through to a bare "one of ", hence the checks in the callers.
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string duplicate_member(std::string_view key) {
  return "duplicate object member name: " + platform::utf8::quoted(key);
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(value) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + one_of(expected);
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return "invalid type: " + found.to_string() + ", expected " + std::string(expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return "invalid value: " + found.to_string() + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string format_float(double value) {
  // NaN and infinities have no digits or exponent to take apart, so they leave first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // The sign bit, unlike a comparison with zero, also catches negative zero, which comes out as
  // "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  // Without a precision argument the digits are the fewest that read back to the same double, at
  // most 17, so the buffer is ample. 1500 gives "1.5e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp10 = 0;
  // `from_chars` takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // Zeros needed after the digits to reach the decimal point; negative when the point falls inside
  // or before them. 1500 has digits "15", kk 4 and k 2, giving "1500.0".
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 12.5 has digits "125" and kk 2, so the point goes after "12".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk -3, so three zeros come first. The smallest kk here is -4, as
    // for 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // From 1e16 up and below 1e-5: one digit, the rest after a point, then an exponent without
    // plus sign or padding, as in "1e16" or "1.5e-7".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace text

}  // namespace platform::json
