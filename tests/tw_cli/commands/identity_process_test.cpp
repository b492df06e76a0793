// `tw users` and `tw signal` run as a process against the loopback relay:
// what reaches the relay, what is printed and the exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "../test_util.hpp"
#include "nostr/nip19.hpp"
#include "platform/net/net_test_ca.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tw_cli_test::upper;

// Runs the real `tw` binary as a child process against an in-process relay and checks both ends:
// exit code, stdout and stderr on one side, the relay's log on the other. A test seeds events or
// sets canned answers, calls `tw` or `tw_at`, then reads the log back through `bodies`, `filters`
// and `posted_event`. Those helpers see everything logged since the last `clear_logs`, so a test
// that runs several commands clears the log between them. The relay and keys are new for each
// test, while the directory holding the `tw` link is shared by the suite.
class IdentityProcessTest : public testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory. The link lets the test binary be started under the plain name `tw`.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tw-identity-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::create_symlink(fs::path(TW_BINARY_DIR) / "tests/tw_cli/tw_cli_test_tw", dir_ / "tw");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  struct Result {
    // Stays -1 when the child gave no exit code, a value no test expects, so such a run can't pass
    // for a real status.
    int code = -1;
    std::string out, err;
    // Parses the whole of stderr as one JSON document. It throws when stderr is empty or holds
    // anything else, so check for an empty stderr first where a clear failure matters.
    json error() const { return json::parse(err); }
  };

  // `tw` as the agent against the relay; `auth_tag` set as TW_AUTH_TAG.
  Result tw(std::vector<std::string> args, std::optional<std::string> auth_tag = std::nullopt,
            std::optional<std::string> stdin_text = std::nullopt) {
    return tw_at(relay.http_url(), std::move(args), std::move(auth_tag), std::move(stdin_text));
  }
  // The same against the relay at `relay_url`, with `env` added (the trust
  // variables are unset unless given).
  Result tw_at(const std::string& relay_url, std::vector<std::string> args,
               std::optional<std::string> auth_tag = std::nullopt, std::optional<std::string> stdin_text = std::nullopt,
               std::vector<std::pair<std::string, std::string>> env = {}) {
    tw_test::RunRequest req;
    req.program = (dir_ / "tw").string();
    // The relay option goes in front of the subcommand, where the tests also put `--format`.
    // `args` is taken by value, so the caller's list is unchanged and can be used for another run.
    args.insert(args.begin(), "--relay=" + relay_url);
    req.args = std::move(args);
    req.env = {{"TW_PRIVATE_KEY", agent.secret_hex()}};
    if (auth_tag) req.env.push_back({"TW_AUTH_TAG", *auth_tag});
    for (auto& e : env) req.env.push_back(std::move(e));
    // Keeps the developer's own settings out of the child. TW_AUTH_TAG and the certificate
    // variables may also be in `req.env`; the tests count on the value set there winning over the
    // removal.
    req.env_remove = {"TW_SERVER_URL", "TW_AUTH_TAG", "SSL_CERT_FILE", "SSL_CERT_DIR"};
    if (stdin_text) req.stdin_text = *stdin_text;
    req.time_limit = std::chrono::seconds(30);
    auto r = tw_test::run(req);
    // Not fatal: a child that failed to start or was stopped is recorded here with its reason, and
    // the caller goes on with code -1.
    EXPECT_TRUE(r.exit_code) << r.spawn_error;
    return {r.exit_code.value_or(-1), r.out, r.err};
  }

  // For failures that print nothing on stdout and one JSON error on stderr. The message is
  // compared whole, so a change of wording in `tw` shows up here.
  void expect_error(const Result& r, int code, std::string_view message) {
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_EQ(r.out, "");
    // Guards the parse in `error()`, which would throw on empty text. A fatal assertion leaves
    // only this helper; the calling test carries on.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.error()["message"], message);
  }

  // Bodies of the requests to `path`, parsed.
  std::vector<json> bodies(std::string_view path) const {
    std::vector<json> out;
    for (const auto& r : relay.requests())
      if (r.path() == path && r.method == "POST") out.push_back(json::parse(r.body));
    return out;
  }
  // The one filter of each /query request (a standing write's read back
  // adds a second one, asking for the version sent by its id).
  std::vector<json> filters() const {
    std::vector<json> out;
    for (const auto& b : bodies("/query")) {
      // Two shapes are accepted: one filter alone, or two where the second has `ids`. Only the
      // first is returned, so a test can index the result by request whether or not a write read
      // itself back.
      const bool read_back = b.size() == 2 && b[1].contains("ids");
      EXPECT_TRUE(b.size() == 1u || read_back) << b.dump();
      out.push_back(b[0]);
    }
    return out;
  }
  // Expects exactly one POST to /events since the log was last cleared. With none it returns a
  // null value, on which `["kind"]` gives null and fails a comparison rather than crashing, though
  // `get<std::string>()` on it throws.
  json posted_event() const {
    auto b = bodies("/events");
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? json() : b[0];
  }

  // googletest builds a new fixture object for each test, so events, routes and logs set by one
  // test never reach the next.
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  static fs::path dir_;
};
fs::path IdentityProcessTest::dir_;

