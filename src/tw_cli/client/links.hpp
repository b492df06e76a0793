#pragma once
// Deep links of the desktop application ("tarnwick://...") and the parser
// of message links.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tw_cli/client/error.hpp"

namespace tw_cli::links {

struct MessageLink {
  std::string channel;                // canonical UUID
  std::string id;                     // 64 lower-case hex
  std::optional<std::string> thread;  // 64 lower-case hex
  bool operator==(const MessageLink&) const = default;
};

// Values are inserted as given (no escaping).
std::string issue_link(std::string_view id, std::string_view owner, std::string_view d);
std::string pull_request_link(std::string_view id, std::string_view owner, std::string_view d);
std::string project_link(std::string_view owner, std::string_view d);
std::string repo_link(std::string_view owner, std::string_view d);

// The repository id rules as a yes/no answer.
bool is_linkable_dtag(std::string_view d);
// Lower-cased 64-hex id; User "Tarnwick message link contains an invalid {label} event ID".
std::expected<std::string, CliError> canonical_event_id(std::string_view value, std::string_view label);
// tarnwick://message?channel=<uuid>&id=<hex>[&thread=<hex>]
std::expected<MessageLink, CliError> parse_message_link(std::string_view text);

}  // namespace tw_cli::links
