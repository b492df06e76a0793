// The relay client against the loopback fake relay: signed requests, the
// retry ladder, paging and event submission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>

#include "nostr/nip98.hpp"
#include "platform/crypto.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"

using tw_cli::CliError;
using tw_cli::client::TwClient;
using namespace std::chrono_literals;

namespace {

// The submissions' time-out, and an answer delayed past it.
constexpr std::chrono::milliseconds kSubmitTimeout = 1s;
constexpr std::chrono::milliseconds kAnswerPastTheTimeout = 3s;

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

class ClientTest : public testing::Test {
 protected:
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "kind=1&created_at<4000000000");
  std::vector<std::chrono::milliseconds> sleeps;
  // The draw behind every random pause; a zero draw is a zero pause, which
  // the sleeper must still be handed.
  double jitter_draw = 0.5;
  ScopedEnv no_tag{"TW_AUTH_TAG", std::nullopt};

  TwClient client(bool with_attestation = false, std::optional<std::string> base = std::nullopt,
                  std::chrono::milliseconds timeout = 5s) {
    tw_cli::client::ClientSettings s;
    s.timeout = timeout;
    s.connect_timeout = 2s;
    s.sleeper = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    s.jitter = [this] { return jitter_draw; };
    std::optional<nostr::Tag> tag;
    std::optional<std::string> json;
    if (with_attestation) {
      tag = att.tag;
      json = att.json;
    }
    auto c = TwClient::create(base.value_or(relay.http_url()), agent.secret, tag, json, s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::vector<tw_test::LoggedRequest> requests_to(std::string_view path) {
    std::vector<tw_test::LoggedRequest> out;
    for (auto& r : relay.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  static tw_sdk::EventTemplate note(std::uint16_t kind = 1, std::string content = "hi") {
    return tw_sdk::EventTemplate{.kind = kind, .content = std::move(content), .tags = {}};
  }

  static std::string page_of(std::size_t n, std::uint64_t created_at, const std::string& id) {
    nlohmann::json arr = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i)
      arr.push_back({{"id", id}, {"pubkey", std::string(64, 'b')}, {"created_at", created_at}, {"kind", 1},
                     {"tags", nlohmann::json::array()}, {"content", ""}, {"sig", std::string(128, 'c')}});
    return arr.dump();
  }
};

}  // namespace

TEST_F(ClientTest, SignedRequestsCarryNip98AndTheAttestationHeader) {
  relay.set_resource("/moderation/", "[]");
  for (bool with_att : {false, true}) {
    relay.clear_logs();
    auto c = client(with_att);
    ASSERT_TRUE(c.get_authed("/moderation/audit?limit=5")) << with_att;
    ASSERT_TRUE(c.query(nlohmann::json{{"kinds", {1}}}));
    ASSERT_TRUE(c.query(nlohmann::json{{"kinds", {1}}}));
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> nonces;
    for (const auto& r : reqs) {
      auto header = r.header("Authorization");
      ASSERT_TRUE(header);
      auto ev = nostr::nip98::decode_header(*header);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->pubkey, agent.pubkey);
      EXPECT_EQ(ev->tags[0], (nostr::Tag{"u", relay.http_url() + r.target}));
      EXPECT_EQ(ev->tags[1], (nostr::Tag{"method", r.method}));
      EXPECT_EQ(ev->tags[2][0], "nonce");
      nonces.push_back(ev->tags[2][1]);
      if (r.method == "GET") {
        EXPECT_EQ(ev->tags.size(), 3u);
        EXPECT_EQ(r.target, "/moderation/audit?limit=5");
      } else {
        ASSERT_EQ(ev->tags.size(), 4u);
        EXPECT_EQ(ev->tags[3], (nostr::Tag{"payload", platform::crypto::sha256_hex(r.body)}));
        EXPECT_EQ(r.body, R"([{"kinds":[1]}])");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      }
      EXPECT_EQ(r.header("x-auth-tag"), with_att ? std::optional<std::string>(att.json) : std::nullopt);
      EXPECT_EQ(r.status, 200u);
    }
    EXPECT_NE(nonces[1], nonces[2]);
  }
  // The public GET: no signature, no attestation, JSON info accepted.
  auto c = client(true);
  relay.clear_logs();
  ASSERT_TRUE(c.get_public("/"));
  auto r = relay.requests().at(0);
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("x-auth-tag"));
  EXPECT_EQ(r.header("Accept"), "application/nostr+json");
}

