// `tw channels`, `tw canvas`, `tw emoji`, `tw gifs`, `tw upload` and
// `tw media` run as processes against the loopback relay: what reaches the
// relay, what is printed and the exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

#include "../tw_process_fixture.hpp"
#include "nostr/nip19.hpp"
#include "platform/crypto.hpp"
#include "platform/utf8.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One UUID in two spellings. Tests type the upper-case form and expect the lower-case one in
// filters and tags, so the two constants must stay equal apart from case.
const std::string kChannelId = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
const std::string kChannelUpper = "8F14E45F-CEEA-467F-A0E6-A3B2C4D5E6F7";

// Zero-padding to 12 digits keeps the text at 36 characters, which fits the 40-byte buffer with
// its NUL. It also makes text order follow numeric order, so uuid_of(1) sorts before uuid_of(2),
// and leaves the last digit at index 35, where SearchRules picks it out.
std::string uuid_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

// Tags as JSON, without the brace ambiguity of nested initializer lists.
json tags(std::vector<std::vector<std::string>> list) {
  // Starting from an explicit array keeps an empty list as [] rather than null. Filling it row by
  // row matters too: written as a plain json brace list, {{"name", "n"}} would turn into the
  // object {"name":"n"} instead of [["name","n"]].
  json out = json::array();
  for (auto& t : list) out.push_back(std::move(t));
  return out;
}

// Shared ground for the command tests: records go straight into the fake relay with seed(), the
// binary runs through tw(), and the tests then read both the process result and what the relay
// logged or stored. Seeding bypasses the command line, so it never shows up among the posted
// events the tests count.
class ChannelsProcessTest : public tw_test::TwProcessTest {
 protected:
  // Runs the command with the owner's attestation of the agent key. Commands that look up records
  // under the owner's key, such as creation from a template, are run this way here, while plain
  // tw() runs without one.
  Result tw_as_owned(std::vector<std::string> args) { return tw(std::move(args), att.json); }
  // The error object of a run that may have written warning lines first.
  static json last_error(const Result& r) { return json::parse(r.err.substr(r.err.rfind('{'))); }

  // The parameter named tags hides the free function tags() inside this body. Tests whose outcome
  // depends on which record is newer pass `at` themselves instead of leaving the time to
  // make_event.
  void seed(const tw_test::KeyPair& who, std::uint16_t kind, nostr::Tags tags, std::string content = "",
            std::optional<std::uint64_t> at = std::nullopt) {
    // make_event takes the content before the tags, the reverse of this helper's own order.
    relay.seed(tw_test::make_event(who, kind, std::move(content), std::move(tags), at));
  }

  // Replaces a file of the same name. The stream is a temporary that closes at the end of its
  // statement, so the bytes are on disk before the path is handed to a child process. Binary mode
  // keeps them exact, which the upload test needs for its hash.
  fs::path write_file(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // The key that signs archived-identity snapshots in the template tests. A snapshot seeded under
  // another key stands for one the command must not follow.
  tw_test::KeyPair relay_self = tw_test::relay_self_keys();
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "");
};

// ------------------------------------------------------------------ command lines

TEST_F(ChannelsProcessTest, ParseErrorsSendNothing) {
  // Each row breaks a single rule: a missing or repeated option, a value outside its set ("Open"
  // is not "open"), or a number out of range. 4294967296 is 2^32, one more than 32 unsigned bits
  // hold, and --ttl together with --no-ttl is a contradiction.
  const std::vector<std::vector<std::string>> cases = {
      {"channels", "get"},
      {"channels", "get", "--channel", kChannelId, "--channel", kChannelId},
      {"channels", "search"},
      {"channels", "search", "--query", "x", "--limit", "-1"},
      {"channels", "list", "--visibility", "Open"},
      {"channels", "list", "--visibility", "public"},
      {"channels", "list", "--limit", "4294967296"},
      {"channels", "list", "--member", "--member"},
      {"channels", "create", "--name", "x"},
      {"channels", "create", "--name", "x", "--type", "stream"},
      {"channels", "create", "--name", "x", "--visibility", "open"},
      {"channels", "create", "--template", "t"},
      {"channels", "create", "--name", "x", "--type", "dm", "--visibility", "open"},
      {"channels", "create", "--name", "x", "--type", "stream", "--visibility", "open", "--ttl", "-5"},
      {"channels", "update", "--channel", "c", "--ttl", "60", "--no-ttl"},
      {"channels", "update", "--ttl", "60"},
      {"channels", "topic", "--channel", kChannelId},
      {"channels", "purpose", "--purpose", "p"},
      {"channels", "join"},
      {"channels", "leave"},
      {"channels", "archive"},
      {"channels", "unarchive"},
      {"channels", "delete"},
      {"channels", "members"},
      {"channels", "add-member", "--channel", kChannelId},
      {"channels", "remove-member", "--pubkey", "p"},
      {"channels", "set-add-policy"},
      {"channels", "nope"},
      {"canvas", "get"},
      {"canvas", "set", "--channel", kChannelId},
      {"emoji", "set", "--shortcode", "a"},
      {"emoji", "export", "--scope", "all"},
      {"emoji", "import", "--file", "a", "--file", "b"},
      {"gifs", "share"},
      {"media", "get"},
      {"upload", "file"},
  };
  for (const auto& args : cases) {
    auto r = tw(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.code, 1) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
    // Fatal on purpose: the next check parses the JSON object in stderr, which would fail with a
    // less useful message if no object were there.
    ASSERT_NE(r.err.find('{'), std::string::npos) << shown;
    EXPECT_EQ(r.error()["error"], "user_error") << shown;
  }
  // Checked once after the loop. The log is not cleared between cases, so a request sent by any of
  // them would still be here.
  EXPECT_TRUE(relay.requests().empty());

  // `tw channels` alone shows the family's help.
  auto help = tw({"channels"});
  // Help is expected on stderr, which leaves stdout free for JSON results.
  EXPECT_NE(help.err.find("set-add-policy  Set your channel addition policy"), std::string::npos) << help.err;
  EXPECT_TRUE(relay.requests().empty());
}

// ------------------------------------------------------------------ reading

TEST_F(ChannelsProcessTest, ListAndSearchPageThroughTheRelay) {
  // Distinct, rising timestamps make the newest-first order exact: c-1199 at 1,001,199 is the
  // newest and c-0 at 1,000,000 the oldest. With equal times the page boundaries checked below
  // would not be predictable.
  for (int i = 0; i < 1200; ++i)
    seed(owner, 39000, {{"d", uuid_of(i)}, {"name", "c-" + std::to_string(i)}}, "", 1'000'000 + i);

  auto one = tw({"channels", "list"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(json::parse(one.out).size(), 500u);
  EXPECT_EQ(one.err, "note: the list stops at 500 (--limit); more exist\n");
  // The bound's page, then one event asked for past it: there are more.
  auto first = filters();
  // The probe for one more event is how the command knows to print the note. Without it, a list of
  // exactly 500 channels could not be told from a longer one that was cut.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (json{{"kinds", {39000}}, {"limit", 500}}));
  EXPECT_EQ(first[1]["limit"], 1);

  relay.clear_logs();
  // 1000 rows take pages of 500 and 500, then a probe for one more, hence three filters.
  auto two = tw({"channels", "list", "--limit", "1000"});
  ASSERT_EQ(two.code, 0) << two.err;
  auto rows = json::parse(two.out);
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows[0], (json{{"channel_id", uuid_of(1199)}, {"created_at", 1'001'199}, {"description", ""}, {"name", "c-1199"}}));
  auto f = filters();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_FALSE(f[0].contains("until"));
  // The first page runs from 1,001,199 down to 1,001,199 - 499 = 1,000,700, so the second starts
  // at that time. before_id goes with it because until alone cannot separate events that share the
  // boundary second.
  EXPECT_EQ(f[1]["until"], 1'000'700);
  EXPECT_TRUE(f[1]["before_id"].is_string());
  EXPECT_EQ(f[1]["limit"], 500);

  // search fetches 1000 metadata events by default.
  relay.clear_logs();
  // The 1000 newest are c-200 to c-1199. The older c-11 and c-110 to c-119 would match the query
  // as well, but they fall outside what is fetched, which leaves 100 results. The capital C shows
  // that case is ignored, and the rows come back sorted by name, not by date.
  auto found = tw({"channels", "search", "--query", "C-11"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(filters().size(), 3u);
  auto names = json::parse(found.out);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.size(), 100u);  // c-1100 .. c-1199: the 1000 newest only
  EXPECT_EQ(names[0]["name"], "c-1100");
  EXPECT_EQ(names.back()["name"], "c-1199");

  relay.clear_logs();
  // A limit of 0 is answered locally with an empty array, with no request and no note about more
  // channels.
  auto none = tw({"channels", "list", "--limit", "0"});
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ChannelsProcessTest, ListMembershipVisibilityAndCompactRows) {
  auto empty = tw({"channels", "list", "--member"});
  EXPECT_EQ(empty.out, "[]\n");
  // With no memberships the command stops after the first read. A metadata filter without channel
  // ids would be pointless at best, so only the kind 39002 request may appear.
  EXPECT_EQ(filters(), (std::vector<json>{{{"#p", {agent.pubkey}}, {"kinds", {39002}}, {"limit", 500}}}));

  const std::string a = uuid_of(1), b = uuid_of(2), c = uuid_of(3);
  // Three membership lists name the agent, but the one with an empty d tag names no channel and
  // must not reach the metadata filter. The times put b (12) ahead of a (10), which is the order
  // of the ids expected in that filter.
  seed(owner, 39002, {{"d", a}, {"p", agent.pubkey}}, "", 10);
  seed(owner, 39002, {{"d", ""}, {"p", agent.pubkey}}, "", 11);
  seed(owner, 39002, {{"d", b}, {"p", agent.pubkey}}, "", 12);
  seed(owner, 39000, {{"d", a}, {"name", "open-one"}, {"public"}, {"about", "A"}}, "", 20);
  // A public tag that carries a value is not the bare marker, so this channel counts as neither
  // open nor private and appears under neither --visibility filter.
  seed(owner, 39000, {{"d", b}, {"name", "valued"}, {"public", "yes"}}, "", 21);
  seed(owner, 39000, {{"d", c}, {"name", "closed"}, {"private"}, {"archived", "true"}}, "", 22);

  relay.clear_logs();
  auto mine = tw({"channels", "list", "--member"});
  ASSERT_EQ(mine.code, 0) << mine.err;
  // Each read goes on until a page brings nothing new.
  auto f = filters();
  ASSERT_EQ(f.size(), 4u);
  // The first two requests read the memberships and the last two the metadata, so index 2 is the
  // first metadata filter. It holds b and a only, without the empty id.
  EXPECT_EQ(f[2], (json{{"#d", {b, a}}, {"kinds", {39000}}, {"limit", 500}}));
  EXPECT_EQ(json::parse(mine.out).size(), 2u);

  auto open = tw({"channels", "list", "--visibility", "open"});
  EXPECT_EQ(json::parse(open.out), json::parse(R"([{"channel_id":")" + a +
                                               R"(","created_at":20,"description":"A","name":"open-one"}])"));
  // Compact output keeps just the id and the name. The channel is archived and still listed,
  // unlike in search, where archived channels need --include-archived.
  auto priv = tw({"--format", "compact", "channels", "list", "--visibility", "private"});
  EXPECT_EQ(priv.out, R"([{"channel_id":")" + c + R"(","name":"closed"}])" "\n");
}

