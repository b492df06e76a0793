#pragma once
// The unknown-key check: the document as written against the typed
// definition written back out. The typed read skips keys it does not know;
// this finds them.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "tw_workflow_def/error.hpp"

namespace tw_workflow_def::strict {

// Depth first, object keys in ascending byte order, array elements in
// index order; the first key of `raw` that `typed` lacks is Invalid
// "unknown field '{}' in {}; allowed fields: {}". Values are not compared.
Result<void> check(const nlohmann::json& raw, const nlohmann::json& typed, const std::string& path);

}  // namespace tw_workflow_def::strict
