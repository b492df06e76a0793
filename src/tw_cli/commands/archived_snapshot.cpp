/*
 * Fetches the relay's list of archived identities and returns it only after the event has passed
 * its checks. The relay's key is read from the information document first, because it serves both
 * as the author filter of the query and as the expected author during verification. Both sides are
 * brought to lower case so that a plain comparison is enough. Every failure is an Other error, so
 * an empty list means that the relay returned no snapshot or one without usable "p" tags.
 */
#include "tw_cli/commands/archived_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "tw_cli/client/client.hpp"

namespace tw_cli::commands::agents {
namespace {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// Only the letters change, so "AB12..." becomes "ab12...". A text of another length or with other
// characters is refused, not trimmed.
std::expected<std::string, CliError> normalize_relay_self_hex(std::string_view value) {
  if (!is_hex64(value))
    return std::unexpected(CliError::other("relay 'self' field is not a valid 64-hex pubkey: " + std::string(value)));
  std::string out(value);
  for (auto& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects relay_self in lower case already; only the event's author is folded here. No key is
// returned before all checks have passed.
std::expected<std::vector<std::string>, CliError> verify_archived_event(const nostr::Event& event,
                                                                        std::string_view relay_self) {
  if (event.kind != kArchivedSnapshotKind)
    return std::unexpected(
        CliError::other("archived-identities event has wrong kind: " + std::to_string(event.kind)));
  std::string author = event.pubkey;
  for (auto& c : author)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (author != relay_self)
    return std::unexpected(CliError::other("archived-identities event author " + author +
                                           " does not match relay self " + std::string(relay_self)));
  std::size_t protection = 0;
  for (const auto& tag : event.tags) {
    // A lone ["-"] counts, while ["-", "x"] fails at once, even beside a proper one.
    if (tag.empty() || tag[0] != "-") continue;
    if (tag.size() > 1)
      return std::unexpected(
          CliError::other("archived-identities event has a malformed NIP-70 '-' tag (expected arity 1)"));
    ++protection;
  }
  if (protection != 1)
    return std::unexpected(CliError::other("archived-identities event must have exactly one NIP-70 '-' tag, found " +
                                           std::to_string(protection)));
  if (auto ok = nostr::verify_event(event); !ok)
    return std::unexpected(
        CliError::other("archived-identities event failed cryptographic verification: " + ok.error().message()));
  // A "p" tag without a 64-hex key is skipped. Order, duplicates and letter case stay as in the
  // event.
  std::vector<std::string> out;
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "p" && is_hex64(tag[1])) out.push_back(tag[1]);
  return out;
}

std::expected<std::vector<std::string>, CliError> fetch_archived_snapshot(const client::TwClient& client) {
  auto info = client.get_public("/");
  if (!info) return std::unexpected(CliError::other("failed to fetch relay info document: " + info.error().message()));
  auto doc = platform::json::parse(*info);
  if (!doc) return std::unexpected(CliError::other("relay info document is not valid JSON: " + doc.error().message()));
  // The presence and type tests come first because get<std::string> throws on anything but a
  // string.
  if (!doc->is_object() || !doc->contains("self") || !(*doc)["self"].is_string())
    return std::unexpected(CliError::other("relay info document missing 'self' field"));
  auto self = normalize_relay_self_hex((*doc)["self"].get<std::string>());
  if (!self) return std::unexpected(self.error());
  std::vector<nlohmann::json> filters{
      nlohmann::json{{"authors", {*self}}, {"kinds", {kArchivedSnapshotKind}}, {"limit", 1}}};
  auto answer = client.query_multi(filters);
  if (!answer)
    return std::unexpected(CliError::other("failed to query archived-identities list: " + answer.error().message()));
  auto events = platform::json::parse(*answer);
  if (!events) return std::unexpected(CliError::other("invalid query response: " + events.error().message()));
  if (!events->is_array()) return std::unexpected(CliError::other("invalid query response: expected a JSON array"));
  // No snapshot is a valid answer, not an error.
  if (events->empty()) return std::vector<std::string>{};
  // The element is turned back into text because the event parser takes JSON text.
  auto event = nostr::event_from_json((*events)[0].dump());
  if (!event) return std::unexpected(CliError::other("archived-identities event is malformed: " + event.error().message()));
  return verify_archived_event(*event, *self);
}

}  // namespace tw_cli::commands::agents
