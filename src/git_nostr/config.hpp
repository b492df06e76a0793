// What the git helpers need besides git's own input: git configuration
// values, the signer's key and the owner attestation.
#pragma once

#include "git_nostr/envelope.hpp"
#include "nostr/keys.hpp"
#include "platform/fs.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_sign_nostr {

inline constexpr std::size_t kMaxKeyVariable = 128;
inline constexpr std::size_t kMaxKeyFile = 1024;
inline constexpr std::size_t kMaxAuthTag = 1024;
inline constexpr std::size_t kMaxGitOutput = 8192;

// "git config --get <key>" (the key variables kept from git): the value
// without surrounding white space; nothing when unset, empty or on any fault.
std::optional<std::string> git_config(std::string_view key);
// The value even when it is empty after trimming; nothing when unset or on a fault.
std::optional<std::string> git_config_raw(std::string_view key);
// The same, but faults other than "not set" are errors.
std::expected<std::optional<std::string>, std::string> git_config_strict(std::string_view key);

struct SigningKey {
  nostr::SecretKey secret;
  std::string pubkey_hex;  // x-only, 64 lower-case hex
};

// NOSTR_PRIVATE_KEY, TW_PRIVATE_KEY (each removed from the environment once
// read), then the key file named by nostr.keyfile.
std::expected<SigningKey, std::string> load_signing_key();
// The key text of a key file: no link as last component, a regular file of
// the real user, no permission bit beyond 0600, at most `max_bytes` bytes.
std::expected<std::string, std::string> read_key_file(const std::string& path, std::size_t max_bytes);
// The key in a key file's content: valid UTF-8, trimmed; the content is wiped.
std::expected<std::string, std::string> key_text(std::string data, const std::string& path);
// How key files are opened and checked (also by the credential helper).
platform::fs::SecretReadOptions key_file_options(std::size_t max_bytes);

// 64 lower-case hex from an npub or 64 hex characters in either case.
std::optional<std::string> normalize_key_id(std::string_view text);
// TW_AUTH_TAG (when not empty), else nostr.authtag; nothing when neither.
std::expected<std::optional<Attestation>, std::string> load_auth_tag();
// The checks of load_auth_tag on one text.
std::expected<Attestation, std::string> parse_auth_tag(std::string_view text);

// "invalid nostr private key: <reason>" — the reason names the fault, never
// the key text.
std::expected<nostr::SecretKey, std::string> decode_secret_key(std::string_view text);

}  // namespace git_sign_nostr
