#include "tw_cli/client/standing.hpp"

#include <algorithm>
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"

namespace tw_cli::client {
namespace {

using Clock = std::chrono::system_clock;

void sleep_until(const TwClient& client, Clock::time_point when) {
  const auto now = client.now();
  if (now >= when) return;
  // Rounded up: waking a millisecond early would read too soon.
  client.sleep(std::chrono::ceil<std::chrono::milliseconds>(when - now));
}

}  // namespace

Clock::time_point WriteWindow::second_end() const {
  return std::chrono::floor<std::chrono::seconds>(read_began) + std::chrono::seconds(1);
}

bool kept_over(std::uint64_t a_created_at, std::string_view a_id, std::uint64_t b_created_at, std::string_view b_id) {
  if (a_created_at != b_created_at) return a_created_at > b_created_at;
  return platform::utf8::to_ascii_lower(a_id) < platform::utf8::to_ascii_lower(b_id);
}

std::string kept_note(const std::optional<KeptVersion>& kept) {
  if (!kept) return " (the relay keeps no version)";
  return " (the relay keeps event " + kept->id + ")";
}

std::expected<StoodWrite, CliError> write_standing(const TwClient& client, const StandingSteps& steps,
                                                   std::optional<Clock::time_point> first_read_began) {
  for (unsigned attempt = 0;; ++attempt) {
    const WriteWindow window{attempt == 0 && first_read_began ? *first_read_began : client.now()};
    auto version = steps.prepare();
    if (!version) return std::unexpected(version.error());
    if (client.now() >= window.send_by() && attempt + 1 < kStandingReadAttempts) {
      // Too late in the second to reach the relay within it: read again in the next one.
      sleep_until(client, window.second_end());
      continue;
    }
    auto answer = steps.submit(*version, std::max(window.send_by(), client.now()));
    if (!answer) {
      if (answer.error().kind() != CliError::Kind::Conflict) return std::unexpected(answer.error());
      auto kept = steps.kept();
      if (!kept) return std::unexpected(answer.error());
      return std::unexpected(CliError::conflict(answer.error().detail() + kept_note(*kept)));
    }
    sleep_until(client, window.settled_at());
    auto kept = steps.kept();
    if (!kept) return std::unexpected(kept.error());
    if (*kept && platform::utf8::to_ascii_lower((*kept)->id) == platform::utf8::to_ascii_lower(version->id))
      return StoodWrite{std::move(*version), std::move(*answer)};
    return std::unexpected(CliError::conflict(steps.lost + kept_note(*kept)));
  }
}

}  // namespace tw_cli::client