// Both of tw's ways to the relay (REST and the WebSocket publisher) trust the
// CA the environment names, and nothing else; an address is never matched
// against a certificate's CN.
TEST_F(IdentityProcessTest, RestAndWebSocketTrustTheEnvironmentsCaAlike) {
  using platform::net_test::tls_server_options;
  // Two relays that differ in the certificate they present; each trust case picks one through
  // `cn_only`.
  tw_test::FakeRelay good(tls_server_options<tw_test::FakeRelayOptions>(false));
  tw_test::FakeRelay cn_only(tls_server_options<tw_test::FakeRelayOptions>(true));
  const auto tag = tw_test::make_attestation(tw_test::owner_keys(), agent).json;
  for (const auto& c : platform::net_test::trust_cases()) {
    tw_test::FakeRelay& relay_used = c.cn_only ? cn_only : good;
    for (const auto& [how, args] : {std::pair<std::string, std::vector<std::string>>{
                                        "REST", {"users", "set-status", "--text", "lunch"}},
                                    {"WebSocket", {"users", "set-presence", "--status", "away"}}}) {
      SCOPED_TRACE(std::string(c.name) + " over " + how);
      // The last check of a refused case wants an empty request log, which would otherwise still
      // hold the requests of an earlier accepted case.
      relay_used.clear_logs();
      // Two statuses set within one second tie on created_at, and the relay
      // keeps the one with the lower id: each case starts from an empty store.
      relay_used.clear_store();
      auto r = tw_at(relay_used.http_url(), args, tag, std::nullopt, c.env());
      // A case without `refusal` must succeed. One with it names the text that stderr has to
      // contain.
      if (!c.refusal) {
        EXPECT_EQ(r.code, 0) << r.err;
        continue;
      }
      // The same refused certificate gives different exit codes by route: 2 when the REST request
      // fails, 4 when the WebSocket publisher does.
      EXPECT_EQ(r.code, how == "REST" ? 2 : 4) << r.err;
      EXPECT_NE(r.err.find(*c.refusal), std::string::npos) << r.err;
      EXPECT_TRUE(relay_used.requests().empty()) << "a request reached a relay that was refused";
    }
  }
}

// A write that the relay redirects to another origin (another port, plain
// http) is not followed: the attestation and the event stay home, and tw
// reports the relay's error of that status.
TEST_F(IdentityProcessTest, AWriteIsNeverRedirectedToAnotherOrigin) {
  tw_test::FakeRelay elsewhere;
  const auto tag = tw_test::make_attestation(tw_test::owner_keys(), agent).json;
  // 307 and 308 are the redirects that keep method and body, so a client following them would send
  // the signed event again in full. That makes them the cases worth testing.
  for (unsigned status : {307u, 308u}) {
    SCOPED_TRACE(status);
    // Drops the 307 route before the 308 one is added, so the second round can't be answered by
    // the first round's route.
    relay.clear_routes();
    relay.clear_logs();
    elsewhere.clear_logs();
    tw_test::Route away;
    away.method = "POST";
    away.path = "/events";
    away.status = status;
    away.signed_request = false;
    away.headers = {{"Location", elsewhere.http_url() + "/events"}};
    relay.add_route(away);
    auto r = tw({"users", "set-status", "--text", "lunch"}, tag);
    EXPECT_EQ(r.code, 2) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.error()["error"], "relay_error");
    const std::string message = r.error()["message"];
    EXPECT_TRUE(message.starts_with("relay error " + std::to_string(status) + ": ")) << message;
    // The target of the redirect is reported to the user even though it is not contacted.
    EXPECT_NE(message.find(elsewhere.http_url() + "/events"), std::string::npos) << message;
    // The streamed text is evaluated only when the expectation fails, that is when there is a
    // request, so `front()` is never called on an empty list.
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().header("x-auth-tag").value_or("")
                                              << " " << elsewhere.requests().front().body;
  }
  relay.clear_routes();
}

// A profile event replaces the whole earlier one, so setting one field means reading the stored
// profile, changing it and sending everything back.
TEST_F(IdentityProcessTest, SetProfileMergesIntoTheCurrentProfile) {
  relay.seed(tw_test::make_event(agent, 0, R"({"name":"N","picture":"P","website":"W"})", {}, 1000));
  auto r = tw({"users", "set-profile", "--about", "A"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto event = posted_event();
  EXPECT_EQ(event["kind"], 0);
  // Only `about` was given. `picture` and `website` survive, though `website` has no option of its
  // own, and `display_name`, absent from the stored profile, comes out as the stored name `N`.
  // Keys are in alphabetical order.
  EXPECT_EQ(event["content"], R"({"about":"A","display_name":"N","name":"N","picture":"P","website":"W"})");
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + event["id"].get<std::string>() + R"(","message":""})" "\n");
  // The first query is the read of the current profile, made before the write; a read back of the
  // written event may follow it.
  EXPECT_EQ(filters()[0], (json{{"authors", {agent.pubkey}}, {"kinds", {0}}, {"limit", 1}}));

  relay.clear_logs();
  // An empty `--name` counts as given and blanks the display name. That differs from leaving the
  // option out, which the next command shows is refused when no other field is given.
  ASSERT_EQ(tw({"users", "set-profile", "--name", ""}).code, 0);
  EXPECT_EQ(json::parse(posted_event()["content"].get<std::string>())["display_name"], "");

  relay.clear_logs();
  expect_error(tw({"users", "set-profile"}), 1, "at least one field required (--name, --avatar, --about, --nip05)");
  // The missing field is found before anything is sent, not even the profile read.
  EXPECT_TRUE(relay.requests().empty());
}

