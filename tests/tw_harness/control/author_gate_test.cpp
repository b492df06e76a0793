// The inbound author gate and owner resolution against the loopback fake
// relay: who may prompt the agent in each respond-to mode, sibling agents
// proven by attestations in their profiles, workflow messages the relay
// signs, and channels whose type cannot be found.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "platform/log.hpp"
#include "support/co_assert.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/control/inbound_author_gate.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

using namespace tw_harness;
namespace asio = boost::asio;
using inbound_author_gate::OwnerCache;
using nlohmann::json;
using relay_test::FastClock;
using relay_test::run_io;

namespace {

// The three ids differ in their first digit only. kStream is the channel the tests list as a
// "stream", kDm becomes known only through a seeded kind 39000 event, and kUnknown is neither
// listed nor seeded, so looking it up finds nothing. Each parse result is dereferenced unchecked,
// so the literals must stay valid UUIDs.
const auto kStream = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const auto kDm = *platform::uuid::Uuid::parse("1f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const auto kUnknown = *platform::uuid::Uuid::parse("2f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
// 62 zeros and "2a" make the 64 hex digits of a 32-byte key. The relay option and Gate::relay_keys
// must both use this value, or messages the tests sign as the relay would not match the identity
// it publishes.
const std::string kGateRelaySecret = std::string(62, '0') + "2a";
// Built outside the co_await expressions (g++ 12 mishandles braced temporaries there).
const std::set<std::string> kNoAllowlist;

// Compares the whole message and ignores level and fields, so tests that care about the level loop
// over the records themselves.
std::size_t count_messages(const platform::log::CaptureGuard& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.message == message) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so the relay starts with no seeded events, faults
// or counted requests. Nothing ties `sibling` to `owner` until a test publishes an attestation
// with profile(); `stranger` and `listed` never get one.
struct Gate : ::testing::Test {
  tw_test::FakeRelay relay{[] {
    tw_test::FakeRelayOptions o;
    o.self_secret_hex = kGateRelaySecret;
    return o;
  }()};
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::KeyPair sibling = tw_test::agent_keys();
  tw_test::KeyPair stranger = tw_test::agent_keys();
  tw_test::KeyPair listed = tw_test::agent_keys();
  // Lets the tests sign as the relay itself, which the workflow cases need: the gate compares an
  // event's author with the key the relay publishes.
  tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kGateRelaySecret),
                              nostr::SecretKey::parse(kGateRelaySecret)->public_key_hex()};
  // Keeps the waits asked of it in `requested`, which the unresolved-channel test reads to find
  // the pause between two lookups.
  FastClock clock{1};

  // A coroutine because the HTTP client needs the executor it will run on, and that is only at
  // hand inside a running coroutine.
  asio::awaitable<relay::RestClient> client() {
    auto exec = co_await asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.connect_timeout = std::chrono::seconds(5);
    co_return relay::RestClient(relay.http_url(), std::nullopt, *platform::http::Client::create(exec, o), agent.secret,
                                clock);
  }

  // A kind 0 profile of `who` with the given extra tags.
  void profile(const tw_test::KeyPair& who, nostr::Tags tags) {
    relay.seed(tw_test::make_event(who, 0, R"({"name":"x"})", std::move(tags)));
  }

  // Finds profile lookups by the literal text "kinds":[0] in the body. A filter written with
  // spaces, or naming further kinds, would not be counted.
  std::size_t profile_queries() {
    std::size_t n = 0;
    for (const auto& r : relay.requests())
      if (r.path() == "/query" && r.body.find("\"kinds\":[0]") != std::string::npos) ++n;
    return n;
  }

  // Requests for the relay's information document so far.
  std::size_t info_requests() {
    // Counts both paths, because one attempt by the gate may ask "/" and then "/info". An attempt
    // refused on both therefore adds 2, not 1.
    std::size_t n = 0;
    for (const auto& r : relay.requests())
      if (r.method == "GET" && (r.path() == "/" || r.path() == "/info")) ++n;
    return n;
  }

  // The author an owner-only gate takes `e` for, or none when it drops it.
  static asio::awaitable<std::optional<std::string>> owner_only_author(
      inbound_author_gate::InboundAuthorGate& gate, OwnerCache& owners, pool::ChannelInfoResolver& resolver,
      const relay::RestClient& rest, nostr::Event e, std::uint64_t generation) {
    // `generation` is the number of the relay connection the event came over; a number the gate
    // has not seen before makes it read the relay's identity again. The event is taken by value
    // because the coroutine outlives the call expression, while the reference parameters must stay
    // alive until it has been awaited.
    relay::TwEvent ev{std::move(e), generation, kStream, false};
    auto r = co_await gate.authorize_listener_event(std::move(ev), config::RespondTo::OwnerOnly, kNoAllowlist, owners,
                                                    resolver, rest);
    if (!r) co_return std::nullopt;
    co_return r->effective_author;
  }

