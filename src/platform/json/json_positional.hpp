#pragma once
// Records given as the list of their members in declared order: the object
// form of such an array, which the typed decoders of json_decoders.hpp read.
#include "platform/json/json_document.hpp"

#include <string_view>
#include <vector>

namespace platform::json {

// An object whose members are the items of `array` named by `names` in
// order: a view of the array (nothing is copied; `names` must outlive it),
// its items keep their positions (and any member given twice inside them);
// items beyond `names` are left out.
Node object_of_items(const Node& array, const std::vector<std::string_view>& names);

}  // namespace platform::json
