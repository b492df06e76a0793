// The fake relay seen from clients built on our own layers: nostr (events,
// filters, NIP-42/98, Blossom), platform::http and platform::ws.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "nostr/blossom.hpp"
#include "nostr/filter.hpp"
#include "nostr/nip98.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/net/http.hpp"
#include "platform/net/net_test_ca.hpp"
#include "platform/net/ws.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using platform::net_test::run_io;
using namespace std::chrono_literals;
using namespace tw_test;

platform::http::Request req(std::string method, std::string url, platform::http::Headers headers = {},
                            std::string body = {}) {
  platform::http::Request r(std::move(method), std::move(url));
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

platform::http::BlockingClient make_client(std::chrono::milliseconds timeout = 10s) {
  platform::http::ClientOptions o;
  o.timeout = timeout;
  o.connect_timeout = 5s;
  o.use_env_proxy = false;
  o.follow_redirects = false;
  o.extra_ca_file = platform::net_test::test_ca().ca_cert;
  return *platform::http::BlockingClient::create(o);
}

// Signed REST calls; `sign_url`/`sign_body` override what the header covers.
struct Rest {
  FakeRelay& relay;
  KeyPair keys = agent_keys();
  platform::http::BlockingClient client = make_client();

  std::expected<platform::http::FullResponse, platform::http::Error> call(
      std::string method, std::string path, std::string body, std::optional<std::string> sign_url = std::nullopt,
      std::optional<std::string> sign_body = std::nullopt, bool sign = true) {
    platform::http::Request r(method, relay.http_url() + path);
    r.body = body;
    if (sign) {
      std::optional<std::string_view> covered;
      if (method != "GET") covered = sign_body ? std::string_view(*sign_body) : std::string_view(body);
      r.headers.emplace_back("Authorization", nip98_header(keys, sign_url.value_or(r.url), method, covered));
    }
    r.headers.emplace_back("Content-Type", "application/json");
    return client.send(r);
  }
  platform::http::FullResponse post(std::string path, std::string body) {
    auto r = call("POST", std::move(path), std::move(body));
    if (!r) throw std::runtime_error(r.error().chain_text());
    return *r;
  }
  json query(const json& filters) {
    auto r = post("/query", filters.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  json submit(const nostr::Event& e) {
    auto r = post("/events", nostr::to_json(e));
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
};

std::vector<std::string> ids_of(const json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.at("id").get<std::string>());
  return out;
}

// ---------------------------------------------------------------------------
// REST queries

TEST(FakeRelayQuery, FilterTable) {
  FakeRelay relay;
  Rest rest{relay};
  const auto alice = seeded_keys(1), bob = seeded_keys(2);
  const std::string root(64, 'a');
  std::map<std::string, nostr::Event> ev = {
      {"a1", make_event(alice, 1, "Hello World", {{"e", root}}, 1000)},
      {"a2", make_event(alice, 1, "second note", {{"t", "news"}}, 1010)},
      {"a7", make_event(alice, 7, "+", {{"e", root}, {"agent", "x1"}}, 1020)},
      {"b1", make_event(bob, 1, "bob says HELLO", {{"t", "news"}}, 1030)},
      {"b9", make_event(bob, 9, "in channel", {{"h", "chan-1"}, {"agent", "x2"}}, 1040)},
  };
  for (const auto& [name, e] : ev) relay.seed(e);
  auto names = [&](const json& answer) {
    std::vector<std::string> out;
    for (const auto& id : ids_of(answer))
      for (const auto& [name, e] : ev)
        if (e.id == id) out.push_back(name);
    return out;
  };

  struct Case {
    const char* label;
    json filters;
    std::vector<std::string> expected;  // newest first
  };
  const std::vector<Case> cases = {
      {"all", json::array({json::object()}), {"b9", "b1", "a7", "a2", "a1"}},
      {"ids", json::array({{{"ids", {ev["a2"].id, ev["b9"].id}}}}), {"b9", "a2"}},
      {"authors", json::array({{{"authors", {alice.pubkey}}}}), {"a7", "a2", "a1"}},
      {"kinds", json::array({{{"kinds", {1}}}}), {"b1", "a2", "a1"}},
      {"#e", json::array({{{"#e", {root}}}}), {"a7", "a1"}},
      {"#t and kinds", json::array({{{"#t", {"news"}}, {"kinds", {1}}}}), {"b1", "a2"}},
      {"multi-letter tag", json::array({{{"#agent", {"x2"}}}}), {"b9"}},
      {"since", json::array({{{"since", 1020}}}), {"b9", "b1", "a7"}},
      {"until", json::array({{{"until", 1010}}}), {"a2", "a1"}},
      {"since and until", json::array({{{"since", 1010}, {"until", 1030}}}), {"b1", "a7", "a2"}},
      {"limit keeps newest", json::array({{{"limit", 2}}}), {"b9", "b1"}},
      {"search ignores case", json::array({{{"search", "hello"}}}), {"b1", "a1"}},
      {"union, own limits", json::array({{{"authors", {alice.pubkey}}, {"limit", 1}}, {{"kinds", {9}}}}),
       {"b9", "a7"}},
      {"overlapping filters counted once", json::array({{{"kinds", {1}}}, {{"authors", {bob.pubkey}}}}),
       {"b9", "b1", "a2", "a1"}},
      {"unknown keys accepted", json::array({{{"kinds", {7}}, {"depth_limit", 3}, {"feed_types", {"x"}}}}), {"a7"}},
      {"empty ids match nothing", json::array({{{"ids", json::array()}}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(rest.query(c.filters)), c.expected) << c.label;

  auto notes = relay.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "ignored filter key: depth_limit"), notes.end());

  // /count ignores limits.
  auto count = rest.post("/count", json::array({{{"kinds", {1}}, {"limit", 1}}}).dump());
  EXPECT_EQ(count.status, 200u);
  EXPECT_EQ(json::parse(count.body), json({{"count", 3}}));

  // Malformed bodies.
  for (const char* bad : {"{}", "not json", R"([{"kinds":"1"}])", R"([{"since":-1}])"}) {
    auto r = rest.post("/query", bad);
    EXPECT_EQ(r.status, 400u) << bad;
  }
}

TEST(FakeRelayQuery, BeforeIdPagesThroughEqualTimestamps) {
  FakeRelay relay;
  Rest rest{relay};
  const auto keys = seeded_keys(3);
  std::set<std::string> all;
  for (int i = 0; i < 1200; ++i) {
    auto e = make_event(keys, 1, "n" + std::to_string(i), {}, 5000);
    all.insert(e.id);
    relay.seed(e);
  }
  relay.seed(make_event(keys, 1, "older", {}, 4000));
  relay.seed(make_event(keys, 1, "newer", {}, 6000));

  std::vector<std::string> seen;
  std::vector<std::size_t> pages;
  json filter = {{"kinds", {1}}, {"until", 5000}, {"limit", 500}};
  for (int guard = 0; guard < 10; ++guard) {
    auto page = rest.query(json::array({filter}));
    std::size_t at_5000 = 0;
    for (const auto& e : page) {
      if (e.at("created_at") == 5000) ++at_5000;
      seen.push_back(e.at("id").get<std::string>());
    }
    pages.push_back(page.size());
    if (page.size() < 500) break;
    filter["until"] = page.back().at("created_at");
    filter["before_id"] = page.back().at("id");
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 201}));
  ASSERT_EQ(seen.size(), 1201u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1201u);  // no repeats
  for (std::size_t i = 0; i < 1200; ++i) EXPECT_TRUE(all.count(seen[i])) << i;

  // before_id without until continues below that event.
  json first = rest.query(json::array({{{"kinds", {1}}, {"limit", 3}}}));
  json next = rest.query(json::array({{{"kinds", {1}}, {"limit", 2}, {"before_id", first[1]["id"]}}}));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["id"], first[2]["id"]);
}

// Pages that never run out: each filter naming the kind gets its page of
// made-up events below its `until`, with its tag values, never an id twice;
// other filters are served from the store.
TEST(FakeRelayQuery, EndlessPagesKeepComing) {
  FakeRelay relay;
  Rest rest{relay};
  const auto stored = make_event(seeded_keys(4), 1, "kept", {}, 100);
  relay.seed(stored);
  relay.set_endless_pages({.kind = 7, .page = 50});
  std::set<std::string> seen;
  json filter = {{"kinds", {7}}, {"#e", {std::string(64, 'a')}}, {"until", 1'000'000}, {"limit", 30}};
  for (int i = 0; i < 5; ++i) {
    auto page = rest.query(json::array({filter}));
    ASSERT_EQ(page.size(), 30u);  // the filter's limit, under the page
    for (const auto& e : page) {
      EXPECT_EQ(e["kind"], 7);
      EXPECT_LT(e["created_at"].get<std::uint64_t>(), filter["until"].get<std::uint64_t>());
      EXPECT_EQ(e["tags"], json::array({{"e", std::string(64, 'a')}}));
      EXPECT_TRUE(seen.insert(e["id"].get<std::string>()).second);
    }
    filter["until"] = page.back()["created_at"];
  }
  EXPECT_EQ(ids_of(rest.query(json::array({{{"kinds", {1}}}}))), std::vector<std::string>{stored.id});
  relay.set_endless_pages({});
  EXPECT_TRUE(rest.query(json::array({{{"kinds", {7}}}})).empty());
}

// ---------------------------------------------------------------------------
// NIP-98

TEST(FakeRelayNip98, RefusesWhatTheSignatureDoesNotCover) {
  FakeRelay relay;
  relay.set_resource("/moderation/reports", R"([{"id":"r1"}])");
  Rest rest{relay};
  const std::string body = R"([{"kinds":[1]}])";
  const std::string path = "/moderation/reports?limit=20&status=open";
  const std::string full = relay.http_url() + path;
  const std::string no_query = relay.http_url() + "/moderation/reports";

  auto status_of = [](const auto& r) { return r ? r->status : 0u; };
  EXPECT_EQ(status_of(rest.call("POST", "/query", body)), 200u);
  EXPECT_EQ(status_of(rest.call("POST", "/query", body, std::nullopt, std::string("[]"))), 401u);  // payload hash
  EXPECT_EQ(status_of(rest.call("POST", "/query", body, relay.http_url() + "/count")), 401u);      // other URL
  EXPECT_EQ(status_of(rest.call("POST", "/query", body, std::nullopt, std::nullopt, false)), 401u);  // unsigned
  auto ok = rest.call("GET", path, "", full);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, R"([{"id":"r1"}])");
  EXPECT_EQ(status_of(rest.call("GET", path, "", no_query)), 401u);  // URL without its query
  EXPECT_EQ(status_of(rest.call("GET", "/workflows/w1/runs?limit=5", "")), 200u);

  // Standard base64 only: the same event in the URL-safe alphabet is refused
  // when the encodings differ.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto header = nip98_header(rest.keys, relay.http_url() + "/query", "POST", body);
    auto token = header.substr(6);
    if (token.find_first_of("+/") == std::string::npos) continue;
    auto raw = platform::base64::decode_to_string(token);
    std::string url_safe = "Nostr " + platform::base64::encode_url(*raw);
    auto r = req("POST", relay.http_url() + "/query", {{"Authorization", url_safe}}, body);
    auto answer = rest.client.send(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401u);
    break;
  }

  // GET / and /info need no signature.
  auto info = req("GET", relay.http_url() + "/", {{"Accept", "application/nostr+json"}});
  auto doc = rest.client.send(info);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::parse(doc->body).at("self"), relay.self_pubkey());
}

