/*
 * Signs a payload from stdin, or verifies a signature file against one, using the arguments and
 * status lines git knows from gpg. run parses the arguments and passes them to do_sign or
 * do_verify. Signing loads the key, reads the payload, fixes the time and checks the attestation
 * before it writes the armoured envelope to stdout. Verifying decodes the signature file before it
 * reads the payload, then tests the signature and last the attestation. Status lines go through
 * StatusWriter, messages for people to stderr, and a failure ends in exit status 1.
 */
#include "git_nostr/sign.hpp"

#include "git_nostr/config.hpp"
#include "git_nostr/envelope.hpp"
#include "nostr/nip19.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace git_sign_nostr {

namespace {

// Returns the exit status, so that callers can print and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

void warning(const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); }

std::string os_text(int err) { return std::strerror(err); }

// write may take only part of the data, so the rest is offered again until nothing is left. An
// interrupted call is repeated; a result of 0 counts as failure, since retrying it could loop
// forever.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reading the descriptor flags changes nothing and fails when the descriptor is not open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The status channel of a run: sign falls back to stderr, verify requires
// the descriptor it was given.
std::expected<StatusWriter, std::string> status_for(const Args& args, bool sign) {
  // A StatusWriter without a descriptor writes to stderr.
  if (!args.status_fd) return StatusWriter(std::nullopt);
  int fd = *args.status_fd;
  // This branch returns a writer on each path and never an error; do_sign relies on that when it
  // uses the result without testing it.
  if (sign) {
    // In sign mode stdout carries the signature itself, and status lines in between would spoil
    // it.
    if (fd == 1) {
      warning("--status-fd=1 in sign mode would corrupt output, using stderr");
      fd = 2;
    }
    if (!fd_open(fd)) {
      warning("--status-fd=" + std::to_string(fd) + " is not a valid open fd, using stderr");
      return StatusWriter(std::nullopt);
    }
    return StatusWriter(fd);
  }
  // No fallback here: the caller reads the verdict from this descriptor and would miss it if it
  // went elsewhere.
  if (!fd_open(fd)) return std::unexpected("--status-fd=" + std::to_string(fd) + " is not a valid open fd (required for verify)");
  return StatusWriter(fd);
}

std::expected<std::string, std::string> read_signature_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then refuses it. The flag is cleared again before reading.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open signature file " + path + ": " + os_text(errno));
  // Closes the descriptor on every return from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot stat signature file " + path + ": " + os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("signature file " + path + " is not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // An early answer for files that are already too large; the loop below does not rely on this
  // size, as the file may grow meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFile)
    return std::unexpected("signature file " + path + " exceeds 8192 byte limit");
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxSignatureFile) {
    // Asks for at most one byte beyond the limit, which is enough to tell a file that is too long
    // from one that just fits. With a limit of 8192, full reads are 4096, 4096 and then 1 byte.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxSignatureFile + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read signature file " + path + ": " + os_text(errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxSignatureFile)
    return std::unexpected("signature file " + path + " exceeds 8192 byte limit (grew during read)");
  if (!platform::utf8::is_valid(data))
    return std::unexpected("cannot read signature file " + path + ": stream did not contain valid UTF-8");
  return data;
}

}  // namespace

// The sign is taken off by hand because from_chars does not accept "+". "+2" gives 2, "" and "2x"
// are invalid, and "-3" is read as a number so that it gets the message about the smallest
// descriptor.
std::expected<int, std::string> parse_status_fd(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto invalid = [&] { return std::unexpected("invalid --status-fd value: " + platform::utf8::quoted(value)); };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return invalid();
  // 64 bits leave room to compare with the int range afterwards: 3000000000 parses here and is
  // refused below. Negating cannot overflow, as the digits alone give at most INT64_MAX.
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return invalid();
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return invalid();
  if (n < 1) return std::unexpected("--status-fd must be >= 1 (fd 0 is stdin), got " + std::to_string(n));
  return static_cast<int>(n);
}

