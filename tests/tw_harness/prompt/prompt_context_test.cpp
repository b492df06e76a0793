// Prompt context fetchers and the channel resolver against the fake relay.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/prompt/prompt_context.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

using namespace tw_harness::pool;
namespace asio = boost::asio;
using json = nlohmann::json;
using relay_test::run_io;
using acp_test::real_wait;

namespace {

// The typed id is what the fetchers take, and kCh is the same id as the text seen in tags and
// filters. Change both together, and keep the text a well-formed UUID, since the parse result is
// dereferenced at start-up without a check.
const auto kContextChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kCh = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// GoogleTest builds a new fixture for each test, so seeded events, faults and logged requests do
// not pass from one test to the next. Within one test they do add up, which is why the tests with
// case loops clear them.
struct ContextFixture : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair relay_keys = tw_test::seeded_keys(9);

  // The HTTP client is made on the executor of the awaiting coroutine, so this has to be awaited
  // inside run_io. Pass the same clock that goes to the fetch calls, so that the client and the
  // limits under test agree on the time.
  asio::awaitable<tw_harness::relay::RestClient> client(platform::rt::Clock& clock) {
    auto exec = co_await asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    co_return tw_harness::relay::RestClient(relay.http_url(), std::nullopt, *platform::http::Client::create(exec, o),
                                            agent.secret, clock);
  }
  // Bodies come in the order of the relay's log, with requests to other paths such as /count left
  // out. The list is built afresh on each call, so calling it twice around a step shows how many
  // queries that step made.
  std::vector<json> queries() {
    std::vector<json> out;
    for (auto& r : relay.requests())
      if (r.path() == "/query") out.push_back(json::parse(r.body));
    return out;
  }
};

// Moves a manual clock forward while the test waits on real I/O.
asio::awaitable<void> pump(platform::rt::ManualClock& clock, const bool& done) {
  // This timer runs on real time, whatever the manual clock says, and gives the network work on
  // the same executor its turns.
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The flag is held by reference and read again after every wait, so it must outlive this
  // coroutine and be set when the test body ends.
  while (!done) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    // Manual time gains 50 ms for each real wait of at least 10 ms, so waits on the manual clock,
    // such as those between retries, pass in about a fifth of their length.
    clock.advance(std::chrono::milliseconds(50));
  }
}

}  // namespace

