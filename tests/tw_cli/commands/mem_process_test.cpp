// `tw mem` as a process against the loopback relay: the head of a slug, the
// write path and its answers, every subcommand's output, and patches made by
// the real `diff -u`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "../tw_process_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/subprocess.hpp"
#include "tw_core/engram.hpp"

namespace {

using nlohmann::json;
namespace engram = tw_core::engram;

// The expected digests are computed from the plain value, so they can be compared with the output
// of `mem hash` and passed to --base-hash.
std::string sha(std::string_view text) { return platform::crypto::sha256_hex(text); }

// The records here are really signed and encrypted, so the command under test has to verify and
// decrypt them as it would any other. The keys and the relay come from the base fixture.
class MemTest : public tw_test::TwProcessTest {
 protected:
  nostr::PublicKey owner_key() const { return *nostr::PublicKey::from_hex(owner.pubkey); }

  // A record as the agent writes it.
  nostr::Event record(const engram::Body& body, std::uint64_t created_at) const {
    // The agent's secret signs the event and the owner's public key is the other side of the
    // encryption. The time is chosen by the caller, which lets tests place a head in the past or
    // in the future.
    auto e = engram::build_event(agent.secret, owner_key(), body, created_at);
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e.value();
  }
  nostr::Event value_record(std::string slug, std::optional<std::string> value, std::uint64_t created_at) const {
    return record(engram::Body::memory(std::move(slug), std::move(value)), created_at);
  }
  // Passing std::nullopt as the value seeds a tombstone; an empty string seeds an empty value.
  void seed_value(std::string slug, std::optional<std::string> value, std::uint64_t created_at) {
    relay.seed(value_record(std::move(slug), std::move(value), created_at));
  }
  // The decrypted body of a record this test's agent wrote.
  engram::Body body_of(const json& event) const {
    auto e = nostr::event_from_json(event.dump());
    EXPECT_TRUE(e.has_value());
    auto pk = *nostr::PublicKey::from_hex(agent.pubkey);
    // Decryption uses the owner's secret although the agent wrote the record, so each use also
    // shows that the owner can read what was written.
    auto b = engram::validate_and_decrypt(*e, pk, owner_key(), owner.secret, pk);
    EXPECT_TRUE(b.has_value());
    // The empty core stands in after a failed decryption, so the optional is not dereferenced
    // while empty. The expectation above has already failed the test by then.
    return b ? *b : engram::Body::core("");
  }