// A member of 500 channels: their metadata is asked in filters a relay
// takes (a few hundred `#d` values each), and every channel is listed; a
// relay that refuses a filter is named with its reason.
TEST_F(ChannelsProcessTest, ManyMembershipsAreAskedInFiltersARelayTakes) {
  // Ids are compared as a set because this test is about completeness, not order. The 500
  // memberships match the default limit exactly, and the empty stderr checks that no "more exist"
  // note is printed when nothing was cut.
  std::set<std::string> channels;
  for (int i = 0; i < 500; ++i) {
    const std::string id = uuid_of(5000 + i);
    channels.insert(id);
    seed(owner, 39002, {{"d", id}, {"p", agent.pubkey}}, "", 1'000 + static_cast<std::uint64_t>(i));
    seed(owner, 39000, {{"d", id}, {"name", "m-" + std::to_string(i)}, {"public"}}, "", 2'000 + static_cast<std::uint64_t>(i));
  }
  relay.clear_logs();
  auto r = tw({"channels", "list", "--member"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> listed;
  for (const auto& row : json::parse(r.out)) listed.insert(row.at("channel_id").get<std::string>());
  EXPECT_TRUE(listed == channels) << listed.size();
  std::size_t asked = 0;
  for (const auto& f : filters()) {
    if (!f.contains("#d")) continue;
    // 500 ids cannot fit in one filter under this cap. They need at least two, for example 256 +
    // 244.
    EXPECT_LE(f["#d"].size(), 256u);
    asked += f["#d"].size();
  }
  // A lower bound rather than an equality, because a filter may be sent again to read a further
  // page and its ids are then counted twice.
  EXPECT_GE(asked, 500u);

  // The fault is tied to kind 39000, so the membership read still succeeds and the failure comes
  // from the metadata read. It is set for ten requests so that a repeated attempt meets it too.
  relay.add_fault({.method = "POST", .path = "/query", .times = 10, .status = 400,
                   .body = R"({"error":"invalid: too many values in #d"})", .query_kind = 39000});
  auto refused = tw({"channels", "list", "--member"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  // A failed read must not print a partial or empty list, which a script could take for the real
  // answer.
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(last_error(refused)["message"].get<std::string>().find("invalid: too many values in #d"), std::string::npos)
      << refused.err;
}

TEST_F(ChannelsProcessTest, SearchRules) {
  // Two channels share a name and the higher id is seeded first, so the expected same@1, same@2
  // can only come from ordering equal names by id, not from seeding order.
  seed(owner, 39000, {{"d", uuid_of(2)}, {"name", "same"}});
  seed(owner, 39000, {{"d", uuid_of(1)}, {"name", "same"}});
  seed(owner, 39000, {{"d", uuid_of(3)}, {"name", "Zeta"}, {"t", "forum"}, {"ttl", "60"}});
  seed(owner, 39000, {{"d", uuid_of(4)}, {"name", "alpha"}});
  seed(owner, 39000, {{"d", uuid_of(5)}, {"name", "Design Review"}});
  seed(owner, 39000, {{"d", uuid_of(6)}, {"name", "design"}, {"archived", "true"}});
  seed(owner, 39000, {{"d", uuid_of(7)}, {"name", "ÉTÉ"}});
  seed(owner, 39000, {{"d", uuid_of(8)}});

  // A query of blanks alone is refused before any request. Blanks inside a longer query count as
  // part of the text, as the " ze" case further down shows.
  auto blank = tw({"channels", "search", "--query", " \t "});
  expect_error(blank, 1, "--query cannot be empty");
  EXPECT_TRUE(relay.requests().empty());

  // Shortens each row to "name@digit", the digit being the last character of the channel id, so
  // one string shows both which channel matched and how ties were ordered. It works only for ids
  // with single-digit numbers.
  auto names = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"channels", "search"});
    auto r = tw(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    for (const auto& s : json::parse(r.out)) out.push_back(s["name"].get<std::string>() + "@" + s["channel_id"].get<std::string>().substr(35));
    return out;
  };
  EXPECT_EQ(names({"--query", "DESIGN"}), (std::vector<std::string>{"Design Review@5"}));
  EXPECT_EQ(names({"--query", "design", "--include-archived"}), (std::vector<std::string>{"Design Review@5", "design@6"}));
  // --exact compares the whole name, still without regard to case: "DESIGN" finds "design" and no
  // longer "Design Review".
  EXPECT_EQ(names({"--query", "DESIGN", "--exact", "--include-archived"}), (std::vector<std::string>{"design@6"}));
  // Names sort by their bytes as written, so capitals come before small letters: "Zeta" ahead of
  // "same" here, and ahead of "alpha" in the next query.
  EXPECT_EQ(names({"--query", "E"}), (std::vector<std::string>{"Design Review@5", "Zeta@3", "same@1", "same@2"}));
  EXPECT_EQ(names({"--query", "a"}), (std::vector<std::string>{"Zeta@3", "alpha@4", "same@1", "same@2"}));
  // Only ASCII letters are folded. The query "été" and the stored "ÉTÉ" differ in their accented
  // letters, so they do not match.
  EXPECT_EQ(names({"--query", "été"}), (std::vector<std::string>{}));
  EXPECT_EQ(names({"--query", " ze"}), (std::vector<std::string>{}));  // blanks stay in the match

  // Compared as raw text, which also fixes the key order. Metadata that was not given appears as
  // null instead of being left out, archived defaults to false, and the ttl tag's text "60"
  // becomes a number.
  auto zeta = tw({"channels", "search", "--query", "zeta"});
  EXPECT_EQ(zeta.out, R"([{"channel_id":")" + uuid_of(3) +
                          R"(","name":"Zeta","channel_type":"forum","visibility":null,"archived":false,"about":null,)"
                          R"("topic":null,"purpose":null,"ttl_seconds":60}])" "\n");
}

TEST_F(ChannelsProcessTest, GetAndMembers) {
  seed(owner, 39000, {{"d", kChannelId}, {"name", "general"}, {"about", "talk"}}, "", 5);
  // A deliberately uneven list: a known role, an empty role, a p tag without a key, a tag of
  // another name, and the agent a second time with an unknown role.
  seed(owner, 39002, {{"d", kChannelId}, {"p", agent.pubkey, "", "admin"}, {"p", owner.pubkey, "", ""}, {"p"}, {"e", "x"},
                      {"p", agent.pubkey, "", "wizard"}});

  // An unknown channel is a successful lookup with nothing found, so it prints null and exits with
  // 0. A malformed id, tested further down, is an error.
  auto unknown = tw({"channels", "get", "--channel", uuid_of(9)});
  EXPECT_EQ(unknown.code, 0);
  EXPECT_EQ(unknown.out, "null\n");

  // Upper case and surrounding braces are both accepted spellings of a UUID. Each must be reduced
  // to the plain lower-case form before it goes into the filter, where the relay compares d values
  // as text.
  for (const std::string& typed : {kChannelUpper, "{" + kChannelId + "}"}) {
    relay.clear_logs();
    auto got = tw({"channels", "get", "--channel", typed});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, R"({"channel_id":")" + kChannelId + R"(","created_at":5,"description":"talk","name":"general","pubkey":")" +
                           owner.pubkey + "\"}\n");
    EXPECT_EQ(filters(), (std::vector<json>{{{"#d", {kChannelId}}, {"kinds", {39000}}, {"limit", 1}}}));
  }

  auto members = tw({"channels", "members", "--channel", kChannelUpper});
  ASSERT_EQ(members.code, 0) << members.err;
  // Rows keep the order of the tags and nothing is merged or dropped among the p tags: an empty or
  // absent role reads as "member", a missing key as "", and the agent is listed twice. Only the e
  // tag is skipped.
  EXPECT_EQ(json::parse(members.out), json::parse(R"([{"pubkey":")" + agent.pubkey + R"(","role":"admin"},{"pubkey":")" +
                                                  owner.pubkey + R"(","role":"member"},{"pubkey":"","role":"member"},)"
                                                  R"({"pubkey":")" + agent.pubkey + R"(","role":"wizard"}])"));
  EXPECT_EQ(tw({"channels", "members", "--channel", uuid_of(9)}).out, "[]\n");

  relay.clear_logs();
  expect_error(tw({"channels", "get", "--channel", "nope"}), 1, "invalid UUID: nope");
  expect_error(tw({"channels", "members", "--channel", "nope"}), 1, "invalid UUID: nope");
  EXPECT_TRUE(relay.requests().empty());

  // An answer that is not the expected JSON array is an error, never an
  // empty listing or null; the paged listings fail in the client's paging.
  struct Reader {
    std::vector<std::string> args;
    std::string error;
  };
  // The two expected texts separate the commands that read one answer from those that page through
  // results. Each is only a prefix, since the parser's own words follow it.
  const std::vector<Reader> readers = {
      {{"channels", "get", "--channel", kChannelId}, "failed to parse relay response: "},
      {{"channels", "members", "--channel", kChannelId}, "failed to parse relay response: "},
      {{"channels", "list"}, "failed to parse query response: "},
      {{"channels", "search", "--query", "general"}, "failed to parse query response: "},
      {{"canvas", "get", "--channel", kChannelId}, "failed to parse relay response: "}};
  // One body is valid JSON of the wrong shape and the other is not JSON at all. Both must end in
  // the same kind of error.
  for (const char* body : {R"({"not":"an array"})", "<html>busy</html>"}) {
    relay.clear_faults();
    // One fault serves all five commands, so its count is set far above what they need. The
    // earlier fault is cleared first so that this body is the one answered.
    relay.add_fault({.method = "POST", .path = "/query", .times = 100, .status = 200, .body = body});
    for (const auto& c : readers) {
      auto r = tw(c.args);
      EXPECT_EQ(r.code, 4) << c.args[1] << " " << body << ": " << r.out << r.err;
      EXPECT_EQ(r.out, "") << c.args[1];
      EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with(c.error)) << r.err;
    }
  }
}

