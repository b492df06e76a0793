// `tw notes` as a process against the loopback relay: what each subcommand
// reads and writes, its printed lines and JSON, and its failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../tw_process_fixture.hpp"
#include "nostr/nip19.hpp"

namespace {

using nlohmann::json;

// Fixture for the `tw notes` tests. It adds note-shaped helpers to the process fixture: one stores
// a note, one scripts a query answer, and two build the expected address and the expected `set`
// output. A test typically seeds the relay, runs the command with tw(), then compares the exit
// code, the printed text and what the relay logged.
class NotesTest : public tw_test::TwProcessTest {
 protected:
  // Builds a kind 30023 event signed by `who`, with the d tag first and `extra` after it in the
  // given order, and stores it straight in the relay without running the command. The event is
  // returned so that a test can compare its id. `created_at` is explicit because ordering and
  // carry-forward depend on it.
  nostr::Event seed_note(const tw_test::KeyPair& who, std::string slug, nostr::Tags extra, std::uint64_t created_at,
                         std::string content = "old body\n") {
    nostr::Tags tags{{"d", std::move(slug)}};
    for (auto& t : extra) tags.push_back(std::move(t));
    auto e = tw_test::make_event(who, 30023, std::move(content), std::move(tags), created_at);
    relay.seed(e);
    return e;
  }
  // The next /query naming `kind` answers `events` in this order.
  void script_query(std::uint16_t kind, const std::vector<nostr::Event>& events) {
    // The body is an array of whole events in the order given. Scripting it lets a test return
    // what the relay's store would not, such as two versions of one coordinate or an event without
    // a d tag.
    json body = json::array();
    for (const auto& e : events) body.push_back(json::parse(nostr::to_json(e)));
    relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = body.dump(), .query_kind = kind});
  }
  std::string naddr(const std::string& pubkey, const std::string& slug) {
    // The relay list is left empty, so the result depends on the slug, pubkey and kind alone. It
    // has to match what the command prints character for character.
    return nostr::nip19::encode_naddr({slug, pubkey, 30023, {}}).value();
  }
  // Expected stdout of a successful `set`. Id and pubkey come from the posted event, because the
  // id changes with the time of publishing, while slug and title come from the caller and so are
  // checked independently. Labels are padded to 11 columns, and an empty title still leaves its
  // label and padding on the line.
  std::string set_lines(const json& ev, const std::string& slug, const std::string& title) {
    const std::string pk = ev["pubkey"];
    return "event_id   " + ev["id"].get<std::string>() + "\n" + "naddr      " + naddr(pk, slug) + "\n" +
           "coordinate 30023:" + pk + ":" + slug + "\n" + "slug       " + slug + "\n" + "title      " + title + "\n";
  }
};

TEST_F(NotesTest, FirstSetNeedsATitleButReadsStdinAndTheRelayFirst) {
  // Whether a title is needed depends on there being a stored version to carry one from, so the
  // missing title is reported after the lookup and not while arguments are checked.
  auto r = tw({"notes", "set", "--name", "fresh", "--content", "-"}, std::nullopt, {}, "# body\n");
  expect_error(r, 1, "--title is required on first publish (NIP-23)");
  ASSERT_EQ(filters().size(), 1u);
  // The lookup is narrowed to the agent's own key and one result: another author's note with the
  // same slug must not count as the stored version.
  EXPECT_EQ(filters()[0], json::parse(R"({"kinds":[30023],"authors":[")" + agent.pubkey +
                                      R"("],"#d":["fresh"],"limit":1})"));
  // The refusal comes before anything is sent to /events.
  EXPECT_TRUE(posted().empty());

  // With an empty title the note is published with an empty title tag.
  auto ok = tw({"notes", "set", "--name", "fresh", "--title", "", "--content", "# body\n"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  json ev = posted_event();
  EXPECT_EQ(ev["kind"], 30023);
  EXPECT_EQ(ev["content"], "# body\n");
  // On a first publish published_at is the event's own created_at written as a decimal string. It
  // is read back from the event because the time is chosen inside the process. No summary or t
  // tags appear, since none were asked for.
  EXPECT_EQ(ev["tags"], json::parse(R"([["d","fresh"],["title",""],["published_at",")" +
                                    std::to_string(ev["created_at"].get<std::uint64_t>()) + R"("]])"));
  EXPECT_EQ(ok.out, set_lines(ev, "fresh", ""));
}

