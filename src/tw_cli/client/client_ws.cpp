// One-shot WebSocket publishing through the relay client.
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_ws_client/connection.hpp"

namespace tw_cli::client {

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. The loop
  // ends only if `from` is non-empty, as both callers' literals are.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}
}  // namespace

std::string to_ws_url(std::string_view base_url) {
  std::string out(base_url);
  replace_all(out, "https://", "wss://");
  replace_all(out, "http://", "ws://");
  return out;
}

// Both failures end as errors that is_retryable() rejects: a failed exchange becomes Other (exit
// code 4), while an event the relay answered but did not accept becomes Http 400 (exit code 2).
std::expected<std::string, CliError> TwClient::publish_ephemeral_event(const nostr::Event& event) const {
  tw_ws_client::connection::Limits limits;
  limits.overall = publish_limits().overall;
  limits.challenge = publish_limits().challenge;
  limits.auth_ok = publish_limits().auth_ok;
  limits.event_ok = publish_limits().event_ok;
  auto ok = tw_ws_client::connection::publish_event_blocking(to_ws_url(base_url()), keys(), event, auth_tag(), limits);
  if (!ok) return std::unexpected(CliError::other(ok.error().message()));
  if (!ok->accepted) return std::unexpected(CliError::http(400, platform::log::peer_text(ok->message)));
  // ordered_json keeps insertion order, so the printed keys stay accepted, event_id, message.
  nlohmann::ordered_json out;
  out["accepted"] = true;
  out["event_id"] = ok->event_id;
  out["message"] = ok->message;
  return out.dump();
}

}  // namespace tw_cli::client