  // Builds a kind 9 message with the channel's "h" tag first and `extra` after it in the given
  // order. Signing comes last, so the signature covers all the tags and a later change to the
  // event breaks it.
  nostr::Event workflow_message(const tw_test::KeyPair& signer, nostr::Tags extra) {
    nostr::Tags tags{{"h", kStream.to_string()}};
    for (auto& t : extra) tags.push_back(std::move(t));
    return tw_test::make_event(signer, 9, "run finished", std::move(tags));
  }
};

}  // namespace

// The option names `stranger` and the attestation names `owner`, so the result shows which of the
// two sources was used.
TEST_F(Gate, OwnerComesFromAVerifiedAttestationElseTheOption) {
  platform::log::CaptureGuard logs;
  auto config = *config::Config::from_cli(
      tw_harness_test::argv_of({"--relay-url", "ws://localhost:3000", "--agent-owner", stranger.pubkey}),
      tw_harness_test::env_of({{"TW_PRIVATE_KEY", agent.secret_hex()}}));
  auto good = tw_test::make_attestation(owner, agent).json;
  auto foreign = tw_test::make_attestation(owner, sibling).json;  // covers another agent
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string want;
  } cases[] = {
      {"verified", good, owner.pubkey},
      {"attestation of another agent", foreign, stranger.pubkey},
      {"not an attestation", std::string("[1,2]"), stranger.pubkey},
      {"empty", std::string(), stranger.pubkey},
      {"unset", std::nullopt, stranger.pubkey},
  };
  for (const auto& c : cases) {
    // "Unset" leaves the variable out of the map, while "empty" puts it in with no text. Both must
    // end at the option, but they are different inputs to the reader.
    tw_harness_test::Env env;
    if (c.variable) env["TW_AUTH_TAG"] = *c.variable;
    EXPECT_EQ(resolve_agent_owner(config, tw_harness_test::env_of(env)), c.want) << c.name;
  }
  // Only the "verified" case may log this. The other four take the owner from the option.
  EXPECT_EQ(count_messages(logs, "owner resolved from TW_AUTH_TAG: " + owner.pubkey), 1u);
  std::size_t warnings = 0;
  // The two expected warnings come from the attestation made for `sibling` and from "[1,2]", the
  // two values that are present but do not verify.
  for (const auto& r : logs.records())
    if (r.level == platform::log::Level::warn && r.message.starts_with("TW_AUTH_TAG verification failed: ")) ++warnings;
  EXPECT_EQ(warnings, 2u);  // the empty and the unset variable fall through silently

  auto no_option = *config::Config::from_cli(tw_harness_test::argv_of({"--relay-url", "ws://localhost:3000"}),
                                             tw_harness_test::env_of({{"TW_PRIVATE_KEY", agent.secret_hex()}}));
  // With no option to fall back on, an attestation for another agent gives no owner at all; the
  // key it names is not used.
  EXPECT_EQ(resolve_agent_owner(no_option, tw_harness_test::env_of({{"TW_AUTH_TAG", foreign}})), std::nullopt);
}

