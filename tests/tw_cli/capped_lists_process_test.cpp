// `tw` lists behind a relay that caps every answer as real relays do (a
// maximum limit, a default for filters without one, nothing saying the
// answer was cut): each list is printed whole, or up to the command's own
// --limit and then says so on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tw_process_fixture.hpp"

namespace {

using nlohmann::json;

const std::string kCappedChannel = "0b6a4f9e-2c1d-4e8f-9a3b-5c7d9e1f2a4b";

// Signed once, seeded straight into the store: many events cost no wire trips.
class CappedListsTest : public tw_test::TwProcessTest {
 protected:
  void cap(std::optional<std::uint64_t> max, std::optional<std::uint64_t> dflt) {
    tw_test::QueryCaps caps;
    caps.max_limit = max;
    caps.default_limit = dflt;
    relay.set_query_caps(caps);
  }
  // A relay whose `until` is inclusive and that knows no `before_id`: a
  // cursor page gives its border second again.
  void cap_without_cursor(std::optional<std::uint64_t> max, std::optional<std::uint64_t> dflt) {
    tw_test::QueryCaps caps;
    caps.max_limit = max;
    caps.default_limit = dflt;
    caps.before_id = false;
    relay.set_query_caps(caps);
  }
  // `n` events, three to a second so that pages split inside a second
  // (`per_second` to a second from `first` when given).
  std::vector<nostr::Event> seed(std::size_t n, const std::function<nostr::Event(std::size_t, std::uint64_t)>& make,
                                 std::size_t per_second = 3, std::uint64_t first = 1'700'000'000) {
    std::vector<nostr::Event> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(make(i, first + i / per_second));
      relay.seed(out.back());
    }
    return out;
  }
  static std::set<std::string> ids_in(const json& list, const char* member = "id") {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(e.at(member).get<std::string>());
    return out;
  }
  // A list printed whole, or cut by its --limit with the note.
  struct ListCase {
    std::vector<std::string> args;
    const char* member;
    std::size_t printed;
    std::string note;
  };
  static std::string note(int n) { return "note: the list stops at " + std::to_string(n) + " (--limit); more exist\n"; }
  void expect_list(const ListCase& c) {
    auto r = tw(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = json::parse(r.out);
    EXPECT_EQ(out.size(), c.printed);
    EXPECT_EQ(ids_in(out, c.member).size(), c.printed);  // none twice
    EXPECT_EQ(r.err, c.note);
  }
  static std::set<std::string> ids_of(const std::vector<nostr::Event>& events) {
    std::set<std::string> out;
    for (const auto& e : events) out.insert(e.id);
    return out;
  }
};

TEST_F(CappedListsTest, EveryListIsWholeBehindACap) {
  const auto other = tw_test::seeded_keys(90);
  const std::string coord = "30617:" + other.pubkey + ":r";
  auto root = tw_test::make_event(other, 9, "root", {{"h", kCappedChannel}}, 1'600'000'000);
  relay.seed(root);
  auto replies = seed(700, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 9, "reply " + std::to_string(i), {{"h", kCappedChannel}, {"e", root.id, "", "root"}}, at);
  });
  auto reactions = seed(700, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(tw_test::seeded_keys(static_cast<std::uint8_t>(100 + i % 50)), 7,
                               i % 2 ? "+" : "\xF0\x9F\x91\x8D", {{"e", root.id}}, at);
  });
  auto issues = seed(700, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 1621, "issue " + std::to_string(i), {{"a", coord}, {"subject", "s"}}, at);
  });
  auto repos = seed(700, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 30617, "", {{"d", "repo-" + std::to_string(i)}}, at);
  });
  auto projects = seed(700, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 30621, "", {{"d", "project-" + std::to_string(i)}}, at);
  });

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::function<std::set<std::string>(const json&)> printed;
    std::set<std::string> expected;
  };
  auto plain = [](const json& out) { return ids_in(out); };
  auto reacted = [](const json& out) {
    std::size_t n = 0;
    for (const auto& group : out.at("reactions")) n += group.at("count").get<std::size_t>();
    return std::set<std::string>{std::to_string(n)};
  };
  std::set<std::string> thread = ids_of(replies);
  thread.insert(root.id);
  const std::vector<Case> cases = {
      {"messages thread", {"messages", "thread", "--channel", kCappedChannel, "--event", root.id}, plain, thread},
      {"issues list", {"issues", "list", "--repo-owner", other.pubkey, "--repo-id", "r"}, plain, ids_of(issues)},
      {"repos list", {"repos", "list", "--owner", other.pubkey}, plain, ids_of(repos)},
      {"projects list", {"projects", "list", "--owner", other.pubkey}, plain, ids_of(projects)},
      {"reactions get", {"reactions", "get", "--event", root.id}, reacted, {"700"}},
  };
  for (auto [max, dflt] : {std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>{100, std::nullopt},
                           {1000, 100}}) {
    cap(max, dflt);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " max " + std::to_string(*max));
      auto r = tw(c.args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const auto printed = c.printed(json::parse(r.out));
      EXPECT_EQ(printed.size(), c.expected.size());
      EXPECT_TRUE(printed == c.expected) << "a different list of the same length";
    }
  }
}

