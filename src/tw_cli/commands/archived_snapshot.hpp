#pragma once
// The relay's archived-identities snapshot (kind 13535): trusted only when
// the relay's own key wrote it, its id and signature check out and it holds
// exactly one NIP-70 "-" tag.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::agents {

inline constexpr std::uint16_t kArchivedSnapshotKind = 13535;

// The NIP-11 "self" text as 64 lower-case hex.
std::expected<std::string, CliError> normalize_relay_self_hex(std::string_view value);
// The archived keys of a snapshot written by `relay_self`.
std::expected<std::vector<std::string>, CliError> verify_archived_event(const nostr::Event& event,
                                                                        std::string_view relay_self);
// Reads the information document, then the relay's snapshot; empty without one.
std::expected<std::vector<std::string>, CliError> fetch_archived_snapshot(const client::TwClient& client);

}  // namespace tw_cli::commands::agents
