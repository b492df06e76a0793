// `tw social` and `tw moderation` run as a process against the loopback
// relay: the requests that reach it byte for byte, what is printed and the
// exit codes; and how every family's replaceable writes end when they lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "../test_util.hpp"
#include "../tw_process_fixture.hpp"

namespace {

using nlohmann::json;

using tw_cli_test::upper;

// The wall clock in whole seconds since the epoch, cut off rather than rounded, the unit of an
// event's `created_at` and of an expiration tag. It has to be the system clock: a steady clock has
// no fixed epoch, so its values could not be compared with the times that the `tw` process writes.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The inherited fixture supplies `relay`, the keys and `tw()`; this class adds two views of the
// relay's log. Both show what has gathered since the last `relay.clear_logs()`, so a test that
// runs several commands clears the log before the command whose requests it wants to count.
class CommunityProcessTest : public tw_test::TwProcessTest {
 protected:
  // Targets of the signed GETs that reached the relay.
  std::vector<std::string> get_targets() const {
    // The targets keep the order of the log and include the query string. Comparing them with a
    // one-element vector therefore checks the path, the parameters and that no second GET was
    // sent.
    std::vector<std::string> out;
    for (const auto& r : relay.requests())
      if (r.method == "GET") out.push_back(r.target);
    return out;
  }
  std::size_t event_posts() const { return posted().size(); }

