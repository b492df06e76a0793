/*
 * Finds the secret key and the owner attestation for signing, from the environment first and from
 * git configuration second. Configuration values come from a git child process, whose outcome
 * run_git_config sorts into value, unset or fault; the public wrappers differ in how much of that
 * they pass on. load_signing_key takes the key text from a variable or a checked file, decodes it
 * and wipes the text. The process environment is shared state that this code changes, so no other
 * thread should use it meanwhile.
 */
#include "git_nostr/config.hpp"

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/rt/process.hpp"
#include "platform/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace git_sign_nostr {

namespace {

// The status starts as fault, so an early return in run_git_config only has to fill in the text.
// Unset is kept apart from fault because git_config_strict reports the two differently.
struct GitOutput {
  enum class Status { value, unset, fault } status = Status::fault;
  std::string text;   // the value (status value) or the fault's text
};

// A child ends with either an exit code or a signal, so at most one of the two is present.
std::string exit_text(const platform::process::ExitStatus& st) {
  if (auto code = st.code()) return "exit status: " + std::to_string(*code);
  if (auto sig = st.signal()) return "signal: " + std::to_string(*sig);
  return "unknown status";
}

// Reads git's output to its end before waiting for it: waiting first could hang, with git blocked
// on a full pipe and this process blocked on git.
GitOutput run_git_config(std::string_view key) {
  GitOutput out;
  platform::process::Command cmd;
  cmd.program = "git";
  cmd.args = {"config", "--get", std::string(key)};
  // git has no use for the keys, and a child would otherwise inherit them with the rest of the
  // environment.
  cmd.env_remove = {"NOSTR_PRIVATE_KEY", "TW_PRIVATE_KEY"};
  cmd.stdin_mode = platform::process::Stdio::Null;
  cmd.stdout_mode = platform::process::Stdio::Piped;
  cmd.stderr_mode = platform::process::Stdio::Null;
  auto child = platform::process::Child::spawn(cmd);
  if (!child) {
    out.text = "failed to spawn git: " + child.error().message();
    return out;
  }
  auto fd = child->take_stdout();
  std::string data;
  char buf[4096];
  bool too_large = false;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.text = std::string("failed to read git config output: ") + std::strerror(errno);
      return out;  // the child is killed and reaped with the object
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The test follows the append, so 8192 bytes pass, 8193 do not, and the buffer never holds
    // more than 8192 + 4096 = 12288 bytes.
    if (data.size() > kMaxGitOutput) {
      too_large = true;
      break;
    }
  }
  // Closed before the wait, so a git that still writes gets an error instead of blocking on a pipe
  // nobody reads.
  fd.reset();
  if (too_large) {
    (void)child->kill_group();
    (void)child->wait_blocking();
    out.text = "git config output for " + std::string(key) + " exceeds size limit";
    return out;
  }
  auto status = child->wait_blocking();
  if (!status) {
    out.text = "failed to wait for git: " + status.error().message();
    return out;
  }
  // git config --get exits with 1 when the key is not set. A child ended by a signal has no code,
  // so it does not match here and goes on to the failure below.
  if (status->code() == 1) {
    out.status = GitOutput::Status::unset;
    return out;
  }
  if (!status->success()) {
    out.text = "git config --get " + std::string(key) + " failed with status " + exit_text(*status);
    return out;
  }
  if (!platform::utf8::is_valid(data)) {
    out.text = "git config " + std::string(key) + " is not valid UTF-8";
    return out;
  }
  // Takes off the newline git prints after the value, and any other surrounding white space. A
  // value of blanks becomes an empty text that still has the status value.
  std::string_view trimmed = platform::utf8::trim(data);
  out.status = GitOutput::Status::value;
  out.text = std::string(trimmed);
  return out;
}

// A key variable: nothing when unset, not text or blank; an error when it
// is oversized. Its value is wiped and the variable removed either way.
std::expected<std::optional<std::string>, std::string> key_variable(const char* name) {
  char* raw = std::getenv(name);
  if (raw == nullptr) return std::optional<std::string>();
  // The length is taken while the text is intact, as the wipe below overwrites the very bytes that
  // strlen would scan.
  const std::size_t len = std::strlen(raw);
  if (!platform::utf8::is_valid(std::string_view(raw, len))) return std::optional<std::string>();
  std::string value(raw, len);
  platform::crypto::secure_wipe(raw, len);  // the environment's own copy
  ::unsetenv(name);
  // The limit applies before trimming, so surrounding blanks count towards the 128 bytes. Too long
  // a value is an error and not a missing key, which stops load_signing_key from moving on to
  // another source.
  if (value.size() > kMaxKeyVariable) {
    platform::crypto::secure_wipe(value);
    return std::unexpected(std::string(name) + " exceeds 128-byte size limit");
  }
  std::string trimmed(platform::utf8::trim(value));
  platform::crypto::secure_wipe(value);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(trimmed));
}

