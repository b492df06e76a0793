// Turn context parsers: thread and direct-message answers, the thread total,
// the session delta, the profile keys and the profile answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw_harness/prompt/turn_context.hpp"

using namespace tw_harness::pool;
using tw_harness::queue::DmContext;
using tw_harness::queue::ThreadContext;
using json = nlohmann::json;

namespace {

// Feeds hand-built JSON answers to the context parsers and checks which messages survive, in what
// order, and what total and truncation mark they carry. A parsed thread or direct-message context
// can then be corrected by a separate count answer, or reduced by the ids a session has already
// seen; the tests follow those same steps. The last test covers the choice of context target, the
// collection of author keys and the reading of profiles. The small builders give predictable ids
// and times, so expected results can be written as reply numbers.
const auto kTurnContextChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
// The parentheses matter: with braces the string would hold two characters instead of 64 copies of
// one.
const std::string kTurnContextRoot(64, 'e');
const std::string kAgent(64, 'a');
const std::string kHuman(64, 'b');

// Pads with zeros on the left to 64 characters, so rid(12) is 62 zeros followed by "12".
std::string rid(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

// The message has no signature field, and the parsers under test accept it that way.
json msg(const std::string& id, std::uint64_t created_at, const std::string& author = kHuman,
         std::string content = "m") {
  return {{"id", id}, {"pubkey", author}, {"created_at", created_at}, {"content", content}, {"kind", 9}};
}

// The root (at time 100) and `n` replies at times 101.. (reply i has id rid(i)).
json thread(int n, std::vector<int> own = {}) {
  // The explicit array call keeps the answer an array even when the root is its only element.
  json a = json::array({msg(kTurnContextRoot, 100)});
  for (int i = 1; i <= n; ++i) {
    bool mine = std::find(own.begin(), own.end(), i) != own.end();
    // Ids and times rise together, so the newest replies are those with the highest numbers.
    a.push_back(msg(rid(i), 100 + i, mine ? kAgent : kHuman));
  }
  return a;
}

// Keeps the parser's order, so comparing the result checks the sorting as well as the selection.
std::vector<std::string> ids_of(const ThreadContext& t) {
  std::vector<std::string> out;
  for (const auto& m : t.messages) out.push_back(m.id);
  return out;
}

std::vector<std::string> reply_ids(std::vector<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(rid(n));
  return out;
}

}  // namespace

TEST(TurnContextTest, ThreadSelection) {
  // The limit counts replies and the root comes on top: of 13 replies at limit 12, numbers 2 to 13
  // stay, and the total is 14. With 14 replies the newest twelve are 3 to 14; an unseen reply 1 by
  // the agent takes the place of 3, but once seen it does not.
  struct Case {
    const char* name;
    json answer;
    std::uint32_t limit;
    bool root_seen;
    // Seen ids are not removed at this stage: in the third case replies 1 to 15 are seen and still
    // kept. Removal is the work of conversation_context_delta.
    std::set<std::string> seen;
    std::vector<int> kept;  // reply numbers after the root, oldest first
    bool truncated, hit_limit;
    std::uint64_t total;
  } cases[] = {
      {"root and three replies", thread(3), 12, false, {}, {1, 2, 3}, false, false, 4},
      {"root and thirteen replies", thread(13), 12, false, {}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, true, true, 14},
      {"seen root doubles the limit", thread(20), 12, true,
       {rid(1), rid(2), rid(3), rid(4), rid(5), rid(6), rid(7), rid(8), rid(9), rid(10), rid(11), rid(12), rid(13),
        rid(14), rid(15)},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false, false, 21},
      {"own reply outside the newest replaces the oldest unseen kept", thread(14, {1}), 12, false, {},
       {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, true, true, 15},
      {"own reply already seen is not brought back", thread(14, {1}), 12, false, {rid(1)},
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, true, true, 15},
  };
  for (const auto& c : cases) {
    // A seen root doubles the limit, so 20 replies fit under 24 where 12 would have cut them.
    const auto eff = effective_context_limit(c.limit, c.root_seen);
    auto p = parse_nostr_thread_response_with_meta(c.answer, kTurnContextRoot, c.limit, kAgent, c.root_seen, eff, c.seen);
    ASSERT_TRUE(p.context) << c.name;
    const auto& t = std::get<ThreadContext>(*p.context);
    auto want = reply_ids(c.kept);
    // The root is expected in front of the kept replies, though the case lists leave it out.
    want.insert(want.begin(), kTurnContextRoot);
    EXPECT_EQ(ids_of(t), want) << c.name;
    EXPECT_TRUE(t.root_included) << c.name;
    EXPECT_EQ(t.truncated, c.truncated) << c.name;
    EXPECT_EQ(p.hit_limit, c.hit_limit) << c.name;
    EXPECT_EQ(t.total, c.total) << c.name;
  }
  EXPECT_EQ(effective_context_limit(12, true), 24u);
  // Doubling 4000000000 gives 8000000000, which does not fit 32 bits; the result stops at the
  // largest value instead of wrapping round to 3705032704.
  EXPECT_EQ(effective_context_limit(4000000000u, true), 4294967295u);
}

TEST(TurnContextTest, ThreadOddities) {
  // Five entries leave three messages: the second use of rid(1) is dropped in favour of the first,
  // and the entry without content is skipped. A missing author or a time given as text does not
  // cost an entry its place.
  json a = json::array({msg(rid(1), 105, kHuman, "first"), msg(rid(1), 106, kHuman, "dup"),
                        json{{"id", rid(2)}, {"pubkey", kHuman}, {"created_at", 101}},  // no content
                        json{{"id", rid(3)}, {"created_at", "yesterday"}, {"content", "old"}}, msg(kTurnContextRoot, 100)});
  auto p = parse_nostr_thread_response_with_meta(a, kTurnContextRoot, 12, kAgent, false, 12, {});
  ASSERT_TRUE(p.context);
  const auto& t = std::get<ThreadContext>(*p.context);
  ASSERT_EQ(t.messages.size(), 3u);
  // The root leads although its time, 100, is later than the 0 by which the "yesterday" entry is
  // sorted.
  EXPECT_EQ(t.messages[0].id, kTurnContextRoot);
  EXPECT_EQ(t.messages[1].content, "old");  // a string time sorts as 0
  EXPECT_EQ(t.messages[1].created_at, "yesterday");
  EXPECT_EQ(t.messages[1].pubkey, "unknown");
  EXPECT_EQ(t.messages[2].content, "first");
  // 105 seconds after the epoch is one minute and 45 seconds.
  EXPECT_EQ(t.messages[2].created_at, "1970-01-01T00:01:45+00:00");
  EXPECT_FALSE(parse_nostr_thread_response_with_meta(json::object(), kTurnContextRoot, 12, kAgent, false, 12, {}).context);
  auto no_root = parse_nostr_thread_response_with_meta(json::array({msg(rid(1), 1)}), kTurnContextRoot, 12, kAgent, false, 12, {});
  EXPECT_FALSE(no_root.root_found);
  // With no root in the answer the total is the single reply, with nothing added for the root.
  EXPECT_EQ(std::get<ThreadContext>(*no_root.context).total, 1u);
}

TEST(TurnContextTest, ThreadCount) {
  auto p = parse_nostr_thread_response_with_meta(thread(13), kTurnContextRoot, 12, kAgent, false, 12, {});
  ASSERT_TRUE(p.context);
  // The count covers replies, so 42 becomes 43 once the found root is added. A string, a negative
  // number, an array, or a count below the 13 replies held leaves the parsed total of 14.
  struct Case {
    json answer;
    std::uint64_t total;
  } cases[] = {
      {json{{"count", 42}}, 43}, {json{{"count", "42"}}, 14}, {json{{"count", -1}}, 14},
      {json{{"count", 3}}, 14}, {json::array(), 14},
  };
  for (const auto& c : cases) {
    // Works on a copy because apply_context_count changes the context in place, and each case must
    // start from the same parse.
    auto ctx = *p.context;
    apply_context_count(ctx, c.answer, p.root_found);
    EXPECT_EQ(std::get<ThreadContext>(ctx).total, c.total) << c.answer.dump();
  }
}

// A relay that caps answers (here at 100, at or below the context limit)
// returns fewer than asked and says nothing: only the count shows the
// context was cut, and its total is the one shown.
TEST(TurnContextTest, ACountAboveWhatACappedAnswerHeldMarksItTruncated) {
  // A count can correct the parse both ways. A hundred replies at limit 100 look complete with
  // total 101, until a count of 2000 makes it 2001 and truncated. Three direct messages at limit 3
  // are first taken as truncated with total 4, and a count of 3 clears the mark and sets the total
  // to 3.
  struct Case {
    const char* name;
    bool dm;
    int held;               // replies or messages the capped answer held
    std::uint32_t limit;    // the context limit (asked: limit + 1 replies, or limit messages)
    json count;             // the /count answer
    bool truncated;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"thread of 2,000 replies capped at 100", false, 100, 100, json{{"count", 2000}}, true, 2001},
      {"thread the answer held whole", false, 3, 100, json{{"count", 3}}, false, 4},
      {"thread, count failed: the parse stands", false, 100, 100, json::array(), false, 101},
      {"DM of 50,001 capped at 50", true, 50, 100, json{{"count", 50001}}, true, 50001},
      {"DM exactly at the limit and whole", true, 3, 3, json{{"count", 3}}, false, 3},
      {"DM at the limit, more stored", true, 3, 3, json{{"count", 7}}, true, 7},
      {"DM, count below what was held changes nothing", true, 3, 4, json{{"count", 1}}, false, 3},
  };
  for (const auto& c : cases) {
    if (c.dm) {
      json a = json::array();
      for (int i = 1; i <= c.held; ++i) a.push_back(msg(rid(i), 100 + i));
      auto ctx = parse_nostr_dm_response(a, c.limit);
      ASSERT_TRUE(ctx) << c.name;
      // Direct messages have no root, so false is passed and the count is used as it stands,
      // without the extra one.
      apply_context_count(*ctx, c.count, false);
      EXPECT_EQ(std::get<DmContext>(*ctx).truncated, c.truncated) << c.name;
      EXPECT_EQ(std::get<DmContext>(*ctx).total, c.total) << c.name;
    } else {
      auto p = parse_nostr_thread_response_with_meta(thread(c.held), kTurnContextRoot, c.limit, kAgent, false, c.limit, {});
      ASSERT_TRUE(p.context) << c.name;
      apply_context_count(*p.context, c.count, p.root_found);
      EXPECT_EQ(std::get<ThreadContext>(*p.context).truncated, c.truncated) << c.name;
      EXPECT_EQ(std::get<ThreadContext>(*p.context).total, c.total) << c.name;
    }
  }
}

TEST(TurnContextTest, DirectMessagesAndDelta) {
  // The times are out of order on purpose: 20, 10, 30. The parser must put rid(1), the oldest,
  // first.
  json a = json::array({msg(rid(2), 20), msg(rid(1), 10), msg(rid(3), 30)});
  auto at_limit = parse_nostr_dm_response(a, 3);
  ASSERT_TRUE(at_limit);
  const auto& d = std::get<DmContext>(*at_limit);
  // A full answer cannot show whether older messages exist, so three messages at limit 3 count as
  // truncated, with a total of one more than held. At limit 4 the same answer is known to be
  // whole.
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.total, 4u);
  EXPECT_EQ(d.messages.front().id, rid(1));
  auto under = parse_nostr_dm_response(a, 4);
  EXPECT_FALSE(std::get<DmContext>(*under).truncated);
  EXPECT_EQ(std::get<DmContext>(*under).total, 3u);
  EXPECT_FALSE(parse_nostr_dm_response(json::array(), 4));

