/*
 * Moves notes between relay events, the NoteSnapshot the commands work with, and printed JSON.
 * Reading goes from event to snapshot to NoteOutput, which adds the naddr and coordinate, and then
 * to indented text. Writing goes the other way: build_set_event merges a stored snapshot with the
 * user's changes into the next version, and build_rm_event names a coordinate to delete.
 * parse_slug and parse_naddr check user text before it is used to address a note. Failures are
 * returned as CliError, including the JSON library's exceptions when a note is dumped.
 */
#include "tw_cli/commands/note_records.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/responses.hpp"

namespace tw_cli::commands::notes {
namespace {

// Capitals, spaces and colons are outside the set; the caller reports them and does not convert
// them.
bool slug_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'-' || c == U'_' || c == U'.';
}

// One character in single quotes, escaped the way the double-quoted form
// escapes a text, except that a single quote is escaped and a double quote
// is not.
std::string char_quoted(char32_t c) {
  // Handled first because the double-quoted form used below has no reason to escape a single
  // quote.
  if (c == U'\'') return "'\\''";
  std::string one;
  platform::utf8::append_char(one, c);
  std::string q = platform::utf8::quoted(one);
  // Drops the surrounding double quotes and keeps the escaped character. A double quote arrives as
  // a backslash and a quote, and the next step reduces it to the bare quote.
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  return "'" + inner + "'";
}

// Decimal u64 with an optional leading "+"; nothing else.
std::optional<std::uint64_t> read_published_at(std::string_view text) {
  // "+5" reads as 5. A lone "+", an empty text, "-5" and "1.5" all give no value.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, since v * 10 + d could wrap. With v = 1844674407370955161 the
    // digit 5 is accepted and gives exactly UINT64_MAX, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::expected<nostr::Tag, CliError> make_tag(std::initializer_list<std::string_view> parts) {
  auto t = tw_sdk::builders::tag(parts);
  if (!t) return std::unexpected(CliError::other("failed to build tag: " + t.error().message()));
  return std::move(*t);
}

std::string pretty(const nlohmann::ordered_json& value) {
  // Two-space indent, with non-ASCII text written as it is. The strict handler throws on invalid
  // UTF-8, so callers must catch it.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

nlohmann::ordered_json output_json(const NoteOutput& o) {
  // An ordered object prints its keys in the order they are assigned, so moving a line below
  // changes the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = o.id;
  j["pubkey"] = o.pubkey;
  j["naddr"] = o.naddr;
  j["coordinate"] = o.coordinate;
  j["slug"] = o.slug;
  j["title"] = o.title;
  // A missing summary or publication time is written as null, so the set of keys is the same for
  // each note.
  j["summary"] = o.summary ? nlohmann::ordered_json(*o.summary) : nlohmann::ordered_json(nullptr);
  j["tags"] = o.tags;
  j["published_at"] = o.published_at ? nlohmann::ordered_json(*o.published_at) : nlohmann::ordered_json(nullptr);
  j["updated_at"] = o.updated_at;
  j["content"] = o.content;
  return j;
}

}  // namespace

// The same kind:pubkey:identifier form that parse_naddr splits, and the value of the deletion
// event's `a` tag.
std::string NoteCoord::text() const { return std::to_string(kind) + ":" + pubkey + ":" + identifier; }

// The slug is returned exactly as typed, with no trimming or case folding, or it is refused.
std::expected<std::string, CliError> parse_slug(std::string_view text) {
  if (text.empty()) return std::unexpected(CliError::user("slug cannot be empty"));
  // Characters, not bytes: a slug of 50 two-byte characters is refused for
  // its characters, not its length.
  const std::size_t chars = platform::utf8::count_chars(text);
  if (chars > kMaxSlugChars)
    return std::unexpected(CliError::user("slug too long (" + std::to_string(chars) + " > " +
                                          std::to_string(kMaxSlugChars) + " chars)"));
  // next_char moves pos past the character it decodes, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::utf8::next_char(text, pos);
    if (!slug_char(c))
      return std::unexpected(
          CliError::user("slug contains invalid character " + char_quoted(c) + "; allowed: a-z 0-9 - _ ."));
  }
  return std::string(text);
}