TEST_F(Gate, ModeDmAndAuthorTable) {
  // This profile is the only thing that sets `sibling` apart from `stranger`: without it the
  // sibling column would read like the stranger's.
  profile(sibling, {tw_test::make_attestation(owner, sibling).tag});
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    using config::RespondTo;
    const std::set<std::string> allowlist{listed.pubkey};
    // The values index both `want` and `authors`, so the three orders must change together.
    enum Who { Owner, Sibling, Stranger, Listed };
    struct Case {
      RespondTo mode;
      bool dm;
      bool want[4];  // owner, sibling, stranger, allow-listed
    } cases[] = {
        {RespondTo::OwnerOnly, false, {true, true, false, false}},
        {RespondTo::OwnerOnly, true, {true, true, false, false}},
        {RespondTo::Allowlist, false, {true, true, false, true}},
        {RespondTo::Allowlist, true, {true, true, false, false}},
        {RespondTo::Anyone, false, {true, true, true, true}},
        {RespondTo::Anyone, true, {true, true, false, false}},
        {RespondTo::Nobody, false, {false, false, false, false}},
        {RespondTo::Nobody, true, {false, false, false, false}},
    };
    const std::string authors[4] = {owner.pubkey, sibling.pubkey, stranger.pubkey, listed.pubkey};
    // One cache serves all 32 combinations. The first row looks up the sibling, the stranger and
    // the allow-listed author, and the other rows reuse those verdicts; a cache per row would
    // break the count of 3 checked at the end.
    OwnerCache owners(owner.pubkey);
    for (const auto& c : cases) {
      for (int who = Owner; who <= Listed; ++who) {
        // The allow-listed author shows what the DM flag does: Allowlist mode lets it in on a
        // channel (row three) and refuses it in a DM (row four), where only the owner and its
        // siblings remain.
        const bool got =
            co_await inbound_author_gate::author_allowed(c.mode, allowlist, c.dm, authors[who], owners, rest, clock);
        EXPECT_EQ(got, c.want[who]) << config::spelling(c.mode) << (c.dm ? " dm " : " channel ") << "author " << who;
      }
    }
    // An empty allowlist behaves like owner-only.
    EXPECT_FALSE(co_await inbound_author_gate::author_allowed(RespondTo::Allowlist, kNoAllowlist, false, listed.pubkey, owners,
                                                              rest, clock));
    EXPECT_TRUE(co_await inbound_author_gate::author_allowed(RespondTo::Allowlist, kNoAllowlist, false, sibling.pubkey, owners,
                                                             rest, clock));
    // Without an owner only the allowlist and "anyone" outside DMs let anyone in.
    OwnerCache none(std::nullopt);
    // Even the real owner's key is refused here, since the gate has no owner to compare it with.
    // Neither call with `none` may query a profile, or the count below would exceed 3.
    EXPECT_FALSE(co_await inbound_author_gate::author_allowed(RespondTo::OwnerOnly, kNoAllowlist, false, owner.pubkey, none, rest,
                                                              clock));
    EXPECT_TRUE(co_await inbound_author_gate::author_allowed(RespondTo::Allowlist, allowlist, false, listed.pubkey,
                                                             none, rest, clock));
    // One profile lookup per author that is neither the owner nor let in by
    // the mode (sibling, stranger, allow-listed): each verdict is kept.
    EXPECT_EQ(profile_queries(), 3u);
  });
}

// Uses the overload that reads an answer already in hand, so no relay traffic is involved. A tag
// has to be named exactly "auth", verify for the profile's own author and name this agent's owner;
// unrelated or failing tags beside a good one do no harm.
TEST_F(Gate, SiblingProfiles) {
  auto other_owner = tw_test::owner_keys();
  auto good = tw_test::make_attestation(owner, sibling).tag;
  auto upper = good;
  // Changes the element after the tag name, which holds the owner's key. The cast to unsigned char
  // is needed because std::toupper is undefined for negative values, which a plain char can have.
  for (auto& ch : upper[1]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto shouting = good;
  // The attestation itself stays valid and only the tag name changes, so a refusal can only come
  // from the case-sensitive comparison of the name.
  shouting[0] = "AUTH";
  auto for_other_agent = tw_test::make_attestation(owner, stranger).tag;
  struct Case {
    const char* name;
    nostr::Tags tags;
    inbound_author_gate::SiblingCheck want;
  } cases[] = {
      {"verified attestation", {{"t", "x"}, good}, inbound_author_gate::SiblingCheck::Sibling},
      {"second of several auth tags verifies", {for_other_agent, good}, inbound_author_gate::SiblingCheck::Sibling},
      {"another owner", {tw_test::make_attestation(other_owner, sibling).tag}, inbound_author_gate::SiblingCheck::NotSibling},
      {"attestation of another agent", {for_other_agent}, inbound_author_gate::SiblingCheck::NotSibling},
      {"upper-case owner is refused by the attestation reader", {upper}, inbound_author_gate::SiblingCheck::NotSibling},
      {"AUTH never qualifies", {shouting}, inbound_author_gate::SiblingCheck::NotSibling},
      {"three elements only", {{"auth", owner.pubkey, ""}}, inbound_author_gate::SiblingCheck::NotSibling},
      {"no tags", {}, inbound_author_gate::SiblingCheck::NotSibling},
  };
  for (const auto& c : cases) {
    auto event = tw_test::make_event(sibling, 0, "{}", c.tags);
    // Wraps the event in an array, the form a relay's query answer takes.
    json answer = json::array({json::parse(nostr::to_json(event))});
    EXPECT_EQ(inbound_author_gate::check_sibling_via_profile(sibling.pubkey, owner.pubkey, answer), c.want) << c.name;
  }
  // An empty array is a real answer, "no profile", and so a definite NotSibling. The object below
  // is no list of events and gives Failed. The difference matters because only definite answers
  // may be cached.
  EXPECT_EQ(inbound_author_gate::check_sibling_via_profile(sibling.pubkey, owner.pubkey, json::array()),
            inbound_author_gate::SiblingCheck::NotSibling);
  EXPECT_EQ(inbound_author_gate::check_sibling_via_profile(sibling.pubkey, owner.pubkey, json::object()),
            inbound_author_gate::SiblingCheck::Failed);
}

TEST_F(Gate, OnlyVerifiedAnswersAreCached) {
  // With a valid profile seeded from the start, each refusal of the sibling below comes from an
  // injected fault and not from missing proof.
  profile(sibling, {tw_test::make_attestation(owner, sibling).tag});
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    OwnerCache owners(owner.pubkey);
    // An answer that is not an array says nothing: no verdict is kept.
    relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = "{}"});
    // A failed lookup refuses the author for this one message. That the cache still returns
    // nullopt, rather than false, is what lets a later message succeed.
    EXPECT_FALSE(co_await is_owner_or_sibling(sibling.pubkey, owners, rest, clock));
    EXPECT_EQ(owners.is_known_sibling(sibling.pubkey), std::nullopt);
    // A relay error neither.
    relay.add_fault({.method = "POST", .path = "/query", .times = 5, .status = 400, .body = R"({"error":"bad"})"});
    EXPECT_FALSE(co_await is_owner_or_sibling(sibling.pubkey, owners, rest, clock));
    EXPECT_EQ(owners.is_known_sibling(sibling.pubkey), std::nullopt);
    // Faults that are not used up would answer the next lookup as well, and the sibling would be
    // refused again.
    relay.clear_faults();
    // The real answer is kept, and the next message asks nothing.
    EXPECT_TRUE(co_await is_owner_or_sibling(sibling.pubkey, owners, rest, clock));
    EXPECT_EQ(owners.is_known_sibling(sibling.pubkey), true);
    // Taken as a baseline because the failed attempts above were counted too.
    const auto asked = profile_queries();
    EXPECT_TRUE(co_await is_owner_or_sibling(sibling.pubkey, owners, rest, clock));
    EXPECT_EQ(profile_queries(), asked);
    // A stranger without a profile is a kept "no".
    EXPECT_FALSE(co_await is_owner_or_sibling(stranger.pubkey, owners, rest, clock));
    // Here false means "asked, and not a sibling", whereas nullopt would mean "not known, ask
    // again".
    EXPECT_EQ(owners.is_known_sibling(stranger.pubkey), false);
  });
}

