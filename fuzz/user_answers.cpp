// What `tw users get` reads from the relay: kind 0 profile answers, an
// owner's agent records and the owner attestations on agent profiles. Each
// reader answers without crashing and its rows keep their shape: a name
// search only returns profiles whose names hold the needle, agent keys come
// out canonical, sorted and distinct, and one row per asked agent. The
// input's events are also signed for real (as agent profiles, with their
// attestations signed by the owner), and then an agent is "verified"
// exactly when its one attestation's conditions, read by the attestation
// reader, hold for its profile.
#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/users.hpp"
#include "tw_core/nip_oa.hpp"

namespace {

using nlohmann::json;
namespace users = tw_cli::commands::users;
namespace oa = tw_sdk::nip_oa;

const std::set<std::string> kWords = {"verified",     "invalid_agent_pubkey", "missing_auth",
                                      "multiple_auth_tags", "invalid_auth", "owner_mismatch",
                                      "condition_mismatch", "missing_profile"};
const std::set<std::string> kCompactKeys = {"pubkey", "display_name", "owner_pubkey", "owned_by_me", "verification"};

const nostr::SecretKey& owner_key() {
  static const nostr::SecretKey key =
      *nostr::SecretKey::parse("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
  return key;
}

// Distinct agent keys, one per signed profile.
const nostr::SecretKey& agent_key(std::size_t i) {
  static const std::array<nostr::SecretKey, 4> keys = {
      *nostr::SecretKey::parse(std::string(63, '1') + "1"), *nostr::SecretKey::parse(std::string(63, '1') + "2"),
      *nostr::SecretKey::parse(std::string(63, '1') + "3"), *nostr::SecretKey::parse(std::string(63, '1') + "4")};
  return keys[i];
}

std::string lower_string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? platform::utf8::to_ascii_lower(it->get<std::string>()) : std::string();
}

// The conditions as the attestation reader reads them, judged on a profile.
bool conditions_hold(std::string_view conditions, std::uint64_t kind, std::uint64_t created_at) {
  auto clauses = oa::parse_conditions(conditions);
  if (!clauses) return false;
  return std::all_of(clauses->begin(), clauses->end(), [&](const oa::Clause& c) {
    switch (c.kind) {
      case oa::Clause::Kind::Kind: return kind == c.value;
      case oa::Clause::Kind::CreatedAtBefore: return created_at < c.value;
      case oa::Clause::Kind::CreatedAtAfter: return created_at > c.value;
    }
    return false;
  });
}

void check_compact(const json& row) {
  const json compact = users::compact_row(row);
  TW_FUZZ_CHECK(compact.is_object() && compact.contains("pubkey") && compact.contains("display_name"),
                "compact row without its two members: " + compact.dump());
  for (const auto& [key, value] : compact.items())
    TW_FUZZ_CHECK(kCompactKeys.contains(key), "compact row with another member: " + key);
}

// One of the input's events as an agent profile signed by agent `i`: its
// string tags kept, each attestation with readable conditions signed anew
// by the owner. `expected` is the word the owner check must give.
json signed_profile(const json& e, std::size_t i, std::string& expected) {
  nostr::UnsignedEvent u;
  u.kind = 0;
  u.created_at = 150;
  if (auto t = e.find("created_at"); t != e.end() && t->is_number_unsigned()) u.created_at = t->get<std::uint64_t>();
  if (auto c = e.find("content"); c != e.end() && c->is_string()) u.content = c->get<std::string>();
  std::size_t auth_tags = 0;
  std::optional<std::string> signed_conditions;
  if (auto tags = e.find("tags"); tags != e.end() && tags->is_array()) {
    for (const auto& t : *tags) {
      if (!t.is_array() || t.empty() ||
          !std::all_of(t.begin(), t.end(), [](const json& v) { return v.is_string(); }))
        continue;
      nostr::Tag tag = t.get<nostr::Tag>();
      if (tag[0] == "auth") {
        ++auth_tags;
        if (tag.size() >= 3 && oa::validate_conditions(tag[2])) {
          auto real = oa::sign_auth_tag(owner_key(), agent_key(i).public_key(), tag[2]);
          TW_FUZZ_CHECK(real.has_value(), "owner could not sign readable conditions: " + tag[2]);
          signed_conditions = tag[2];
          tag = real->to_tag();
        }
      }
      u.tags.push_back(std::move(tag));
    }
  }
  if (auth_tags == 0) expected = "missing_auth";
  else if (auth_tags > 1) expected = "multiple_auth_tags";
  else if (!signed_conditions) expected = "invalid_auth";
  else expected = conditions_hold(*signed_conditions, 0, u.created_at) ? "verified" : "condition_mismatch";
  return json::parse(nostr::to_json(nostr::sign_event(u, agent_key(i))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto events = tw_cli::parse_relay_events(tw_fuzz::as_text(data, size));
  if (!events) {
    TW_FUZZ_CHECK(events.error().message().starts_with("failed to parse relay response: "),
                  "refused answer without its text: " + events.error().message());
    return 0;
  }
  const std::string owner = owner_key().public_key_hex();

  for (const auto& e : *events) {
    TW_FUZZ_CHECK(users::profile_content(e).is_object(), "profile content that is not an object");
    (void)users::presence_subject(e);
    const std::string word = users::owner_verification(e, owner);
    TW_FUZZ_CHECK(kWords.contains(word), "unknown verification word: " + word);
  }

  for (const std::string needle : {"", "bo", "BOT"}) {
    const auto rows = users::name_search_profiles(*events, needle);
    TW_FUZZ_CHECK(rows.size() <= events->size(), "name search found more profiles than events");
    const std::string low = platform::utf8::to_ascii_lower(needle);
    for (const auto& row : rows) {
      TW_FUZZ_CHECK(row.is_object() && row.contains("pubkey") && row["pubkey"].is_string(),
                    "name search row without its author: " + row.dump());
      TW_FUZZ_CHECK(lower_string_member(row, "display_name").find(low) != std::string::npos ||
                        lower_string_member(row, "name").find(low) != std::string::npos,
                    "name search row whose names miss the needle: " + row.dump());
      check_compact(row);
    }
    const auto agents = users::owned_agent_pubkeys_from_events(*events, needle);
    TW_FUZZ_CHECK(agents.size() <= events->size(), "more agents than records");
    TW_FUZZ_CHECK(std::is_sorted(agents.begin(), agents.end()) &&
                      std::adjacent_find(agents.begin(), agents.end()) == agents.end(),
                  "agent keys not sorted and distinct");
    for (const auto& a : agents) {
      TW_FUZZ_CHECK(!a.empty(), "an empty agent key");
      if (auto key = nostr::PublicKey::parse(a)) TW_FUZZ_CHECK(key->to_hex() == a, "agent key not canonical: " + a);
    }
  }

  // The input's first events, signed for real as agent profiles.
  std::vector<json> profiles;
  std::vector<std::string> agents, words;
  for (std::size_t i = 0; i < events->size() && i < 4; ++i) {
    std::string expected;
    profiles.push_back(signed_profile((*events)[i], i, expected));
    const std::string got = users::owner_verification(profiles.back(), owner);
    TW_FUZZ_CHECK(got == expected, "owner check gave " + got + " instead of " + expected + ": " + profiles.back().dump());
    if (expected == "verified" || expected == "condition_mismatch")
      TW_FUZZ_CHECK(users::owner_verification(profiles.back(), agent_key(i).public_key_hex()) == "owner_mismatch",
                    "an attestation accepted for another owner");
    agents.push_back(agent_key(i).public_key_hex());
    words.push_back(expected);
  }
  agents.push_back("not-a-key");
  words.push_back("invalid_agent_pubkey");
  for (const std::string& caller : {owner, std::string(64, '0')}) {
    const auto rows = users::owner_scoped_profiles(profiles, agents, owner, caller);
    TW_FUZZ_CHECK(rows.size() == agents.size(), "not one row per agent");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const json& row = rows[i];
      TW_FUZZ_CHECK(row.value("pubkey", "") == agents[i], "row for another agent");
      TW_FUZZ_CHECK(row.value("verification", "") == words[i],
                    "scoped row judged " + row.value("verification", "") + " instead of " + words[i]);
      const bool verified = words[i] == "verified";
      TW_FUZZ_CHECK(row.value("owned_by_me", !verified) == (verified && caller == owner), "owned_by_me wrong");
      TW_FUZZ_CHECK(row.contains("owner_pubkey") == verified && (!verified || row["owner_pubkey"] == owner),
                    "owner_pubkey given for an unverified agent or wrong");
      check_compact(row);
    }
  }
  return 0;
}
