#pragma once
// Logging of the relay task under its target; debug texts are built only when
// debug is on (some sit on the per-event path).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "tw_harness/relay/message.hpp"

namespace tw_harness::relay::task_log {

template <typename MakeText>
void debug(MakeText&& make, std::vector<platform::log::Field> fields = {}) {
  if (!platform::log::enabled(kLogTarget, platform::log::Level::debug)) return;
  platform::log::debug(kLogTarget, std::forward<MakeText>(make)(), std::move(fields));
}

inline void info(std::string_view text, std::vector<platform::log::Field> fields = {}) {
  platform::log::info(kLogTarget, text, std::move(fields));
}

inline void warn(std::string_view text, std::vector<platform::log::Field> fields = {}) {
  platform::log::warn(kLogTarget, text, std::move(fields));
}

// Seconds with one decimal place, as the relay task's messages print them.
std::string one_decimal(double seconds);

}  // namespace tw_harness::relay::task_log