// The seeded profile would prove the sibling if its answer were read, so Failed shows that the
// lookup gave up first. The HTTP client's own limits of 5 and 10 seconds are longer than the 1000
// ms delay, so they are not what ends it.
TEST_F(Gate, SiblingLookupGivesUpAfterTwoSeconds) {
  FastClock fast{20};
  profile(sibling, {tw_test::make_attestation(owner, sibling).tag});
  relay.add_fault({.method = "POST", .path = "/query", .delay = std::chrono::milliseconds(1000)});
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    OwnerCache owners(owner.pubkey);
    EXPECT_EQ(co_await inbound_author_gate::check_sibling_via_profile(sibling.pubkey, owner.pubkey, rest, fast),
              inbound_author_gate::SiblingCheck::Failed);
  });
}

TEST_F(Gate, VerdictMapIsClearedAt256) {
  OwnerCache owners(owner.pubkey);
  // Fills the map exactly to its limit, which must not yet clear it. Even numbers get true, so
  // "k0" is a stored yes.
  for (int i = 0; i < 256; ++i) owners.cache_sibling("k" + std::to_string(i), i % 2 == 0);
  EXPECT_EQ(owners.verdict_count(), 256u);
  EXPECT_EQ(owners.is_known_sibling("k0"), true);
  // The 257th author clears the whole map before its verdict is stored, which leaves 1 entry and
  // not 257. "k0" then reads as unknown, not as refused, and would be looked up again.
  owners.cache_sibling("new", false);
  EXPECT_EQ(owners.verdict_count(), 1u);
  EXPECT_EQ(owners.is_known_sibling("k0"), std::nullopt);
}

