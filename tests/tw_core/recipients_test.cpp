// Channel recipients: filters, newest event selection, DM detection and the
// recipient list of a message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw_core/recipients.hpp"

using namespace tw_sdk::recipients;
using nlohmann::json;

namespace {

const std::string kChan = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kMe(64, 'e');

// Tags as a list of JSON values, so that nlohmann never reads a list of
// two-element tags as an object.
using TagList = std::vector<json>;

json event(int kind, json created_at, TagList tags) {
  json arr = json::array();
  for (auto& t : tags) arr.push_back(std::move(t));
  json e = json::object();
  e["kind"] = kind;
  e["tags"] = std::move(arr);
  if (!created_at.is_null()) e["created_at"] = std::move(created_at);
  return e;
}

json meta(json created_at, TagList tags) { return event(39000, std::move(created_at), std::move(tags)); }
json members(json created_at, TagList tags) { return event(39002, std::move(created_at), std::move(tags)); }

}  // namespace

TEST(RecipientsFiltersTest, Shape) {
  auto filters = channel_recipients_filters(kChan);
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].dump(), "{\"#d\":[\"" + kChan + "\"],\"kinds\":[39000],\"limit\":1}");
  EXPECT_EQ(filters[1].dump(), "{\"#d\":[\"" + kChan + "\"],\"kinds\":[39002],\"limit\":1}");
}

TEST(NewestForTest, Selection) {
  std::vector<json> events{
      meta(7, {{"d", kChan}, {"name", "seven"}}),
      meta(5, {{"d", kChan}, {"name", "five"}}),
      meta(9, {{"d", "other"}, {"name", "other channel"}}),
      meta(99, {{"d", "other"}, {"d", kChan}, {"name", "first d wrong"}}),
      meta(-1, {{"d", kChan}, {"name", "negative time"}}),
      members(100, {{"d", kChan}}),
  };
  auto pick = [&](std::vector<json> evs) -> std::string {
    const json* e = newest_for(kChan, 39000, evs);
    if (!e) return "none";
    for (const json& t : (*e)["tags"]) {
      if (t.is_array() && t.size() == 2 && t[0] == "name") return t[1].get<std::string>();
    }
    return "unnamed";
  };
  EXPECT_EQ(pick(events), "seven");
  std::swap(events[0], events[1]);
  EXPECT_EQ(pick(events), "seven");
  // Ties: the later one in the list wins.
  EXPECT_EQ(pick({meta(5, {{"d", kChan}, {"name", "first"}}), meta(5, {{"d", kChan}, {"name", "second"}})}),
            "second");
  // No created_at counts as older than any created_at.
  EXPECT_EQ(pick({meta(0, {{"d", kChan}, {"name", "zero"}}), meta(nullptr, {{"d", kChan}, {"name", "none"}})}),
            "zero");
  // Malformed tags before the d tag are passed over; a wrong-case id does not match.
  EXPECT_EQ(pick({meta(1, {json(5), {1, "x"}, json::array(), {"d", kChan}, {"name", "ok"}})}), "ok");
  std::string upper = kChan;
  upper[0] = 'F';
  EXPECT_EQ(pick({meta(1, {{"d", upper}, {"name", "upper"}})}), "none");
  EXPECT_EQ(pick({meta(1, {{"d"}, {"d", kChan}, {"name", "d without value"}})}), "none");
  EXPECT_EQ(pick({event(-39000, 1, {{"d", kChan}, {"name", "neg kind"}}), json("not an event")}), "none");
}

TEST(FromEventsTest, KeysAndDmFlag) {
  std::string upper_b(64, 'B');
  std::vector<json> events{
      meta(1, {{"d", kChan}, {"t", "dm"}, {"p", kA}, {"p", upper_b}, {"p", "short"}, {"p", std::string(64, 'g')},
               {"p"}, {"p", 7}}),
      members(2, {{"d", kChan}, {"p", kMe}, {"p", kA}}),
  };
  auto r = ChannelRecipients::from_events(kChan, events);
  EXPECT_EQ(r.metadata_pubkeys, (std::vector<std::string>{kA, kB}));
  ASSERT_TRUE(r.member_pubkeys);
  EXPECT_EQ(*r.member_pubkeys, (std::vector<std::string>{kMe, kA}));
  EXPECT_TRUE(r.is_dm);

  struct Case {
    std::string name;
    TagList tags;
    bool dm;
  } cases[] = {
      {"first t dm", {{"d", kChan}, {"t", "dm"}}, true},
      {"first t stream wins", {{"d", kChan}, {"t", "stream"}, {"hidden"}, {"t", "dm"}}, false},
      {"t without value, hidden", {{"d", kChan}, {"t"}, {"hidden"}}, true},
      {"t with number, hidden", {{"d", kChan}, {"t", 1}, {"t", "stream"}, {"hidden"}}, true},
      {"hidden only", {{"d", kChan}, {"hidden"}}, true},
      {"nothing", {{"d", kChan}}, false},
  };
  for (const auto& c : cases) {
    std::vector<json> evs{meta(1, c.tags)};
    EXPECT_EQ(ChannelRecipients::from_events(kChan, evs).is_dm, c.dm) << c.name;
  }
  auto empty = ChannelRecipients::from_events(kChan, {});
  EXPECT_TRUE(empty.metadata_pubkeys.empty());
  EXPECT_FALSE(empty.member_pubkeys);
  EXPECT_FALSE(empty.is_dm);
  std::vector<json> no_p{members(1, {{"d", kChan}})};
  auto r2 = ChannelRecipients::from_events(kChan, no_p);
  ASSERT_TRUE(r2.member_pubkeys);
  EXPECT_TRUE(r2.member_pubkeys->empty());
}

TEST(AgentRecipientsTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    ChannelRecipients rec;
    std::string sender;
    V explicit_keys, out;
  } cases[] = {
      {"dm adds the other", {{}, V{kMe, kA}, true}, kMe, {}, {kA}},
      {"dm already named", {{}, V{kMe, kA}, true}, kMe, {"  " + std::string(64, 'A') + " "},
       {"  " + std::string(64, 'A') + " "}},
      {"dm sender normalised", {{}, V{kMe, kA}, true}, " " + std::string(64, 'E') + "\n", {}, {kA}},
      {"dm two others", {V{kB}, V{kMe, kA}, true}, kMe, {}, {}},
      {"dm metadata only", {V{kMe, kC}, std::nullopt, true}, kMe, {}, {kC}},
      {"dm dedup across lists", {V{kA}, V{kA, kMe}, true}, kMe, {kB}, {kB, kA}},
      {"dm only sender", {{}, V{kMe}, true}, kMe, {}, {}},
      {"not dm keeps explicit", {V{kA}, V{kMe, kA}, false}, kMe, {kB, kB}, {kB, kB}},
      {"not dm empty", {{}, std::nullopt, false}, kMe, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_recipient_pubkeys(c.rec, c.sender, c.explicit_keys), c.out) << c.name;
}