// Forty events one a second, then 700 within the next second, on relays
// whose `until` is inclusive and that know no `before_id`: a page full of
// one second is no end. Where the relay serves the whole second when asked
// alone, every list is whole and nothing is said; where it never gives more
// than 100 (whatever limit is asked), the list says which second may be
// short, and nothing older is lost.
TEST_F(CappedListsTest, ASecondFullerThanAPageIsAskedAgainAlone) {
  const auto other = tw_test::seeded_keys(93);
  const std::string coord = "30617:" + other.pubkey + ":r";
  constexpr std::uint64_t kBusy = 1'700'000'040;
  auto root = tw_test::make_event(other, 9, "root", {{"h", kCappedChannel}}, 1'600'000'000);
  relay.seed(root);
  // Forty one a second, then 700 in second kBusy.
  auto spread = [&](const std::function<nostr::Event(std::size_t, std::uint64_t)>& make) {
    auto older = seed(40, make, 1, kBusy - 40);
    auto busy = seed(700, [&](std::size_t i, std::uint64_t at) { return make(40 + i, at); }, 700, kBusy);
    return std::pair{older, busy};
  };
  auto reactions = spread([&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(tw_test::seeded_keys(static_cast<std::uint8_t>(100 + i % 50)), 7, "+" + std::to_string(i),
                               {{"e", root.id}}, at);
  });
  auto issues = spread([&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 1621, "issue " + std::to_string(i), {{"a", coord}, {"subject", "s"}}, at);
  });
  auto repos = spread([&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 30617, "", {{"d", "repo-" + std::to_string(i)}}, at);
  });
  auto projects = spread([&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 30621, "", {{"d", "project-" + std::to_string(i)}}, at);
  });
  // A thread of 1,200 replies three to a second: pages end inside seconds.
  auto replies = seed(1200, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(other, 9, "reply " + std::to_string(i), {{"h", kCappedChannel}, {"e", root.id, "", "root"}}, at);
  }, 3, 1'650'000'000);
  std::set<std::string> thread = ids_of(replies);
  thread.insert(root.id);

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::set<std::string> older, busy;  // empty `busy`: a list without a crowded second
  };
  auto sum_reactions = [](const json& out) {
    std::size_t n = 0;
    for (const auto& group : out.at("reactions")) n += group.at("count").get<std::size_t>();
    return n;
  };
  const std::vector<Case> cases = {
      {"issues list", {"issues", "list", "--repo-owner", other.pubkey, "--repo-id", "r"}, ids_of(issues.first), ids_of(issues.second)},
      {"repos list", {"repos", "list", "--owner", other.pubkey}, ids_of(repos.first), ids_of(repos.second)},
      {"projects list", {"projects", "list", "--owner", other.pubkey}, ids_of(projects.first), ids_of(projects.second)},
      {"messages thread", {"messages", "thread", "--channel", kCappedChannel, "--event", root.id}, thread, {}},
      {"reactions get", {"reactions", "get", "--event", root.id}, ids_of(reactions.first), ids_of(reactions.second)},
  };
  const std::string warning = "warning: the relay gives at most 100 events of one second: events of second " +
                              std::to_string(kBusy) + " may be missing from the list ";
  for (bool serves_a_second : {true, false}) {
    if (serves_a_second) cap_without_cursor(1000, 100);  // as @nostr-relay/core with its sqlite store
    else cap_without_cursor(100, 100);                   // never more than 100, whatever is asked
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (serves_a_second ? " (serves 1000)" : " (serves 100)"));
      auto r = tw(c.args);
      ASSERT_EQ(r.code, 0) << r.err;
      const json out = json::parse(r.out);
      if (std::string(c.label) == "reactions get") {
        const std::size_t n = sum_reactions(out);
        if (serves_a_second) EXPECT_EQ(n, 740u);
        else EXPECT_TRUE(n >= 140 && n < 740) << n;
      } else {
        const auto printed = ids_in(out);
        std::size_t lost = 0;
        for (const auto& id : c.older) lost += !printed.contains(id);
        EXPECT_EQ(lost, 0u) << "older events were lost";
        std::size_t busy = 0;
        for (const auto& id : c.busy) busy += printed.contains(id);
        if (serves_a_second || c.busy.empty()) EXPECT_EQ(busy, c.busy.size());
        else EXPECT_GE(busy, 100u);
        EXPECT_EQ(printed.size(), c.older.size() + busy);
      }
      if (serves_a_second || c.busy.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
    }
  }
}