// ---------------------------------------------------------------------------
// Store semantics

// A relay that keeps the last arrival on equal created_at; an older version
// is still refused.
TEST(FakeRelayStore, NewestArrivalWinsTiesWhenAsked) {
  FakeRelayOptions options;
  options.newest_arrival_wins_ties = true;
  FakeRelay relay(options);
  Rest rest{relay};
  const auto& keys = rest.keys;
  auto kept = [&] { return ids_of(rest.query(json::array({json{{"#d", {"tie"}}}}))); };
  std::vector<nostr::Event> same = {make_event(keys, 30023, "p", {{"d", "tie"}}, 300),
                                    make_event(keys, 30023, "q", {{"d", "tie"}}, 300)};
  std::sort(same.begin(), same.end(), [](auto& a, auto& b) { return a.id < b.id; });  // lower id first
  rest.submit(same[0]);
  EXPECT_EQ(rest.submit(same[1])["message"], "");
  EXPECT_EQ(kept(), std::vector<std::string>{same[1].id});
  EXPECT_EQ(rest.submit(same[0])["message"], "");
  EXPECT_EQ(kept(), std::vector<std::string>{same[0].id});
  auto older = rest.submit(make_event(keys, 30023, "o", {{"d", "tie"}}, 299));
  EXPECT_TRUE(older["message"].get<std::string>().starts_with("duplicate:")) << older;
  EXPECT_EQ(kept(), std::vector<std::string>{same[0].id});
}