TEST_F(ClientTest, StatusTextsAndTheAttestationHint) {
  auto c = client();
  relay.add_fault({.method = "POST", .path = "/query", .times = 4, .status = 403,
                   .body = R"({"error":"pubkey not allowed"})"});
  auto plain = c.query(nlohmann::json::object());
  EXPECT_EQ(plain.error().message(), "relay error 403: pubkey not allowed");
  EXPECT_EQ(plain.error().exit_code(), 3);
  {
    ScopedEnv set("TW_AUTH_TAG", "");
    auto hinted = c.query(nlohmann::json::object());
    EXPECT_EQ(hinted.error().message(),
              "relay error 403: pubkey not allowed (TW_AUTH_TAG is set: it may be stale or revoked; try unsetting it)");
  }
  relay.clear_faults();
  relay.add_fault({.method = "POST", .path = "/query", .status = 400, .body = R"({"error":5,"message":"m"})"});
  EXPECT_EQ(c.query(nlohmann::json::object()).error().message(), R"(relay error 400: {"error":5,"message":"m"})");
  relay.add_fault({.method = "POST", .path = "/query", .status = 400, .body = R"({"message":"bad filter"})"});
  EXPECT_EQ(c.query(nlohmann::json::object()).error().message(), "relay error 400: bad filter");
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ClientTest, RetryLadder) {
  struct Case {
    std::string name;
    std::vector<tw_test::Fault> faults;
    double draw;
    std::size_t requests;
    bool ok;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  auto status = [](unsigned s, std::size_t times, std::string body = "{}") {
    return tw_test::Fault{.method = "POST", .path = "/query", .times = times, .status = s, .body = std::move(body)};
  };
  // A 429 asking, by its Retry-After header, for a wait.
  auto waits = [](std::size_t times, std::string retry_after, std::string body = R"({"error":"rate-limited"})") {
    return tw_test::Fault{.method = "POST", .path = "/query", .times = times, .status = 429, .body = std::move(body),
                          .headers = {{"Retry-After", std::move(retry_after)}}};
  };
  std::vector<Case> cases = {
      {"503 three times", {status(503, 3)}, 0.5, 3, false, {250ms, 750ms}},
      {"503 three times, zero draw", {status(503, 3)}, 0.0, 3, false, {0ms, 0ms}},
      {"503 three times, highest draw", {status(503, 3)}, 0.9999, 3, false, {499ms, 1499ms}},
      {"404 once", {status(404, 3)}, 0.5, 1, false, {}},
      {"500 not retried", {status(500, 3)}, 0.5, 1, false, {}},
      {"502 then ok", {status(502, 1)}, 0.5, 2, true, {250ms}},
      {"502 then ok, zero draw", {status(502, 1)}, 0.0, 2, true, {0ms}},
      {"429 hint capped", {status(429, 1, R"({"error":"rate limited, retry in 45s"})")}, 0.0, 2, true, {30s}},
      {"429 short hint", {status(429, 1, R"({"error":"retry in 2s"})")}, 0.5, 2, true, {2s}},
      {"429 no hint", {status(429, 2, R"({"error":"slow down"})")}, 0.5, 3, true, {250ms, 750ms}},
      {"429 no hint, zero draw", {status(429, 2, R"({"error":"slow down"})")}, 0.0, 3, true, {0ms, 0ms}},
      {"429 Retry-After seconds", {waits(1, "5")}, 0.5, 2, true, {5s}},
      {"429 Retry-After over the hint", {waits(1, "7", R"({"error":"retry in 2s"})")}, 0.5, 2, true, {7s}},
      {"429 Retry-After capped", {waits(1, "3600")}, 0.5, 2, true, {30s}},
      {"429 Retry-After far date", {waits(1, "Fri, 31 Dec 2100 23:59:59 GMT")}, 0.5, 2, true, {30s}},
      {"429 Retry-After past date", {waits(1, "Sun, 06 Nov 1994 08:49:37 GMT")}, 0.5, 2, true, {0s}},
      {"429 Retry-After unreadable", {waits(1, "soon")}, 0.5, 2, true, {250ms}},
      {"429 Retry-After each time", {waits(3, "4")}, 0.5, 3, false, {4s, 4s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.clear_faults();
    relay.clear_logs();
    sleeps.clear();
    jitter_draw = c.draw;
    for (const auto& f : c.faults) relay.add_fault(f);
    auto cl = client();
    auto r = cl.query(nlohmann::json{{"kinds", {1}}});
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(requests_to("/query").size(), c.requests);
    EXPECT_EQ(sleeps, c.sleeps);
  }
  relay.clear_faults();
  relay.add_fault(status(503, 3, R"({"error":"third"})"));
  auto last = client().query(nlohmann::json::object());
  EXPECT_EQ(last.error().message(), "relay error 503: third");
}

TEST_F(ClientTest, TransportFailures) {
  // A request that cannot be built is made once and never retried.
  auto bad = client(false, "gopherx://127.0.0.1:1");
  auto r = bad.query(nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CliError::Kind::Network);
  EXPECT_TRUE(r.error().net().is_build());
  EXPECT_FALSE(r.error().is_retryable());
  EXPECT_TRUE(sleeps.empty());
  auto bad_url = client(false, "http://exa mple.invalid");
  EXPECT_TRUE(bad_url.get_authed("/x").error().net().is_build());
  EXPECT_TRUE(sleeps.empty());

  // A refused connection is tried three times, the pauses drawn for each.
  jitter_draw = 0.0;
  auto refused = client(false, "http://127.0.0.1:1");
  auto rr = refused.get_authed("/info");
  ASSERT_FALSE(rr);
  EXPECT_TRUE(rr.error().net().is_connect());
  EXPECT_TRUE(rr.error().is_retryable());
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{0ms, 0ms}));
  EXPECT_FALSE(tw_cli::client::is_stored_event_exhaustion_ambiguous(rr.error()));
}

TEST_F(ClientTest, PagingFollowsTheCursor) {
  // 1200 events over few distinct seconds, so pages split inside a second.
  for (int i = 0; i < 1200; ++i)
    relay.seed(tw_test::make_event(agent, 1, "n" + std::to_string(i), {}, 1700000000 + i / 7));
  auto c = client();
  auto none = c.query_paginated(nlohmann::json{{"kinds", {1}}}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(relay.requests().empty());

  auto got = c.query_paginated(nlohmann::json{{"kinds", {1}}, {"until", 1800000000}, {"since", 1}}, 1200);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1200u);
  std::set<std::string> ids;
  for (const auto& e : *got) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1200u);
  // At the maximum one more event is asked for, to tell a cut list.
  auto reqs = requests_to("/query");
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<int> limits;
  for (const auto& r : reqs) limits.push_back(nlohmann::json::parse(r.body)[0]["limit"].get<int>());
  EXPECT_EQ(limits, (std::vector<int>{500, 500, 200, 1}));
  auto second = nlohmann::json::parse(reqs[1].body)[0];
  EXPECT_EQ(second["until"], (*got)[499]["created_at"]);
  EXPECT_EQ(second["before_id"], (*got)[499]["id"]);
  EXPECT_EQ(second["since"], 1);

  // Exhaustive reads: the bound itself passes, one more fails.
  relay.clear_logs();
  auto all = c.query_all(nlohmann::json{{"kinds", {1}}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1200u);
  EXPECT_EQ(requests_to("/query").size(), 4u);  // 500, 500, 200, then a page with nothing new
  EXPECT_TRUE(c.query_all_bounded(nlohmann::json{{"kinds", {1}}}, 1200));
  auto over = c.query_all_bounded(nlohmann::json{{"kinds", {1}}}, 1199);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "query exceeded the exhaustive 1199-event bound; narrow the query or retry");
  EXPECT_EQ(c.query_all_bounded(nlohmann::json::object(), 4294967295u).error().message(), "query bound is too large");
}

