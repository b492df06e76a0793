// git-credential-nostr: git's credential helper for the relay's git hosting.
// To a Nostr challenge it answers a one-time NIP-98 credential (kind 27235
// naming the URL and the challenge's method, with a fresh nonce and the
// owner attestation) through git's authtype/credential fields, marked
// ephemeral.
//
// git asks a helper once and sends its answer with every later request,
// whatever the request's method or how long ago the token was made. Where
// git reads the multistage fields (capability[]=state) the answer therefore
// also asks git to come back at the next challenge (continue=1), so each
// request the server challenges gets a token of its own; the state git hands
// back names the previous token and counts the tokens made in a row for one
// request, so a server that refuses the key is not asked again and again.
#pragma once

#include <cstdint>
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
// How long a token may serve under NIP-98: a refusal of a younger token made
// for the same request is the server's word on the key, not on the token.
inline constexpr std::uint64_t kTokenWindowSeconds = 60;
// A server that takes each token once refuses the token git sends again
// with its next request of the same kind (a fetch makes several POSTs), and
// one that refuses the key refuses each new token: neither can be told from
// the other, so a run of refusals of one request gets new tokens, git asked
// to come back, up to this many in a row.
inline constexpr unsigned kMaxTokensInARow = 8;
// The prefix of this helper's state[] values among those of other helpers.
inline constexpr std::string_view kStatePrefix = "nostr-credential:";

struct CredRequest {
  bool authtype = false;
  bool state = false;  // git reads "continue" and "state[]"
  std::optional<std::string> protocol;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::string> challenge;  // the first "Nostr " challenge
  std::optional<std::string> previous;   // our last state[] value, without the prefix
};

// Reads the request lines (up to an empty line or the end), at most
// `kMaxRequest` bytes; a longer request is an error text.
std::expected<CredRequest, std::string> read_request(std::FILE* in);
// The method named by a challenge ("GET", "POST", "PUT" or "PATCH").
std::optional<std::string> challenge_method(std::string_view challenge);
// The path without "/info/refs..." or a trailing service name.
std::string trim_path(std::string_view path);
// A decoded path in the standard URL parser's normalised form, the form a
// server's parser gives git's request line: "[", "]", "^", "|" and "\\"
// stay raw as git sends them; controls, space, bytes above ASCII and
// '"', "<", ">", "`", "{", "}" are percent-encoded, and so are "%", "?"
// and "#", which would read as an escape, a query or a fragment.
std::string git_request_path(std::string_view decoded);
// The URL a token names: protocol, host and the trimmed path in the form
// git's request line has it (git hands the path over decoded).
std::string request_url(std::string_view protocol, std::string_view host, std::string_view path);

// The state[] value (without the prefix) of a token made at `t`, the
// `in_a_row`-th (from 0) made in a row for this method and URL.
std::string state_value(std::uint64_t t, std::string_view method, std::string_view url, unsigned in_a_row = 0);
// Where the next token for this method and URL stands in its run: one past
// the previous answer (`previous`, a state value) when that was a token for
// this very method and URL made less than kTokenWindowSeconds before `now`,
// else 0.
unsigned tokens_in_a_row(const std::optional<std::string>& previous, std::string_view method,
                         std::string_view url, std::uint64_t now);
// Whether git is to ask again at the next challenge: unless the next token
// is the last of kMaxTokensInARow in a row.
bool ask_again(const std::optional<std::string>& previous, std::string_view method, std::string_view url,
               std::uint64_t now);

std::optional<std::string> git_config(std::string_view key);
std::expected<std::string, std::string> load_key();
// Nothing, the four texts of the tag, or an error text.
std::expected<std::optional<std::vector<std::string>>, std::string> load_auth_tag();

// The helper: `args` are the arguments after argv[0].
int run(const std::vector<std::string>& args, std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace git_credential_nostr
