/*
 * Tests relay filters from JSON text to matching against an event. Filters are parsed or filled in
 * by hand, written back with sorted keys, and compared with one fixed event whose fields the
 * matching table is built around. An absent condition places no limit, whereas a condition with an
 * empty list matches nothing.
 */
#include "nostr/filter.hpp"

#include <gtest/gtest.h>

namespace {

using nostr::Event;
using nostr::Filter;

// Built by hand with no signature, as matching looks only at the fields. The bare e tag has no
// value, for the case that asks for an empty one.
Event event() {
  Event e;
  e.id = std::string(64, 'a');
  e.pubkey = std::string(64, 'b');
  e.created_at = 1000;
  e.kind = 9;
  e.tags = {{"h", "chan"}, {"p", "x", "relay"}, {"agent", "bot1"}, {"e"}};
  return e;
}

TEST(Filter, JsonRoundTripSortedKeys) {
  Filter f;
  f.ids = {{std::string(64, 'a')}};
  f.kinds = {{1, 9}};
  f.tags["h"] = {"chan"};
  f.tags["agent"] = {"bot1", "bot2"};
  f.since = 5;
  f.until = 2000;
  f.limit = 10;
  auto text = nostr::to_json(f);
  // The # sign sorts before the letters, so tag conditions come first and the rest follow
  // alphabetically.
  EXPECT_EQ(text, R"({"#agent":["bot1","bot2"],"#h":["chan"],"ids":[")" + std::string(64, 'a') +
                      R"("],"kinds":[1,9],"limit":10,"since":5,"until":2000})");
  auto back = nostr::filter_from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
  EXPECT_EQ(nostr::to_json(Filter{}), "{}");
}

TEST(Filter, FromJsonErrors) {
  // Covers broken JSON, a non-object, wrong value types and numbers out of range: 70000 does not
  // fit a 16-bit kind, and since may not be negative.
  for (const char* text : {"[", "[]", R"({"kinds":[70000]})", R"({"kinds":"1"})", R"({"ids":[1]})",
                           R"({"since":-1})", R"({"#1":["x"]})", R"({"#e":"x"})", R"({"limit":1.5})"}) {
    auto r = nostr::filter_from_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid filter: ")) << text;
  }
  // A member the filter does not know is tolerated.
  EXPECT_TRUE(nostr::filter_from_json(R"({"search":"x"})").has_value());
  // Nested far deeper than any filter: refused as no JSON, without a crash.
  const std::string deep = R"({"#e":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = nostr::filter_from_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid filter: not valid JSON");
}

TEST(Filter, Matching) {
  struct Case { const char* json; bool match; };
  // Different conditions must all hold, while one hit within a list is enough. The event's time is
  // 1000, and since and until both include their own second. A limit of 0 still matches, because
  // limit plays no part in matching.
  const Case cases[] = {
      {"{}", true},
      {R"({"kinds":[1,9]})", true},
      {R"({"kinds":[1]})", false},
      {R"({"kinds":[]})", false},
      {R"({"authors":["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"]})", true},
      {R"({"authors":["bbbb"]})", false},  // exact match, no prefixes
      {R"({"ids":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})", true},
      {R"({"#h":["other","chan"]})", true},
      {R"({"#h":["other"]})", false},
      {R"({"#p":["x"]})", true},
      {R"({"#agent":["bot1"]})", true},  // multi-letter tag name
      {R"({"#e":[""]})", false},         // a tag without a value matches nothing
      {R"({"#h":["chan"],"#p":["y"]})", false},
      {R"({"since":1000,"until":1000})", true},
      {R"({"since":1001})", false},
      {R"({"until":999})", false},
      {R"({"limit":0})", true},
  };
  for (const auto& c : cases) {
    auto f = nostr::filter_from_json(c.json);
    ASSERT_TRUE(f.has_value()) << c.json;
    EXPECT_EQ(nostr::matches(*f, event()), c.match) << c.json;
  }
  std::vector<Filter> filters{*nostr::filter_from_json(R"({"kinds":[1]})"), *nostr::filter_from_json(R"({"kinds":[9]})")};
  EXPECT_TRUE(nostr::matches_any(filters, event()));
  // An empty list of filters matches nothing, unlike a single empty filter, which matches
  // everything.
  EXPECT_FALSE(nostr::matches_any({}, event()));
}

}  // namespace