TEST_F(ContextFixture, ChannelFactsAndRetries) {
  // The blanks around the "about" text are there to be trimmed: the facts read below hold "Team
  // room". The "t" tag supplies the channel type, "private".
  relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kCh}, {"name", "general"}, {"about", "  Team room  "}, {"t", "private"}}));
  relay_test::FastClock clock{1};
  std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel> discovered;
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client(clock);
    auto info = co_await fetch_channel_info_once(rest, kContextChannel, clock);
    EXPECT_EQ(info, (tw_harness::queue::PromptChannelInfo{"general", "private", "Team room", std::nullopt}));
  });
  ASSERT_EQ(queries().size(), 1u);
  // Both sides are parsed JSON, so the order of the keys does not matter, but an extra filter or
  // field would fail the comparison.
  EXPECT_EQ(queries()[0], json::parse(R"([{"#d":[")" + kCh + R"("],"kinds":[39000]}])"));

  // With the channel already discovered no query goes out. Without it the resolver asks, is
  // refused, asks once more and then gives no info.
  struct Case {
    bool cached;
    std::size_t asked;
    bool has_info;
  } cases[] = {{true, 0, true}, {false, 2, false}};  // discovered facts are fresh for 30 s
  for (const auto& c : cases) {
    relay.clear_logs();
    // Five refusals are more than the two requests expected, so a count of 2 shows that the
    // resolver stopped by itself and did not just run out of faults.
    relay.add_fault(tw_test::Fault{.method = "POST", .path = "/query", .times = 5, .status = 400});
    std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel> d;
    if (c.cached) d[kContextChannel] = {"cached name", "stream", std::nullopt};
    // This entry is in the map, but its type is "unknown", and the check on cached() below shows
    // that such an entry does not count as an answer.
    d[*platform::uuid::Uuid::parse("11111111-2222-4333-8444-555555555555")] = {"x", "unknown", std::nullopt};
    run_io([&]() -> asio::awaitable<void> {
      auto rest = co_await client(clock);
      ChannelInfoResolver resolver(d, rest, clock);
      EXPECT_FALSE(resolver.cached(*platform::uuid::Uuid::parse("11111111-2222-4333-8444-555555555555")));
      auto info = co_await resolver.resolve(kContextChannel);
      EXPECT_EQ(info.has_value(), c.has_info);
      if (info) {
        EXPECT_EQ(info->name, "cached name");
      }
    });
    EXPECT_EQ(queries().size(), c.asked) << c.cached;
    // The cached case uses none of its five faults, and they would otherwise still be waiting in
    // the next case.
    relay.clear_faults();
  }
}

TEST_F(ContextFixture, ProjectHomeFreshnessAndStaleFallback) {
  const auto owner = tw_test::owner_keys();
  // The repository and the project have the same author and channel, and the project's "a" tag
  // names the repository as kind, author and identifier. Together they make the project the
  // channel's home.
  relay.seed(tw_test::make_event(owner, 30617, "", {{"d", "app"}, {"tw-channel", kCh}}));
  relay.seed(tw_test::make_event(owner, 30621, "", {{"d", "proj"}, {"tw-channel", kCh}, {"a", "30617:" + owner.pubkey + ":app"}}));
  // A second qualifying project whose signature fails: dropped, so the home is not ambiguous.
  auto forged = tw_test::make_event(owner, 30621, "", {{"d", "fake"}, {"tw-channel", kCh}, {"a", "30617:" + owner.pubkey + ":app"}});
  // One hex digit is swapped for a different one, whatever it was, so the signature keeps its
  // length and form but no longer verifies.
  forged.sig[0] = forged.sig[0] == '0' ? '1' : '0';
  relay.seed(forged);
  // Wall time is real: the relay checks the NIP-98 signing time.
  platform::rt::ManualClock clock{platform::rt::Clock::time_point{}, std::chrono::system_clock::now()};
  bool done = false;
  platform::log::CaptureGuard logs;
  run_io([&]() -> asio::awaitable<void> {
    // The pump has to run beside the test body, since the manual clock otherwise moves only at the
    // explicit advance below and a wait on it would never end.
    asio::co_spawn(co_await asio::this_coro::executor, pump(clock, done), asio::detached);
    auto rest = co_await client(clock);
    ChannelInfoResolver resolver({}, rest, clock);
    auto first = co_await resolver.lookup_project(kContextChannel);
    // The outer value says whether the lookup worked, the inner one whether a home was found, so
    // both are checked before the slug is read.
    EXPECT_TRUE(first && *first && (*first)->slug == "proj");
    const std::size_t after_first = queries().size();
    // One whole read of projects and repositories together. Its first
    // answer is of one second (the events were written together), no proof
    // of the end: that second is asked again with the largest limit, then
    // the read goes below it and finds nothing more.
    EXPECT_EQ(after_first, 3u);
    EXPECT_EQ(queries()[0][0]["kinds"], json({30621, 30617}));
    EXPECT_EQ(queries()[0][0]["#tw-channel"], json({kCh}));
    auto again = co_await resolver.lookup_project(kContextChannel);  // well within 30 s
    EXPECT_TRUE(again && *again);
    EXPECT_EQ(queries().size(), after_first);
    // 31 s passes the 30 s limit by itself, whatever the pump has added in the meantime, so the
    // next lookup must try the relay again.
    clock.advance(std::chrono::seconds(31));
    // The fault stays in force for both lookups that follow: the refresh by the first resolver and
    // the first read by the second one.
    relay.add_fault(tw_test::Fault{.method = "POST", .path = "/query", .times = 10, .status = 400});
    auto stale = co_await resolver.lookup_project(kContextChannel);
    EXPECT_TRUE(stale && *stale && (*stale)->slug == "proj");
    // A new resolver has no earlier answer to fall back on, so the same relay failure reaches the
    // caller as an error instead of a stale project.
    ChannelInfoResolver empty({}, rest, clock);
    auto none = co_await empty.lookup_project(kContextChannel);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error(), "relay query failed or timed out after retry");
    }
    // Ends the pump's loop at its next check.
    done = true;
  });
  bool warned = false;
  for (const auto& r : logs.records())
    if (r.message.starts_with("project context refresh failed; retaining stale project: relay query failed"))
      warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(ContextFixture, ThreadDmProfileAndCountQueries) {
  relay_test::FastClock clock{1};
  const std::string root(64, 'e');
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client(clock);
    // The 10 here comes back as "limit":11 in the reply filter below, one more than was asked for.
    // The direct message limit of 12 is sent unchanged.
    ThreadParseInputs in{root, 10, agent.pubkey, false, {}};
    auto t = co_await fetch_thread_context_with(rest, kContextChannel, in, clock);
    EXPECT_TRUE(t);
    auto total = co_await fetch_thread_total(rest, kContextChannel, root, clock);
    EXPECT_TRUE(total && total->contains("count"));
    auto dm = co_await fetch_dm_context_with(rest, kContextChannel, 12, clock);
    EXPECT_TRUE(dm);
    std::vector<std::string> keys{agent.pubkey};
    auto profiles = co_await fetch_prompt_profile_lookup(rest, keys, clock);
    EXPECT_TRUE(profiles);
    auto canvas = co_await fetch_canvas_section(rest, kContextChannel, clock);
    EXPECT_FALSE(canvas);
  });
  auto q = queries();
  // Five fetches ran, but the total goes to /count and so is not among these four.
  ASSERT_EQ(q.size(), 4u);
  // One request carries three filters: the root by its id, the replies in the channel, and a
  // single message by the agent itself in that thread.
  EXPECT_EQ(q[0], json::parse(R"([{"ids":[")" + root + R"("]},{"#e":[")" + root + R"("],"#h":[")" + kCh +
                              R"("],"kinds":[9,40002],"limit":11},{"#e":[")" + root + R"("],"#h":[")" + kCh +
                              R"("],"authors":[")" + agent.pubkey + R"("],"kinds":[9,40002],"limit":1}])"));
  EXPECT_EQ(q[1], json::parse(R"([{"#h":[")" + kCh + R"("],"kinds":[9,40002],"limit":12}])"));
  EXPECT_EQ(q[2], json::parse(R"([{"authors":[")" + agent.pubkey + R"("],"kinds":[0]}])"));
  EXPECT_EQ(q[3], json::parse(R"([{"#h":[")" + kCh + R"("],"kinds":[40100],"limit":1}])"));
  for (auto& r : relay.requests())
    if (r.path() == "/count") {
      EXPECT_EQ(json::parse(r.body), json::parse(R"([{"#e":[")" + root + R"("],"#h":[")" + kCh +
                                                R"("],"kinds":[9,40002],"limit":0}])"));
    }
}

// A project answer is used for 29 whole seconds; at 30 the relay is asked again.
TEST_F(ContextFixture, ProjectAnswerFreshForTwentyNineSeconds) {
  platform::rt::ManualClock clock{platform::rt::Clock::time_point{}, std::chrono::system_clock::now()};
  std::vector<std::size_t> asked;
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client(clock);
    ChannelInfoResolver resolver({}, rest, clock);
    // The clock moves before each lookup, so the answer's age is 0, 29 and then 30 s. No pump runs
    // here, as extra time would blur the edge.
    for (auto step : {std::chrono::seconds(0), std::chrono::seconds(29), std::chrono::seconds(1)}) {
      clock.advance(step);
      auto home = co_await resolver.lookup_project(kContextChannel);
      EXPECT_TRUE(home);
      asked.push_back(queries().size());
    }
  });
  // Nothing is seeded, so the answer is that there is no home. It is kept like any other: the
  // second lookup adds no query.
  EXPECT_EQ(asked, (std::vector<std::size_t>{1, 1, 2}));
}