TEST(FakeRelayStore, ReplacementAndDeletion) {
  FakeRelay relay;
  Rest rest{relay};
  const auto& keys = rest.keys;
  const auto other = agent_keys();
  auto addr = [&](const json& filter) { return ids_of(rest.query(json::array({filter}))); };
  const json by_d = {{"kinds", {30023}}, {"#d", {"doc"}}};

  auto v1 = make_event(keys, 30023, "v1", {{"d", "doc"}}, 100);
  auto v2 = make_event(keys, 30023, "v2", {{"d", "doc"}}, 200);
  auto old = make_event(keys, 30023, "old", {{"d", "doc"}}, 50);
  auto other_d = make_event(keys, 30023, "x", {{"d", "other"}}, 100);
  EXPECT_EQ(rest.submit(v1), json({{"accepted", true}, {"event_id", v1.id}, {"message", ""}}));
  EXPECT_EQ(rest.submit(other_d)["accepted"], true);
  EXPECT_EQ(rest.submit(v2)["accepted"], true);
  EXPECT_EQ(addr(by_d), std::vector<std::string>{v2.id});
  auto older = rest.submit(old);
  EXPECT_TRUE(older["message"].get<std::string>().starts_with("duplicate:")) << older;
  EXPECT_EQ(addr(by_d), std::vector<std::string>{v2.id});
  auto again = rest.submit(v2);
  EXPECT_EQ(again["accepted"], true);
  EXPECT_TRUE(again["message"].get<std::string>().starts_with("duplicate:"));

  // Equal created_at: the lower id stays, whichever arrives first.
  std::vector<nostr::Event> same = {make_event(keys, 30023, "p", {{"d", "tie"}}, 300),
                                    make_event(keys, 30023, "q", {{"d", "tie"}}, 300)};
  std::sort(same.begin(), same.end(), [](auto& a, auto& b) { return a.id > b.id; });  // higher id first
  rest.submit(same[0]);
  rest.submit(same[1]);
  EXPECT_EQ(addr({{"#d", {"tie"}}}), std::vector<std::string>{same[1].id});
  auto higher = rest.submit(same[0]);
  EXPECT_EQ(addr({{"#d", {"tie"}}}), std::vector<std::string>{same[1].id}) << higher;

  // Replaceable kinds by (kind, pubkey).
  auto p1 = make_event(keys, 0, "{\"name\":\"a\"}", {}, 10);
  auto p2 = make_event(keys, 0, "{\"name\":\"b\"}", {}, 20);
  rest.submit(p1);
  rest.submit(p2);
  EXPECT_EQ(addr({{"kinds", {0}}}), std::vector<std::string>{p2.id});

  // Deletion by "a" (address) and "e" (id); only the author's own events go.
  auto note = make_event(keys, 1, "to delete", {}, 400);
  auto foreign = make_event(other, 1, "not yours", {}, 400);
  rest.submit(note);
  rest.submit(foreign);
  auto del = make_event(keys, 5, "", {{"a", "30023:" + keys.pubkey + ":doc"}, {"e", note.id}, {"e", foreign.id}}, 500);
  EXPECT_EQ(rest.submit(del)["accepted"], true);
  EXPECT_TRUE(addr(by_d).empty());
  EXPECT_EQ(addr({{"kinds", {1}}}), std::vector<std::string>{foreign.id});
  EXPECT_EQ(addr({{"#d", {"other"}}}), std::vector<std::string>{other_d.id});
  EXPECT_EQ(rest.submit(note)["accepted"], false);  // a deleted event does not come back

  // Bad id or signature.
  auto forged = make_event(keys, 1, "forged", {}, 600);
  forged.content = "changed";
  auto answer = rest.submit(forged);
  EXPECT_EQ(answer["accepted"], false);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("invalid:"));

  // Ephemeral kinds are accepted and not stored.
  auto typing = make_event(keys, 20002, "", {}, 700);
  EXPECT_EQ(rest.submit(typing)["accepted"], true);
  EXPECT_TRUE(addr({{"kinds", {20002}}}).empty());

  // Seeded events bypass every check, invalid ones included.
  relay.seed_raw(R"({"id":"zz","pubkey":"p","created_at":800,"kind":1,"tags":[],"content":"raw","sig":"s"})");
  EXPECT_EQ(addr({{"kinds", {1}}, {"since", 800}}), std::vector<std::string>{"zz"});
}

// ---------------------------------------------------------------------------
// Scripted faults over REST

TEST(FakeRelayFaults, EachKindIsObservable) {
  FakeRelay relay;
  Rest rest{relay};
  const std::string body = "[{}]";
  struct Case {
    const char* label;
    Fault fault;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"rate limited", {.method = "POST", .path = "/query", .status = 429, .body = R"({"error":"rate-limited: retry in 3s"})"},
       429, R"({"error":"rate-limited: retry in 3s"})"},
      {"not JSON", {.path = "/query", .status = 200, .body = "<html>oops</html>", .content_type = "text/html"}, 200,
       "<html>oops</html>"},
      {"not an array", {.path = "/query", .status = 200, .body = R"({"events":[]})"}, 200, R"({"events":[]})"},
      {"gateway", {.path = "/query", .status = 503, .body = ""}, 503, ""},
  };
  for (auto& c : cases) {
    relay.add_fault(c.fault);
    auto r = rest.post("/query", body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
    EXPECT_EQ(rest.post("/query", body).status, 200u) << c.label << ": only once";
  }

  // Several times, then normal again; other paths are untouched meanwhile.
  relay.add_fault({.path = "/query", .times = 2, .status = 502});
  EXPECT_EQ(rest.post("/count", body).status, 200u);
  EXPECT_EQ(rest.post("/query", body).status, 502u);
  EXPECT_EQ(rest.post("/query", body).status, 502u);
  EXPECT_EQ(rest.post("/query", body).status, 200u);

  // Scripted write answers: refused, or accepted with a message.
  auto e1 = make_event(rest.keys, 1, "one");
  relay.add_fault({.path = "/events", .accepted = false, .message = "blocked: not allowed"});
  EXPECT_EQ(rest.submit(e1), json({{"accepted", false}, {"event_id", e1.id}, {"message", "blocked: not allowed"}}));
  EXPECT_TRUE(relay.stored().empty());
  relay.add_fault({.path = "/events", .accepted = true, .message = R"(response:{"workflow_id":"w-1"})"});
  EXPECT_EQ(rest.submit(e1)["message"], R"(response:{"workflow_id":"w-1"})");
  EXPECT_EQ(relay.stored().size(), 1u);
  relay.add_fault({.path = "/events", .accepted = true, .message = "duplicate: already exists"});
  EXPECT_EQ(rest.submit(make_event(rest.keys, 1, "two"))["message"], "duplicate: already exists");

  // Dropped after the request was read: the client sees no answer.
  // (A fresh connection: curl silently repeats a request whose reused
  // connection closed without an answer.)
  relay.add_fault({.path = "/query", .drop = true});
  Rest fresh{relay};
  auto dropped = fresh.call("POST", "/query", body);
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().is_connect());
  auto log = relay.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().body, body);  // it was read
  EXPECT_EQ(log.back().status, 0u);

  // A delay past the client's time-out.
  relay.add_fault({.path = "/query", .delay = 5s});
  Rest quick{relay, agent_keys(), make_client(300ms)};
  auto late = quick.call("POST", "/query", body);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_timeout()) << late.error().chain_text();
}

