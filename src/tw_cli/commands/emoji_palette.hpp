#pragma once
// The workspace's custom emoji palette: the union of everybody's emoji set
// (kind 30030, d "tw:custom-emoji"), the :shortcode: scan of a text and the
// emoji tags a chat message carries for the shortcodes the palette knows.
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/client/error.hpp"

namespace tw_cli::client {
class TwClient;
}

namespace tw_cli::commands::emoji {

struct EmojiEntry {
  std::string shortcode;
  std::string url;
  bool operator==(const EmojiEntry&) const = default;
};

inline constexpr std::string_view kEmojiSetD = "tw:custom-emoji";

// The entries of one set event: normalised shortcodes, the first of each wins.
std::vector<EmojiEntry> emoji_tags_of(const nlohmann::json& event);
// Newest set wins a shortcode (equal times: the smaller URL); sorted by shortcode.
std::vector<EmojiEntry> union_custom_emoji(std::span<const nlohmann::json> events);
// Distinct lower-cased :shortcode: tokens in order of first appearance.
std::vector<std::string> scan_shortcodes(std::string_view text);
// The workspace palette: every set the relay has (no authors, no limit).
std::expected<std::vector<EmojiEntry>, CliError> fetch_workspace_palette(const client::TwClient& client);
// ["emoji", shortcode, url] for each known token of the content; no query
// when the content has no token.
std::expected<std::vector<std::vector<std::string>>, CliError> resolve_emoji_tags_for_content(
    const client::TwClient& client, std::string_view content);

}  // namespace tw_cli::commands::emoji
