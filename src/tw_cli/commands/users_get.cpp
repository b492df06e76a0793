// `tw users get`: lookup by pubkey, name search and owner-scoped agent
// lookup with verification of each agent's owner attestation.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/users.hpp"
#include "tw_core/nip_oa.hpp"

namespace tw_cli::commands::users {
namespace {

using nlohmann::json;

// Yields nothing for a non-object, an absent key and a non-string value alike, so callers can pass
// relay data straight in without testing its shape first.
std::optional<std::string> get_string_member(const json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Name modes: the answer must be a JSON array of events.
std::expected<std::vector<json>, CliError> parse_profile_events(std::string_view answer) {
  auto v = platform::json::parse(answer);
  if (!v) return std::unexpected(CliError::other("failed to parse response: " + v.error().message()));
  if (!v->is_array()) return std::unexpected(CliError::other("failed to parse response: expected an array of events"));
  std::vector<json> out;
  for (auto& e : *v) {
    if (!e.is_object()) return std::unexpected(CliError::other("failed to parse response: expected an array of events"));
    out.push_back(std::move(e));
  }
  return out;
}

// Prints the rows as one JSON array on one line; with no rows the output is [] and not an empty
// line. Compact format reduces each row through compact_row() on the way.
void print_rows(const std::vector<json>& rows, OutputFormat format) {
  json out = json::array();
  for (const auto& r : rows) out.push_back(format == OutputFormat::Compact ? compact_row(r) : r);
  std::cout << out.dump() << '\n' << std::flush;
}

// Brings the accepted spellings of a key to one hex form, so two spellings of one key compare
// equal. Callers also use the empty result as the test for a malformed key.
std::optional<std::string> canonical_key(std::string_view text) {
  auto k = nostr::PublicKey::parse(text);
  if (!k) return std::nullopt;
  return k->to_hex();
}

// A member holding a whole number >= 0.
std::optional<std::uint64_t> non_negative(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An unsigned 64-bit decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_clause_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Only profile events whose id and signature verify, and of kind 0, are judged.
bool is_genuine_profile(const json& e) {
  // The event is turned back into text because event_from_json() reads text. An event that cannot
  // be read as a Nostr event counts as not genuine and raises no error.
  auto ev = nostr::event_from_json(e.dump());
  return ev && ev->kind == 0 && nostr::verify_event(*ev).has_value();
}

}  // namespace

// Both pubkey and display_name are present in the row whatever the input, with null standing for a
// missing value. Rows can be non-objects, since the lookup by pubkey passes on whatever JSON the
// content held.
json compact_row(const json& full) {
  json row = json::object();
  if (!full.is_object()) {
    row["display_name"] = nullptr;
    row["pubkey"] = nullptr;
    return row;
  }
  row["pubkey"] = full.contains("pubkey") ? full["pubkey"] : json(nullptr);
  // The choice goes by which key exists: display_name wins when present, name is the fallback, and
  // null remains when the profile has neither.
  row["display_name"] = full.contains("display_name") ? full["display_name"]
                        : full.contains("name")       ? full["name"]
                                                      : json(nullptr);
  // These keys come from owner_scoped_profiles(). They are copied when present and otherwise left
  // out, so the rows of a plain lookup are not padded with nulls.
  for (const char* k : {"owner_pubkey", "owned_by_me", "verification"})
    if (full.contains(k)) row[k] = full[k];
  return row;
}

// A kind 0 event carries its profile as JSON text inside the content string, so it takes a second
// parse. Missing content, bad JSON and a non-object all end as an empty object, which callers
// cannot tell from a profile that really is {}.
json profile_content(const json& event) {
  auto content = get_string_member(event, "content");
  if (content) {
    auto v = platform::json::parse(*content);
    if (v && v->is_object()) return std::move(*v);
  }
  return json::object();
}

// When the client carries an auth tag, its second element is taken as the owner, so `me` typed by
// an agent means the agent's owner. Without such a tag the client's own key is the owner.
std::string effective_owner(const TwClient& client) {
  const auto& tag = client.auth_tag();
  if (tag && tag->size() >= 2) return (*tag)[1];
  return client.pubkey_hex();
}

// The result has two layers: an error means --owner was malformed, while an empty optional means
// it was not given. cmd_get_users() relies on that difference to choose between plain search and
// owner scope.
std::expected<std::optional<std::string>, CliError> resolve_owner(TwClient& client,
                                                                  const std::optional<std::string>& owner) {
  if (!owner) return std::optional<std::string>();
  if (*owner == "me") return std::optional<std::string>(effective_owner(client));
  auto k = nostr::PublicKey::parse(*owner);
  if (!k) return std::unexpected(CliError::user("--owner must be `me`, a pubkey, or npub: " + k.error().message()));
  return std::optional<std::string>(k->to_hex());
}

// Keeps profiles whose display_name or name contains the needle, ignoring ASCII case: "bob" finds
// "Bobby". An empty needle would match each non-empty profile, so cmd_get_users() rejects a blank
// name beforehand.
std::vector<json> name_search_profiles(std::span<const json> events, std::string_view name) {
  std::string needle = platform::utf8::to_ascii_lower(name);
  std::vector<json> rows;
  for (const auto& e : events) {
    json map = profile_content(e);
    if (map.empty()) continue;
    std::string d = platform::utf8::to_ascii_lower(get_string_member(map, "display_name").value_or(""));
    std::string n = platform::utf8::to_ascii_lower(get_string_member(map, "name").value_or(""));
    if (d.find(needle) == std::string::npos && n.find(needle) == std::string::npos) continue;
    // Set after the content is read, so a "pubkey" that the profile text claims for itself is
    // replaced by the author of the event.
    map["pubkey"] = get_string_member(e, "pubkey").value_or("");
    rows.push_back(std::move(map));
  }
  return rows;
}

// The relay's search narrows the candidates and name_search_profiles() then applies the substring
// rule locally. The limit counts events before that second pass, so fewer rows than the limit does
// not prove the relay had no more matches.
std::expected<std::vector<json>, CliError> search_by_name(TwClient& client, const std::string& name) {
  std::vector<json> filters{json{{"kinds", {0}}, {"limit", kNameSearchLimit}, {"search", name}}};
  auto answer = client.query_multi(filters);
  if (!answer) return std::unexpected(answer.error());
  auto events = parse_profile_events(*answer);
  if (!events) return std::unexpected(events.error());
  return name_search_profiles(*events, name);
}

// Collects the agent keys from the "d" tags of records whose content has this exact name, ignoring
// ASCII case; unlike the open search, a partial match does not count. Records with unreadable
// content, another name or no "d" tag are skipped.
std::vector<std::string> owned_agent_pubkeys_from_events(std::span<const json> events, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto content = get_string_member(e, "content");
    if (!content) continue;
    auto v = platform::json::parse(*content);
    if (!v) continue;
    auto record_name = get_string_member(*v, "name");
    if (!record_name || !platform::utf8::equals_ignore_ascii_case(*record_name, name)) continue;
    std::string d = extract_d_tag(e);
    if (d.empty()) continue;
    // Keys are compared and queried in their canonical form.
    out.push_back(canonical_key(d).value_or(d));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
  // the output rows a stable order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The name sits inside the event content, so the filter cannot select by it: the owner's records
// are read page by page and matched locally.
std::expected<std::vector<std::string>, CliError> owned_agent_pubkeys_by_name(TwClient& client,
                                                                              const std::string& owner_hex,
                                                                              const std::string& name) {
  json filter = {{"authors", {owner_hex}}, {"kinds", {30177}}};
  auto events = client.query_pages(std::move(filter), std::nullopt);
  if (!events) return std::unexpected(events.error());
  return owned_agent_pubkeys_from_events(*events, name);
}

// Tests the condition string in the tag's third element against the profile event itself. Clauses
// are joined by "&" and must each hold: with "kind=0&created_at<100", a kind 0 event dated 99
// passes and one dated 100 fails, as the bounds are strict. An empty string sets no condition and
// passes.
bool auth_conditions_apply(const json& tag, const json& event) {
  if (!tag.is_array() || tag.size() < 3 || !tag[2].is_string()) return false;
  if (!event.is_object()) return false;
  auto kind = non_negative(event, "kind");
  auto created = non_negative(event, "created_at");
  if (!kind || !created) return false;
  const std::uint64_t k = *kind;
  const std::uint64_t t = *created;
  std::string_view rest = tag[2].get_ref<const std::string&>();
  while (true) {
    auto amp = rest.find('&');
    std::string_view clause = rest.substr(0, amp);
    // Empty clauses, as in "kind=0&&created_at>5", are skipped. A clause with an unknown prefix or
    // a bad number leaves holds false and so refuses the whole tag, which means a condition this
    // code does not understand is never ignored.
    if (!clause.empty()) {
      bool holds = false;
      auto number = [&](std::string_view prefix) -> std::optional<std::uint64_t> {
        if (!clause.starts_with(prefix)) return std::nullopt;
        return parse_clause_number(clause.substr(prefix.size()));
      };
      if (clause.starts_with("kind=")) {
        auto n = number("kind=");
        holds = n && k == *n;
      } else if (clause.starts_with("created_at<")) {
        auto n = number("created_at<");
        holds = n && t < *n;
      } else if (clause.starts_with("created_at>")) {
        auto n = number("created_at>");
        holds = n && t > *n;
      }
      if (!holds) return false;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return true;
}

// Returns the word for the first check that fails, so the order of the checks decides what the
// user sees: author key, number of auth tags, the attestation, its owner, then its conditions. A
// caller may treat only "verified" as proof of ownership.
std::string owner_verification(const json& profile_event, std::string_view scope_owner) {
  auto author_text = get_string_member(profile_event, "pubkey");
  if (!author_text) return "invalid_agent_pubkey";
  auto author = nostr::PublicKey::parse(*author_text);
  if (!author) return "invalid_agent_pubkey";
  std::vector<const json*> auth_tags;
  auto tags = profile_event.find("tags");
  if (tags != profile_event.end() && tags->is_array()) {
    for (const auto& t : *tags)
      if (t.is_array() && !t.empty() && t[0].is_string() && t[0].get_ref<const std::string&>() == "auth")
        auth_tags.push_back(&t);
  }
  if (auth_tags.empty()) return "missing_auth";
  // With two auth tags there is no telling which owner is meant, so none is tried, even if one of
  // them would verify.
  if (auth_tags.size() > 1) return "multiple_auth_tags";
  auto owner = tw_sdk::nip_oa::verify_auth_tag(auth_tags[0]->dump(), *author);
  if (!owner) return "invalid_auth";
  if (owner->to_hex() != scope_owner) return "owner_mismatch";
  if (!auth_conditions_apply(*auth_tags[0], profile_event)) return "condition_mismatch";
  return "verified";
}

// Builds one row per agent key, in the order given, also for agents with no usable profile. Events
// that fail is_genuine_profile() are dropped first, so a forged profile is reported as
// missing_profile and its content is not shown.
std::vector<json> owner_scoped_profiles(std::span<const json> profile_events, std::span<const std::string> agent_pubkeys,
                                        std::string_view scope_owner, std::string_view callers_owner) {
  std::vector<json> genuine;
  for (const auto& e : profile_events)
    if (is_genuine_profile(e)) genuine.push_back(e);
  std::vector<json> rows;
  for (const auto& agent : agent_pubkeys) {
    const json* profile = nullptr;
    for (const auto& e : genuine) {
      if (get_string_member(e, "pubkey") == agent) {
        profile = &e;
        break;
      }
    }
    json row = profile ? profile_content(*profile) : json::object();
    // The key is tested before the profile: malformed keys are never queried, so they would
    // otherwise be reported as missing_profile.
    std::string word = !canonical_key(agent) ? "invalid_agent_pubkey"
                       : !profile            ? "missing_profile"
                                             : owner_verification(*profile, scope_owner);
    // Written over the profile content, so an agent cannot set its own key, verification word or
    // owned_by_me through its profile text.
    row["pubkey"] = agent;
    row["verification"] = word;
    // Verification is against the owner asked for, which need not be the caller's: an agent
    // verified for some other --owner is "verified" but has owned_by_me false.
    row["owned_by_me"] = word == "verified" && scope_owner == callers_owner;
    if (word == "verified") row["owner_pubkey"] = std::string(scope_owner);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Serves three modes: lookup by key when no name is given, open name search, and name search
// within one owner's agents. The option conflicts are settled first, before any request is sent.
Result cmd_get_users(TwClient& client, const std::vector<std::string>& pubkeys,
                     const std::optional<std::string>& name, const std::optional<std::string>& owner,
                     OutputFormat format) {
  if (name && !pubkeys.empty()) return std::unexpected(CliError::user("--name and --pubkey are mutually exclusive"));
  if (!name && owner) return std::unexpected(CliError::user("--owner requires --name"));

  if (!name) {
    std::vector<std::string> authors;
    for (const auto& p : pubkeys) {
      auto hex = validate::canonical_hex64(p);
      if (!hex) return std::unexpected(hex.error());
      authors.push_back(std::move(*hex));
    }
    if (authors.size() > kMaxLookupPubkeys)
      return std::unexpected(CliError::user("--pubkey: maximum 200 pubkeys"));
    // With neither a name nor a key, the command shows the caller's own profile.
    if (authors.empty()) authors.push_back(client.pubkey_hex());
    std::vector<json> filters{json{{"authors", authors}, {"kinds", {0}}, {"limit", authors.size()}}};
    auto answer = client.query_multi(filters);
    if (!answer) return std::unexpected(answer.error());
    auto events = parse_relay_events(*answer);
    if (!events) return std::unexpected(events.error());
    std::vector<json> rows;
    for (const auto& e : *events) {
      auto content = get_string_member(e, "content");
      if (!content) continue;
      auto v = platform::json::parse(*content);
      if (!v) continue;
      // Only an object can take the extra member; other JSON values are passed on unchanged.
      if (v->is_object()) (*v)["pubkey"] = get_string_member(e, "pubkey").value_or("");
      rows.push_back(std::move(*v));
    }
    print_rows(rows, format);
    return {};
  }

  // Trimming serves this test alone; the searches below receive the name with its spaces as typed.
  if (platform::utf8::trim(*name).empty()) return std::unexpected(CliError::user("--name cannot be empty"));
  auto scope = resolve_owner(client, owner);
  if (!scope) return std::unexpected(scope.error());
  if (!*scope) {
    auto rows = search_by_name(client, *name);
    if (!rows) return std::unexpected(rows.error());
    print_rows(*rows, format);
    return {};
  }

  auto agents = owned_agent_pubkeys_by_name(client, **scope, *name);
  if (!agents) return std::unexpected(agents.error());
  if (agents->empty()) {
    std::cout << "[]\n" << std::flush;
    return {};
  }
  // Malformed keys are left out of the relay filter but stay in *agents, which is what the rows
  // are built from. If no key is valid, no request is made and the rows are built without
  // profiles.
  std::vector<std::string> valid;
  for (const auto& a : *agents)
    if (canonical_key(a)) valid.push_back(a);
  std::vector<json> events;
  if (!valid.empty()) {
    std::vector<json> filters{json{{"authors", valid}, {"kinds", {0}}, {"limit", valid.size()}}};
    auto answer = client.query_multi(filters);
    if (!answer) return std::unexpected(answer.error());
    auto parsed = parse_profile_events(*answer);
    if (!parsed) return std::unexpected(parsed.error());
    events = std::move(*parsed);
  }
  print_rows(owner_scoped_profiles(events, *agents, **scope, effective_owner(client)), format);
  return {};
}

}  // namespace tw_cli::commands::users
