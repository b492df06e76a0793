// What the note commands read from users and from the relay: slugs, note
// addresses (naddr or kind:pubkey:identifier) and query answers read into
// notes. Each reader answers or refuses without crashing; an accepted slug
// keeps to its alphabet and length; an accepted address is a kind 30023
// note with an identifier and a canonical key; printed notes are JSON whose
// naddr names the same address.
#include "fuzz.hpp"
#include "nostr/nip19.hpp"
#include "tw_cli/commands/note_records.hpp"
#include "tw_cli/commands/notes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace n = tw_cli::commands::notes;
  const std::string_view text = tw_fuzz::as_text(data, size);

  if (auto slug = n::parse_slug(text)) {
    TW_FUZZ_CHECK(*slug == text, "slug changed");
    TW_FUZZ_CHECK(!slug->empty() && slug->size() <= n::kMaxSlugChars, "slug length out of bounds");
    TW_FUZZ_CHECK(std::all_of(slug->begin(), slug->end(),
                              [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                                       c == '.';
                              }),
                  "slug outside its alphabet");
  }

  if (auto coord = n::parse_naddr(text)) {
    TW_FUZZ_CHECK(coord->kind == n::kNoteKind, "address of another kind");
    TW_FUZZ_CHECK(!coord->identifier.empty(), "address without identifier");
    TW_FUZZ_CHECK(coord->pubkey.size() == 64 &&
                      std::none_of(coord->pubkey.begin(), coord->pubkey.end(),
                                   [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "address key not canonical");
  }

  auto events = n::parse_events(text);
  if (!events) return 0;
  auto snaps = n::snapshots_from_events(*events);
  if (!snaps) return 0;
  n::sort_snapshots_newest_first(*snaps);
  for (std::size_t i = 1; i < snaps->size(); ++i)
    TW_FUZZ_CHECK((*snaps)[i - 1].created_at >= (*snaps)[i].created_at, "notes not newest first");
  auto list = n::snapshot_list_json(*snaps);
  if (!list) return 0;
  auto parsed = nlohmann::json::parse(*list, nullptr, false);
  TW_FUZZ_CHECK(parsed.is_array() && parsed.size() == snaps->size(), "printed list is not the notes");
  for (std::size_t i = 0; i < snaps->size(); ++i) {
    auto a = nostr::nip19::decode_naddr(parsed[i]["naddr"].get<std::string>());
    TW_FUZZ_CHECK(a && a->identifier == (*snaps)[i].slug && a->kind == n::kNoteKind, "printed naddr differs");
  }
  return 0;
}
