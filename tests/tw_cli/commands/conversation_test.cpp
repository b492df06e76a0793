// Reading, edits, deletions, votes, diffs, direct messages, reactions and the
// feed against the loopback fake relay: the filters sent, the events
// published and the lines printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "../test_util.hpp"
#include "nostr/nip19.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/cli.hpp"
#include "tw_cli/commands/dms.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/feed.hpp"
#include "tw_cli/commands/messages.hpp"
#include "tw_cli/commands/reactions.hpp"

using nlohmann::json;
using tw_cli::CliError;
using tw_cli::OutputFormat;
using tw_cli::client::TwClient;
using namespace std::chrono_literals;
namespace msg = tw_cli::commands::messages;

namespace {

const std::string kChannel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
// The same UUID as `kChannel` in upper case. Tests pass this form in and expect the lower-case one
// in filters and tags.
const std::string kUpperChannel = "8F14E45F-CEEA-467F-A0E6-A3B2C4D5E6F7";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

// Goes through vectors on purpose. Written directly as a braced list, tags of two strings such as
// `{{"h", x}, {"e", y}}` would be read by nlohmann::json as an object with the members `h` and
// `e`; a vector of vectors gives arrays.
json tag_list(std::vector<std::vector<std::string>> tags) { return json(tags); }

using tw_cli_test::upper;

// What one command left behind: its result and the text it printed. Commands here print first and
// then may still fail, so a test often needs both.
struct Outcome {
  std::expected<void, CliError> result;
  std::string out;
  // Empty for a success, so comparing it with an expected error text also fails when the command
  // wrongly succeeded.
  std::string detail() const { return result ? std::string() : result.error().detail(); }
};

// Calls the command functions inside the test process, with a real client that talks to the fake
// relay. The usual pattern is to seed or script the relay, call `run()`, and then look at the
// request log through `filter()`, `queries()` or `published()`.
class ConversationTest : public testing::Test {
 protected:
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::KeyPair alice = tw_test::seeded_keys(41);
  tw_test::KeyPair bob = tw_test::seeded_keys(42);
  // Must stay below `owner` and `agent`: members are initialised in the order of their
  // declaration, and the attestation is made from those two.
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "");

  TwClient client() {
    tw_cli::client::ClientSettings s;
    s.timeout = 10s;
    s.connect_timeout = 2s;
    // Replaces the client's waiting by nothing, so that a pause between attempts costs the test no
    // time.
    s.sleeper = [](std::chrono::milliseconds) {};
    auto c = TwClient::create(relay.http_url(), agent.secret, att.tag, att.json, s);
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return a client.
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  template <class F>
  Outcome run(F&& f) {
    // Clearing the log first means that the helpers below show the last run alone. Seeded events,
    // routes and faults stay, so consecutive runs in one test can build on each other.
    relay.clear_logs();
    auto c = client();
    testing::internal::CaptureStdout();
    // The command has to finish before the captured output is fetched, hence the separate variable
    // for its result. The capture covers this call and not the making of the client.
    std::expected<void, CliError> r = f(c);
    return {r, testing::internal::GetCapturedStdout()};
  }

  // The filters of every /query request, one list per request.
  std::vector<json> queries() const {
    std::vector<json> out;
    for (const auto& r : relay.requests())
      if (r.path() == "/query") out.push_back(json::parse(r.body));
    return out;
  }
  // The only filter of the only query.
  json filter() const {
    auto q = queries();
    EXPECT_EQ(q.size(), 1u);
    // Returning null keeps the indexing below in range when the count is wrong. The caller's
    // comparison then fails as well, next to the failed count.
    if (q.size() != 1 || q[0].size() != 1) return nullptr;
    return q[0][0];
  }
  json published() const {
    // Gives the first event that was posted, or null when none was, which the tests use to show
    // that a command stopped before publishing.
    for (const auto& r : relay.requests())
      if (r.path() == "/events") return json::parse(r.body);
    return nullptr;
  }
  json tags_without_auth() const {
    // The attestation's tag is expected last and then removed, so the tests can list the command's
    // own tags alone. It needs a run that has published something.
    json tags = published()["tags"];
    EXPECT_EQ(tags.back(), json(att.tag));
    tags.erase(tags.size() - 1);
    return tags;
  }

  nostr::Event message(const tw_test::KeyPair& who, std::string content, std::uint64_t at, nostr::Tags tags = {}) {
    // The channel tag goes in front of the caller's tags. A test can therefore add an `e` tag and
    // still have a message that belongs to `kChannel`.
    tags.insert(tags.begin(), {"h", kChannel});
    return tw_test::make_event(who, 9, std::move(content), std::move(tags), at);
  }
};

// ------------------------------------------------------------ reading

TEST_F(ConversationTest, GetFilters) {
  const json kinds = {9, 40002, 40008, 45001, 45003};
  struct Case {
    msg::GetParams params;
    json want;
  };
  // The limit is 50 when left out, at most 200, and 0 stays 0. In the list of kinds the pieces are
  // trimmed, `+1984` is read as 1984, and what is empty, no number or too large is skipped. When
  // nothing usable remains, as with `x, ,`, the default kinds are used instead of an empty list.
  // `before` is sent as `until`, and times may be negative.
  std::vector<Case> cases = {
      {{kUpperChannel}, {{"#h", {kChannel}}, {"kinds", kinds}, {"limit", 50}}},
      {{kChannel, 1000u}, {{"#h", {kChannel}}, {"kinds", kinds}, {"limit", 200}}},
      {{kChannel, 0u}, {{"#h", {kChannel}}, {"kinds", kinds}, {"limit", 0}}},
      {{kChannel, {}, {}, {}, " 1, x,,+1984,99999999999999999999999"}, {{"#h", {kChannel}}, {"kinds", {1, 1984}}, {"limit", 50}}},
      {{kChannel, {}, {}, {}, "x, ,"}, {{"#h", {kChannel}}, {"kinds", kinds}, {"limit", 50}}},
      {{kChannel, 7u, 1700000000, -5}, {{"#h", {kChannel}}, {"kinds", kinds}, {"limit", 7}, {"until", 1700000000}, {"since", -5}}},
  };
  relay.add_route({"POST", "/query", 200, "[]"});
  for (const auto& c : cases) {
    auto r = run([&](TwClient& cl) { return msg::cmd_get_messages(cl, c.params, OutputFormat::Json); });
    ASSERT_TRUE(r.result) << r.detail();
    EXPECT_EQ(filter(), c.want);
    EXPECT_EQ(r.out, "[]\n");
  }
  // `run()` has cleared the log, so the empty log below belongs to this call: the UUID is checked
  // before the query is sent.
  auto bad = run([&](TwClient& cl) { return msg::cmd_get_messages(cl, {"nope"}, OutputFormat::Json); });
  EXPECT_EQ(bad.detail(), "invalid UUID: nope");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ConversationTest, ListingsPrintOldestFirstAndCompactRows) {
  auto late = message(alice, "late", 30), early = message(bob, "early", 10), mid = message(alice, "mid", 20);
  auto j = [](const nostr::Event& e) { return json::parse(nostr::to_json(e)); };
  // The answer is deliberately out of order, with the times 30, 10, none and 20. The listing has
  // to sort it to none, 10, 20, 30.
  relay.add_route({"POST", "/query", 200,
                   json::array({j(late), j(early), json{{"content", "no time"}, {"id", "x"}}, j(mid)}).dump()});
  auto full = run([&](TwClient& cl) { return msg::cmd_get_messages(cl, {kChannel}, OutputFormat::Json); });
  ASSERT_TRUE(full.result) << full.detail();
  auto rows = json::parse(full.out);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["content"], "no time");  // no time counts as 0
  // The relay sent only `content` and `id`. The other fields are filled with neutral values, but
  // no `sig` is invented, and the row of a complete event keeps its own.
  EXPECT_EQ(rows[0], json::parse(R"({"content":"no time","created_at":0,"id":"x","kind":0,"pubkey":"","tags":[]})"));
  EXPECT_EQ(rows[1]["content"], "early");
  EXPECT_EQ(rows[3]["content"], "late");
  EXPECT_EQ(rows[1]["sig"], early.sig);