// ---------------------------------------------------------------------------
// WebSocket

// Message builders. Kept out of the coroutines below: g++ 12 cannot
// compile initializer lists of string literals inside a coroutine.
template <class... A>
json arr(A&&... items) {
  json j = json::array();
  (j.push_back(json(std::forward<A>(items))), ...);
  return j;
}
json msg_event(const nostr::Event& e) { return arr("EVENT", json::parse(nostr::to_json(e))); }
json msg_auth(const nostr::Event& e) { return arr("AUTH", json::parse(nostr::to_json(e))); }
json msg_req(const std::string& sub, const std::string& filter_json) { return arr("REQ", sub, json::parse(filter_json)); }
json msg_close(const std::string& sub) { return arr("CLOSE", sub); }
std::string ids_filter(const std::string& id) { return json{{"ids", {id}}}.dump(); }

struct WsClient {
  platform::ws::Connection conn;
  // Next text frame as JSON; null on timeout, close or error.
  awaitable<json> next(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto m = co_await conn.read(timeout);
      if (!m) co_return json();
      if (m->kind == platform::ws::Message::Kind::text) co_return json::parse(m->data);
      if (m->kind == platform::ws::Message::Kind::close) co_return arr("<close>", m->close_code.value_or(0), m->data);
    }
  }
  awaitable<bool> send(const json& j) { co_return (co_await conn.send_text(j.dump(), 5s)).has_value(); }
  awaitable<bool> send_text(std::string text) { co_return (co_await conn.send_text(std::move(text), 5s)).has_value(); }
};

platform::ws::ConnectOptions ws_options() {
  platform::ws::ConnectOptions o;
  o.timeout = 5s;
  o.extra_ca_file = platform::net_test::test_ca().ca_cert;
  return o;
}

awaitable<std::optional<WsClient>> connect(const FakeRelay& relay) {
  auto c = co_await platform::ws::Connection::connect(relay.ws_url(), ws_options());
  if (!c) co_return std::nullopt;
  co_return WsClient{std::move(*c)};
}

// Connects, reads the challenge and answers it; returns the client and the OK.
awaitable<std::pair<std::optional<WsClient>, json>> login(const FakeRelay& relay, const KeyPair& keys,
                                                          std::optional<Attestation> att = std::nullopt,
                                                          std::optional<std::string> relay_url = std::nullopt) {
  auto c = co_await connect(relay);
  if (!c) co_return std::pair{std::nullopt, json()};
  json challenge = co_await c->next();
  if (!challenge.is_array() || challenge[0] != "AUTH") co_return std::pair{std::move(c), challenge};
  auto ev = make_auth_event(keys, relay_url.value_or(relay.ws_url()), challenge[1].get<std::string>(), att);
  co_await c->send(msg_auth(ev));
  json ok = co_await c->next();
  co_return std::pair{std::move(c), ok};
}

