#pragma once
// Durations of schedule intervals: a whole number with an optional unit
// "s", "m" or "h" ("30m", "1h", "60s", "60", "+2h", " 5 m ").
#include <cstdint>
#include <string_view>

#include "tw_workflow_def/error.hpp"

namespace tw_workflow_def::duration {

// Seconds, or Invalid "invalid duration: {}" / "duration overflow: {}" with
// the trimmed text.
Result<std::uint64_t> parse_duration_secs(std::string_view text);

}  // namespace tw_workflow_def::duration

namespace tw_workflow_def {
using duration::parse_duration_secs;
}
