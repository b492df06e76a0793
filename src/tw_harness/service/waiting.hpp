#pragma once
// The mentions a stop leaves waiting: admitted and queued, not yet prompted.
// A stop writes them to a file of the agent's own in the harness's state
// folder; the next start of the same agent reads them back and prompts each
// once. The file holds the signed events as the relay gave them (checked
// again when read), is written whole at once (a new file renamed over the
// old) with mode 0600, and goes once its mentions are all prompted.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/config.hpp"

namespace tw_harness::waiting {

struct WaitingMention {
  platform::uuid::Uuid channel;
  nostr::Event event;
};

// The most mentions one stop keeps (the queue's caps allow 500 a channel),
// and the most bytes the file may hold when read back.
inline constexpr std::size_t kKeptMentions = 10000;
inline constexpr std::size_t kFileLimit = 64 * 1024 * 1024;

// The harness's state folder: "$XDG_STATE_HOME/tw-harness" when that
// variable names an absolute folder, else the user's own folder of the
// harness (where the agent lock lies). Made with mode 0700 where missing; a
// folder that is a link, another user's or open to others is refused.
std::expected<std::filesystem::path, std::string> state_folder(const config::EnvLookup& env);

// The agent's file in the state folder.
std::filesystem::path waiting_file(const std::filesystem::path& folder, std::string_view public_key_hex);

// The file's text for the mentions, and the id of the owner's "!shutdown"
// that stopped the run (the next start reads it again from the relay's
// last seconds and must not stop for it).
std::string encode(const std::vector<WaitingMention>& mentions, const std::optional<std::string>& shutdown_id = {});

// What a file holds: its mentions whose events are whole and signed, and
// how many entries were left out for not being so.
struct Decoded {
  std::vector<WaitingMention> mentions;
  std::size_t refused = 0;
  std::optional<std::string> shutdown_id;
};
std::expected<Decoded, std::string> decode(std::string_view text);

// Reads the file: nothing when there is none. A link, another user's file
// or one open to others is refused.
std::expected<std::optional<Decoded>, std::string> read_waiting(const std::filesystem::path& file);

// Writes the mentions over the file (at most kKeptMentions, the oldest
// first), or removes it when there are none and no shutdown to keep.
std::expected<void, std::string> write_waiting(const std::filesystem::path& file,
                                               const std::vector<WaitingMention>& mentions,
                                               const std::optional<std::string>& shutdown_id = {});

}  // namespace tw_harness::waiting
