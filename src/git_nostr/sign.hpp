// git-sign-nostr: git's signing program. "-bsau <key>" signs the payload on
// stdin with the agent's Nostr key and writes the armoured envelope;
// "--verify <file> -" checks a signature and reports "[GNUPG:] " status
// lines with a trust level and the owner attestation's state.
#pragma once

#include "git_nostr/envelope.hpp"
#include "nostr/keys.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git_sign_nostr {

inline constexpr std::size_t kMaxPayload = 104'857'600;
inline constexpr std::size_t kMaxSignatureFile = 8192;
inline constexpr std::string_view kZeroKeyId = "0000000000000000";

struct Args {
  std::optional<std::string> key_id;         // sign
  std::optional<std::string> signature_file; // verify
  std::optional<int> status_fd;
  bool stdin_marker = false;
};

// The arguments after argv[0]; the error is the text after "error: ".
std::expected<Args, std::string> parse_args(const std::vector<std::string>& args);
std::expected<int, std::string> parse_status_fd(std::string_view value);

// Status lines on a descriptor (not owned), or on stderr.
class StatusWriter {
 public:
  explicit StatusWriter(std::optional<int> fd) : fd_(fd) {}
  // A failure becomes a warning on stderr.
  void write_line(std::string_view line) const;
  // A failure is returned ("failed to write status line: ...").
  std::expected<void, std::string> write_line_critical(std::string_view line) const;

 private:
  std::optional<int> fd_;
};

void write_errsig(const StatusWriter& status, const std::optional<std::string>& key_id);
std::string timestamp_to_date(std::uint64_t t);
std::string determine_trust(std::string_view pk);
std::expected<std::string, std::string> read_payload_stdin();

// The line for people after a good signature: the signer's npub and the
// owner attestation's owner and verdict ("none", "valid",
// "invalid_signature" or "expired").
std::string good_signature_line(const nostr::PublicKey& signer, const std::optional<Attestation>& oa,
                                std::string_view oa_status);

int do_sign(const Args& args);
int do_verify(const Args& args);

// The program: exit status 0 (signed, or a good signature) or 1.
int run(const std::vector<std::string>& args);

}  // namespace git_sign_nostr