  // The turn's own event leaves without marking the context truncated; a seen one marks it.
  auto own_removed = conversation_context_delta(under, {}, {rid(3)});
  ASSERT_TRUE(own_removed);
  EXPECT_EQ(std::get<DmContext>(*own_removed).messages.size(), 2u);
  EXPECT_FALSE(std::get<DmContext>(*own_removed).truncated);
  auto seen_removed = conversation_context_delta(under, {rid(1)}, {});
  EXPECT_TRUE(std::get<DmContext>(*seen_removed).truncated);
  // The total still counts the removed message, so it stays at 3 while two remain.
  EXPECT_EQ(std::get<DmContext>(*seen_removed).total, 3u);
  // When every message has been seen there is no context left, and the result is empty rather than
  // a context without messages.
  EXPECT_FALSE(conversation_context_delta(under, {rid(1), rid(2), rid(3)}, {}));
  EXPECT_EQ(conversation_context_event_ids(under), (std::set<std::string>{rid(1), rid(2), rid(3)}));
}

TEST(TurnContextTest, TargetsKeysAndProfiles) {
  nostr::Event top;
  top.id = rid(9);
  top.pubkey = "ABCDEF" + std::string(58, '0');
  // Only the first of these p tags yields a key, after trimming and lowercasing; the second is one
  // character short and the third is not hex.
  top.tags = {{"p", " " + std::string(64, 'C') + " "}, {"p", std::string(63, 'c')}, {"p", "npub1xyz"}};
  nostr::Event reply = top;
  reply.tags = {{"e", kTurnContextRoot, "", "root"}, {"e", kTurnContextRoot, "", "reply"}};
  auto conv = tw_harness::scope::SessionScope::conversation(kTurnContextChannel);
  auto batch = [&](nostr::Event e, tw_harness::scope::SessionScope s) {
    return tw_harness::queue::FlushBatch{{{std::move(e), "t", {}}}, {}, s, kTurnContextChannel, std::nullopt};
  };
  // The same event gives no target or the whole conversation depending on the flag alone. Thread
  // tags on the event lead to a thread even in a conversation scope, and a thread scope supplies
  // its own root, 64 times "d", for an event without such tags.
  EXPECT_EQ(resolve_context_target(batch(top, conv), false), ContextTarget{});
  EXPECT_EQ(resolve_context_target(batch(top, conv), true).kind, ContextTarget::Kind::Conversation);
  EXPECT_EQ(resolve_context_target(batch(reply, conv), false), (ContextTarget{ContextTarget::Kind::Thread, kTurnContextRoot}));
  EXPECT_EQ(resolve_context_target(batch(top, tw_harness::scope::SessionScope::thread(kTurnContextChannel, std::string(64, 'd'))), true),
            (ContextTarget{ContextTarget::Kind::Thread, std::string(64, 'd')}));

  std::optional<tw_harness::queue::ConversationContext> ctx =
      DmContext{false, 1, {{rid(1), " " + kHuman, "t", "c"}, {rid(2), "unknown", "t", "c"}}};
  auto keys = collect_prompt_pubkeys(batch(top, conv).events, ctx);
  // Keys come out trimmed and in lower case, and the author "unknown", which the parser fills in
  // for a missing one, is left out. Comparing vectors makes the order count too.
  EXPECT_EQ(keys, (std::vector<std::string>{"abcdef" + std::string(58, '0'), kHuman, std::string(64, 'c')}));

  // The first profile has a display_name of null, which does not fall back to "Bob", whereas the
  // second lacks the field and takes its name. The second key, written with "AA", must be found in
  // lower case. The third entry is dropped because its content does not parse.
  json profiles = json::array({
      json{{"pubkey", kHuman}, {"content", R"({"display_name":null,"name":"Bob"})"}, {"tags", json::array()}},
      json{{"pubkey", "AA" + kAgent.substr(2)}, {"content", R"({"name":"Agent","nip05":"a@x"})"},
           {"tags", json::array({json::array({"auth", "o", "c", "s"})})}},
      json{{"pubkey", std::string(64, 'f')}, {"content", "not json"}},
  });
  auto lookup = parse_kind0_profile_lookup(profiles);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->size(), 2u);
  EXPECT_EQ(lookup->at(kHuman).display_name, std::nullopt);
  EXPECT_EQ(lookup->at(kAgent).display_name, "Agent");
  EXPECT_EQ(lookup->at(kAgent).nip05, "a@x");
  // The profile with the four-part auth tag is the one marked as an agent; the empty tag list
  // leaves the other unmarked.
  EXPECT_TRUE(lookup->at(kAgent).is_agent);
  EXPECT_FALSE(lookup->at(kHuman).is_agent);
  // An empty array and an answer that is not an array both give no lookup at all, not an empty
  // one.
  EXPECT_FALSE(parse_kind0_profile_lookup(json::array()));
  EXPECT_FALSE(parse_kind0_profile_lookup(json::object()));
}