// On success exactly one of key_id and signature_file is set. Arguments not named here are skipped
// without an error, and a repeated --status-fd replaces the earlier value.
std::expected<Args, std::string> parse_args(const std::vector<std::string>& args) {
  const std::string none = "must specify either -bsau <key> (sign) or --verify <file> (verify)";
  if (args.empty()) return std::unexpected(none);
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // 12 is the length of "--status-fd=", so an empty value also comes here and is refused by
    // parse_status_fd.
    if (a.size() >= 12 && a.starts_with("--status-fd=")) {
      auto fd = parse_status_fd(std::string_view(a).substr(12));
      if (!fd) return std::unexpected(fd.error());
      out.status_fd = *fd;
    } else if (a == "-") {
      out.stdin_marker = true;
    } else if (a == "-bsau") {
      if (out.key_id) return std::unexpected(std::string("-bsau specified more than once"));
      if (out.signature_file) return std::unexpected(std::string("cannot specify both -bsau and --verify"));
      if (i + 1 >= args.size()) return std::unexpected(std::string("-bsau requires a key argument"));
      // The next argument is taken whatever it looks like, so "-bsau -" makes "-" the key and does
      // not set the stdin marker.
      out.key_id = args[++i];
    } else if (a == "--verify") {
      if (out.signature_file) return std::unexpected(std::string("--verify specified more than once"));
      if (out.key_id) return std::unexpected(std::string("cannot specify both -bsau and --verify"));
      if (i + 1 >= args.size()) return std::unexpected(std::string("--verify requires a file argument"));
      out.signature_file = args[++i];
    } else if (a == "--status-fd") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--status-fd requires a value"));
      auto fd = parse_status_fd(args[++i]);
      if (!fd) return std::unexpected(fd.error());
      out.status_fd = *fd;
    }
  }
  if (out.signature_file) {
    // The marker may stand anywhere among the arguments; only its presence is tested. Signing does
    // not ask for it.
    if (!out.stdin_marker) return std::unexpected(std::string("--verify requires a trailing `-` argument (stdin marker)"));
    return out;
  }
  if (!out.key_id) return std::unexpected(none);
  return out;
}

// For lines whose loss must not change the outcome: a failed write becomes a warning. do_verify
// uses the critical form for its verdict.
void StatusWriter::write_line(std::string_view line) const {
  if (auto r = write_line_critical(line); !r) warning(r.error());
}

std::expected<void, std::string> StatusWriter::write_line_critical(std::string_view line) const {
  std::string text = "[GNUPG:] " + std::string(line) + "\n";
  // The line bypasses stdio, so anything stdio still holds for stderr has to go out first to keep
  // the order.
  if (!fd_) std::fflush(stderr);
  if (!write_all(fd_.value_or(2), text)) return std::unexpected("failed to write status line: " + os_text(errno));
  return {};
}

// Reports a signature that could not be checked, as opposed to BADSIG for one that was checked and
// is wrong. The zero key id stands in when no key could be read.
void write_errsig(const StatusWriter& status, const std::optional<std::string>& key_id) {
  status.write_line("ERRSIG " + key_id.value_or(std::string(kZeroKeyId)) + " 0 0 00 0 9");
}

// The date is in UTC, so it does not depend on the machine's time zone: 86400 gives 1970-01-02. A
// time that cannot be converted falls back to the epoch date.
std::string timestamp_to_date(std::uint64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm {};
  if (::gmtime_r(&tt, &tm) == nullptr) return "1970-01-01";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return "1970-01-01";
  return buf;
}

// Compares the signer with the user's own user.signingkey and nothing else. Both sides are in
// normalised form, and a missing or unrecognised setting gives TRUST_UNDEFINED. It affects the
// trust line only, not whether verification succeeds.
std::string determine_trust(std::string_view pk) {
  auto configured = git_config("user.signingkey");
  if (configured) {
    auto normalized = normalize_key_id(*configured);
    if (normalized && *normalized == pk) return "TRUST_FULLY";
  }
  return "TRUST_UNDEFINED";
}

// Reads raw bytes to the end of input; an empty stdin gives an empty payload, not an error.
std::expected<std::string, std::string> read_payload_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("failed to read payload from stdin: " + os_text(errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so data can exceed the limit by at most one buffer before it is
    // refused.
    if (data.size() > kMaxPayload) return std::unexpected(std::string("payload exceeds 100 MB limit"));
  }
  return data;
}

