#pragma once
// `tw emoji`: the workspace palette and the caller's own custom emoji set.
#include <functional>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/emoji_palette.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_core/builders_channel.hpp"

namespace tw_cli::commands::emoji {

inline constexpr std::size_t kMaxImportStdinBytes = 10'000'000;

// The caller's own set as stored, with its created_at (none when there is
// no set yet).
struct OwnEmojiSet {
  std::vector<tw_sdk::CustomEmoji> entries;
  std::optional<std::uint64_t> created_at;
};
std::expected<OwnEmojiSet, CliError> fetch_own_emoji(const TwClient& client);
// The new set made from the own set as read.
using EmojiChange = std::function<std::vector<tw_sdk::CustomEmoji>(std::vector<tw_sdk::CustomEmoji> own)>;
// Reads the own set, publishes the set `change` makes of it, dated after the
// set it replaces, and prints the answer once it stands: a set that another
// write replaced before it stood is a Conflict naming the set kept (the
// change is made again on a fresh read when a read came too late).
Result publish_own_set(const TwClient& client, const EmojiChange& change);
// The file's text, else standard input (at most kMaxImportStdinBytes).
std::expected<std::string, CliError> read_source(const std::optional<std::string>& path);
// Into the file (exactly the text), else one line on standard output.
std::expected<void, CliError> write_output(std::string_view text, const std::optional<std::string>& path);
// {"emojis":[{"shortcode","url"},...]}, compact.
std::string emoji_document(std::span<const EmojiEntry> entries);
// The new set an import publishes: the input deduplicated by shortcode
// (first wins), replacing the own set or merged after it.
std::expected<std::vector<tw_sdk::CustomEmoji>, CliError> parse_import(std::string_view text);
std::vector<tw_sdk::CustomEmoji> merge_import(std::vector<tw_sdk::CustomEmoji> own,
                                              const std::vector<tw_sdk::CustomEmoji>& input);

Result cmd_list(const TwClient& client);
Result cmd_set(const TwClient& client, std::string_view shortcode, std::string_view url);
Result cmd_rm(const TwClient& client, std::string_view shortcode);
Result cmd_export(const TwClient& client, const std::optional<std::string>& file, EmojiExportScope scope);
Result cmd_import(const TwClient& client, const std::optional<std::string>& file, bool replace, bool dry_run);

}  // namespace tw_cli::commands::emoji
