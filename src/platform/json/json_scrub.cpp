/*
 * Walks a JSON value by recursion and masks each string in place.
 */
#include "platform/json/json_scrub.hpp"

#include "platform/scrub.hpp"

namespace platform::json {

bool scrub_strings(nlohmann::json& value) {
  if (value.is_string()) return platform::scrub::scrub(value.get_ref<std::string&>());
  bool masked = false;
  if (value.is_structured()) {
    // The call comes first so `||` cannot skip it.
    for (auto& item : value) masked = scrub_strings(item) || masked;
  }
  return masked;
}

}  // namespace platform::json
