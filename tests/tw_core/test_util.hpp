#pragma once
// Small fixtures shared by the tw_core tests.
#include <gtest/gtest.h>

#include <string>

#include "platform/uuid.hpp"
#include "tw_core/builders.hpp"

namespace tw_core_test {

inline platform::uuid::Uuid channel() {
  return *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
}
inline constexpr const char* kChannelText = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

inline tw_sdk::EventId id_of(char fill) {
  tw_sdk::EventId id{};
  id.fill(static_cast<std::uint8_t>(fill));
  return id;
}
inline std::string hex_of(char fill) { return tw_sdk::event_id_hex(id_of(fill)); }

// The display text of a failed result, or "<ok>".
template <typename R>
std::string error_text(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace tw_core_test
