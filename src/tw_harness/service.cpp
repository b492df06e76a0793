/*
 * Logs the configuration summary, then hands back a TopError, which makes the program print it and
 * exit with 1.
 */
#include "tw_harness/service.hpp"

#include "platform/log.hpp"

namespace tw_harness {

std::expected<void, TopError> run_service_mode(config::Config config) {
  platform::log::info("tw_harness", "tw-harness starting: " + config.summary());
  return std::unexpected(TopError{"the harness service is not built yet", {}});
}

}  // namespace tw_harness