// Every context fetch gives up after its own limit while the relay holds the
// request: not a moment earlier, and with its own line.
TEST_F(ContextFixture, FetchLimitsUnderASlowRelay) {
  using std::chrono::milliseconds;
  const std::string root(64, 'e');
  const auto owner = *nostr::PublicKey::from_hex(tw_test::owner_keys().pubkey);
  struct Case {
    const char* what;
    const char* path;
    milliseconds limit;
    std::string line;
    std::function<asio::awaitable<void>(const tw_harness::relay::RestClient&, platform::rt::Clock&)> fetch;
  };
  // Each of these lambdas is a coroutine, and its captures live in the closure, not in the
  // coroutine frame. The closures are held by this vector, which outlives every run below.
  const std::vector<Case> cases = {
      {"channel facts", "/query", milliseconds(kContextQueryLimit), "channel info fetch timed out",
       [](const auto& rest, auto& clock) -> asio::awaitable<void> {
         co_await fetch_channel_info_once(rest, kContextChannel, clock);
       }},
      {"thread context", "/query", milliseconds(kContextQueryLimit), "thread context fetch timed out: will retry",
       [root](const auto& rest, auto& clock) -> asio::awaitable<void> {
         ThreadParseInputs in{root, 10, std::string(64, 'a'), false, {}};
         co_await fetch_thread_context_with(rest, kContextChannel, in, clock);
       }},
      {"thread total", "/count", milliseconds(kContextCountLimit), "thread context count timed out; using sentinel minimum",
       [root](const auto& rest, auto& clock) -> asio::awaitable<void> {
         co_await fetch_thread_total(rest, kContextChannel, root, clock);
       }},
      {"direct messages", "/query", milliseconds(kContextQueryLimit), "DM context fetch timed out: will retry",
       [](const auto& rest, auto& clock) -> asio::awaitable<void> {
         co_await fetch_dm_context_with(rest, kContextChannel, 12, clock);
       }},
      {"profiles", "/query", milliseconds(kContextQueryLimit), "prompt profile lookup timed out: will retry",
       [](const auto& rest, auto& clock) -> asio::awaitable<void> {
         std::vector<std::string> keys{std::string(64, 'a')};
         co_await fetch_prompt_profile_lookup(rest, keys, clock);
       }},
      {"huddle", "/query", milliseconds(kContextQueryLimit), "huddle instructions query timed out",
       [owner](const auto& rest, auto& clock) -> asio::awaitable<void> {
         co_await fetch_huddle_instructions(rest, kContextChannel, owner, clock);
       }},
      {"canvas", "/query", milliseconds(kContextQueryLimit), "canvas fetch timed out: emitting no section",
       [](const auto& rest, auto& clock) -> asio::awaitable<void> { co_await fetch_canvas_section(rest, kContextChannel, clock); }},
  };
  for (const auto& c : cases) {
    relay.clear_faults();
    relay.clear_logs();
    relay.add_fault(tw_test::Fault{.method = "POST", .path = c.path, .delay = std::chrono::seconds(20)});
    platform::rt::ManualClock clock{platform::rt::Clock::time_point{}, std::chrono::system_clock::now()};
    platform::log::CaptureGuard logs;
    // Starting as true makes the check after the run fail unless the body got far enough to set
    // it.
    bool early = true, ended = false;
    run_io([&]() -> asio::awaitable<void> {
      auto rest = co_await client(clock);
      auto exec = co_await asio::this_coro::executor;
      // The fetch runs as a coroutine of its own so that the body can move the clock while it is
      // pending. It refers to locals of the body, which therefore waits for its end.
      asio::co_spawn(
          exec,
          [&]() -> asio::awaitable<void> {
            co_await c.fetch(rest, clock);
            ended = true;
          },
          asio::detached);
      // The clock may move only once the request is at the relay, so that the limit is measured on
      // a fetch that is really under way.
      EXPECT_TRUE(co_await real_wait([&] { return !relay.requests().empty(); })) << c.what;
      clock.advance(c.limit - milliseconds(1));
      // Each post lets handlers that are ready run first, so a fetch that gave up too soon has the
      // chance to set the flag before it is read.
      for (int i = 0; i < 4; ++i) co_await asio::post(exec, asio::use_awaitable);
      early = ended;
      clock.advance(milliseconds(1));
      EXPECT_TRUE(co_await real_wait([&] { return ended; })) << c.what;
    });
    EXPECT_FALSE(early) << c.what;
    bool logged = false;
    for (const auto& r : logs.records()) logged |= r.message == c.line;
    EXPECT_TRUE(logged) << c.what;
  }
  relay.clear_faults();
}

