/*
 * Turns single JSON nodes into bool, string, double, integer or whole-value results, and builds
 * the errors that decoders return. Each scalar decoder first asks the context whether the node was
 * cut short, then tests its kind, then converts it. Failures come back as values in `Result`, with
 * a position added only while the context has positions to give.
 */
#include "platform/json/json_decoders.hpp"

#include <nlohmann/json.hpp>

namespace platform::json {

// ---------------------------------------------------------------- context

DecodeError Context::error_at(std::size_t offset, std::string detail) const {
  // Inside a BufferedScope the offset is dropped here; `place` can supply a position once the
  // scope has ended.
  if (!has_positions()) return DecodeError(std::move(detail));
  return DecodeError(std::move(detail), document_->position(offset));
}

DecodeError Context::invalid_type(const Node& node, std::string_view expected) const {
  std::size_t at = (node.is_array() || node.is_object()) ? node.begin() : node.end();
  return error_at(at, text::invalid_type(node.unexpected(), expected));
}

DecodeError Context::invalid_value(const Node& node, const Unexpected& found, std::string_view expected) const {
  return error_at(node.end(), text::invalid_value(found, expected));
}

DecodeError Context::fault() const {
  // A null document, as `decode_node` permits, has no fault to copy, so a generic end-of-input
  // text stands in.
  if (document_ != nullptr && document_->fault()) return *document_->fault();
  return DecodeError("EOF while parsing a value");
}

DecodeError Context::place(DecodeError error, std::size_t end_offset) const {
  // An error that already has a position keeps it. In nested buffered scopes the error passes
  // through unchanged until the outermost one has closed.
  if (error.position() || !has_positions()) return error;
  return DecodeError(error.detail(), document_->position(end_offset));
}

// ---------------------------------------------------------------- decoders

Result<bool> Decode<bool>::decode(const Node& n, const Context& c) {
  // Must come before the kind test, so that an unfinished scalar gives the syntax fault and not a
  // type fault.
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() != Kind::boolean) return std::unexpected(c.invalid_type(n, "a boolean"));
  return n.as_bool();
}

Result<std::string> Decode<std::string>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (!n.is_string()) return std::unexpected(c.invalid_type(n, "a string"));
  // The copy owns its characters, so it outlives the document, which `decode_text` destroys on
  // return.
  return std::string(n.as_string());
}

Result<double> Decode<double>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  switch (n.kind()) {
    case Kind::unsigned_integer:
      // Integers are accepted too, but beyond 2^53 they may round: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(n.as_unsigned());
    case Kind::signed_integer:
      return static_cast<double>(n.as_signed());
    case Kind::floating:
      return n.as_float();
    default:
      return std::unexpected(c.invalid_type(n, "f64"));
  }
}

Result<nlohmann::json> Decode<nlohmann::json>::decode(const Node& n, const Context& c) {
  // Stricter than `cut_short`: a half-read array or object is refused as well, because the whole
  // tree is converted.
  if (n.incomplete()) return std::unexpected(c.fault());
  return to_value(n);
}

namespace detail {

Result<std::uint64_t> decode_unsigned(const Node& n, const Context& c, std::uint64_t max, std::string_view name) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() == Kind::unsigned_integer) {
    if (n.as_unsigned() > max) return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return n.as_unsigned();
  }
  if (n.kind() == Kind::signed_integer) {
    // The sign is tested before the cast; otherwise -1 would wrap to 18446744073709551615 and pass
    // as a u64.
    if (n.as_signed() < 0 || static_cast<std::uint64_t>(n.as_signed()) > max)
      return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return static_cast<std::uint64_t>(n.as_signed());
  }
  return std::unexpected(c.invalid_type(n, name));
}

Result<std::int64_t> decode_signed(const Node& n, const Context& c, std::int64_t min, std::int64_t max,
                                   std::string_view name) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() == Kind::signed_integer) {
    if (n.as_signed() < min || n.as_signed() > max) return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return n.as_signed();
  }
  if (n.kind() == Kind::unsigned_integer) {
    // Compared as unsigned, so `max` must not be negative. For i8, 200 exceeds 127 and is refused;
    // `min` needs no test as long as it is not above zero.
    if (n.as_unsigned() > static_cast<std::uint64_t>(max))
      return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return static_cast<std::int64_t>(n.as_unsigned());
  }
  return std::unexpected(c.invalid_type(n, name));
}


}  // namespace detail

}  // namespace platform::json