  // Made of hex letters, so `upper(hex_a)` differs from it. An id of digits would look the same in
  // both cases and could not show that `tw` lower-cases its input.
  std::string hex_a = std::string(64, 'a');
  std::string hex_b = std::string(64, 'b');
};

// Runs the social read commands on an empty store and compares the body of the one request with a
// literal text. Comparing text instead of parsed JSON also pins the key order (`#d` before
// `authors`, `before_id` before `kinds`), the lack of spaces and the array around the filter.
TEST_F(CommunityProcessTest, SocialReadFilters) {
  std::string pk = tw_test::seeded_keys(70).pubkey;
  struct Case {
    std::vector<std::string> args;
    std::string filter;  // the one filter sent, as the relay read it
  };
  // For `notes` the limit is 50 when left out, 500 is cut to 100, and 0 stays 0 instead of turning
  // into the default. `--before` is sent as `until`, while `--before-id` goes out even without it.
  // `contacts` asks for one event and `list` for ten, numbers that do not come from the command
  // line.
  std::vector<Case> cases = {
      {{"notes", "--pubkey", pk, "--limit", "500"}, R"({"authors":[")" + pk + R"("],"kinds":[1],"limit":100})"},
      {{"notes", "--pubkey", pk, "--limit", "0"}, R"({"authors":[")" + pk + R"("],"kinds":[1],"limit":0})"},
      {{"notes", "--pubkey", upper(pk)}, R"({"authors":[")" + pk + R"("],"kinds":[1],"limit":50})"},
      {{"notes", "--pubkey", pk, "--before", "1700000000", "--before-id", upper(hex_a)},
       R"({"authors":[")" + pk + R"("],"before_id":")" + hex_a + R"(","kinds":[1],"limit":50,"until":1700000000})"},
      {{"notes", "--pubkey", pk, "--before-id", hex_a},
       R"({"authors":[")" + pk + R"("],"before_id":")" + hex_a + R"(","kinds":[1],"limit":50})"},
      {{"event", "--event", upper(hex_b)}, R"({"ids":[")" + hex_b + R"("]})"},
      {{"contacts", "--pubkey", pk}, R"({"authors":[")" + pk + R"("],"kinds":[3],"limit":1})"},
      {{"list", "--pubkey", pk, "--kind", "30003"}, R"({"authors":[")" + pk + R"("],"kinds":[30003],"limit":10})"},
      {{"list", "--pubkey", pk, "--kind", "30000", "--d-tag", "friends"},
       R"({"#d":["friends"],"authors":[")" + pk + R"("],"kinds":[30000],"limit":10})"},
      {{"list", "--pubkey", pk, "--kind", "10002"}, R"({"authors":[")" + pk + R"("],"kinds":[10002],"limit":10})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.filter);
    // Without this the log would still hold the previous case's request, and the count of 1 below
    // would fail from the second case on.
    relay.clear_logs();
    auto args = c.args;
    args.insert(args.begin(), "social");
    auto r = tw(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Finding nothing is no failure: the empty array is printed with a line end and the exit code
    // stays 0.
    EXPECT_EQ(r.out, "[]\n");
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "[" + c.filter + "]");
  }
}

TEST_F(CommunityProcessTest, SocialReadsPrintTheAnswerAsReceived) {
  auto note = tw_test::make_event(tw_test::seeded_keys(71), 1, "hello", {}, 1700000000);
  relay.seed(note);
  auto r = tw({"social", "event", "--event", note.id});
  ASSERT_EQ(r.code, 0) << r.err;
  auto answer = json::parse(r.out);
  // Asserted before the element is read, because `answer[0]` on an empty, non-const JSON array
  // would append a null instead of failing.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["id"], note.id);
}

// Bad input has to be found before the first request, so each case must end in an error with the
// relay's log still empty.
TEST_F(CommunityProcessTest, SocialRefusalsSendNothing) {
  std::string pk = tw_test::seeded_keys(70).pubkey;
  struct Case {
    std::vector<std::string> args;
    // 1 when the parser or a check of the command refuses the input. 4 is expected once, for the
    // contact pubkey `ab`: it passes the reading of the JSON, which looks at shapes, and is
    // refused when the event is built.
    int code;
    std::string message;  // empty: a parser error
  };
  // Columns count from 1 and name the character where reading stops. In `[{"petname":"x"}]` the
  // lack of a pubkey is known at the closing brace, column 16. The first pubkey value fills
  // columns 12 to 77, so the repeated key ends at column 86. `[[]]` closes its entry at column 3,
  // and a wrong outermost type is reported as column 0. Kind 70000 gets the list of supported
  // kinds from `list`, but is already a parser error for `set-list`.
  std::vector<Case> cases = {
      {{"event", "--event", hex_a.substr(1)}, 1, "must be a 64-character hex string: " + hex_a.substr(1)},
      {{"notes", "--pubkey", pk, "--before-id", "xyz"}, 1, "must be a 64-character hex string: xyz"},
      {{"list", "--pubkey", pk, "--kind", "70000"}, 1,
       "unsupported social list kind 70000; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003"},
      {{"list", "--pubkey", pk, "--kind", "10002", "--d-tag", "x"}, 1, "kind 10002 is not parameterized; omit --d-tag"},
      {{"set-list", "--kind", "70000", "--tags", "[]"}, 1, ""},
      {{"set-list", "--kind", "1", "--tags", "[]"}, 1,
       "unsupported social list kind 1; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003"},
      {{"set-list", "--kind", "30000", "--tags", R"([["p",")" + pk + R"("]])"}, 1,
       "kind 30000 is parameterized replaceable and requires a d tag"},
      {{"set-list", "--kind", "10000", "--tags", "[[]]"}, 1, "invalid tag []: Empty tag"},
      {{"set-list", "--kind", "10000", "--tags", R"({"p":"x"})"}, 1,
       "invalid tags JSON: invalid type: map, expected a sequence at line 1 column 0"},
      {{"set-contacts", "--contacts", R"([{"petname":"x"}])"}, 1,
       "invalid contacts JSON: missing field `pubkey` at line 1 column 16"},
      {{"set-contacts", "--contacts", R"([{"pubkey":")" + pk + R"(","pubkey":")" + pk + R"("}])"}, 1,
       "invalid contacts JSON: duplicate field `pubkey` at line 1 column 86"},
      {{"set-contacts", "--contacts", "[[]]"}, 1,
       "invalid contacts JSON: invalid length 0, expected 1 to 3 elements at line 1 column 3"},
      {{"set-contacts", "--contacts", R"([["ab"]])"}, 4,
       "build error: invalid input: contact pubkey must be exactly 64 hex chars, got len=2"},
      {{"publish", "--content", "hi", "--reply-to", "note1xyz"}, 1, "must be a 64-character hex string: note1xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    relay.clear_logs();
    auto args = c.args;
    args.insert(args.begin(), "social");
    auto r = tw(args);
    // For parser errors the wording is left open: exit code 1 and an empty stdout are enough. The
    // other cases compare the exact message.
    if (c.message.empty()) {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      expect_error(r, c.code, c.message);
    }
    EXPECT_TRUE(relay.requests().empty());
  }
}

TEST_F(CommunityProcessTest, SocialWrites) {
  // Giving `att.json` to a run makes `tw` append `att.tag` to the event, so the expected tags end
  // with it. The runs below without it expect no such tag.
  auto att = tw_test::make_attestation(owner, agent, "");
  // A note answering an event: the id lower-cased in the e tag.
  auto r = tw({"social", "publish", "--content", "gm", "--reply-to", upper(hex_a)}, att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  auto event = posted_event();
  EXPECT_EQ(event["kind"], 1);
  EXPECT_EQ(event["content"], "gm");
  EXPECT_EQ(event["tags"], json::array({json::array({"e", hex_a, "", "reply"}), att.tag}));
  // The event id is taken from the posted event because it differs from run to run. The line end
  // is a literal of its own, since a raw string would keep the backslash and the n as two
  // characters.
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + event["id"].get<std::string>() + R"(","message":""})" "\n");

  // Contacts in both forms; one key in two cases keeps its first entry.
  relay.clear_logs();
  // Four entries become three tags. The third is `hex_a` in upper case, so it is dropped together
  // with its petname `dup`, and the first entry's relay and petname stay. An absent or null field
  // becomes an empty string, which gives each `p` tag four elements, and the unknown key `extra`
  // is ignored.
  std::string contacts = R"([{"pubkey":")" + hex_a + R"(","relay_url":"wss://r","petname":"al","extra":1},)" +
                         R"([")" + hex_b + R"("],[")" + upper(hex_a) + R"(",null,"dup"],[")" +
                         std::string(64, 'c') + R"(","wss://c"]])";
  r = tw({"social", "set-contacts", "--contacts", contacts}, att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  event = posted_event();
  EXPECT_EQ(event["kind"], 3);
  EXPECT_EQ(event["tags"], json::array({json::array({"p", hex_a, "wss://r", "al"}), json::array({"p", hex_b, "", ""}),
                                        json::array({"p", std::string(64, 'c'), "wss://c", ""}), att.tag}));

  // An empty list clears the contacts. (A second list within the same
  // second could tie with the first and lose: start from an empty store.)
  relay.clear_logs();
  relay.clear_store();
  // No attestation is passed here, so no auth tag is appended and the expected tag list is really
  // empty.
  ASSERT_EQ(tw({"social", "set-contacts", "--contacts", "[]"}).code, 0);
  EXPECT_EQ(posted_event()["tags"], json::array());

  // A set with only ["d"] passes; the answer is printed as the relay wrote it.
  relay.clear_logs();
  r = tw({"social", "set-list", "--kind", "30000", "--tags", R"([["d"],["p",")" + hex_a + R"("],["p",")" + hex_a + R"("]])"});
  ASSERT_EQ(r.code, 0) << r.err;
  event = posted_event();
  EXPECT_EQ(event["kind"], 30000);
  EXPECT_EQ(event["content"], "");
  // Unlike `set-contacts`, `set-list` sends the tags as they were given: the repeated `p` tag
  // stays twice. Leaving out `--content` gives an empty content.
  EXPECT_EQ(event["tags"], json::array({json::array({"d"}), json::array({"p", hex_a}), json::array({"p", hex_a})}));
  EXPECT_EQ(json::parse(r.out)["accepted"], true);

  // A refusal: the raw answer first, then the error.
  relay.clear_logs();
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: no"});
  r = tw({"social", "set-list", "--kind", "10000", "--tags", "[]", "--content", "c"});
  EXPECT_EQ(r.code, 4);
  // Both streams are filled on a refusal. Stdout must still parse as the relay's JSON answer,
  // while the error is built from that answer's message.
  EXPECT_EQ(json::parse(r.out)["message"], "blocked: no");
  EXPECT_EQ(r.error()["message"], "relay rejected event: blocked: no");

  relay.clear_logs();
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: no"});
  r = tw({"social", "publish", "--content", "x"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.error()["message"], "relay rejected event: blocked: no");
}

// Lists far above the 128 KiB that one argument may hold come in on stdin
// ("-"): a contact list up to its cap of 10,000 entries, and a set's tags.
TEST_F(CommunityProcessTest, SocialListsReadFromStdin) {
  // Turns `i + 1` into 64 zero-padded hex digits, so index 9 ends in `0a`. Adding 1 avoids the
  // all-zero key, and distinct indexes give distinct keys, so no contact is dropped as a repeat.
  // The buffer holds the 64 digits and the terminating NUL.
  auto key = [](std::size_t i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064zx", i + 1);
    return std::string(buf);
  };
  // `n` contacts in both forms, some keys upper-case, and the tags they make.
  auto contacts = [&](std::size_t n) {
    // `first` is the JSON given to `tw`, `second` the tags expected from it, built side by side in
    // the same order. The remainder of `i` by 3 picks the form: object, array with a relay, or
    // array with the pubkey alone.
    std::pair<json, json> out{json::array(), json::array()};
    for (std::size_t i = 0; i < n; ++i) {
      const std::string k = key(i), relay_url = "wss://r" + std::to_string(i % 7), petname = "p" + std::to_string(i);
      if (i % 3 == 0) {
        // nlohmann::json reads a braced list as an object when its elements are all pairs that
        // start with a string, and as an array otherwise. That is why this branch gives the object
        // form and the two below give arrays of strings.
        out.first.push_back({{"pubkey", k}, {"relay_url", relay_url}, {"petname", petname}});
        out.second.push_back({"p", k, relay_url, petname});
      } else if (i % 3 == 1) {
        // The input is upper-case while the expected tag keeps the lower-case `k`, so this third
        // of the contacts checks the lower-casing. It shows from index 9 on, where the keys begin
        // to contain letters.
        out.first.push_back({upper(k), relay_url});
        out.second.push_back({"p", k, relay_url, ""});
      } else {
        out.first.push_back({k});
        out.second.push_back({"p", k, "", ""});
      }
    }
    return out;
  };
  // Each tag of the one stored event of `kind` against the expected ones.
  auto expect_stored_tags = [&](int kind, const json& expected) {
    std::vector<json> found;
    for (const auto& e : relay.stored())
      if (json::parse(e)["kind"] == kind) found.push_back(json::parse(e));
    // The size checks come before the loop so that its indexes stay in range. Comparing tag by tag
    // makes a failure name one position instead of printing thousands of tags. An ASSERT inside a
    // lambda leaves the lambda, not the test that called it.
    ASSERT_EQ(found.size(), 1u);
    const json& tags = found[0]["tags"];
    ASSERT_EQ(tags.size(), expected.size());
    for (std::size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], expected[i]) << "tag " << i;
  };

  auto [full, full_tags] = contacts(10000);
  const std::string full_text = full.dump();
  // Guards the purpose of the test: a text that fitted into one argument would prove nothing about
  // stdin. The shortest entry takes 69 bytes with its comma, so 10,000 of them are far above the
  // 131,072 bytes compared here.
  ASSERT_GT(full_text.size(), std::size_t{128} << 10);
  auto r = tw({"social", "set-contacts", "--contacts", "-"}, std::nullopt, {}, full_text);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["accepted"], true);
  expect_stored_tags(3, full_tags);

  relay.clear_logs();
  // One entry above the cap. The list is read completely, as the count in the message shows, and
  // refused while the event is built, hence exit code 4 and no request.
  auto over = contacts(10001).first;
  expect_error(tw({"social", "set-contacts", "--contacts", "-"}, std::nullopt, {}, over.dump()), 4,
               "build error: invalid input: contact list exceeds maximum of 10000 contacts (got 10001)");
  EXPECT_TRUE(relay.requests().empty());

  relay.clear_logs();
  // Starting from an array matters: `push_back({"p", key(i)})` on a JSON object would add a member
  // named `p` instead of a two-element tag. With 73 bytes for each `p` tag and its comma, 5000 of
  // them come to about 365,000 bytes.
  json tags = json::array({json::array({"d", "friends"})});
  for (std::size_t i = 0; i < 5000; ++i) tags.push_back({"p", key(i)});
  ASSERT_GT(tags.dump().size(), std::size_t{128} << 10);
  r = tw({"social", "set-list", "--kind", "30000", "--tags", "-"}, std::nullopt, {}, tags.dump());
  ASSERT_EQ(r.code, 0) << r.err;
  expect_stored_tags(30000, tags);
}

