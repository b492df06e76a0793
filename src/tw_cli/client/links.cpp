#include "tw_cli/client/links.hpp"

#include <algorithm>

#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/validate.hpp"

namespace tw_cli::links {

// The caller must pass values that need no escaping: an "&" inside d would start a new parameter.
// is_linkable_dtag applies the repository id rules to such a value beforehand.
std::string issue_link(std::string_view id, std::string_view owner, std::string_view d) {
  return "tarnwick://issue?id=" + std::string(id) + "&owner=" + std::string(owner) + "&d=" + std::string(d);
}
std::string pull_request_link(std::string_view id, std::string_view owner, std::string_view d) {
  return "tarnwick://pr?id=" + std::string(id) + "&owner=" + std::string(owner) + "&d=" + std::string(d);
}
std::string project_link(std::string_view owner, std::string_view d) {
  return "tarnwick://project?owner=" + std::string(owner) + "&d=" + std::string(d);
}
std::string repo_link(std::string_view owner, std::string_view d) {
  return "tarnwick://repo?owner=" + std::string(owner) + "&d=" + std::string(d);
}

bool is_linkable_dtag(std::string_view d) { return validate::validate_repo_id(d).has_value(); }

// Accepts exactly 64 hex digits in either case, so a shortened id or one with surrounding spaces
// is refused. The label only names the offending parameter in the error text.
std::expected<std::string, CliError> canonical_event_id(std::string_view value, std::string_view label) {
  bool ok = value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  if (!ok)
    return std::unexpected(
        CliError::user("Tarnwick message link contains an invalid " + std::string(label) + " event ID"));
  return platform::utf8::to_ascii_lower(value);
}

std::expected<MessageLink, CliError> parse_message_link(std::string_view text) {
  auto fail = [](std::string msg) { return std::unexpected(CliError::user(std::move(msg))); };
  std::string_view trimmed = platform::utf8::trim(text);
  auto url = platform::url::Url::parse(trimmed);
  if (!url) return fail("invalid Tarnwick message link");
  // The word after "://" parses as the host, so "message" is checked there and the path may only
  // be empty or "/".
  if (url->scheme() != "tarnwick" || url->host() != "message" || !(url->path().empty() || url->path() == "/") ||
      !url->username().empty() || url->password() || url->fragment())
    return fail("expected a tarnwick://message link without credentials or a fragment");

  std::optional<std::string> channel, id, thread;
  if (url->query()) {
    for (auto& [key, value] : platform::url::parse_form_query(*url->query())) {
      // Each known key maps to its own optional; any other key leaves slot null and rejects the
      // link instead of being ignored.
      std::optional<std::string>* slot = key == "channel" ? &channel : key == "id" ? &id
                                         : key == "thread" ? &thread : nullptr;
      if (!slot) return fail("Tarnwick message link contains an unsupported query parameter");
      // This tests whether the parameter was seen, not whether it has text, so "id=&id=..." is
      // reported as a repeat. Empty values are caught after the loop.
      if (*slot) return fail("Tarnwick message link contains more than one " + key + " parameter");
      *slot = std::move(value);
    }
  }
  // Covers a link without a query too, since the optionals then stay unset. Only thread may be
  // absent, but if given it must not be empty.
  if (!channel || channel->empty()) return fail("Tarnwick message link is missing channel");
  if (!id || id->empty()) return fail("Tarnwick message link is missing id");
  if (thread && thread->empty()) return fail("Tarnwick message link contains an empty thread parameter");
  auto uuid = platform::uuid::Uuid::parse(*channel);
  if (!uuid) return fail("Tarnwick message link contains an invalid channel UUID");
  auto canonical_id = canonical_event_id(*id, "id");
  if (!canonical_id) return std::unexpected(canonical_id.error());
  // The UUID is written back from its parsed form, not copied from the link, so the stored channel
  // does not depend on how the link spelled it.
  MessageLink link{uuid->to_string(), std::move(*canonical_id), std::nullopt};
  if (thread) {
    auto t = canonical_event_id(*thread, "thread");
    if (!t) return std::unexpected(t.error());
    link.thread = std::move(*t);
  }
  return link;
}

}  // namespace tw_cli::links
