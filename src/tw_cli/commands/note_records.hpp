#pragma once
// Long-form notes (kind 30023) as `tw notes` sees them: slugs and
// coordinates, the snapshot read from an event and its printed form, the
// two event builders, the argument rules of `get`, the newest-first order
// and the candidate list of an ambiguous name. Local and synchronous.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_core/builders.hpp"

namespace tw_cli::commands::notes {

inline constexpr std::uint16_t kNoteKind = 30023;
inline constexpr std::uint16_t kDeletionKind = 5;
inline constexpr std::size_t kMaxSlugChars = 80;

// kind:pubkey:identifier of an addressable event.
struct NoteCoord {
  std::uint32_t kind = kNoteKind;
  std::string pubkey;  // 64 lower-case hex
  std::string identifier;
  std::string text() const;
  bool operator==(const NoteCoord&) const = default;
};

// 1 to 80 characters of a-z 0-9 - _ . (User errors otherwise).
std::expected<std::string, CliError> parse_slug(std::string_view text);
// An naddr or "kind:pubkey:identifier" of a kind 30023 note with an
// identifier (not held to the slug rules).
std::expected<NoteCoord, CliError> parse_naddr(std::string_view text);
NoteCoord coord_for(std::string_view pubkey_hex, std::string_view slug);
// Seconds since 1970; 0 before it.
std::uint64_t now_secs();

struct NoteSnapshot {
  std::string id;      // 64 lower-case hex
  std::string pubkey;  // 64 lower-case hex
  std::string slug;
  std::string title;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> published_at;
  std::uint64_t created_at = 0;
  std::string content;

  // The last tag of each name counts; no signature check.
  static std::expected<NoteSnapshot, CliError> from_event(const nostr::Event& event);
};
std::expected<NoteSnapshot, CliError> snapshot_from_event(const nostr::Event& event);
std::expected<std::vector<NoteSnapshot>, CliError> snapshots_from_events(std::span<const nostr::Event> events);

// The printed form of a snapshot; members in declaration order.
struct NoteOutput {
  std::string id, pubkey, naddr, coordinate, slug, title;
  std::optional<std::string> summary;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> published_at;
  std::uint64_t updated_at = 0;
  std::string content;

  static std::expected<NoteOutput, CliError> from_snapshot(const NoteSnapshot& snapshot);
  // Two-space indented JSON, no trailing line feed.
  std::string to_pretty_json() const;
};
std::expected<std::string, CliError> snapshot_json(const NoteSnapshot& snapshot);
std::expected<std::string, CliError> snapshot_list_json(std::span<const NoteSnapshot> snapshots);
std::expected<void, CliError> print_snapshot_json(const NoteSnapshot& snapshot);
std::expected<void, CliError> print_snapshot_list_json(std::span<const NoteSnapshot> snapshots);

// Stable: equal created_at keep their order.
void sort_snapshots_newest_first(std::vector<NoteSnapshot>& snapshots);
// "  <pubkey> <created_at> <title or (untitled)>\n" per note, newest first.
std::string format_note_candidates(std::span<const NoteSnapshot> snapshots);

std::expected<void, CliError> validate_get_args(bool naddr, bool name, bool author, bool latest);

struct NoteVersion {
  tw_sdk::EventTemplate event;
  std::uint64_t created_at = 0;
};
// The next version of the caller's note: title, summary and topic tags
// given or carried from the stored note; published_at carried or now;
// dated now, or one second after the stored version when that is not
// earlier than now.
std::expected<NoteVersion, CliError> build_set_event(const std::optional<NoteSnapshot>& stored, std::string_view slug,
                                                     const std::optional<std::string>& title,
                                                     const std::optional<std::string>& summary,
                                                     const std::optional<std::vector<std::string>>& tags,
                                                     std::string body, std::uint64_t now);
// A deletion naming only the coordinate, so every version goes.
std::expected<tw_sdk::EventTemplate, CliError> build_rm_event(const NoteCoord& coord);

// The naddr of (30023, pubkey, slug) without relay hints.
std::expected<std::string, std::string> encode_note_naddr(std::string_view pubkey_hex, std::string_view slug);

}  // namespace tw_cli::commands::notes
