#pragma once
// The harness service: start-up, the main loop and the shutdown sequence.
#include <expected>

#include "tw_harness/config.hpp"
#include "tw_harness/entry.hpp"

namespace tw_harness {

// The service mode of the program: the signal task, then the service until
// it ends (or until a signal abandons its start-up).
std::expected<void, TopError> run_service_mode(config::Config config);

}  // namespace tw_harness
