#pragma once
// `tw notes`: reading notes from the relay (by coordinate, the caller's
// own, authors named by key or display name) and the four subcommands.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_cli/commands/note_records.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::notes {

using client::TwClient;

// The events of a query answer, in the relay's order.
std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response);
// The newest note of the coordinate's author and identifier (the relay's
// first among equal created_at), or none.
std::expected<std::optional<nostr::Event>, CliError> fetch_by_coord(const TwClient& client, const NoteCoord& coord);
std::expected<std::optional<nostr::Event>, CliError> fetch_own_note(const TwClient& client, std::string_view slug);
// The name a profile event is matched by: "display_name" when the content
// has that member (of any type), else "name"; ASCII lower case; empty when
// that member is no string or the content no JSON object.
std::string profile_name(const nostr::Event& profile);
// "me", a 64-hex key, or a display name matching exactly one profile
// (ASCII case ignored); the key as 64 lower-case hex.
std::expected<std::string, CliError> resolve_author(const TwClient& client, std::string_view text);

}  // namespace tw_cli::commands::notes