// Every `tw` write of a replaceable or addressable event whose answer is
// printed: an accepted answer the relay calls a duplicate, for a version it
// did not store, means that a stored version won and this write is lost, so
// it is a conflict (exit 5, nothing on stdout), never a success; a write
// confirmed by reading back names the version kept, never its own.
TEST_F(CommunityProcessTest, ReplaceableWritesThatLostAreConflicts) {
  const std::string channel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string workflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  const std::string yaml =
      "name: Hook\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
  // Gives `workflows update` a stored definition to work on, under the agent's key and with the
  // `d` and `h` tags that match the workflow and channel arguments below.
  relay.seed(tw_test::make_event(agent, 30620, yaml, {{"d", workflow}, {"h", channel}}));
  struct Case {
    std::vector<std::string> args;
    int kind;
    // The text after `conflict: `. For a write with `names_kept` the message goes on with the
    // version that the relay keeps.
    std::string conflict;
    bool names_kept = false;  // a write confirmed by reading back names the version kept
  } cases[] = {
      {{"users", "set-profile", "--about", "A"}, 0, "profile changed concurrently; retry", true},
      {{"users", "set-status", "--text", "busy"}, 30315, "status changed concurrently; retry"},
      {{"social", "set-contacts", "--contacts", "[]"}, 3, "contact list changed concurrently; retry"},
      {{"social", "set-list", "--kind", "10000", "--tags", "[]"}, 10000, "list changed concurrently; retry"},
      {{"social", "set-list", "--kind", "30003", "--tags", R"([["d","x"]])"}, 30003, "list changed concurrently; retry"},
      {{"channels", "set-add-policy", "--policy", "nobody"}, 10100, "add policy changed concurrently; retry"},
      {{"emoji", "set", "--shortcode", "z", "--url", "https://me/z"}, 30030, "emoji set changed concurrently; retry", true},
      {{"workflows", "create", "--channel", channel, "--yaml", yaml}, 30620, "workflow changed concurrently; retry"},
      {{"workflows", "update", "--channel", channel, "--workflow", workflow, "--yaml", yaml}, 30620,
       "workflow changed concurrently; retry", true},
      {{"repos", "create", "--id", "alpha"}, 30617,
       "repository changed concurrently; fetch the latest rules and retry", true},
  };
  for (const auto& c : cases) {
    // The duplicate answer comes as the bare word or as the word with a colon and an explanation.
    // Both have to be recognised, although `accepted` is true in both.
    for (std::string message : {"duplicate", "duplicate: a newer version is stored"}) {
      SCOPED_TRACE(testing::PrintToString(c.args) + " answered " + message);
      relay.clear_logs();
      // Answered without storing the version.
      relay.add_fault({.method = "POST", .path = "/events", .status = 200,
                       .body = json({{"accepted", true}, {"event_id", ""}, {"message", message}}).dump()});
      auto r = tw(c.args);
      // The write was really sent, so the conflict comes from the answer and not from a check made
      // beforehand.
      EXPECT_EQ(posted_event()["kind"], c.kind);
      EXPECT_EQ(r.code, 5) << r.err;
      EXPECT_EQ(r.out, "");
      const std::string text = r.error()["message"];
      if (c.names_kept) {
        EXPECT_TRUE(text.starts_with("conflict: " + c.conflict + " (the relay keeps ")) << text;
        // The event just posted was not stored, so its id in the message would point the user to a
        // version that the relay does not have.
        EXPECT_EQ(text.find(posted_event()["id"].get<std::string>()), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, "conflict: " + c.conflict);
      }
    }
    // Only that word is the relay's duplicate answer.
    SCOPED_TRACE(testing::PrintToString(c.args));
    relay.clear_logs();
    // This message begins with the same nine letters, `duplicate`, but goes on with another one. A
    // test for the mere prefix would report a conflict here, while the expected result is success
    // with the answer printed.
    relay.add_fault({.method = "POST", .path = "/events", .accepted = true, .message = "duplicated elsewhere"});
    auto r = tw(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("duplicated elsewhere"), std::string::npos) << r.out;
  }
}

