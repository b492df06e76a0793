#pragma once
// The write sequence of the channel commands: parse the channel, build the
// request, sign, submit, print the normalised answer (a refused request
// fails after printing).
#include <expected>
#include <string>
#include <string_view>

#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::commands::channels {

// Signs and submits; the relay's answer text.
inline std::expected<std::string, CliError> sign_submit(const client::TwClient& client,
                                                        const tw_sdk::EventTemplate& event) {
  auto signed_event = client.sign_event(event);
  if (!signed_event) return std::unexpected(signed_event.error());
  return client.submit_event(std::move(*signed_event));
}

inline std::expected<void, CliError> sign_submit_finish(const client::TwClient& client,
                                                        const tw_sdk::EventTemplate& event) {
  auto answer = sign_submit(client, event);
  if (!answer) return std::unexpected(answer.error());
  return finish_write(*answer);
}

// `build(uuid)` returns the builder's result; its failure reads
// "<builder> failed: <the builder's text>".
template <class Build>
std::expected<void, CliError> write_channel_event(const client::TwClient& client, std::string_view channel,
                                                  std::string_view builder, Build&& build) {
  auto id = validate::parse_uuid(channel);
  if (!id) return std::unexpected(id.error());
  auto event = build(*id);
  if (!event) return std::unexpected(CliError::other(std::string(builder) + " failed: " + event.error().message()));
  return sign_submit_finish(client, *event);
}

}  // namespace tw_cli::commands::channels