// The owner named in the tags becomes the author only when each condition holds; otherwise the
// event's own author stands. Each failing row breaks one condition, and since the relay's key
// differs from the owner's, the result shows which way it went.
TEST_F(Gate, WorkflowAuthorTable) {
  const std::string relay_hex = relay_keys.pubkey;
  auto upper_owner = owner.pubkey;
  for (auto& ch : upper_owner) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const nostr::Tag flag{"tw:workflow", "true"};
  const nostr::Tag owner_tag{"tw:workflow-owner", owner.pubkey};
  const nostr::Tag mention{"tw:workflow-mention", agent.pubkey};
  // The first row puts this before the agent's own mention: mentions of others are allowed, while
  // naming this agent twice is not.
  const nostr::Tag other_mention{"tw:workflow-mention", stranger.pubkey};
  struct Case {
    const char* name;
    nostr::Event event;
    // The relay's key as the gate knows it; nullopt stands for a relay whose identity has not been
    // read.
    std::optional<std::string> relay_self;
    std::string want;
  } cases[] = {
      {"workflow message", workflow_message(relay_keys, {flag, owner_tag, other_mention, mention}), relay_hex, owner.pubkey},
      {"relay identity unknown", workflow_message(relay_keys, {flag, owner_tag, mention}), std::nullopt, relay_hex},
      {"two workflow tags", workflow_message(relay_keys, {flag, flag, owner_tag, mention}), relay_hex, relay_hex},
      {"workflow false", workflow_message(relay_keys, {{"tw:workflow", "false"}, owner_tag, mention}), relay_hex, relay_hex},
      {"upper-case owner", workflow_message(relay_keys, {flag, {"tw:workflow-owner", upper_owner}, mention}), relay_hex,
       relay_hex},
      {"owner tag with three elements", workflow_message(relay_keys, {flag, {"tw:workflow-owner", owner.pubkey, ""}, mention}),
       relay_hex, relay_hex},
      {"two owner tags", workflow_message(relay_keys, {flag, owner_tag, owner_tag, mention}), relay_hex, relay_hex},
      {"repeated mention", workflow_message(relay_keys, {flag, owner_tag, mention, mention}), relay_hex, relay_hex},
      {"no mention of this agent", workflow_message(relay_keys, {flag, owner_tag, other_mention}), relay_hex, relay_hex},
      {"author is not the relay", workflow_message(stranger, {flag, owner_tag, mention}), relay_hex, stranger.pubkey},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbound_author_gate::effective_prompt_author(c.event, c.relay_self, agent.pubkey), c.want) << c.name;
  }
  // Passes all the tag checks, but the changed content no longer matches what was signed, so the
  // tags do not count. The author field still holds the relay's key, which is what comes back.
  auto forged = workflow_message(relay_keys, {flag, owner_tag, mention});
  forged.content = "changed after signing";
  EXPECT_EQ(inbound_author_gate::effective_prompt_author(forged, relay_hex, agent.pubkey), relay_hex);
  // The same tags that name the owner in a kind 9 message do not do so under kind 1.
  auto kind1 = tw_test::make_event(relay_keys, 1, "x", {flag, owner_tag, mention});
  EXPECT_EQ(inbound_author_gate::effective_prompt_author(kind1, relay_hex, agent.pubkey), relay_hex);
}