// Quick profile writes by one user, as an agent makes them: each is dated
// after the profile it merged, so none ties with the one before it. Every
// write that reports success is the stored one, or was replaced by a later
// write that reported success too.
TEST_F(IdentityProcessTest, QuickProfileWritesNeverLoseBehindSuccess) {
  struct Write {
    int code;
    std::string about;
    std::uint64_t created_at;
  };
  std::vector<Write> writes;
  // The writes run back to back, so several are likely to fall within one second, the resolution
  // of `created_at`. The log is cleared each round because `posted_event` expects a single event.
  for (int i = 1; i <= 6; ++i) {
    relay.clear_logs();
    const std::string about = "v" + std::to_string(i);
    auto r = tw({"users", "set-profile", "--about", about});
    // Code 5 is let through here only so that all six writes are recorded and the stored profile
    // can be compared with them. The loop at the end then demands 0 from each.
    EXPECT_TRUE(r.code == 0 || r.code == 5) << r.err;
    writes.push_back({r.code, about, posted_event()["created_at"].get<std::uint64_t>()});
  }
  auto get = tw({"users", "get"});
  ASSERT_EQ(get.code, 0) << get.err;
  auto rows = json::parse(get.out);
  ASSERT_EQ(rows.size(), 1u) << get.out;
  const std::string shown = rows[0].value("about", "");
  // The last write that reported success is what the relay keeps.
  auto last_ok = std::find_if(writes.rbegin(), writes.rend(), [](const Write& w) { return w.code == 0; });
  // Must be fatal: with no successful write, `last_ok` is the end iterator and the next line would
  // dereference it.
  ASSERT_NE(last_ok, writes.rend());
  EXPECT_EQ(shown, last_ok->about);
  // And as each write is dated after the one it read, none had to lose.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].code, 0) << writes[i].about;
    if (i > 0) {
      // Strictly greater, since equal dates would leave the winner to the event ids. If the first
      // write is dated T and all six run within that second, they come out as T to T+5.
      EXPECT_GT(writes[i].created_at, writes[i - 1].created_at) << writes[i].about;
    }
  }
  EXPECT_EQ(shown, "v6");
}