// Events one a second on a relay that gives the border event of each page
// again: the repeat is read once and does not count against --limit, and a
// list cut by its own --limit says so.
TEST_F(CappedListsTest, ABorderEventGivenAgainCountsOnce) {
  const std::string channel = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
  seed(1200, [&](std::size_t i, std::uint64_t at) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    return tw_test::make_event(owner, 39000, "", {{"d", id}, {"name", "c" + std::to_string(i)}, {"public"}}, at);
  }, 1);
  seed(1000, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(owner, 9, "m" + std::to_string(i), {{"h", channel}}, at);
  }, 1);
  const std::vector<ListCase> cases = {
      {{"channels", "list", "--limit", "1000"}, "channel_id", 1000, note(1000)},
      {{"channels", "list", "--limit", "1200"}, "channel_id", 1200, ""},
      {{"channels", "list", "--limit", "5000"}, "channel_id", 1200, ""},
      {{"channels", "search", "--query", "c", "--limit", "1000"}, "channel_id", 1000, note(1000)},
      {{"messages", "get", "--channel", channel, "--limit", "200"}, "id", 200, note(200)},
  };
  for (auto [max, dflt] : {std::pair<std::uint64_t, std::uint64_t>{1000, 100}, {100, 100}}) {
    cap_without_cursor(max, dflt);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back() + " max " + std::to_string(max));
      expect_list(c);
    }
  }
}