  relay.add_route({"POST", "/query", 200, json::array({j(early)}).dump()});
  auto compact = run([&](TwClient& cl) { return msg::cmd_get_messages(cl, {kChannel}, OutputFormat::Compact); });
  // The compact form keeps content, time and id. The comparison is of text, so the key order and
  // the closing line end count too.
  EXPECT_EQ(compact.out, R"([{"content":"early","created_at":10,"id":")" + early.id + "\"}]\n");

  // An answer that is no array of events is a failure, not an empty listing.
  relay.add_route({"POST", "/query", 200, R"({"events":[]})"});
  auto broken = run([&](TwClient& cl) { return msg::cmd_get_messages(cl, {kChannel}, OutputFormat::Json); });
  ASSERT_FALSE(broken.result);
  EXPECT_EQ(broken.result.error().exit_code(), 4);
  EXPECT_TRUE(broken.detail().starts_with("failed to parse relay response: ")) << broken.detail();
  EXPECT_EQ(broken.out, "");
}

TEST_F(ConversationTest, SearchFiltersAndAuthors) {
  const json kinds = {9, 40002, 45001, 45003};
  const std::string npub = nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(alice.pubkey));
  struct Case {
    msg::SearchParams params;
    json want;
  };
  // The limit is 20 when left out and at most 100. An empty query is still a query and is sent as
  // `search`. The author may have blanks around it, the wide U+3000 included, and may be
  // upper-case hex or an npub; both end up as the lower-case hex key in `authors`.
  std::vector<Case> cases = {
      {{"checkout"}, {{"kinds", kinds}, {"limit", 20}, {"search", "checkout"}}},
      {{"", {}, {}, 500u}, {{"kinds", kinds}, {"limit", 100}, {"search", ""}}},
      {{{}, "  " + upper(alice.pubkey) + "\u3000", 5}, {{"authors", {alice.pubkey}}, {"kinds", kinds}, {"limit", 20}, {"since", 5}}},
      {{"q", npub, {}, 3u}, {{"authors", {alice.pubkey}}, {"kinds", kinds}, {"limit", 3}, {"search", "q"}}},
  };
  for (const auto& c : cases) {
    auto r = run([&](TwClient& cl) { return msg::cmd_search(cl, c.params, OutputFormat::Json); });
    ASSERT_TRUE(r.result) << r.detail();
    EXPECT_EQ(filter(), c.want);
  }
  // An empty query text was accepted above; what is refused here is giving neither a query nor an
  // author.
  auto none = run([&](TwClient& cl) { return msg::cmd_search(cl, {}, OutputFormat::Json); });
  EXPECT_EQ(none.detail(), "at least one of --query or --author is required");
  auto bad_npub = run([&](TwClient& cl) { return msg::cmd_search(cl, {{}, "npub1xyz"}, OutputFormat::Json); });
  EXPECT_EQ(bad_npub.detail(), "invalid npub: npub1xyz");
  EXPECT_TRUE(relay.requests().empty());

  // A 63-character hex text is a display name: a profile search that finds nobody.
  auto short_hex = run([&](TwClient& cl) { return msg::cmd_search(cl, {{}, alice.pubkey.substr(1)}, OutputFormat::Json); });
  EXPECT_EQ(short_hex.detail(), "no user found with name '" + alice.pubkey.substr(1) + "': pass a hex pubkey or npub instead");
  EXPECT_EQ(filter(), (json{{"kinds", {0}}, {"limit", 100}, {"search", alice.pubkey.substr(1)}}));
}

TEST_F(ConversationTest, SearchByDisplayNameAndOrder) {
  // A profile is an event of kind 0 whose content is itself JSON text, so the object is dumped
  // into a string first.
  auto profile = [&](const tw_test::KeyPair& k, json content) { relay.seed(tw_test::make_event(k, 0, content.dump())); };
  profile(alice, {{"display_name", "Ada"}});
  relay.seed(message(alice, "one", 10));
  relay.seed(message(alice, "two", 20));
  relay.seed(message(bob, "other", 15));
  // The blanks are trimmed and the letter case is ignored: ` ada ` finds the display name `Ada`.
  auto one = run([&](TwClient& cl) { return msg::cmd_search(cl, {{}, " ada "}, OutputFormat::Compact); });
  ASSERT_TRUE(one.result) << one.detail();
  // The name search, then the author's messages read whole: a page, and the
  // page below it that brings nothing new.
  auto q = queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], json::parse(R"([{"kinds":[0],"limit":100,"search":"ada"}])"));
  EXPECT_EQ(q[1][0]["authors"], json({alice.pubkey}));
  auto rows = json::parse(one.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["content"], "two");

  // The same name in another letter case: ambiguous, both listed by pubkey.
  profile(bob, {{"name", "ADA"}, {"display_name", ""}});
  // Bob's display name is empty, so his `name` takes its place, both for the match and in the
  // error. The message shows the names as their profiles write them and quotes the wanted one as
  // typed.
  auto two = run([&](TwClient& cl) { return msg::cmd_search(cl, {{}, "Ada"}, OutputFormat::Json); });
  // Which of the two generated keys sorts first is not written down anywhere, so the expected
  // order is worked out here.
  const bool alice_first = alice.pubkey < bob.pubkey;
  const std::string a = "Ada (" + alice.pubkey + ")", b = "ADA (" + bob.pubkey + ")";
  EXPECT_EQ(two.detail(), "name 'Ada' is ambiguous: matches: " + (alice_first ? a + ", " + b : b + ", " + a) +
                              ". Pass a pubkey instead");
  // The name search is the whole exchange: with an ambiguous name no messages are read.
  EXPECT_EQ(queries().size(), 1u);

  std::vector<std::string> twins;
  // Seven profiles with one name. The message lists the five with the lowest pubkeys and counts
  // the others, 7 - 5 = 2.
  for (std::uint8_t i = 0; i < 7; ++i) {
    auto k = tw_test::seeded_keys(static_cast<std::uint8_t>(60 + i));
    profile(k, {{"display_name", "twin"}});
    twins.push_back(k.pubkey);
  }
  std::sort(twins.begin(), twins.end());
  std::string listed;
  for (std::size_t i = 0; i < 5; ++i) listed += (i ? ", " : "") + std::string("twin (") + twins[i] + ")";
  auto seven = run([&](TwClient& cl) { return msg::cmd_search(cl, {{}, "twin"}, OutputFormat::Json); });
  EXPECT_EQ(seven.detail(), "name 'twin' is ambiguous: matches: " + listed + ", \u2026 and 2 more. Pass a pubkey instead");

  // An author-only search prints newest first; with a query the relay's order stays.
  auto at = [&](std::string content, std::uint64_t t) { return json::parse(nostr::to_json(message(alice, content, t))); };
  // The times are 10, 30, none and 20. By author alone the rows come out as 30, 20, 10 and then
  // the one without a time. This route gives the same page to every query, so a further page
  // brings nothing new and the rows are still printed once.
  relay.add_route({"POST", "/query", 200, json::array({at("b", 10), at("c", 30), json{{"content", "x"}}, at("a", 20)}).dump()});
  auto by_author = run([&](TwClient& cl) { return msg::cmd_search(cl, {{}, alice.pubkey}, OutputFormat::Compact); });
  std::vector<std::string> order;
  for (const auto& r : json::parse(by_author.out)) order.push_back(r["content"]);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "x"}));
  // With a query the order of the answer carries the relay's ranking, so it must not be sorted by
  // time.
  auto by_query = run([&](TwClient& cl) { return msg::cmd_search(cl, {"q", alice.pubkey}, OutputFormat::Compact); });
  order.clear();
  for (const auto& r : json::parse(by_query.out)) order.push_back(r["content"]);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "x", "a"}));
}

