// Identity commands without a relay: the signal event, owner verification
// with its condition clauses, compact rows and name filtering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../test_util.hpp"
#include "nostr/nip19.hpp"
#include "support/factories.hpp"
#include "tw_cli/commands/archived_snapshot.hpp"
#include "tw_cli/commands/signal.hpp"
#include "tw_cli/commands/users.hpp"

namespace {

using nlohmann::json;
namespace users = tw_cli::commands::users;
namespace signal = tw_cli::commands::signal;

// Going through the serializer gives a plain JSON copy, so a test can overwrite or erase one field
// after signing and leave the rest as it was signed.
json event_json(const nostr::Event& e) { return json::parse(nostr::to_json(e)); }

using tw_cli_test::repeat;

TEST(SignalEventTest, ChecksInOrder) {
  using Add = tw_cli::SignalCmd::Add;
  // Each row gives the fields in the order of the Add struct. Trailing fields left out of a row
  // keep their defaults, so a short row such as {"served", "s"} plus one long text tests that text
  // alone.
  struct Case {
    const char* label;
    Add add;
    std::string error;  // empty: accepted
  };
  const std::string categories =
      "--category must be one of unmet_request, missing_integration, friction, suggestion, served";
  // The category must match exactly: a capital letter or a leading blank is refused. The limits
  // count characters, not bytes: 1000 times "é" is 2000 bytes in UTF-8 and passes, while 1001
  // fails. The row with a bad key and 501 characters of wanted breaks two rules at once, and its
  // expected text fixes that the key is judged first.
  std::vector<Case> cases = {
      {"capital category", {"Friction", "s"}, categories},
      {"leading blank", {" friction", "s"}, categories},
      {"blank summary", {"friction", " \t "}, "--summary cannot be empty"},
      {"1000 two-byte characters", {"served", repeat("é", 1000)}, ""},
      {"1001 characters", {"served", repeat("é", 1001)}, "--summary is limited to 1000 characters"},
      {"bad person key", {"served", "s", {}, {}, {}, "npub1nope"}, "--person-pubkey must be hex or npub"},
      {"bad key before long wanted",
       {"served", "s", repeat("w", 501), {}, {}, "xyz"}, "--person-pubkey must be hex or npub"},
      {"501 wanted", {"served", "s", repeat("w", 501)}, "--wanted is limited to 500 characters"},
      {"500 wanted", {"served", "s", repeat("w", 500)}, ""},
      {"501 blocked-by", {"served", "s", {}, repeat("b", 501)}, "--blocked-by is limited to 500 characters"},
      {"501 person", {"served", "s", {}, {}, repeat("p", 501)}, "--person is limited to 500 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = signal::build_signal_event(c.add);
    if (c.error.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // This has to be an ASSERT, because the next lines read error(), which a successful result
      // does not have.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().exit_code(), 1);
    }
  }
}

TEST(SignalEventTest, BodyHasSixSortedKeysAndCanonicalPersonKey) {
  auto person = tw_test::seeded_keys(7);
  std::string upper = person.pubkey;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string npub = nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(person.pubkey));
  auto from_npub = signal::build_signal_event({"served", "s", {}, {}, {}, npub});
  ASSERT_TRUE(from_npub.has_value());
  EXPECT_NE(from_npub->content.find(R"("person_pubkey":")" + person.pubkey + "\""), std::string::npos);
  // Blank text and unset text end the same way: wanted is three spaces, blocked_by is not given,
  // and both come out as null below. The padded texts lose their outer blanks, and the upper-case
  // key comes out in lower case.
  auto r = signal::build_signal_event({"friction", "  slow export  ", "   ", {}, " Dana ", " " + upper + " "});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, 42001);
  // Comparing the whole string instead of parsed JSON fixes the key order, the lack of spaces and
  // the explicit nulls. A change to any of these fails here even if the JSON means the same.
  EXPECT_EQ(r->content, R"({"blocked_by":null,"category":"friction","person":"Dana","person_pubkey":")" +
                            person.pubkey + R"(","summary":"slow export","wanted":null})");
  ASSERT_EQ(r->tags.size(), 1u);
  EXPECT_EQ(r->tags[0], (nostr::Tag{"category", "friction"}));
}

// An agent profile (kind 0) signed by `agent`, with the given tags.
json profile(const tw_test::KeyPair& agent, nostr::Tags tags, std::uint64_t created_at = 150,
             std::string content = R"({"name":"bot"})") {
  // The event is signed here, so a field changed in the returned JSON no longer fits the id and
  // signature. The default time of 150 lies inside the window of 100 to 200 that the owner tests
  // attest.
  return event_json(tw_test::make_event(agent, 0, std::move(content), std::move(tags), created_at));
}

