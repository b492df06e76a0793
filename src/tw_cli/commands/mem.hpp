#pragma once
// `tw mem`: an agent's encrypted memory records (kind 30174) on the relay,
// and the pieces the subcommands share: whose memory a command touches, the
// head of a slug, the write path and the strict placement check of patches.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/diff.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_cli/commands/mem_cmds.hpp"
#include "tw_core/engram.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::mem {

using client::TwClient;

// Head lookups ask for this many records; listings for kListLimit.
inline constexpr std::uint32_t kHeadLimit = 16;
inline constexpr std::uint32_t kListLimit = 5000;
// One byte more than the largest value: a stdin read that fills it is too long.
inline constexpr std::size_t kStdinLimit = 65536;

// Whose memory a read touches: the author of the records, the owner they
// address, and the other side of the conversation key this process forms.
struct ReaderKeys {
  nostr::PublicKey agent;
  nostr::PublicKey owner;
  nostr::PublicKey counterparty;
};

// The owner of a write: --owner, else the attestation's owner.
std::expected<nostr::PublicKey, CliError> resolve_owner(const TwClient& client,
                                                        const std::optional<std::string>& owner);
// The keys of a read: agent side without --agent, owner side with it.
std::expected<ReaderKeys, CliError> resolve_reader(const TwClient& client, const std::optional<std::string>& owner,
                                                   const std::optional<std::string>& agent);

// The events of a /query answer, in order; elements that are not events are dropped.
std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view body);

// Lower-case hex SHA-256 of exactly these bytes.
std::string sha256_hex(std::string_view bytes);

// Every hunk's preimage must stand at its declared old start in `value`
// (no offset, no fuzz); the first failure's text otherwise.
std::expected<void, std::string> verify_hunks_at_declared_position(std::string_view value,
                                                                   const platform::diff::Patch& patch);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();

// The newest valid record of a slug and its decrypted body.
struct Head {
  nostr::Event event;
  tw_core::engram::Body body;
};

// The head rule: largest created_at, then the smallest lower-case id.
bool newer_head(const nostr::Event& candidate, const nostr::Event& best);

// The filter of a slug's records by `agent` for `owner`, without a limit.
nlohmann::json head_filter(const TwClient& client, const nostr::PublicKey& agent, const nostr::PublicKey& owner,
                           std::string_view slug);
// One request for at most kHeadLimit records of the slug.
std::expected<std::optional<Head>, CliError> fetch_head(const TwClient& client, const nostr::PublicKey& agent,
                                                        const nostr::PublicKey& owner, std::string_view slug);

struct Value {
  nostr::Event head;
  std::string text;
};
// The live value of a slug: NotFound "not found: {slug}" or "tombstoned: {slug}" otherwise.
std::expected<Value, CliError> fetch_value(const TwClient& client, const nostr::PublicKey& agent,
                                           const nostr::PublicKey& owner, std::string_view slug);

// Submits a record and judges the relay's answer; with `send_by`, one
// attempt that does not go out at or after that instant.
std::expected<void, CliError> submit_engram(
    const TwClient& client, const nostr::Event& record,
    std::optional<std::chrono::system_clock::time_point> send_by = std::nullopt);

// One line of `ls`.
struct Listing {
  std::string slug;
  std::string event_id;
  std::uint64_t created_at = 0;
};

using Result = std::expected<void, CliError>;
Result cmd_ls(const TwClient& client, const MemCmd::Ls& cmd);
Result cmd_get(const TwClient& client, const MemCmd::Get& cmd);
Result cmd_hash(const TwClient& client, const MemCmd::Hash& cmd);
Result cmd_set(const TwClient& client, const MemCmd::Set& cmd);
Result cmd_patch(const TwClient& client, const MemCmd::Patch& cmd);
Result cmd_rm(const TwClient& client, const MemCmd::Rm& cmd);

}  // namespace tw_cli::commands::mem
