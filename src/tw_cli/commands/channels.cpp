// `tw channels`: listing and lookup, metadata and lifecycle requests,
// members and the add policy; and `tw canvas`.
#include "tw_cli/commands/channels.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/json/json_decode.hpp"

#include "nostr/keys.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/channel_write.hpp"
#include "tw_core/builders_message.hpp"

namespace tw_cli::commands::channels {
namespace {

using nlohmann::json;

// Anything that is not a non-negative integer counts as 0: a missing field, a string, 1.5 or -5.
// The signed branch is needed because a JSON value built from a signed C++ integer is not
// "unsigned" even when it is positive.
std::uint64_t created_at_of(const json& event) {
  if (!event.is_object()) return 0;
  auto it = event.find("created_at");
  if (it == event.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// A signed 64-bit decimal: optional sign, then digits and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off before the digit check, so "+60" and "-60" both leave "60", while a lone
  // "-" leaves nothing and is refused below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Only the minus sign is put back: std::from_chars accepts a leading '-' but not a '+', so "+60"
  // has to reach it as "60".
  std::string whole = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // The digits are already checked, so what fails here is range: "9223372036854775808" is one past
  // the largest value and gives nullopt instead of a wrapped number.
  if (ec != std::errc() || p != whole.data() + whole.size()) return std::nullopt;
  return v;
}

// Whether the event carries the one-element tag [marker].
bool has_marker_tag(const json& event, std::string_view marker) {
  // The contains check has to come before the subscript, since operator[] on a const json must not
  // be given a missing key.
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return false;
  return std::any_of(event["tags"].begin(), event["tags"].end(), [&](const json& t) {
    // The size must be exactly one: ["private"] matches the marker "private", but ["private", "x"]
    // does not.
    return t.is_array() && t.size() == 1 && t[0].is_string() && t[0].get_ref<const std::string&>() == marker;
  });
}

// The channel of a read command: checked as typed, then in its canonical
// form so that any accepted spelling finds the channel.
std::expected<std::string, CliError> channel_for_filter(std::string_view channel) {
  if (auto ok = validate::validate_uuid(channel); !ok) return std::unexpected(ok.error());
  return validate::canonical_uuid(channel);
}

// The first page of events a single-filter query answers.
std::expected<std::vector<json>, CliError> query_events(TwClient& client, const json& filter) {
  // The span points at the caller's filter and copies nothing, so the filter has to live until the
  // query returns.
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  return parse_relay_events(*body);
}

// An unset variable and one that is not valid UTF-8 look the same to the caller. A variable set to
// nothing still returns a string, an empty one, which check_add_policy reads as no restriction.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !platform::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// ------------------------------------------------------------------ reading

json extract_channel_metadata(const json& event) {
  // A plain json object keeps its keys sorted, so the printed order is channel_id, created_at,
  // description, name however the lines below are arranged. The description is taken from the
  // "about" tag.
  json row = json::object();
  row["channel_id"] = extract_d_tag(event);
  row["created_at"] = created_at_of(event);
  row["description"] = extract_tag_value(event, "about");
  row["name"] = extract_tag_value(event, "name");
  return row;
}

// Reads all tags in one pass, each hit overwriting the previous one. A later tag without a string
// value also overwrites: ["name","a"] followed by ["name"] leaves no name, and the event is then
// rejected like one that never had it. Only the d tag and the name are mandatory; the other fields
// may stay empty.
std::optional<ChannelSummary> ChannelSummary::from_event(const json& event) {
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return std::nullopt;
  std::optional<std::string> id, name;
  ChannelSummary s;
  for (const auto& t : event["tags"]) {
    if (!t.is_array() || t.empty()) continue;
    // A tag whose first element is not a string gets an empty name, which matches none of the
    // branches below, so it is skipped without an error.
    std::string tag = t[0].is_string() ? t[0].get<std::string>() : std::string();
    std::optional<std::string> value;
    if (t.size() >= 2 && t[1].is_string()) value = t[1].get<std::string>();
    // Visibility is the tag's own name, not its value. Archived is true only for the exact text
    // "true", so a later ["archived","false"] turns it off again. A ttl that is not a 64-bit
    // decimal becomes empty and does not reject the channel.
    if (tag == "d") id = value;
    else if (tag == "name") name = value;
    else if (tag == "t") s.channel_type = value;
    else if (tag == "about") s.about = value;
    else if (tag == "topic") s.topic = value;
    else if (tag == "purpose") s.purpose = value;
    else if (tag == "public" || tag == "private") s.visibility = tag;
    else if (tag == "archived") s.archived = value == "true";
    else if (tag == "ttl") s.ttl_seconds = value ? parse_i64(*value) : std::nullopt;
  }
  if (!id || !name) return std::nullopt;
  s.channel_id = std::move(*id);
  s.name = std::move(*name);
  return s;
}

// Uses ordered_json because the plain json type would sort the keys. Empty optionals are written
// as null, so each row has the same keys. The replace handler substitutes invalid UTF-8 in relay
// text; the default handler would throw on it.
std::string ChannelSummary::to_json() const {
  nlohmann::ordered_json o;
  auto opt = [](const auto& v) -> nlohmann::ordered_json { return v ? nlohmann::ordered_json(*v) : nullptr; };
  o["channel_id"] = channel_id;
  o["name"] = name;
  o["channel_type"] = opt(channel_type);
  o["visibility"] = opt(visibility);
  o["archived"] = archived;
  o["about"] = opt(about);
  o["topic"] = opt(topic);
  o["purpose"] = opt(purpose);
  o["ttl_seconds"] = opt(ttl_seconds);
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only `name` is lowered here, so the caller must pass a query lowered by the same function or
// upper-case letters in it can never match. An empty query would match each name in substring
// mode; cmd_search_channels refuses a blank one beforehand.
bool name_matches(std::string_view name, std::string_view lower_query, bool exact) {
  std::string lower = platform::utf8::to_ascii_lower(name);
  return exact ? lower == lower_query : lower.find(lower_query) != std::string::npos;
}

// Without `member` one paged query fetches the channel metadata. With it, the user's member lists
// are read first for their channel ids, then the metadata of those ids. Both paths fill `events`,
// which the common tail filters, shapes and prints. The visibility filter runs after the fetch, so
// fewer rows than the limit may be printed even when more matching channels exist.
Result cmd_list_channels(TwClient& client, std::optional<ChannelVisibility> visibility, bool member,
                         std::optional<std::uint32_t> limit, OutputFormat format) {
  const std::uint32_t bound = limit.value_or(kDefaultListLimit);
  std::vector<json> events;
  bool cut = false;
  if (!member) {
    auto found = client.query_pages(json{{"kinds", {39000}}}, bound, &cut);
    if (!found) return std::unexpected(found.error());
    events = std::move(*found);
  } else {
    // Member lists can be long: only their channel ids are read, from the tree.
    std::vector<std::string> ids;
    // Asks for the member lists that name this client's key in a p tag. A list without a d tag
    // names no channel and is left out. `cut` is set by this query, not by the metadata queries
    // further down.
    auto lists = client.query_pages_each(json{{"#p", {client.pubkey_hex()}}, {"kinds", {39002}}}, bound,
                                         [&ids](const platform::json::Node& e) {
                                           if (auto d = extract_tag_value(e, "d"); !d.empty()) ids.push_back(std::move(d));
                                           return std::expected<void, CliError>();
                                         },
                                         &cut);
    if (!lists) return std::unexpected(lists.error());
    // With no ids there is no metadata to ask for: the empty list is printed and the command
    // succeeds, without a note about a cut list.
    if (ids.empty()) {
      print_line("[]");
      return {};
    }
    // A relay takes a few hundred values in one filter at most (some refuse
    // more than 256): the ids are asked in groups, each read whole.
    constexpr std::size_t kIdsPerFilter = 200;
    std::unordered_set<std::string> got;
    // With 450 ids the groups are 0 to 199, 200 to 399 and 400 to 449. The loop also ends once
    // `bound` events are held, so later ids may not be asked for at all.
    for (std::size_t at = 0; at < ids.size() && events.size() < bound; at += kIdsPerFilter) {
      const std::size_t end = std::min(ids.size(), at + kIdsPerFilter);
      json group = json::array();
      for (std::size_t i = at; i < end; ++i) group.push_back(ids[i]);
      // Each group may only fill what is left: with a bound of 500 and 180 events held, it asks
      // for at most 320. The loop condition keeps events.size() below the bound, so the unsigned
      // subtraction cannot wrap.
      auto found = client.query_pages(json{{"#d", std::move(group)}, {"kinds", {39000}}},
                                      bound - static_cast<std::uint32_t>(events.size()));
      if (!found) return std::unexpected(found.error());
      for (auto& e : *found) {
        // insert() reports false in `second` for an id already seen, so an event answered in more
        // than one group is listed once. Events without a string id cannot be compared and are
        // kept.
        if (auto id = e.find("id"); id != e.end() && id->is_string() && !got.insert(id->get<std::string>()).second) continue;
        events.push_back(std::move(e));
      }
    }
    // Newest first across the groups, as one answer lists them.
    std::stable_sort(events.begin(), events.end(), [](const json& a, const json& b) {
      auto at = [](const json& e) {
        auto c = e.find("created_at");
        // A missing or unusable created_at counts as 0 and puts the event last. The sort is
        // stable, so events of the same second keep the order they arrived in.
        return c != e.end() && c->is_number_unsigned() ? c->get<std::uint64_t>() : std::uint64_t{0};
      };
      return at(a) > at(b);
    });
  }
  json rows = json::array();
  for (const auto& e : events) {
    // The filter looks for the marker tag itself, so a channel that carries neither ["public"] nor
    // ["private"] is dropped whichever visibility is asked for, and shown when none is.
    if (visibility && !has_marker_tag(e, *visibility == ChannelVisibility::Open ? "public" : "private")) continue;
    json row = extract_channel_metadata(e);
    if (format == OutputFormat::Compact) row = json{{"channel_id", row["channel_id"]}, {"name", row["name"]}};
    rows.push_back(std::move(row));
  }
  print_line(rows.dump(-1, ' ', false, json::error_handler_t::replace));
  // The note follows the rows and depends on what the query reported, not on how many rows passed
  // the filter.
  note_list_cut(cut, bound);
  return {};
}

// An unknown channel is not an error: the command prints null and succeeds, so a caller has to
// look at the output to tell the two cases apart.
Result cmd_get_channel(TwClient& client, std::string_view channel) {
  auto id = channel_for_filter(channel);
  if (!id) return std::unexpected(id.error());
  auto events = query_events(client, json{{"#d", {*id}}, {"kinds", {39000}}, {"limit", 1}});
  if (!events) return std::unexpected(events.error());
  if (events->empty()) {
    print_line("null");
    return {};
  }
  json row = extract_channel_metadata(events->front());
  const json& first = events->front();
  // The key is always present in the row; an event without a string pubkey gets "" here.
  row["pubkey"] = first.contains("pubkey") && first["pubkey"].is_string() ? first["pubkey"] : json("");
  print_line(row.dump(-1, ' ', false, json::error_handler_t::replace));
  return {};
}

// The matching is done here, not by the relay: up to `limit` channels are fetched and then tested
// by name. The limit therefore bounds the channels looked at, not the matches; with a limit of
// 100, three matches among the 100 fetched print three rows.
Result cmd_search_channels(TwClient& client, std::string_view query, bool exact, bool include_archived,
                           std::uint32_t limit) {
  // Trimming serves this blank check only. The query is matched with its spaces, so " dev" does
  // not find a channel named "dev".
  if (platform::utf8::trim(query).empty()) return std::unexpected(CliError::user("--query cannot be empty"));
  bool cut = false;
  auto events = client.query_pages(json{{"kinds", {39000}}}, limit, &cut);
  if (!events) return std::unexpected(events.error());
  const std::string lower = platform::utf8::to_ascii_lower(query);
  std::vector<ChannelSummary> found;
  for (const auto& e : *events) {
    auto s = ChannelSummary::from_event(e);
    // Events that do not form a summary, for lack of a d tag or a name, are passed over silently,
    // so one malformed channel does not fail the search.
    if (!s || (s->archived && !include_archived) || !name_matches(s->name, lower, exact)) continue;
    found.push_back(std::move(*s));
  }
  // The comparison is bytewise, which puts "Zoo" before "alpha". The channel id breaks ties
  // between equal names, so the output does not depend on the order of the relay's answer.
  std::stable_sort(found.begin(), found.end(), [](const ChannelSummary& a, const ChannelSummary& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.channel_id < b.channel_id;
  });
  std::string out = "[";
  // The opening bracket is one character, so a size above 1 means a row has been written and a
  // comma is due.
  for (const auto& s : found) out += (out.size() > 1 ? "," : "") + s.to_json();
  print_line(out + "]");
  note_list_cut(cut, limit);
  return {};
}

// ------------------------------------------------------------------ metadata and lifecycle

std::expected<std::int32_t, CliError> validate_ttl_seconds(std::uint64_t seconds) {
  if (seconds == 0)
    return std::unexpected(
        CliError::user("--ttl must be a positive number of seconds (got: " + std::to_string(seconds) + ")"));
  if (seconds > kMaxTtlSeconds)
    return std::unexpected(CliError::user("--ttl is too large (max " + std::to_string(kMaxTtlSeconds) + " seconds)"));
  // kMaxTtlSeconds is the largest std::int32_t, so the cast cannot change the value; 2147483648
  // has already been refused above.
  return static_cast<std::int32_t>(seconds);
}

// The flags only say whether a field was given, not what it holds, so an empty name still counts
// as a change. Clearing the ttl counts too, which lets --no-ttl stand alone.
std::expected<void, CliError> validate_update_channel_fields(bool name, bool description, bool visibility,
                                                             tw_sdk::TtlChange ttl) {
  if (name || description || visibility || ttl.kind != tw_sdk::TtlChange::Kind::Unchanged) return {};
  return std::unexpected(CliError::user("at least one field required (--name, --description, --visibility, --ttl, --no-ttl)"));
}

Result cmd_update_channel(TwClient& client, const ChannelsCmd::Update& u) {
  tw_sdk::TtlChange ttl = tw_sdk::TtlChange::unchanged();
  // An explicit ttl takes precedence: no_ttl is looked at only when no ttl was given. With
  // neither, the change stays "unchanged", which is what the field check below tests for.
  if (u.ttl) {
    auto seconds = validate_ttl_seconds(*u.ttl);
    if (!seconds) return std::unexpected(seconds.error());
    ttl = tw_sdk::TtlChange::set(*seconds);
  } else if (u.no_ttl) {
    ttl = tw_sdk::TtlChange::clear();
  }
  if (auto ok = validate_update_channel_fields(u.name.has_value(), u.description.has_value(), u.visibility.has_value(), ttl);
      !ok)
    return std::unexpected(ok.error());
  // The name and description views borrow the strings held in `u`. That works because
  // write_channel_event runs the builder before it returns, while `u` and these locals are still
  // alive.
  std::optional<std::string_view> name, about, visibility;
  if (u.name) name = *u.name;
  if (u.description) about = *u.description;
  if (u.visibility) visibility = to_text(*u.visibility);
  return write_channel_event(client, u.channel, "build_update_channel", [&](const platform::uuid::Uuid& id) {
    return tw_sdk::builders::build_update_channel(id, name, about, visibility, ttl);
  });
}

Result cmd_set_channel_purpose(TwClient& client, std::string_view channel, std::string_view purpose) {
  // The purpose goes to the builder exactly as given, empty text included; the channel id is
  // parsed before the builder runs.
  return write_channel_event(client, channel, "build_set_purpose", [&](const platform::uuid::Uuid& id) {
    return tw_sdk::builders::build_set_purpose(id, purpose);
  });
}

// ------------------------------------------------------------------ members and add policy

std::expected<std::string, CliError> normalize_member_pubkey(std::string_view text) {
  // Surrounding spaces are ignored for parsing, but the error quotes the text as it was typed.
  // Returning hex means later code sees one spelling, whichever form was given.
  auto key = nostr::PublicKey::parse(platform::utf8::trim(text));
  if (!key) return std::unexpected(CliError::user("invalid member pubkey (hex or npub): " + std::string(text)));
  return key->to_hex();
}

Result cmd_list_channel_members(TwClient& client, std::string_view channel) {
  auto id = channel_for_filter(channel);
  if (!id) return std::unexpected(id.error());
  json filter = {{"#d", {*id}}, {"kinds", {39002}}, {"limit", 1}};
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  // A member list can hold tens of thousands of members: it is read as one
  // tree and its rows are written out as text, one at a time.
  auto events = read_relay_events(*body);
  if (!events) return std::unexpected(events.error());
  // Releases the raw answer before the rows grow, so both are not held at once; clear() would keep
  // the capacity. From here on the tree must not depend on `body`.
  std::string().swap(*body);
  // Quotes and escapes one string through the JSON library, so a role such as a"b is written as
  // "a\"b" and cannot break the hand-built row.
  auto text = [](std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string rows = "[";
  // If the relay answered with no list, the loop body never runs and the output is an empty array,
  // the same as for a list without members.
  for (const auto& e : events->root().items()) {
    visit_p_tags(e, [&](std::string_view pubkey, std::string_view role) {
      if (rows.size() > 1) rows += ',';
      // Members in the order the printed objects sort them: pubkey, role.
      rows += "{\"pubkey\":" + text(pubkey) + ",\"role\":" + text(role) + "}";
    });
    break;  // the newest list only
  }
  rows += "]\n";
  // The newline is already part of the text. Writing by length sends the whole list in one call.
  std::fwrite(rows.data(), 1, rows.size(), stdout);
  std::fflush(stdout);
  return {};
}

Result cmd_add_channel_member(TwClient& client, std::string_view channel, std::string_view pubkey,
                              const std::optional<std::string>& role) {
  auto key = normalize_member_pubkey(pubkey);
  if (!key) return std::unexpected(key.error());
  // write_channel_event parses the channel again; this earlier check decides which error is seen.
  // With both a bad channel and a bad role, the channel is reported.
  auto id = validate::parse_uuid(channel);
  if (!id) return std::unexpected(id.error());
  // Stays empty when no role was given, and the builder receives it that way; no default role is
  // chosen here.
  std::optional<tw_core::channel::MemberRole> parsed_role;
  if (role) {
    auto r = tw_core::channel::MemberRole::from_str(*role);
    if (!r) return std::unexpected(CliError::user("--role must be owner/admin/member/guest/bot (got: " + *role + ")"));
    parsed_role = *r;
  }
  return write_channel_event(client, channel, "build_add_member", [&](const platform::uuid::Uuid& uuid) {
    return tw_sdk::builders::build_add_member(uuid, *key, parsed_role);
  });
}

Result cmd_remove_channel_member(TwClient& client, std::string_view channel, std::string_view pubkey) {
  // The key is checked before the channel, so when both are wrong the error names the pubkey.
  auto key = normalize_member_pubkey(pubkey);
  if (!key) return std::unexpected(key.error());
  return write_channel_event(client, channel, "build_remove_member", [&](const platform::uuid::Uuid& uuid) {
    return tw_sdk::builders::build_remove_member(uuid, *key);
  });
}

// Two tests in turn: the policy must be a known name, and if a list is given it must be on that
// list. The first applies even when the list is absent, so an allowed list cannot introduce a new
// policy name.
std::expected<void, CliError> check_add_policy(std::string_view policy, const std::optional<std::string>& allowed) {
  if (policy != "anyone" && policy != "owner_only" && policy != "nobody")
    return std::unexpected(CliError::user("--policy must be 'anyone', 'owner_only', or 'nobody' (got: " +
                                          std::string(policy) + ")"));
  if (!allowed) return {};
  std::vector<std::string_view> pieces;
  std::string_view rest = *allowed;
  for (;;) {
    auto comma = rest.find(',');
    // At the last piece `comma` is npos and substr takes the rest. "owner_only, nobody" gives the
    // two pieces "owner_only" and "nobody", so "anyone" is refused. Empty pieces are dropped,
    // which makes a trailing comma harmless.
    std::string_view piece = platform::utf8::trim(rest.substr(0, comma));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A list with no real entries, such as "" or " , ", restricts nothing. A list holding only
  // unknown words does restrict: nothing can match it, so each policy is refused.
  if (pieces.empty() || std::find(pieces.begin(), pieces.end(), policy) != pieces.end()) return {};
  return std::unexpected(CliError::user("channel_add_policy '" + std::string(policy) +
                                        "' is not permitted on this deployment (TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES=" +
                                        *allowed + ")"));
}

Result cmd_set_add_policy(TwClient& client, std::string_view policy) {
  // Checking without a list first refuses a misspelt policy before the environment is read.
  if (auto ok = check_add_policy(policy, std::nullopt); !ok) return std::unexpected(ok.error());
  if (auto ok = check_add_policy(policy, env_text("TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES")); !ok)
    return std::unexpected(ok.error());
  tw_sdk::EventTemplate event;
  event.kind = 10100;
  event.content = json{{"channel_add_policy", std::string(policy)}}.dump();
  // Stamped after the policy the relay holds, so a change right after the
  // previous one replaces it; a version that does not replace is a conflict.
  auto signed_event = tw_cli::client::sign_replacing(client, event);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  // Channel requests end in finish_write; this one passes the text for the case where another
  // write got in between, so the user is told to retry.
  return finish_replaceable_write(*answer, "add policy changed concurrently; retry");
}

// ------------------------------------------------------------------ dispatch

Result dispatch(ChannelsCmd cmd, TwClient& client, const OutputFormat& format) {
  using C = ChannelsCmd;
  namespace b = tw_sdk::builders;
  using Uuid = platform::uuid::Uuid;
  // The branches are picked at compile time from the variant's current type. The builder lambdas
  // capture by reference, which is fine because `cmd` is owned by this function and each request
  // finishes before it returns.
  return std::visit(
      [&](auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::List>) {
          return cmd_list_channels(client, c.visibility, c.member, c.limit, format);
        } else if constexpr (std::is_same_v<T, C::Get>) {
          return cmd_get_channel(client, c.channel);
        } else if constexpr (std::is_same_v<T, C::Search>) {
          return cmd_search_channels(client, c.query, c.exact, c.include_archived, c.limit);
        } else if constexpr (std::is_same_v<T, C::Create>) {
          // A template name alone decides between the two ways of creating; the rest of the
          // options travel along in `c`.
          return c.template_name ? cmd_create_channel_from_template(client, c) : cmd_create_channel(client, c);
        } else if constexpr (std::is_same_v<T, C::Update>) {
          return cmd_update_channel(client, c);
        } else if constexpr (std::is_same_v<T, C::Topic>) {
          return write_channel_event(client, c.channel, "build_set_topic",
                                     [&](const Uuid& id) { return b::build_set_topic(id, c.topic); });
        } else if constexpr (std::is_same_v<T, C::Purpose>) {
          return cmd_set_channel_purpose(client, c.channel, c.purpose);
        } else if constexpr (std::is_same_v<T, C::Join>) {
          return write_channel_event(client, c.channel, "build_join", [](const Uuid& id) { return b::build_join(id); });
        } else if constexpr (std::is_same_v<T, C::Leave>) {
          return write_channel_event(client, c.channel, "build_leave", [](const Uuid& id) { return b::build_leave(id); });
        } else if constexpr (std::is_same_v<T, C::Archive>) {
          return write_channel_event(client, c.channel, "build_archive", [](const Uuid& id) { return b::build_archive(id); });
        } else if constexpr (std::is_same_v<T, C::Unarchive>) {
          return write_channel_event(client, c.channel, "build_unarchive",
                                     [](const Uuid& id) { return b::build_unarchive(id); });
        } else if constexpr (std::is_same_v<T, C::Delete>) {
          return write_channel_event(client, c.channel, "build_delete_channel",
                                     [](const Uuid& id) { return b::build_delete_channel(id); });
        } else if constexpr (std::is_same_v<T, C::Members>) {
          return cmd_list_channel_members(client, c.channel);
        } else if constexpr (std::is_same_v<T, C::AddMember>) {
          return cmd_add_channel_member(client, c.channel, c.pubkey, c.role);
        } else if constexpr (std::is_same_v<T, C::RemoveMember>) {
          return cmd_remove_channel_member(client, c.channel, c.pubkey);
        } else {
          // The last branch takes whatever was not listed above and reads its `policy`. A new
          // alternative needs its own branch before this one; without it the build fails, or the
          // command sets the add policy if it happens to have such a field.
          return cmd_set_add_policy(client, c.policy);
        }
      },
      cmd.cmd);
}

// ------------------------------------------------------------------ canvas

Result dispatch_canvas(CanvasCmd cmd, TwClient& client) {
  if (auto* get = std::get_if<CanvasCmd::Get>(&cmd.cmd)) {
    auto id = channel_for_filter(get->channel);
    if (!id) return std::unexpected(id.error());
    auto events = query_events(client, json{{"#h", {*id}}, {"kinds", {40100}}});
    if (!events) return std::unexpected(events.error());
    if (!events->empty()) {
      const json& first = events->front();
      // An empty answer and a first event without string content both fall through to printing
      // null. Otherwise the text is printed as it stands, not as a quoted JSON string.
      if (auto it = first.find("content"); it != first.end() && it->is_string()) {
        print_line(it->get_ref<const std::string&>());
        return {};
      }
    }
    print_line("null");
    return {};
  }
  // Each path of the branch above returns, so a Get never arrives here; std::get would throw if
  // the variant held it.
  auto& set = std::get<CanvasCmd::Set>(cmd.cmd);
  // Standard input is read first, whatever the channel turns out to be.
  auto content = validate::read_or_stdin(set.content);
  if (!content) return std::unexpected(content.error());
  return write_channel_event(client, set.channel, "build_set_canvas", [&](const platform::uuid::Uuid& id) {
    return tw_sdk::builders::build_set_canvas(id, *content);
  });
}

}  // namespace tw_cli::commands::channels