// A stored profile dated ahead of this machine's clock (another device's
// write, a clock running fast): the merged write is dated after it and wins
// instead of being dropped as older.
TEST_F(IdentityProcessTest, SetProfileIsDatedAfterTheProfileItMerged) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The 30 seconds of lead have to outlast the command. While the child's clock is behind now +
  // 31, the stored date decides and the result is exact: now + 30 stored, now + 31 written.
  relay.seed(tw_test::make_event(agent, 0, R"({"name":"N"})", {}, now + 30));
  auto r = tw({"users", "set-profile", "--about", "A"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(posted_event()["created_at"], now + 31);
  // Reads through `tw` itself to show that the relay kept the merged event: `about` from the
  // write, `name` from the seeded profile.
  auto rows = json::parse(tw({"users", "get"}).out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["about"], "A");
  EXPECT_EQ(rows[0]["name"], "N");
}

// The read and the write of a profile update can each fail, and both end with exit code 4.
TEST_F(IdentityProcessTest, SetProfileFailures) {
  relay.add_route({"POST", "/query", 200, "not json"});
  auto r = tw({"users", "set-profile", "--nip05", "a@b.c"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with("failed to parse profile query: ")) << r.err;
  // Without a readable current profile nothing may be written: the event would replace the stored
  // one and lose the fields that couldn't be merged.
  EXPECT_TRUE(bodies("/events").empty());

  // This newer route has to answer in place of the one above. An empty list means no profile yet,
  // so the merge starts from nothing and the content holds `nip05` alone.
  relay.add_route({"POST", "/query", 200, "[]"});
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: no"});
  auto refused = tw({"users", "set-profile", "--nip05", "a@b.c"});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: no");
  // The relay logs a refused event as well. The first command posted nothing, so this is still the
  // only event in the log although it was not cleared.
  EXPECT_EQ(posted_event()["content"], R"({"nip05":"a@b.c"})");
}

// A status is stored and goes through POST /events, while presence is sent over the WebSocket.
TEST_F(IdentityProcessTest, StatusAndPresenceWrites) {
  // Clearing sends an empty status rather than deleting one. It carries the same `d` value,
  // `general`, because kind, author and `d` together decide which stored event it replaces.
  ASSERT_EQ(tw({"users", "set-status", "--clear"}).code, 0);
  auto cleared = posted_event();
  EXPECT_EQ(cleared["kind"], 30315);
  EXPECT_EQ(cleared["content"], "");
  EXPECT_EQ(cleared["tags"], json::parse(R"([["d","general"]])"));

  // A second status within the same second could tie with the first and
  // lose (a conflict): start from an empty store.
  relay.clear_logs();
  relay.clear_store();
  ASSERT_EQ(tw({"users", "set-status", "--text", "  lunch  ", "--emoji", "   "}).code, 0);
  EXPECT_EQ(posted_event()["content"], "lunch");
  // Text is trimmed, and an emoji of blanks counts as none: the one tag left is `d`.
  EXPECT_EQ(posted_event()["tags"].size(), 1u);

  // Usage errors with exit code 1: nothing to set, `--clear` together with a value, `--owner`
  // without `--name`, and a presence outside the accepted words.
  for (std::vector<std::string> bad : {std::vector<std::string>{"users", "set-status"},
                                       {"users", "set-status", "--clear", "--text", "x"},
                                       {"users", "set-status", "--clear", "--emoji", "x"},
                                       {"users", "get", "--owner", "me"},
                                       {"users", "set-presence", "--status", "busy"}}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(tw(bad).code, 1);
  }

  relay.clear_logs();
  auto presence = tw({"users", "set-presence", "--status", "away"});
  ASSERT_EQ(presence.code, 0) << presence.err;
  EXPECT_TRUE(bodies("/events").empty());
  bool sent = false;
  for (const auto& f : relay.frames()) {
    // Only frames sent by `tw` count. Log entries starting with `<` are not JSON messages, and
    // parsing them would throw.
    if (!f.incoming || f.text.starts_with("<")) continue;
    auto v = json::parse(f.text);
    if (v[0] == "EVENT" && v[1]["kind"] == 20001) {
      sent = true;
      EXPECT_EQ(v[1]["content"], "away");
      EXPECT_EQ(presence.out, R"({"accepted":true,"event_id":")" + v[1]["id"].get<std::string>() + R"(","message":""})" "\n");
    }
  }
  // The checks in the loop run only if a matching frame turns up; without this flag a presence
  // that was never sent would pass.
  EXPECT_TRUE(sent);
}

// Covers how the key list is cleaned up, which key a presence row is filed under, and that a bad
// key stops the command before any request.
TEST_F(IdentityProcessTest, PresenceQueriesCanonicalKeys) {
  auto a = tw_test::seeded_keys(31);
  auto b = tw_test::seeded_keys(32);
  auto subject = tw_test::seeded_keys(33);
  // The record is signed by `a` but has a `p` tag, so its row appears under `subject`. The one
  // from `b` has no such tag and is filed under its author.
  relay.seed(tw_test::make_event(a, 40902, "online", {{"p", subject.pubkey}}, 100));
  relay.seed(tw_test::make_event(b, 40902, "away", {}, 200));
  // The list has outer blanks, an upper-case key and an empty entry. The filter must still hold
  // exactly two lower-case keys, and `limit` is their count.
  auto r = tw({"users", "presence", "--pubkeys", " " + upper(a.pubkey) + ",," + b.pubkey + " "});
  ASSERT_EQ(r.code, 0) << r.err;
  // One record per key, then one asked past them: a capped answer is no end.
  auto f = filters();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (json{{"authors", {a.pubkey, b.pubkey}}, {"kinds", {40902}}, {"limit", 2}}));
  EXPECT_EQ(f[1]["limit"], 1);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u);
  // Rows are looked up by key so the test doesn't depend on their order. A missing row reads as
  // null and fails the comparison.
  std::map<std::string, json> by_subject;
  for (auto& row : rows) by_subject[row["pubkey"]] = row;
  EXPECT_EQ(by_subject[subject.pubkey], (json{{"pubkey", subject.pubkey}, {"status", "online"}, {"updated_at", 100}}));
  EXPECT_EQ(by_subject[b.pubkey], (json{{"pubkey", b.pubkey}, {"status", "away"}, {"updated_at", 200}}));

  relay.clear_logs();
  // A lone comma leaves no keys. That is not an error: the query goes out with an empty author
  // list and limit 0, and an empty array is printed.
  auto empty = tw({"users", "presence", "--pubkeys", ","});
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(filters()[0], (json{{"authors", json::array()}, {"kinds", {40902}}, {"limit", 0}}));

  relay.clear_logs();
  // One malformed entry fails the whole list, and the message names that entry.
  expect_error(tw({"users", "presence", "--pubkeys", a.pubkey + ",abc"}), 1, "must be a 64-character hex string: abc");
  EXPECT_TRUE(relay.requests().empty());

  relay.add_route({"POST", "/query", 200, "{}"});
  auto bad = tw({"users", "presence", "--pubkeys", a.pubkey});
  EXPECT_EQ(bad.code, 4);
  EXPECT_TRUE(bad.error()["message"].get<std::string>().starts_with("failed to parse relay response: "));
}