TEST_F(ConversationTest, ThreadOfAReply) {
  auto root = message(bob, "root", 10);
  // The marked `e` tag is what leads from the selected reply to its root, and from there to the
  // rest of the thread.
  auto reply = message(alice, "reply", 20, {{"e", root.id, "", "reply"}});
  auto edit = tw_test::make_event(alice, 40003, "edited", {{"h", kChannel}, {"e", root.id}}, 30);
  auto elsewhere = tw_test::make_event(bob, 9, "x", {{"h", kOther}}, 5);
  // The letter `h` stands here as the value of a `t` tag. The search for a channel has to look at
  // tag names, so this event counts as having none.
  auto no_h = tw_test::make_event(bob, 9, "x", {{"t", "h"}}, 5);
  for (const auto* e : {&root, &reply, &edit, &elsewhere, &no_h}) relay.seed(*e);

  // Channel and event are given in upper case, and the limit of 1000 is above what is sent: the
  // thread filter below asks for 500.
  msg::ThreadParams by_event{kUpperChannel, upper(reply.id), std::nullopt, 1000u, 3u};
  auto r = run([&](TwClient& cl) { return msg::cmd_get_thread(cl, by_event, OutputFormat::Compact); });
  ASSERT_TRUE(r.result) << r.detail();
  // The selected event, then each thread filter read until a page brings
  // nothing new (the one wanted root: its page, then one asked past it).
  auto q = queries();
  // One lookup of the event and two queries for each of the two thread filters. Indexes 1 and 3
  // are the first pages; 2 and 4 are the requests past them, which bring nothing new and end the
  // reading.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], json::parse(R"([{"ids":[")" + reply.id + R"("],"limit":1}])"));
  EXPECT_EQ(q[1], (json{{{"#e", {root.id}}, {"#h", {kChannel}}, {"depth_limit", 3}, {"kinds", {9, 40002, 40003, 40008, 45003}}, {"limit", 500}}}));
  EXPECT_EQ(q[3], (json{{{"#h", {kChannel}}, {"ids", {root.id}}, {"limit", 1}}}));
  std::vector<std::string> order;
  for (const auto& row : json::parse(r.out)) order.push_back(row["content"]);
  EXPECT_EQ(order, (std::vector<std::string>{"root", "reply", "edited"}));

  const std::string link = "tarnwick://message?channel=" + kChannel + "&id=" + reply.id;
  struct Case {
    msg::ThreadParams params;
    std::string error;  // empty: printed
  };
  // A link can carry its own thread root, which must agree with the root found from the event;
  // naming the reply as the root is an error. The id of 64 times `f` is well formed, so it passes
  // the check of its shape and is not found on the relay.
  std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, link + "&thread=" + root.id}, ""},
      {{std::nullopt, std::nullopt, link + "&thread=" + reply.id},
       "Tarnwick message link thread root does not match the selected message"},
      {{kChannel, std::nullopt, std::nullopt}, "messages thread requires either --link or both --channel and --event"},
      {{"nope", reply.id}, "invalid UUID: "},
      {{kChannel, "abc"}, "must be a 64-character hex string: abc"},
      {{kChannel, elsewhere.id}, "event " + elsewhere.id + " does not belong to channel " + kChannel},
      {{kChannel, no_h.id}, "event " + no_h.id + " has no h-tag: cannot determine channel"},
      {{kChannel, std::string(64, 'f')}, "event " + std::string(64, 'f') + " not found"},
  };
  for (const auto& c : cases) {
    auto t = run([&](TwClient& cl) { return msg::cmd_get_thread(cl, c.params, OutputFormat::Json); });
    if (c.error.empty()) {
      ASSERT_TRUE(t.result) << t.detail();
      EXPECT_EQ(json::parse(t.out).size(), 3u);
      // The channel came from the link here and has to end up in the filters as it does from
      // `--channel`. The index 3 relies on the order of queries shown above.
      EXPECT_EQ(queries()[3][0]["#h"], json({kChannel}));  // the root's own filter
    } else {
      EXPECT_TRUE(t.detail().starts_with(c.error)) << t.detail();
    }
  }
}

