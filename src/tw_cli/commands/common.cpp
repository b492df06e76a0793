/*
 * Stamps git events with their place of origin, read from the process environment, and turns the
 * relay's answer to a write into printable text or a typed error. The two jobs share no state and
 * report failure through their return value. Origin tagging reads the environment afresh on each
 * call.
 */
#include "tw_cli/commands/common.hpp"

#include <cstdlib>
#include <optional>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/responses.hpp"

#include <nlohmann/json.hpp>

namespace tw_cli::commands {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not valid UTF-8 counts as unset, so the caller moves on instead of failing.
  if (!v || !platform::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool has_control_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = platform::utf8::next_char(text, pos);
    // Tests decoded characters, since U+0085 takes two bytes and bytes 0x80-0x9F also occur inside
    // ordinary letters.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::expected<tw_sdk::EventTemplate, CliError> with_git_provenance(tw_sdk::EventTemplate event) {
  if (auto channel = env_text("TW_GIT_ORIGIN_CHANNEL_ID")) {
    auto uuid = platform::uuid::Uuid::parse(platform::utf8::trim(*channel));
    // A channel that is set but malformed stops here; the agent name is not tried.
    if (!uuid) return std::unexpected(CliError::other("invalid git origin channel ID"));
    event.tags.push_back({"h", uuid->to_string()});
    return event;
  }
  if (auto agent = env_text("TW_GIT_ORIGIN_AGENT_NAME")) {
    std::string_view name = platform::utf8::trim(*agent);
    // The limit counts bytes after trimming: 256 pass, 257 fail.
    if (name.empty() || name.size() > 256 || has_control_char(name))
      return std::unexpected(CliError::other("invalid private-conversation agent name"));
    event.tags.push_back({"tw-origin-agent", std::string(name)});
  }
  return event;
}

std::expected<std::string, CliError> parse_write_response(std::string_view text,
                                                          std::string_view conflict_message) {
  auto v = parse_relay_json(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object())
    return std::unexpected(CliError::other("failed to parse relay response: expected a JSON object"));
  // A missing or non-boolean "accepted" counts as a refusal.
  bool accepted = v->is_object() && v->contains("accepted") && (*v)["accepted"].is_boolean() &&
                  (*v)["accepted"].get<bool>();
  std::string message;
  if (v->is_object() && v->contains("message") && (*v)["message"].is_string())
    message = (*v)["message"].get<std::string>();
  if (!accepted) return std::unexpected(CliError::other("relay rejected event: " + message));
  // Tested after acceptance, because an accepted answer can still report a duplicate.
  if (is_duplicate_message(message))
    return std::unexpected(CliError::conflict(std::string(conflict_message)));
  return normalize_write_response(text);
}

}  // namespace tw_cli::commands