TEST_F(ClientTest, PagingRefusesBadPages) {
  auto c = client();
  struct Case {
    std::string name;
    std::string body;
    std::size_t pages;  // how many times the fault answers
    std::string error;
    std::size_t requests;
  };
  std::string id(64, 'a');
  std::vector<Case> cases = {
      {"not an array", R"({"events":[]})", 1, "failed to parse query response: invalid type: map, expected a sequence", 1},
      {"not JSON", "<html>", 1, "failed to parse query response: ", 1},
      {"repeated member", R"([{"content":"evil","content":"x"}])", 1,
       R"(failed to parse query response: duplicate object member name: "content" at line 1 column 28)", 1},
      {"fractional time", R"([{"id":")" + id + R"(","created_at":1.5},{"id":")" + id + R"(","created_at":1.5}])", 1,
       "query event missing created_at", 1},
      {"short id", R"([{"id":"ab","created_at":1},{"id":")" + id.substr(1) + R"(","created_at":1}])", 1,
       "query event missing valid id", 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    relay.clear_faults();
    relay.clear_logs();
    relay.add_fault({.method = "POST", .path = "/query", .times = cs.pages, .status = 200, .body = cs.body});
    auto r = c.query_paginated(nlohmann::json{{"kinds", {1}}}, 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(cs.error)) << r.error().message();
    EXPECT_EQ(r.error().exit_code(), 4);
    EXPECT_EQ(requests_to("/query").size(), cs.requests);
  }
  // A relay that ignores the cursor answers the same page again: that page
  // brings nothing new; its second is asked alone once, then the read goes
  // on below it and ends with what was read.
  relay.clear_faults();
  relay.clear_logs();
  relay.add_fault({.method = "POST", .path = "/query", .times = 3, .status = 200, .body = page_of(500, 1700000000, id)});
  testing::internal::CaptureStderr();
  auto repeated = c.query_all(nlohmann::json{{"kinds", {1}}});
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->size(), 1u);
  auto asked = requests_to("/query");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(asked[3].body)[0]["until"], 1699999999);
  EXPECT_TRUE(said.starts_with("warning: the relay gives at most 500 events of one second: events of second 1700000000 "
                               "may be missing from the list {\"kinds\":[1]}")) << said;
  // A short page is no end (a relay may cap any answer): its last event
  // must carry a cursor too.
  relay.clear_faults();
  relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = R"([{"id":"ab","created_at":1.5}])"});
  EXPECT_EQ(c.query_paginated(nlohmann::json::object(), 2).error().message(), "query event missing created_at");
}