// Every listing fails on an answer that is not a JSON array of events, instead
// of printing an empty listing. The thread's own lookup of the event goes
// through; its listing query (the one with kinds) gets the bad answer.
TEST_F(ConversationTest, ListingsRefuseAnAnswerThatIsNoArray) {
  namespace feed = tw_cli::commands::feed;
  auto root = message(bob, "root", 10);
  relay.seed(root);
  using Command = std::function<std::expected<void, CliError>(TwClient&)>;
  struct Case {
    const char* name;
    Command command;
    // Restricts the fault to queries that ask for this kind. Without it the thread command would
    // already fail at its lookup by id, and its listing would not be tested.
    std::optional<std::uint16_t> query_kind;
  };
  const std::vector<Case> cases = {
      {"get", [&](TwClient& cl) { return msg::cmd_get_messages(cl, {kChannel}, OutputFormat::Json); }, std::nullopt},
      {"search", [&](TwClient& cl) { return msg::cmd_search(cl, {"checkout"}, OutputFormat::Json); }, std::nullopt},
      {"search by author", [&](TwClient& cl) { return msg::cmd_search(cl, {{}, alice.pubkey}, OutputFormat::Compact); },
       std::nullopt},
      {"thread",
       [&](TwClient& cl) {
         return msg::cmd_get_thread(cl, msg::ThreadParams{kChannel, root.id, std::nullopt}, OutputFormat::Json);
       },
       std::uint16_t{9}},
      {"feed", [&](TwClient& cl) { return feed::cmd_get_feed(cl, {}, OutputFormat::Json); }, std::nullopt},
  };
  // Three ways to be no array: an object, a valid JSON null and text that is no JSON. The null
  // matters because it could easily pass for an empty listing.
  for (const char* body : {R"({"events":[]})", "null", "not json"}) {
    for (const auto& c : cases) {
      // A fault that the previous case did not use up must not answer this one.
      relay.clear_faults();
      relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = body, .query_kind = c.query_kind});
      auto r = run(c.command);
      ASSERT_FALSE(r.result) << c.name << " " << body << ": " << r.out;
      EXPECT_EQ(r.result.error().exit_code(), 4) << c.name;
      EXPECT_TRUE(r.detail().starts_with("failed to parse relay response: ")) << c.name << ": " << r.detail();
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

TEST(ChannelOfEventTest, FirstHTag) {
  const std::string id(64, 'a');
  auto of = [&](json event) {
    auto r = msg::channel_id_from_event(id, event);
    // Folds success and failure into one string, so a case can be compared with either a channel
    // id or an error text.
    return r ? r->to_string() : r.error().detail();
  };
  EXPECT_EQ(of(json::object()), "event missing 'tags' field");
  // The empty tag in front must be stepped over without reading its first element. Of the two `h`
  // tags the first decides, and its UUID comes back in lower case.
  EXPECT_EQ(of({{"tags", json::array({json::array(), {"h", kUpperChannel}, {"h", kOther}})}}), kChannel);
  // The first `h` tag decides even when it has no value; the valid one behind it is not used
  // instead.
  EXPECT_EQ(of({{"tags", json::array({{"h"}, {"h", kChannel}})}}), "event " + id + " has no h-tag: cannot determine channel");
  EXPECT_EQ(of({{"tags", json::array({{"h", "general"}})}}), "event h-tag is not a valid UUID: general");
}

// ------------------------------------------------------------ writes

TEST_F(ConversationTest, EditDeleteAndVoteTags) {
  // The channel in the stored event is upper-case, while the published tags below have it in lower
  // case. The id is thus normalised when it is read from an event and not just when it comes from
  // the command line.
  auto post = tw_test::make_event(bob, 45001, "post", {{"h", kUpperChannel}}, 10);
  relay.seed(post);
  const auto uuid = *platform::uuid::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

  // 65536 bytes is the largest content allowed, and one byte more is refused. That check comes
  // before the lookup of the message, as the empty log after the second run shows.
  auto exact = run([&](TwClient& cl) { return msg::cmd_edit_message(cl, {upper(post.id), std::string(65536, 'e')}); });
  ASSERT_TRUE(exact.result) << exact.detail();
  // The edit takes no channel argument, so the target is fetched by its id and the channel read
  // from its `h` tag.
  EXPECT_EQ(filter(), json::parse(R"({"ids":[")" + post.id + R"("],"limit":1})"));
  EXPECT_EQ(published()["kind"], 40003);
  EXPECT_EQ(tags_without_auth(), tag_list({{"h", kChannel}, {"e", post.id}}));
  EXPECT_EQ(exact.out, R"({"accepted":true,"event_id":")" + published()["id"].get<std::string>() + R"(","message":""})" "\n");
  auto over = run([&](TwClient& cl) { return msg::cmd_edit_message(cl, {post.id, std::string(65537, 'e')}); });
  EXPECT_EQ(over.detail(), "content exceeds maximum size (65537 > 65536 bytes)");
  EXPECT_TRUE(relay.requests().empty());

  struct Case {
    msg::DeleteParams params;
    std::vector<std::vector<std::string>> tags;
  };
  // With everything given, the optional tags follow the two fixed ones in the order action id,
  // reason code, public reason. Those not given are left out, not sent empty.
  std::vector<Case> deletes = {
      {{post.id, uuid, "spam", "Removed for spam"},
       {{"h", kChannel}, {"e", post.id}, {"action_id", uuid.to_string()}, {"reason_code", "spam"}, {"public_reason", "Removed for spam"}}},
      {{post.id}, {{"h", kChannel}, {"e", post.id}}},
  };
  for (const auto& c : deletes) {
    auto d = run([&](TwClient& cl) { return msg::cmd_delete_message(cl, c.params); });
    ASSERT_TRUE(d.result) << d.detail();
    EXPECT_EQ(published()["kind"], 9005);
    EXPECT_EQ(published()["content"], "");
    EXPECT_EQ(tags_without_auth(), tag_list(c.tags));
  }

  // The direction is compared exactly, without trimming or folding the case, and before the target
  // is looked up, so no request is sent.
  for (std::string direction : {"Up", " up", ""}) {
    auto v = run([&](TwClient& cl) { return msg::cmd_vote_on_post(cl, {post.id, direction}); });
    EXPECT_EQ(v.detail(), "--direction must be 'up' or 'down' (got: " + direction + ")");
    EXPECT_TRUE(relay.requests().empty());
  }
  auto down = run([&](TwClient& cl) { return msg::cmd_vote_on_post(cl, {post.id, "down"}); });
  ASSERT_TRUE(down.result) << down.detail();
  EXPECT_EQ(published()["kind"], 45002);
  EXPECT_EQ(published()["content"], "-");
  EXPECT_EQ(tags_without_auth(), tag_list({{"h", kChannel}, {"e", post.id}}));

  // A target without an "h" tag: nothing is published.
  auto note = tw_test::make_event(bob, 1, "note", {}, 10);
  relay.seed(note);
  // Here the lookup does reach the relay, so the log is not empty. What must not follow is the
  // write, since its `h` tag would have no value.
  auto orphan = run([&](TwClient& cl) { return msg::cmd_edit_message(cl, {note.id, "x"}); });
  EXPECT_EQ(orphan.detail(), "event " + note.id + " has no h-tag: cannot determine channel");
  EXPECT_TRUE(published().is_null());

  // A refused write prints the answer, then fails.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: not yours"});
  auto refused = run([&](TwClient& cl) { return msg::cmd_vote_on_post(cl, {post.id, "up"}); });
  EXPECT_EQ(refused.detail(), "relay rejected event: blocked: not yours");
  EXPECT_EQ(refused.result.error().exit_code(), 4);
  // The answer is on stdout although the command failed: it is printed first and judged
  // afterwards.
  EXPECT_TRUE(refused.out.starts_with(R"({"accepted":false,)")) << refused.out;
}

TEST_F(ConversationTest, SendDiffTags) {
  auto root = message(bob, "root", 10);
  auto reply = message(alice, "reply", 20, {{"e", root.id, "", "reply"}});
  relay.seed(root);
  relay.seed(reply);
  // The smallest set of fields with which a diff is sent. Each case starts from a fresh copy and
  // changes the fields it is about.
  auto params = [&] {
    msg::SendDiffParams p;
    p.channel = kUpperChannel;
    p.diff = "@@ -1 +1 @@\n-a\n+b\n";
    p.repo = "https://example.org/acme/repo";
    p.commit = "abcdef1";
    return p;
  };
  auto full = params();
  full.file = "docs/README.md";
  full.parent_commit = "1234567";
  full.source_branch = "feature";
  full.target_branch = "main";
  full.pr = 7;
  full.description = "Fix typo";
  full.reply_to = reply.id;
  auto r = run([&](TwClient& cl) { return msg::cmd_send_diff_message(cl, full); });
  ASSERT_TRUE(r.result) << r.detail();
  EXPECT_EQ(published()["kind"], 40008);
  EXPECT_EQ(published()["content"], full.diff);
  // The target is itself a reply, so two `e` tags go out: the thread's root and the event
  // answered. The language `markdown` comes from the ending of `docs/README.md`, as no language
  // was given, and both branches share one tag.
  EXPECT_EQ(tags_without_auth(),
            tag_list({{"h", kChannel}, {"repo", full.repo}, {"commit", "abcdef1"}, {"file", "docs/README.md"},
                  {"parent-commit", "1234567"}, {"branch", "feature", "main"}, {"pr", "7"}, {"l", "markdown"},
                  {"description", "Fix typo"}, {"alt", "Diff: docs/README.md: Fix typo"},
                  {"e", root.id, "", "root"}, {"e", reply.id, "", "reply"}}));

  struct LangCase {
    std::optional<std::string> file, lang, description;
    std::optional<std::string> l;
    std::string alt;
  };
  // A file name without a known ending gives no `l` tag, and a given language wins over the ending
  // of `a.md`. The description appears in `alt` together with a file name; without a file, `alt`
  // stays `Diff`.
  std::vector<LangCase> langs = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Diff"},
      {"Dockerfile", std::nullopt, std::nullopt, std::nullopt, "Diff: Dockerfile"},
      {"a.md", "text", std::nullopt, "text", "Diff: a.md"},
      {std::nullopt, "rust", "why", "rust", "Diff"},
  };
  for (const auto& c : langs) {
    auto p = params();
    p.file = c.file;
    p.lang = c.lang;
    p.description = c.description;
    p.reply_to = root.id;
    ASSERT_TRUE(run([&](TwClient& cl) { return msg::cmd_send_diff_message(cl, p); }).result);
    // Null stands for a tag that was not sent, which keeps it apart from a tag with an empty
    // value.
    json l = nullptr, alt = nullptr, e = json::array();
    for (const auto& t : json(published()["tags"])) {
      if (t[0] == "l") l = t[1];
      if (t[0] == "alt") alt = t[1];
      if (t[0] == "e") e.push_back(t);
    }
    EXPECT_EQ(l, c.l ? json(*c.l) : json(nullptr)) << c.alt;
    EXPECT_EQ(alt, c.alt);
    // When the target is the root there is one `e` tag, marked `reply`, and no separate `root` tag
    // that would name the same event twice.
    EXPECT_EQ(e, json::array({{"e", root.id, "", "reply"}}));  // replying to the root itself
  }

  auto one_branch = params();
  // The channel is wrong as well, yet the branches are reported, so that relation is checked
  // first.
  one_branch.channel = "nope";
  one_branch.source_branch = "feature";
  EXPECT_EQ(run([&](TwClient& cl) { return msg::cmd_send_diff_message(cl, one_branch); }).detail(),
            "--source-branch and --target-branch must both be provided or both omitted");
  auto pr0 = params();
  // 0 is a value the field can hold, so it is refused by the builder of the event, whose message
  // is wrapped by the command's.
  pr0.pr = 0;
  EXPECT_EQ(run([&](TwClient& cl) { return msg::cmd_send_diff_message(cl, pr0); }).detail(),
            "build_diff_message failed: invalid diff metadata: pr_number must be positive");
  EXPECT_TRUE(published().is_null());
}