TEST(FakeRelayWs, AuthSubscribeAndLiveFanOut) {
  FakeRelay relay;
  const auto alice = agent_keys(), bob = agent_keys();
  auto stored = make_event(alice, 1, "stored", {{"h", "c1"}}, 100);
  relay.seed(stored);
  run_io([&]() -> awaitable<void> {
    auto [a, ok_a] = co_await login(relay, alice);
    auto [b, ok_b] = co_await login(relay, bob);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_EQ(ok_a[0], "OK");
    EXPECT_EQ(ok_a[2], true) << ok_a;
    EXPECT_EQ(ok_b[2], true) << ok_b;

    co_await b->send(msg_req("s1", R"({"#h":["c1"]})"));
    json first = co_await b->next();
    EXPECT_EQ(first, arr("EVENT", "s1", json::parse(nostr::to_json(stored))));
    EXPECT_EQ(co_await b->next(), arr("EOSE", "s1"));

    auto live = make_event(alice, 1, "live", {{"h", "c1"}});
    auto elsewhere = make_event(alice, 1, "other channel", {{"h", "c2"}});
    auto typing = make_event(alice, 20002, "", {{"h", "c1"}});
    for (const auto& e : {elsewhere, live, typing}) {
      co_await a->send(msg_event(e));
      EXPECT_EQ(co_await a->next(), arr("OK", e.id, true, ""));
    }
    EXPECT_EQ((co_await b->next())[2]["id"], live.id);
    EXPECT_EQ((co_await b->next())[2]["id"], typing.id);

    // Closed subscriptions get nothing more.
    co_await b->send(msg_close("s1"));
    co_await b->send(msg_req("probe", ids_filter(live.id)));
    EXPECT_EQ((co_await b->next())[0], "EVENT");
    EXPECT_EQ(co_await b->next(), arr("EOSE", "probe"));
    auto after = make_event(alice, 1, "after close", {{"h", "c1"}});
    co_await a->send(msg_event(after));
    EXPECT_EQ((co_await a->next())[2], true);
    co_await b->send(msg_req("probe2", ids_filter(after.id)));
    EXPECT_EQ((co_await b->next())[1], "probe2");  // the stored copy, not a live one on s1
  });
  // Ephemeral events were fanned out but not stored.
  for (const auto& j : relay.stored()) EXPECT_NE(json::parse(j)["kind"], 20002);
  EXPECT_EQ(relay.requests().front().websocket_upgrade, true);
}

TEST(FakeRelayWs, AuthChecks) {
  FakeRelay relay;
  const auto agent = agent_keys(), owner = owner_keys(), stranger = agent_keys();
  const std::string port = std::to_string(relay.port());
  struct Case {
    const char* label;
    std::optional<Attestation> attestation;
    std::string relay_url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as configured, other host spelling and slash", std::nullopt, "ws://localhost:" + port + "/", true},
      {"other port", std::nullopt, "ws://127.0.0.1:" + std::to_string(relay.port() == 1 ? 2 : 1), false},
      {"valid attestation", make_attestation(owner, agent, "kind=1"), relay.ws_url(), true},
      {"attestation for someone else", make_attestation(owner, stranger), relay.ws_url(), false},
  };
  for (const auto& c : cases) {
    auto ok = run_io([&]() -> awaitable<json> {
      auto [client, ok] = co_await login(relay, agent, c.attestation, c.relay_url);
      co_return ok;
    });
    EXPECT_EQ(ok[2], c.accepted) << c.label << ": " << ok;
  }

  // Before AUTH, EVENT and REQ are refused; a wrong challenge is refused.
  run_io([&]() -> awaitable<void> {
    auto c = co_await connect(relay);
    if (!c) co_return;
    (void)co_await c->next();
    auto e = make_event(agent, 1, "early");
    co_await c->send(msg_event(e));
    json ok = co_await c->next();
    EXPECT_EQ(ok[2], false);
    EXPECT_TRUE(ok[3].get<std::string>().starts_with("auth-required:"));
    co_await c->send(msg_req("s", "{}"));
    json closed = co_await c->next();
    EXPECT_EQ(closed[0], "CLOSED");
    auto wrong = make_auth_event(agent, relay.ws_url(), "not-the-challenge");
    co_await c->send(msg_auth(wrong));
    EXPECT_EQ((co_await c->next())[2], false);
  });
}

// A frame nested far deeper than any message is answered with a NOTICE (it
// overflowed the stack once); the connection goes on.
TEST(FakeRelayWs, DeeplyNestedFrameIsRefused) {
  FakeRelay relay;
  const auto agent = agent_keys();
  run_io([&]() -> awaitable<void> {
    auto [c, ok] = co_await login(relay, agent);
    EXPECT_TRUE(c);
    if (!c) co_return;
    const std::string deep = R"(["EVENT",{"tags":)" + std::string(3000, '[') + std::string(3000, ']') + "}]";
    co_await c->send_text(deep);
    EXPECT_EQ(co_await c->next(), arr("NOTICE", "invalid: could not parse message"));
    auto e = make_event(agent, 1, "after");
    co_await c->send(msg_event(e));
    EXPECT_EQ(co_await c->next(), arr("OK", e.id, true, ""));
  });
}

TEST(FakeRelayWs, OpeningScripts) {
  FakeRelay relay;
  const auto keys = agent_keys();
  auto early = make_event(keys, 1, "before auth", {}, 10);

  relay.push_opening({.send_challenge = false});
  relay.push_opening({.challenge_size = 128});
  relay.push_opening({.before_challenge = {frames::event("s", nostr::to_json(early)), frames::notice("hi"),
                                           frames::ok(early.id, true, "")}});
  relay.push_opening({.refuse_auth = "restricted: not allowed"});

  run_io([&]() -> awaitable<void> {
    {
      auto c = co_await connect(relay);
      EXPECT_TRUE(co_await c->next(300ms) == json());  // no challenge (bounded wait)
    }
    {
      auto c = co_await connect(relay);
      json auth = co_await c->next();
      EXPECT_EQ(auth[1].get<std::string>().size(), 128u);
    }
    {
      auto c = co_await connect(relay);
      EXPECT_EQ((co_await c->next())[0], "EVENT");
      EXPECT_EQ(co_await c->next(), arr("NOTICE", "hi"));
      EXPECT_EQ((co_await c->next())[0], "OK");
      EXPECT_EQ((co_await c->next())[0], "AUTH");
    }
    {
      auto [c, ok] = co_await login(relay, keys);
      EXPECT_EQ(ok, arr("OK", ok[1], false, "restricted: not allowed"));
    }
    {
      auto [c, ok] = co_await login(relay, keys);  // scripts used up: the default again
      EXPECT_EQ(ok[2], true);
    }
  });
}

TEST(FakeRelayWs, FrameScriptsAnswerTheNextMatchingFrames) {
  FakeRelay relay;
  const auto keys = agent_keys();
  using A = FrameScript::Answer;
  // Two kind-24200 EVENTs refused, then one swallowed; REQs on "ch-" closed
  // twice; a raw answer for one "raw" REQ.
  relay.add_frame_script({.frame = FrameScript::Frame::event, .kind = 24200, .times = 2, .answer = A::ok_false,
                          .message = "rate-limited: slow down, retry in 7"});
  relay.add_frame_script({.frame = FrameScript::Frame::event, .kind = 24200, .answer = A::none});
  relay.add_frame_script({.frame = FrameScript::Frame::req, .sub_prefix = "ch-", .times = 2, .answer = A::closed,
                          .message = "restricted: not a channel member"});
  relay.add_frame_script({.frame = FrameScript::Frame::req, .sub_prefix = "raw", .answer = A::raw,
                          .message = R"(["NOTICE","{sub} seen"])"});
  relay.add_frame_script({.frame = FrameScript::Frame::event, .kind = 7, .answer = A::ok_id_only});
  relay.add_frame_script({.frame = FrameScript::Frame::event, .kind = 5, .answer = A::notice, .message = "no"});
  run_io([&]() -> awaitable<void> {
    auto [c, ok] = co_await login(relay, keys);
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::vector<nostr::Event> frames_sent;
    for (int i = 0; i < 4; ++i) frames_sent.push_back(make_event(keys, 24200, "frame " + std::to_string(i)));
    // A plain event between them is not matched (other kind).
    auto plain = make_event(keys, 1, "plain");
    co_await c->send(msg_event(frames_sent[0]));
    EXPECT_EQ(co_await c->next(), arr("OK", frames_sent[0].id, false, "rate-limited: slow down, retry in 7"));
    co_await c->send(msg_event(plain));
    EXPECT_EQ(co_await c->next(), arr("OK", plain.id, true, ""));
    co_await c->send(msg_event(frames_sent[1]));
    EXPECT_EQ((co_await c->next())[2], false);
    co_await c->send(msg_event(frames_sent[2]));  // swallowed: the next answer is for frame 3
    co_await c->send(msg_event(frames_sent[3]));
    EXPECT_EQ(co_await c->next(), arr("OK", frames_sent[3].id, true, ""));

    auto reaction = make_event(keys, 7, "+");
    co_await c->send(msg_event(reaction));
    EXPECT_EQ(co_await c->next(), arr("OK", reaction.id));
    auto deletion = make_event(keys, 5, "");
    co_await c->send(msg_event(deletion));
    EXPECT_EQ(co_await c->next(), arr("NOTICE", "no"));

    for (const char* sub : {"ch-a", "membership-notif", "ch-b", "ch-c"}) {
      co_await c->send(msg_req(sub, R"({"kinds":[9999]})"));
      json first = co_await c->next();
      if (std::string_view(sub) == "ch-a" || std::string_view(sub) == "ch-b") {
        EXPECT_EQ(first, arr("CLOSED", sub, "restricted: not a channel member"));
      } else {
        EXPECT_EQ(first, arr("EOSE", sub)) << sub;
      }
    }
    co_await c->send(msg_req("raw-1", R"({"kinds":[9999]})"));
    EXPECT_EQ(co_await c->next(), arr("NOTICE", "raw-1 seen"));
  });
  // Scripted frames were not stored: only the plain event is.
  std::vector<int> kinds;
  for (const auto& j : relay.stored()) kinds.push_back(json::parse(j)["kind"].get<int>());
  EXPECT_EQ(kinds, std::vector<int>{1});
}

TEST(FakeRelayWs, FrameScriptsOverAdmin) {
  FakeRelay relay;
  const auto keys = agent_keys();
  auto client = make_client();
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = client.send(req("POST", relay.http_url() + path, {{"Content-Type", "application/json"}}, body));
    return r ? r->status : 0u;
  };
  EXPECT_EQ(post("/_admin/script", R"({"frame":"REQ","sub_prefix":"membership","answer":"closed","message":"m"})"), 200u);
  EXPECT_EQ(post("/_admin/script", R"({"answer":"nonsense"})"), 400u);
  EXPECT_EQ(post("/_admin/script", R"({"frame":"CLOSE"})"), 400u);
  EXPECT_EQ(post("/_admin/script", R"({"frame":"EVENT","answer":"ok_false","message":"blocked"})"), 200u);
  EXPECT_EQ(post("/_admin/clear_scripts", ""), 200u);
  EXPECT_EQ(post("/_admin/script", R"({"frame":"REQ","sub_prefix":"membership","answer":"closed","message":"m"})"), 200u);
  run_io([&]() -> awaitable<void> {
    auto [c, ok] = co_await login(relay, keys);
    if (!c) co_return;
    auto e = make_event(keys, 1, "after clear");
    co_await c->send(msg_event(e));
    EXPECT_EQ((co_await c->next())[2], true);  // the cleared EVENT script is gone
    co_await c->send(msg_req("membership-notif", R"({"kinds":[9999]})"));
    EXPECT_EQ(co_await c->next(), arr("CLOSED", "membership-notif", "m"));
  });
}

TEST(FakeRelayWs, InjectionsAndDrops) {
  FakeRelay relay;
  const auto keys = agent_keys();
  run_io([&]() -> awaitable<void> {
    auto [c, ok] = co_await login(relay, keys);
    if (!c) co_return;
    auto conns = relay.connections();
    EXPECT_EQ(conns.size(), 1u);
    EXPECT_EQ(relay.authenticated_pubkey(conns.at(0)), keys.pubkey);

    // CLOSED, NOTICE, a forged event (twice: a duplicate).
    auto forged = make_event(keys, 1, "real");
    forged.content = "forged";
    relay.inject({.text = frames::closed("ch-1", "restricted: not a channel member")});
    relay.inject({.text = frames::notice("slow down")});
    relay.inject({.text = frames::event("ch-1", nostr::to_json(forged))});
    relay.inject({.text = frames::event("ch-1", nostr::to_json(forged))});
    EXPECT_EQ(co_await c->next(), arr("CLOSED", "ch-1", "restricted: not a channel member"));
    EXPECT_EQ(co_await c->next(), arr("NOTICE", "slow down"));
    EXPECT_EQ((co_await c->next())[2]["content"], "forged");
    EXPECT_EQ((co_await c->next())[2]["content"], "forged");

    // A mid-session AUTH: the new challenge is the one to answer.
    relay.inject({.text = frames::auth("second-challenge")});
    EXPECT_EQ(co_await c->next(), arr("AUTH", "second-challenge"));
    auto again = make_auth_event(keys, relay.ws_url(), "second-challenge");
    co_await c->send(msg_auth(again));
    EXPECT_EQ((co_await c->next())[2], true);

    // An injected Ping is logged with the moments it went out and its Pong
    // came back. The Ping goes out ahead of the first EOSE and the client
    // answers it within that read, so the Pong is in before the second REQ.
    relay.inject({.kind = Injection::Kind::ping, .text = "are-you-there"});
    co_await c->send(msg_req("y", "{}"));
    EXPECT_EQ((co_await c->next())[0], "EOSE");
    co_await c->send(msg_req("z", "{}"));
    EXPECT_EQ((co_await c->next())[0], "EOSE");
    auto pings = relay.pings();
    EXPECT_EQ(pings.size(), 1u);
    if (!pings.empty()) {
      EXPECT_EQ(pings[0].payload, "are-you-there");
      EXPECT_TRUE(pings[0].answered_ns && *pings[0].answered_ns >= pings[0].sent_ns);
    }

    // Withheld Pong: after the next frame the relay reads nothing more.
    relay.inject({.kind = Injection::Kind::stop_reading});
    co_await c->send(msg_req("x", "{}"));
    EXPECT_EQ((co_await c->next())[0], "EOSE");
    (void)co_await c->conn.send_ping("p", 5s);
    relay.inject({.kind = Injection::Kind::ping, .text = "unheard"});
    json pong = json::array();
    for (;;) {
      auto m = co_await c->conn.read(300ms);
      if (!m) break;
      if (m->kind == platform::ws::Message::Kind::pong) pong.push_back(m->data);
    }
    EXPECT_TRUE(pong.empty());
    pings = relay.pings();
    EXPECT_EQ(pings.size(), 2u);
    if (pings.size() == 2) {
      EXPECT_FALSE(pings[1].answered_ns);
    }

    // Close with a code and reason.
    relay.inject({.kind = Injection::Kind::close, .code = 4000, .reason = "bye"});
    EXPECT_EQ(co_await c->next(), arr("<close>", 4000, "bye"));
  });

  // A Close while the relay is reading.
  run_io([&]() -> awaitable<void> {
    auto [c, ok] = co_await login(relay, keys);
    if (!c) co_return;
    relay.inject({.kind = Injection::Kind::close, .code = 4001, .reason = "again"});
    EXPECT_EQ(co_await c->next(), arr("<close>", 4001, "again"));
  });

  // Dropping the TCP connection.
  run_io([&]() -> awaitable<void> {
    auto [c, ok] = co_await login(relay, keys);
    if (!c) co_return;
    relay.drop_connections();
    auto m = co_await c->conn.read(5s);
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_FALSE(m.error().is_timeout()) << m.error().message();
    }
  });

  // Refused upgrades.
  for (unsigned status : {401u, 429u, 503u}) {
    relay.add_fault({.websocket_upgrade = true, .status = status, .body = "no"});
    auto err = run_io([&]() -> awaitable<std::optional<unsigned>> {
      auto c = co_await platform::ws::Connection::connect(relay.ws_url(), ws_options());
      if (c) co_return std::nullopt;
      co_return c.error().http_status();
    });
    EXPECT_EQ(err, status);
  }
  // The upgrade requests, headers included, are in the log.
  std::size_t upgrades = 0;
  for (const auto& r : relay.requests())
    if (r.websocket_upgrade) {
      ++upgrades;
      EXPECT_TRUE(r.header("Sec-WebSocket-Key").has_value());
    }
  EXPECT_EQ(upgrades, 6u);
}