// Relays whose `until` is inclusive and that know no `before_id`: 40 events
// one a second, then `crowd` within one second. A page all of one second
// that brings nothing new has that second asked alone, with the limit the
// relay publishes (else 1000); what it still cannot give is said, and the
// seconds below are read all the same.
TEST_F(ClientTest, ACrowdedSecondIsAskedAloneUpToTheRelaysLimit) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> published;  // limitation.max_limit
    std::uint64_t cap;                        // what one answer holds at most
    std::size_t crowd;
    std::uint64_t alone_limit;  // the limit of the second asked alone
    std::size_t read;           // events read in all
    bool warned;
  };
  const std::vector<Case> cases = {
      {"serves the whole second", std::nullopt, 1000, 700, 1000, 740, false},
      {"published limit used", 2000, 2000, 1500, 2000, 1540, false},
      {"silent cap of 100", std::nullopt, 100, 150, 1000, 140, true},
      {"published cap of 300", 300, 300, 400, 300, 340, true},
      {"a small second on a small relay", std::nullopt, 1000, 3, 0, 43, false},
  };
  std::uint64_t base = 1'700'000'000;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    base += 10'000;
    const std::uint64_t crowded = base + 40;
    for (int i = 0; i < 40; ++i) relay.seed(tw_test::make_event(agent, 1, "o" + std::to_string(i), {}, base + static_cast<std::uint64_t>(i)));
    for (std::size_t i = 0; i < cs.crowd; ++i) relay.seed(tw_test::make_event(agent, 1, "c" + std::to_string(i), {}, crowded));
    tw_test::QueryCaps caps;
    caps.max_limit = cs.cap;
    caps.default_limit = 100;
    caps.before_id = false;
    relay.set_query_caps(caps);
    relay.set_info_extras(cs.published ? nlohmann::json{{"limitation", {{"max_limit", *cs.published}}}}.dump() : "{}");
    relay.clear_logs();
    auto c = client();
    testing::internal::CaptureStderr();
    auto got = c.query_all(nlohmann::json{{"kinds", {1}}, {"since", base}, {"until", crowded}});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().message();
    std::set<std::string> ids;
    std::size_t older = 0;
    for (const auto& e : *got) {
      ids.insert(e["id"].get<std::string>());
      older += e["created_at"].get<std::uint64_t>() < crowded;
    }
    EXPECT_EQ(ids.size(), got->size());  // none twice
    EXPECT_EQ(got->size(), cs.read);
    EXPECT_EQ(older, 40u);  // nothing older is lost
    std::optional<std::uint64_t> alone;
    for (const auto& r : requests_to("/query")) {
      auto f = nlohmann::json::parse(r.body)[0];
      if (f.contains("since") && f["since"] == crowded) alone = f["limit"].get<std::uint64_t>();
    }
    EXPECT_EQ(alone.value_or(0), cs.alone_limit);
    if (cs.warned)
      EXPECT_EQ(said, "warning: the relay gives at most " + std::to_string(cs.cap) + " events of one second: events of second " +
                          std::to_string(crowded) + " may be missing from the list {\"kinds\":[1],\"since\":" +
                          std::to_string(base) + ",\"until\":" + std::to_string(crowded) + "}\n");
    else
      EXPECT_EQ(said, "");
  }
}