TEST_F(ConversationTest, SendDiffSizes) {
  // The marker is 39 bytes long and counts towards the limit of 61440: 61440 - 39 leaves 61401
  // bytes for the diff itself.
  const std::string marker = "\n\n[diff truncated: exceeded size limit]";
  // The hunk that starts after the first 1000 bytes is too long to fit. The cut then falls at the
  // start of that hunk and not at byte 61401, so no half hunk is sent.
  auto hunk_at_1000 = std::string(1000, 'a') + "\n@@ -1 +1 @@\n" + std::string(70000, 'b');
  std::string two_byte;
  while (two_byte.size() < 61441) two_byte += "\xc3\xa9";  // no line break; 61401 falls inside a character
  struct Case {
    std::string diff;
    std::string content;
    bool truncated;
  };
  // Exactly 61440 bytes pass unchanged and one more brings the cut. The last text consists of
  // two-byte characters, so the odd offset 61401 would split one; the cut moves back to 61400 and
  // the content stays valid UTF-8.
  std::vector<Case> cases = {
      {std::string(61440, 'x'), std::string(61440, 'x'), false},
      {std::string(61441, 'x'), std::string(61401, 'x') + marker, true},
      {hunk_at_1000, std::string(1000, 'a') + marker, true},
      {two_byte, two_byte.substr(0, 61400) + marker, true},
  };
  for (const auto& c : cases) {
    msg::SendDiffParams p;
    p.channel = kChannel;
    p.diff = c.diff;
    p.repo = "https://example.org/r";
    p.commit = "abcdef1";
    auto r = run([&](TwClient& cl) { return msg::cmd_send_diff_message(cl, p); });
    ASSERT_TRUE(r.result) << r.detail();
    EXPECT_EQ(published()["content"], c.content);
    bool flagged = false;
    for (const auto& t : json(published()["tags"])) flagged = flagged || t == json({"truncated", "true"});
    // The tag has to agree with the content: it is there when something was cut off and absent
    // when the diff is whole.
    EXPECT_EQ(flagged, c.truncated);
  }
}

// ------------------------------------------------------------ dms

TEST_F(ConversationTest, DmListing) {
  namespace dms = tw_cli::commands::dms;
  struct Case {
    std::optional<std::uint32_t> limit;
    int sent;
  };
  // 50 when no limit is given, at most 200, and 0 is sent as 0.
  for (auto c : std::vector<Case>{{std::nullopt, 50}, {500u, 200}, {0u, 0}}) {
    auto r = run([&](TwClient& cl) { return dms::cmd_list_dms(cl, c.limit); });
    ASSERT_TRUE(r.result) << r.detail();
    EXPECT_EQ(filter(), (json{{"#p", {agent.pubkey}}, {"kinds", {41001}}, {"limit", c.sent}}));
    EXPECT_EQ(r.out, "[]\n");
  }
  relay.seed(tw_test::make_event(owner, 41001, "", {{"p", agent.pubkey}, {"d", "dm-1"}, {"p", alice.pubkey}, {"d", "x"}}, 50));
  // Malformed on purpose, and without id or signature, hence the raw seeding. The negative time is
  // printed as 0, the absent `d` tag as an empty id, and the `p` tags without a string value are
  // skipped. The agent's key stands there twice and is listed twice.
  relay.seed_raw(json{{"kind", 41001}, {"created_at", -3}, {"tags", {{"p", agent.pubkey}, {"p"}, {"p", 5}, {"p", agent.pubkey}}}}.dump());
  auto rows = run([&](TwClient& cl) { return dms::cmd_list_dms(cl, std::nullopt); });
  ASSERT_TRUE(rows.result) << rows.detail();
  // The first row also shows that the first `d` tag wins: `dm-1` is printed and the later `x` is
  // not.
  EXPECT_EQ(json::parse(rows.out),
            json::parse(R"([{"created_at":50,"dm_id":"dm-1","participants":[")" + agent.pubkey + R"(",")" + alice.pubkey +
                        R"("]},{"created_at":0,"dm_id":"","participants":[")" + agent.pubkey + R"(",")" + agent.pubkey + R"("]}])"));
  // Comparing parsed JSON ignores the order of keys, so the beginning of the text is checked
  // separately.
  EXPECT_TRUE(rows.out.starts_with(R"([{"created_at":50,"dm_id":"dm-1","participants":)")) << rows.out;

  relay.add_route({"POST", "/query", 200, "{}"});
  auto broken = run([&](TwClient& cl) { return dms::cmd_list_dms(cl, std::nullopt); });
  EXPECT_TRUE(broken.detail().starts_with("failed to parse relay response: ")) << broken.detail();
}