// ---------------------------------------------------------------------------
// Media, info, scripted routes, TLS

TEST(FakeRelayMedia, UploadAndGetAuthorization) {
  FakeRelay relay;
  auto client = make_client();
  const auto keys = agent_keys();
  const std::string content = "\x89PNG\r\n\x1a\nfake image";
  const std::string hash = platform::crypto::sha256_hex(content);
  const std::string server = "127.0.0.1:" + std::to_string(relay.port());
  auto put = [&](const std::string& path, const std::string& auth, const std::string& declared) {
    auto r = req("PUT", relay.http_url() + path,
                 {{"Authorization", auth}, {"Content-Type", "image/png"}, {"X-SHA-256", declared}}, content);
    return client.send(r)->status;
  };
  auto get = [&](const std::string& name, const std::string& auth) {
    auto r = req("GET", relay.http_url() + "/media/" + name, {{"Authorization", auth}});
    return *client.send(r);
  };
  auto upload = blossom_upload_header(keys, hash);
  const std::string std_b64 =
      "Nostr " + platform::base64::encode(*platform::base64::decode_url_to_string(upload.substr(6)));
  const std::uint64_t now = unix_now();

  EXPECT_EQ(put("/upload", blossom_upload_header(keys, std::string(64, '0')), hash), 401u);  // x mismatch
  EXPECT_EQ(put("/upload", blossom_upload_header(keys, hash, now - 3600), hash), 401u);      // expired
  EXPECT_EQ(put("/upload", upload, std::string(64, '0')), 400u);                            // X-SHA-256
  EXPECT_EQ(put("/upload", nip98_header(keys, relay.http_url() + "/upload", "PUT", content), hash), 401u);
  if (std_b64 != upload) {
    EXPECT_EQ(put("/upload", std_b64, hash), 401u);  // standard alphabet
  }
  EXPECT_EQ(put("/media/upload", upload, hash), 200u);
  auto log = relay.requests();
  EXPECT_EQ(log.back().status, 200u);

  auto ok = get(hash + ".png", blossom_get_header(keys, server));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, content);
  EXPECT_EQ(get(hash, blossom_get_header(keys, "elsewhere.example")).status, 401u);
  EXPECT_EQ(get(hash, blossom_get_header(keys, server, now - 3600)).status, 401u);
  EXPECT_EQ(get(std::string(64, 'b'), blossom_get_header(keys, server)).status, 404u);
  EXPECT_EQ(get("NOTAHASH", blossom_get_header(keys, server)).status, 400u);
  relay.put_media(std::string(64, 'c') + ".thumb.jpg", "thumb", "image/jpeg");
  EXPECT_EQ(get(std::string(64, 'c') + ".thumb.jpg", blossom_get_header(keys, server)).body, "thumb");
}