// The relay's information document is read where its limit is needed, and
// once a client however many crowded seconds its reads meet.
TEST_F(ClientTest, TheRelaysPublishedLimitIsReadOnceAClient) {
  const std::uint64_t base = 1'800'000'000;
  for (std::uint64_t second : {base, base + 1})
    for (int i = 0; i < 120; ++i) relay.seed(tw_test::make_event(agent, 1, "c" + std::to_string(i), {}, second));
  tw_test::QueryCaps caps;
  caps.max_limit = 200;
  caps.before_id = false;
  relay.set_query_caps(caps);
  relay.set_info_extras(nlohmann::json{{"limitation", {{"max_limit", 200}}}}.dump());
  relay.clear_logs();
  auto c = client();
  auto single = c.query(nlohmann::json{{"kinds", {1}}, {"since", base}, {"limit", 16}});
  ASSERT_TRUE(single);
  EXPECT_TRUE(requests_to("/").empty());
  for (std::uint64_t second : {base, base + 1}) {
    auto got = c.query_all(nlohmann::json{{"kinds", {1}}, {"since", second}, {"until", second}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 120u);
  }
  EXPECT_EQ(requests_to("/").size(), 1u);
}

TEST_F(ClientTest, SigningAppendsTheAttestationAndRefusesOthers) {
  auto with = client(true);
  auto ev = with.sign_event(note());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->tags.back(), att.tag);
  EXPECT_EQ(std::count_if(ev->tags.begin(), ev->tags.end(), [](auto& t) { return t[0] == "auth"; }), 1);
  EXPECT_EQ(ev->pubkey, agent.pubkey);

  auto forged = note();
  forged.tags.push_back(att.tag);
  EXPECT_EQ(with.sign_event(forged).error().message(),
            "event has 2 auth tags: expected 1; callers must not add auth tags manually");
  auto without = client(false);
  EXPECT_EQ(without.sign_event(forged).error().message(),
            "event has 1 auth tags: expected 0; callers must not add auth tags manually");
  auto plain = without.sign_event(note());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->tags.empty());
  EXPECT_TRUE(without.sign_event_unchecked(forged));
  EXPECT_EQ(with.sign_event(note(), 1234).value().created_at, 1234u);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(ClientTest, StoredEventSubmission) {
  // A time-out that an answer on a loaded machine stays well inside, and
  // that the delayed answers below always pass.
  auto c = client(true, std::nullopt, kSubmitTimeout);
  auto ev = c.sign_event(note(9, "hello"));
  ASSERT_TRUE(ev);
  auto ok = c.submit_event(*ev);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(nlohmann::json::parse(*ok)["accepted"], true);
  EXPECT_EQ(requests_to("/events").at(0).body, nostr::to_json(*ev));

  // Time-outs on every attempt: the same event three times, then unknown.
  relay.clear_logs();
  relay.add_fault({.method = "POST", .path = "/events", .times = 3, .delay = kAnswerPastTheTimeout});
  auto ev2 = c.sign_event(note(9, "slow"));
  auto slow = c.submit_event(*ev2);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), CliError::Kind::DeliveryUnknown);
  EXPECT_TRUE(slow.error().message().starts_with(
      "delivery unknown: stored event (kind 9) outcome unknown after all attempts: network error: "))
      << slow.error().message();
  EXPECT_EQ(slow.error().exit_code(), 2);
  relay.wait_until([](const tw_test::FakeRelay& r) {
    std::size_t n = 0;
    for (auto& q : r.requests()) n += q.path() == "/events";
    return n >= 3;
  });
  auto posts = requests_to("/events");
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(p.body, nostr::to_json(*ev2));

  // 504 three times is ambiguous too; 400 is final at once.
  relay.clear_faults();
  relay.clear_logs();
  relay.add_fault({.method = "POST", .path = "/events", .times = 3, .status = 504, .body = "{}"});
  EXPECT_EQ(c.submit_event(*ev2).error().kind(), CliError::Kind::DeliveryUnknown);
  relay.add_fault({.method = "POST", .path = "/events", .status = 400, .body = R"({"error":"invalid: bad"})"});
  relay.clear_logs();
  auto refused = c.submit_event(*ev2);
  EXPECT_EQ(refused.error().message(), "relay error 400: invalid: bad");
  EXPECT_EQ(requests_to("/events").size(), 1u);

  // Refused connections three times: a plain network error.
  auto gone = client(true, "http://127.0.0.1:1");
  EXPECT_EQ(gone.submit_event(*ev2).error().kind(), CliError::Kind::Network);
}

TEST_F(ClientTest, RefusedWriteIsAFailure) {
  auto c = client();
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: not a member"});
  auto ev = c.sign_event(note(9));
  auto body = c.submit_event(*ev);
  ASSERT_TRUE(body);
  testing::internal::CaptureStdout();
  auto done = tw_cli::finish_write(*body);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, R"({"accepted":false,"event_id":")" + ev->id + R"(","message":"blocked: not a member"})" "\n");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "relay rejected event: blocked: not a member");
  EXPECT_EQ(done.error().exit_code(), 4);

  testing::internal::CaptureStdout();
  auto created = tw_cli::finish_create(R"({"accepted":true,"event_id":"e","message":""})", "link", "tarnwick://x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), R"({"accepted":true,"event_id":"e","link":"tarnwick://x","message":""})" "\n");
  EXPECT_TRUE(created);
  testing::internal::CaptureStdout();
  auto garbage = tw_cli::finish_write("<html>");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(garbage.error().message().starts_with("failed to parse relay response: "));
}