// Member lists as large channels have them: one list of 50,000 members, and
// 100 lists of 500 (an answer of some 3.6 MB either way), are read whole.
TEST_F(ChannelsProcessTest, LargeMemberListsAreListed) {
  // Produces a 64-digit hex string, the length of a public key, with i + 1 so that index 0 does
  // not give all zeros. The buffer holds the 64 digits and the NUL.
  auto member = [](std::size_t i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064zx", i + 1);
    return std::string(buf);
  };
  struct Case {
    std::size_t lists;
    std::size_t members;  // of each list, the agent included
  };
  for (const Case c : {Case{1, 50000}, Case{100, 500}}) {
    SCOPED_TRACE(std::to_string(c.lists) + " lists of " + std::to_string(c.members));
    // Both cases use uuid_of(1) with created_at 100. A list left over from the first case would
    // tie with the new one, and the member count could then come from the wrong record.
    relay.clear_store();
    for (std::size_t l = 0; l < c.lists; ++l) {
      const std::string id = uuid_of(static_cast<int>(l + 1));
      nostr::Tags list{{"d", id}, {"p", agent.pubkey, "", "admin"}};
      // The agent takes place 0 of each list, so the others start at 1. Offsetting by l *
      // c.members keeps lists apart: with 500 per list, list 0 uses 1 to 499 and list 1 uses 501
      // to 999.
      for (std::size_t i = 1; i < c.members; ++i) list.push_back({"p", member(l * c.members + i)});
      seed(owner, 39002, std::move(list), "", 100 + l);
      seed(owner, 39000, {{"d", id}, {"name", "c" + std::to_string(l)}}, "", 100 + l);
    }
    auto mine = tw({"channels", "list", "--member"});
    ASSERT_EQ(mine.code, 0) << mine.err;
    EXPECT_EQ(json::parse(mine.out).size(), c.lists);

    auto members = tw({"channels", "members", "--channel", uuid_of(1)});
    ASSERT_EQ(members.code, 0) << members.err;
    const json rows = json::parse(members.out);
    ASSERT_EQ(rows.size(), c.members);
    EXPECT_EQ(rows[0], (json{{"pubkey", agent.pubkey}, {"role", "admin"}}));
    // uuid_of(1) is list 0, whose offset is zero, so its last row is member(c.members - 1). A list
    // cut short at the end would fail here.
    EXPECT_EQ(rows[c.members - 1], (json{{"pubkey", member(c.members - 1)}, {"role", "member"}}));
  }
}

// ------------------------------------------------------------------ writes

TEST_F(ChannelsProcessTest, WriteRequestsCarryTheirKindAndTags) {
  // The same key is given as an npub for add-member and as hex with blanks around it for
  // remove-member. Both must arrive in the p tag as plain hex.
  const std::string member_npub = nostr::nip19::encode_npub(owner.secret.public_key());
  struct Case {
    std::vector<std::string> args;
    int kind;
    std::vector<std::vector<std::string>> tags;  // after ["h", channel]
    std::string content = "";
  };
  // The rows also settle how values are carried: the name is trimmed, 2147483647 (2^31 - 1) is the
  // largest ttl that passes, and clearing is sent as an empty value, as in {"ttl", ""} for
  // --no-ttl or an empty topic. An empty --topic is thus a request to clear, not a missing option.
  const std::vector<Case> cases = {
      {{"update", "--channel", kChannelUpper, "--name", "  n  ", "--description", "d", "--visibility", "private", "--ttl",
        "2147483647"},
       9002,
       {{"name", "n"}, {"about", "d"}, {"visibility", "private"}, {"ttl", "2147483647"}}},
      {{"update", "--channel", kChannelId, "--no-ttl"}, 9002, {{"ttl", ""}}},
      {{"topic", "--channel", kChannelId, "--topic", ""}, 9002, {{"topic", ""}}},
      {{"purpose", "--channel", kChannelId, "--purpose", "why"}, 9002, {{"purpose", "why"}}},
      {{"join", "--channel", kChannelId}, 9021, {}},
      {{"leave", "--channel", kChannelId}, 9022, {}},
      {{"archive", "--channel", kChannelId}, 9002, {{"archived", "true"}}},
      {{"unarchive", "--channel", kChannelId}, 9002, {{"archived", "false"}}},
      {{"delete", "--channel", kChannelId}, 9008, {}},
      {{"add-member", "--channel", kChannelId, "--pubkey", member_npub, "--role", "bot"}, 9000,
       {{"p", owner.pubkey}, {"role", "bot"}}},
      {{"remove-member", "--channel", kChannelId, "--pubkey", " " + owner.pubkey + " "}, 9001, {{"p", owner.pubkey}}},
  };
  for (const auto& c : cases) {
    // posted_event() reads from the relay's log, so the previous case's event has to be removed
    // first.
    relay.clear_logs();
    auto args = c.args;
    args.insert(args.begin(), "channels");
    auto r = tw(args);
    ASSERT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    auto event = posted_event();
    EXPECT_EQ(event["kind"], c.kind) << c.args[0];
    auto expected = c.tags;
    // The h tag comes first in every one of these events. The whole tag array is compared, so
    // order and any extra tag count as well.
    expected.insert(expected.begin(), {"h", kChannelId});
    EXPECT_EQ(event["tags"], tags(expected)) << c.args[0];
    EXPECT_EQ(event["content"], c.content);
    EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + event["id"].get<std::string>() + R"(","message":""})" "\n");
  }

  relay.clear_logs();
  // This policy belongs to the caller and not to a channel, which is why the event has no h tag
  // and carries its value as JSON in the content.
  ASSERT_EQ(tw({"channels", "set-add-policy", "--policy", "owner_only"}).code, 0);
  auto policy = posted_event();
  EXPECT_EQ(policy["kind"], 10100);
  EXPECT_EQ(policy["tags"], json::array());
  EXPECT_EQ(policy["content"], R"({"channel_add_policy":"owner_only"})");

  // With an attestation the signing step adds it as the last tag.
  relay.clear_logs();
  ASSERT_EQ(tw_as_owned({"channels", "join", "--channel", kChannelId}).code, 0);
  EXPECT_EQ(posted_event()["tags"], tags({{"h", kChannelId}, att.tag}));
}