TEST_F(ConversationTest, DmOpenAddAndHide) {
  namespace dms = tw_cli::commands::dms;
  // One key nine times is still refused, so the limit of 8 counts the keys as given and not the
  // different ones.
  std::vector<std::string> nine(9, alice.pubkey);
  for (auto keys : {std::vector<std::string>{}, nine}) {
    auto r = run([&](TwClient& cl) { return dms::cmd_open_dm(cl, keys); });
    EXPECT_EQ(r.detail(), "--pubkey: must provide 1-8 pubkeys");
  }
  // The second key is the bad one: the whole list is checked before anything is sent, not just its
  // beginning.
  auto bad = run([&](TwClient& cl) { return dms::cmd_open_dm(cl, {alice.pubkey, "zz"}); });
  EXPECT_EQ(bad.detail(), "must be a 64-character hex string: zz");
  EXPECT_TRUE(relay.requests().empty());

  auto eight = std::vector<std::string>(8, bob.pubkey);
  eight[0] = upper(alice.pubkey);
  auto opened = run([&](TwClient& cl) { return dms::cmd_open_dm(cl, eight); });
  ASSERT_TRUE(opened.result) << opened.detail();
  auto ev = published();
  EXPECT_EQ(ev["kind"], 41010);
  EXPECT_EQ(ev["content"], "");
  auto tags = tags_without_auth();
  // Eight `p` tags, the repeated key included, and the `d` tag with the new id behind them.
  ASSERT_EQ(tags.size(), 9u);
  EXPECT_EQ(tags[0], json({"p", alice.pubkey}));  // canonical
  EXPECT_EQ(tags[1], json({"p", bob.pubkey}));
  const std::string d = tags[8][1];
  EXPECT_EQ(tags[8][0], "d");
  auto uuid = platform::uuid::Uuid::parse(d);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->to_string(), d);
  // In the text form 8 digits, a hyphen, 4 digits and another hyphen come first, so index 14 is
  // the digit that holds the version.
  EXPECT_EQ(d[14], '4');  // version 4
  // The id is made by `tw` and is not in the relay's answer. It is put into the printed object,
  // where the alphabetical order places it between `accepted` and `event_id`.
  EXPECT_EQ(opened.out, R"({"accepted":true,"dm_id":")" + d + R"(","event_id":")" + ev["id"].get<std::string>() +
                            R"(","message":""})" "\n");

  struct Answer {
    std::string body;
    std::string printed;  // with {D} for the local id
    std::string error;    // empty: success
  };
  // A channel id inside `response:` wins over the local id, and text there that is no JSON is
  // ignored. A `dm_id` sent by the relay itself is replaced. A wrong type such as
  // `"accepted":"yes"` is printed as it came but counts as a refusal. For an unreadable answer the
  // local id is still printed, alone, before the error.
  std::vector<Answer> answers = {
      {R"({"accepted":true,"event_id":"e","message":"response:{\"channel_id\":\"c-1\"}"})",
       R"({"accepted":true,"dm_id":"c-1","event_id":"e","message":"response:{\"channel_id\":\"c-1\"}"})", ""},
      {R"({"accepted":true,"message":"response: nope","dm_id":"old"})", R"({"accepted":true,"dm_id":"{D}","message":"response: nope"})", ""},
      {R"({"accepted":false,"message":"blocked"})", R"({"accepted":false,"dm_id":"{D}","message":"blocked"})",
       "relay rejected event: blocked"},
      // An answer that does not say is taken as accepted; one that says anything but true is a refusal.
      {R"({"message":"stored"})", R"({"accepted":true,"dm_id":"{D}","message":"stored"})", ""},
      {R"({"dm_id":"relay-side","event_id":"e"})", R"({"accepted":true,"dm_id":"{D}","event_id":"e"})", ""},
      {R"({"accepted":"yes","event_id":"e"})", R"({"accepted":"yes","dm_id":"{D}","event_id":"e"})",
       "relay rejected event: "},
      {"stored", R"({"dm_id":"{D}"})", "failed to parse relay response: "},
      // Text after the answer, a NUL byte too, makes it unreadable: never printed as accepted.
      {std::string(R"({"accepted":true,"event_id":"e","message":""})") + '\0', R"({"dm_id":"{D}"})",
       "failed to parse relay response: "},
  };
  for (const auto& a : answers) {
    relay.add_fault({.method = "POST", .path = "/events", .status = 200, .body = a.body});
    auto r = run([&](TwClient& cl) { return dms::cmd_open_dm(cl, {alice.pubkey}); });
    std::string local;
    // The local id is new in each run, so it is read back from the posted event and put in place
    // of `{D}`.
    for (const auto& t : json(published()["tags"]))
      if (t[0] == "d") local = t[1];
    std::string want = a.printed;
    if (auto at = want.find("{D}"); at != std::string::npos) want.replace(at, 3, local);
    EXPECT_EQ(r.out, want + "\n");
    // The errors are compared by their beginning, because the rest of a parse error depends on the
    // JSON library.
    if (a.error.empty()) EXPECT_TRUE(r.result) << r.detail();
    else EXPECT_TRUE(r.detail().starts_with(a.error)) << r.detail();
  }

  auto add = run([&](TwClient& cl) { return dms::cmd_add_member(cl, {kUpperChannel, upper(bob.pubkey)}); });
  ASSERT_TRUE(add.result) << add.detail();
  EXPECT_EQ(published()["kind"], 41011);
  EXPECT_EQ(tags_without_auth(), tag_list({{"h", kChannel}, {"p", bob.pubkey}}));
  EXPECT_EQ(run([&](TwClient& cl) { return dms::cmd_add_member(cl, {"x", bob.pubkey}); }).detail().substr(0, 14), "invalid UUID: ");
  EXPECT_EQ(run([&](TwClient& cl) { return dms::cmd_add_member(cl, {kChannel, "b"}); }).detail(),
            "must be a 64-character hex string: b");

  // The UUID without hyphens and in upper case is accepted too and goes out in the usual
  // lower-case form with hyphens.
  std::string simple = kChannel;
  std::erase(simple, '-');
  auto hide = run([&](TwClient& cl) { return dms::cmd_hide_dm(cl, {upper(simple)}); });
  ASSERT_TRUE(hide.result) << hide.detail();
  EXPECT_EQ(published()["kind"], 41012);
  EXPECT_EQ(tags_without_auth(), tag_list({{"h", kChannel}}));
}

// ------------------------------------------------------------ reactions

