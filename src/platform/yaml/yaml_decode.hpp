#pragma once
// What typed readers over the YAML tree share with the JSON decoders: a
// node described in the decoders' words, and the test for absence.
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/json/json_decode.hpp"
#include "platform/yaml/yaml.hpp"

namespace platform::yaml {

// The node as decoder texts name it: null, a resolved scalar ("boolean
// `true`", "integer `5`", "string \"x\"", ...), "sequence" or "map".
platform::json::Unexpected unexpected(const Node& n);
// "invalid type: <node>, expected <expected>" at the node's place.
Error type_error(const Node& n, std::string_view expected);
// Null, or a scalar the core schema reads as null.
bool is_absent(const Node& n);

// A scalar the core schema reads as a boolean ("expected a boolean").
std::expected<bool, Error> as_boolean(const Node& n);
// A non-negative integer; a negative one is an invalid value of u64.
std::expected<std::uint64_t, Error> as_u64(const Node& n);

}  // namespace platform::yaml