// Nothing goes to stdout until the checks have passed, so a refused run leaves no partial
// signature there.
int do_sign(const Args& args) {
  auto status = status_for(args, true);
  auto key = load_signing_key();
  if (!key) return fail(key.error());
  // An empty key argument means the loaded key is used without a comparison.
  if (!args.key_id->empty()) {
    // The argument is never repeated: a user who typed the secret key there
    // would get it printed where git shows it.
    auto id = normalize_key_id(*args.key_id);
    if (!id) return fail("signing key argument is not a recognized key format (expected 64-char hex or npub1...)");
    if (*id != key->pubkey_hex) return fail("signing key argument does not match loaded key (" + key->pubkey_hex + ")");
  }
  auto payload = read_payload_stdin();
  if (!payload) return fail(payload.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return fail("system clock is before Unix epoch");
  const auto t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // parse_envelope refuses larger times, so such a signature could never be verified.
  if (t > 0xFFFFFFFFull) return fail("timestamp " + std::to_string(t) + " exceeds NIP-GS u32 range (max 4294967295)");
  auto oa = load_auth_tag();
  if (!oa) return fail(oa.error());
  // The outer result tells an error from success, the inner one whether a tag is configured at
  // all.
  if (*oa) {
    const Attestation& a = **oa;
    if (!nostr::PublicKey::from_hex(a.owner)) return fail("auth tag owner (oa[0]) is not a valid BIP-340 public key");
    if (a.owner == key->pubkey_hex) return fail("auth tag owner (oa[0]) must not equal signing key (self-attestation)");
    // Tested here so that a bad tag stops the signing; otherwise the signature would be made and
    // do_verify would report its attestation as invalid.
    if (!verify_oa(key->pubkey_hex, a)) {
      return fail("auth tag owner signature (oa[2]) verification failed \u2014 the configured TW_AUTH_TAG is invalid or "
                  "stale");
    }
    // Uses the very t that is signed, the value do_verify later holds against the same bounds.
    if (auto ok = enforce_conditions(a.conditions, t); !ok) return fail("auth tag conditions not satisfied: " + ok.error());
    if (has_kind_clause(a.conditions)) warning("auth tag contains kind= constraints which are not enforced in git signing context");
  }
  // do_verify rebuilds this digest from the envelope's t and attestation and its own stdin, so
  // both calls must pass the same three inputs.
  const auto digest = compute_signing_hash(t, *oa, *payload);
  const auto sig = nostr::schnorr_sign(key->secret, digest);
  const std::string envelope = build_envelope(key->pubkey_hex, platform::hex::encode(sig), t, *oa);
  // The signature goes out before the status lines, so that SIG_CREATED, which git looks for, is
  // not announced for a signature that failed to be written.
  if (!write_all(1, armor(envelope))) return fail("failed to write signature to stdout: " + os_text(errno));
  status->write_line("BEGIN_SIGNING");
  status->write_line("SIG_CREATED D 8 1 00 " + std::to_string(t) + " " + key->pubkey_hex);
  return 0;
}

// Without an attestation the line ends in "(no owner attestation)"; otherwise it reads like
// "(owner npub1..., attestation expired)". An owner key that cannot be parsed is shown as its hex
// text.
std::string good_signature_line(const nostr::PublicKey& signer, const std::optional<Attestation>& oa,
                                std::string_view oa_status) {
  std::string line = "Good Nostr signature from " + nostr::nip19::encode_npub(signer) + " (";
  if (!oa) return line + "no owner attestation)";
  auto owner = nostr::PublicKey::from_hex(oa->owner);
  line += "owner " + (owner ? nostr::nip19::encode_npub(*owner) : oa->owner) + ", attestation ";
  if (oa_status == "invalid_signature") return line + "signature invalid)";
  return line + std::string(oa_status) + ")";
}

// The exit status depends on the signer's signature, and on being able to read the inputs and
// write the verdict. An attestation that fails its signature or time check only changes the
// reported nostr-oa-status.
int do_verify(const Args& args) {
  auto chosen = status_for(args, false);
  if (!chosen) return fail(chosen.error());
  const StatusWriter& status = *chosen;
  // For faults that prevent a check: writes ERRSIG with the key id, if known, then the message. A
  // signature that was checked and does not match takes the BADSIG path instead.
  auto failed = [&](const std::optional<std::string>& key_id, const std::string& text) {
    write_errsig(status, key_id);
    return fail(text);
  };
  auto file = read_signature_file(*args.signature_file);
  if (!file) return failed(std::nullopt, file.error());
  auto json = dearmor(*file);
  if (!json) return failed(std::nullopt, json.error());
  auto env = decode_envelope(*json);
  if (!env) return failed(env.error().key_id, env.error().error);
  const std::string& pk = env->pk;
  auto pub = nostr::PublicKey::from_hex(pk);
  if (!pub) return failed(pk, "pk is not a valid BIP-340 public key: " + pub.error().message());
  auto payload = read_payload_stdin();
  if (!payload) return failed(pk, payload.error());
  const auto digest = compute_signing_hash(env->t, env->oa, *payload);
  auto sig = platform::hex::decode(env->sig);
  if (!sig) return failed(pk, "invalid signature hex");
  // The fixed-length span in the next statement needs exactly 64 bytes.
  if (sig->size() != 64) return failed(pk, "invalid BIP-340 signature");
  if (!nostr::schnorr_verify(*pub, digest, std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    status.write_line("NEWSIG");
    status.write_line("BADSIG " + pk + " " + pk);
    return fail("BIP-340 signature verification failed");
  }
  std::string oa_status = "none";
  if (env->oa) {
    const Attestation& a = *env->oa;
    if (!nostr::PublicKey::from_hex(a.owner)) return failed(pk, "oa[0] owner pubkey is not a valid BIP-340 key");
    if (!verify_oa(pk, a)) {
      warning("NIP-OA owner attestation verification failed (signature still valid)");
      // do_verify goes on after this, since the signer's own signature has already been verified.
      oa_status = "invalid_signature";
    } else if (auto ok = enforce_conditions(a.conditions, env->t); !ok) {
      warning("NIP-OA conditions not satisfied: " + ok.error());
      // Covers both bounds: t = 150 with "created_at>200" is also reported as "expired". The
      // signed time is tested, not the current one, so the result for an old signature does not
      // change as time passes.
      oa_status = "expired";
    } else {
      if (has_kind_clause(a.conditions))
        warning("auth tag contains kind= constraints which are not enforced in git signing context");
      oa_status = "valid";
    }
  }
  const std::string trust = determine_trust(pk);
  std::vector<std::string> lines = {
      "NEWSIG",
      "GOODSIG " + pk + " " + pk,
      "VALIDSIG " + pk + " " + timestamp_to_date(env->t) + " " + std::to_string(env->t) + " 0 - - - - - " + pk,
      trust + " 0 shell",
      "NOTATION_NAME nostr-trust-model",
      "NOTATION_DATA advisory-config-match-only",
      "NOTATION_NAME nostr-oa-status",
      "NOTATION_DATA " + oa_status,
  };
  // The owner is reported whatever the attestation's status, so a reader of these lines has to
  // look at nostr-oa-status as well.
  if (env->oa) {
    lines.push_back("NOTATION_NAME nostr-oa-owner");
    lines.push_back("NOTATION_DATA " + env->oa->owner);
  }
  // A line that cannot be written ends the run with status 1, so that a cut-off verdict does not
  // come with a success status.
  for (const auto& line : lines)
    if (auto ok = status.write_line_critical(line); !ok) return fail(ok.error());
  // What git shows people (verify-commit -v, log --show-signature, %GG) is
  // the program's stderr, as gpg's "Good signature" line.
  std::fprintf(stderr, "%s\n", good_signature_line(*pub, env->oa, oa_status).c_str());
  return 0;
}

int run(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  if (!parsed) return fail(parsed.error());
  // parse_args has set exactly one of the two modes, which is why do_verify and do_sign
  // dereference their optional argument without a test.
  if (parsed->signature_file) return do_verify(*parsed);
  return do_sign(*parsed);
}

}  // namespace git_sign_nostr
