#pragma once
// What the git collaboration families share: reading query answers as
// events (counting only genuine ones), channel and key forms for filters
// and comparisons, status words, the status recipients and the common
// ending of a git event write.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::git {

// The events of a query answer (a JSON array of event objects), in the
// relay's order; Other "failed to parse relay response: {}" otherwise.
std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response);
// Whether id and signature verify and the kind is `kind`.
bool is_genuine(const nostr::Event& event, std::uint16_t kind);
// The value of the first tag `name` whose value is not empty.
std::optional<std::string> first_value(const nostr::Tags& tags, std::string_view name);
// The canonical form of a channel id, or the text itself when it is no UUID.
std::string channel_key(std::string_view text);
// ASCII lower case: the canonical form of hex keys and ids.
std::string lower(std::string_view text);
// "30617:" + owner in lower case + ":" + repository id.
std::string repo_coordinate(std::string_view owner, std::string_view repo_id);
// The newest event (stable: the relay's first among equals) that verifies,
// has `kind`, `author` and the d value `d`.
std::optional<nostr::Event> newest_genuine(std::vector<nostr::Event> events, std::uint16_t kind,
                                           std::string_view author, std::string_view d);
// Seconds since 1970 from the system clock.
std::uint64_t now_secs();

// Runs one query and prints its answer unchanged.
std::expected<void, CliError> print_query(const client::TwClient& client, const nlohmann::json& filter);
// `get`: the events of one id (checked, sent in lower case) and kind.
std::expected<void, CliError> get_event(const client::TwClient& client, std::string_view event, std::uint16_t kind);
// `list`: the events of one kind naming the repository, optionally by one
// author, with one label, up to a limit.
struct ListFilter {
  std::string repo_owner, repo_id;
  std::optional<std::string> author, label;
  std::optional<std::uint32_t> limit;
};
std::expected<void, CliError> list_events(const client::TwClient& client, const ListFilter& list, std::uint16_t kind);
// Adds the provenance tag, signs and submits; the answer and the signed
// event's id.
struct Submitted {
  std::string answer;
  std::string event_id;
};
std::expected<Submitted, CliError> submit_with_provenance(const client::TwClient& client,
                                                          tw_sdk::EventTemplate event);
// Prints the answer text unchanged, then fails with "relay rejected event:
// {}" when the relay did not accept the event.
std::expected<void, CliError> print_answer(std::string_view answer);

// The status index of a word: open 0, merged/resolved 1, closed 2, draft 3.
std::expected<std::uint8_t, CliError> parse_status(std::string_view word);
// Recipients of a status event: the repository owner first when both
// repository options are given, then every --to key not already listed
// (keys compared in lower case). Checks each key and the repository id.
struct StatusTarget {
  std::optional<std::pair<std::string, std::string>> repo;  // owner, id as typed
  std::vector<std::string> recipients;
};
std::expected<StatusTarget, CliError> status_target(const std::optional<std::string>& repo_owner,
                                                    const std::optional<std::string>& repo_id,
                                                    std::span<const std::string> to);
// The text of --body or of --body-file ("-" reads stdin), or empty.
std::expected<std::string, CliError> read_optional_body(const std::optional<std::string>& body,
                                                        const std::optional<std::string>& body_file);

}  // namespace tw_cli::commands::git