// Accepts an encoded naddr or a plain coordinate. Both branches only fill coord, and the kind and
// identifier rules are then applied once to either.
std::expected<NoteCoord, CliError> parse_naddr(std::string_view text) {
  auto invalid = [](std::string_view why) {
    return std::unexpected(CliError::user("invalid naddr/coordinate: " + std::string(why)));
  };
  NoteCoord coord;
  if (text.starts_with("naddr1") || text.starts_with("nostr:naddr1") || text.starts_with("NADDR1")) {
    auto a = nostr::nip19::decode_naddr(text);
    if (!a) return invalid(a.error().message());
    // Passing the key through PublicKey gives the same hex form whichever way the note was
    // addressed.
    auto key = nostr::PublicKey::from_hex(a->pubkey);
    if (!key) return invalid(key.error().message());
    coord = NoteCoord{a->kind, key->to_hex(), a->identifier};
  } else {
    // kind:pubkey:identifier; the identifier may itself hold colons.
    const auto first = text.find(':');
    // Without the npos test, first + 1 would wrap to 0 and search from the start. A missing first
    // colon makes second npos too, so one check covers both.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return invalid("expected naddr1... or <kind>:<pubkey>:<identifier>");
    const std::string_view kind_text = text.substr(0, first);
    std::uint64_t kind = 0;
    // Ten digits are enough for UINT32_MAX and cannot overflow the 64-bit sum below. 4294967296
    // passes here and is refused by the range check after it.
    if (kind_text.empty() || kind_text.size() > 10 ||
        !std::all_of(kind_text.begin(), kind_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return invalid("kind is not a number");
    for (char c : kind_text) kind = kind * 10 + static_cast<std::uint64_t>(c - '0');
    if (kind > UINT32_MAX) return invalid("kind is out of range");
    auto key = nostr::PublicKey::from_hex(text.substr(first + 1, second - first - 1));
    if (!key) return invalid(key.error().message());
    // Everything after the second colon is the identifier, so "30023:<pubkey>:a:b" yields "a:b".
    coord = NoteCoord{static_cast<std::uint32_t>(kind), key->to_hex(), std::string(text.substr(second + 1))};
  }
  if (coord.kind != kNoteKind)
    return std::unexpected(CliError::user("coordinate kind is " + std::to_string(coord.kind) + ", expected " +
                                          std::to_string(kNoteKind)));
  // The identifier must not be empty but is not held to parse_slug's rules, so colons and capitals
  // are accepted.
  if (coord.identifier.empty())
    return std::unexpected(CliError::user("kind:30023 coordinate is missing its d-tag/slug"));
  return coord;
}

// Joins the parts without checking them; the pubkey and slug must already be valid.
NoteCoord coord_for(std::string_view pubkey_hex, std::string_view slug) {
  return NoteCoord{kNoteKind, std::string(pubkey_hex), std::string(slug)};
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, where a plain cast would give a huge time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A repeated `d`, title, summary or published_at overwrites the earlier one, while `t` tags
// accumulate in order. Unknown tags are ignored.
std::expected<NoteSnapshot, CliError> NoteSnapshot::from_event(const nostr::Event& event) {
  if (event.kind != kNoteKind)
    return std::unexpected(CliError::other("expected kind:" + std::to_string(kNoteKind) + ", got " +
                                           std::to_string(event.kind)));
  NoteSnapshot s;
  // Tracks that the tag exists, apart from its value: a `d` tag with an empty value is accepted, a
  // missing one is an error.
  bool has_d = false;
  for (const auto& t : event.tags) {
    if (t.empty()) continue;
    // A tag that has only a name counts as having an empty value.
    const std::string value = t.size() >= 2 ? t[1] : std::string();
    const std::string& name = t[0];
    if (name == "d") {
      s.slug = value;
      has_d = true;
    } else if (name == "title") {
      s.title = value;
    } else if (name == "summary") {
      s.summary = value;
    } else if (name == "t") {
      if (!value.empty()) s.tags.push_back(value);
    } else if (name == "published_at") {
      // An unreadable time becomes no value and does not reject the note; build_set_event then
      // uses the current time when it writes the next version.
      s.published_at = read_published_at(value);
    }
  }
  if (!has_d) return std::unexpected(CliError::other("kind:30023 event is missing the required `d` tag"));
  // Lower-cased so that printed ids and coordinates have one form whatever case the event used.
  s.id = platform::utf8::to_ascii_lower(event.id);
  s.pubkey = platform::utf8::to_ascii_lower(event.pubkey);
  s.created_at = event.created_at;
  s.content = event.content;
  return s;
}

std::expected<NoteSnapshot, CliError> snapshot_from_event(const nostr::Event& event) {
  return NoteSnapshot::from_event(event);
}

// One unreadable event fails the whole call; no partial list is returned.
std::expected<std::vector<NoteSnapshot>, CliError> snapshots_from_events(std::span<const nostr::Event> events) {
  std::vector<NoteSnapshot> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    auto s = NoteSnapshot::from_event(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// The error is a bare message so that the caller can add its own prefix.
std::expected<std::string, std::string> encode_note_naddr(std::string_view pubkey_hex, std::string_view slug) {
  nostr::nip19::AddressPointer a;
  a.identifier = std::string(slug);
  a.pubkey = std::string(pubkey_hex);
  a.kind = kNoteKind;
  auto n = nostr::nip19::encode_naddr(a);
  if (!n) return std::unexpected(n.error().message());
  return std::move(*n);
}

std::expected<NoteOutput, CliError> NoteOutput::from_snapshot(const NoteSnapshot& s) {
  auto naddr = encode_note_naddr(s.pubkey, s.slug);
  if (!naddr) return std::unexpected(CliError::other("failed to encode naddr: " + naddr.error()));
  NoteOutput o;
  o.id = s.id;
  o.pubkey = s.pubkey;
  o.naddr = std::move(*naddr);
  o.coordinate = coord_for(s.pubkey, s.slug).text();
  o.slug = s.slug;
  o.title = s.title;
  o.summary = s.summary;
  o.tags = s.tags;
  o.published_at = s.published_at;
  // The event's own time belongs to this version, whereas published_at is carried from version to
  // version.
  o.updated_at = s.created_at;
  o.content = s.content;
  return o;
}

std::string NoteOutput::to_pretty_json() const { return pretty(output_json(*this)); }

std::expected<std::string, CliError> snapshot_json(const NoteSnapshot& snapshot) {
  auto o = NoteOutput::from_snapshot(snapshot);
  if (!o) return std::unexpected(o.error());
  // Invalid UTF-8 in a note surfaces only when the JSON is dumped, so the exception is turned into
  // an error here.
  try {
    return o->to_pretty_json();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CliError::other(std::string("failed to serialize note: ") + e.what()));
  }
}

// An empty span prints as an empty array. A single note that cannot be encoded or dumped fails the
// whole list.
std::expected<std::string, CliError> snapshot_list_json(std::span<const NoteSnapshot> snapshots) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : snapshots) {
    auto o = NoteOutput::from_snapshot(s);
    if (!o) return std::unexpected(o.error());
    list.push_back(output_json(*o));
  }
  try {
    return pretty(list);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CliError::other(std::string("failed to serialize notes: ") + e.what()));
  }
}

// The text is complete before anything is printed, so a failure leaves no partial output.
std::expected<void, CliError> print_snapshot_json(const NoteSnapshot& snapshot) {
  auto text = snapshot_json(snapshot);
  if (!text) return std::unexpected(text.error());
  print_line(*text);
  return {};
}

std::expected<void, CliError> print_snapshot_list_json(std::span<const NoteSnapshot> snapshots) {
  auto text = snapshot_list_json(snapshots);
  if (!text) return std::unexpected(text.error());
  print_line(*text);
  return {};
}

void sort_snapshots_newest_first(std::vector<NoteSnapshot>& snapshots) {
  // Stable, so notes with the same created_at keep the order they came in.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const NoteSnapshot& a, const NoteSnapshot& b) { return a.created_at > b.created_at; });
}

std::string format_note_candidates(std::span<const NoteSnapshot> snapshots) {
  // Sorting pointers leaves the caller's span in its own order and avoids copying the notes.
  std::vector<const NoteSnapshot*> order;
  for (const auto& s : snapshots) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const NoteSnapshot* a, const NoteSnapshot* b) { return a->created_at > b->created_at; });
  std::string out;
  for (const auto* s : order)
    out += "  " + s->pubkey + " " + std::to_string(s->created_at) + " " +
           (s->title.empty() ? std::string("(untitled)") : s->title) + "\n";
  return out;
}