TEST_F(NotesTest, LaterSetCarriesEverythingButCreatedAtAndBody) {
  // published_at (1000) and created_at (2000) differ on purpose, so a carried published_at can be
  // told from one copied from the stored created_at or stamped afresh.
  seed_note(agent, "guide",
            {{"title", "Guide"}, {"summary", "how to"}, {"t", "onboarding"}, {"t", "ops"}, {"published_at", "1000"}},
            2000);
  auto r = tw({"notes", "set", "--name", "guide", "--content", "-"}, std::nullopt, {}, "new body");
  ASSERT_EQ(r.code, 0) << r.err;
  json ev = posted_event();
  // The body is taken byte for byte; no line feed is added to stdin text that lacks one.
  EXPECT_EQ(ev["content"], "new body");
  // The new version must be dated after the stored one, or it could not replace it on the relay.
  EXPECT_GT(ev["created_at"].get<std::uint64_t>(), 2000u);
  // Tag order is part of the check: d, title, summary, the t tags in stored order, then
  // published_at.
  EXPECT_EQ(ev["tags"], json::parse(R"([["d","guide"],["title","Guide"],["summary","how to"],["t","onboarding"],)"
                                    R"(["t","ops"],["published_at","1000"]])"));
  EXPECT_EQ(r.out, set_lines(ev, "guide", "Guide"));

  // Replacing: a new title, an empty summary, cleared tags; published_at
  // stays. (A second slug, so that it carries from a stored note of its own.)
  seed_note(agent, "guide2",
            {{"title", "Guide"}, {"summary", "how to"}, {"t", "onboarding"}, {"published_at", "1000"}}, 2000);
  // An option given with an empty value replaces the stored value, while an option left out
  // carries it. So --summary "" empties the summary here, and --clear-tags is what drops the
  // carried t tags.
  auto again = tw({"notes", "set", "--name", "guide2", "--title", "Guide 2", "--summary", "", "--clear-tags",
                   "--content", "b"});
  ASSERT_EQ(again.code, 0) << again.err;
  // The log still holds the first set of this test, so the second one is read from the back.
  ASSERT_EQ(posted().size(), 2u);
  json second = posted().back();
  EXPECT_EQ(second["tags"], json::parse(R"([["d","guide2"],["title","Guide 2"],["summary",""],["published_at","1000"]])"));
  EXPECT_EQ(again.out, set_lines(second, "guide2", "Guide 2"));

  // The empty summary reads back as "", a note without one as null.
  auto got = tw({"notes", "get", "--name", "guide2"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["summary"], "");
  seed_note(agent, "plain", {{"title", "Plain"}}, 3000);
  auto plain = tw({"notes", "get", "--name", "plain"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(json::parse(plain.out)["summary"].is_null());
  EXPECT_TRUE(json::parse(plain.out)["published_at"].is_null());
}

TEST_F(NotesTest, SetRefusalsPublishNothing) {
  // One refused call. `stdin_text` is empty when the body comes from the arguments, and
  // `reads_relay` says whether a lookup is expected before the refusal.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    std::string message;
    bool reads_relay;
  };
  // These refusals are all settled locally, so `reads_relay` is false throughout. The sizes sit
  // one past their limits: 81 characters against 80, and 1048577 bytes against 1048576. The --tag
  // with --clear-tags case has no title either, yet the option conflict is what gets reported.
  const std::vector<Case> cases = {
      {{"--name", "Bad", "--title", "t", "--content", "x"}, std::nullopt,
       "slug contains invalid character 'B'; allowed: a-z 0-9 - _ .", false},
      {{"--name", std::string(81, 'a'), "--title", "t", "--content", "x"}, std::nullopt,
       "slug too long (81 > 80 chars)", false},
      {{"--name", "ok", "--tag", "a", "--clear-tags", "--content", "-"}, "body",
       "--clear-tags is mutually exclusive with --tag; pick one", false},
      {{"--name", "ok", "--title", "t", "--content", "-"}, "",
       "refusing to publish an empty body from stdin (an upstream pipeline step likely failed). Pass --allow-empty "
       "to confirm.",
       false},
      {{"--name", "ok", "--title", "t", "--content", "-"}, std::string(1048577, 'x'),
       "stdin body exceeds 1048576-byte limit", false},
  };
  for (const auto& c : cases) {
    // The logs are emptied for each case, so the checks below see this call's requests and not
    // those of an earlier one.
    relay.clear_logs();
    std::vector<std::string> args{"notes", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tw(args, std::nullopt, {}, c.stdin_text);
    expect_error(r, 1, c.message);
    // The two sides are equal when a lookup was made exactly as the case expects: with
    // `reads_relay` false the filter log has to be empty.
    EXPECT_EQ(filters().empty(), !c.reads_relay) << c.message;
    EXPECT_TRUE(posted().empty()) << c.message;
  }

  // Not UTF-8 on stdin.
  auto bad = tw({"notes", "set", "--name", "ok", "--title", "t", "--content", "-"}, std::nullopt, {}, "\xff\xfe");
  // Neither 0xff nor 0xfe can occur in UTF-8. This is a failed read with exit code 4, unlike the
  // argument and size refusals above, which exit with 1.
  expect_error(bad, 4, "stdin read failed: stream did not contain valid UTF-8");
}

TEST_F(NotesTest, StdinBodiesAtTheLimitAndEmptyOnes) {
  // Exactly 1048576 bytes, the largest body accepted; SetRefusalsPublishNothing covers one byte
  // more.
  const std::string full(1048576, 'x');
  auto r = tw({"notes", "set", "--name", "big", "--title", "Big", "--content", "-"}, std::nullopt, {}, full);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(posted_event()["content"], full);

  relay.clear_logs();
  // --allow-empty turns the refusal of an empty stdin body into a publish with empty content.
  auto empty = tw({"notes", "set", "--name", "e1", "--title", "E", "--content", "-", "--allow-empty"}, std::nullopt,
                  {}, "");
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(posted_event()["content"], "");

  // An empty --content argument is a body like any other.
  relay.clear_logs();
  // No --allow-empty here: the guard against a failed pipeline step applies to stdin, not to a
  // body written out as an argument.
  auto arg = tw({"notes", "set", "--name", "e2", "--title", "E", "--content", ""});
  ASSERT_EQ(arg.code, 0) << arg.err;
  EXPECT_EQ(posted_event()["content"], "");
}

TEST_F(NotesTest, SetReadsTheRelayAnswer) {
  // One relay answer and the outcome `set` must draw from it. `accepted` picks the kind of answer:
  // with a value the relay replies with that flag and `message`, without one it sends `body` as it
  // stands. `error` is the exact message, or a prefix where the loop below treats it so.
  struct Case {
    std::optional<bool> accepted;  // none: the body below, the version not stored
    std::string message;
    int code;
    std::string error;
    std::string body = "not json";
  };
  const std::vector<Case> cases = {
      // "duplicate" for a version the relay did not store: lost.
      {std::nullopt, "", 5, "conflict: relay reported event as duplicate / dominated by a newer head",
       R"({"accepted":true,"message":"duplicate"})"},
      {std::nullopt, "", 5, "conflict: relay reported event as duplicate / dominated by a newer head",
       R"({"accepted":true,"message":"duplicate: a newer version is stored"})"},
      // The same word for the very event sent, which the relay holds: done.
      {true, "duplicate", 0, ""},
      {true, "duplicate: a newer version is stored", 0, ""},
      {true, "duplicated", 0, ""},
      {true, "", 0, ""},
      {false, "blocked: spam", 4, "relay rejected event: blocked: spam"},
      {std::nullopt, "", 4, "relay response is not JSON: "},
  };
  for (const auto& c : cases) {
    relay.clear_logs();
    // Both branches script the answer to the POST on /events. The raw body also goes out with
    // status 200, so the outcome has to come from reading the body and not from the HTTP status.
    if (c.accepted)
      relay.add_fault({.method = "POST", .path = "/events", .accepted = *c.accepted, .message = c.message});
    else
      relay.add_fault({.method = "POST", .path = "/events", .status = 200, .body = c.body});
    auto r = tw({"notes", "set", "--name", "ans", "--title", "T", "--content", "b"});
    EXPECT_EQ(r.code, c.code) << c.message << ": " << r.err;
    if (c.code == 0) {
      // Success prints the usual lines whatever the relay's message was, so a "duplicate" for the
      // event just sent leaves no trace in the output.
      EXPECT_EQ(r.out, set_lines(posted_event(), "ans", "T"));
    } else {
      // A failed set keeps stdout empty, so a script reading the output never picks up the id of a
      // note that was not stored.
      EXPECT_EQ(r.out, "");
      const std::string msg = r.error()["message"];
      // An expected error ending in ": " is followed by parser text that is not pinned here. The
      // check is on both ends: the fixed prefix and the quoted body in brackets.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(msg.starts_with(c.error) && msg.ends_with(" (not json)")) << msg;
      else if (c.code == 5) {  // the conflict names the version kept, never its own
        EXPECT_TRUE(msg.starts_with(c.error + " (the relay keeps ")) << msg;
        EXPECT_EQ(msg.find(posted_event()["id"].get<std::string>()), std::string::npos) << msg;
      }
      else
        EXPECT_EQ(msg, c.error);
    }
  }
}

// A set carries the stored version forward and is dated after it, so two
// identical sets in quick succession (mostly within one second) are two
// versions: neither is refused as a duplicate, and the relay keeps the
// second.
TEST_F(NotesTest, IdenticalSetsInQuickSuccessionAreTwoVersions) {
  // The title is passed both times, so the two calls are identical and any difference between the
  // events comes from the command itself.
  auto first = tw({"notes", "set", "--name", "twice", "--title", "T", "--content", "same"});
  ASSERT_EQ(first.code, 0) << first.err;
  auto second = tw({"notes", "set", "--name", "twice", "--title", "T", "--content", "same"});
  ASSERT_EQ(second.code, 0) << second.err;
  auto evs = posted();
  ASSERT_EQ(evs.size(), 2u);
  // Strictly greater, even when both calls fall in the same second: the second set dates itself
  // after the version it read back.
  EXPECT_GT(evs[1]["created_at"].get<std::uint64_t>(), evs[0]["created_at"].get<std::uint64_t>());
  // The id is a hash that covers created_at, so the later date alone is enough to make it differ.
  EXPECT_NE(evs[0]["id"], evs[1]["id"]);
  EXPECT_EQ(evs[1]["tags"], evs[0]["tags"]);  // published_at carried, nothing else changed
  auto kept = relay.stored();
  // Both versions share kind, author and d tag, so the relay holds one of them, and it must be the
  // later.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json::parse(kept[0])["id"], evs[1]["id"]);
}

TEST_F(NotesTest, GetByNameAcrossAuthors) {
  // A second author with the same slug. Their note is newer and has no title, which exercises both
  // the ordering and the "(untitled)" text below.
  const auto other = tw_test::seeded_keys(42);
  auto mine = seed_note(agent, "shared", {{"title", "Mine"}}, 1000, "mine\n");
  auto theirs = seed_note(other, "shared", {}, 2000, "theirs");

  // With neither --author nor --latest, two matches are an error that lists the candidates newest
  // first: 2000, then 1000.
  auto amb = tw({"notes", "get", "--name", "shared"});
  expect_error(amb, 1,
               "note name \"shared\" is ambiguous; pass --author <pubkey> or --latest\n  " + other.pubkey +
                   " 2000 (untitled)\n  " + agent.pubkey + " 1000 Mine\n");
  // The lookup by bare name carries no authors and asks for up to 50 events, because it needs more
  // than one match to notice the ambiguity.
  EXPECT_EQ(filters().front(), json::parse(R"({"kinds":[30023],"#d":["shared"],"limit":50})"));

  // --latest picks the note dated 2000. Its body "theirs" has no final line feed, so
  // --content-only adds one.
  auto latest = tw({"notes", "get", "--name", "shared", "--latest", "--content-only"});
  ASSERT_EQ(latest.code, 0) << latest.err;
  EXPECT_EQ(latest.out, "theirs\n");

  auto me = tw({"notes", "get", "--name", "shared", "--author", "me"});
  ASSERT_EQ(me.code, 0) << me.err;
  json j = json::parse(me.out);
  EXPECT_EQ(j["id"], mine.id);
  EXPECT_EQ(j["title"], "Mine");
  EXPECT_EQ(j["naddr"], naddr(agent.pubkey, "shared"));
  EXPECT_EQ(j["coordinate"], "30023:" + agent.pubkey + ":shared");
  // `updated_at` is the event's created_at; a note without a published_at tag still has it.
  EXPECT_EQ(j["updated_at"], 1000);
  // Parsing would hide the layout, so the raw text is checked for the two-space indent and for id
  // as the first key.
  EXPECT_TRUE(me.out.starts_with("{\n  \"id\": \"")) << me.out;

  // Versions of one author's note also count; equal created_at: relay order.
  auto v1 = tw_test::make_event(other, 30023, "first", {{"d", "tie"}, {"title", "A"}}, 500);
  // Same author, slug and second as v1, so created_at cannot decide between them. Neither event is
  // seeded; they reach the command through the scripted answer.
  auto v2 = tw_test::make_event(other, 30023, "second", {{"d", "tie"}, {"title", "B"}}, 500);
  script_query(30023, {v1, v2});
  auto tie = tw({"notes", "get", "--name", "tie", "--latest", "--content-only"});
  ASSERT_EQ(tie.code, 0) << tie.err;
  EXPECT_EQ(tie.out, "first\n");
  // The same two events the other way round: now B is listed first, which shows that a tie is
  // settled by the order of the answer and not by title or id.
  script_query(30023, {v2, v1});
  auto tie2 = tw({"notes", "get", "--name", "tie", "--content-only"});
  expect_error(tie2, 1,
               "note name \"tie\" is ambiguous; pass --author <pubkey> or --latest\n  " + other.pubkey + " 500 B\n  " +
                   other.pubkey + " 500 A\n");

  auto none = tw({"notes", "get", "--name", "nothing"});
  expect_error(none, 1, "note not found: nothing");
  // With an author given, the message names author and slug together; without one, the slug alone.
  auto none_by = tw({"notes", "get", "--name", "nothing", "--author", other.pubkey});
  expect_error(none_by, 1, "note not found: " + other.pubkey + "/nothing");
  (void)theirs;
}

TEST_F(NotesTest, GetByAddress) {
  // `set` would refuse this slug for its capitals. Notes written by other clients may still have
  // such identifiers, and an address must reach them.
  auto e = seed_note(agent, "Up.Case", {{"title", "T"}}, 1000, "body");
  for (const std::string& addr : {naddr(agent.pubkey, "Up.Case"), "30023:" + agent.pubkey + ":Up.Case"}) {
    relay.clear_logs();
    auto r = tw({"notes", "get", "--naddr", addr});
    ASSERT_EQ(r.code, 0) << addr << ": " << r.err;
    EXPECT_EQ(json::parse(r.out)["id"], e.id);
    // An address fixes author and identifier, so one result is enough, and the identifier keeps
    // its case in the filter.
    EXPECT_EQ(filters().front(), json::parse(R"({"kinds":[30023],"authors":[")" + agent.pubkey +
                                             R"("],"#d":["Up.Case"],"limit":1})"));
  }
  relay.clear_logs();
  auto kind = tw({"notes", "get", "--naddr", "30617:" + agent.pubkey + ":repo"});
  expect_error(kind, 1, "coordinate kind is 30617, expected 30023");
  // The kind is read from the address itself, so a coordinate of another kind is refused without
  // asking the relay.
  EXPECT_TRUE(relay.requests().empty());

  auto missing = tw({"notes", "get", "--naddr", "30023:" + agent.pubkey + ":gone"});
  expect_error(missing, 1, "note not found: 30023:" + agent.pubkey + ":gone");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Where several rules are broken, the order of the checks shows: --naddr with both --author and
  // --latest reports --author.
  const std::vector<Case> cases = {
      {{}, "exactly one of --naddr or --name is required"},
      {{"--naddr", "x", "--name", "y"}, "exactly one of --naddr or --name is required"},
      {{"--naddr", "x", "--author", "me", "--latest"},
       "--author only applies with --name; --naddr already identifies the author"},
      {{"--naddr", "x", "--latest"}, "--latest only applies with --name; --naddr already identifies one note"},
      {{"--name", "y", "--author", "me", "--latest"}, "--latest and --author are mutually exclusive"},
      {{"--name", "Y"}, "slug contains invalid character 'Y'; allowed: a-z 0-9 - _ ."},
  };
  // The failed lookup just above left a request in the log. It is emptied so that the check after
  // the loop covers the refused calls alone.
  relay.clear_logs();
  for (const auto& c : cases) {
    std::vector<std::string> args{"notes", "get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_error(tw(args), 1, c.message);
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(NotesTest, ContentOnlyEndsWithOneLineFeed) {
  struct Case {
    std::string body, printed;
  };
  // A line feed is added when the body does not already end with one, and nothing is trimmed:
  // "two\n\n" keeps both, and an empty body prints as a single line feed.
  const std::vector<Case> cases = {
      {"no newline", "no newline\n"},
      {"ends\n", "ends\n"},
      {"two\n\n", "two\n\n"},
      {"", "\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a slug of its own, so the notes do not replace one another at the same
    // created_at.
    const std::string slug = "c" + std::to_string(i);
    seed_note(agent, slug, {{"title", "T"}}, 1000, cases[i].body);
    auto r = tw({"notes", "get", "--name", slug, "--content-only"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, cases[i].printed) << i;
  }
}

TEST_F(NotesTest, ListLimitsAuthorsAndTags) {
  // Arguments and the one filter they must produce. Comparing parsed JSON leaves key order out of
  // it.
  struct Case {
    std::vector<std::string> args;
    json filter;
  };
  // A limit above 200 is lowered to 200 (500 becomes 200), while 0 is sent as 0 and not read as
  // the default of 50. With no --author the agent's own notes are listed, and "all" drops the
  // authors field altogether.
  const std::vector<Case> cases = {
      {{}, {{"kinds", {30023}}, {"limit", 50}, {"authors", {agent.pubkey}}}},
      {{"--limit", "0"}, {{"kinds", {30023}}, {"limit", 0}, {"authors", {agent.pubkey}}}},
      {{"--limit", "500"}, {{"kinds", {30023}}, {"limit", 200}, {"authors", {agent.pubkey}}}},
      {{"--limit", "200", "--author", "all", "--tag", "ops"}, {{"kinds", {30023}}, {"limit", 200}, {"#t", {"ops"}}}},
      {{"--author", owner.pubkey}, {{"kinds", {30023}}, {"limit", 50}, {"authors", {owner.pubkey}}}},
  };
  for (const auto& c : cases) {
    relay.clear_logs();
    std::vector<std::string> args{"notes", "ls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tw(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Nothing has been seeded yet, so an empty result must still print as a JSON array and exit
    // with 0.
    EXPECT_EQ(r.out, "[]\n");
    ASSERT_EQ(filters().size(), 1u);
    EXPECT_EQ(filters()[0], c.filter) << c.filter.dump();
  }

  relay.clear_logs();
  expect_error(tw({"notes", "ls", "--author", "all", "--tag", ""}), 1, "--tag cannot be empty");
  EXPECT_TRUE(relay.requests().empty());
  // Exit code and empty stdout are checked, not the wording of the message.
  auto negative = tw({"notes", "ls", "--limit", "-1"});
  EXPECT_EQ(negative.code, 1) << negative.err;
  EXPECT_EQ(negative.out, "");

  // Every event is one entry, newest first.
  seed_note(agent, "a", {{"title", "A"}}, 100);
  // The older note is stored first, so "b" ahead of "a" cannot come from the order of storing.
  seed_note(agent, "b", {{"title", "B"}}, 300);
  auto listed = tw({"notes", "ls"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  json list = json::parse(listed.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["slug"], "b");
  EXPECT_EQ(list[1]["slug"], "a");
  EXPECT_TRUE(listed.out.starts_with("[\n  {\n    \"id\": ")) << listed.out;

  // One event without a d tag fails the whole listing.
  script_query(30023, {tw_test::make_event(agent, 30023, "x", {{"d", "fine"}}, 5),
                       tw_test::make_event(agent, 30023, "x", {{"title", "no d"}}, 6)});
  // An event without a d tag is an error in what the relay returned, hence exit code 4, and the
  // readable note beside it is not printed.
  expect_error(tw({"notes", "ls"}), 4, "kind:30023 event is missing the required `d` tag");
}

TEST_F(NotesTest, DisplayNames) {
  const auto alice = tw_test::seeded_keys(51);
  const auto bob = tw_test::seeded_keys(52);
  // This profile has a "name" but no display_name, and the name then stands in for it. Together
  // with the next profile it makes two matches for "twin" below, whatever the case of the letters.
  const auto carol = tw_test::seeded_keys(53);
  relay.seed(tw_test::make_event(alice, 0, R"({"display_name":"alice","name":"al"})", {}, 10));
  // A null display_name is the empty name; "name" is not consulted.
  relay.seed(tw_test::make_event(bob, 0, R"({"display_name":null,"name":"alice"})", {}, 10));
  relay.seed(tw_test::make_event(carol, 0, R"({"name":"Twin"})", {}, 10));
  relay.seed(tw_test::make_event(tw_test::seeded_keys(54), 0, R"({"display_name":"twin"})", {}, 10));

  // Matching ignores case, so "ALICE" finds display_name "alice". Bob's "name" is also "alice"; if
  // it counted, this would fail with two matches.
  auto r = tw({"notes", "ls", "--author", "ALICE"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two lookups: profiles first, then notes by the key found. The search text goes out as typed,
  // so the case folding happens on the results.
  ASSERT_EQ(filters().size(), 2u);
  EXPECT_EQ(filters()[0], json::parse(R"({"kinds":[0],"search":"ALICE","limit":100})"));
  EXPECT_EQ(filters()[1]["authors"], json::array({alice.pubkey}));

  expect_error(tw({"notes", "ls", "--author", "twin"}), 1,
               "2 users match display_name \"twin\"; disambiguate with --author <hex-pubkey>");
  expect_error(tw({"notes", "ls", "--author", "nobody"}), 1,
               "no user found with display_name \"nobody\"; pass a 64-hex pubkey or \"me\"");
  // "me" in capitals is a display name.
  expect_error(tw({"notes", "get", "--name", "x", "--author", "ME"}), 1,
               "no user found with display_name \"ME\"; pass a 64-hex pubkey or \"me\"");
  // 64 hex characters that are no key.
  const std::string not_a_key(64, 'f');
  // The value is larger than the field prime of secp256k1, so it cannot be a public key. It has
  // the shape of one, though, so it is refused as a bad key and not searched for as a display
  // name.
  auto bad = tw({"notes", "ls", "--author", not_a_key});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.error()["message"].get<std::string>().starts_with("invalid pubkey: ")) << bad.err;
}

TEST_F(NotesTest, RmDeletesTheCoordinateOnly) {
  // rm looks the note up first; with nothing stored it refuses and sends no deletion.
  auto none = tw({"notes", "rm", "--name", "never"});
  expect_error(none, 1, "no note \"never\" found for you (" + agent.pubkey + "); nothing to delete");
  EXPECT_TRUE(posted().empty());

  seed_note(agent, "gone", {{"title", "G"}}, 1000);
  auto r = tw({"notes", "rm", "--name", "gone"});
  ASSERT_EQ(r.code, 0) << r.err;
  json ev = posted_event();
  EXPECT_EQ(ev["kind"], 5);
  EXPECT_EQ(ev["content"], "");
  // A single a tag and no e tag: the deletion addresses the note by coordinate and not by the id
  // of one version.
  EXPECT_EQ(ev["tags"], json::array({json::array({"a", "30023:" + agent.pubkey + ":gone"})}));
  // Two lines: the coordinate removed, then the id of the deletion event, which is not the id of
  // the note.
  EXPECT_EQ(r.out, "deleted    30023:" + agent.pubkey + ":gone\ndeletion   " + ev["id"].get<std::string>() + "\n");

  // A duplicate answer is success; a refusal is not.
  seed_note(agent, "again", {{"title", "A"}}, 1000);
  relay.add_fault({.method = "POST", .path = "/events", .accepted = true, .message = "duplicate"});
  auto dup = tw({"notes", "rm", "--name", "again"});
  EXPECT_EQ(dup.code, 0) << dup.err;
  seed_note(agent, "kept", {{"title", "K"}}, 1000);
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "no"});
  // The relay's own reason is passed on after a fixed prefix, with exit code 4 as for a rejected
  // set.
  expect_error(tw({"notes", "rm", "--name", "kept"}), 4, "relay rejected deletion: no");
}

}  // namespace