// Wipes and removes a key variable without reading it.
void scrub_variable(const char* name) {
  // getenv points into the environment itself, so wiping through it clears the stored value;
  // unsetenv alone would only drop the entry.
  if (char* raw = std::getenv(name)) platform::crypto::secure_wipe(raw, std::strlen(raw));
  ::unsetenv(name);
}

}  // namespace

std::optional<std::string> git_config_raw(std::string_view key) {
  auto out = run_git_config(key);
  if (out.status != GitOutput::Status::value) return std::nullopt;
  return std::move(out.text);
}

std::optional<std::string> git_config(std::string_view key) {
  auto out = run_git_config(key);
  if (out.status != GitOutput::Status::value || out.text.empty()) return std::nullopt;
  return std::move(out.text);
}

std::expected<std::optional<std::string>, std::string> git_config_strict(std::string_view key) {
  auto out = run_git_config(key);
  // A fault stays an error here, so that load_auth_tag does not take a failed git call for a
  // missing attestation.
  if (out.status == GitOutput::Status::fault) return std::unexpected(std::move(out.text));
  if (out.status == GitOutput::Status::unset || out.text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out.text));
}

std::expected<nostr::SecretKey, std::string> decode_secret_key(std::string_view text) {
  auto key = nostr::SecretKey::parse(text);
  if (!key) return std::unexpected("invalid nostr private key: " + key.error().message());
  return std::move(*key);
}

platform::fs::SecretReadOptions key_file_options(std::size_t max_bytes) {
  platform::fs::SecretReadOptions options;
  options.max_bytes = max_bytes;
  // The list holds whole modes, so any group, other or execute bit is refused: 0644 and 0700 both
  // fail.
  options.accepted_modes = {0600, 0400, 0200, 0};  // no bit of 0177
  options.owner_uid = ::getuid();
  options.mode_before_owner = true;
  return options;
}

std::expected<std::string, std::string> read_key_file(const std::string& path, std::size_t max_bytes) {
  auto data = platform::fs::read_secret_file(path, key_file_options(max_bytes));
  if (!data) {
    const auto& e = data.error();
    using F = platform::fs::SecretFailure;
    // Each case returns. A failure kind without a case would leave the switch and reach the use of
    // data below, which holds no value then, so a new kind needs a case here.
    switch (e.kind) {
      case F::symlink:
        return std::unexpected("keyfile " + path + " is a symlink (not allowed)");
      case F::not_regular:
        return std::unexpected("keyfile " + path + " is not a regular file");
      case F::mode: {
        char mode[8];
        // Four octal digits and the end mark fit the 8 bytes: a file of mode 0644 prints as
        // "0644". Bits above 0777 are masked off.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode & 0777));
        return std::unexpected("keyfile " + path + " has insecure permissions " + mode + " (expected 0600 or 0400)");
      }
      case F::owner:
        return std::unexpected("keyfile " + path + " is owned by uid " + std::to_string(e.owner) +
                               " but current uid is " + std::to_string(::getuid()));
      case F::too_large:
        return std::unexpected("keyfile " + path + " exceeds " + std::to_string(max_bytes) + " byte limit");
      case F::not_found:
      case F::io:
        return std::unexpected("cannot open keyfile " + path + ": " + e.code.message());
    }
  }
  return key_text(std::move(*data), path);
}

// Takes the content by value so that callers can move it in and no second copy stays with them.
// Both ways out wipe it; the returned key is the caller's to wipe. A blank file gives an empty
// key, not an error.
std::expected<std::string, std::string> key_text(std::string data, const std::string& path) {
  if (!platform::utf8::is_valid(data)) {
    platform::crypto::secure_wipe(data);
    return std::unexpected("cannot read keyfile " + path + ": stream did not contain valid UTF-8");
  }
  std::string key(platform::utf8::trim(data));
  platform::crypto::secure_wipe(data);
  return key;
}