// The flags say only whether each option was given. Equal naddr and name means both or neither, so
// one comparison catches both mistakes.
std::expected<void, CliError> validate_get_args(bool naddr, bool name, bool author, bool latest) {
  if (naddr == name) return std::unexpected(CliError::user("exactly one of --naddr or --name is required"));
  if (naddr) {
    if (author)
      return std::unexpected(
          CliError::user("--author only applies with --name; --naddr already identifies the author"));
    if (latest)
      return std::unexpected(
          CliError::user("--latest only applies with --name; --naddr already identifies one note"));
  } else if (author && latest) {
    // Only --name gets this far, and it may be narrowed by author or by recency but not by both.
    return std::unexpected(CliError::user("--latest and --author are mutually exclusive"));
  }
  return {};
}

// An absent argument keeps the stored value and a given one replaces it, even when empty: an empty
// tag list clears the topics. Only the title has no fallback when nothing is stored.
std::expected<NoteVersion, CliError> build_set_event(const std::optional<NoteSnapshot>& stored, std::string_view slug,
                                                     const std::optional<std::string>& title,
                                                     const std::optional<std::string>& summary,
                                                     const std::optional<std::vector<std::string>>& tags,
                                                     std::string body, std::uint64_t now) {
  std::string the_title;
  if (title) {
    the_title = *title;
  } else if (stored) {
    the_title = stored->title;
  } else {
    return std::unexpected(CliError::user("--title is required on first publish (NIP-23)"));
  }
  std::optional<std::string> the_summary = summary;
  if (!the_summary && stored) the_summary = stored->summary;
  std::vector<std::string> topics = tags ? *tags : stored ? stored->tags : std::vector<std::string>{};
  // Keeps the first publication time across edits: a stored 100 stays 100 when now is 500. Without
  // a stored time, now is used.
  const std::uint64_t published_at = stored && stored->published_at ? *stored->published_at : now;

  NoteVersion v;
  // After the version it carries forward: a set in the same second as the
  // previous one would otherwise tie with it and could lose.
  v.created_at = created_after(stored ? std::optional<std::uint64_t>(stored->created_at) : std::nullopt, now);
  v.event.kind = kNoteKind;
  v.event.content = std::move(body);
  // Appends one tag or returns its error. The names used below are the ones from_event reads back,
  // so the two must change together.
  auto push = [&](std::initializer_list<std::string_view> parts) -> std::expected<void, CliError> {
    auto t = make_tag(parts);
    if (!t) return std::unexpected(t.error());
    v.event.tags.push_back(std::move(*t));
    return {};
  };
  if (auto r = push({"d", slug}); !r) return std::unexpected(r.error());
  if (auto r = push({"title", the_title}); !r) return std::unexpected(r.error());
  if (the_summary)
    if (auto r = push({"summary", *the_summary}); !r) return std::unexpected(r.error());
  for (const auto& t : topics)
    if (auto r = push({"t", t}); !r) return std::unexpected(r.error());
  const std::string published = std::to_string(published_at);
  if (auto r = push({"published_at", published}); !r) return std::unexpected(r.error());
  return v;
}

// Names the note by coordinate and not by event id, so the request is not tied to one version of
// it.
std::expected<tw_sdk::EventTemplate, CliError> build_rm_event(const NoteCoord& coord) {
  auto a = make_tag({"a", coord.text()});
  if (!a) return std::unexpected(a.error());
  tw_sdk::EventTemplate e;
  e.kind = kDeletionKind;
  e.tags.push_back(std::move(*a));
  return e;
}

}  // namespace tw_cli::commands::notes