// Covers the limits on `--pubkey`, options that exclude each other, and the full and compact rows
// made from a stored profile.
TEST_F(IdentityProcessTest, GetByPubkey) {
  std::vector<std::string> many;
  // Builds exactly 200 keys, the maximum. Both lists made from it hold 201, and repeating one key
  // doesn't help: repeats count towards the limit.
  for (int i = 0; i < 200; ++i) many.insert(many.end(), {"--pubkey", agent.pubkey});
  auto with_bad = many;
  with_bad.insert(with_bad.end(), {"--pubkey", "xyz"});
  auto too_many = many;
  too_many.insert(too_many.end(), {"--pubkey", agent.pubkey});
  with_bad.insert(with_bad.begin(), {"users", "get"});
  too_many.insert(too_many.begin(), {"users", "get"});
  expect_error(tw(too_many), 1, "--pubkey: maximum 200 pubkeys");
  // This list is also over the limit, with 200 good keys and `xyz`, yet the malformed key is what
  // gets reported. The format of the keys is thus checked before their number.
  expect_error(tw(with_bad), 1, "must be a 64-character hex string: xyz");
  expect_error(tw({"users", "get", "--name", "x", "--pubkey", agent.pubkey}), 1,
               "--name and --pubkey are mutually exclusive");
  expect_error(tw({"users", "get", "--name", "  "}), 1, "--name cannot be empty");
  EXPECT_TRUE(relay.requests().empty());

  auto named = tw_test::seeded_keys(41);
  auto listed = tw_test::seeded_keys(42);
  relay.seed(tw_test::make_event(named, 0, R"({"name":"nm","about":"x"})", {}, 100));
  // Content that is valid JSON but not an object. The full format prints it as it stands, without
  // a pubkey; the compact format gives a row with both fields null.
  relay.seed(tw_test::make_event(listed, 0, R"([1,2])", {}, 100));
  auto full = tw({"users", "get", "--pubkey", upper(named.pubkey), "--pubkey", listed.pubkey});
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(filters()[0], (json{{"authors", {named.pubkey, listed.pubkey}}, {"kinds", {0}}, {"limit", 2}}));
  auto rows = json::parse(full.out);
  // Searches the rows rather than indexing them, as their order is not part of what is tested.
  EXPECT_TRUE(std::find(rows.begin(), rows.end(), json{{"about", "x"}, {"name", "nm"}, {"pubkey", named.pubkey}}) !=
              rows.end()) << full.out;
  EXPECT_TRUE(std::find(rows.begin(), rows.end(), json::array({1, 2})) != rows.end()) << full.out;

  auto compact = tw({"--format", "compact", "users", "get", "--pubkey", named.pubkey, "--pubkey", listed.pubkey});
  auto crow = json::parse(compact.out);
  // This profile has only `name`, which the compact format uses as the display name.
  EXPECT_TRUE(std::find(crow.begin(), crow.end(), json{{"display_name", "nm"}, {"pubkey", named.pubkey}}) != crow.end());
  EXPECT_TRUE(std::find(crow.begin(), crow.end(), json{{"display_name", nullptr}, {"pubkey", nullptr}}) != crow.end());

  relay.clear_logs();
  // With no option at all, the command looks up the caller's own profile.
  ASSERT_EQ(tw({"users", "get"}).code, 0);
  EXPECT_EQ(filters()[0], (json{{"authors", {agent.pubkey}}, {"kinds", {0}}, {"limit", 1}}));
}

// The relay's answer to a search is only a first selection; `tw` filters it again by name.
TEST_F(IdentityProcessTest, NameSearchFiltersAgain) {
  auto p = [](const char* pk, const char* content) { return json{{"pubkey", pk}, {"content", content}, {"kind", 0}}; };
  // For `ABC`, the first row matches inside `xabcx` whatever the case, and the second by `name`
  // although its display name is `z`. The third has no match. The fourth is left out because `À`
  // is not taken for `A`.
  json answer = json::array({p("1", R"({"display_name":"xabcx"})"), p("2", R"({"display_name":"z","name":"abcdef"})"),
                             p("3", R"({"display_name":"zzz"})"), p("4", R"({"display_name":"ÀBC"})")});
  relay.add_route({"POST", "/query", 200, answer.dump()});
  auto r = tw({"--format", "compact", "users", "get", "--name", "ABC"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"([{"display_name":"xabcx","pubkey":"1"},{"display_name":"z","pubkey":"2"}])" "\n");
  // The relay gets the search text as typed; ignoring case is done on the answer.
  EXPECT_EQ(filters()[0], (json{{"kinds", {0}}, {"limit", 100}, {"search", "ABC"}}));

  relay.add_route({"POST", "/query", 200, "{}"});
  auto bad = tw({"users", "get", "--name", "ABC"});
  EXPECT_EQ(bad.code, 4);
  EXPECT_TRUE(bad.error()["message"].get<std::string>().starts_with("failed to parse response: "));
}

// Looks up agents by name among the records an owner has published, then checks each agent's own
// profile for that owner's attestation.
TEST_F(IdentityProcessTest, OwnerScopedLookup) {
  // Publishes a record signed by `by`, with `d` holding the agent's key and the content its name.
  // Different `d` values keep the records from replacing each other.
  auto record = [&](const tw_test::KeyPair& by, const std::string& d, const char* name) {
    relay.seed(tw_test::make_event(by, 30177, json{{"name", name}}.dump(), {{"d", d}}, 100));
  };
  auto mine = tw_test::seeded_keys(51);
  auto unsigned_agent = tw_test::seeded_keys(52);
  // Three records match `bot` in any case, and the fourth has another name. Each match stands for
  // one outcome: an upper-case key with an attested profile, a key whose profile has no
  // attestation, and a `d` that is no key.
  record(owner, upper(mine.pubkey), "Bot");
  record(owner, unsigned_agent.pubkey, "bot");
  record(owner, "not-a-key", "BOT");
  record(owner, agent.pubkey, "other name");
  relay.seed(tw_test::make_event(mine, 0, R"({"name":"bot"})", {tw_test::make_attestation(owner, mine).tag}, 150));
  relay.seed(tw_test::make_event(unsigned_agent, 0, R"({"name":"bot"})", {}, 150));

  auto att = tw_test::make_attestation(owner, agent);
  // The attestation passed in the environment makes `me` mean the owner it names, not the agent
  // running the command.
  auto r = tw({"users", "get", "--name", "bot", "--owner", "me"}, att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    if (row["pubkey"] == mine.pubkey) {
      EXPECT_EQ(row, (json{{"name", "bot"}, {"pubkey", mine.pubkey}, {"verification", "verified"},
                           {"owned_by_me", true}, {"owner_pubkey", owner.pubkey}}));
    } else {
      EXPECT_EQ(row["verification"], row["pubkey"] == "not-a-key" ? "invalid_agent_pubkey" : "missing_auth");
      EXPECT_FALSE(row.contains("owner_pubkey"));
    }
  }
  // The owner's records are read until a page brings nothing new: two pages.
  auto f = filters();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["authors"], json::array({owner.pubkey}));
  EXPECT_EQ(f[0]["kinds"], json::array({30177}));
  EXPECT_EQ(f[1]["authors"], json::array({owner.pubkey}));
  EXPECT_TRUE(f[1].contains("until"));
  // The third query reads the agents' profiles. It asks for two authors, not three, because
  // `not-a-key` can't be queried.
  EXPECT_EQ(f[2]["authors"].size(), 2u);

  // The same owner named by npub from a caller without attestation: verified, not mine.
  relay.clear_logs();
  auto npub = nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(owner.pubkey));
  auto by_npub = json::parse(tw({"--format", "compact", "users", "get", "--name", "BOT", "--owner", npub}).out);
  ASSERT_EQ(by_npub.size(), 3u);
  // Compact rows have five fields for one row and four for the others. Adding them up, 13 in all,
  // avoids relying on the order of the rows.
  EXPECT_EQ(by_npub[0].size() + by_npub[1].size() + by_npub[2].size(), 5u + 4u + 4u);

  // Without attestation, "me" is the caller itself, who owns nothing.
  relay.clear_logs();
  EXPECT_EQ(tw({"--format", "compact", "users", "get", "--name", "bot", "--owner", "me"}).out, "[]\n");
  EXPECT_EQ(filters()[0]["authors"], json::array({agent.pubkey}));
  // The ending is taken from the key parser itself, so this check follows its wording.
  expect_error(tw({"users", "get", "--name", "bot", "--owner", "nobody"}), 1,
               "--owner must be `me`, a pubkey, or npub: " +
                   nostr::PublicKey::parse("nobody").error().message());
}

