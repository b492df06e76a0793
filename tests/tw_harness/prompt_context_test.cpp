// Prompt context fetchers and the channel resolver against the fake relay.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/prompt_context.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

using namespace tw_harness::pool;
namespace asio = boost::asio;
using json = nlohmann::json;
using relay_test::run_io;

namespace {

// Checks the prompt-context fetchers in two ways: by the values they return, and by the exact JSON
// filters they post to the relay. Each test seeds events or faults, awaits the calls inside a
// coroutine passed to run_io, then reads the relay's request log, which keeps growing until it is
// cleared. Tests differ mainly in their clock: a fast one where retry waits are of no interest,
// and a manual one, moved by a helper coroutine, where the age of a cached project matters.
// Coroutine bodies use EXPECT, because the plain return inside ASSERT does not compile in a
// coroutine.
const auto kChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
// Same id as kChannel in text form, for event tags and the spliced JSON expectations; the two
// literals have to change together.
const std::string kCh = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

struct ContextFixture : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair relay_keys = tw_test::seeded_keys(9);

  // A coroutine because the HTTP client needs the executor it will run on. The clock comes in by
  // reference, so the caller's clock has to outlive the await.
  asio::awaitable<tw_harness::relay::RestClient> client(platform::rt::Clock& clock) {
    auto exec = co_await asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    co_return tw_harness::relay::RestClient(relay.http_url(), std::nullopt, *platform::http::Client::create(exec, o),
                                            agent.secret, clock);
  }
  // Keeps log order, so an index into the result is the position among /query calls; requests to
  // other paths such as /count are left out. Comparing parsed JSON makes key order irrelevant.
  std::vector<json> queries() {
    std::vector<json> out;
    for (auto& r : relay.requests())
      if (r.path() == "/query") out.push_back(json::parse(r.body));
    return out;
  }
};

// Moves a manual clock forward while the test waits on real I/O.
asio::awaitable<void> pump(platform::rt::ManualClock& clock, const bool& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The flag is read once per turn, so the test body has to set it on its way out; until then this
  // loop keeps the io context busy and run_io cannot return.
  while (!done) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    // 50 ms of clock time for each 10 ms of real time: waits on the manual clock pass about five
    // times faster than real ones.
    clock.advance(std::chrono::milliseconds(50));
  }
}

}  // namespace

