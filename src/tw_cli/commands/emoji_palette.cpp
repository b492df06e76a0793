/*
 * Collects the custom emoji sets stored on the relay into one workspace palette, and turns
 * :shortcode: marks in message text into "emoji" tags. Fetched events go through the union, which
 * reads the tags of each and returns entries sorted by shortcode. The content resolver depends on
 * that order for its binary search. Nothing is cached, so each fetch queries the relay again.
 */
#include "tw_cli/commands/emoji_palette.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include "platform/json/json_decode.hpp"
#include <set>

#include "tw_cli/client/client.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::commands::emoji {
namespace {

bool token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::vector<EmojiEntry> emoji_tags_of(const nlohmann::json& event) {
  std::vector<EmojiEntry> out;
  if (!event.is_object()) return out;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return out;
  std::set<std::string> seen;
  for (const auto& t : *tags) {
    // Malformed tags are skipped, not reported, so one bad tag does not hide the rest of the set.
    if (!t.is_array() || t.size() < 3 || t[0] != "emoji" || !t[1].is_string() || !t[2].is_string()) continue;
    const auto& url = t[2].get_ref<const std::string&>();
    if (url.empty()) continue;
    auto code = tw_sdk::builders::normalize_custom_emoji_shortcode(t[1].get_ref<const std::string&>());
    // Within one event the first usable tag for a shortcode wins. An invalid code is never
    // inserted into `seen`.
    if (!code || !seen.insert(*code).second) continue;
    out.push_back({std::move(*code), url});
  }
  return out;
}

std::vector<EmojiEntry> union_custom_emoji(std::span<const nlohmann::json> events) {
  // Shortcode to (url, created_at). The newest event wins, and on equal times the smaller url, so
  // the result does not depend on the order of events: b.png at 5 loses to a.png at 5, and both
  // lose to z.png at 6.
  std::map<std::string, std::pair<std::string, std::int64_t>> best;
  for (const auto& e : events) {
    // Stays 0 for a time that is missing, not an integer or too large for int64.
    std::int64_t at = 0;
    if (e.is_object()) {
      auto c = e.find("created_at");
      if (c != e.end() && c->is_number_integer() &&
          (c->is_number_unsigned() ? c->get<std::uint64_t>() <= INT64_MAX : true))
        at = c->is_number_unsigned() ? static_cast<std::int64_t>(c->get<std::uint64_t>()) : c->get<std::int64_t>();
    }
    for (auto& entry : emoji_tags_of(e)) {
      auto it = best.find(entry.shortcode);
      if (it == best.end()) {
        best.emplace(entry.shortcode, std::make_pair(entry.url, at));
      } else if (at > it->second.second || (at == it->second.second && entry.url < it->second.first)) {
        it->second = {entry.url, at};
      }
    }
  }
  std::vector<EmojiEntry> out;
  for (auto& [code, v] : best) out.push_back({code, v.first});
  return out;
}

std::vector<std::string> scan_shortcodes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ':' || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && token_byte(text[j])) ++j;
    if (j > i + 1 && j < text.size() && text[j] == ':') {
      std::string token(text.substr(i + 1, j - i - 1));
      for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
      // Resumes after the closing colon, which cannot open another token: ":a:b:" yields only "a".
      i = j + 1;
    } else {
      // Advances one character only, so a later colon can still open a token: "::wave:" yields
      // "wave".
      i = i + 1;
    }
  }
  return out;
}

std::expected<std::vector<EmojiEntry>, CliError> fetch_workspace_palette(const client::TwClient& client) {
  // Names no author, so the sets of all members match.
  const nlohmann::json filter = {{"#d", {std::string(kEmojiSetD)}}, {"kinds", {30030}}};
  auto body = client.query_multi(std::span<const nlohmann::json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  auto events = platform::json::parse(*body);
  if (!events) return std::unexpected(CliError::other("failed to parse emoji set query: " + events.error().message()));
  if (!events->is_array()) return std::unexpected(CliError::other("failed to parse emoji set query: not a JSON array"));
  std::vector<nlohmann::json> list(std::make_move_iterator(events->begin()), std::make_move_iterator(events->end()));
  return union_custom_emoji(list);
}

std::expected<std::vector<std::vector<std::string>>, CliError> resolve_emoji_tags_for_content(
    const client::TwClient& client, std::string_view content) {
  std::vector<std::vector<std::string>> tags;
  auto tokens = scan_shortcodes(content);
  // Text without shortcodes costs no query.
  if (tokens.empty()) return tags;
  auto palette = fetch_workspace_palette(client);
  if (!palette) return std::unexpected(palette.error());
  for (const auto& token : tokens) {
    auto it = std::lower_bound(palette->begin(), palette->end(), token,
                               [](const EmojiEntry& e, const std::string& t) { return e.shortcode < t; });
    // A token not in the palette gets no tag and raises no error.
    if (it != palette->end() && it->shortcode == token) tags.push_back({"emoji", token, it->url});
  }
  return tags;
}

}  // namespace tw_cli::commands::emoji
