// git-credential-nostr: git's credential helper for the relay's git hosting.
// To a Nostr challenge it answers a one-time NIP-98 credential (kind 27235
// naming the URL and the challenge's method, with the owner attestation)
// through git's authtype/credential fields, marked ephemeral.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_credential_nostr {

inline constexpr std::size_t kMaxKeyFile = 256;
// git's request is a handful of short lines; more than this is refused.
inline constexpr std::size_t kMaxRequest = 64 * 1024;

struct CredRequest {
  bool authtype = false;
  std::optional<std::string> protocol;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::string> challenge;  // the first "Nostr " challenge
};

// Reads the request lines (up to an empty line or the end), at most
// `kMaxRequest` bytes; a longer request is an error text.
std::expected<CredRequest, std::string> read_request(std::FILE* in);
// The method named by a challenge ("GET", "POST", "PUT" or "PATCH").
std::optional<std::string> challenge_method(std::string_view challenge);
// The path without "/info/refs..." or a trailing service name.
std::string trim_path(std::string_view path);

std::optional<std::string> git_config(std::string_view key);
std::expected<std::string, std::string> load_key();
// Nothing, the four texts of the tag, or an error text.
std::expected<std::optional<std::vector<std::string>>, std::string> load_auth_tag();

// The helper: `args` are the arguments after argv[0].
int run(const std::vector<std::string>& args, std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace git_credential_nostr
