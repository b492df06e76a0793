/*
 * Turns YAML nodes into typed values, or into errors worded like the JSON decoders' ones. The
 * typed readers resolve a scalar under the core schema and take the value when its type fits.
 * Otherwise they fall back on type_error, which describes the node through unexpected and adds its
 * mark.
 */
#include "platform/yaml/yaml_decode.hpp"

namespace platform::yaml {

using platform::json::Unexpected;

Unexpected unexpected(const Node& n) {
  switch (n.kind) {
    case Kind::null: return Unexpected::null();
    case Kind::sequence: return Unexpected::sequence();
    case Kind::mapping: return Unexpected::map();
    case Kind::scalar: break;
  }
  // Only scalars get here: resolve gives a null Scalar for collections, so they must be named
  // above.
  const Scalar s = n.resolve();
  switch (s.type) {
    case Scalar::Type::null: return Unexpected::null();
    case Scalar::Type::boolean: return Unexpected::of_bool(s.boolean);
    case Scalar::Type::unsigned_integer: return Unexpected::of_unsigned(s.unsigned_value);
    case Scalar::Type::signed_integer: return Unexpected::of_signed(s.signed_value);
    case Scalar::Type::floating: return Unexpected::of_float(s.float_value);
    case Scalar::Type::string: break;
  }
  return Unexpected::of_string(s.text);
}

Error type_error(const Node& n, std::string_view expected) {
  return Error(platform::json::text::invalid_type(unexpected(n), expected), n.mark);
}

// A plain null counts as absent, a quoted "null" is text and so present.
bool is_absent(const Node& n) { return n.is_null() || (n.is_scalar() && n.resolve().type == Scalar::Type::null); }

std::expected<bool, Error> as_boolean(const Node& n) {
  if (n.is_scalar()) {
    const Scalar s = n.resolve();
    if (s.type == Scalar::Type::boolean) return s.boolean;
  }
  return std::unexpected(type_error(n, "a boolean"));
}

std::expected<std::uint64_t, Error> as_u64(const Node& n) {
  if (n.is_scalar()) {
    const Scalar s = n.resolve();
    if (s.type == Scalar::Type::unsigned_integer) return s.unsigned_value;
    // A negative integer has the right type but a wrong range: -3 is an invalid value, while a
    // quoted "3" is a string and gets the type error below.
    if (s.type == Scalar::Type::signed_integer)
      return std::unexpected(
          Error(platform::json::text::invalid_value(Unexpected::of_signed(s.signed_value), "u64"), n.mark));
  }
  return std::unexpected(type_error(n, "u64"));
}

}  // namespace platform::yaml