TEST_F(ClientTest, ModerationSubmission) {
  // Only the time-out case runs against the short time limit, and its answer
  // never comes (held): an answer that does come must never race the limit,
  // or a busy machine turns a 400 into a time-out.
  auto c = client(false);
  auto short_lived = client(false, std::nullopt, kSubmitTimeout);
  auto ban = c.sign_event(tw_sdk::EventTemplate{.kind = 9040, .content = "", .tags = {{"p", owner.pubkey}}});
  ASSERT_TRUE(ban);
  struct Case {
    std::string name;
    tw_test::Fault fault;
    std::size_t requests;
    std::string error;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::string limited = R"({"error":"rate-limited: retry in 5s"})";
  std::vector<Case> cases = {
      {"time-out", {.method = "POST", .path = "/events", .times = 3, .hold = true}, 1,
       "delivery unknown: moderation command (kind 9040) outcome unknown: ", {}},
      {"503", {.method = "POST", .path = "/events", .times = 3, .status = 503, .body = "{}"}, 1,
       "delivery unknown: moderation command (kind 9040) outcome unknown: HTTP 503", {}},
      {"429 other", {.method = "POST", .path = "/events", .times = 3, .status = 429, .body = R"({"error":"slow"})"}, 1,
       "delivery unknown: moderation command (kind 9040) outcome unknown: HTTP 429", {}},
      {"429 rate-limited", {.method = "POST", .path = "/events", .times = 3, .status = 429, .body = limited}, 3,
       "relay error 429: " + limited, {5s, 5s}},
      {"400", {.method = "POST", .path = "/events", .times = 3, .status = 400, .body = R"({"error":"no"})"}, 1,
       "relay error 400: no", {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    relay.clear_faults();
    relay.clear_logs();
    sleeps.clear();
    relay.add_fault(cs.fault);
    auto r = (cs.fault.hold ? short_lived : c).submit_event(*ban);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(cs.error)) << r.error().message();
    relay.wait_until([&](const tw_test::FakeRelay&) { return requests_to("/events").size() >= cs.requests; });
    relay.release_held();
    EXPECT_EQ(requests_to("/events").size(), cs.requests);
    EXPECT_EQ(sleeps, cs.sleeps);
  }
  // A refused connection is tried again (after at most 0.5 s, then 1.5 s).
  for (double draw : {0.0, 0.5}) {
    SCOPED_TRACE(draw);
    sleeps.clear();
    jitter_draw = draw;
    auto gone = client(false, "http://127.0.0.1:1");
    auto r = gone.submit_event(*ban);
    EXPECT_EQ(r.error().kind(), CliError::Kind::Network);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{draw == 0.0 ? 0ms : 250ms, draw == 0.0 ? 0ms : 750ms}));
  }
}

TEST_F(ClientTest, EachAttemptIsOneRequestOnTheWire) {
  // An earlier read leaves a kept-alive connection; then the relay reads each
  // write and drops its connection unanswered. Nothing below the retry rules
  // may send a write again, so the relay sees exactly the attempts they allow.
  const std::string limited = R"({"error":"rate-limited: retry in 1s"})";
  auto drop = [](std::size_t times) {
    return tw_test::Fault{.method = "POST", .path = "/events", .times = times, .drop = true};
  };
  struct Case {
    std::string name;
    std::uint16_t kind;
    std::vector<tw_test::Fault> faults;
    std::size_t posts;
    std::string error;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"stored event", 9, {drop(3)}, 3,
       "delivery unknown: stored event (kind 9) outcome unknown after all attempts: network error: error sending request",
       {250ms, 750ms}},
      {"moderation after a rate-limited 429",
       9040,
       {{.method = "POST", .path = "/events", .status = 429, .body = limited}, drop(1)},
       2,
       "delivery unknown: moderation command (kind 9040) outcome unknown: error sending request",
       {1s}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    relay.clear_faults();
    relay.clear_logs();
    sleeps.clear();
    auto c = client();
    ASSERT_TRUE(c.query(nlohmann::json{{"kinds", {1}}}));
    for (const auto& f : cs.faults) relay.add_fault(f);
    auto ev = c.sign_event(tw_sdk::EventTemplate{.kind = cs.kind, .content = "", .tags = {{"p", owner.pubkey}}});
    ASSERT_TRUE(ev);
    auto r = c.submit_event(*ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CliError::Kind::DeliveryUnknown);
    EXPECT_TRUE(r.error().message().starts_with(cs.error)) << r.error().message();
    EXPECT_EQ(r.error().exit_code(), 2);
    // Every request the relay read was logged before its connection closed.
    EXPECT_EQ(requests_to("/events").size(), cs.posts);
    EXPECT_EQ(sleeps, cs.sleeps);
  }
}