TEST(FakeRelayRoutes, InfoExtrasAndScriptedRoutes) {
  FakeRelay relay({.info_extras = R"({"supported_extensions":["tw-gif"],"gif":{"provider":"klipy"}})"});
  auto client = make_client();
  auto info = client.send(req("GET", relay.http_url() + "/info", {}, ""));
  ASSERT_TRUE(info);
  auto doc = json::parse(info->body);
  EXPECT_EQ(doc["supported_extensions"], json::array({"tw-gif"}));
  EXPECT_EQ(doc["self"], relay.self_pubkey());
  auto plain = client.send(req("GET", relay.http_url() + "/", {}, ""));
  EXPECT_EQ(plain->status, 200u);
  EXPECT_FALSE(json::accept(plain->body));

  relay.add_route({.method = "GET", .path = "/gif/search", .body = R"({"results":[]})", .signed_request = false});
  relay.add_route({.method = "POST", .path = "/gif/signed", .status = 201, .body = "{}"});
  auto gif = client.send(req("GET", relay.http_url() + "/gif/search?q=cat", {}, ""));
  EXPECT_EQ(gif->status, 200u);
  EXPECT_EQ(gif->body, R"({"results":[]})");
  EXPECT_EQ(client.send(req("POST", relay.http_url() + "/gif/signed", {}, "{}"))->status, 401u);
  Rest rest{relay};
  EXPECT_EQ(rest.post("/gif/signed", "{}").status, 201u);
  EXPECT_EQ(client.send(req("GET", relay.http_url() + "/nothing", {}, ""))->status, 404u);

  // A scripted redirect carries its Location.
  relay.add_route({.method = "GET", .path = "/media/moved", .status = 302, .body = "", .signed_request = false,
                   .headers = {{"Location", "http://127.0.0.1:9/elsewhere"}}});
  auto moved = client.send(req("GET", relay.http_url() + "/media/moved", {}, ""));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302u);
  EXPECT_EQ(moved->header("Location"), "http://127.0.0.1:9/elsewhere");
}