TEST_F(ChannelsProcessTest, WriteChecksRefusalsAndThePolicyList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  const std::string bad_role = "--role must be owner/admin/member/guest/bot (got: Bot)";
  // Several rows hold two mistakes at once and so fix the order of the checks: update asks for a
  // field before it looks at the channel id, and add-member checks the pubkey, then the channel,
  // then the role. 2147483648 is one above the ttl limit, and 18446744073709551615 (2^64 - 1) must
  // be reported as too large, not as unreadable.
  const std::vector<Case> cases = {
      {{"update", "--channel", kChannelId, "--ttl", "0", "--name", "x"}, "--ttl must be a positive number of seconds (got: 0)"},
      {{"update", "--channel", kChannelId, "--ttl", "2147483648"}, "--ttl is too large (max 2147483647 seconds)"},
      {{"update", "--channel", kChannelId, "--ttl", "18446744073709551615"}, "--ttl is too large (max 2147483647 seconds)"},
      {{"update", "--channel", "nope"}, "at least one field required (--name, --description, --visibility, --ttl, --no-ttl)"},
      {{"add-member", "--channel", "nope", "--pubkey", " xyz", "--role", "Bot"}, "invalid member pubkey (hex or npub):  xyz"},
      {{"add-member", "--channel", "nope", "--pubkey", owner.pubkey, "--role", "Bot"},
       "invalid UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
      {{"add-member", "--channel", kChannelId, "--pubkey", owner.pubkey, "--role", "Bot"}, bad_role},
      {{"set-add-policy", "--policy", "Anyone"}, "--policy must be 'anyone', 'owner_only', or 'nobody' (got: Anyone)"},
      {{"set-add-policy", "--policy", "owner_only"},
       "channel_add_policy 'owner_only' is not permitted on this deployment (TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES= anyone,nobody)",
       {{"TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES", " anyone,nobody"}}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "channels");
    // The environment goes in per case, so the deployment's policy list applies only to the row
    // that sets it. Its value is quoted in the error exactly as given, leading blank included.
    auto r = tw(args, std::nullopt, c.env);
    EXPECT_EQ(r.code, 1) << c.args[0];
    // Only the start of a UUID error is compared. The detail after the prefix in the expected
    // message is not checked, so it may change with the parser's wording.
    if (c.message.starts_with("invalid UUID: ")) {
      EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with("invalid UUID: ")) << r.err;
    } else {
      EXPECT_EQ(r.error()["message"], c.message);
    }
  }
  EXPECT_TRUE(relay.requests().empty());

  // A deployment list naming the policy lets it through.
  EXPECT_EQ(tw({"channels", "set-add-policy", "--policy", "owner_only"}, std::nullopt, {{"TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES", "nobody, owner_only"}}).code, 0);

  // Refused: the answer is printed, then the failure.
  relay.clear_logs();
  // The relay answers normally but declines the event. The command then uses both channels of
  // output: the relay's answer on stdout and the reason on stderr, with exit code 4.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: not an admin"});
  auto refused = tw({"channels", "archive", "--channel", kChannelId});
  EXPECT_EQ(refused.code, 4);
  EXPECT_TRUE(refused.out.starts_with(R"({"accepted":false,"event_id":")")) << refused.out;
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: not an admin");
}

// ------------------------------------------------------------------ creation

TEST_F(ChannelsProcessTest, PlainCreate) {
  auto r = tw({"channels", "create", "--name", " general ", "--type", "forum", "--visibility", "private", "--description",
               "", "--ttl", "3600"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto event = posted_event();
  // The command makes up the channel id itself, so the test has to read it back from the h tag of
  // the event before it can build the expected values.
  const std::string id = event["tags"][0][1];
  EXPECT_EQ(event["kind"], 9007);
  // An empty --description is still sent as an empty about tag, whereas the option left out would
  // be a different request. The name is trimmed, and the order of the tags is part of the check.
  EXPECT_EQ(event["tags"], tags({{"h", id}, {"name", "general"}, {"visibility", "private"}, {"channel_type", "forum"},
                                 {"about", ""}, {"ttl", "3600"}}));
  EXPECT_EQ(r.out, R"({"accepted":true,"channel_id":")" + id + R"(","event_id":")" + event["id"].get<std::string>() +
                       R"(","message":""})" "\n");
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout the version digit follows two groups and two hyphens: 8 + 1 + 4 + 1 =
  // index 14. A 4 there marks a random UUID.
  EXPECT_EQ(id[14], '4');

  relay.clear_logs();
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: quota"});
  auto refused = tw({"channels", "create", "--name", "x", "--type", "stream", "--visibility", "open"});
  EXPECT_EQ(refused.code, 4);
  // The id was chosen locally but no channel exists under it, so the answer must not offer it to a
  // script that would go on to use it.
  EXPECT_EQ(json::parse(refused.out).contains("channel_id"), false) << refused.out;
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: quota");
}

// Adds the records a template create depends on: team records that list personas, agent records
// that tie a persona to a key, and the relay's snapshot of archived keys. Team and agent records
// count only under the owner's key, the snapshot only under the relay's. The readers below look at
// what the relay stored, which spans several runs, unlike the request log that the tests clear.
class TemplateCreateTest : public ChannelsProcessTest {
 protected:
  // Seeded keys are the same in every run. k1 to k4 play managed agents, and stranger is an author
  // whose records must have no effect.
  tw_test::KeyPair k1 = tw_test::seeded_keys(31), k2 = tw_test::seeded_keys(32), k3 = tw_test::seeded_keys(33),
                   k4 = tw_test::seeded_keys(34), stranger = tw_test::seeded_keys(35);

  fs::path templates(const std::string& text) { return write_file("channel-templates.json", text); }
  // The agent's pubkey is the d tag and its persona is in the content, so several keys can claim
  // one persona. The duplicate and archive tests rely on that.
  void seed_agent(const tw_test::KeyPair& author, const std::string& key, const std::string& persona,
                  std::optional<std::uint64_t> at = std::nullopt) {
    seed(author, 30177, {{"d", key}}, json{{"persona_id", persona}}.dump(), at);
  }
  // Seeding the same id again with a later time stands for an edit of the team: the lookup is
  // expected to use the newer record.
  void seed_team(const std::string& id, json personas, std::optional<std::uint64_t> at = std::nullopt) {
    seed(owner, 30176, {{"d", id}}, json{{"persona_ids", personas}}.dump(), at);
  }
  void seed_snapshot(const tw_test::KeyPair& author, nostr::Tags tags) {
    relay.seed(tw_test::make_event(author, 13535, "", std::move(tags)));
  }
  // The caller's channels of one name, and what each holds.
  std::vector<std::string> channels_named(const std::string& name) const {
    std::vector<std::string> ids;
    for (const auto& text : relay.stored()) {
      auto e = json::parse(text);
      // Relies on creation events having h as the first tag and name as the second, the order
      // PlainCreate checks. A change of tag order would make this find nothing.
      if (e["kind"] == 9007 && e["tags"][1] == json{"name", name}) ids.push_back(e["tags"][0][1]);
    }
    return ids;
  }
  std::vector<json> stored_in(int kind, const std::string& channel) const {
    std::vector<json> out;
    for (const auto& text : relay.stored()) {
      auto e = json::parse(text);
      // Matches on the first tag only, which is enough for the canvas and member events because
      // they begin with h.
      if (e["kind"] == kind && e["tags"][0] == json{"h", channel}) out.push_back(std::move(e));
    }
    return out;
  }
  int count_in(int kind, const std::string& channel) const { return static_cast<int>(stored_in(kind, channel).size()); }
  // Kinds in the order of posting, so a test can check that the channel comes before the canvas
  // and the canvas before the members.
  std::vector<std::string> kinds_posted() const {
    std::vector<std::string> out;
    for (const auto& e : posted()) out.push_back(std::to_string(e["kind"].get<int>()));
    return out;
  }
};

// Four templates for different paths: a full one with overlapping roster sources, one of a type
// that creation refuses, one whose single persona is given two agents, and one that names a team
// nobody seeds. Descriptions, types and canvases are left out where they do not matter.
const char* kTemplates = R"([
  {"name":"Tarnwick Team","description":"team room","channel_type":"forum","visibility":"private",
   "canvas_template":"# {channel.name} by {template.name}, {channel.name}",
   "agents":{"personas":[{"personaId":"p1"}],"teams":[{"teamId":"t1"},{"teamId":"t2"}]}},
  {"name":"Direct","channel_type":"dm"},
  {"name":"Twins","agents":{"personas":[{"personaId":"twin"}]}},
  {"name":"Lost","agents":{"teams":[{"teamId":"t1"},{"teamId":"missing"}]}}
])";

TEST_F(TemplateCreateTest, ResolvesTheRosterThenCreatesCanvasAndMembers) {
  auto file = templates(kTemplates);
  // The number 5 is not a persona id. It must be passed over without failing the team, and it does
  // not appear in the report's skipped list either.
  seed_team("t1", {"p2", "p3", 5});
  // p3 and p1 are already in the roster through team t1 and the template itself. Each persona
  // counts once, so the roster is p1, p2, p3, p4.
  seed_team("t2", {"p3", "p1", "p4"});
  seed_agent(owner, k1.pubkey, "p1");
  seed_agent(owner, k2.pubkey, "p2");
  seed_agent(owner, k3.pubkey, "p3");
  seed_agent(stranger, k4.pubkey, "p4");  // another author's record does not count
  // Archives k3, the only agent of p3, so that persona ends with no usable instance. The "-" tag
  // is required: a snapshot without exactly one is not trusted.
  seed_snapshot(relay_self, {{"-"}, {"p", k3.pubkey}});

  // The template is found without regard to case, while the report gives its name as the file
  // spells it. The placeholder in --name tests how far expansion goes.
  auto r = tw_as_owned({"channels", "create", "--name", "{template.name} x", "--template", "TARNWICK team",
                        "--templates-file", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The relay saw the lookups, then the channel, the canvas and one member request per agent.
  EXPECT_EQ(kinds_posted(), (std::vector<std::string>{"9007", "40100", "9000", "9000"}));
  std::vector<json> lookups = filters();
  // The agent scan reads on until a page brings nothing new: two pages.
  // No create of this request was left unfinished: no channel is looked for.
  ASSERT_EQ(lookups.size(), 5u) << json(lookups).dump();
  EXPECT_EQ(lookups[0], (json{{"#d", {"t1"}}, {"authors", {owner.pubkey}}, {"kinds", {30176}}, {"limit", 1}}));
  EXPECT_EQ(lookups[1]["#d"], json{"t2"});
  // The team lookups come first, in template order, but the agent scan and the snapshot read have
  // no fixed order between them, so the last three filters are compared as a set.
  std::set<json> scan_and_snapshot{lookups[2], lookups[3], lookups[4]};
  EXPECT_TRUE(scan_and_snapshot.contains(json{{"authors", {owner.pubkey}}, {"kinds", {30177}}, {"limit", 500}}));
  EXPECT_TRUE(scan_and_snapshot.contains(json{{"authors", {relay_self.pubkey}}, {"kinds", {13535}}, {"limit", 1}}));

  auto events = posted();
  const std::string id = events[0]["tags"][0][1];
  // The name tag keeps the braces exactly as typed. The canvas below differs: there {channel.name}
  // ends up as "Tarnwick Team x", with the placeholder inside the name expanded as well.
  EXPECT_EQ(events[0]["tags"], tags({{"h", id}, {"name", "{template.name} x"}, {"visibility", "private"},
                                     {"channel_type", "forum"}, {"about", "team room"}, att.tag}));
  EXPECT_EQ(events[1]["content"], "# Tarnwick Team x by Tarnwick Team, Tarnwick Team x");
  EXPECT_EQ(events[2]["tags"], tags({{"h", id}, {"p", k1.pubkey}, {"role", "bot"}, att.tag}));
  EXPECT_EQ(events[3]["tags"][1], (json{"p", k2.pubkey}));

  // Every persona of the roster is accounted for. p3 appears twice, once in archived_excluded with
  // its key and once in skipped with the reason, while p4 has only a reason because no key of the
  // owner's was found for it.
  EXPECT_EQ(r.out, R"({"archived_excluded":[{"persona_id":"p3","pubkey":")" + k3.pubkey +
                       R"("}],"canvas_applied":true,"channel_id":")" + id +
                       R"(","member_failures":[],"members_added":[{"persona_id":"p1","pubkey":")" + k1.pubkey +
                       R"("},{"persona_id":"p2","pubkey":")" + k2.pubkey +
                       R"("}],"skipped":[{"persona_id":"p3","reason":"all instances archived"},)"
                       R"({"persona_id":"p4","reason":"no live instances"}],"status":"ok","template":"Tarnwick Team"})" "\n");
}