TEST_F(ClientTest, AStatusCountsFromItsHeaders) {
  // The relay sends the status line and headers announcing the whole body,
  // half of it, then closes: the status decides, the lost body reads as the
  // empty text where the answer is a refusal.
  auto c = client();
  auto ban = c.sign_event(tw_sdk::EventTemplate{.kind = 9040, .content = "", .tags = {{"p", owner.pubkey}}});
  auto message = c.sign_event(note(9, "cut"));
  ASSERT_TRUE(ban && message);
  using Op = std::function<std::expected<std::string, CliError>(TwClient&)>;
  const Op read = [](TwClient& cl) { return cl.query(nlohmann::json{{"kinds", {1}}}); };
  const Op get = [](TwClient& cl) { return cl.get_authed("/moderation/audit?limit=5"); };
  const Op write = [&](TwClient& cl) { return cl.submit_event(*message); };
  const Op moderate = [&](TwClient& cl) { return cl.submit_event(*ban); };
  const std::string error_body = R"({"error":"auth-required: sign in again"})";
  struct Case {
    std::string name;
    Op op;
    std::string path;
    unsigned status;
    std::size_t requests;
    CliError::Kind kind;
    std::string error;  // the whole display text, or its start when it ends in "..."
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"401 on a read", read, "/query", 401, 1, CliError::Kind::Http, "relay error 401: ", 3},
      {"403 on a signed GET", get, "/moderation/audit", 403, 1, CliError::Kind::Http, "relay error 403: ", 3},
      {"503 on a read, retried", read, "/query", 503, 3, CliError::Kind::Http, "relay error 503: ", 2},
      {"200 on a read, retried", read, "/query", 200, 3, CliError::Kind::Network,
       "network error: error reading response body...", 2},
      {"400 on a stored write", write, "/events", 400, 1, CliError::Kind::Http, "relay error 400: ", 2},
      {"200 on a stored write", write, "/events", 200, 3, CliError::Kind::DeliveryUnknown,
       "delivery unknown: stored event (kind 9) outcome unknown after all attempts: network error: error reading "
       "response body...",
       2},
      {"400 on a moderation command", moderate, "/events", 400, 1, CliError::Kind::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: response body lost: error reading response "
       "body...",
       2},
      {"200 on a moderation command", moderate, "/events", 200, 1, CliError::Kind::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: response body lost: ...", 2},
      {"429 on a moderation command", moderate, "/events", 429, 1, CliError::Kind::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: HTTP 429", 2},
      {"503 on a moderation command", moderate, "/events", 503, 1, CliError::Kind::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: HTTP 503", 2},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    relay.clear_faults();
    relay.clear_logs();
    relay.add_fault({.path = cs.path, .times = 3, .status = cs.status, .body = error_body, .cut_body = true});
    auto r = cs.op(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cs.kind);
    if (cs.error.ends_with("...")) {
      EXPECT_TRUE(r.error().message().starts_with(cs.error.substr(0, cs.error.size() - 3))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), cs.error);
    }
    EXPECT_EQ(r.error().exit_code(), cs.exit_code);
    EXPECT_EQ(requests_to(cs.path).size(), cs.requests);
  }
}

TEST_F(ClientTest, AStandingWriteSendsNothingPastItsTime) {
  // A version is checked against its send time once built, and again as its
  // request is written: whatever comes between (signing, the connection, a
  // busy machine) cannot carry it to the relay after that time, where it
  // could replace a version another writer has already confirmed. The
  // clock is the test's: each submission takes `send_takes` of it (one
  // entry per attempt) before the request goes out.
  using namespace std::chrono;
  struct Case {
    std::string name;
    std::vector<milliseconds> send_takes;  // from the check to the request's writing
    std::size_t prepares;
    std::size_t posts;  // versions the relay received
    std::string error;  // empty: the write stands
  };
  const std::vector<Case> cases = {
      {"in time", {100ms}, 1, 1, ""},
      // Checked at once (before 1.5 s), written at 1.8 s: held back, and a
      // version built from a new read goes in time.
      {"a slow send is built again", {1800ms, 100ms}, 2, 1, ""},
      {"every send too slow: nothing sent", {1800ms, 1800ms, 1800ms}, 3, 0,
       "network error: none of 3 changes built on reads of the record could be sent in time (the relay "
       "answered the read late, or the send took too long); nothing was written, run the command again"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    relay.clear_store();
    relay.clear_logs();
    system_clock::time_point now = floor<seconds>(system_clock::now()) + 500ms;
    tw_cli::client::ClientSettings s;
    s.timeout = 30s;
    s.clock = [&] { return now; };
    s.sleeper = [&](milliseconds d) { now += d; };
    auto c = TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt, s);
    ASSERT_TRUE(c);
    const tw_sdk::EventTemplate record{.kind = 30078, .content = "", .tags = {{"d", "race"}}};
    std::size_t prepares = 0;
    tw_cli::client::StandingSteps steps;
    steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
      auto t = record;
      t.content = "version " + std::to_string(++prepares);
      return c->sign_event(t, duration_cast<seconds>(now.time_since_epoch()).count());
    };
    steps.submit = [&](const nostr::Event& e, system_clock::time_point send_by) {
      now += cs.send_takes.at(prepares - 1);
      return c->submit_event_by(e, send_by);
    };
    steps.record = tw_cli::client::own_record_filter(*c, record);
    steps.lost = "lost";
    auto r = tw_cli::client::write_standing(*c, steps);
    EXPECT_EQ(prepares, cs.prepares);
    auto posts = requests_to("/events");
    ASSERT_EQ(posts.size(), cs.posts);
    if (cs.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The one version sent is the last one built, and it stands.
      EXPECT_EQ(nlohmann::json::parse(posts.at(0).body)["content"], "version " + std::to_string(cs.prepares));
      EXPECT_EQ(r->event.content, "version " + std::to_string(cs.prepares));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), cs.error);
      EXPECT_EQ(r.error().exit_code(), 2);
    }
  }
}

