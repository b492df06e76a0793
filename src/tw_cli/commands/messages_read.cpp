// `tw messages get`, `search` and `thread`, and the lookups of a message's
// channel and thread root that the writes share.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include "platform/json/json_decode.hpp"

#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/links.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/messages.hpp"

namespace tw_cli::commands::messages {
namespace {

using nlohmann::json;

// The default kinds for get, which --kinds can replace. The two lists below are fixed for their
// commands. They differ on purpose of use: only the thread list has 40003, and only get and search
// have 45001.
constexpr std::uint64_t kGetKinds[] = {9, 40002, 40008, 45001, 45003};
constexpr std::uint64_t kSearchKinds[] = {9, 40002, 45001, 45003};
constexpr std::uint64_t kThreadKinds[] = {9, 40002, 40003, 40008, 45003};
// The replies `thread` reads without a --limit.
constexpr std::uint32_t kDefaultThreadLimit = 5000;
// Bounds the error text for an ambiguous author name; the remaining matches are only counted.
constexpr std::size_t kShownCandidates = 5;

// Applies the cap to the user's number only; the fallback is returned as it is. With 50 and 200,
// as get calls it, no limit gives 50, 120 stays 120 and 500 becomes 200.
std::uint32_t capped(std::optional<std::uint32_t> limit, std::uint32_t fallback, std::uint32_t cap) {
  return limit ? std::min(*limit, cap) : fallback;
}

// Runs the filters through the client's whole-list query and parses the answer into events. A
// failure of either step is returned as the error. cut is handed to the client, and callers pass
// the result to note_list_cut after printing.
std::expected<std::vector<json>, CliError> query_events(const client::TwClient& client, std::span<const json> filters,
                                                      bool* cut = nullptr) {
  auto body = client.query_multi_whole(filters, cut);
  if (!body) return std::unexpected(body.error());
  return parse_relay_events(*body);
}

// Sends a single query and keeps the events in the order of the answer. There is no cut flag,
// unlike query_events, because a ranked answer is not continued by further queries.
std::expected<std::vector<json>, CliError> ranked_message_answer(const client::TwClient& client, const json& filter) {
  auto body = client.query(filter);
  if (!body) return std::unexpected(body.error());
  return parse_relay_events(*body);
}

// Normalises the events before formatting, since format_events expects normalised JSON text. The
// flush puts the array out before the caller goes on to note_list_cut.
std::expected<void, CliError> print_events(const std::vector<json>& events, OutputFormat format) {
  std::cout << format_events(client::normalize_events(events), format) << '\n' << std::flush;
  return {};
}

// Reads the sort time without throwing on odd events: a non-object, a missing member, a negative
// number, a fraction or a string all yield `missing`.
std::int64_t sort_key(const json& event, std::int64_t missing) {
  if (event.is_object()) {
    auto it = event.find("created_at");
    if (it != event.end()) {
      // The unsigned case is tested first because is_number_integer() is true for unsigned values
      // too. Values above INT64_MAX are clamped to it; a plain cast would make them negative and
      // sort them before everything else.
      if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
      if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    }
  }
  return missing;
}

// Gives nullopt for a non-object, an absent key and a value that is not a string, so callers can
// read relay data without checking its shape first.
std::optional<std::string> string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts both letter cases, so callers that need the canonical form must lower it themselves. The
// cast is needed because std::isxdigit is undefined for negative char values.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The author's pubkey (64 lower-case hex) from hex, an npub or a display name.
std::expected<std::string, CliError> resolve_author(const client::TwClient& client, std::string_view raw) {
  const std::string author(platform::utf8::trim(raw));
  // The key forms are tried before the name search, so a display name made of 64 hex digits is
  // always read as a pubkey. Lowering the case gives hex input one spelling for the authors
  // filter.
  if (is_hex64(author)) return platform::utf8::to_ascii_lower(author);
  if (author.starts_with("npub1")) {
    auto key = nostr::nip19::decode_npub(author);
    // Text starting with npub1 that does not decode ends here with an error and is not tried as a
    // display name.
    if (!key) return std::unexpected(CliError::user("invalid npub: " + author));
    return key->to_hex();
  }
  // Kind 0 is the Nostr profile event. The search only gathers up to 100 candidates;
  // match_profiles_by_name then keeps the exact matches, so a looser hit from the relay cannot
  // select the wrong person.
  const json filter = {{"kinds", {0}}, {"limit", 100}, {"search", author}};
  // A name search answers in the relay's ranking: one answer of its own bound.
  auto profiles = ranked_message_answer(client, filter);
  if (!profiles) return std::unexpected(profiles.error());
  auto matches = match_profiles_by_name(*profiles, author);
  if (matches.empty())
    return std::unexpected(
        CliError::user("no user found with name '" + author + "': pass a hex pubkey or npub instead"));
  if (matches.size() == 1) return matches.front().pubkey;
  std::string list;
  // Lists the first candidates in sorted order. With seven matches, five are named with their
  // pubkeys and the text ends in "and 2 more".
  for (std::size_t i = 0; i < matches.size() && i < kShownCandidates; ++i)
    list += (i ? ", " : "") + matches[i].label + " (" + matches[i].pubkey + ")";
  if (matches.size() > kShownCandidates)
    list += ", \u2026 and " + std::to_string(matches.size() - kShownCandidates) + " more";
  return std::unexpected(CliError::user("name '" + author + "' is ambiguous: matches: " + list + ". Pass a pubkey instead"));
}

}  // namespace

// ------------------------------------------------------------ shared pieces

std::vector<std::uint64_t> parse_kinds(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // When no comma is left, npos as the length takes the rest of the text. After a trailing comma
    // start equals the size, which substr allows, and the piece is empty.
    std::string_view piece = platform::utf8::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // std::from_chars does not accept a leading plus, so one is removed: "+9" reads as 9, while
    // "++9" is still skipped.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t kind = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), kind);
    // The number must use up the whole piece and fit 64 bits. From "1, +9,,7x" the result is 1 and
    // 9: the empty piece and "7x" are dropped without an error.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(kind);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void sort_by_created_at(std::vector<json>& events, bool newest_first, std::int64_t missing) {
  if (events.size() < 2) return;
  // Each direction uses its own strict comparison. Negating one to get the other would make equal
  // times compare as true both ways, which breaks the ordering std::stable_sort requires and the
  // kept order of ties.
  std::stable_sort(events.begin(), events.end(), [&](const json& a, const json& b) {
    return newest_first ? sort_key(a, missing) > sort_key(b, missing) : sort_key(a, missing) < sort_key(b, missing);
  });
}

std::string format_events(std::string_view normalized, OutputFormat format) {
  if (format != OutputFormat::Compact) return std::string(normalized);
  json rows = json::array();
  auto read = platform::json::parse(normalized);
  // Text that cannot be parsed becomes a JSON null, which is not an array, so the compact output
  // is then an empty array.
  const json parsed = read ? std::move(*read) : json();
  if (parsed.is_array()) {
    for (const auto& e : parsed) {
      json row = json::object();
      // Each row gets all three keys, with null for an absent one. The contains() test must come
      // first, because operator[] on a const json object may not be used with a missing key.
      for (const char* key : {"content", "created_at", "id"})
        row[key] = e.is_object() && e.contains(key) ? e[key] : json(nullptr);
      rows.push_back(std::move(row));
    }
  }
  try {
    // dump() throws when a string is not valid UTF-8. The result is then an empty string and no
    // exception reaches the command.
    return rows.dump();
  } catch (const json::exception&) {
    return {};
  }
}

std::vector<ProfileMatch> match_profiles_by_name(const std::vector<json>& profiles, std::string_view name) {
  const std::string wanted = platform::utf8::to_ascii_lower(name);
  std::vector<ProfileMatch> out;
  for (const auto& p : profiles) {
    auto pubkey = string_member(p, "pubkey");
    auto content_text = string_member(p, "content");
    if (!pubkey || !content_text) continue;
    // A profile event carries its fields as JSON text inside the content string, so it needs a
    // second parse. Profiles whose content cannot be parsed are left out.
    auto read = platform::json::parse(*content_text);
    if (!read) continue;
    const json content = std::move(*read);
    const std::string display = string_member(content, "display_name").value_or("");
    const std::string name_field = string_member(content, "name").value_or("");
    // Either field may match, while the label prefers the display name. With display name "Ada L"
    // and name "ada", the wanted name "Ada" matches through the second field and is listed as "Ada
    // L".
    if (platform::utf8::to_ascii_lower(display) != wanted && platform::utf8::to_ascii_lower(name_field) != wanted)
      continue;
    out.push_back({*pubkey, display.empty() ? name_field : display});
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It orders by
  // pubkey, then label, which also keeps the candidate list the same whatever order the relay
  // answered in.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<platform::uuid::Uuid, CliError> channel_id_from_event(std::string_view id, const json& event) {
  auto tags = event.is_object() ? event.find("tags") : event.end();
  if (!event.is_object() || tags == event.end() || !tags->is_array())
    return std::unexpected(CliError::other("event missing 'tags' field"));
  // Built ahead of the loop because two cases share it: no h tag at all, and a first h tag without
  // a string value.
  const CliError no_h = CliError::other("event " + std::string(id) + " has no h-tag: cannot determine channel");
  for (const auto& t : *tags) {
    // Tags of other names or shapes are passed over, but the first "h" tag decides. If its value
    // is missing or is not a UUID, the result is an error and later h tags are not tried.
    if (!t.is_array() || t.empty() || !t[0].is_string() || t[0].get_ref<const std::string&>() != "h") continue;
    if (t.size() < 2 || !t[1].is_string()) return std::unexpected(no_h);
    const auto& value = t[1].get_ref<const std::string&>();
    auto uuid = platform::uuid::Uuid::parse(value);
    if (!uuid) return std::unexpected(CliError::other("event h-tag is not a valid UUID: " + value));
    return *uuid;
  }
  return std::unexpected(no_h);
}

std::expected<platform::uuid::Uuid, CliError> resolve_channel_id(const client::TwClient& client, std::string_view id) {
  auto event = fetch_event(client, id);
  if (!event) return std::unexpected(event.error());
  return channel_id_from_event(id, *event);
}

std::expected<std::string, CliError> resolve_thread_target(const platform::uuid::Uuid& channel, std::string_view id,
                                                           const std::optional<std::string>& link_root,
                                                           const json& event) {
  auto event_channel = channel_id_from_event(id, event);
  if (!event_channel) return std::unexpected(event_channel.error());
  // Compares parsed UUIDs, not their text, so a difference in letter case between the argument and
  // the tag does not matter. This comes before the root lookup, so an event from another channel
  // is refused first.
  if (*event_channel != channel)
    return std::unexpected(CliError::user("event " + std::string(id) + " does not belong to channel " +
                                          channel.to_string()));
  auto ref = thread_ref_from_event(id, event);
  if (!ref) return std::unexpected(ref.error());
  std::string root = tw_sdk::event_id_hex(ref->root);
  // Applies only when the request came from a link that names a root. The comparison is on text,
  // against the lower-case hex form of the root found in the event itself.
  if (link_root && *link_root != root)
    return std::unexpected(CliError::user("Tarnwick message link thread root does not match the selected message"));
  return root;
}

// ------------------------------------------------------------ get

std::expected<void, CliError> cmd_get_messages(client::TwClient& client, const GetParams& params, OutputFormat format) {
  if (auto ok = validate::validate_uuid(params.channel); !ok) return std::unexpected(ok.error());
  // The channel goes into a tag filter, and relays match tag values as exact text, so the
  // canonical spelling is used in place of what the user typed.
  auto channel = validate::canonical_uuid(params.channel);
  if (!channel) return std::unexpected(channel.error());
  json filter = {{"kinds", kGetKinds}, {"#h", {*channel}}, {"limit", capped(params.limit, 50, 200)}};
  // The default kinds are replaced only if at least one number was read. An empty list in the
  // filter would not mean "use the defaults".
  if (params.kinds)
    if (auto kinds = parse_kinds(*params.kinds); !kinds.empty()) filter["kinds"] = kinds;
  // Tests whether the option was given, not its value, so a timestamp of 0 still reaches the
  // filter.
  if (params.before) filter["until"] = *params.before;
  if (params.since) filter["since"] = *params.since;
  bool cut = false;
  auto events = query_events(client, std::span<const json>(&filter, 1), &cut);
  if (!events) return std::unexpected(events.error());
  sort_by_created_at(*events, false);
  auto printed = print_events(*events, format);
  // Takes the limit back out of the filter, because that is the number in force after capping:
  // --limit 500 is reported as 200. The note comes only after the events were printed.
  if (printed) note_list_cut(cut, filter["limit"].get<std::uint32_t>());
  return printed;
}

// ------------------------------------------------------------ search

std::expected<void, CliError> cmd_search(client::TwClient& client, const SearchParams& params, OutputFormat format) {
  if (!params.query && !params.author)
    return std::unexpected(CliError::user("at least one of --query or --author is required"));
  json filter = {{"kinds", kSearchKinds}, {"limit", capped(params.limit, 20, 100)}};
  if (params.author) {
    // A display name costs a profile query of its own before the search is sent. An unknown or
    // ambiguous name ends the command here, so the search never runs with a guessed author.
    auto author = resolve_author(client, *params.author);
    if (!author) return std::unexpected(author.error());
    filter["authors"] = {*author};
  }
  if (params.query) filter["search"] = *params.query;
  if (params.since) filter["since"] = *params.since;
  // A full-text answer comes in the relay's ranking, not newest first, so
  // no time cursor can continue it: it is one answer of its own --limit. An
  // author's messages are a list in time order and are read whole.
  bool cut = false;
  // Only the query_events branch receives the cut flag; for a full-text search it stays false.
  // With both --query and --author the ranked branch is taken, and the author just narrows the
  // filter.
  auto events = params.query ? ranked_message_answer(client, filter) : query_events(client, std::span<const json>(&filter, 1), &cut);
  if (!events) return std::unexpected(events.error());
  // Full-text results come in the relay's ranking; an author's messages newest first.
  if (!params.query) sort_by_created_at(*events, true);
  auto printed = print_events(*events, format);
  if (printed) note_list_cut(cut, filter["limit"].get<std::uint32_t>());
  return printed;
}

// ------------------------------------------------------------ thread

std::expected<void, CliError> cmd_get_thread(client::TwClient& client, const ThreadParams& params, OutputFormat format) {
  std::string channel_text, event_id;
  std::optional<std::string> link_root;
  // The command line does not allow --link beside the other two, but if a caller fills in all
  // three, the link wins.
  if (params.link) {
    auto link = links::parse_message_link(*params.link);
    if (!link) return std::unexpected(link.error());
    channel_text = link->channel;
    event_id = link->id;
    link_root = link->thread;
  } else if (params.channel && params.event) {
    channel_text = *params.channel;
    event_id = *params.event;
  } else {
    // Repeats the command line's rule for parameters that were built without going through
    // from_matches.
    return std::unexpected(CliError::user("messages thread requires either --link or both --channel and --event"));
  }
  auto channel = validate::parse_uuid(channel_text);
  if (!channel) return std::unexpected(channel.error());
  // Checked before any request is sent, so a malformed id fails without contacting the relay.
  if (auto ok = validate::validate_hex64(event_id); !ok) return std::unexpected(ok.error());
  auto event = fetch_event(client, event_id);
  if (!event) return std::unexpected(event.error());
  // The given event may be a reply deep in the thread. Its root is worked out from its own tags,
  // and everything after this asks for that root, so any message of a thread prints the same
  // thread.
  auto root = resolve_thread_target(*channel, event_id, link_root, *event);
  if (!root) return std::unexpected(root.error());

  const std::string h = channel->to_string();
  // The thread, read page by page up to the command's --limit (a relay may
  // hold more replies than anyone reads: a default bound without one); the
  // output says when more exist.
  const std::uint32_t bound = params.limit.value_or(kDefaultThreadLimit);
  json replies = {{"kinds", kThreadKinds}, {"#h", {h}}, {"#e", {*root}}, {"limit", bound}};
  if (params.depth_limit) replies["depth_limit"] = *params.depth_limit;
  // Two filters are needed because replies refer to the root in an e tag, while the root does not
  // refer to itself. The second asks for the root by id, whatever its kind, and repeats the
  // channel so that it must match too.
  const json filters[] = {replies, {{"ids", {*root}}, {"#h", {h}}, {"limit", 1}}};
  bool cut = false;
  auto body = client.query_multi_whole(filters, &cut);
  if (!body) return std::unexpected(body.error());
  auto events = parse_relay_events(*body);
  if (!events) return std::unexpected(events.error());
  sort_by_created_at(*events, false);
  auto printed = print_events(*events, format);
  // The number reported is the bound on replies; the root has its own filter with a limit of 1 and
  // is not counted in it.
  if (printed) note_list_cut(cut, bound);
  return printed;
}

}  // namespace tw_cli::commands::messages