TEST_F(TemplateCreateTest, OverridesRefusalsAndFailures) {
  auto file = templates(kTemplates);
  seed_team("t1", {"p1"}, 1000);
  seed_team("t2", json::array());
  seed_agent(owner, k1.pubkey, "p1");
  // p1 now has two agents, which would normally be refused as ambiguous. Archiving k2 leaves one
  // live instance, so the create can go on.
  seed_agent(owner, k2.pubkey, "p1");  // archived below
  seed_snapshot(relay_self, {{"-"}, {"p", k2.pubkey}});

  // A dm template is refused before anything reaches the relay.
  auto dm = tw_as_owned({"channels", "create", "--name", "x", "--template", "direct", "--templates-file", file.string()});
  expect_error(dm, 1, "template channel_type must be 'stream' or 'forum' (got: dm)");
  EXPECT_TRUE(relay.requests().empty());
  auto lost = tw_as_owned({"channels", "create", "--name", "x", "--template", "lost", "--templates-file", file.string()});
  // Team t1 is found and "missing" is not. Lookups have been sent by then, so the check that
  // follows is on posted events and not on requests in general.
  expect_error(lost, 1, "team 'missing' not found for effective owner " + owner.pubkey);
  EXPECT_TRUE(posted().empty());

  // Flags win over the template; the second member is refused -> partial, exit 4.
  seed_agent(owner, k3.pubkey, "p2");
  seed_team("t1", {"p1", "p2"}, 2000);  // the newer record of t1
  relay.clear_logs();
  // Skipping three lets the channel, the canvas and the first member through, so the refusal falls
  // on the fourth event, the request for p2.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: bots full", .skip = 3});
  auto r = tw_as_owned({"channels", "create", "--name", "x", "--template", "Tarnwick Team", "--templates-file",
                        file.string(), "--type", "stream", "--visibility", "open", "--description", "mine"});
  // A partial result is a failure to the caller even though the channel exists. The report on
  // stdout says what was done, and the error on stderr says what is still open and how to finish
  // it.
  ASSERT_EQ(r.code, 4) << r.err;
  auto events = posted();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["tags"][2], (json{"visibility", "open"}));
  EXPECT_EQ(events[0]["tags"][3], (json{"channel_type", "stream"}));
  EXPECT_EQ(events[0]["tags"][4], (json{"about", "mine"}));
  auto report = json::parse(r.out);
  EXPECT_EQ(report["status"], "partial");
  EXPECT_EQ(report["members_added"], (json{{{"persona_id", "p1"}, {"pubkey", k1.pubkey}}}));
  EXPECT_EQ(report["member_failures"],
            (json{{{"error", "relay rejected event: blocked: bots full"}, {"persona_id", "p2"}, {"pubkey", k3.pubkey}}}));
  EXPECT_EQ(last_error(r)["message"], "channel " + report["channel_id"].get<std::string>() +
                                          " was created from template 'Tarnwick Team'; not done: member p2 (relay "
                                          "rejected event: blocked: bots full); run the same command again to "
                                          "complete it");

  // A refused channel ends the command: no canvas, no members, no report.
  relay.clear_logs();
  // Without a skip the refusal hits the first event, the channel itself. Nothing can follow it, so
  // only one event is posted.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: no channels"});
  auto stopped = tw_as_owned({"channels", "create", "--name", "x", "--template", "Tarnwick Team", "--templates-file",
                              file.string()});
  EXPECT_EQ(stopped.code, 4);
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_EQ(stopped.error()["message"], "relay rejected event: blocked: no channels");
  EXPECT_FALSE(json::parse(stopped.out).contains("status"));
}

