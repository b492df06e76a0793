/*
 * Turns raw command-line text, stdin and files into checked values, or into a CliError that says
 * what was wrong. Validators hand back only success or an error, while the parse and canonical
 * functions build on them or on the platform and nostr parsers to return a value in one normal
 * form. Input is read through one chain that loops over short reads, then enforces a size limit,
 * then checks for UTF-8. The rest trims long diffs, maps file names to language labels and sorts
 * SDK errors into user errors and others. No state is kept between calls.
 */
#include "tw_cli/client/validate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"

namespace tw_cli::validate {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Stops at end of stream or at limit bytes, whichever comes first, and the result does not tell
// which. On a read error the bytes gathered so far are dropped.
std::expected<std::string, std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // A pipe or terminal may give fewer bytes than asked for, so the loop goes on until read
    // returns 0. The min keeps the total from passing limit.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      // A signal that interrupts the read before any data came is no failure, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Fails rather than cutting the input short: with a limit of 10, a stream of 10 bytes passes and
// one of 11 or more is an error. The limit must be below the largest size_t, or limit + 1 wraps to
// 0.
std::expected<std::string, std::string> read_bytes(int fd, std::size_t limit) {
  // One byte past the limit tells a stream that fits from one that does not.
  auto out = read_up_to(fd, limit + 1);
  if (!out) return out;
  if (out->size() > limit) return std::unexpected("input larger than " + std::to_string(limit) + " bytes");
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  auto out = read_bytes(fd, limit);
  if (!out) return out;
  if (auto fault = platform::utf8::encoding_fault(*out)) return std::unexpected(fault->message());
  return out;
}

namespace {

bool is_hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_hex64(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex_char); }

// Uses read_bytes rather than read_all to keep two kinds of failure apart: a failed or oversized
// read is an "other" error, bad encoding a user error.
std::expected<std::string, CliError> read_stdin() {
  auto r = read_bytes(0, kMaxInputBytes);
  if (!r) return std::unexpected(CliError::other("failed to read stdin: " + r.error()));
  // Text that is not UTF-8 (a PowerShell `>` file is UTF-16) is the user's
  // to save again: its place, and the encoding when a byte-order mark tells.
  if (auto fault = platform::utf8::encoding_fault(*r))
    return std::unexpected(CliError::user("failed to read stdin: " + fault->message()));
  return std::move(*r);
}

}  // namespace

std::expected<platform::uuid::Uuid, CliError> parse_uuid(std::string_view text) {
  auto u = platform::uuid::Uuid::parse(text);
  if (!u) return std::unexpected(CliError::user("invalid UUID: " + u.error().message()));
  return *u;
}

// Quotes the rejected text in its error, where parse_uuid gives the parser's reason.
std::expected<void, CliError> validate_uuid(std::string_view text) {
  if (!platform::uuid::Uuid::parse(text)) return std::unexpected(CliError::user("invalid UUID: " + std::string(text)));
  return {};
}

// Accepts 64 hex digits in either case, or a NIP-19 note.
std::expected<EventId, CliError> parse_event_id(std::string_view text) {
  std::string hex;
  if (is_hex64(text)) {
    hex = platform::utf8::to_ascii_lower(text);
  } else if (text.size() == 64) {
    // A bech32 note of a 32-byte id has 63 characters, so text of 64 is taken as mistyped hex and
    // gets that message instead of a note decoding error.
    return std::unexpected(CliError::user("invalid event ID: invalid hex character"));
  } else {
    auto note = nostr::nip19::decode_note(text);
    if (!note) return std::unexpected(CliError::user("invalid event ID: " + note.error().message()));
    hex = std::move(*note);
  }
  EventId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Works only on lower-case digits, which is why the hex branch lowers its text first: 'A'
    // would give -22 instead of 10. As an example, "3f" becomes 3 << 4 | 15 = 63.
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    id[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return id;
}

std::expected<void, CliError> validate_hex64(std::string_view text) {
  if (!is_hex64(text)) return std::unexpected(CliError::user("must be a 64-character hex string: " + std::string(text)));
  return {};
}

// The length is counted in bytes. Single dots inside the name are fine, so "a.b" passes while ".a"
// and "a..b" fail.
std::expected<void, CliError> validate_repo_id(std::string_view text) {
  if (text.empty() || text.size() > 64)
    return std::unexpected(CliError::user("repo ID must be 1-64 characters (got " + std::to_string(text.size()) + ")"));
  if (text[0] == '.') return std::unexpected(CliError::user("repo ID must not start with '.'"));
  if (text.find("..") != std::string_view::npos) return std::unexpected(CliError::user("repo ID must not contain '..'"));
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok)
      return std::unexpected(CliError::user(
          "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): " + std::string(text)));
  }
  return {};
}

std::expected<void, CliError> validate_content_size(std::string_view text) {
  if (text.size() > kMaxContentBytes)
    return std::unexpected(CliError::user("content exceeds maximum size (" + std::to_string(text.size()) + " > " +
                                          std::to_string(kMaxContentBytes) + " bytes)"));
  return {};
}

