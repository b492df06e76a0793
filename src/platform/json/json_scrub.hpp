#pragma once
// The secret masking of platform::scrub over a JSON value: for a value built
// from what a peer or a tool produced (a tool result, a schema, an observer
// payload) before it leaves the process.
//
// Includes nlohmann/json.hpp.
#include <nlohmann/json.hpp>

namespace platform::json {

// Masks the registered secrets in every string of `value`, at any depth
// (member names are left as they are); true when anything was masked.
bool scrub_strings(nlohmann::json& value);

}  // namespace platform::json