// Covers the event a signal becomes, with and without an attestation, and the input refused before
// sending.
TEST_F(IdentityProcessTest, SignalAdd) {
  auto att = tw_test::make_attestation(owner, agent, "");
  auto person = tw_test::seeded_keys(61);
  auto npub = nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(person.pubkey));
  auto r = tw({"signal", "add", "--category", "friction", "--summary", " export is slow ", "--person-pubkey", npub},
              att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  auto event = posted_event();
  EXPECT_EQ(event["kind"], 42001);
  // The summary is trimmed, the npub is turned into hex, and options not given are written as null
  // rather than left out.
  EXPECT_EQ(event["content"], R"({"blocked_by":null,"category":"friction","person":null,"person_pubkey":")" +
                                  person.pubkey + R"(","summary":"export is slow","wanted":null})");
  // The attestation is appended after the category tag. Without TW_AUTH_TAG, as in the next
  // command, only the category remains.
  EXPECT_EQ(event["tags"], json::array({json::array({"category", "friction"}), att.tag}));
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + event["id"].get<std::string>() + R"(","message":""})" "\n");

  relay.clear_logs();
  // `duplicate:` gets no special treatment: an answer with `accepted` false is a failure whatever
  // its prefix.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "duplicate: seen"});
  expect_error(tw({"signal", "add", "--category", "served", "--summary", "ok"}), 4, "relay rejected signal: duplicate: seen");
  EXPECT_EQ(posted_event()["tags"].size(), 1u);

  relay.clear_logs();
  // Categories are compared exactly, so the capital letter is enough to be refused.
  expect_error(tw({"signal", "add", "--category", "Served", "--summary", "ok"}), 1,
               "--category must be one of unmet_request, missing_integration, friction, suggestion, served");
  EXPECT_EQ(tw({"signal", "add", "--category", "served"}).code, 1);
  EXPECT_TRUE(relay.requests().empty());
}