std::expected<std::string, CliError> canonical_uuid(std::string_view text) {
  auto u = parse_uuid(text);
  if (!u) return std::unexpected(u.error());
  return u->to_string();
}

std::expected<std::string, CliError> canonical_hex64(std::string_view text) {
  if (auto v = validate_hex64(text); !v) return std::unexpected(v.error());
  return platform::utf8::to_ascii_lower(text);
}

// Both accepted spellings of an id, hex and note, come out as the same hex string, so results can
// be compared as text.
std::expected<std::string, CliError> canonical_event_id(std::string_view text) {
  auto id = parse_event_id(text);
  if (!id) return std::unexpected(id.error());
  return platform::hex::encode(std::span<const std::uint8_t>(id->data(), id->size()));
}

std::expected<std::string, CliError> canonical_pubkey(std::string_view text) {
  auto k = nostr::PublicKey::parse(text);
  if (!k) return std::unexpected(CliError::user("invalid pubkey: " + k.error().message()));
  return k->to_hex();
}

std::expected<std::string, CliError> read_or_stdin(std::string_view text) {
  if (text == "-") return read_stdin();
  return std::string(text);
}

std::expected<std::string, CliError> read_file_or_stdin(std::string_view path) {
  if (path == "-") return read_stdin();
  // The path view need not end in a NUL, which open requires, hence the copy.
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(CliError::user("failed to read " + platform::utf8::quoted(path) + ": " + os_error_text(errno)));
  // The descriptor is closed before the result is looked at, so the error path releases it too.
  // Unlike on stdin, a failure here is a user error whatever its cause.
  auto r = read_all(fd);
  ::close(fd);
  if (!r) return std::unexpected(CliError::user("failed to read " + platform::utf8::quoted(path) + ": " + r.error()));
  return std::move(*r);
}

// Text within the limit comes back unchanged with false. Otherwise the marker's length is set
// aside first, and the cut then moves back to the best boundary before it.
TruncatedDiff truncate_diff(std::string_view diff, std::size_t limit) {
  if (diff.size() <= limit) return {std::string(diff), false};
  std::size_t budget = limit >= kDiffTruncatedMarker.size() ? limit - kDiffTruncatedMarker.size() : 0;
  std::size_t candidate = std::min(budget, diff.size());
  // Steps back over UTF-8 continuation bytes so no character is split. If a three-byte character
  // fills bytes 9 to 11 and the budget is 10, the cut moves to 9 and the whole character goes.
  while (candidate > 0 && candidate < diff.size() &&
         (static_cast<unsigned char>(diff[candidate]) & 0xC0) == 0x80)
    --candidate;
  std::string_view part = diff.substr(0, candidate);
  std::size_t cut = candidate;
  // Drops the last hunk begun within the budget, since it may be incomplete: "diff\n@@ a\n@@ b" is
  // cut at 9, leaving "diff\n@@ a". Without a hunk header to cut at, the last line break serves,
  // and failing that the character boundary.
  auto hunk = part.rfind("\n@@");
  if (hunk != std::string_view::npos && hunk > 0) {
    cut = hunk;
  } else if (auto nl = part.rfind('\n'); nl != std::string_view::npos) {
    cut = nl;
  }
  std::string out(diff.substr(0, cut));
  out += kDiffTruncatedMarker;
  return {std::move(out), true};
}

std::optional<std::string_view> infer_language(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A name without a dot is looked up whole, which is how "dockerfile" finds its entry. With
  // several dots only the part after the last counts.
  std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  struct Entry {
    std::string_view ext, label;
  };
  // The labels are literals, so the returned view stays valid after file_name is gone.
  static constexpr Entry kTable[] = {
      {"c", "c"},           {"h", "c"},          {"cc", "cpp"},          {"cpp", "cpp"},
      {"cxx", "cpp"},       {"hpp", "cpp"},      {"rs", "rust"},         {"ts", "typescript"},
      {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"}, {"py", "python"},
      {"go", "go"},         {"rb", "ruby"},      {"cs", "csharp"},       {"kt", "kotlin"},
      {"kts", "kotlin"},    {"sh", "bash"},      {"zsh", "bash"},        {"bash", "bash"},
      {"md", "markdown"},   {"markdown", "markdown"}, {"sql", "sql"},    {"htm", "html"},
      {"html", "html"},     {"css", "css"},      {"scss", "css"},        {"sass", "css"},
      {"yml", "yaml"},      {"yaml", "yaml"},    {"xml", "xml"},         {"java", "java"},
      {"json", "json"},     {"toml", "toml"},    {"swift", "swift"},     {"scala", "scala"},
      {"dockerfile", "dockerfile"},
  };
  for (const auto& e : kTable)
    if (e.ext == ext) return e.label;
  return std::nullopt;
}

CliError sdk_err(const tw_sdk::SdkError& err) {
  if (err.kind() == tw_sdk::SdkError::Kind::InvalidInput) return CliError::user(err.text());
  return CliError::other(err.message());
}

}  // namespace tw_cli::validate