TEST(OwnerVerificationTest, EachStepGivesItsWord) {
  auto owner = tw_test::owner_keys();
  // The test relies on a fresh pair from each call. If both owners had the same key, the
  // owner_mismatch row would come out as verified.
  auto other_owner = tw_test::owner_keys();
  auto agent = tw_test::agent_keys();
  auto other_agent = tw_test::agent_keys();
  auto good = tw_test::make_attestation(owner, agent, "");
  // Both bounds are exclusive. A profile stamped 150 satisfies them, while one stamped 200 fails
  // created_at<200 and gives condition_mismatch.
  auto window = tw_test::make_attestation(owner, agent, "created_at>100&created_at<200");
  auto kind1 = tw_test::make_attestation(owner, agent, "kind=1");
  auto foreign_agent = tw_test::make_attestation(owner, other_agent, "");
  // This attestation is properly made for the agent, just by someone else, so it gets past the
  // invalid_auth step and fails at the comparison of owners. The one above names another agent and
  // stops at invalid_auth.
  auto foreign_owner = tw_test::make_attestation(other_owner, agent, "");

  // The length is right but 'g' is not a hex digit. The edit also leaves the signature stale, and
  // the expected word shows that the author key is what gets reported.
  json bad_author = profile(agent, {good.tag});
  bad_author["pubkey"] = std::string(64, 'g');
  json missing_author = profile(agent, {good.tag});
  missing_author.erase("pubkey");

  struct Case {
    const char* label;
    json event;
    std::string word;
  };
  // The first row without auth also carries an empty tag, which has to be passed over without
  // reading its first element. In the row with two auth tags the second is a bare {"auth"}: it
  // counts although it has no fields, so the profile is refused instead of falling back to the
  // good tag.
  std::vector<Case> cases = {
      {"author not a key", bad_author, "invalid_agent_pubkey"},
      {"author missing", missing_author, "invalid_agent_pubkey"},
      {"no auth tag", profile(agent, {{"t", "x"}, {}}), "missing_auth"},
      {"two auth tags", profile(agent, {good.tag, {"auth"}}), "multiple_auth_tags"},
      {"tag for another agent", profile(agent, {foreign_agent.tag}), "invalid_auth"},
      {"tag of another owner", profile(agent, {foreign_owner.tag}), "owner_mismatch"},
      {"kind=1 on a profile", profile(agent, {kind1.tag}), "condition_mismatch"},
      {"window at 150", profile(agent, {window.tag}, 150), "verified"},
      {"window at 200", profile(agent, {window.tag}, 200), "condition_mismatch"},
      {"no conditions", profile(agent, {good.tag}), "verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(users::owner_verification(c.event, owner.pubkey), c.word);
  }
}

TEST(OwnerVerificationTest, ConditionClauses) {
  json event = {{"kind", 0}, {"created_at", 150}};
  struct Case {
    std::string conditions;
    bool holds;
  };
  // Clauses are split at '&' and empty ones hold, so "&&" is as good as no condition. A number may
  // have a plus sign but needs at least one digit and nothing after the digits.
  // 18446744073709551616 is one more than a 64-bit unsigned value can hold; wrapped to 0 it would
  // make 150>0 true, so the expected false shows that overflow fails the clause.
  std::vector<Case> cases = {
      {"", true},          {"&&", true},           {"kind=0", true},          {"kind=+0", true},
      {"kind=", false},    {"kind=+", false},      {"kind=0x", false},        {"kind=1", false},
      {"created_at<151", true}, {"created_at<150", false}, {"created_at>149&kind=0", true},
      {"created_at>18446744073709551616", false},  {"other=1", false},        {"kind=0&bogus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions);
    EXPECT_EQ(users::auth_conditions_apply(json::array({"auth", "o", c.conditions, "s"}), event), c.holds);
  }
  // A tag too short to have a condition field fails, unlike one whose condition is the empty
  // string.
  EXPECT_FALSE(users::auth_conditions_apply(json::array({"auth", "o"}), event));
  // The event's own fields are checked even when there is no clause to test, so a negative kind
  // fails under an empty condition.
  EXPECT_FALSE(users::auth_conditions_apply(json::array({"auth", "o", ""}), json{{"kind", -1}, {"created_at", 1}}));
}

TEST(OwnerVerificationTest, ScopedRowsJudgeOnlyGenuineProfiles) {
  auto owner = tw_test::owner_keys();
  auto verified = tw_test::seeded_keys(11);
  auto tampered = tw_test::seeded_keys(12);
  auto absent = tw_test::seeded_keys(13);
  json good = profile(verified, {tw_test::make_attestation(owner, verified, "").tag});
  json forged = profile(tampered, {tw_test::make_attestation(owner, tampered, "").tag});
  // The new content no longer matches the signed id, so this event must count as no profile at
  // all. The checks below make sure that the name "evil" does not reach a row.
  forged["content"] = R"({"name":"evil"})";
  // The attestation and signature are good here, but kind 1 is not a profile, so this agent is
  // expected to be reported as missing_profile.
  json wrong_kind = event_json(tw_test::make_event(absent, 1, "{}", {tw_test::make_attestation(owner, absent, "").tag}));

  std::vector<std::string> agents = {verified.pubkey, tampered.pubkey, absent.pubkey, "not-a-key"};
  std::sort(agents.begin(), agents.end());
  std::vector<json> events = {good, forged, wrong_kind};
  auto rows = users::owner_scoped_profiles(events, agents, owner.pubkey, owner.pubkey);
  // There is one row for each agent asked for, not for each event: four agents give four rows
  // although just one event is a genuine profile.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    const std::string pk = row["pubkey"];
    if (pk == verified.pubkey) {
      EXPECT_EQ(row, (json{{"name", "bot"}, {"pubkey", pk}, {"verification", "verified"},
                           {"owned_by_me", true}, {"owner_pubkey", owner.pubkey}}));
    } else {
      EXPECT_EQ(row["verification"], pk == "not-a-key" ? "invalid_agent_pubkey" : "missing_profile");
      EXPECT_EQ(row["owned_by_me"], false);
      EXPECT_FALSE(row.contains("owner_pubkey"));
      EXPECT_FALSE(row.contains("name"));
    }
  }
  // Scoped to someone other than the caller's owner: verified, not mine.
  auto not_mine = users::owner_scoped_profiles(events, std::vector<std::string>{verified.pubkey}, owner.pubkey,
                                               verified.pubkey);
  EXPECT_EQ(not_mine[0]["owned_by_me"], false);
}

TEST(UserRowsTest, CompactRowsAndRecordMatching) {
  EXPECT_EQ(users::compact_row(json::array({1, 2})), (json{{"display_name", nullptr}, {"pubkey", nullptr}}));
  EXPECT_EQ(users::compact_row(json{{"name", "n"}, {"pubkey", "p"}, {"about", "a"}}),
            (json{{"display_name", "n"}, {"pubkey", "p"}}));
  // A display_name that is present but null is kept as null. The name is a fallback for a missing
  // key, not for an empty one.
  EXPECT_EQ(users::compact_row(json{{"display_name", nullptr}, {"name", "n"}}),
            (json{{"display_name", nullptr}, {"pubkey", nullptr}}));

  auto a = tw_test::seeded_keys(21);
  std::string upper = a.pubkey;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<json> records = {
      json{{"content", R"({"name":"Bot"})"}, {"tags", json::array({json::array({"d", upper})})}},
      json{{"content", R"({"name":"bOT"})"}, {"tags", json::array({json::array({"d", a.pubkey})})}},
      json{{"content", R"({"name":"Bots"})"}, {"tags", json::array({json::array({"d", "x"})})}},
      json{{"content", R"({"name":"bot"})"}, {"tags", json::array({json::array({"d", ""})})}},
      json{{"content", "not json"}, {"tags", json::array({json::array({"d", "y"})})}},
      json{{"content", R"({"name":"bot"})"}, {"tags", json::array({json::array({"d", "zz"})})}},
  };
  // The name must match as a whole but in any letter case, so "Bot" and "bOT" count and "Bots"
  // does not. The first two records name the same key in upper and lower case and collapse into
  // one entry. An empty d value and content that is not JSON are skipped, while "zz" is kept, so
  // the d value is not checked to be a key here.
  EXPECT_EQ(users::owned_agent_pubkeys_from_events(records, "bot"), (std::vector<std::string>{a.pubkey, "zz"}));

  std::vector<json> found = {
      json{{"pubkey", "1"}, {"content", R"({"display_name":"xabcx"})"}},
      json{{"pubkey", "2"}, {"content", R"({"display_name":"zzz","name":"abcdef"})"}},
      json{{"pubkey", "3"}, {"content", R"({"display_name":"nothing"})"}},
      json{{"pubkey", "4"}, {"content", R"({"display_name":"ÀBC"})"}},
      json{{"pubkey", "5"}, {"content", "[\"abc\"]"}},
  };
  // The search looks for a part of either name, so record 2 is found by its name although its
  // display_name does not match. Record 5 is valid JSON but not an object, and is passed over.
  auto rows = users::name_search_profiles(found, "ABC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["pubkey"], "1");
  EXPECT_EQ(rows[1]["pubkey"], "2");
  // Letter case is folded for ASCII letters alone: "àbc" does not find "ÀBC".
  EXPECT_TRUE(users::name_search_profiles(found, "àbc").empty());
}

TEST(ArchivedSnapshotTest, ChecksInOrder) {
  namespace agents = tw_cli::commands::agents;
  auto relay = tw_test::seeded_keys(71);
  auto other = tw_test::seeded_keys(72);
  const std::string a = tw_test::seeded_keys(73).pubkey;
  auto snap = [&](const tw_test::KeyPair& by, nostr::Tags tags, std::uint16_t kind = 13535) {
    return tw_test::make_event(by, kind, "", std::move(tags), 100);
  };
  auto tampered = snap(relay, {{"-"}, {"p", a}});
  tampered.content = "changed";
  auto bad_sig = snap(relay, {{"-"}, {"p", a}});
  // Picking a digit that differs from the present one makes sure the signature changes while it
  // stays valid hex. The id still fits the content, so the signature check is what has to catch
  // this event.
  bad_sig.sig[0] = bad_sig.sig[0] == '0' ? '1' : '0';
  const std::string prefix = "archived-identities event ";
  struct Case {
    const char* label;
    nostr::Event event;
    std::string error;
  };
  // The malformed row also holds two '-' tags, yet the arity error is expected, so the shape of
  // each tag is judged before they are counted.
  std::vector<Case> cases = {
      {"wrong kind", snap(relay, {{"-"}}, 1), prefix + "has wrong kind: 1"},
      {"other author", snap(other, {{"-"}}),
       prefix + "author " + other.pubkey + " does not match relay self " + relay.pubkey},
      {"malformed first", snap(relay, {{"-", "x"}, {"-"}}), prefix + "has a malformed NIP-70 '-' tag (expected arity 1)"},
      {"two", snap(relay, {{"-"}, {"-"}}), prefix + "must have exactly one NIP-70 '-' tag, found 2"},
      {"none", snap(relay, {}), prefix + "must have exactly one NIP-70 '-' tag, found 0"},
      {"tampered", tampered, prefix + "failed cryptographic verification: "},
      {"bad signature", bad_sig, prefix + "failed cryptographic verification: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = agents::verify_archived_event(c.event, relay.pubkey);
    ASSERT_FALSE(r.has_value());
    // Just the start is compared, because the two cryptographic failures end with a detail text
    // that the table leaves open.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(r.error().exit_code(), 4);
  }
  std::string up = a;
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A short value and a bare "p" tag are skipped without failing the snapshot. The upper-case and
  // lower-case forms of one key both stay, in tag order: this step neither folds case nor removes
  // duplicates.
  auto good = agents::verify_archived_event(snap(relay, {{"p", up}, {"-"}, {"p", "abc"}, {"p"}, {"p", a}}), relay.pubkey);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(*good, (std::vector<std::string>{up, a}));

  EXPECT_EQ(agents::normalize_relay_self_hex(up).value(), a);
  // The three inputs have 63 digits, 65 digits, and 64 characters with one that is not hex. The
  // message repeats the input as it was given.
  for (std::string bad : {a.substr(1), a + "0", a.substr(1) + "g"}) {
    auto r = agents::normalize_relay_self_hex(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "relay 'self' field is not a valid 64-hex pubkey: " + bad);
  }
}

}  // namespace

#include "support/fake_relay.hpp"
#include "tw_cli/client/client.hpp"

namespace {

TEST(ArchivedSnapshotFetchTest, ReadsTheRelaysOwnSnapshot) {
  auto relay_keys = tw_test::seeded_keys(81);
  // The relay gets the secret of relay_keys, so the snapshot signed with that pair further down
  // passes the author check. The client signs with an unrelated agent key.
  tw_test::FakeRelay relay(tw_test::FakeRelayOptions{.self_secret_hex = relay_keys.secret_hex()});
  auto agent = tw_test::agent_keys();
  auto client = tw_cli::client::TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value());
  // A relay that holds no snapshot yields an empty list, not an error.
  auto none = tw_cli::commands::agents::fetch_archived_snapshot(*client);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  const std::string a = tw_test::seeded_keys(82).pubkey;
  relay.seed(tw_test::make_event(relay_keys, 13535, "", {{"-"}, {"p", a}}, 100));
  auto listed = tw_cli::commands::agents::fetch_archived_snapshot(*client);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{a}));
}

}  // namespace