// A draft is sent to the agent's owner as an event over the WebSocket. The owner is known only
// from the attestation, so the command can't work without one.
TEST_F(IdentityProcessTest, AgentDrafts) {
  const std::string channel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";
  auto att = tw_test::make_attestation(owner, agent, "");
  // Stdin that is no UTF-8 fails when read: without an attestation it is never read.
  expect_error(tw({"agents", "draft-create", "--channel", channel, "--display-name", "Scout", "--system-prompt", "-"},
                  std::nullopt, "\xff\xfe"),
               3, "auth error: agent draft requests require TW_AUTH_TAG");
  // The same input with an attestation gets as far as reading stdin. The two bytes are the UTF-16
  // little-endian mark, which the message names.
  auto unreadable = tw({"agents", "draft-create", "--channel", channel, "--display-name", "Scout", "--system-prompt", "-"},
                       att.json, "\xff\xfe");
  // Text that is not UTF-8 is the user's to save again: status 1, the place and the encoding.
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.error()["message"], "failed to read stdin: UTF-16 byte-order mark at line 1 column 1: save it as UTF-8");
  EXPECT_TRUE(unreadable.error()["message"].get<std::string>().starts_with("failed to read stdin: ")) << unreadable.err;
  EXPECT_TRUE(relay.requests().empty());

  auto r = tw({"agents", "draft-create", "--channel", channel, "--display-name", "Scout", "--system-prompt", "-"},
              att.json, "Be brief.");
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  // The JSON library keeps object keys sorted, so this compares the set of fields, not the order
  // in which they were printed.
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "action", "event_id", "message", "request_id", "saved"}));
  EXPECT_EQ(out["accepted"], true);
  EXPECT_EQ(out["action"], "create");
  EXPECT_EQ(out["saved"], false);
  EXPECT_EQ(out["message"], "Draft sent to Tarnwick Desktop for owner review. Nothing changes until the owner saves it.");
  // 36 characters is the length of a UUID written with hyphens, like `channel` above: 32 hex
  // digits and 4 hyphens.
  EXPECT_EQ(out["request_id"].get<std::string>().size(), 36u);
  bool published = false;
  for (const auto& f : relay.frames()) {
    if (!f.incoming || f.text.starts_with("<")) continue;
    // Parsing without exceptions: text that is not JSON gives a discarded value, which is no array
    // and is passed over.
    auto v = json::parse(f.text, nullptr, false);
    if (v.is_array() && v[0] == "EVENT" && v[1]["kind"] == 24200) {
      published = true;
      EXPECT_EQ(v[1]["id"], out["event_id"]);
      // The first tag addresses the draft to the owner from the attestation.
      EXPECT_EQ(v[1]["tags"][0], json({"p", owner.pubkey}));
    }
  }
  EXPECT_TRUE(published);
  EXPECT_TRUE(bodies("/events").empty());  // the WebSocket only

  relay.clear_logs();
  auto update = tw({"agents", "draft-update", "--channel", channel, "--agent-name", "Scout", "--respond-to", "anyone"}, att.json);
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(json::parse(update.out)["action"], "update");

  // The update's connection logs its close frame when the relay reads it: wait
  // for that before clearing, so no frame of it lands in the next check.
  ASSERT_TRUE(relay.wait_until([](const tw_test::FakeRelay& r) { return r.connections().empty(); }));
  relay.clear_logs();
  auto nothing = tw({"agents", "draft-update", "--channel", channel, "--agent-name", "Scout"}, att.json);
  EXPECT_EQ(nothing.code, 1) << nothing.err;
  EXPECT_NE(nothing.error()["message"].get<std::string>().find("include at least one field to update"), std::string::npos);
  // A blank display name counts as a given field, so it passes the check for at least one field
  // and is then refused for being blank.
  auto blank = tw({"agents", "draft-update", "--channel", channel, "--agent-name", "Scout", "--display-name", "  "}, att.json);
  EXPECT_EQ(blank.code, 1) << blank.err;
  EXPECT_NE(blank.error()["message"].get<std::string>().find("is required"), std::string::npos) << blank.err;
  EXPECT_EQ(tw({"agents", "draft-update", "--channel", channel, "--agent-name", "S", "--respond-to", "everyone"}, att.json).code, 1);
  // Holds for all three refused updates together: none of them opened a WebSocket exchange.
  EXPECT_TRUE(relay.frames().empty());
}

