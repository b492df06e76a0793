#pragma once
// Argument checks and input helpers shared by the command families. Every
// failure quotes the offending input (never a key) so that every family
// reports the same bad input in the same words.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_core/sdk_error.hpp"

namespace tw_cli::validate {

inline constexpr std::size_t kMaxContentBytes = 65536;
inline constexpr std::string_view kDiffTruncatedMarker = "\n\n[diff truncated: exceeded size limit]";

using EventId = std::array<std::uint8_t, 32>;

// User "invalid UUID: {parser's reason}".
std::expected<platform::uuid::Uuid, CliError> parse_uuid(std::string_view text);
// User "invalid UUID: {text}".
std::expected<void, CliError> validate_uuid(std::string_view text);
// 64 hex (either case), note1..., or nostr:note1...; User "invalid event ID: {reason}".
std::expected<EventId, CliError> parse_event_id(std::string_view text);
// Exactly 64 hex characters; User "must be a 64-character hex string: {text}".
std::expected<void, CliError> validate_hex64(std::string_view text);
// Four rules: length 1-64, no leading ".", no "..", [A-Za-z0-9._-].
std::expected<void, CliError> validate_repo_id(std::string_view text);
// At most 64 KiB.
std::expected<void, CliError> validate_content_size(std::string_view text);

// Canonical forms, for everything that goes into a filter, a tag, a URL
// path or a comparison: ids as lower-case hex, UUIDs hyphenated lower case.
std::expected<std::string, CliError> canonical_uuid(std::string_view text);        // parse_uuid's errors
std::expected<std::string, CliError> canonical_hex64(std::string_view text);       // validate_hex64's errors
std::expected<std::string, CliError> canonical_event_id(std::string_view text);    // parse_event_id's errors
// 64 hex or npub; User "invalid pubkey: {reason}".
std::expected<std::string, CliError> canonical_pubkey(std::string_view text);

// The system's text for an errno value, with its number: "No such file or
// directory (os error 2)".
std::string os_error_text(int err);
// The most a command reads from a file argument or stdin (the largest
// answer it reads from the relay): far above any event, and a stream that
// never ends (/dev/zero, `yes`) is refused instead of taking the memory.
inline constexpr std::size_t kMaxInputBytes = 64u << 20;
// Up to `limit` bytes of a descriptor, fewer at its end; the system's text
// (os_error_text) on failure. A text cut at `limit` is the caller's to judge.
std::expected<std::string, std::string> read_up_to(int fd, std::size_t limit);
// All of a descriptor as UTF-8 text, refused past `limit` bytes; the error
// text on failure.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit = kMaxInputBytes);

// The text itself, or all of stdin for "-".
std::expected<std::string, CliError> read_or_stdin(std::string_view text);
// The file's content, or all of stdin for "-".
std::expected<std::string, CliError> read_file_or_stdin(std::string_view path);

struct TruncatedDiff {
  std::string text;
  bool truncated = false;
};
// Cuts an oversized diff at a hunk header (else a line break) and appends
// the marker; the result never exceeds `limit` when limit >= 39.
TruncatedDiff truncate_diff(std::string_view diff, std::size_t limit);

// Language label from a file name's extension.
std::optional<std::string_view> infer_language(std::string_view file_name);

// Invalid input becomes User with the core's own text; the rest Other.
CliError sdk_err(const tw_sdk::SdkError& err);

}  // namespace tw_cli::validate