// A relay that serves no information document (a library wired as its
// README shows answers a plain GET with 426): the gate asks for it again only
// after a wait or on a reconnect, and says the failure once. It used to ask
// twice for every event it judged and log a WARN line each time.
TEST_F(Gate, ARelayWithoutAnInformationDocumentIsAskedAgainOnlyAfterAWaitOrAReconnect) {
  platform::log::CaptureGuard logs;
  // Both paths have to refuse, since a document served on either one would give the gate the key.
  for (const char* path : {"/", "/info"}) {
    tw_test::Fault refuse;
    refuse.method = "GET";
    refuse.path = path;
    refuse.status = 426;
    refuse.body = "Upgrade Required";
    // Far more than the test can use up, so the refusal lasts until clear_faults().
    refuse.times = 100000;
    relay.add_fault(refuse);
  }
  // Moves only when the test advances it, so the waits between attempts can be checked to the
  // second however long the test really takes. The resolver and the REST client keep the fixture's
  // clock.
  platform::rt::ManualClock gate_clock;
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    std::map<platform::uuid::Uuid, relay::DiscoveredChannel> discovered{{kStream, {"general", "stream", std::nullopt}}};
    pool::ChannelInfoResolver resolver(discovered, rest, clock);
    auto gate = co_await inbound_author_gate::InboundAuthorGate::connect(rest, agent.pubkey, "startup", gate_clock);
    EXPECT_EQ(gate.relay_self, std::nullopt);
    OwnerCache owners(owner.pubkey);
    std::size_t passed = 0;
    // Sends owner messages, which pass without the relay's key, so `passed` shows that a missing
    // document costs no event.
    auto judge = [&](std::size_t events, std::uint64_t generation) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < events; ++i) {
        auto e = tw_test::make_event(owner, 9, "hi " + std::to_string(i), {{"h", kStream.to_string()}});
        relay::TwEvent ev{std::move(e), generation, kStream, false};
        auto r = co_await gate.authorize_listener_event(std::move(ev), config::RespondTo::OwnerOnly, kNoAllowlist,
                                                        owners, resolver, rest);
        passed += r ? 1 : 0;
      }
    };
    const std::size_t at_start = info_requests();
    // One attempt at connect: "/" and then "/info", both refused.
    EXPECT_EQ(at_start, 2u);
    struct Step {
      const char* name;
      std::chrono::seconds advance;
      std::uint64_t generation;
      std::size_t more_requests;  // document requests the step makes
    };
    // The advances add up: at 29 s nothing is due, at 31 s one attempt makes 2 requests, and at 90
    // s, 59 s after that attempt, still nothing is due, so the second wait is longer than the
    // first. The last step moves no time; generation 1 alone brings on the attempt.
    const Step steps[] = {
        {"150 events at once", std::chrono::seconds(0), 0, 0},
        {"before the first wait has passed", std::chrono::seconds(29), 0, 0},
        {"once the wait has passed", std::chrono::seconds(2), 0, 2},
        {"the wait doubles", std::chrono::seconds(59), 0, 0},
        {"a reconnect", std::chrono::seconds(0), 1, 2},
    };
    std::size_t before = at_start;
    for (const Step& step : steps) {
      gate_clock.advance(step.advance);
      co_await judge(150, step.generation);
      // The difference since the previous step, so 150 events may cause one attempt at most.
      EXPECT_EQ(info_requests() - before, step.more_requests) << step.name;
      before = info_requests();
    }
    EXPECT_EQ(passed, 150u * std::size(steps));
    // Served again: the next refresh due takes the key.
    relay.clear_faults();
    // Long enough to outlast whatever wait is then in force, so a single event is enough to bring
    // on the next attempt.
    gate_clock.advance(std::chrono::seconds(600));
    co_await judge(1, 1);
    EXPECT_EQ(gate.relay_self, relay_keys.pubkey);
  });
  // Three failed attempts: at connect, at 31 s and at the reconnect. The loop below shows that
  // only one of them is logged as a warning.
  EXPECT_EQ(count_messages(logs, "failed to refresh relay NIP-11 identity"), 3u);
  std::size_t warned = 0;
  for (const auto& r : logs.records())
    if (r.message == "failed to refresh relay NIP-11 identity" && r.level == platform::log::Level::warn) ++warned;
  EXPECT_EQ(warned, 1u);
}

TEST_F(Gate, GateAdmitsWorkflowOwnerAndRefreshesOncePerGeneration) {
  platform::log::CaptureGuard logs;
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    std::map<platform::uuid::Uuid, relay::DiscoveredChannel> discovered{{kStream, {"general", "stream", std::nullopt}}};
    pool::ChannelInfoResolver resolver(discovered, rest, clock);
    auto gate = co_await inbound_author_gate::InboundAuthorGate::connect(rest, agent.pubkey, "startup", clock);
    // The relay serves its document here, so connect() already has the key and files it under
    // generation 0.
    EXPECT_EQ(gate.relay_self, relay_keys.pubkey);
    EXPECT_EQ(gate.relay_self_generation, 0u);
    const auto after_connect = info_requests();
    OwnerCache owners(owner.pubkey);
    auto pass = [&](nostr::Event e, std::uint64_t generation) {
      return owner_only_author(gate, owners, resolver, rest, std::move(e), generation);
    };
    const nostr::Tag flag{"tw:workflow", "true"};
    const nostr::Tag owner_tag{"tw:workflow-owner", owner.pubkey};
    auto wf = workflow_message(relay_keys, {flag, owner_tag, {"tw:workflow-mention", agent.pubkey}});
    // The relay signed this message, yet it passes an owner-only gate because it is judged as the
    // owner's.
    EXPECT_EQ(co_await pass(wf, 0), owner.pubkey);
    EXPECT_EQ(info_requests(), after_connect);  // same generation: no refresh
    // Without the mention of this agent it is the relay's own message: dropped.
    auto unmentioned = workflow_message(relay_keys, {flag, owner_tag, {"tw:workflow-mention", stranger.pubkey}});
    EXPECT_EQ(co_await pass(unmentioned, 0), std::nullopt);
    const auto before_reconnect = info_requests();
    auto hi = tw_test::make_event(owner, 9, "hi", {{"h", kStream.to_string()}});
    // The first event of generation 1 starts the new lookup but does not wait for it; the owner's
    // message needs no relay key.
    EXPECT_EQ(co_await pass(hi, 1), owner.pubkey);
    // The new connection's lookup runs beside the events; its key is taken
    // once it has come.
    const auto refreshed = [&] {
      // No event arrives while the test polls, so it has to collect the finished lookup itself.
      gate.take_finished_refresh();
      return gate.relay_self_generation == std::optional<std::uint64_t>(1);
    };
    EXPECT_TRUE(co_await relay_test::eventually(refreshed));
    const auto after_reconnect = info_requests();
    EXPECT_GT(after_reconnect, before_reconnect);
    EXPECT_EQ(gate.relay_self_generation, 1u);
    auto again = tw_test::make_event(owner, 9, "again", {{"h", kStream.to_string()}});
    EXPECT_EQ(co_await pass(again, 1), owner.pubkey);
    // The generation is now up to date, so a second event of the same connection asks for nothing.
    EXPECT_EQ(info_requests(), after_reconnect);
  });
  bool dropped = false;
  for (const auto& r : logs.records()) {
    // Only the message without this agent's mention is dropped in this test. Its raw and effective
    // author are both the relay, which shows that its owner tag was not followed.
    if (r.target != "tw_harness::inbound_author_gate" || r.message != "inbound author gate: dropping event") continue;
    dropped = true;
    std::map<std::string, std::string> f;
    // Reading a missing key from this map gives an empty string, so a field absent from the log
    // fails its comparison below.
    for (const auto& field : r.fields) f[field.key] = field.value;
    EXPECT_EQ(f["raw_author"], relay_keys.pubkey);
    EXPECT_EQ(f["effective_author"], relay_keys.pubkey);
    EXPECT_EQ(f["mode"], "owner-only");
    EXPECT_EQ(f["is_dm"], "false");
    EXPECT_EQ(f["channel_id"], kStream.to_string());
  }
  // Without this flag the checks in the loop would pass unnoticed if no record matched.
  EXPECT_TRUE(dropped);
}

