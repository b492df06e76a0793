/*
 * Converts member roles to and from their words and strips channel names to a canonical form.
 */
#include "tw_core/channel.hpp"

#include "platform/utf8.hpp"

namespace tw_core::channel {

std::string_view MemberRole::as_str() const {
  switch (value_) {
    case MemberRole::Owner: return "owner";
    case MemberRole::Admin: return "admin";
    case MemberRole::Member: return "member";
    case MemberRole::Guest: return "guest";
    case MemberRole::Bot: return "bot";
  }
  return "member";
}

std::expected<MemberRole, std::string> MemberRole::from_str(std::string_view text) {
  // Compares against as_str(), so each role's spelling is kept in one place.
  for (MemberRole role : {Owner, Admin, Member, Guest, Bot}) {
    if (text == role.as_str()) return role;
  }
  return std::unexpected("unknown member role: " + platform::utf8::quoted(text));
}

std::string canonical_channel_name(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    // White space and '#' may alternate: " # #dev# " becomes "dev#", and a name of nothing else
    // becomes empty.
    if (name[pos] == '#') {
      ++pos;
      continue;
    }
    std::size_t next = pos;
    char32_t c = platform::utf8::next_char(name, next);
    if (!platform::utf8::is_white_space(c)) break;
    pos = next;
  }
  return std::string(platform::utf8::trim_end(name.substr(pos)));
}

}  // namespace tw_core::channel