TEST_F(ConversationTest, ReactionsAddRemoveAndGet) {
  namespace re = tw_cli::commands::reactions;
  const std::string target = std::string(63, 'a') + "b";
  struct AddCase {
    tw_cli::ReactionsCmd::Add args;
    std::string content;  // empty with error
    json extra_tags;
    std::string error;
  };
  // 64 emoji of four bytes each, so 256 bytes. The limit of 64 counts characters and not bytes:
  // this text passes, and one more character, the `!`, is refused.
  std::string e64, e65;
  for (int i = 0; i < 64; ++i) e64 += "\xf0\x9f\x91\x8d";
  e65 = e64 + "!";
  // A shortcode with an image is lower-cased, and the `emoji` tag names it without colons.
  // `:party:` without an image is sent as plain content with no such tag. `:::` has nothing left
  // between its colons and is refused as empty.
  std::vector<AddCase> cases = {
      {{upper(target), "\xf0\x9f\x91\x8d"}, "\xf0\x9f\x91\x8d", json::array(), ""},
      {{target, ":Party_Parrot:", "https://e.test/pp.gif"}, ":party_parrot:", json::array({{"emoji", "party_parrot", "https://e.test/pp.gif"}}), ""},
      {{target, ":party:"}, ":party:", json::array(), ""},
      {{target, e64}, e64, json::array(), ""},
      {{target, e65}, "", {}, "build_reaction failed: emoji exceeds maximum length of 64 characters"},
      {{target, ":x:", "ftp://e.test/x.gif"}, "", {},
       "build_custom_emoji_reaction failed: invalid input: emoji image URL must start with http:// or https://"},
      {{target, ":::", "https://e.test/x.gif"}, "", {}, "build_custom_emoji_reaction failed: invalid input: emoji shortcode must not be empty"},
      {{"xyz", "+"}, "", {}, "must be a 64-character hex string: xyz"},
  };
  for (const auto& c : cases) {
    auto r = run([&](TwClient& cl) { return re::cmd_add_reaction(cl, c.args); });
    if (!c.error.empty()) {
      EXPECT_EQ(r.detail(), c.error);
      EXPECT_TRUE(relay.requests().empty());
      // A refused reaction has published nothing, so the checks of the event below would have
      // nothing to read.
      continue;
    }
    ASSERT_TRUE(r.result) << r.detail();
    EXPECT_EQ(published()["kind"], 7);
    EXPECT_EQ(published()["content"], c.content);
    json want = json::array({{"e", target}});
    for (const auto& t : c.extra_tags) want.push_back(t);
    EXPECT_EQ(tags_without_auth(), want);
  }

  // Two of the caller's reactions with the same content: remove takes both, in one deletion.
  relay.clear_store();
  auto mine1 = tw_test::make_event(agent, 7, "+", {{"e", target}}, 10);
  auto mine2 = tw_test::make_event(agent, 7, "+", {{"e", target}}, 20);
  auto custom = tw_test::make_event(agent, 7, ":cat:", {{"e", target}, {"emoji", "cat", "https://e.test/c.png"}}, 5);
  // An empty content counts as `+`. It belongs to alice, so the agent's removal of `+` must leave
  // it alone and the listing must still show it.
  auto theirs = tw_test::make_event(alice, 7, "", {{"e", target}}, 30);
  auto heart = tw_test::make_event(bob, 7, "\xe2\x9d\xa4", {{"e", target}}, 31);
  for (const auto* e : {&mine1, &mine2, &custom, &theirs, &heart}) relay.seed(*e);
  auto removed = run([&](TwClient& cl) { return re::cmd_remove_reaction(cl, upper(target), "+"); });
  ASSERT_TRUE(removed.result) << removed.detail();
  // Read whole, page by page, before the deletion and again after it.
  const auto remove_queries = queries();
  // At least two, since the number of pages read is not the point here. The first query shows what
  // matters: it is limited to the agent's own reactions.
  ASSERT_GE(remove_queries.size(), 2u);
  EXPECT_EQ(remove_queries.front(),
            json::array({{{"#e", {target}}, {"authors", {agent.pubkey}}, {"kinds", {7}}, {"limit", 500}}}));
  EXPECT_EQ(published()["kind"], 5);
  EXPECT_EQ(tags_without_auth(), json::array({{"e", mine2.id}, {"e", mine1.id}}));  // the store lists newest first
  auto other = run([&](TwClient& cl) { return re::cmd_remove_reaction(cl, upper(target), "dog"); });
  // The message repeats the event id as it was typed, in upper case, although the query uses the
  // lower-case form.
  EXPECT_EQ(other.detail(), "no reaction with emoji 'dog' found for your pubkey on event " + upper(target));
  EXPECT_TRUE(published().is_null());
  // The custom emoji stays for the listing below.
  auto other_image = run([&](TwClient& cl) {
    return re::cmd_remove_reaction(cl, upper(target), "cat", std::string("https://e.test/other.png"));
  });
  EXPECT_EQ(other_image.detail(), "no reaction with emoji 'cat' found for your pubkey on event " + upper(target));

  auto groups = run([&](TwClient& cl) { return re::cmd_get_reactions(cl, target); });
  ASSERT_TRUE(groups.result) << groups.detail();
  // Read until a page brings nothing new: the page, then an empty one below it.
  auto pages = queries();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], json::array({{{"#e", {target}}, {"kinds", {7}}, {"limit", 500}}}));
  // Removal above was a kind 5 the fake store applies: both of mine are gone.
  EXPECT_EQ(groups.out, R"({"reactions":[{"count":1,"emoji":"+","pubkeys":[")" + alice.pubkey +
                            R"("]},{"count":1,"emoji":":cat:","pubkeys":[")" + agent.pubkey +
                            R"("]},{"count":1,"emoji":")" "\xe2\x9d\xa4" R"(","pubkeys":[")" + bob.pubkey + "\"]}]}\n");

  // An array is not enough, its elements have to be events. Neither command may take such an
  // answer for an empty list of reactions.
  relay.add_route({"POST", "/query", 200, "[1]"});
  EXPECT_TRUE(run([&](TwClient& cl) { return re::cmd_get_reactions(cl, target); }).detail().starts_with("failed to parse relay response: "));
  relay.add_route({"POST", "/query", 200, "{}"});
  EXPECT_TRUE(run([&](TwClient& cl) { return re::cmd_remove_reaction(cl, target, "+"); })
                  .detail()
                  .starts_with("failed to parse relay response: "));
  relay.add_route({"POST", "/query", 200, "nope"});
  EXPECT_TRUE(run([&](TwClient& cl) { return re::cmd_remove_reaction(cl, target, "+"); })
                  .detail()
                  .starts_with("failed to parse relay response: "));
}

TEST(ReactionGroupsTest, EmptyContentCountsAsPlus) {
  auto r = [](json content, json pubkey) { return json{{"content", content}, {"pubkey", pubkey}}; };
  // Empty, null and the number 5 are all grouped with `+`, which makes a count of 4. The pubkey
  // `a` reacted twice and is listed twice, so the count matches the length of the list. A pubkey
  // that is no string is shown as an empty one.
  auto out = tw_cli::commands::reactions::group_reactions({r("", "a"), r("+", "b"), r(nullptr, "c"), r(5, "a"), r(":a:", 7)});
  EXPECT_EQ(out.dump(), R"({"reactions":[{"count":4,"emoji":"+","pubkeys":["a","b","c","a"]},{"count":1,"emoji":":a:","pubkeys":[""]}]})");
  EXPECT_EQ(tw_cli::commands::reactions::group_reactions({}).dump(), R"({"reactions":[]})");
}

// ------------------------------------------------------------ feed