// A relay slow to serve its information document (held here until the test
// lets it go): building the gate waits for it only kInformationWait of the
// gate's clock, events are judged meanwhile without waiting, and the key is
// used once it comes; after a reconnect, the key already known serves at
// once while the document is read again. The gate used to wait for the document, path
// after path, before the first event and at each reconnect.
TEST_F(Gate, ADocumentSlowToComeHoldsNoEventBack) {
  using inbound_author_gate::InboundAuthorGate;
  // Holding "/" is enough, because the gate does not get to "/info" while that request is open.
  // The high count also holds repeated requests.
  auto hold_document = [&] { relay.add_fault({.method = "GET", .path = "/", .times = 1000, .hold = true}); };
  hold_document();
  platform::rt::ManualClock gate_clock;
  relay_test::run_bounded([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    std::map<platform::uuid::Uuid, relay::DiscoveredChannel> discovered{{kStream, {"general", "stream", std::nullopt}}};
    pool::ChannelInfoResolver resolver(discovered, rest, clock);
    auto ex = co_await asio::this_coro::executor;
    // Moves the gate's clock by the wait once the gate waits on it.
    auto move_clock_when_waited = [&]() -> asio::awaitable<void> {
      // The clock must not move before the gate has set its deadline. Advanced too early, it would
      // leave the deadline a full wait ahead with nothing to move the clock again, and connect()
      // would not return.
      co_await relay_test::eventually([&] { return gate_clock.next_deadline().has_value(); });
      gate_clock.advance(InboundAuthorGate::kInformationWait);
    };
    // Has to be started before connect() is awaited, since connect() returns only after this
    // coroutine has moved the clock.
    auto mover = platform::rt::spawn(ex, move_clock_when_waited());
    auto gate = co_await InboundAuthorGate::connect(rest, agent.pubkey, "startup", gate_clock);
    EXPECT_EQ(gate.relay_self, std::nullopt);
    // No generation at all, as opposed to 0, marks that no document has been read yet.
    EXPECT_EQ(gate.relay_self_generation, std::nullopt);
    OwnerCache owners(owner.pubkey);
    auto pass = [&](nostr::Event e, std::uint64_t generation) {
      return owner_only_author(gate, owners, resolver, rest, std::move(e), generation);
    };
    const nostr::Tag flag{"tw:workflow", "true"};
    const nostr::Tag owner_tag{"tw:workflow-owner", owner.pubkey};
    auto wf = workflow_message(relay_keys, {flag, owner_tag, {"tw:workflow-mention", agent.pubkey}});
    // Judged at once, the clock standing still: the owner's message passes,
    // the relay's is its own while its key is unknown.
    auto hi = tw_test::make_event(owner, 9, "hi", {{"h", kStream.to_string()}});
    EXPECT_EQ(co_await pass(hi, 0), owner.pubkey);
    // The same message is accepted further down. Here the relay's key is unknown, so the message
    // counts as the relay's own, and the relay is neither owner nor sibling.
    EXPECT_EQ(co_await pass(wf, 0), std::nullopt);
    // Served: the next event takes the key.
    relay.clear_faults();
    // The fault is cleared first so that a request made after the release is not held again.
    relay.release_held();
    bool attributed = false;
    const auto never = [] { return false; };
    // Each pass is an event that can pick up the finished lookup. With pauses of 20 ms, 3000
    // rounds allow about a minute before the test fails.
    for (int i = 0; i < 3000 && !attributed; ++i) {
      const auto author = co_await pass(wf, 0);
      attributed = author == owner.pubkey;
      // A condition that is never met turns `eventually` into a plain 20 ms pause, which lets the
      // lookup run on.
      if (!attributed) co_await relay_test::eventually(never, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(attributed);
    EXPECT_EQ(gate.relay_self, relay_keys.pubkey);
    EXPECT_EQ(gate.relay_self_generation, 0u);
    // A reconnect, the document held again: the key known serves meanwhile,
    // without a wait (the clock stands still).
    hold_document();
    EXPECT_EQ(co_await pass(wf, 1), owner.pubkey);
    // The event of generation 1 was judged with the key read for generation 0. The number stays at
    // 0 until the new document has come, which shows that the old key was used.
    EXPECT_EQ(gate.relay_self_generation, 0u);
    relay.clear_faults();
    // Lets go of the request opened for generation 1, so that it is not left hanging when the test
    // ends.
    relay.release_held();
  });
}

TEST_F(Gate, UnresolvedChannelIsADirectMessage) {
  platform::log::CaptureGuard logs;
  // A channel's metadata event: "d" carries the channel id, and the "t" tag "dm" marks it as a
  // direct message.
  relay.seed(tw_test::make_event(relay_keys, 39000, "",
                                 {{"d", kDm.to_string()}, {"name", "pair"}, {"t", "dm"}}));
  run_io([&]() -> asio::awaitable<void> {
    auto rest = co_await client();
    // Starts with no known channels, so each type has to come from the relay.
    pool::ChannelInfoResolver resolver({}, rest, clock);
    auto lookups = [&](const platform::uuid::Uuid& ch) {
      std::size_t n = 0;
      for (const auto& r : relay.requests())
        if (r.path() == "/query" && r.body.find(ch.to_string()) != std::string::npos) ++n;
      return n;
    };
    // True although nothing was found: an unknown type is taken as the stricter case, in which
    // modes that admit more authors fall back to the owner and its siblings.
    EXPECT_TRUE(co_await is_dm_channel(resolver, kUnknown));
    EXPECT_EQ(lookups(kUnknown), 2u);
    // One pause of 500 ms between the two lookups (the other waits are their time limits).
    EXPECT_EQ(std::count_if(clock.requested.begin(), clock.requested.end(),
                            [](auto d) { return d > std::chrono::milliseconds(450) && d <= std::chrono::milliseconds(500); }),
              1);
    // Nothing was learnt, so the next event asks again.
    EXPECT_TRUE(co_await is_dm_channel(resolver, kUnknown));
    EXPECT_EQ(lookups(kUnknown), 4u);
    // A resolved channel is cached.
    EXPECT_TRUE(co_await is_dm_channel(resolver, kDm));
    EXPECT_TRUE(co_await is_dm_channel(resolver, kDm));
    // One query serves both calls, whereas the unresolved channel cost two queries per call.
    EXPECT_EQ(lookups(kDm), 1u);
    // A stranger in "anyone" mode is dropped in the unresolved channel.
    OwnerCache owners(owner.pubkey);
    auto gate = co_await inbound_author_gate::InboundAuthorGate::connect(rest, agent.pubkey, "startup", clock);
    relay::TwEvent ev{tw_test::make_event(stranger, 9, "hi", {{"h", kUnknown.to_string()}}), 0, kUnknown, false};
    // Anyone mode would admit this stranger on an ordinary channel, so the drop comes only from
    // treating kUnknown as a DM.
    EXPECT_EQ(co_await gate.authorize_listener_event(std::move(ev), config::RespondTo::Anyone, kNoAllowlist, owners, resolver,
                                                     rest),
              std::nullopt);
  });
  // One message for each of the two direct calls on kUnknown and one for the gate's own check; kDm
  // resolves and logs none.
  EXPECT_EQ(count_messages(logs, "channel type unresolved: treating as DM for author gate (fail closed)"), 3u);
}