TEST_F(CappedListsTest, ACommandsOwnLimitCutsTheListAndSaysSo) {
  cap(100, 100);
  auto channels = seed(1200, [&](std::size_t i, std::uint64_t at) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    return tw_test::make_event(owner, 39000, "", {{"d", id}, {"name", "c" + std::to_string(i)}, {"public"}}, at);
  });
  struct Case {
    std::vector<std::string> args;
    std::size_t printed;
    std::string note;
  };
  const std::vector<Case> cases = {
      {{"channels", "list", "--limit", "1000"}, 1000, "note: the list stops at 1000 (--limit); more exist\n"},
      {{"channels", "list", "--limit", "1200"}, 1200, ""},
      {{"channels", "list", "--limit", "5000"}, 1200, ""},
      {{"channels", "list", "--limit", "150"}, 150, "note: the list stops at 150 (--limit); more exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    auto r = tw(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = json::parse(r.out);
    EXPECT_EQ(out.size(), c.printed);
    EXPECT_EQ(ids_in(out, "channel_id").size(), c.printed);  // none twice
    EXPECT_EQ(r.err, c.note);
  }

  // A thread of 2,001 replies prints 2,001; with --limit 500, 500 and a note.
  auto root = tw_test::make_event(owner, 9, "root", {{"h", kCappedChannel}}, 1'600'000'000);
  relay.seed(root);
  auto replies = seed(2001, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(agent, 9, "r" + std::to_string(i), {{"h", kCappedChannel}, {"e", root.id, "", "root"}}, at);
  });
  auto whole = tw({"messages", "thread", "--channel", kCappedChannel, "--event", root.id});
  ASSERT_EQ(whole.code, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  auto printed = json::parse(whole.out);
  EXPECT_EQ(printed.size(), 2002u);
  EXPECT_EQ(printed.front()["id"], root.id);  // oldest first
  auto cut = tw({"messages", "thread", "--channel", kCappedChannel, "--event", root.id, "--limit", "500"});
  ASSERT_EQ(cut.code, 0) << cut.err;
  EXPECT_EQ(json::parse(cut.out).size(), 501u);
  EXPECT_EQ(cut.err, "note: the list stops at 500 (--limit); more exist\n");
}

TEST_F(CappedListsTest, BoundedListsReadToTheirOwnBoundAndSaySo) {
  cap(100, 100);
  const std::string channel = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const auto writer = tw_test::seeded_keys(91);
  const auto poster = tw_test::seeded_keys(92);
  seed(300, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(writer, 9, "m" + std::to_string(i), {{"h", channel}}, at);
  });
  seed(300, [&](std::size_t i, std::uint64_t at) {
    return tw_test::make_event(poster, 1, "n" + std::to_string(i), {}, at);
  });
  seed(300, [&](std::size_t i, std::uint64_t at) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012zu", i);
    return tw_test::make_event(owner, 41001, "", {{"d", id}, {"p", agent.pubkey}, {"p", owner.pubkey}}, at);
  });
  // 150 keys, one presence record each: a lookup of a known set loses none.
  std::string keys;
  std::set<std::string> present;
  for (int i = 0; i < 150; ++i) {
    const auto k = tw_test::seeded_keys(static_cast<std::uint8_t>(100 + i));
    relay.seed(tw_test::make_event(k, 40902, "online", {}, 1'700'000'000 + static_cast<std::uint64_t>(i)));
    keys += (keys.empty() ? "" : ",") + k.pubkey;
    present.insert(k.pubkey);
  }

  const std::vector<ListCase> cases = {
      {{"messages", "get", "--channel", channel, "--limit", "200"}, "id", 200, note(200)},
      {{"messages", "search", "--author", writer.pubkey, "--limit", "100"}, "id", 100, note(100)},
      {{"social", "notes", "--pubkey", poster.pubkey, "--limit", "100"}, "id", 100, note(100)},
      {{"dms", "list", "--limit", "200"}, "dm_id", 200, note(200)},
      {{"feed", "get", "--limit", "50"}, "id", 50, note(50)},
      {{"users", "presence", "--pubkeys", keys}, "pubkey", 150, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expect_list(c);
  }
  EXPECT_TRUE(ids_in(json::parse(tw({"users", "presence", "--pubkeys", keys}).out), "pubkey") == present);
}

// Lists without a --limit of their own stop at a default bound: a relay
// whose pages never run out is read only that far, and the command ends
// with what it read and the note.
TEST_F(CappedListsTest, ListsEndAtTheirBoundWhenPagesNeverRunOut) {
  const std::string channel = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b";
  auto root = tw_test::make_event(owner, 9, "root", {{"h", channel}}, 1'600'000'000);
  relay.seed(root);
  struct Case {
    std::uint16_t kind;
    std::vector<std::string> args;
    std::size_t read;  // events the output holds
    int bound;
  };
  const std::vector<Case> cases = {
      {7, {"reactions", "get", "--event", root.id}, 5000, 5000},
      {7, {"reactions", "get", "--event", root.id, "--limit", "300"}, 300, 300},
      {9, {"messages", "thread", "--channel", channel, "--event", root.id}, 5001, 5000},
      {9, {"messages", "thread", "--channel", channel, "--event", root.id, "--limit", "250"}, 251, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    relay.set_endless_pages({.kind = c.kind, .page = 100});
    relay.clear_logs();
    auto r = tw(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, note(c.bound));
    auto out = json::parse(r.out);
    std::size_t read = 0;
    if (c.kind == 7)
      for (const auto& g : out["reactions"]) read += g["count"].get<std::size_t>();
    else
      read = out.size();
    EXPECT_EQ(read, c.read);
    // Pages of 100 up to the bound (one more event asked for there), beside
    // the command's own lookups (the thread's root).
    EXPECT_LE(bodies("/query").size(), static_cast<std::size_t>(c.bound / 100 + 5));
  }
  // A list read whole to decide (the caller's own reactions, for a remove)
  // fails past its ceiling instead of reading on.
  relay.set_endless_pages({.kind = 7, .page = 1000});
  auto whole = tw({"reactions", "remove", "--event", root.id, "--emoji", "+"});
  EXPECT_EQ(whole.code, 4) << whole.err;
  EXPECT_EQ(whole.error()["message"], "query exceeded the exhaustive 100000-event bound; narrow the query or retry");
  EXPECT_TRUE(posted().empty());
  relay.set_endless_pages({});
}

TEST_F(CappedListsTest, AFailedMembershipReadFailsAlikeWhateverTheText) {
  for (std::string text : {"plain words", "hi @bob", "mail me at a@b.example"}) {
    SCOPED_TRACE(text);
    relay.clear_faults();
    relay.add_fault({.method = "POST", .path = "/query", .times = 100, .drop = true});
    auto r = tw({"messages", "send", "--channel", kCappedChannel, "--content", text});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error()["error"], "network_error") << r.err;
    EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with("network error: ")) << r.err;  // with its cause
    EXPECT_EQ(r.error()["retryable"], true) << r.err;
    EXPECT_TRUE(posted().empty());
  }
}

}  // namespace