// A create that stops after the channel exits non-zero and says what was
// done and what was not; run again, it completes that channel instead of
// making a second one. A complete channel is not taken again.
TEST_F(TemplateCreateTest, AHalfDoneCreateSaysSoAndARerunCompletesIt) {
  auto file = templates(kTemplates);
  seed_team("t1", {"p1"});
  seed_team("t2", json::array());
  seed_agent(owner, k1.pubkey, "p1");
  struct Case {
    std::string name;
    tw_test::Fault fault;  // on the requests after the channel's
    int code;
    std::string category;
    std::string not_done;  // the start of the missing parts
  };
  // The two ways to stop differ in what the command may claim. A dropped connection leaves the
  // outcome open, so the category is delivery_unknown with exit code 2; a refusal is definite,
  // with exit code 4. Both skip one event, so the channel is always made first.
  const std::vector<Case> cases = {
      // The relay gone: whether a request it read was stored is not known.
      {"gone", {.method = "POST", .path = "/events", .times = 100, .drop = true, .skip = 1}, 2, "delivery_unknown",
       "its canvas (delivery unknown: "},
      {"refused",
       {.method = "POST", .path = "/events", .accepted = false, .message = "blocked: canvas too large", .skip = 1}, 4,
       "error",
       "its canvas (relay rejected event: blocked: canvas too large); run the same command again to complete it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same arguments serve both runs. Resuming depends on the request being the same, so a
    // changed option between the runs would make the test lose its point.
    const std::vector<std::string> args = {"channels", "create", "--name", c.name, "--template", "Tarnwick Team",
                                           "--templates-file", file.string()};
    relay.clear_faults();
    relay.add_fault(c.fault);
    auto half = tw_as_owned(args);
    EXPECT_EQ(half.code, c.code) << half.err;
    auto report = json::parse(half.out);
    EXPECT_EQ(report["status"], "partial");
    EXPECT_EQ(report["canvas_applied"], false);
    const std::string id = report["channel_id"];
    EXPECT_EQ(channels_named(c.name), std::vector<std::string>{id});
    const auto error = last_error(half);
    EXPECT_EQ(error["error"], c.category);
    const std::string message = error["message"];
    const std::string done = "channel " + id + " was created from template 'Tarnwick Team'; not done: ";
    // Start and end are compared separately because the text between them, in the "gone" case,
    // describes a connection failure whose wording is not fixed here.
    EXPECT_TRUE(message.starts_with(done + c.not_done)) << message;
    EXPECT_TRUE(message.ends_with("; run the same command again to complete it")) << message;
    // Its note, the user's alone, until the channel is complete.
    const auto notes = dir_ / "state" / "tw";
    // The directory is open to its owner alone (rwx), and the note inside is readable and writable
    // by the owner alone. The mask with perms::all leaves out bits such as setgid that do not
    // matter here.
    EXPECT_EQ(fs::status(notes).permissions() & fs::perms::all, fs::perms::owner_all);
    // Notes are found by the channel id at the end of the file name. It is a lambda because it
    // runs twice: one note after the half-done create, none after the rerun.
    auto noted = [&] {
      std::vector<fs::path> out;
      for (const auto& f : fs::directory_iterator(notes))
        if (f.path().filename().string().ends_with("-" + id)) out.push_back(f.path());
      return out;
    };
    ASSERT_EQ(noted().size(), 1u);
    EXPECT_EQ(fs::status(noted()[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The faults must go before the rerun, or the canvas would fail again in the "gone" case,
    // whose fault covers 100 requests.
    relay.clear_faults();
    relay.clear_logs();
    auto rerun = tw_as_owned(args);
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_EQ(rerun.err, "note: completing channel " + id + ", made earlier from this template\n");
    auto completed = json::parse(rerun.out);
    EXPECT_EQ(completed["status"], "ok");
    EXPECT_EQ(completed["channel_id"], id);
    EXPECT_EQ(completed["canvas_applied"], true);
    // The report names p1 as added in both cases, also when its request went through in the first
    // run and is not repeated in the second.
    EXPECT_EQ(completed["members_added"], (json{{{"persona_id", "p1"}, {"pubkey", k1.pubkey}}}));
    EXPECT_EQ(channels_named(c.name), std::vector<std::string>{id});
    // Counted over everything the relay stored in both runs, so a canvas or a member sent twice
    // would show here.
    EXPECT_EQ(count_in(40100, id), 1);
    EXPECT_EQ(count_in(9000, id), 1);  // a member added the first time is not added again
    // Completion removes the note. This is what makes the next identical command create a new
    // channel instead of returning to this one.
    EXPECT_TRUE(noted().empty());
  }
  // Complete, the channel is not taken again: the same command makes another.
  auto another = tw_as_owned({"channels", "create", "--name", "refused", "--template", "Tarnwick Team",
                              "--templates-file", file.string()});
  ASSERT_EQ(another.code, 0) << another.err;
  EXPECT_EQ(another.err, "");
  EXPECT_EQ(channels_named("refused").size(), 2u);
}

// Only a channel that this same template request left unfinished is taken
// again: not a plain channel of the same name, not a complete one made from
// another template, not a complete one whose template has since grown.
TEST_F(TemplateCreateTest, ARerunTakesOnlyAChannelThisRequestLeftUnfinished) {
  auto file = templates(R"([
    {"name":"A","channel_type":"stream","visibility":"open","canvas_template":"# A {channel.name}",
     "agents":{"personas":[{"personaId":"p1"}]}},
    {"name":"B","channel_type":"stream","visibility":"open","canvas_template":"# B {channel.name}",
     "agents":{"personas":[{"personaId":"p2"}]}},
    {"name":"Grows","channel_type":"stream","visibility":"open","canvas_template":"# G {channel.name}",
     "agents":{"teams":[{"teamId":"tg"}]}}
  ])");
  seed_agent(owner, k1.pubkey, "p1");
  seed_agent(owner, k2.pubkey, "p2");
  seed_team("tg", {"p1"}, 1000);
  // Every run through this helper differs only in channel name and template, the two things by
  // which the cases below tell one request from another.
  auto from = [&](const std::string& name, const std::string& tmpl) {
    return tw_as_owned({"channels", "create", "--name", name, "--template", tmpl, "--templates-file", file.string()});
  };
  struct Case {
    std::string name;
    // ASSERT macros return from the function they are in, which must return void. A failed step
    // here therefore leaves only this callback, and the check for exactly one earlier channel in
    // the loop is what stops the case.
    std::function<void(const std::string& name)> before;
    std::string tmpl;
    std::string canvas;            // the new channel's canvas
    std::vector<std::string> members;  // the new channel's member requests
  };
  // Each case leaves one channel of the wanted name that looks like something to resume but is
  // not: a plain one, a finished one from template A, an unfinished one from template A while B is
  // asked for, and a finished one whose team then gains p2.
  const std::vector<Case> cases = {
      {"standup",
       [&](const std::string& name) {
         ASSERT_EQ(tw_as_owned({"channels", "create", "--name", name, "--type", "stream", "--visibility", "open"}).code, 0);
       },
       "A", "# A standup", {k1.pubkey}},
      {"other-template", [&](const std::string& name) { ASSERT_EQ(from(name, "A").code, 0); }, "B",
       "# B other-template", {k2.pubkey}},
      {"half-done from another template",
       [&](const std::string& name) {
         // Lets the channel through and refuses its canvas, so a channel from template A really is
         // left unfinished. The fault is cleared before the create under test.
         relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked", .skip = 1});
         ASSERT_EQ(from(name, "A").code, 4);
         relay.clear_faults();
       },
       "B", "# B half-done from another template", {k2.pubkey}},
      {"grown",
       [&](const std::string& name) {
         ASSERT_EQ(from(name, "Grows").code, 0);
         seed_team("tg", {"p1", "p2"}, 2000);
       },
       "Grows", "# G grown", {k1.pubkey, k2.pubkey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(c.name);
    const auto earlier = channels_named(c.name);
    ASSERT_EQ(earlier.size(), 1u);
    auto r = from(c.name, c.tmpl);
    ASSERT_EQ(r.code, 0) << r.err;
    // Resuming announces itself with a note on stderr, so empty output is a second sign, next to
    // the new id, that a fresh channel was made.
    EXPECT_EQ(r.err, "");
    auto report = json::parse(r.out);
    const std::string id = report["channel_id"];
    EXPECT_NE(id, earlier[0]);
    EXPECT_EQ(channels_named(c.name).size(), 2u);
    EXPECT_EQ(report["canvas_applied"], true);
    auto canvas = stored_in(40100, id);
    ASSERT_EQ(canvas.size(), 1u);
    EXPECT_EQ(canvas[0]["content"], c.canvas);
    std::set<std::string> members;
    // The second tag of a member event is p and its second value the key. For "grown" both keys
    // must be present: a new channel gets the whole current team, not just the newcomer.
    for (const auto& m : stored_in(9000, id)) members.insert(m["tags"][1][1]);
    EXPECT_EQ(members, std::set<std::string>(c.members.begin(), c.members.end()));
  }
}

// A templates path that is a device or a FIFO without a writer: the JSON
// read failure and its exit code at once, nothing sent, no abort.
TEST_F(TemplateCreateTest, ANonRegularTemplatesFileIsAReadFailure) {
  const fs::path fifo = dir_ / "templates-pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither path can simply be read: /dev/zero never ends, and opening a FIFO for reading normally
  // waits for a writer. The kind of file has to be checked before reading, or the command would
  // hang or use up memory.
  for (const fs::path& odd : {fs::path("/dev/zero"), fifo}) {
    auto r = tw_as_owned({"channels", "create", "--name", "x", "--template", "t", "--templates-file", odd.string()});
    expect_error(r, 4, "failed to read " + odd.string() + ": not a regular file");
    EXPECT_EQ(r.error()["error"], "error");
  }
  fs::remove(fifo);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(TemplateCreateTest, DuplicateLiveInstancesAndAnUntrustedSnapshot) {
  auto file = templates(kTemplates);
  // The relay answers newest first: k1, then k2.
  seed_agent(owner, k1.pubkey, "twin", 2000);
  seed_agent(owner, k2.pubkey, "twin", 1000);
  seed(k1, 0, {}, R"({"name":"one"})", 1767571200);
  // The presence records (kind 40902) the lookup asks for, one per candidate.
  seed(k1, 40902, {{"p", k1.pubkey}}, "away");
  // k2 gets a presence record but no profile, so its hint reads only "[online]", while k1 shows
  // both its presence and a profile date. 1767571200 is midnight UTC on 2026-01-05.
  seed(k2, 40902, {{"p", k2.pubkey}}, "online");
  // A snapshot by another key is untrusted.
  seed_snapshot(stranger, {{"-"}});
  // The right key but two "-" tags, where exactly one is required. Without a usable snapshot the
  // command goes on unfiltered, so both agents count as live and the persona becomes ambiguous.
  seed_snapshot(relay_self, {{"-"}, {"-"}});

  auto r = tw_as_owned({"channels", "create", "--name", "x", "--template", "twins", "--templates-file", file.string()});
  EXPECT_EQ(r.code, 1);
  const std::string warning =
      "archived-identities snapshot untrusted, proceeding without archive filtering: archived-identities event must have "
      "exactly one NIP-70 '-' tag, found 2";
  // The warning is a JSON line of its own ahead of the error, so stderr as a whole is not one JSON
  // value. That is why the error is read with last_error.
  EXPECT_TRUE(r.err.starts_with(json{{"warning", warning}}.dump() + "\n")) << r.err;
  EXPECT_EQ(last_error(r)["message"], "persona 'twin' has 2 live instances for this owner (" + k1.pubkey +
                                      " [away, profile updated 2026-01-05], " + k2.pubkey +
                                      " [online]); pass a template with a single instance per persona, or resolve the "
                                      "duplicate in Tarnwick Desktop before creating the channel (warning: " +
                                      warning + ")");
  EXPECT_TRUE(posted().empty());
  // Both hint lookups ask for the candidates only, limit = their number.
  std::set<json> f;
  // The profile and presence lookups may arrive in either order, and other filters were logged as
  // well, so the two are searched for in a set.
  for (auto& x : filters()) f.insert(x);
  EXPECT_TRUE(f.contains(json{{"authors", {k1.pubkey, k2.pubkey}}, {"kinds", {0}}, {"limit", 2}}));
  EXPECT_TRUE(f.contains(json{{"authors", {k1.pubkey, k2.pubkey}}, {"kinds", {40902}}, {"limit", 2}}));
}

// Team and managed-agent records count only when they verify and have the
// kind asked for: a relay (or anyone who wrote to it) cannot slip in a record
// with a broken signature, or a record of another kind under the owner's key.
TEST_F(TemplateCreateTest, ForgedOrWrongKindRecordsAreIgnored) {
  auto file = templates(kTemplates);
  seed_snapshot(relay_self, {{"-"}});
  // Changes one hex digit of the signature and nothing else. Kind, author, tags and content still
  // fit the lookup, so only checking the signature can reject the record.
  auto forged = [](nostr::Event e) {
    e.sig[0] = e.sig[0] == '0' ? '1' : '0';
    return e;
  };
  // A filter answer is an array of events, so the single record is wrapped in one.
  auto as_answer = [](const nostr::Event& e) { return json::array({json::parse(nostr::to_json(e))}).dump(); };
  // Four records from two ideas: the team and the agent, each once under its proper kind and once,
  // validly signed, under another. This local `agent` hides the fixture's key of that name for the
  // rest of the test.
  const auto team = tw_test::make_event(owner, 30176, json{{"persona_ids", {"p1"}}}.dump(), {{"d", "t1"}});
  const auto team_as_agent = tw_test::make_event(owner, 30177, json{{"persona_ids", {"p1"}}}.dump(), {{"d", "t1"}});
  const auto agent = tw_test::make_event(owner, 30177, json{{"persona_id", "twin"}}.dump(), {{"d", k1.pubkey}});
  const auto agent_as_other = tw_test::make_event(owner, 30178, json{{"persona_id", "twin"}}.dump(), {{"d", k1.pubkey}});
  // `stored` puts the record in the relay's store, where the lookup's filter finds it. `answered`
  // replaces the relay's answer, which a record of the wrong kind needs because it would not match
  // the filter.
  struct Case {
    const char* name;
    std::optional<nostr::Event> stored;        // kept by the relay
    std::optional<nostr::Event> answered;      // the relay's answer to the lookup instead
    std::uint16_t lookup_kind;
    const char* template_name;
  } cases[] = {
      {"team with a bad signature", forged(team), std::nullopt, 30176, "lost"},
      {"team record of another kind", std::nullopt, team_as_agent, 30176, "lost"},
      {"agent with a bad signature", forged(agent), std::nullopt, 30177, "twins"},
      {"agent record of another kind", std::nullopt, agent_as_other, 30177, "twins"},
  };
  for (const auto& c : cases) {
    relay.clear_logs();
    relay.clear_store();
    // Clearing the store also removed the snapshot, and without one the run would not be the plain
    // case these checks expect.
    seed_snapshot(relay_self, {{"-"}});
    if (c.stored) relay.seed_raw(nostr::to_json(*c.stored));
    if (c.answered)
      relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = as_answer(*c.answered),
                       .query_kind = c.lookup_kind});
    auto r = tw_as_owned({"channels", "create", "--name", "x", "--template", c.template_name, "--templates-file",
                          file.string()});
    // The team cases must stop before posting anything. The agent cases may create the channel,
    // but no member event may follow.
    EXPECT_TRUE(posted().empty() || kinds_posted() == std::vector<std::string>{"9007"}) << c.name;
    if (c.lookup_kind == 30176) {
      EXPECT_EQ(r.code, 1) << c.name;
      // The template "lost" also names a team that does not exist, but t1 is looked up first. The
      // error naming t1 shows that its record was set aside and not used.
      EXPECT_EQ(last_error(r)["message"], "team 't1' not found for effective owner " + owner.pubkey) << c.name;
      continue;
    }
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    auto report = json::parse(r.out);
    EXPECT_EQ(report["members_added"], json::array()) << c.name;
    // An ignored agent record leaves the persona without an instance. That is reported as skipped
    // and does not fail the create.
    EXPECT_EQ(report["skipped"], (json{{{"persona_id", "twin"}, {"reason", "no live instances"}}})) << c.name;
  }
}

// ------------------------------------------------------------------ canvas

TEST_F(ChannelsProcessTest, CanvasGetAndSet) {
  // No canvas prints null, so it can be told apart from a canvas that is empty text.
  EXPECT_EQ(tw({"canvas", "get", "--channel", kChannelId}).out, "null\n");
  seed(owner, 40100, {{"h", kChannelId}}, "# Plan\n\n- one\n- two");
  relay.clear_logs();
  auto got = tw({"canvas", "get", "--channel", kChannelUpper});
  ASSERT_EQ(got.code, 0) << got.err;
  // The canvas is printed as it is, not as JSON, with one newline added after the content.
  EXPECT_EQ(got.out, "# Plan\n\n- one\n- two\n");
  EXPECT_EQ(filters(), (std::vector<json>{{{"#h", {kChannelId}}, {"kinds", {40100}}}}));

  relay.clear_logs();
  // A lone "-" means standard input. Its text is sent unchanged, so the final newline stays in the
  // content.
  auto set = tw({"canvas", "set", "--channel", kChannelUpper, "--content", "-"}, std::nullopt, {}, std::string("from stdin\n"));
  ASSERT_EQ(set.code, 0) << set.err;
  auto event = posted_event();
  EXPECT_EQ(event["kind"], 40100);
  EXPECT_EQ(event["tags"], tags({{"h", kChannelId}}));
  EXPECT_EQ(event["content"], "from stdin\n");
  EXPECT_TRUE(set.out.starts_with(R"({"accepted":true,)"));

  relay.clear_logs();
  // Only a "-" by itself stands for standard input. A value that merely starts with a dash is
  // ordinary content and not an option.
  ASSERT_EQ(tw({"canvas", "set", "--channel", kChannelId, "--content", "-x"}).code, 0);
  EXPECT_EQ(posted_event()["content"], "-x");

  // Standard input is read before the channel is checked.
  relay.clear_logs();
  // Both the input and the channel id are bad here, and the error is about the input. The run
  // after it has readable input and the same bad id, so there the failure comes from the channel.
  auto unreadable = tw({"canvas", "set", "--channel", "nope", "--content", "-"}, std::nullopt, {}, std::string("\xff\xfe"));
  // Text that is not UTF-8 is the user's to save again: status 1, the place and the encoding.
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.error()["message"], "failed to read stdin: UTF-16 byte-order mark at line 1 column 1: save it as UTF-8");
  EXPECT_TRUE(unreadable.error()["message"].get<std::string>().starts_with("failed to read stdin: ")) << unreadable.err;
  auto bad = tw({"canvas", "set", "--channel", "nope", "--content", "-"}, std::nullopt, {}, std::string("ok"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(relay.requests().empty());
}

// ------------------------------------------------------------------ emoji

TEST_F(ChannelsProcessTest, EmojiPaletteAndOwnSet) {
  auto alice = tw_test::seeded_keys(51), bob = tw_test::seeded_keys(52);
  seed(alice, 30030, {{"d", "tw:custom-emoji"}, {"emoji", "Wave", "https://a/wave"}, {"emoji", "party", "https://a/p"}}, "", 100);
  seed(bob, 30030, {{"d", "tw:custom-emoji"}, {"emoji", "wave", "https://b/wave"}, {"emoji", "cat", "https://b/cat"}}, "", 100);
  // The caller's set is the oldest, so its "cat" loses to bob's in the shared palette and still
  // appears with its own URL in the export.
  seed(agent, 30030, {{"d", "tw:custom-emoji"}, {"emoji", "zed", "https://me/z"}, {"emoji", "cat", "https://me/cat"}}, "", 50);
  // A newer set wins a shortcode even with the larger URL; equal times go to the smaller URL.
  auto carol = tw_test::seeded_keys(53);
  seed(carol, 30030, {{"d", "tw:custom-emoji"}, {"emoji", "party", "https://z/p"}}, "", 200);

  auto list = tw({"emoji", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, R"({"emojis":[{"shortcode":"cat","url":"https://b/cat"},{"shortcode":"party","url":"https://z/p"},)"
                      R"({"shortcode":"wave","url":"https://a/wave"},{"shortcode":"zed","url":"https://me/z"}]})" "\n");

  // Without --scope only the caller's own set is exported. It is sorted by shortcode, although the
  // stored event lists zed before cat.
  auto exported = tw({"emoji", "export"});
  EXPECT_EQ(exported.out, R"({"emojis":[{"shortcode":"cat","url":"https://me/cat"},{"shortcode":"zed","url":"https://me/z"}]})" "\n");

  relay.clear_logs();
  // Colons and capitals are taken off, so :ZED: replaces the existing zed instead of adding a
  // second entry. The event carries the whole set, so cat has to be sent along or it would be
  // lost.
  ASSERT_EQ(tw({"emoji", "set", "--shortcode", ":ZED:", "--url", "https://me/z2"}).code, 0);
  EXPECT_EQ(posted_event()["tags"], tags({{"d", "tw:custom-emoji"}, {"emoji", "cat", "https://me/cat"}, {"emoji", "zed", "https://me/z2"}}));

  relay.clear_logs();
  // Removing something absent succeeds without publishing, so the command can be repeated without
  // creating new events.
  auto absent = tw({"emoji", "rm", "--shortcode", "nope"});
  EXPECT_EQ(absent.out, R"({"accepted":true,"message":"not present"})" "\n");
  EXPECT_TRUE(posted().empty());
  auto bad = tw({"emoji", "set", "--shortcode", "a b", "--url", "https://x"});
  EXPECT_EQ(bad.code, 4);
  EXPECT_EQ(bad.error()["message"], "invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores");
  EXPECT_TRUE(posted().empty());

  // The input repeats "new" with two URLs and has "CAT" in capitals. That covers duplicates inside
  // the input as well as a clash with the stored "cat".
  const std::string input = R"({"emojis":[{"shortcode":"new","url":"https://in/new"},{"shortcode":"CAT","url":"https://in/cat"},)"
                            R"({"shortcode":"new","url":"https://in/other"}]})";
  relay.clear_logs();
  auto dry = tw({"emoji", "import", "--dry-run"}, std::nullopt, {}, input);
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, R"({"emojis":[{"shortcode":"cat","url":"https://me/cat"},{"shortcode":"zed","url":"https://me/z2"},)"
                     R"({"shortcode":"new","url":"https://in/new"}]})" "\n");
  EXPECT_EQ(dry.err, "(dry run: not published)\n");
  EXPECT_TRUE(posted().empty());

  // --replace does not read the own set, so it is dated by the clock alone:
  // right after the set above it could fall in the same second, tie and lose
  // (a conflict). It replaces the same own set as stored a second earlier.
  relay.clear_store();
  seed(agent, 30030, {{"d", "tw:custom-emoji"}, {"emoji", "cat", "https://me/cat"}, {"emoji", "zed", "https://me/z2"}}, "", 50);
  auto replaced = tw({"emoji", "import", "--replace", "--file", write_file("in.json", input).string()});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  // With --replace the stored set plays no part: zed is gone, cat has the input's URL, and the
  // tags follow the order of the input. The export afterwards sorts them again.
  EXPECT_EQ(posted_event()["tags"], tags({{"d", "tw:custom-emoji"}, {"emoji", "new", "https://in/new"}, {"emoji", "cat", "https://in/cat"}}));
  EXPECT_EQ(tw({"emoji", "export"}).out,
            R"({"emojis":[{"shortcode":"cat","url":"https://in/cat"},{"shortcode":"new","url":"https://in/new"}]})" "\n");

  // Empty standard input is a usage error with exit code 1. A bad URL in readable input, as below,
  // fails only when the set is built and exits with 4.
  expect_error(tw({"emoji", "import"}, std::nullopt, {}, std::string()), 1, "no input: provide --file or pipe JSON to stdin");
  auto invalid_url = tw({"emoji", "import", "--replace"}, std::nullopt, {}, std::string(R"({"emojis":[{"shortcode":"x","url":"ftp://x"}]})"));
  EXPECT_EQ(invalid_url.code, 4);
  EXPECT_EQ(invalid_url.error()["message"],
            "build_custom_emoji_set failed: invalid input: emoji image URL must start with http:// or https://");

  auto to_file = tw({"emoji", "export", "--scope", "workspace", "--file", (dir_ / "out.json").string()});
  EXPECT_EQ(to_file.out, "");
  std::ifstream in(dir_ / "out.json");
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(written.starts_with(R"({"emojis":[)")) << written;
  // The file holds the JSON without a final newline, unlike the same export on stdout, which ends
  // with one.
  EXPECT_FALSE(written.ends_with("\n"));
  auto unwritable = tw({"emoji", "export", "--file", (dir_ / "missing/out.json").string()});
  EXPECT_EQ(unwritable.code, 4);
  EXPECT_TRUE(unwritable.error()["message"].get<std::string>().starts_with("failed to write file '")) << unwritable.err;
}

// ------------------------------------------------------------------ gifs

// A custom emoji reaction is its shortcode and its image: one shortcode
// with two images is two reactions, and `remove` takes the shortcode as
// `add` does, all its images or the one named.
TEST_F(ChannelsProcessTest, CustomEmojiReactionsAreKnownByShortcodeAndImage) {
  const auto message = tw_test::make_event(owner, 9, "hi", {{"h", kChannelId}});
  relay.seed(message);
  const std::string a = "https://e.test/party-a.gif", b = "https://e.test/party-b.gif";
  // The shortcode is passed as the caller types it, with or without colons and in any case. The
  // command is expected to bring it to the form :party:.
  auto add = [&](const std::string& emoji, const std::string& url) {
    return tw({"reactions", "add", "--event", message.id, "--emoji", emoji, "--emoji-url", url});
  };
  // The caller's own reactions on the message: (content, image) pairs.
  auto mine = [&] {
    // A multiset, not a set: a second identical reaction would otherwise disappear from the
    // comparison and the duplicate check would prove nothing.
    std::multiset<std::pair<std::string, std::string>> out;
    for (const auto& text : relay.stored()) {
      auto e = json::parse(text);
      if (e["kind"] != 7 || e["pubkey"] != agent.pubkey) continue;
      // Stays empty for a reaction without an emoji tag. In that tag, index 1 is the shortcode and
      // index 2 the image.
      std::string image;
      for (const auto& t : e["tags"])
        if (t[0] == "emoji") image = t[2];
      out.insert({e["content"], image});
    }
    return out;
  };
  using Pairs = std::multiset<std::pair<std::string, std::string>>;

  auto first = add("party", a);
  ASSERT_EQ(first.code, 0) << first.err;
  auto second = add(":Party:", b);  // the same shortcode, another image: a reaction of its own
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(json::parse(second.out)["message"], "duplicate: already reacted");
  auto again = add("party", a);  // the same image again adds nothing
  ASSERT_EQ(again.code, 0) << again.err;
  // A repeat reports the id of the reaction that already exists, so a caller gets the same usable
  // answer either way.
  EXPECT_EQ(json::parse(again.out)["event_id"], json::parse(first.out)["event_id"]);
  EXPECT_EQ(json::parse(again.out)["message"], "duplicate: already reacted");
  EXPECT_EQ(mine(), (Pairs{{":party:", a}, {":party:", b}}));

  struct Case {
    std::vector<std::string> remove;  // options after --event
    Pairs left;
    int code;
  };
  // The rows build on each other and cannot be reordered. The first removes image b, the second
  // asks for it again and fails with 4 while a stays, and the third clears what is left by the
  // shortcode alone.
  const std::vector<Case> cases = {
      {{"--emoji", "party", "--emoji-url", b}, {{":party:", a}}, 0},     // only the image named
      {{"--emoji", "party", "--emoji-url", b}, {{":party:", a}}, 4},     // gone already: not found
      {{"--emoji", ":party:"}, {}, 0},                                    // every image of the shortcode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.remove).dump());
    std::vector<std::string> args = {"reactions", "remove", "--event", message.id};
    args.insert(args.end(), c.remove.begin(), c.remove.end());
    auto r = tw(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(mine(), c.left);
  }
  // Two more images (an event made again within its second would be the one
  // deleted), then the bare shortcode removes both in one deletion.
  ASSERT_EQ(add("party", "https://e.test/party-c.gif").code, 0);
  ASSERT_EQ(add("party", "https://e.test/party-d.gif").code, 0);
  relay.clear_logs();
  auto both = tw({"reactions", "remove", "--event", message.id, "--emoji", "party"});
  ASSERT_EQ(both.code, 0) << both.err;
  // Two reactions but a single event of kind 5: the removal gathers all matching reactions instead
  // of sending one deletion for each.
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted_event()["kind"], 5);
  EXPECT_EQ(mine(), Pairs{});
}

TEST_F(ChannelsProcessTest, GifSearchAndShare) {
  // The command learns the provider and both paths from the relay's information document, so this
  // has to be in place before any gif command runs.
  relay.set_info_extras(
      R"({"supported_extensions":["tw-gif"],"gif":{"provider":"klipy","search":"/gif/search","share":"/gif/share"}})");
  json answer = {{"data", {{"data", json::array({{{"type", "gif"}, {"slug", "cat-1"}, {"title", "Cat"},
                                                  {"file", {{"md", {{"gif", {{"url", "https://cdn/cat.gif"}, {"width", 200}, {"height", 100}}}}}}}}})}}}};
  // The search answer is nested deeply, as the provider sends it, and the command flattens it to
  // the few fields printed below. The share route answers with text that is not JSON, yet the
  // command still reports success.
  relay.add_route({"POST", "/gif/search", 200, answer.dump()});
  relay.add_route({"POST", "/gif/share", 200, "whatever"});

  // The locale comes from LANG with the encoding cut off, so "de_DE.UTF-8" is sent as "de_DE".
  auto found = tw({"gifs", "search", "--query", "cats"}, std::nullopt, {{"LANG", "de_DE.UTF-8"}});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.out, R"([{"cdn_url":"https://cdn/cat.gif","slug":"cat-1","title":"Cat","width":200,"height":100}])" "\n");
  // The customer id is the SHA-256 of the secret key's bytes, a NUL and the relay's URL. It is
  // therefore the same for each search and share by this caller on this relay, and different on
  // another relay. Changing any part of this recipe changes the id.
  std::string material(agent.secret.bytes().begin(), agent.secret.bytes().end());
  material += '\0';
  material += relay.http_url();
  const std::string customer = platform::crypto::sha256_hex(material);
  EXPECT_EQ(bodies("/gif/search"), (std::vector<json>{{{"customer_id", customer}, {"locale", "de_DE"}, {"query", "cats"}}}));

  // An empty --locale is an explicit choice and is sent as such, not replaced from the
  // environment. Without --query an empty query is sent.
  auto trending = tw({"gifs", "search", "--locale", ""});
  ASSERT_EQ(trending.code, 0) << trending.err;
  EXPECT_EQ(bodies("/gif/search").back(), (json{{"customer_id", customer}, {"locale", ""}, {"query", ""}}));

  auto shared = tw({"gifs", "share", "--slug", "cat-1"});
  EXPECT_EQ(shared.out, R"({"accepted":true})" "\n");
  EXPECT_EQ(bodies("/gif/share"), (std::vector<json>{{{"customer_id", customer}, {"slug", "cat-1"}}}));

  // Only the share path is bad and the command is a search. It fails all the same, because the
  // descriptor is checked as a whole before any of its paths is used.
  relay.set_info_extras(R"({"supported_extensions":["tw-gif"],"gif":{"provider":"klipy","search":"/gif/search","share":"/../x"}})");
  relay.clear_logs();
  auto unsafe = tw({"gifs", "search"});
  expect_error(unsafe, 4, R"(relay gif descriptor share path is not a safe relay-relative path: "/../x")");
  EXPECT_TRUE(bodies("/gif/search").empty());
}

// ------------------------------------------------------------------ upload and media

TEST_F(ChannelsProcessTest, UploadAndMediaGet) {
  // The explicit length of 33 is needed because the literal contains NUL bytes. Built without it,
  // the string would end at the first of them.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  auto path = write_file("dot.png", png);
  auto up = tw({"upload", "file", "--file", path.string()});
  ASSERT_EQ(up.code, 0) << up.err;
  const std::string hash = platform::crypto::sha256_hex(png);
  // Unlike the one-line answers of other commands, this descriptor is indented and begins with the
  // url, which is why the raw text is checked before it is parsed.
  EXPECT_TRUE(up.out.starts_with("{\n  \"url\": \"")) << up.out;
  auto d = json::parse(up.out);
  EXPECT_EQ(d["sha256"], hash);
  EXPECT_EQ(d["size"], png.size());
  EXPECT_EQ(d["type"], "image/png");

  auto out = tw({"media", "get", hash});
  ASSERT_EQ(out.code, 0) << out.err;
  // Media bytes go to stdout exactly as stored, with no newline added, since one extra byte would
  // spoil a redirected file.
  EXPECT_EQ(out.out, png);
  // A media path with an extension is accepted in place of the bare hash, and "-" as output means
  // stdout.
  auto dash = tw({"media", "get", "/media/" + hash + ".png", "--output", "-"});
  EXPECT_EQ(dash.out, png);

  auto target = dir_ / "copy.png";
  // The target already exists with other content, so the download has to replace it whole and not
  // append to it or refuse.
  write_file("copy.png", "old content");
  auto to_file = tw({"media", "get", hash, "-o", target.string()});
  ASSERT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), png);
  // Looks for leftovers with "tmp" in their name beside the target, as a download written to a
  // temporary file and then renamed would leave if it were not tidied up.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().find("tmp") != std::string::npos) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty());

  auto nowhere = tw({"media", "get", hash, "-o", (dir_ / "missing/x.png").string()});
  EXPECT_EQ(nowhere.code, 4);
  EXPECT_TRUE(nowhere.error()["message"].get<std::string>().starts_with("could not write " + (dir_ / "missing/x.png").string() + ": "));
  relay.clear_logs();
  // The hash must be in lower case. The upper-case form is turned down before any request, with
  // exit code 1, while the well-formed but unknown hash below is asked for and exits with 2.
  expect_error(tw({"media", "get", platform::utf8::to_ascii_upper(hash)}), 1,
               "media input must be sha256, sha256.ext, or sha256.thumb.jpg");
  EXPECT_TRUE(relay.requests().empty());
  auto missing = tw({"media", "get", std::string(64, 'a')});
  EXPECT_EQ(missing.code, 2);
}

}  // namespace

namespace {

// What a relay answers is read within bounds: an answer nested far deeper
// than any message (here 100,000 levels, far under the body limit) is the
// reader's error (which `send` words as its lookup's failure), and an error
// body is echoed only as a bounded excerpt.
TEST_F(ChannelsProcessTest, DeepAnswersAndHugeErrorBodiesOfMessagesSend) {
  const std::string channel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
  const tw_test::KeyPair alice = tw_test::seeded_keys(41);
  seed(owner, 39000, {{"d", channel}, {"name", "general"}});
  // Alice must be a member and have a profile name, or "@alice" would have nothing to resolve to
  // and the lookups under test might not be reached.
  seed(owner, 39002, {{"d", channel}, {"p", agent.pubkey}, {"p", alice.pubkey}});
  seed(alice, 0, {}, R"({"display_name":"alice"})");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> send = {"messages", "send", "--channel", channel, "--content", "hi @alice"};

  struct Case {
    const char* what;
    std::uint16_t kind;
    std::string message;
  };
  // The kind in each row picks which of the lookups behind `send` gets the deep answer, and the
  // message tells which one failed. All other lookups are answered normally.
  const Case cases[] = {
      {"member profiles", 0, "could not load member profiles for mention resolution"},
      {"channel recipients", 39002, "could not load channel membership for mention preflight"},
  };
  for (const auto& c : cases) {
    relay.clear_faults();
    // The outer brackets make the body an array with one element, so it starts like a normal list
    // of events and the trouble lies only in its depth.
    relay.add_fault({.method = "POST", .path = "/query", .times = 5, .status = 200, .body = "[" + deep + "]",
                     .query_kind = c.kind});
    auto r = tw(send);
    EXPECT_EQ(r.code, 4) << c.what << ": " << r.err.substr(0, 300);
    ASSERT_FALSE(r.err.empty()) << c.what;
    EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with(c.message)) << c.what << ": " << r.err;
  }

  // A 30 MB error body: its message is a bounded excerpt with the full length.
  relay.clear_faults();
  // 15,000,000 opening and as many closing brackets make the 30,000,000 bytes that the message
  // must state.
  const std::string huge = std::string(15'000'000, '[') + std::string(15'000'000, ']');
  relay.add_fault({.method = "POST", .path = "/query", .times = 5, .status = 500, .body = huge});
  auto r = tw({"channels", "list"});
  EXPECT_EQ(r.code, 2);
  // Allows up to 64 KiB of stderr for a body of 30 MB, so the check holds for any reasonable
  // excerpt size but not for an echo of the body.
  EXPECT_LT(r.err.size(), 64u * 1024) << r.err.substr(0, 300);
  ASSERT_FALSE(r.err.empty());
  const std::string message = r.error()["message"];
  EXPECT_TRUE(message.starts_with("relay error 500: [[[")) << message.substr(0, 100);
  // The failure text shows the last 100 characters. The min keeps the start position from going
  // below zero for a shorter message, which would make substr throw.
  EXPECT_TRUE(message.ends_with("(30000000 bytes in all)")) << message.substr(message.size() - std::min<std::size_t>(message.size(), 100));
}

// One stored event whose content holds a lone surrogate escape (valid JSON
// that signers sign and relays keep) does not hide the channel's other
// messages: `messages get` lists all three, the lone escape read as U+FFFD.
TEST_F(ChannelsProcessTest, AnEventWithALoneSurrogateDoesNotHideItsChannel) {
  const std::string channel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
  const tw_test::KeyPair alice = tw_test::seeded_keys(41);
  // The answer is put together as text because the escape has to reach the command unparsed.
  // Loading it into a JSON value and writing it out again would reject or change it.
  std::string answer = "[";
  for (int i = 0; i < 3; ++i) {
    const auto ev = tw_test::make_event(alice, 9, "message " + std::to_string(i), {{"h", channel}}, 1700000000 + i);
    std::string text = nostr::to_json(ev);
    if (i == 1) {
      const std::string content = "\"content\":\"message 1\"";
      text.replace(text.find(content), content.size(), R"("content":"odd \ud83d one")");
    }
    answer += (i > 0 ? "," : "") + text;
  }
  answer += "]";
  relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = answer});
  auto r = tw({"messages", "get", "--channel", channel});
  ASSERT_EQ(r.code, 0) << r.err;
  const json rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0]["content"], "message 0");
  // The bytes EF BF BD are U+FFFD in UTF-8. The words around it are unchanged, so only the lone
  // half was replaced and not the whole content.
  EXPECT_EQ(rows[1]["content"], "odd \xEF\xBF\xBD one");
  EXPECT_EQ(rows[2]["content"], "message 2");
}

}  // namespace