TEST_F(ClientTest, AStandingWriteIsReadBackOnceTheWindowAfterItsAnswerPassed) {
  // A relay may serve a competing writer's read, begun just before our
  // answer came, before it stores ours: that writer's version (later,
  // without our change) reaches the relay up to a window after its read
  // began, and replaces ours. The read back waits for the window after our
  // answer, so it sees that version and reports the conflict, however late
  // in a second the answer came. The read back asks for our version by its
  // id beside the record's newer versions, in one request.
  using namespace std::chrono;
  struct Case {
    std::string name;
    milliseconds answer_at;                    // into the second
    std::optional<milliseconds> theirs_after;  // the competitor's arrival, after our answer
  };
  const std::vector<Case> cases = {
      {"no competitor", 100ms, std::nullopt},
      {"early in a second, the competitor 1.9 s after", 100ms, 1900ms},
      {"late in a second, the competitor 1.9 s after", 900ms, 1900ms},
  };
  const auto second = floor<seconds>(system_clock::now());
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    relay.clear_store();
    relay.clear_logs();
    system_clock::time_point now = second + cs.answer_at;
    const tw_sdk::EventTemplate record{.kind = 30078, .content = "", .tags = {{"d", "late"}}};
    // Built on the head as it was before ours was stored, two seconds later.
    auto competitor = TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(competitor);
    auto theirs = competitor->sign_event(tw_sdk::EventTemplate{.kind = 30078, .content = "theirs", .tags = {{"d", "late"}}},
                                         duration_cast<seconds>(second.time_since_epoch()).count() + 2);
    ASSERT_TRUE(theirs);
    const auto arrives = cs.theirs_after ? std::optional(now + *cs.theirs_after) : std::nullopt;
    tw_cli::client::ClientSettings s;
    s.timeout = 30s;
    s.clock = [&] { return now; };
    s.sleeper = [&](milliseconds d) {
      if (arrives && now < *arrives && now + d >= *arrives) relay.seed(*theirs);
      now += d;
    };
    auto c = TwClient::create(relay.http_url(), agent.secret, std::nullopt, std::nullopt, s);
    ASSERT_TRUE(c);
    tw_cli::client::StandingSteps steps;
    steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
      auto t = record;
      t.content = "ours";
      return c->sign_event(t, duration_cast<seconds>(now.time_since_epoch()).count());
    };
    steps.submit = [&](const nostr::Event& e, system_clock::time_point send_by) {
      return c->submit_event_by(e, send_by);
    };
    steps.record = tw_cli::client::own_record_filter(*c, record);
    steps.lost = "lost";
    auto r = tw_cli::client::write_standing(*c, steps);
    auto queries = requests_to("/query");
    ASSERT_EQ(queries.size(), 1u);
    const auto filters = nlohmann::json::parse(queries.at(0).body);
    ASSERT_EQ(filters.size(), 2u);
    ASSERT_TRUE(filters[1].contains("ids"));
    if (!cs.theirs_after) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->event.content, "ours");
      EXPECT_EQ(filters[1]["ids"], nlohmann::json::array({r->event.id}));
      EXPECT_EQ(filters[0]["since"], r->event.created_at);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "conflict: lost (the relay keeps event " + theirs->id + ")");
      EXPECT_EQ(r.error().exit_code(), 5);
    }
  }
}