// Every write that reads the stored record and replaces it (a merge, an
// edit) is dated one second after that record when the clock has not moved
// past it: the previous write in this same second, or one from a device
// whose clock runs ahead. Dated by the clock alone it would tie with the
// stored version or be older, and lose. The relay must keep the new one.
TEST_F(CommunityProcessTest, WritesThatReadTheStoredRecordAreDatedAfterIt) {
  // 30 seconds ahead of the clock, so that the clock is still behind the record when the command
  // runs. If the clock reads N, the record is dated N + 30 and the new version must be dated N +
  // 31; a version dated by the clock would lose.
  const auto stored_at = static_cast<std::uint64_t>(now_seconds()) + 30;
  const std::string channel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string workflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  const std::string yaml =
      "name: Hook\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
  // The record that the emoji commands read and replace. It already holds `cat`, which gives
  // `emoji rm` an entry to remove.
  const nostr::Tags emoji_set{{"d", "tw:custom-emoji"}, {"emoji", "cat", "https://me/cat"}};
  struct Case {
    std::vector<std::string> args;
    int kind;
    std::string content;
    nostr::Tags tags;  // of the stored record
    std::optional<std::string> stdin_text;
  } cases[] = {
      {{"emoji", "set", "--shortcode", "z", "--url", "https://me/z"}, 30030, "", emoji_set, {}},
      {{"emoji", "rm", "--shortcode", "cat"}, 30030, "", emoji_set, {}},
      {{"emoji", "import"}, 30030, "", emoji_set, R"({"emojis":[{"shortcode":"new","url":"https://in/new"}]})"},
      {{"users", "set-profile", "--about", "A"}, 0, R"({"name":"N"})", {}, {}},
      {{"notes", "set", "--name", "guide", "--content", "new body"}, 30023, "old body", {{"d", "guide"}, {"title", "G"}},
       {}},
      {{"workflows", "update", "--channel", channel, "--workflow", workflow, "--yaml", yaml}, 30620, yaml,
       {{"d", workflow}, {"h", channel}}, {}},
      {{"projects", "update", "p", "--name", "P"}, 30621, "", {{"d", "p"}}, {}},
      {{"repos", "create", "--id", "alpha"}, 30617, "", {{"d", "alpha"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The check below wants exactly one stored event, so what the previous case left behind has to
    // go first.
    relay.clear_store();
    relay.clear_logs();
    // Signed with the agent's key because a replaceable event is identified by author, kind and,
    // for the addressable kinds, the `d` tag. Under another key the new version would stand beside
    // this record instead of replacing it.
    relay.seed(tw_test::make_event(agent, static_cast<std::uint16_t>(c.kind), c.content, c.tags, stored_at));
    auto r = tw(c.args, std::nullopt, {}, c.stdin_text);
    EXPECT_EQ(r.code, 0) << r.err;
    const json written = posted_event();
    EXPECT_EQ(written["kind"], c.kind);
    EXPECT_EQ(written["created_at"], stored_at + 1);
    auto kept = relay.stored();
    // A single event with the id of the new one proves both halves: the seeded version is gone and
    // the written one was kept.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(json::parse(kept[0])["id"], written["id"]);
  }
}

TEST_F(CommunityProcessTest, SocialAuthTagsAreCounted) {
  auto att = tw_test::make_attestation(owner, agent, "");
  // The attestation adds one auth tag and the caller's `["auth","x"]` is a second, so the count is
  // 2. The event is refused while it is built, with exit code 4 and before anything is sent.
  expect_error(tw({"social", "set-list", "--kind", "10000", "--tags", R"([["auth","x"]])"}, att.json), 4,
               "event has 2 auth tags: expected 1; callers must not add auth tags manually");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(CommunityProcessTest, ModerationReads) {
  // The space inside `[ ]` is deliberate bait: a program that parsed and reprinted the answer
  // would lose it. The output below has to keep it and add just a line end.
  relay.set_resource("/moderation", R"({"rows":[ ]})");
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  // `limit` defaults to 50 and comes before `status`, whatever the order of the options. Its value
  // is passed on without a range check, as -1 shows, unlike the limit of `social notes`. The `&`
  // in a status is escaped as `%26`, since it would otherwise start a new parameter.
  std::vector<Case> cases = {
      {{"reports"}, "/moderation/reports?limit=50"},
      {{"reports", "--status", "open", "--limit", "20"}, "/moderation/reports?limit=20&status=open"},
      {{"reports", "--status", "open&x"}, "/moderation/reports?limit=50&status=open%26x"},
      {{"audit", "--limit=-1"}, "/moderation/audit?limit=-1"},
      {{"audit"}, "/moderation/audit?limit=50"},
      {{"restricted"}, "/moderation/restricted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    relay.clear_logs();
    auto args = c.args;
    args.insert(args.begin(), "moderation");
    auto r = tw(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"rows\":[ ]}\n");
    EXPECT_EQ(get_targets(), std::vector<std::string>{c.target});
  }
}

TEST_F(CommunityProcessTest, ModerationWrites) {
  auto att = tw_test::make_attestation(owner, agent, "");
  auto r = tw({"moderation", "ban", "--pubkey", upper(hex_a), "--reason", "spam"}, att.json);
  ASSERT_EQ(r.code, 0) << r.err;
  auto event = posted_event();
  EXPECT_EQ(event["kind"], 9040);
  EXPECT_EQ(event["tags"], json::array({json::array({"p", hex_a}), json::array({"reason", "spam"}), att.tag}));
  EXPECT_EQ(r.out, R"({"accepted":true,"event_id":")" + event["id"].get<std::string>() + R"(","message":""})" "\n");

  relay.clear_logs();
  // The process reads its own clock somewhere between `before` and `after`. With `--expires-in
  // 3600` the expiry must therefore lie from `before + 3600` to `after + 3600`; comparing with a
  // single time would fail whenever a second passes during the run.
  std::int64_t before = now_seconds();
  ASSERT_EQ(tw({"moderation", "timeout", "--pubkey", hex_a, "--expires-in", "3600"}).code, 0);
  std::int64_t after = now_seconds();
  event = posted_event();
  EXPECT_EQ(event["kind"], 9042);
  // Two tags, since this run has no attestation. The count is asserted before the second tag is
  // read as the expiry.
  ASSERT_EQ(event["tags"].size(), 2u);
  EXPECT_EQ(event["tags"][0], json::array({"p", hex_a}));
  std::int64_t expiry = std::stoll(event["tags"][1][1].get<std::string>());
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, after + 3600);

  struct Case {
    std::vector<std::string> args;
    int kind;
    json tags;
  };
  // An `--expires-at` value is sent unchanged, as a decimal string, unlike the relative form
  // above. For `resolve` the tags keep the order report, status, action, and the report id is
  // lower-cased like a pubkey.
  std::vector<Case> cases = {
      {{"unban", "--pubkey", upper(hex_b)}, 9041, json::array({json::array({"p", hex_b})})},
      {{"untimeout", "--pubkey", hex_b}, 9043, json::array({json::array({"p", hex_b})})},
      {{"timeout", "--pubkey", hex_b, "--expires-at", "1800000000"}, 9042,
       json::array({json::array({"p", hex_b}), json::array({"expiration", "1800000000"})})},
      {{"resolve", "--report", upper(hex_a), "--status", "dismissed", "--action", "dismiss"}, 9044,
       json::array({json::array({"report", hex_a}), json::array({"status", "dismissed"}),
                    json::array({"action", "dismiss"})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    relay.clear_logs();
    auto args = c.args;
    args.insert(args.begin(), "moderation");
    r = tw(args);
    ASSERT_EQ(r.code, 0) << r.err;
    event = posted_event();
    EXPECT_EQ(event["kind"], c.kind);
    EXPECT_EQ(event["tags"], c.tags);
  }
}

TEST_F(CommunityProcessTest, ModerationRefusalsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: a parser error
  };
  // `timeout --pubkey xyz` lacks an expiry too, but the pubkey is what gets reported, so it is
  // checked first. The two expiry options exclude each other in the parser. The largest 64-bit
  // number of seconds added to the current time would overflow and gives the same range message as
  // -1. A status is compared with its letter case, so `Resolved` is refused.
  std::vector<Case> cases = {
      {{"timeout", "--pubkey", hex_a}, "timeout requires --expires-in or --expires-at"},
      {{"timeout", "--pubkey", "xyz"}, "must be a 64-character hex string: xyz"},
      {{"ban", "--pubkey", hex_a, "--expires-in", "1", "--expires-at", "2"}, ""},
      {{"timeout", "--pubkey", hex_a, "--expires-in", "1", "--expires-at", "2"}, ""},
      {{"ban", "--pubkey", hex_a, "--expires-at", "-1"}, "expiry must be a Unix time from 0 to 9223372036854775807"},
      {{"ban", "--pubkey", hex_a, "--expires-in", "9223372036854775807"},
       "expiry must be a Unix time from 0 to 9223372036854775807"},
      {{"resolve", "--report", hex_a, "--status", "Resolved", "--action", "ban"},
       "invalid resolution: invalid input: status must be resolved or dismissed (got: Resolved)"},
      {{"unban", "--pubkey", hex_a, "--reason", "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    relay.clear_logs();
    auto args = c.args;
    args.insert(args.begin(), "moderation");
    auto r = tw(args);
    if (c.message.empty()) {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      expect_error(r, 1, c.message);
    }
    EXPECT_TRUE(relay.requests().empty());
  }
  // Kept out of the table because the text after `invalid resolution: ` is left open here; the
  // prefix and the exit code are what this case pins down.
  auto r = tw({"moderation", "resolve", "--report", hex_a, "--status", "resolved", "--action", "mute"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.error()["message"].get<std::string>().find("invalid resolution: "), std::string::npos);
}

TEST_F(CommunityProcessTest, ModerationOutcomeUnknownIsNotRepeated) {
  // The fault is set for five requests, so repeated POSTs would meet the same 502 and show up in
  // the count. A 502 does not tell whether the command took effect, and a moderation command sent
  // twice could act twice, so one attempt has to be enough.
  relay.add_fault({.method = "POST", .path = "/events", .times = 5, .status = 502, .body = "bad gateway"});
  expect_error(tw({"moderation", "ban", "--pubkey", hex_a}), 2,
               "delivery unknown: moderation command (kind 9040) outcome unknown: HTTP 502");
  EXPECT_EQ(event_posts(), 1u);

  relay.clear_logs();
  // Four of the five 502 answers are still waiting at this point and would otherwise reach the
  // `unban` below.
  relay.clear_faults();
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "restricted: not an admin"});
  auto r = tw({"moderation", "unban", "--pubkey", hex_a});
  // An answer that says no is a known outcome, so this is exit code 4 with the answer printed, not
  // the exit code 2 of an unknown delivery.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(json::parse(r.out)["accepted"], false);
  EXPECT_EQ(r.error()["message"], "relay rejected event: restricted: not an admin");
}

TEST_F(CommunityProcessTest, EveryRequestOnTheWireIsAnAttemptAndStatusesCountFromHeaders) {
  // The whole program: a "rate-limited:" 429 keeps its connection alive and
  // the next POST is read and dropped unanswered (two POSTs, never a third
  // sent by the HTTP layer); answers cut short after their headers are
  // judged by their status.
  const std::string cut_text = R"({"error":"auth-required: who are you"})";
  // Builds an answer whose body ends early. It is set for three requests, so that a repeated
  // request would meet the same answer and be counted instead of reaching the store and
  // succeeding.
  auto cut = [&](std::string method, std::string path, unsigned status) {
    return tw_test::Fault{.method = std::move(method), .path = std::move(path), .times = 3, .status = status,
                          .body = cut_text, .cut_body = true};
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<tw_test::Fault> faults;
    std::string method, path;
    // How many requests with this method and path the relay must have seen in the whole run,
    // repeats by any layer included.
    std::size_t requests;
    int code;
    std::string message;  // the printed message, or its start when it ends in "..."
  };
  // In the first case the 429 is a clear no, so a second POST may follow; that one is dropped
  // unanswered, the outcome is unknown and the run stops after two. A 200 with a broken body
  // leaves the outcome open as well. For the 401 the status alone decides exit code 3, and nothing
  // follows the colon because the body was lost.
  const std::vector<Case> cases = {
      {"ban: 429 then a drop",
       {"moderation", "ban", "--pubkey", hex_a},
       {{.method = "POST", .path = "/events", .status = 429, .body = R"({"error":"rate-limited: retry in 0s"})"},
        {.method = "POST", .path = "/events", .drop = true}},
       "POST", "/events", 2, 2,
       "delivery unknown: moderation command (kind 9040) outcome unknown: error sending request..."},
      {"ban: 200 cut", {"moderation", "ban", "--pubkey", hex_a}, {cut("POST", "/events", 200)}, "POST", "/events", 1, 2,
       "delivery unknown: moderation command (kind 9040) outcome unknown: response body lost: ..."},
      {"audit: 401 cut", {"moderation", "audit"}, {cut("GET", "/moderation/audit", 401)}, "GET", "/moderation/audit", 1,
       3, "relay error 401: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case can leave faults unused: `cut` sets three and one request takes one. They must not
    // reach the next case.
    relay.clear_faults();
    relay.clear_logs();
    for (const auto& f : c.faults) relay.add_fault(f);
    auto r = tw(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    // With exceptions turned off, text that is no JSON gives a discarded value, which is no
    // object. The assertion then fails and shows the raw stderr instead of ending the test with an
    // exception.
    auto error = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << r.err;
    const std::string printed = error["message"];
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(printed.starts_with(c.message.substr(0, c.message.size() - 3))) << printed;
    } else {
      EXPECT_EQ(printed, c.message);
    }
    // Adds 1 for each request that matches both method and path. Requests to other paths do not
    // disturb the count.
    std::size_t seen = 0;
    for (const auto& q : relay.requests()) seen += q.method == c.method && q.path() == c.path;
    EXPECT_EQ(seen, c.requests);
  }
}

}  // namespace
