#pragma once
// Channel member roles and the canonical form of a channel name.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tw_core::channel {

// A channel member's role. Values are ordered most privileged first, so
// `a < b` means a outranks b.
class MemberRole {
 public:
  enum Value : std::uint8_t { Owner, Admin, Member, Guest, Bot };

  constexpr MemberRole(Value v) : value_(v) {}  // NOLINT: implicit by design

  // Exactly "owner", "admin", "member", "guest" or "bot" (case-sensitive,
  // untrimmed); otherwise the plain text "unknown member role: " followed by
  // the quoted input.
  static std::expected<MemberRole, std::string> from_str(std::string_view text);

  // The lower-case word written in "role" tags.
  std::string_view as_str() const;
  constexpr Value value() const { return value_; }

  friend constexpr bool operator==(MemberRole, MemberRole) = default;
  friend constexpr auto operator<=>(MemberRole, MemberRole) = default;

 private:
  Value value_;
};

// The name without its leading run of white space and '#' characters and
// without trailing white space ('#' inside or at the end stays).
std::string canonical_channel_name(std::string_view name);

}  // namespace tw_core::channel