// Archiving another identity needs proof of ownership, taken from an attestation on the target's
// profile. Archiving oneself needs none, and `--admin` goes ahead without it.
TEST_F(IdentityProcessTest, ArchiveRequests) {
  auto sub = tw_test::seeded_keys(77);
  // Collects the attestations an event carries. An empty array means the request was sent bare.
  auto auth_tags = [](const json& event) {
    json out = json::array();
    for (const auto& t : event["tags"])
      if (t[0] == "auth") out.push_back(t);
    return out;
  };
  // Self path: the own key in upper case; no profile read, no attestation.
  auto self = tw({"agents", "archive", upper(agent.pubkey), "--reason", "retired"}, tw_test::make_attestation(owner, agent).json);
  ASSERT_EQ(self.code, 0) << self.err;
  EXPECT_TRUE(filters().empty());
  auto event = posted_event();
  EXPECT_EQ(event["kind"], 9035);
  EXPECT_EQ(auth_tags(event), json::array());
  // The target is printed as the user typed it, here in upper case.
  EXPECT_EQ(self.out, R"({"action":"archive","event_id":")" + event["id"].get<std::string>() + R"(","ok":true,"target":")" +
                          upper(agent.pubkey) + "\"}\n");

  // Two attestations on the target's profile: two reads, then a refusal.
  auto mine = tw_test::make_attestation(agent, sub);
  // Both tags are the same valid attestation. It is their number that makes ownership ambiguous,
  // so even identical copies are refused.
  relay.seed(tw_test::make_event(sub, 0, "{}", {mine.tag, mine.tag}, 100));
  relay.clear_logs();
  const std::string ambiguous = "target kind:0 has 2 \"auth\" tags (expected exactly 1): ambiguous ownership";
  expect_error(tw({"agents", "archive", upper(sub.pubkey)}), 1,
               ambiguous + "; refusing to send a bare request that the relay will reject: re-run once the target's "
                           "profile has finished publishing, or pass --admin if your key is a relay admin");
  // The profile is read a second time before giving up, in case it was just being republished.
  ASSERT_EQ(filters().size(), 2u);
  EXPECT_EQ(filters()[0], (json{{"authors", {sub.pubkey}}, {"kinds", {0}}, {"limit", 1}}));
  EXPECT_TRUE(bodies("/events").empty());

  relay.clear_logs();
  auto admin = tw({"agents", "unarchive", sub.pubkey, "--admin"});
  ASSERT_EQ(admin.code, 0) << admin.err;
  const json warning = {{"warning", ambiguous + "; proceeding without owner attestation (--admin): this succeeds "
                                                "only if your key is a relay admin"}};
  // With `--admin` the same finding becomes a warning on stderr and the command succeeds, so here
  // stderr has text although the exit code is 0.
  EXPECT_EQ(admin.err, warning.dump() + "\n");
  EXPECT_EQ(posted_event()["kind"], 9036);
  EXPECT_EQ(auth_tags(posted_event()), json::array());

  // A republish in progress: the first read has no attestation, the second a valid one.
  relay.clear_store();
  relay.seed(tw_test::make_event(sub, 0, "{}", {mine.tag}, 100));
  // The fault answers the first query only, with an older profile without tags. The second query
  // reaches the store and finds the attestation.
  relay.add_fault({.method = "POST", .path = "/query", .status = 200,
                   .body = json::array({json::parse(nostr::to_json(tw_test::make_event(sub, 0, "{}", {}, 90)))}).dump()});
  relay.clear_logs();
  auto owned = tw({"agents", "archive", sub.pubkey, "--replaced-by", owner.pubkey, "--content", "moved"});
  ASSERT_EQ(owned.code, 0) << owned.err;
  EXPECT_EQ(filters().size(), 2u);
  EXPECT_EQ(auth_tags(posted_event()), json::array({mine.tag}));
  EXPECT_EQ(posted_event()["content"], "moved");

  // A first answer that is no array ends the command at once.
  relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = "{}"});
  // Clears the log only; the fault just added has to stay in place for the next command.
  relay.clear_logs();
  expect_error(tw({"agents", "archive", sub.pubkey}), 4, "invalid kind:0 query response: expected a JSON array");
  // Unlike a missing attestation, a malformed answer is not read again.
  EXPECT_EQ(filters().size(), 1u);

  // The relay's refusal: no result printed.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "restricted: not owner"});
  // The target is the caller itself, so no profile is read and the refused POST is the only step
  // that can fail.
  expect_error(tw({"agents", "archive", agent.pubkey}), 4, "relay rejected event: restricted: not owner");
  expect_error(tw({"agents", "archive", "abc"}), 1, "must be a 64-character hex string: abc");
  expect_error(tw({"agents", "archive", agent.pubkey, "--replaced-by", agent.pubkey}), 1,
               "invalid archive request: invalid input: replaced-by must differ from the target");
}

// The list of archived identities is an event signed by the relay's own key. `tw` checks author
// and signature before printing any of it.
TEST_F(IdentityProcessTest, ArchivedSnapshot) {
  auto empty = tw({"agents", "archived"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"archived\":[]}\n");

  auto self = tw_test::seeded_keys(90);
  auto a = tw_test::seeded_keys(91), b = tw_test::seeded_keys(92);
  // The relay states its key in upper case, while the query must ask for it in lower case.
  relay.set_info_extras(json{{"self", upper(self.pubkey)}}.dump());
  // Of the four `p` tags only the two with a full key are listed: `short` and the tag without a
  // value are skipped. An upper-case key is kept as written.
  auto snapshot = tw_test::make_event(self, 13535, "", {{"-"}, {"p", a.pubkey}, {"p", "short"}, {"p"}, {"p", upper(b.pubkey)}}, 100);
  relay.seed(snapshot);
  auto listed = tw({"agents", "archived"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const json archived = {{"archived", {a.pubkey, upper(b.pubkey)}}};
  EXPECT_EQ(listed.out, archived.dump() + "\n");
  // The log was not cleared after the first command, so the last query is the one that belongs to
  // this run.
  EXPECT_EQ(filters().back(), (json{{"authors", {self.pubkey}}, {"kinds", {13535}}, {"limit", 1}}));

  auto foreign = tw_test::make_event(a, 13535, "", {{"-"}}, 100);
  // A fixed route is needed, because a query by author would not return an event signed by another
  // key.
  relay.add_route({"POST", "/query", 200, "[" + nostr::to_json(foreign) + "]"});
  expect_error(tw({"agents", "archived"}), 4,
               "archived-identities event author " + a.pubkey + " does not match relay self " + self.pubkey);
  auto tampered = json::parse(nostr::to_json(snapshot));
  // The author is still the relay's key, so the author check passes. The id is a hash that covers
  // the content, so the changed text no longer fits it and verification fails.
  tampered["content"] = "x";
  relay.add_route({"POST", "/query", 200, "[" + tampered.dump() + "]"});
  auto bad = tw({"agents", "archived"});
  EXPECT_EQ(bad.code, 4);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.error()["message"].get<std::string>().starts_with("archived-identities event failed cryptographic verification: "));
}

}  // namespace