  // `tw mem ...` as the agent with the owner given by --owner.
  Result mem(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    args.insert(args.begin(), "mem");
    // No attestation is passed, so a command run this way learns the owner from --owner or not at
    // all.
    return tw(std::move(args), std::nullopt, {}, std::move(stdin_text));
  }
  Result mem_owned(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    args.push_back("--owner");
    args.push_back(owner.pubkey);
    return mem(std::move(args), std::move(stdin_text));
  }
  // Serves this array for every query.
  void serve_query(const std::vector<nostr::Event>& events) {
    // The string starts as "[", so its size is 1 before the first event and no comma is written
    // there. Each later event gets a comma in front.
    std::string body = "[";
    for (const auto& e : events) body += (body.size() > 1 ? "," : "") + nostr::to_json(e);
    // The fixed answer takes the place of the relay's own lookup. That lets a test present forged
    // events and choose the order in which they arrive.
    relay.add_route({.method = "POST", .path = "/query", .body = body + "]"});
  }
};

// The id and the time are not known before the write, so the expected line is built from the event
// that was posted.
std::string wrote_line(std::string_view verb, std::string_view slug, const json& event) {
  return std::string(verb) + " " + std::string(slug) + " (event " + event["id"].get<std::string>() + ", created_at " +
         std::to_string(event["created_at"].get<std::uint64_t>()) + ")\n";
}

// ------------------------------------------------------------------ head

TEST_F(MemTest, AgentAndOwnerReadTheSameRecord) {
  auto att = tw_test::make_attestation(owner, agent);
  // No --owner is given: the owner is taken from the attestation. The expected p tag below
  // confirms that it was found.
  auto w = tw({"mem", "set", "plan", "ship it\n"}, att.json);
  ASSERT_EQ(w.code, 0) << w.err;
  json ev = posted_event();
  EXPECT_EQ(ev["kind"], 30174);
  ASSERT_EQ(ev["tags"].size(), 2u);  // d and p, no attestation
  EXPECT_EQ(ev["tags"][1], json::array({"p", owner.pubkey}));

  auto as_agent = tw({"mem", "get", "plan"}, att.json);
  EXPECT_EQ(as_agent.code, 0) << as_agent.err;
  EXPECT_EQ(as_agent.out, "ship it\n");
  // The roles are swapped here: the owner signs with its own secret and has to say whose memory it
  // reads with --agent.
  auto as_owner = tw({"--private-key", owner.secret_hex(), "mem", "get", "plan", "--agent", agent.pubkey});
  EXPECT_EQ(as_owner.code, 0) << as_owner.err;
  EXPECT_EQ(as_owner.out, "ship it\n");
  auto owner_ls = tw({"--private-key", owner.secret_hex(), "mem", "ls", "--agent", agent.pubkey});
  EXPECT_EQ(owner_ls.code, 0) << owner_ls.err;
  EXPECT_EQ(owner_ls.out, "mem/plan\t" + std::to_string(ev["created_at"].get<std::uint64_t>()) + "\t" +
                              ev["id"].get<std::string>() + "\n");
  // The head query names the agent, the owner and the slug's d tag only.
  // The listing's first page: its bound of 5000 is read in pages of 500.
  json f;
  // A query for one slug carries a "#d" entry and a listing does not, so the first filter without
  // one belongs to `mem ls`.
  for (const auto& one : filters())
    if (!one.contains("#d")) {
      f = one;
      break;
    }
  EXPECT_EQ(f["authors"], json::array({agent.pubkey}));
  EXPECT_EQ(f["#p"], json::array({owner.pubkey}));
  EXPECT_EQ(f["limit"], 500);
  // The filter must carry the same d value as the tag of the written event, otherwise a reader
  // would look for a different record than the writer published.
  EXPECT_EQ(filters()[0]["#d"], json::array({ev["tags"][0][1]}));
  EXPECT_EQ(filters()[0]["limit"], 16);
}

TEST_F(MemTest, InvalidRecordsAreIgnored) {
  const std::uint64_t t = 1'700'000'000;
  nostr::Event good = value_record("mem/x", "old", t);
  const std::string d = good.tags[0][1];
  // Newer records that must not win: a wrong id, a broken signature, and
  // content that does not decrypt under the conversation key.
  nostr::Event bad_id = value_record("mem/x", "forged id", t + 10);
  // The content is taken from another valid record after signing. It would still decrypt, but the
  // id is no longer the hash of the event, so the id check has to drop it.
  bad_id.content = value_record("mem/x", "other", t + 10).content;
  nostr::Event bad_sig = value_record("mem/x", "forged sig", t + 11);
  bad_sig.sig[10] = bad_sig.sig[10] == '0' ? '1' : '0';
  auto stranger = tw_test::seeded_keys(9);
  // This content is encrypted for a stranger. The next statement puts it in a correctly signed
  // event with the right d and p tags, so id, signature and tags all hold and just the decryption
  // fails.
  auto foreign = *engram::build_event(agent.secret, *nostr::PublicKey::from_hex(stranger.pubkey),
                                      engram::Body::memory("mem/x", "foreign"), t + 12);
  nostr::Event undecryptable = tw_test::make_event(agent, 30174, foreign.content, {{"d", d}, {"p", owner.pubkey}}, t + 12);

  // The good record is the oldest and comes last, so neither the newest time nor the first place
  // in the answer is enough to win.
  serve_query({bad_id, bad_sig, undecryptable, good});
  auto r = mem_owned({"get", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "old");

  // The earlier answer has to be dropped first, as it still contains the good record. With invalid
  // records alone the slug counts as not found, the same as one that was never written.
  relay.clear_routes();
  serve_query({bad_id, bad_sig, undecryptable});
  expect_error(mem_owned({"get", "x"}), 1, "not found: mem/x");
  expect_error(mem_owned({"hash", "x"}), 1, "not found: mem/x");
}

TEST_F(MemTest, EqualTimesPickTheSmallerId) {
  const std::uint64_t t = 1'700'000'000;
  nostr::Event a = value_record("mem/x", "first", t);
  nostr::Event b = value_record("mem/x", "second", t);
  // Which id is smaller is not known before the events are built, so the expected value is worked
  // out from the ids themselves.
  const nostr::Event& smaller = a.id < b.id ? a : b;
  const nostr::Event& larger = a.id < b.id ? b : a;
  const std::string want = a.id < b.id ? "first" : "second";
  serve_query({larger, smaller});
  EXPECT_EQ(mem_owned({"get", "x"}).out, want);
  // The same pair is served in the opposite order, so taking the first or the last event would
  // fail one of the two rounds.
  relay.clear_routes();
  serve_query({smaller, larger});
  EXPECT_EQ(mem_owned({"get", "x"}).out, want);
}

TEST_F(MemTest, NextWriteStampsAfterTheHead) {
  const std::uint64_t now = tw_test::unix_now();
  struct Case {
    std::string name;
    std::optional<std::uint64_t> head;  // none: never written
    std::optional<std::uint64_t> expect;  // none: the current time
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The stamp is the larger of the current time and one past the head. A head at now+1000 gives
  // now+1001, while one at now-5000 would give a time in the past, so the current time is used. At
  // the largest 64-bit value adding one would wrap to 0, so the stamp stays where it is.
  const Case cases[] = {
      {"future head", now + 1000, now + 1001},
      {"head at the maximum stays there", max, max},
      {"old tombstone", now - 5000, std::nullopt},
      {"no head", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The store is emptied because the write of one row would be the head of the next, and the
    // logs so that posted_event() finds this row's write.
    relay.clear_store();
    relay.clear_logs();
    // The case name decides between a tombstone and a value, so renaming that row changes what is
    // seeded.
    if (c.head) seed_value("mem/x", c.name == "old tombstone" ? std::nullopt : std::optional<std::string>("v"), *c.head);
    auto r = mem_owned({"set", "x", "new"});
    json ev = posted_event();
    std::uint64_t at = ev["created_at"].get<std::uint64_t>();
    if (c.expect) {
      EXPECT_EQ(at, *c.expect) << c.name;
    } else {
      // The clock may move on while the command runs, so the stamp is held between a reading
      // before the write and one after it.
      EXPECT_GE(at, now) << c.name;
      EXPECT_LE(at, tw_test::unix_now()) << c.name;
    }
    // The exit code is left open for this row. The new record has the same time as the head, and
    // equal times are settled by the smaller id, which differs from run to run.
    if (c.name != "head at the maximum stays there") {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    }
  }
}

TEST_F(MemTest, RelayAnswersToAWrite) {
  struct Case {
    std::optional<bool> accepted;  // none: a raw body
    std::string message_or_body;
    int code;
    std::string error;  // empty: success
  };
  // A refusal is assumed unless accepted is the JSON value true: a missing field and the string
  // "true" both end with code 4. Code 5 is kept for a write that lost to another version, and it
  // needs the message to be "duplicate", alone or followed by more detail.
  const Case cases[] = {
      // "duplicate" for a version the relay did not store: lost.
      {std::nullopt, R"({"accepted":true,"message":"duplicate"})", 5,
       "conflict: relay reported event as duplicate / dominated by a newer head"},
      {std::nullopt, R"({"accepted":true,"message":"duplicate: have a newer one"})", 5,
       "conflict: relay reported event as duplicate / dominated by a newer head"},
      // The same word for the very event sent, which the relay holds: done.
      {true, "duplicate", 0, ""},
      {true, "duplicate: have a newer one", 0, ""},
      {true, "duplicated", 0, ""},
      {true, "", 0, ""},
      {false, "blocked: not allowed", 4, "relay rejected event: blocked: not allowed"},
      {std::nullopt, R"({"accepted":false})", 4, "relay rejected event: "},
      {std::nullopt, R"({"accepted":"true","message":"m"})", 4, "relay rejected event: m"},
      {std::nullopt, "not json", 4, ""},
  };
  for (const auto& c : cases) {
    // Both kinds of prepared answer are removed before each row, since a row uses one or the other
    // and a leftover could answer in its place.
    relay.clear_faults();
    relay.clear_routes();
    if (c.accepted)
      relay.add_fault({.method = "POST", .path = "/events", .accepted = *c.accepted, .message = c.message_or_body});
    else
      relay.add_route({.method = "POST", .path = "/events", .body = c.message_or_body, .content_type = "text/plain"});
    auto r = mem_owned({"set", "x", "v"});
    EXPECT_EQ(r.code, c.code) << c.message_or_body << ": " << r.err;
    // The command reports on stderr, so stdout stays empty on success as well as on failure.
    EXPECT_EQ(r.out, "");
    if (c.code == 0) {
      EXPECT_TRUE(r.err.starts_with("wrote mem/x (event ")) << r.err;
    } else if (c.code == 5) {
      // The conflict names the version the relay keeps, never its own.
      const std::string text = r.error()["message"];
      EXPECT_TRUE(text.starts_with(c.error + " (the relay keeps ")) << text;
      EXPECT_EQ(text.find(posted().back()["id"].get<std::string>()), std::string::npos) << text;
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error()["message"], c.error);
    } else {
      std::string m = r.error()["message"];
      // The wording between the two ends comes from the JSON parser and is not compared. The raw
      // body is expected in brackets at the end.
      EXPECT_TRUE(m.starts_with("relay response is not JSON: ") && m.ends_with(" (not json)")) << m;
    }
  }
}

// ------------------------------------------------------------------ set, get, hash, rm

TEST_F(MemTest, SetGetHashAndTheirTexts) {
  // The slug "core" is used as it stands, while a plain "x" is written as "mem/x"; both spellings
  // of the latter read the same record below.
  auto core = mem_owned({"set", "core", "I am the agent."});
  ASSERT_EQ(core.code, 0) << core.err;
  json core_ev = posted_event();
  EXPECT_EQ(core.err, wrote_line("wrote", "core", core_ev));
  EXPECT_EQ(core.out, "");
  EXPECT_EQ(body_of(core_ev), engram::Body::core("I am the agent."));

  // Without this the log would still hold the write of core when posted_event() looks for the one
  // of x.
  relay.clear_logs();
  auto x = mem_owned({"set", "x", "a\nb"});
  ASSERT_EQ(x.code, 0) << x.err;
  json x_ev = posted_event();
  EXPECT_EQ(x.err, wrote_line("wrote", "mem/x", x_ev));
  EXPECT_EQ(body_of(x_ev), engram::Body::memory("mem/x", "a\nb"));

  // The stored bytes come back exactly, without a line feed added.
  EXPECT_EQ(mem_owned({"get", "x"}).out, "a\nb");
  EXPECT_EQ(mem_owned({"get", "mem/x"}).out, "a\nb");
  EXPECT_EQ(mem_owned({"get", "core"}).out, "I am the agent.");
  EXPECT_EQ(mem_owned({"hash", "x"}).out, sha("a\nb") + "\n");

  // An empty argument is a value; stdin keeps trailing line feeds.
  ASSERT_EQ(mem_owned({"set", "empty", ""}).code, 0);
  // A digest of the empty text shows that an empty value was stored. For a tombstone the hash
  // command fails instead.
  EXPECT_EQ(mem_owned({"hash", "empty"}).out, sha("") + "\n");
  ASSERT_EQ(mem_owned({"set", "piped", "-"}, "line\n\n").code, 0);
  EXPECT_EQ(mem_owned({"get", "piped"}).out, "line\n\n");
  // An empty core is written without --allow-empty.
  ASSERT_EQ(mem_owned({"set", "core", ""}).code, 0);
  EXPECT_EQ(mem_owned({"get", "core"}).out, "");
}

TEST_F(MemTest, StdinValues) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string input;
    int code;
    std::string error;  // a prefix; empty: success
  };
  // The limit applies twice. 65536 bytes is one too many for the read and gives code 1. 65535
  // bytes passes the read, but the slug and the JSON around the value push the record over the
  // same limit, so building the event fails with code 4. An empty input is refused unless
  // confirmed, because a failed pipeline step looks just like it.
  const Case cases[] = {
      {"empty", {}, "", 1,
       "refusing to write empty value from stdin (an upstream pipeline step likely failed). Pass --allow-empty to "
       "confirm, or use `tw mem rm <slug>` to tombstone."},
      {"empty allowed", {"--allow-empty"}, "", 0, ""},
      {"65536 bytes", {}, std::string(65536, 'v'), 1, "stdin value exceeds 65535-byte NIP-44 plaintext limit"},
      {"much more", {}, std::string(200000, 'v'), 1, "stdin value exceeds 65535-byte NIP-44 plaintext limit"},
      // Passes the read but the record body (slug and JSON around it) is too large.
      {"65535 bytes", {}, std::string(65535, 'v'), 4, "build event failed: "},
      {"not UTF-8", {}, "\xff\xfe", 4, "stdin read failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    relay.clear_logs();
    std::vector<std::string> args = {"set", "x", "-"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = mem_owned(args, c.input);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    if (c.code == 0) {
      // The one row that succeeds writes an empty value, so the expected body can be fixed here.
      EXPECT_EQ(body_of(posted_event()), engram::Body::memory("mem/x", "")) << c.name;
      continue;
    }
    std::string m = r.error()["message"];
    EXPECT_TRUE(m.starts_with(c.error)) << c.name << ": " << m;
    // Whatever the reason for the failure, no event may have been sent.
    EXPECT_TRUE(posted().empty()) << c.name;
  }
}

TEST_F(MemTest, ReadFailuresAndRefusals) {
  seed_value("mem/gone", "was here", 1'700'000'000);
  // The tombstone is 100 seconds newer than the value, so it is the head and the older value must
  // not show through.
  seed_value("mem/gone", std::nullopt, 1'700'000'100);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // A deleted slug and one never written give different messages. In the last row the message is
  // left empty, which makes the loop check just the prefix "invalid slug: ".
  const Case cases[] = {
      {{"get", "never"}, 1, "not found: mem/never"},
      {{"get", "gone"}, 1, "tombstoned: mem/gone"},
      {{"hash", "gone"}, 1, "tombstoned: mem/gone"},
      {{"rm", "core"}, 1, "core cannot be tombstoned; overwrite it with `tw mem set core ''` instead"},
      {{"get", "Bad Slug"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = mem_owned(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.message.empty()) {
      EXPECT_EQ(r.error()["message"], c.message);
    } else {
      EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with("invalid slug: ")) << r.err;
    }
  }
  // A write without any owner reads nothing and sends nothing.
  relay.clear_logs();
  // This calls mem() and not mem_owned(), which would add the very option whose absence is tested.
  expect_error(mem({"set", "x", "v"}), 1,
               "owner pubkey required (set TW_AUTH_TAG with a NIP-OA attestation or pass --owner)");
  // The agent "zz" is not a key, yet the clash of the two options is what gets reported, so it is
  // found before the key is parsed.
  expect_error(mem({"ls", "--owner", owner.pubkey, "--agent", "zz"}), 1,
               "--owner and --agent are mutually exclusive for read commands");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(MemTest, RmPublishesATombstoneEvenForANewSlug) {
  auto r = mem_owned({"rm", "never-written"});
  ASSERT_EQ(r.code, 0) << r.err;
  json ev = posted_event();
  EXPECT_EQ(r.err, wrote_line("tombstoned", "mem/never-written", ev));
  EXPECT_EQ(r.out, "");
  // A tombstone is a memory body without a value. It is an ordinary record for the slug, so a
  // later read says tombstoned and not "not found".
  EXPECT_EQ(body_of(ev), engram::Body::memory("mem/never-written", std::nullopt));
  expect_error(mem_owned({"get", "never-written"}), 1, "tombstoned: mem/never-written");
}

TEST_F(MemTest, ListingHidesCoreAndTombstones) {
  auto empty = mem_owned({"ls"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  // The hint goes to stderr, so a script that reads stdout gets nothing for an empty listing. With
  // --json it gets an empty array, which still parses.
  EXPECT_EQ(empty.err, "(no memories besides core)\n");
  auto empty_json = mem_owned({"ls", "--json"});
  EXPECT_EQ(empty_json.code, 0);
  EXPECT_EQ(empty_json.out, "[]\n");

  const std::uint64_t t = 1'700'000'000;
  relay.seed(record(engram::Body::core("me"), t));
  nostr::Event zeta = value_record("mem/zeta", "z", t + 1);
  nostr::Event alpha_old = value_record("mem/alpha", "a1", t + 2);
  nostr::Event alpha = value_record("mem/alpha", "a2", t + 3);
  // An older value under a newer tombstone is not listed.
  nostr::Event dead = value_record("mem/dead", "d", t + 4);
  nostr::Event dead_rm = value_record("mem/dead", std::nullopt, t + 5);
  nostr::Event forged = value_record("mem/forged", "f", t + 6);
  forged.sig[0] = forged.sig[0] == '0' ? '1' : '0';
  // The order is mixed on purpose of the cases: the old alpha comes before the new one, but the
  // tombstone comes before the value it replaces. Taking the first or the last record of a slug
  // would be wrong for one of the two, so the times have to be compared.
  serve_query({zeta, alpha_old, record(engram::Body::core("me"), t), dead_rm, alpha, dead, forged});

  auto text = mem_owned({"ls"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // The lines are sorted by slug, not by time or arrival: alpha comes first although zeta is older
  // and was served first. Each slug appears once, with the time and id of its head.
  EXPECT_EQ(text.out, "mem/alpha\t" + std::to_string(t + 3) + "\t" + alpha.id + "\nmem/zeta\t" +
                          std::to_string(t + 1) + "\t" + zeta.id + "\n");
  auto as_json = mem_owned({"ls", "--json"});
  // Comparing the raw text also fixes the order of the keys in each object.
  EXPECT_EQ(as_json.out, R"([{"slug":"mem/alpha","event_id":")" + alpha.id + R"(","created_at":)" +
                             std::to_string(t + 3) + R"(},{"slug":"mem/zeta","event_id":")" + zeta.id +
                             R"(","created_at":)" + std::to_string(t + 1) + "}]\n");
}

// ------------------------------------------------------------------ patch

class MemPatchTest : public MemTest {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() / ("tw-mem-patch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The patch `diff -u` writes from `before` to `after`.
  std::string diff_u(const std::string& before, const std::string& after) {
    // Binary mode keeps the line feeds as they are. The unnamed stream is closed at the end of the
    // statement, so the text is on disk before diff starts.
    std::ofstream(dir / "before", std::ios::binary) << before;
    std::ofstream(dir / "after", std::ios::binary) << after;
    tw_test::RunRequest req;
    req.program = "diff";
    req.args = {"-u", (dir / "before").string(), (dir / "after").string()};
    auto r = tw_test::run(req);
    // diff exits with 0 for equal files and 1 for different ones; a higher code means that it
    // failed.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    return r.out;
  }
  std::string write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }

  // The order matters. The store is emptied first because an earlier patch leaves a head newer
  // than the fixed time used here, which would outrank the seeded value. The logs are cleared last
  // so that posted() and requests() show the traffic of the command under test alone.
  void set_value(const std::string& value) {
    relay.clear_store();
    seed_value("mem/x", value, 1'700'000'000);
    relay.clear_logs();
  }
  Result patch(std::vector<std::string> args, std::optional<std::string> text) {
    // The slug is fixed to x, so each patch acts on the mem/x record that set_value() seeds.
    args.insert(args.begin(), {"patch", "x"});
    return mem_owned(std::move(args), std::move(text));
  }

  std::filesystem::path dir;
};

TEST_F(MemPatchTest, OptionErrorsComeInOrder) {
  set_value("a\n");
  // This has the shape of a digest but is not the digest of the seeded value. The rows that use it
  // must fail before the two are compared, or they would report a conflict with code 5.
  const std::string good = std::string(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string message;
  };
  // The hash needs exactly 64 hex digits, so 63 digits and a trailing 'g' both fail. --allow-empty
  // is about an empty result and does not make an empty patch acceptable. The last row is one byte
  // over the limit of 65536.
  const Case cases[] = {
      // Both options: reported before the hash is looked at.
      {{"--base-hash", "zz", "--no-base-hash"}, "x", 1, "--base-hash and --no-base-hash are mutually exclusive"},
      {{"--base-hash", std::string(63, 'a')}, "x", 1, "--base-hash must be a 64-character hex sha256 digest"},
      {{"--base-hash", std::string(63, 'a') + "g"}, "x", 1, "--base-hash must be a 64-character hex sha256 digest"},
      {{}, "x", 1,
       "missing --base-hash <hex> (run `tw mem hash <slug>` to get it). Pass --no-base-hash to skip this check at "
       "your own risk."},
      {{"--base-hash", good, "--patch-file", "/nonexistent/p.diff"}, std::nullopt, 1,
       "failed to read --patch-file /nonexistent/p.diff: No such file or directory (os error 2)"},
      {{"--base-hash", good}, "", 1,
       "refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"},
      {{"--base-hash", good, "--allow-empty"}, "", 1,
       "refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"},
      // A cut patch is never applied.
      {{"--base-hash", good}, std::string(65537, ' '), 1, "stdin patch exceeds 65536-byte limit; nothing was written"},
  };
  for (const auto& c : cases) {
    auto r = patch(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.message << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error()["message"], c.message);
    // Nothing was asked of the relay before the checks passed.
    EXPECT_TRUE(relay.requests().empty()) << c.message;
  }
}

TEST_F(MemPatchTest, PatchTable) {
  const std::string header = "--- a/x\n+++ b/x\n";
  struct Case {
    std::string name;
    std::string value;
    std::string patch;
    std::vector<std::string> extra;
    int code;
    std::string message;                // the error; empty: success
    // Rows with code 0 must set this, because the loop dereferences it for them.
    std::optional<std::string> result;  // the value written
  };
  // 65000 bytes, few enough line feeds for the record's JSON to fit.
  const std::string long_line = std::string(499, 'x') + "\n";
  std::string many_lines;
  // 130 lines of 500 bytes each make 65000. The last row of the table adds a line of 600 letters
  // and its line feed, which gives the 65601 bytes named in its message.
  for (int i = 0; i < 130; ++i) many_lines += long_line;
  const std::string applied_tail = ". Context must match the current value verbatim at the declared line numbers: "
                                   "no fuzz, no offset.";
  // A hunk must match at its declared line, line feeds included: "b\n" does not match a final "b"
  // without one. An insertion without context works on an empty value but not on one with lines.
  // Deleting the line "-- sig" writes "--- sig" into the patch, which counts as a second file
  // header. In the bad header row the two file lines take 16 bytes and "@@ " takes 3 more, so byte
  // 19 is where "-x" begins.
  const Case cases[] = {
      {"plain hunk", "a\nb\nc\n", header + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", {}, 0, "", "a\nB\nc\n"},
      {"no newline marker", "a\nb", header + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n", {}, 0, "",
       "a\nc\n"},
      {"missing marker", "a\nb", header + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", {}, 1,
       "patch did not apply cleanly to slug `mem/x`: hunk #1 preimage mismatch at line 2: patch expects \"b\\n\" but "
       "value has \"b\"" + applied_tail, std::nullopt},
      {"empty old range on an empty value", "", header + "@@ -0,0 +1,2 @@\n+x\n+y\n", {}, 0, "", "x\ny\n"},
      {"empty preimage at start 3", "a\nb\nc\n", header + "@@ -3,0 +4 @@\n+d\n", {}, 1,
       "patch did not apply cleanly to slug `mem/x`: hunk #1 has empty preimage at line 3; pure no-context "
       "insertions into non-empty values are not supported (regenerate the patch with `diff -u` to include "
       "surrounding context)" + applied_tail, std::nullopt},
      {"one line off", "top\na\nb\nc\n", header + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", {}, 1,
       "patch did not apply cleanly to slug `mem/x`: hunk #1 preimage mismatch at line 1: patch expects \"a\\n\" but "
       "value has \"top\\n\"" + applied_tail, std::nullopt},
      {"second of three misplaced", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       header + "@@ -1 +1 @@\n-1\n+one\n@@ -5 +5 @@\n-4\n+four\n@@ -9 +9 @@\n-nope\n+nine\n", {}, 1,
       "patch did not apply cleanly to slug `mem/x`: hunk #2 preimage mismatch at line 5: patch expects \"4\\n\" but "
       "value has \"5\\n\"" + applied_tail, std::nullopt},
      {"deleted dash line under a header", "-- sig\nbody\n", header + "@@ -1,2 +1 @@\n--- sig\n body\n", {}, 1,
       "multi-file patch not supported (found 2 `--- ` headers); a memory slug is a single virtual file",
       std::nullopt},
      {"bad hunk header", "a\n", header + "@@ -x +1 @@\n-a\n+b\n", {}, 1,
       "malformed unified diff: error parsing patch at byte 19: can't parse range", std::nullopt},
      {"empty result refused", "only\n", header + "@@ -1 +0,0 @@\n-only\n", {}, 1,
       "refusing to write empty value (patch result is empty). Pass --allow-empty to confirm, or use `tw mem rm "
       "<slug>` to tombstone.", std::nullopt},
      {"empty result allowed", "only\n", header + "@@ -1 +0,0 @@\n-only\n", {"--allow-empty"}, 0, "", ""},
      {"result too long", many_lines, header + "@@ -1 +1,2 @@\n+" + std::string(600, 'b') + "\n " + long_line, {}, 1,
       "patched value would exceed 65535-byte NIP-44 plaintext limit (got 65601 bytes)", std::nullopt},
  };
  for (const auto& c : cases) {
    set_value(c.value);
    // The digest check is switched off so that each row reaches the step it is about.
    std::vector<std::string> args = {"--no-base-hash"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = patch(args, c.patch);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.code != 0) {
      ASSERT_FALSE(r.err.empty()) << c.name;
      EXPECT_EQ(r.error()["message"], c.message) << c.name;
      // A patch with several hunks is applied as a whole or not at all: when the second of three
      // fails, the first is not written either.
      EXPECT_TRUE(posted().empty()) << c.name;
      continue;
    }
    json ev = posted_event();
    EXPECT_EQ(body_of(ev), engram::Body::memory("mem/x", *c.result)) << c.name;
    // The patch is echoed without its trailing line feeds, then one blank line and the result line
    // follow. Stripping them here makes the expected text the same however many the patch ended
    // with.
    std::string echo = c.patch;
    while (echo.ends_with('\n')) echo.pop_back();
    EXPECT_EQ(r.err, echo + "\n\nwrote mem/x (event " + ev["id"].get<std::string>() + ", created_at " +
                         std::to_string(ev["created_at"].get<std::uint64_t>()) + ", sha256 " + sha(*c.result) + ")\n")
        << c.name;
    // The write follows the head it patched.
    EXPECT_GT(ev["created_at"].get<std::uint64_t>(), 1'700'000'000u);
  }
}

TEST_F(MemPatchTest, BaseHashGuardsTheValue) {
  const std::string value = "one\ntwo\n";
  const std::string p = diff_u(value, "one\n2\n");
  std::string upper = sha(value);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Stale: both digests named, nothing written.
  set_value(value);
  // This is the digest of a different text, as if the value had been changed since the patch was
  // made.
  const std::string stale = sha("one\n");
  auto r = patch({"--base-hash", stale}, p);
  // Code 5 is the same one that a write gets when it loses to a newer head, so a caller can treat
  // both as a reason to fetch again.
  expect_error(r, 5, "conflict: slug `mem/x` has changed since patch was generated (expected sha256 " + stale +
                         ", got " + sha(value) + "). Re-fetch and regenerate the patch.");
  EXPECT_TRUE(posted().empty());

  // Upper case matches, and the digest is checked before the patch is read as a diff.
  auto ok = patch({"--base-hash", upper}, p);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(body_of(posted_event()), engram::Body::memory("mem/x", "one\n2\n"));

  // From a file too.
  set_value(value);
  auto file = patch({"--base-hash", sha(value), "--patch-file", write_file("p.diff", p)}, std::nullopt);
  EXPECT_EQ(file.code, 0) << file.err;

  // A missing or tombstoned slug cannot be patched.
  relay.clear_store();
  // With the hash check off, the failure has to come from the missing head itself.
  expect_error(patch({"--no-base-hash"}, p), 1, "not found: mem/x");
  seed_value("mem/x", std::nullopt, 1'700'000'000);
  expect_error(patch({"--no-base-hash"}, p), 1, "tombstoned: mem/x");
}

TEST_F(MemPatchTest, DryRunWritesNothing) {
  set_value("a\nb\n");
  const std::string p = diff_u("a\nb\n", "a\nc\n");
  // The two extra line feeds test the echo: they are stripped, and the output has a single blank
  // line between the patch and the note.
  auto r = patch({"--base-hash", sha("a\nb\n"), "--dry-run"}, p + "\n\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The digest is that of the patched value, so a dry run tells in advance what a real run would
  // store.
  EXPECT_EQ(r.err, p + "\n(dry run: slug `mem/x` not modified; would write sha256 " + sha("a\nc\n") + ")\n");
  EXPECT_TRUE(posted().empty());
  // It still fails on every check before the echo.
  auto stale = patch({"--base-hash", sha("x"), "--dry-run"}, p);
  EXPECT_EQ(stale.code, 5);
  EXPECT_EQ(stale.err.find("dry run"), std::string::npos);
}

TEST_F(MemPatchTest, RealDiffsOfRandomEdits) {
  // The seed is fixed and the generator's sequence is laid down by the standard, so a failing
  // round can be run again with the same edits.
  std::mt19937 rng(20261214);
  auto random_lines = [&](std::size_t n) {
    std::vector<std::string> lines;
    // There are just 20 different texts, so lines often repeat within a value. A hunk applied at
    // another place with the same text would give a wrong result and be noticed.
    for (std::size_t i = 0; i < n; ++i) lines.push_back("line " + std::to_string(rng() % 20));
    return lines;
  };
  auto join = [](const std::vector<std::string>& lines, bool final_newline) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      // The last line gets its line feed only on request: "a" and "b" give "a\nb" or "a\nb\n".
      // Values without it make diff write its marker for a missing final newline.
      if (i + 1 < lines.size() || final_newline) out += "\n";
    }
    return out;
  };
  for (int round = 0; round < 12; ++round) {
    auto before = random_lines(5 + rng() % 30);
    auto after = before;
    // Replace, insert and delete lines at random places.
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 6); e < edits; ++e) {
      // The test for an empty list avoids a remainder by zero. Otherwise the position is that of
      // an existing line, so an insertion lands in front of a line and not after the last.
      std::size_t at = after.empty() ? 0 : rng() % after.size();
      switch (rng() % 3) {
        case 0: if (!after.empty()) after[at] = "changed " + std::to_string(rng() % 100); break;
        case 1: after.insert(after.begin() + static_cast<std::ptrdiff_t>(at), "new " + std::to_string(rng() % 100)); break;
        // The last remaining line is not deleted, so the edits do not lead to an empty list of
        // lines.
        default: if (after.size() > 1) after.erase(after.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    // About one value in four ends without a line feed. Old and new are drawn separately, so a
    // round may add or remove just that.
    const std::string old_value = join(before, rng() % 4 != 0);
    const std::string new_value = join(after, rng() % 4 != 0);
    // Edits can cancel out or replace a line with nothing new. diff would then write an empty
    // patch, which the command refuses.
    if (old_value == new_value) continue;
    set_value(old_value);
    auto r = patch({"--base-hash", sha(old_value)}, diff_u(old_value, new_value));
    ASSERT_EQ(r.code, 0) << "round " << round << ": " << r.err;
    EXPECT_EQ(body_of(posted_event()), engram::Body::memory("mem/x", new_value)) << "round " << round;
  }
}

TEST_F(MemTest, CommandLine) {
  // These calls pass no owner, as help and missing arguments are dealt with before one is needed.
  auto help = mem({"patch", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Reads the diff from stdin or `--patch-file`."), std::string::npos) << help.out;
  auto family = mem({"--help"});
  EXPECT_NE(family.out.find("Publish a tombstone for a slug (cannot be used on `core`)"), std::string::npos);
  // SLUG and VALUE are required.
  EXPECT_EQ(mem({"set", "x"}).code, 1);
  EXPECT_EQ(mem({"get"}).code, 1);
  // This covers the help calls and the failed ones above: none of them may contact the relay.
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