TEST(FakeRelayTls, WssAndHttpsOnOnePort) {
  const auto& ca = platform::net_test::test_ca();
  FakeRelay relay({.tls_certificate_file = ca.server_cert, .tls_private_key_file = ca.server_key});
  EXPECT_TRUE(relay.ws_url().starts_with("wss://"));
  Rest rest{relay};
  EXPECT_EQ(rest.post("/query", "[{}]").status, 200u);
  auto ok = run_io([&]() -> awaitable<json> {
    auto [c, ok] = co_await login(relay, agent_keys());
    co_return ok;
  });
  EXPECT_EQ(ok[2], true) << ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Caps and rate limits, as real relays apply them

// The REQ answer's event ids, up to EOSE.
awaitable<std::vector<std::string>> req_ids(WsClient& c, std::string sub, json filter) {
  std::vector<std::string> out;
  co_await c.send(arr("REQ", sub, filter));
  for (;;) {
    json m = co_await c.next();
    if (!m.is_array() || m[0] != "EVENT") break;
    out.push_back(m[2]["id"].get<std::string>());
  }
  co_return out;
}

TEST(FakeRelayCaps, EachFilterIsCutNewestFirstWithoutNotice) {
  FakeRelay relay;
  Rest rest{relay};
  const auto keys = seeded_keys(4);
  for (int i = 0; i < 250; ++i) relay.seed(make_event(keys, 1, "n" + std::to_string(i), {}, 1000 + i));
  relay.seed(make_event(keys, 7, "+", {}, 900));
  std::vector<std::string> newest;  // kind 1, newest first
  for (const auto& j : relay.stored())
    if (json::parse(j)["kind"] == 1) newest.push_back(json::parse(j)["id"].get<std::string>());

  struct Case {
    const char* label;
    QueryCaps caps;
    std::optional<std::uint64_t> asked;
    std::size_t expected;
  };
  auto caps = [](std::optional<std::uint64_t> max, std::optional<std::uint64_t> dflt) {
    QueryCaps c;
    c.max_limit = max;
    c.default_limit = dflt;
    return c;
  };
  const std::vector<Case> cases = {
      {"no caps, no limit", {}, std::nullopt, 250},
      {"no caps, limit", {}, 30, 30},
      {"max cuts a larger limit", caps(100, std::nullopt), 500, 100},
      {"max keeps a smaller limit", caps(100, std::nullopt), 40, 40},
      {"max applies without a limit", caps(100, std::nullopt), std::nullopt, 100},
      {"library rule: default without a limit", caps(1000, 100), std::nullopt, 100},
      {"library rule: a limit up to the max", caps(1000, 100), 240, 240},
      {"default alone leaves a limit as asked", caps(std::nullopt, 100), 200, 200},
      {"limit 0 answers nothing", caps(100, 100), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    relay.set_query_caps(c.caps);
    json filter = {{"kinds", {1}}};
    if (c.asked) filter["limit"] = *c.asked;
    const std::vector<std::string> want(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(c.expected));
    EXPECT_EQ(ids_of(rest.query(json::array({filter}))), want);
    auto counted = rest.post("/count", json::array({filter}).dump());
    EXPECT_EQ(json::parse(counted.body)["count"], 250);  // counts are never cut
    run_io([&]() -> awaitable<void> {
      auto [ws, ok] = co_await login(relay, keys);
      if (!ws) co_return;
      EXPECT_EQ(co_await req_ids(*ws, "s", filter), want);
    });
  }

  // Each filter of one request on its own; one side only when asked.
  QueryCaps rest_only = caps(10, 10);
  rest_only.websocket = false;
  relay.set_query_caps(rest_only);
  json two = json::array({{{"kinds", {1}}}, {{"kinds", {7}}}});
  EXPECT_EQ(rest.query(two).size(), 11u);
  const json kind_1 = two[0];
  run_io([&]() -> awaitable<void> {
    auto [ws, ok] = co_await login(relay, keys);
    if (!ws) co_return;
    EXPECT_EQ((co_await req_ids(*ws, "s", kind_1)).size(), 250u);
  });

  // Over the admin interface; {} removes them.
  auto client = make_client();
  auto admin = [&](const std::string& path, const std::string& body) {
    auto r = client.send(req("POST", relay.http_url() + path, {{"Content-Type", "application/json"}}, body));
    return r ? r->status : 0u;
  };
  ASSERT_EQ(admin("/_admin/caps", R"({"max_limit":1000,"default_limit":100})"), 200u);
  EXPECT_EQ(rest.query(json::array({{{"kinds", {1}}}})).size(), 100u);
  ASSERT_EQ(admin("/_admin/caps", "{}"), 200u);
  EXPECT_EQ(rest.query(json::array({{{"kinds", {1}}}})).size(), 250u);
}

TEST(FakeRelayRateLimit, PerKeyWindowAnswers429WithRetryAfter) {
  // Real time to start with (the NIP-98 headers carry it), stepped by hand.
  std::atomic<std::uint64_t> now{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count())};
  FakeRelayOptions options;
  options.now = [&] { return now.load(); };
  FakeRelay relay(options);
  Rest alice{relay, seeded_keys(5)}, bob{relay, seeded_keys(6)};
  const std::string body = json::array({{{"kinds", {1}}}}).dump();
  auto status_and_wait = [](Rest& who, const std::string& b) {
    auto r = who.post("/query", b);
    return std::pair{r.status, std::string(r.header("Retry-After").value_or(""))};
  };

  relay.set_rate_limit(RateLimit{2, 10s, false});
  EXPECT_EQ(status_and_wait(alice, body), std::pair(200u, std::string()));
  EXPECT_EQ(status_and_wait(alice, body), std::pair(200u, std::string()));
  auto refused = alice.post("/query", body);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(json::parse(refused.body)["error"], "rate-limited: too many requests");
  EXPECT_EQ(status_and_wait(bob, body), std::pair(200u, std::string()));  // per key
  now += 4;
  EXPECT_EQ(status_and_wait(alice, body), std::pair(429u, std::string("6")));
  EXPECT_EQ(status_and_wait(alice, body), std::pair(429u, std::string("6")));  // refusals do not count
  now += 6;
  EXPECT_EQ(status_and_wait(alice, body), std::pair(200u, std::string()));

  // The moment as an HTTP date, set over the admin interface.
  auto client = make_client();
  auto r = client.send(req("POST", relay.http_url() + "/_admin/rate_limit", {{"Content-Type", "application/json"}},
                           R"({"requests":1,"window_secs":30,"http_date":true})"));
  ASSERT_TRUE(r && r->status == 200u);
  EXPECT_EQ(status_and_wait(alice, body).first, 200u);
  auto [status, date] = status_and_wait(alice, body);
  EXPECT_EQ(status, 429u);
  auto parsed = platform::http::parse_http_date(date);
  ASSERT_TRUE(parsed) << date;
  EXPECT_EQ(static_cast<std::uint64_t>(parsed->time_since_epoch().count()), now.load() + 30);

  relay.set_rate_limit(RateLimit{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_and_wait(alice, body).first, 200u);

  // A scripted answer carries the headers it is given.
  Fault slow_down;
  slow_down.path = "/query";
  slow_down.status = 429;
  slow_down.body = R"({"error":"slow down"})";
  slow_down.headers = {{"Retry-After", "5"}};
  relay.add_fault(slow_down);
  EXPECT_EQ(status_and_wait(alice, body), std::pair(429u, std::string("5")));
}