TEST_F(ContextFixture, ChannelFactsAndRetries) {
  // The padded "about" is there to show trimming: it comes back as "Team room". The "t" tag
  // supplies the channel type.
  relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kCh}, {"name", "general"}, {"about", "  Team room  "}, {"t", "private"}}));
  relay_test::FastClock clock{1};
  std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel> discovered;
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client(clock);
    auto info = co_await fetch_channel_info_once(rest, kChannel, clock);
    EXPECT_EQ(info, (tw_harness::queue::PromptChannelInfo{"general", "private", "Team room", std::nullopt}));
  });
  ASSERT_EQ(queries().size(), 1u);
  EXPECT_EQ(queries()[0], json::parse(R"([{"#d":[")" + kCh + R"("],"kinds":[39000]}])"));

  struct Case {
    // Whether discovery already knew the channel. The other two fields give the number of queries
    // expected and whether resolve still has an answer.
    bool cached;
    std::size_t asked;
    bool has_info;
  } cases[] = {{true, 1, true}, {false, 2, false}};
  // With the relay refusing, a cached channel costs one query and falls back to its cached facts,
  // while an uncached one is asked for twice and ends with nothing.
  for (const auto& c : cases) {
    relay.clear_logs();
    // Five refusals outnumber the one or two queries a case makes, so no attempt can succeed by
    // running past the fault.
    relay.add_fault(tw_test::Fault{.method = "POST", .path = "/query", .times = 5, .status = 400});
    std::map<platform::uuid::Uuid, tw_harness::relay::DiscoveredChannel> d;
    if (c.cached) d[kChannel] = {"cached name", "stream", std::nullopt};
    // The name is set but the type is "unknown", and cached() must not count that as knowledge of
    // the channel.
    d[*platform::uuid::Uuid::parse("11111111-2222-4333-8444-555555555555")] = {"x", "unknown", std::nullopt};
    run_io([&]() -> asio::awaitable<void> {
      auto rest = co_await client(clock);
      ChannelInfoResolver resolver(d, rest, clock);
      EXPECT_FALSE(resolver.cached(*platform::uuid::Uuid::parse("11111111-2222-4333-8444-555555555555")));
      auto info = co_await resolver.resolve(kChannel);
      EXPECT_EQ(info.has_value(), c.has_info);
      if (info) {
        EXPECT_EQ(info->name, "cached name");
      }
    });
    EXPECT_EQ(queries().size(), c.asked) << c.cached;
    // Unused refusals stay queued, four of the five after the cached case, so they are dropped
    // before the next one.
    relay.clear_faults();
  }
}

TEST_F(ContextFixture, ProjectHomeFreshnessAndStaleFallback) {
  const auto owner = tw_test::owner_keys();
  // The two events link up: the 30621 project names the 30617 event through its "a" tag,
  // kind:pubkey:d, and both carry the channel in "tw-channel".
  relay.seed(tw_test::make_event(owner, 30617, "", {{"d", "app"}, {"tw-channel", kCh}}));
  relay.seed(tw_test::make_event(owner, 30621, "", {{"d", "proj"}, {"tw-channel", kCh}, {"a", "30617:" + owner.pubkey + ":app"}}));
  // A second qualifying project whose signature fails: dropped, so the home is not ambiguous.
  auto forged = tw_test::make_event(owner, 30621, "", {{"d", "fake"}, {"tw-channel", kCh}, {"a", "30617:" + owner.pubkey + ":app"}});
  // Swaps the first hex digit for a different one whatever it was, so the signature is sure to
  // change while the rest of the event stays intact.
  forged.sig[0] = forged.sig[0] == '0' ? '1' : '0';
  relay.seed(forged);
  // Wall time is real: the relay checks the NIP-98 signing time.
  platform::rt::ManualClock clock{platform::rt::Clock::time_point{}, std::chrono::system_clock::now()};
  // Declared outside the coroutine since pump holds a reference to it, as it does to the clock.
  bool done = false;
  platform::log::CaptureGuard logs;
  run_io([&]() -> asio::awaitable<void> {
    // Runs beside the test body: a retry wait on the manual clock would otherwise block the lookup
    // being awaited, with nobody left to move the time.
    asio::co_spawn(co_await asio::this_coro::executor, pump(clock, done), asio::detached);
    auto rest = co_await client(clock);
    ChannelInfoResolver resolver({}, rest, clock);
    auto first = co_await resolver.lookup_project(kChannel);
    EXPECT_TRUE(first && *first && (*first)->slug == "proj");
    const std::size_t after_first = queries().size();
    EXPECT_EQ(after_first, 2u);
    auto again = co_await resolver.lookup_project(kChannel);  // well within 30 s
    EXPECT_TRUE(again && *again);
    // An unchanged count proves the second lookup was answered from memory. Pump would need some 6
    // s of real time to use up the 30 s.
    EXPECT_EQ(queries().size(), after_first);
    // 31 s takes the kept project past its 30 s of freshness, so the next lookup has to ask the
    // relay again.
    clock.advance(std::chrono::seconds(31));
    // Enough refusals for both lookups that follow, their retries included.
    relay.add_fault(tw_test::Fault{.method = "POST", .path = "/query", .times = 10, .status = 400});
    auto stale = co_await resolver.lookup_project(kChannel);
    EXPECT_TRUE(stale && *stale && (*stale)->slug == "proj");
    // A second resolver holds no earlier project, so the same refusal comes out as an error where
    // the first one could fall back.
    ChannelInfoResolver empty({}, rest, clock);
    auto none = co_await empty.lookup_project(kChannel);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error(), "relay query failed or timed out after retry");
    }
    // Ends pump. An early co_return added above this line would leave it running.
    done = true;
  });
  bool warned = false;
  // Compares a prefix, since the message goes on with the text of the relay error.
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
    // Nothing is seeded in this test: the thread, DM and profile fetches still succeed on empty
    // answers, while the canvas section comes back without a value.
    ThreadParseInputs in{root, 10, agent.pubkey, false, {}};
    auto t = co_await fetch_thread_context_with(rest, kChannel, in, clock);
    EXPECT_TRUE(t);
    auto total = co_await fetch_thread_total(rest, kChannel, root, clock);
    EXPECT_TRUE(total && total->contains("count"));
    auto dm = co_await fetch_dm_context_with(rest, kChannel, 12, clock);
    EXPECT_TRUE(dm);
    std::vector<std::string> keys{agent.pubkey};
    auto profiles = co_await fetch_prompt_profile_lookup(rest, keys, clock);
    EXPECT_TRUE(profiles);
    auto canvas = co_await fetch_canvas_section(rest, kChannel, clock);
    EXPECT_FALSE(canvas);
  });
  auto q = queries();
  // Five fetches but four queries, as the thread total goes to /count.
  ASSERT_EQ(q.size(), 4u);
  // One request carries three filters: the root by id, the replies, and the agent's own newest
  // reply. The reply limit is 11 for an input of 10, one more than asked, while the DM query below
  // passes its 12 through unchanged.
  EXPECT_EQ(q[0], json::parse(R"([{"ids":[")" + root + R"("]},{"#e":[")" + root + R"("],"#h":[")" + kCh +
                              R"("],"kinds":[9,40002],"limit":11},{"#e":[")" + root + R"("],"#h":[")" + kCh +
                              R"("],"authors":[")" + agent.pubkey + R"("],"kinds":[9,40002],"limit":1}])"));
  EXPECT_EQ(q[1], json::parse(R"([{"#h":[")" + kCh + R"("],"kinds":[9,40002],"limit":12}])"));
  EXPECT_EQ(q[2], json::parse(R"([{"authors":[")" + agent.pubkey + R"("],"kinds":[0]}])"));
  EXPECT_EQ(q[3], json::parse(R"([{"#h":[")" + kCh + R"("],"kinds":[40100],"limit":1}])"));
  // This loop would pass with no /count request at all; the check on total above is what shows
  // that the count was answered.
  for (auto& r : relay.requests())
    if (r.path() == "/count") {
      EXPECT_EQ(json::parse(r.body), json::parse(R"([{"#e":[")" + root + R"("],"#h":[")" + kCh +
                                                R"("],"kinds":[9,40002],"limit":0}])"));
    }
}