std::expected<SigningKey, std::string> load_signing_key() {
  auto first = key_variable("NOSTR_PRIVATE_KEY");
  if (!first) {
    // An oversized first variable ends the search, but the second one must not be left behind for
    // later children.
    scrub_variable("TW_PRIVATE_KEY");
    return std::unexpected(first.error());
  }
  std::optional<std::string> text = std::move(*first);
  if (text) {
    scrub_variable("TW_PRIVATE_KEY");  // not used, but no later child gets it either
  } else {
    auto second = key_variable("TW_PRIVATE_KEY");
    if (!second) return std::unexpected(second.error());
    text = std::move(*second);
  }
  if (!text) {
    auto path = git_config("nostr.keyfile");
    if (!path) return std::unexpected(std::string("no key available: set NOSTR_PRIVATE_KEY, TW_PRIVATE_KEY, or git config nostr.keyfile"));
    auto content = read_key_file(*path, kMaxKeyFile);
    if (!content) return std::unexpected(content.error());
    text = std::move(*content);
  }
  auto key = decode_secret_key(*text);
  // Wiped before the result is looked at, so a key that fails to decode is cleared as well.
  platform::crypto::secure_wipe(*text);
  if (!key) return std::unexpected(key.error());
  // Has to be computed before the next line moves the secret key away.
  std::string pub = key->public_key_hex();
  return SigningKey{std::move(*key), std::move(pub)};
}

std::optional<std::string> normalize_key_id(std::string_view text) {
  text = platform::utf8::trim(text);
  // An npub is decoded, and one that does not parse gives nothing instead of being tried as hex.
  // Both forms end as lower-case hex, so results can be compared as plain text.
  if (text.size() >= 5 && text.starts_with("npub1")) {
    auto key = nostr::PublicKey::parse(text);
    if (!key) return std::nullopt;
    return key->to_hex();
  }
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return platform::utf8::to_ascii_lower(text);
}

std::expected<Attestation, std::string> parse_auth_tag(std::string_view text) {
  namespace pj = platform::json;
  // Checked before parsing, so the parser never works on more than 1024 bytes.
  if (text.size() > kMaxAuthTag) return std::unexpected(std::string("auth tag exceeds 1024-byte size limit"));
  auto doc = pj::Document::parse(text);
  if (!doc) return std::unexpected("TW_AUTH_TAG is not valid JSON: " + doc.error().message());
  const pj::Node& root = doc->root();
  if (!root.is_array()) return std::unexpected(std::string("TW_AUTH_TAG must be a JSON array"));
  const auto& items = root.items();
  if (items.size() != 4) return std::unexpected(std::string("TW_AUTH_TAG must have exactly 4 elements"));
  if (!items[0].is_string() || items[0].as_string() != "auth")
    return std::unexpected(std::string("TW_AUTH_TAG[0] must be \"auth\""));
  for (std::size_t i = 1; i < 4; ++i)
    if (!items[i].is_string()) return std::unexpected("TW_AUTH_TAG[" + std::to_string(i) + "] must be a string");
  // The strings are placed by position, in the order owner, conditions, signature, so the member
  // order of Attestation matters here.
  Attestation a{std::string(items[1].as_string()), std::string(items[2].as_string()),
                std::string(items[3].as_string())};
  if (!validate_conditions(a.conditions))
    return std::unexpected(std::string("TW_AUTH_TAG conditions contain invalid characters"));
  if (!validate_hex_field(a.owner, 64, "owner"))
    return std::unexpected(std::string("TW_AUTH_TAG owner must be 64 lowercase hex chars"));
  if (!validate_hex_field(a.signature, 128, "signature"))
    return std::unexpected(std::string("TW_AUTH_TAG signature must be 128 lowercase hex chars"));
  return a;
}

std::expected<std::optional<Attestation>, std::string> load_auth_tag() {
  std::string text;
  // An empty variable counts as unset and leaves the choice to nostr.authtag.
  if (const char* v = std::getenv("TW_AUTH_TAG"); v != nullptr && *v != '\0') {
    text = v;
  } else {
    auto configured = git_config_strict("nostr.authtag");
    if (!configured) return std::unexpected("failed to read nostr.authtag: " + configured.error());
    if (!*configured) return std::optional<Attestation>();
    text = std::move(**configured);
  }
  auto parsed = parse_auth_tag(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Attestation>(std::move(*parsed));
}

}  // namespace git_sign_nostr