TEST_F(ConversationTest, FeedFiltersTypesAndOrder) {
  namespace feed = tw_cli::commands::feed;
  relay.add_route({"POST", "/query", 200, "[]"});
  struct Case {
    tw_cli::FeedCmd::Get args;
    json want;
  };
  // The limit is 20 when left out and at most 50. The types are split at commas and trimmed, keep
  // their order, and a repeated one is sent twice. Without types the field is left out of the
  // filter.
  std::vector<Case> cases = {
      {{}, {{"#p", {agent.pubkey}}, {"limit", 20}}},
      {{5, 100u}, {{"#p", {agent.pubkey}}, {"limit", 50}, {"since", 5}}},
      {{{}, 7u, "mentions, needs_action,mentions"}, {{"#p", {agent.pubkey}}, {"feed_types", {"mentions", "needs_action", "mentions"}}, {"limit", 7}}},
  };
  for (const auto& c : cases) {
    auto r = run([&](TwClient& cl) { return feed::cmd_get_feed(cl, c.args, OutputFormat::Json); });
    ASSERT_TRUE(r.result) << r.detail();
    EXPECT_EQ(filter(), c.want);
  }
  const std::string all = ": must be one of: mentions, needs_action, activity, agent_activity";
  // A trailing comma leaves an empty piece, which is refused and not skipped as in the list of
  // kinds. The names are compared with their letter case, and the quotes in a wrong piece are
  // escaped in the message.
  for (auto [types, piece] : std::vector<std::pair<std::string, std::string>>{
           {"mentions,", "\"\""}, {"Mentions", "\"Mentions\""}, {"activity,\"x\"", "\"\\\"x\\\"\""}}) {
    auto r = run([&](TwClient& cl) { return feed::cmd_get_feed(cl, {{}, {}, types}, OutputFormat::Json); });
    EXPECT_EQ(r.detail(), "invalid feed type " + piece + all);
    EXPECT_TRUE(relay.requests().empty());
  }

  auto at = [&](std::string content, std::optional<std::uint64_t> t) {
    json e = json::parse(nostr::to_json(tw_test::make_event(alice, 9, content, {{"p", agent.pubkey}}, t.value_or(0))));
    // Removes the field completely, so the test can tell an event without a time from one dated 0.
    if (!t) e.erase("created_at");
    return e;
  };
  // Newest first. `b` and `a` share the time 10 and keep the relay's order. `none` arrives before
  // `zero` but is printed after it, so an event without a time ranks below even time 0.
  relay.add_route({"POST", "/query", 200, json::array({at("none", std::nullopt), at("b", 10), at("zero", 0), at("c", 30), at("a", 10)}).dump()});
  auto r = run([&](TwClient& cl) { return feed::cmd_get_feed(cl, {}, OutputFormat::Compact); });
  ASSERT_TRUE(r.result) << r.detail();
  std::vector<std::string> order;
  for (const auto& row : json::parse(r.out)) {
    order.push_back(row["content"]);
    EXPECT_EQ(row.size(), 3u);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "zero", "none"}));
}

// ------------------------------------------------------------ command line

TEST(ConversationCommandLineTest, OptionsAndRelations) {
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "tw");
    // The second argument is a lookup that finds nothing, so the result depends on the arguments
    // alone.
    return tw_cli::Cli::try_parse(args, [](const std::string&) { return std::nullopt; });
  };
  auto messages = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "messages");
    auto cli = parse(args);
    // Nothing when the parsing failed, else the parsed `messages` command, so a case can simply be
    // tested for true or false.
    return cli ? std::optional(std::get<tw_cli::MessagesCmd>(cli->command)) : std::nullopt;
  };
  const std::string id(64, 'a');
  // A thread is named either by a link or by channel and event together. Mixing the two ways,
  // giving half of the pair or giving nothing is refused by the parser.
  EXPECT_TRUE(messages({"thread", "--link", "l"}));
  EXPECT_TRUE(messages({"thread", "--channel", "c", "--event", id, "--depth-limit", "+2"}));
  EXPECT_EQ(std::get<msg::ThreadParams>(messages({"thread", "--channel", "c", "--event", id, "--depth-limit", "+2"})->command).depth_limit, 2u);
  EXPECT_FALSE(messages({"thread", "--link", "l", "--event", id}));
  EXPECT_FALSE(messages({"thread", "--link", "l", "--channel", "c"}));
  EXPECT_FALSE(messages({"thread", "--channel", "c"}));
  EXPECT_FALSE(messages({"thread"}));
  EXPECT_FALSE(messages({"delete", "--event", id, "--action-id", "not-a-uuid"}));
  // 32 hex digits without hyphens are accepted as an action id and printed in the usual form.
  auto del = messages({"delete", "--event", id, "--action-id", "0F0E0D0C0B0A49088706050403020100"});
  ASSERT_TRUE(del);
  EXPECT_EQ(std::get<msg::DeleteParams>(del->command).action_id->to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  // The parser accepts a search without query and author; `cmd_search` is what refuses it.
  EXPECT_TRUE(messages({"search"}));
  // 4294967295 is the largest 32-bit number and passes the parser, which leaves the cap of 200 to
  // the command; one more is refused. The time before it is signed, so -5 is a value and not taken
  // for an option.
  auto get = messages({"get", "--channel", "c", "--before", "-5", "--limit", "4294967295"});
  ASSERT_TRUE(get);
  EXPECT_EQ(std::get<msg::GetParams>(get->command).before, -5);
  EXPECT_FALSE(messages({"get", "--channel", "c", "--limit", "4294967296"}));
  EXPECT_FALSE(messages({"send-diff", "--channel", "c", "--diff", "d", "--repo", "r", "--commit", "c", "--pr", "-1"}));
  EXPECT_FALSE(messages({"vote", "--event", id}));

  auto dms = parse({"dms", "open", "--pubkey", "a", "--pubkey", "b"});
  ASSERT_TRUE(dms);
  EXPECT_EQ(std::get<tw_cli::DmsCmd::Open>(std::get<tw_cli::DmsCmd>(dms->command).cmd).pubkeys,
            (std::vector<std::string>{"a", "b"}));
  // The rule of one to eight pubkeys belongs to `cmd_open_dm`, so the parser lets an empty list
  // through.
  EXPECT_TRUE(parse({"dms", "open"}));
  EXPECT_FALSE(parse({"dms", "hide"}));
  EXPECT_FALSE(parse({"reactions", "add", "--event", id}));
  EXPECT_FALSE(parse({"feed", "get", "--limit", "x"}));
  // The type `a` does not exist, but the parser takes it as text; `cmd_get_feed` checks the names.
  auto feed = parse({"feed", "get", "--since", "-1", "--types", "a"});
  ASSERT_TRUE(feed);
  EXPECT_EQ(std::get<tw_cli::FeedCmd::Get>(std::get<tw_cli::FeedCmd>(feed->command).cmd).since, -1);
}

TEST(MatchProfilesTest, ByDisplayNameElseName) {
  auto p = [](std::string pk, std::string content) { return json{{"pubkey", pk}, {"content", content}}; };
  // The wanted name may match the display name or `name`, as `c` shows: it is found by `name` but
  // listed as `Bob`. An empty display name gives way to `name`. Accents are not folded, so `Ádá`
  // is no match, and content that is no JSON or a pubkey that is no string is passed over.
  std::vector<json> profiles = {
      p("b", R"({"display_name":"ADA"})"),
      p("a", R"({"display_name":"","name":"ada"})"),
      p("c", R"({"display_name":"Bob","name":"ada"})"),
      p("a", R"({"display_name":"","name":"ada"})"),
      p("d", R"({"display_name":"Ádá"})"),
      p("e", "not json"),
      json{{"pubkey", 5}, {"content", R"({"name":"ada"})"}},
  };
  auto m = msg::match_profiles_by_name(profiles, "Ada");
  // The result is sorted by pubkey, and the profile of `a`, present twice, is listed once.
  // Otherwise a repeated profile would make a unique name look ambiguous.
  EXPECT_EQ(m, (std::vector<msg::ProfileMatch>{{"a", "ada"}, {"b", "ADA"}, {"c", "Bob"}}));
}

}  // namespace