// A profile read (or found missing) under 30 s ago is the answer; at 30 s
// it is asked again, and entries past that are dropped as new ones come.
TEST(ProfileCacheTest, FreshForTwentyNineSecondsFoundOrNot) {
  platform::rt::ManualClock clock{std::chrono::steady_clock::now(),
                                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  const std::string ada(64, 'a'), nobody(64, 'b'), later(64, 'c');
  ProfileCache cache;
  // The copy is made while the cache is still empty, so whatever it finds later can only come
  // through shared entries.
  const ProfileCache copy = cache;  // copies share the entries
  EXPECT_EQ(cache.missing({ada, nobody}, clock), (std::vector<std::string>{ada, nobody}));
  ProfileLookup found;
  // Only the first key gets a profile. The second is among the asked keys but not in the result,
  // so store() keeps it as having none.
  found[ada].display_name = "Ada";
  cache.store({ada, nobody}, found, clock);
  clock.advance(std::chrono::seconds(29));
  EXPECT_TRUE(copy.missing({ada, nobody}, clock).empty());
  EXPECT_EQ(copy.missing({ada, later}, clock), (std::vector<std::string>{later}));
  // A key kept as having no profile is neither missing nor known, so two keys give one entry.
  const ProfileLookup known = copy.known({ada, nobody}, clock);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known.at(ada).display_name, std::optional<std::string>("Ada"));
  // Upper-case hex is the same key.
  std::string upper = ada;
  for (auto& c : upper) c = 'A';
  EXPECT_TRUE(cache.missing({upper}, clock).empty());
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.missing({ada, nobody}, clock), (std::vector<std::string>{ada, nobody}));
  EXPECT_TRUE(cache.known({ada}, clock).empty());
  // An answer without any profile: each asked key is kept as having none.
  cache.store({later}, std::nullopt, clock);
  EXPECT_TRUE(cache.missing({later}, clock).empty());
}
