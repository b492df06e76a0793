// `tw messages send` and its lookups against the loopback fake relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "nostr/nip19.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/emoji_palette.hpp"
#include "tw_cli/commands/messages.hpp"
#include "tw_cli/commands/cli.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_core/mentions.hpp"

using nlohmann::json;
using tw_cli::CliError;
using tw_cli::client::TwClient;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace msg = tw_cli::commands::messages;
namespace emoji = tw_cli::commands::emoji;

namespace {

// Written in canonical form, lower case without braces, because IdsAreCanonicalInFiltersAndTags
// compares other spellings against it.
const std::string kMessageChannel = "8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7";

// What one send leaves behind: its result and both captured streams, so a test can check that a
// failure printed nothing, or what it did print.
struct SendRun {
  std::expected<void, CliError> result;
  std::string out;
  std::string err;
};

// The fixture is built anew for each test, so the relay's store, faults and request log start
// fresh. Tests seed the relay, call send and then read the log through paths and published.
class SendTest : public testing::Test {
 protected:
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::KeyPair alice = tw_test::seeded_keys(41);
  tw_test::KeyPair bob = tw_test::seeded_keys(42);
  // Must stay below owner and agent: members are initialised in declaration order and the
  // attestation is made from both keys.
  tw_test::Attestation att = tw_test::make_attestation(owner, agent, "");
  // The process id keeps test processes running at the same time out of each other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tw-send-" + std::to_string(::getpid()));

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  TwClient client() {
    tw_cli::client::ClientSettings s;
    s.timeout = 10s;
    s.connect_timeout = 2s;
    // The sleeper returns at once, so the waits between retries cost no time.
    s.sleeper = [](std::chrono::milliseconds) {};
    auto c = TwClient::create(relay.http_url(), agent.secret, att.tag, att.json, s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // Seeds kind 39000 metadata, with a "t" tag of "dm" for a direct message, and kind 39002 with
  // one "p" tag per member. With with_member_list false only the metadata exists, which is how a
  // test gets a channel whose membership cannot be read.
  void seed_channel(std::vector<std::string> members, bool dm = false, bool with_member_list = true) {
    nostr::Tags meta{{"d", kMessageChannel}};
    if (dm) meta.push_back({"t", "dm"});
    relay.seed(tw_test::make_event(owner, 39000, "", meta));
    if (!with_member_list) return;
    nostr::Tags list{{"d", kMessageChannel}};
    for (auto& m : members) list.push_back({"p", m});
    relay.seed(tw_test::make_event(owner, 39002, "", list));
  }
  void seed_profile(const tw_test::KeyPair& who, json profile) {
    relay.seed(tw_test::make_event(who, 0, profile.dump()));
  }

  SendRun send(msg::SendMessageParams p) {
    auto c = client();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = msg::cmd_send_message(c, p);
    // Fetching the text also ends both captures. That has to happen on each call, since gtest
    // allows one capture per stream at a time. The braces evaluate left to right.
    return {r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  }
  static msg::SendMessageParams params(std::string content) {
    msg::SendMessageParams p;
    p.channel = kMessageChannel;
    p.content = std::move(content);
    return p;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : relay.requests()) out.push_back(r.method + " " + r.path());
    return out;
  }
  // Returns the body of the first /events request in the log, or null when nothing was posted. The
  // log adds up over sends, so a test that sends more than once clears it first.
  json published() {
    for (const auto& r : relay.requests())
      if (r.path() == "/events") return json::parse(r.body);
    return nullptr;
  }
};

TEST_F(SendTest, MainRoadReplyMentionEmojiAndAttachment) {
  seed_channel({agent.pubkey, alice.pubkey});
  seed_profile(alice, {{"display_name", "alice"}});
  auto root = tw_test::make_event(bob, 9, "root", {{"h", kMessageChannel}});
  // x carries only a "reply" marker, which makes root the start of its thread. A reply to x must
  // therefore name root as "root" and x as "reply".
  auto x = tw_test::make_event(bob, 9, "reply", {{"h", kMessageChannel}, {"e", root.id, "", "reply"}});
  relay.seed(root);
  relay.seed(x);
  relay.seed(tw_test::make_event(bob, 30030, "", {{"d", "tw:custom-emoji"}, {"emoji", "wave", "https://e.test/w.png"}}));
  auto png = dir / "a.png";
  // The PNG signature followed by ten filler bytes; the upload needs no decodable image.
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1A\n0123456789"s;

  auto p = params("hi @alice :wave:");
  p.reply_to = x.id;
  p.files = {png.string()};
  relay.clear_logs();
  auto run = send(p);
  ASSERT_TRUE(run.result) << run.result.error().message() << run.err;
  // The order is part of the contract: the file goes up only after the first two queries, and the
  // reply target is looked up after the upload, as the fourth request. The event is posted last.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /query", "POST /query", "PUT /upload", "POST /query",
                                               "POST /query", "POST /events"}));
  auto reqs = relay.requests();
  EXPECT_EQ(json::parse(reqs[3].body), json::parse(R"([{"ids":[")" + x.id + R"("],"limit":1}])"));
  auto ev = published();
  auto tags = ev["tags"];
  // The tags are checked by position: channel, thread root, reply target, mention, attachment,
  // emoji, then the attestation.
  ASSERT_EQ(tags.size(), 7u) << tags.dump();
  EXPECT_EQ(tags[0], json({"h", kMessageChannel}));
  EXPECT_EQ(tags[1], json({"e", root.id, "", "root"}));
  EXPECT_EQ(tags[2], json({"e", x.id, "", "reply"}));
  EXPECT_EQ(tags[3], json({"p", alice.pubkey}));
  EXPECT_EQ(tags[4][0], "imeta");
  EXPECT_EQ(tags[5], json({"emoji", "wave", "https://e.test/w.png"}));
  EXPECT_EQ(tags[6], json(att.tag));
  EXPECT_TRUE(ev["content"].get<std::string>().starts_with("hi @alice :wave:\n![image](http"));
  auto out = json::parse(run.out);
  EXPECT_EQ(out["accepted"], true);
  EXPECT_EQ(out["event_id"], ev["id"]);
  EXPECT_EQ(out["mention_pubkeys"], json({alice.pubkey}));
  // Compared as raw text because the parsed object would hide the order in which the keys were
  // printed.
  EXPECT_TRUE(run.out.starts_with(R"({"accepted":true,"event_id":)")) << run.out;
}

// Whether a channel is a DM, and who its other participant is, is known
// only from its metadata: a message is not sent without it. The lookup is
// retried as the send is; when every attempt fails the command fails with
// the relay's or the network's error and nothing is posted.
TEST_F(SendTest, ADmIsNotSentWithoutItsRecipients) {
  seed_channel({agent.pubkey, alice.pubkey}, /*dm=*/true);
  // query_kind limits the fault to queries for the channel metadata, so any other lookup would
  // still be answered.
  const tw_test::Fault dropped{.method = "POST", .path = "/query", .drop = true, .query_kind = 39000};
  tw_test::Fault down{.method = "POST", .path = "/query", .status = 503, .body = "down", .query_kind = 39000};
  struct Case {
    const char* what;
    tw_test::Fault fault;
    std::size_t times;
    int exit_code;  // 0: sent
    std::string error;
  } cases[] = {
      {"three dropped connections", dropped, 3, 2, ""},
      {"one dropped connection", dropped, 1, 0, ""},
      {"three answers 503", down, 3, 2, "relay error 503: down"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's count is used both for the fault and for the number of queries expected below.
    c.fault.times = c.times;
    relay.add_fault(c.fault);
    relay.clear_logs();
    auto run = send(params("hello"));
    const auto sent = paths();
    // Three attempts are the limit. One dropped connection gives 1 + 1 = 2 queries; three give
    // min(4, 3) = 3, with no attempt left to succeed.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /query"), std::min<std::ptrdiff_t>(c.times + 1, 3));
    if (c.exit_code == 0) {
      ASSERT_TRUE(run.result) << run.result.error().message();
      // A lookup that succeeds on a retry leaves no warning behind.
      EXPECT_EQ(run.err, "");
      auto ev = published();
      // The partner gets a "p" tag although "hello" mentions nobody: in a DM the recipient comes
      // from the channel's members.
      EXPECT_EQ(ev["tags"][1], json({"p", alice.pubkey})) << ev.dump();
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().exit_code(), c.exit_code) << run.result.error().message();
    // The text of a network error is not fixed, so for dropped connections only the exit code is
    // checked.
    if (!c.error.empty()) {
      EXPECT_EQ(run.result.error().message(), c.error);
    }
    EXPECT_TRUE(published().is_null());
    EXPECT_EQ(run.out, "");
  }
}

// The palette lookup is not needed to send: its failure is a warning.
TEST_F(SendTest, AFailedPaletteLookupSendsWithoutEmojiTags) {
  // Three failures cover as many attempts as the channel lookup makes, so a retry cannot slip
  // through. No channel is seeded either: a lookup answered with nothing does not stop this send,
  // unlike one that fails.
  relay.add_fault({.method = "POST", .path = "/query", .times = 3, .status = 500, .body = "down", .query_kind = 30030});
  auto run = send(params("hello :nope:"));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_NE(run.err.find("warning: emoji palette fetch failed (relay error 500: down); sending without emoji tags"),
            std::string::npos)
      << run.err;
  auto ev = published();
  EXPECT_EQ(ev["tags"].size(), 2u);  // h and auth
}

TEST_F(SendTest, MentionRulesAndRefusals) {
  seed_channel({agent.pubkey, alice.pubkey});
  seed_profile(alice, {{"display_name", "alice"}});
  // bob has a profile but is not in the member list, so any mention of him must be refused.
  seed_profile(bob, {{"name", "bob"}});
  struct Case {
    std::string content;
    std::vector<std::string> mentions;
    std::string error;  // empty: sent
  };
  auto npub_bob = nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(bob.pubkey));
  // The same "hi @nobody" is refused alone but sent with an explicit mention, which lifts the
  // demand that each name in the text match a member. Names inside backticks are not mentions. A
  // nostr:npub in the text counts as a mention of that key, so bob is refused there just as with
  // --mention.
  std::vector<Case> cases = {
      {"hi @nobody", {}, "mention '@nobody' does not match a current channel member; retry with --mention <pubkey>"},
      {"hi @nobody", {alice.pubkey}, ""},
      {"`@nobody` is code", {}, ""},
      {"hi", {"zz"}, "invalid --mention pubkey: zz"},
      {"hi", {bob.pubkey}, R"({"add_member_command":"tw channels add-member --channel )" + kMessageChannel +
                               R"( --pubkey <pubkey> --role <member|bot>","message":"mentioned pubkeys are not channel members; add them explicitly before retrying","missing_member_pubkeys":[")" +
                               bob.pubkey + R"("]})"},
      {"see nostr:" + npub_bob, {}, "mentioned pubkeys are not channel members"},
  };
  for (const auto& c : cases) {
    relay.clear_logs();
    auto p = params(c.content);
    p.mentions = c.mentions;
    auto run = send(p);
    if (c.error.empty()) {
      EXPECT_TRUE(run.result) << c.content << ": " << run.result.error().message();
      continue;
    }
    ASSERT_FALSE(run.result) << c.content;
    EXPECT_EQ(run.result.error().kind(), CliError::Kind::User);
    // A substring search, because some rows give only part of the detail.
    EXPECT_NE(run.result.error().detail().find(c.error), std::string::npos) << run.result.error().detail();
    EXPECT_TRUE(published().is_null());
  }
  // "@" only inside code: no profile query.
  relay.clear_logs();
  ASSERT_TRUE(send(params("```\n@alice\n```\nok")).result);
  // The one query left is the channel lookup; without a name to resolve no profiles are fetched.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /query", "POST /events"}));
}

TEST_F(SendTest, LimitsKindsAndDmPartner) {
  seed_channel({agent.pubkey, alice.pubkey}, /*dm=*/true);
  // The limit is inclusive: 65536 bytes pass and 65537 do not. The longer one is refused before
  // any request, as the empty log below shows.
  auto exact = send(params(std::string(65536, 'a')));
  EXPECT_TRUE(exact.result) << exact.result.error().message();
  EXPECT_EQ(json::parse(exact.out)["mention_pubkeys"], json({alice.pubkey}));  // the DM partner
  relay.clear_logs();
  auto over = send(params(std::string(65537, 'a')));
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().detail(), "content exceeds maximum size (65537 > 65536 bytes)");
  EXPECT_TRUE(relay.requests().empty());

  // Both ids are malformed, and the error names the reply id, so that one is checked before the
  // channel.
  auto both_bad = params("x");
  both_bad.channel = "nope";
  both_bad.reply_to = "xyz";
  EXPECT_EQ(send(both_bad).result.error().detail(), "must be a 64-character hex string: xyz");

  auto comment = params("x");
  comment.kind = 45003;
  EXPECT_EQ(send(comment).result.error().detail(), "--reply-to is required for forum comments (kind 45003)");
  auto unsupported = params("x");
  unsupported.kind = 1;
  EXPECT_EQ(send(unsupported).result.error().detail(), "--kind 1 is not supported (use 9, 45001, or 45003)");
  auto post = params("x");
  post.kind = 45001;
  ASSERT_TRUE(send(post).result);
  // The sends since the last clear_logs were refused before posting, so the first /events request
  // in the log is this post.
  EXPECT_EQ(published()["kind"], 45001);

  // No member list while mentioning: refused before anything is sent.
  relay.clear_store();
  seed_channel({}, false, /*with_member_list=*/false);
  auto p = params("hi");
  // An explicit mention has to be checked against the member list, so a missing list is an error
  // here.
  p.mentions = {alice.pubkey};
  EXPECT_EQ(send(p).result.error().detail(), "could not load channel membership for mention preflight");

  // A refused write prints its object, mention_pubkeys included, in the
  // usual key order, then fails.
  relay.clear_store();
  seed_channel({agent.pubkey, alice.pubkey}, /*dm=*/true);
  // The relay answers properly but does not accept the event. That gives exit code 4, where an
  // HTTP error or a lost connection gives 2.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: spam"});
  // Without this published() would return the earlier forum post, and the id expected in the
  // output would be the wrong one.
  relay.clear_logs();
  auto refused = send(params("x"));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().detail(), "relay rejected event: blocked: spam");
  EXPECT_EQ(refused.result.error().exit_code(), 4);
  EXPECT_EQ(refused.out, R"({"accepted":false,"event_id":")" + published()["id"].get<std::string>() +
                             R"(","mention_pubkeys":[")" + alice.pubkey + R"("],"message":"blocked: spam"})" "\n");
}

// Channel and reply ids typed in upper case or braces reach the relay, the
// tags and the comparisons in their canonical form.
TEST_F(SendTest, IdsAreCanonicalInFiltersAndTags) {
  seed_channel({agent.pubkey, alice.pubkey});
  auto root = tw_test::make_event(bob, 9, "root", {{"h", kMessageChannel}});
  relay.seed(root);
  // Both copies are upper-cased below; digits and hyphens stay as they are, so only the letters
  // test the normalising.
  std::string upper_channel = kMessageChannel, upper_root = root.id;
  for (auto* s : {&upper_channel, &upper_root})
    for (auto& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows cover upper case alone, braces alone and both together for the channel, and either
  // case for the reply id.
  struct Case {
    std::string channel;
    std::string reply_to;
  } cases[] = {{upper_channel, upper_root}, {"{" + kMessageChannel + "}", upper_root}, {"{" + upper_channel + "}", root.id}};
  for (const auto& c : cases) {
    relay.clear_logs();
    auto p = params("hi");
    p.channel = c.channel;
    p.reply_to = c.reply_to;
    auto run = send(p);
    ASSERT_TRUE(run.result) << c.channel << " " << c.reply_to << ": " << run.result.error().message();
    // A query body is an array of filters. They are gathered into one list, so the checks do not
    // depend on how the lookups are spread over requests.
    std::vector<json> filters;
    for (const auto& r : relay.requests())
      if (r.path() == "/query")
        for (auto& f : json::parse(r.body)) filters.push_back(f);
    bool channel_lookup = false, reply_lookup = false;
    // A case's message is the same event as the one before it within a
    // second: the relay's "duplicate" is then checked by its id.
    const json own_id = json({published()["id"]});
    for (const auto& f : filters) {
      if (f.contains("#d")) {
        channel_lookup = true;
        EXPECT_EQ(f["#d"], json({kMessageChannel})) << c.channel;
      }
      // The message's own id is left out because a query for it is the check after a "duplicate"
      // answer, not the reply lookup.
      if (f.contains("ids") && f["ids"] != own_id) {
        reply_lookup = true;
        EXPECT_EQ(f["ids"], json({root.id})) << c.reply_to;
      }
    }
    // Without this the comparisons in the loop could pass by never having run.
    EXPECT_TRUE(channel_lookup && reply_lookup) << json(filters).dump();
    auto tags = published()["tags"];
    EXPECT_EQ(tags[0], json({"h", kMessageChannel}));
    std::size_t e_tags = 0;
    for (const auto& t : tags)
      if (t[0] == "e") {
        ++e_tags;
        // The target starts its own thread, so every "e" tag, whether root or reply, has to carry
        // the same lower-case id.
        EXPECT_EQ(t[1], root.id) << t.dump();
      }
    EXPECT_GE(e_tags, 1u) << tags.dump();
  }
}

// A 2xx answer that does not say "accepted": true is printed, then reported
// as a failure: nothing in it shows that the relay took the event.
TEST_F(SendTest, UnreadableOrIncompleteAnswerIsNotASuccess) {
  struct Case {
    std::string body;
    std::string error_prefix;
    std::string printed;
  };
  // The printed form depends on the body. Unreadable text is kept as a string under "response"; an
  // object is printed with mention_pubkeys added; an array has no place for that key and is
  // printed unchanged. A body with an event_id but no "accepted" is shown with accepted false and
  // an empty message, while {"ok":true} gains neither. The NUL is appended as a char because a C
  // string literal would end at it.
  const std::vector<Case> cases = {
      {"not json", "failed to parse relay response: ", R"({"mention_pubkeys":[],"response":"not json"})"},
      {"", "failed to parse relay response: ", R"({"mention_pubkeys":[],"response":""})"},
      {R"({"event_id":"abc"})", "relay rejected event: ",
       R"({"accepted":false,"event_id":"abc","mention_pubkeys":[],"message":""})"},
      {R"({"ok":true})", "relay rejected event: ", R"({"mention_pubkeys":[],"ok":true})"},
      {R"(["accepted",true])", "failed to parse relay response: expected a JSON object", R"(["accepted",true])"},
      // Text after the answer, a NUL byte too: unreadable, so never printed as accepted.
      {std::string(R"({"accepted":true,"event_id":"abc","message":""})") + '\0', "failed to parse relay response: ",
       R"({"mention_pubkeys":[],"response":"{\"accepted\":true,\"event_id\":\"abc\",\"message\":\"\"}\u0000"})"},
  };
  // An ordinary channel, not a DM, so alice is not added as a recipient and mention_pubkeys stays
  // empty in every row.
  seed_channel({agent.pubkey, alice.pubkey});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    relay.add_fault({.method = "POST", .path = "/events", .status = 200, .body = c.body});
    auto run = send(params("x"));
    ASSERT_FALSE(run.result) << run.out;
    EXPECT_TRUE(run.result.error().detail().starts_with(c.error_prefix)) << run.result.error().detail();
    EXPECT_EQ(run.out, c.printed + "\n");
  }
}

TEST_F(SendTest, WritesTheRelayDropsOrCutsCountAsTheirAttempts) {
  // The lookups leave a kept-alive connection behind. A relay that drops
  // every /events request unanswered sees exactly three POSTs; one that
  // refuses with 400 and cuts the body short sees one, and its status is
  // reported, not a doubtful delivery.
  struct Case {
    std::string name;
    tw_test::Fault fault;
    std::size_t posts;
    CliError::Kind kind;
    std::string error;  // the start of the display text
  };
  // A dropped request may still have been stored, so after three attempts the outcome is reported
  // as unknown. A 400 is an answer and is not retried: its fault could serve three requests, yet
  // one POST is expected.
  const std::vector<Case> cases = {
      {"dropped", {.method = "POST", .path = "/events", .times = 3, .drop = true}, 3, CliError::Kind::DeliveryUnknown,
       "delivery unknown: stored event (kind 9) outcome unknown after all attempts: network error: "},
      {"400 cut short",
       {.method = "POST", .path = "/events", .times = 3, .status = 400, .body = R"({"error":"invalid: no"})",
        .cut_body = true},
       1,
       CliError::Kind::Http,
       "relay error 400: "},
  };
  seed_channel({agent.pubkey, alice.pubkey});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever uses the previous row's fault has left, so each row meets only its own.
    relay.clear_faults();
    relay.clear_logs();
    relay.add_fault(c.fault);
    auto run = send(params("x"));
    ASSERT_FALSE(run.result) << run.out;
    EXPECT_EQ(run.result.error().kind(), c.kind);
    EXPECT_TRUE(run.result.error().message().starts_with(c.error)) << run.result.error().message();
    if (c.kind == CliError::Kind::Http) {
      // With the body cut short there is no relay text to add, so the message ends right after the
      // colon and is compared whole.
      EXPECT_EQ(run.result.error().message(), c.error);
    }
    EXPECT_EQ(run.result.error().exit_code(), 2);
    std::size_t posts = 0;
    // The comparison yields 0 or 1, so the sum counts the posts to /events.
    for (const auto& r : relay.requests()) posts += r.path() == "/events";
    EXPECT_EQ(posts, c.posts);
    EXPECT_EQ(run.out, "");
  }
}

// Fixes where the kind check stands: after the channel lookup and the uploads, before the post.
// Both files are therefore on the relay when the command fails.
TEST_F(SendTest, UnsupportedKindFailsAfterTheUploads) {
  auto png = dir / "a.png";
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1A\n0123456789"s;
  auto pdf = dir / "b.pdf";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n"s;
  auto p = params("x");
  p.kind = 1;
  p.files = {png.string(), pdf.string()};
  relay.clear_logs();
  auto run = send(p);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().detail(), "--kind 1 is not supported (use 9, 45001, or 45003)");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /query", "PUT /upload", "PUT /upload"}));
  EXPECT_TRUE(published().is_null());
}

// The form follows the start of the MIME type: "video/" and "image/" become embedded media,
// anything else a link. The link text is the filename, or else the part of the URL after its last
// slash, or the whole URL when it has none. Square brackets are removed from a filename because
// they would interfere with the Markdown label, so "[draft] report.pdf" becomes "draft
// report.pdf".
TEST(AttachmentMarkdownTest, Forms) {
  auto blob = [](std::string url, std::string type, std::optional<std::string> filename = std::nullopt) {
    tw_cli::client::BlobDescriptor d;
    d.url = std::move(url);
    d.type = std::move(type);
    d.filename = std::move(filename);
    return d;
  };
  struct Case {
    tw_cli::client::BlobDescriptor blob;
    std::string markdown;
  };
  std::vector<Case> cases = {
      {blob("https://r/media/a.mp4", "video/mp4"), "\n![video](https://r/media/a.mp4)"},
      {blob("https://r/media/a", "video/"), "\n![video](https://r/media/a)"},
      {blob("https://r/media/a.png", "image/png"), "\n![image](https://r/media/a.png)"},
      {blob("https://r/media/abc.pdf", "application/pdf", "[draft] report.pdf"), "\n[draft report.pdf](https://r/media/abc.pdf)"},
      {blob("https://r/media/abc.pdf", "application/pdf"), "\n[abc.pdf](https://r/media/abc.pdf)"},
      {blob("blob-without-slash", "text/plain"), "\n[blob-without-slash](blob-without-slash)"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg::attachment_markdown(c.blob), c.markdown);
}

// f is the event replied to, and the result's root is where its thread starts. Without a "reply"
// marker f itself is the root, even if it has a lone "root" marker. With only a "reply" marker its
// id is the root; with both, the "root" marker decides.
TEST(ThreadRefTest, MarkersOfTheTarget) {
  const std::string e(64, 'e'), f(64, 'f'), r(64, 'a');
  auto ref = [&](json tags) { return msg::thread_ref_from_event(f, json{{"tags", tags}}); };
  auto hex = [](const tw_sdk::EventId& id) { return tw_sdk::event_id_hex(id); };
  EXPECT_EQ(hex(ref(json::array())->root), f);
  EXPECT_EQ(hex(ref(json::array({json{"e", r, "", "root"}}))->root), f);  // a lone root marker
  EXPECT_EQ(hex(ref(json::array({json{"e", e, "", "reply"}}))->root), e);
  EXPECT_EQ(hex(ref(json::array({json{"e", r, "", "root"}, json{"e", e, "", "reply"}}))->root), r);
  EXPECT_EQ(hex(ref(json::array({json{"e", f, "", "root"}, json{"e", e, "", "reply"}}))->root), f);
}

TEST(PaletteTest, ScanAndUnion) {
  using V = std::vector<std::string>;
  // The colon that closes one shortcode cannot open the next, so ":a:b:" gives only "a" while
  // ":a::b:" gives both. Digits count as a name, hence "30" out of a time of day. Names are
  // lowered and listed once, and backticks do not hide them here, unlike mentions.
  EXPECT_EQ(emoji::scan_shortcodes(":a:b:"), V{"a"});
  EXPECT_EQ(emoji::scan_shortcodes(":a::b:"), (V{"a", "b"}));
  EXPECT_EQ(emoji::scan_shortcodes("10:30:45"), V{"30"});
  EXPECT_EQ(emoji::scan_shortcodes(":Wave: and :wave: `:nope:`"), (V{"wave", "nope"}));
  // For one shortcode the newest set wins: "cat" from time 9 beats time 3. An unreadable
  // created_at does not discard a set, so "ant" stays, but a name with a space or an empty URL
  // drops that entry. The spellings of "wave" share time 5 and leave a single entry. The result is
  // ordered by shortcode.
  std::vector<json> sets = {
      {{"created_at", 5}, {"tags", {{"emoji", "Wave", "https://a"}, {"emoji", ":wave:", "https://b"}}}},
      {{"created_at", 9}, {"tags", {{"emoji", "cat", "https://new"}}}},
      {{"created_at", 3}, {"tags", {{"emoji", "cat", "https://old"}, {"emoji", "bad code", "https://x"}}}},
      {{"created_at", "x"}, {"tags", {{"emoji", "ant", "https://z"}, {"emoji", "ant2", ""}}}},
      {{"created_at", 5}, {"tags", {{"emoji", "wave", "https://0"}}}},
  };
  auto palette = emoji::union_custom_emoji(sets);
  EXPECT_EQ(palette, (std::vector<emoji::EmojiEntry>{{"ant", "https://z"}, {"cat", "https://new"}, {"wave", "https://0"}}));
}

TEST(MentionTest, NamesMergeAndLimits) {
  // A present but empty display_name is not replaced by name, so p3 contributes nothing and
  // "ghost" stays unknown. "twin" and "TWIN" are both kept, each in its own spelling.
  msg::NameMap map = msg::name_map_of_profiles({
      {{"pubkey", "p1"}, {"content", R"({"display_name":"Code"})"}},
      {{"pubkey", "p2"}, {"content", R"({"display_name":"Code Reviewer"})"}},
      {{"pubkey", "p3"}, {"content", R"({"display_name":"","name":"ghost"})"}},
      {{"pubkey", "p4"}, {"content", R"({"name":"twin"})"}},
      {{"pubkey", "p5"}, {"content", R"({"name":"TWIN"})"}},
  });
  EXPECT_EQ(map.known, (std::vector<std::string>{"Code", "Code Reviewer", "twin", "TWIN"}));
  // The longest known name wins, without regard to case: "@code reviewer!" is p2, not p1 followed
  // by a word. The keys come back in the order of the text.
  auto names = tw_sdk::mentions::extract_at_mentions_with_known("@code reviewer! and @code", map.known);
  EXPECT_EQ(*msg::resolve_names_to_pubkeys(names, map, false), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(msg::resolve_names_to_pubkeys({"twin"}, map, false).error().detail(),
            "mention '@twin' is ambiguous; candidates: p4, p5. Retry with --mention <pubkey>");
  // With true as the last argument, ambiguous and unknown names are skipped instead of failing.
  // That matches the send that passes "hi @nobody" once an explicit mention is given.
  EXPECT_TRUE(msg::resolve_names_to_pubkeys({"twin", "ghost"}, map, true)->empty());

  std::vector<std::string> fifty, values;
  for (int i = 0; i < 51; ++i) {
    // Seeds 100 to 150 fit in a uint8_t and give 51 different keys, one more than the limit.
    auto k = tw_test::seeded_keys(static_cast<std::uint8_t>(100 + i)).pubkey;
    values.push_back(k);
    if (i < 50) fifty.push_back(k);
  }
  EXPECT_EQ(msg::normalize_explicit_mentions(values).error().detail(), "too many --mention values (max 50)");
  auto npub = nostr::nip19::encode_npub(*nostr::PublicKey::from_hex(fifty[0]));
  // The same key as hex and as an npub with a leading space: trimming and decoding come before
  // duplicates are removed, so one entry remains.
  EXPECT_EQ(msg::normalize_explicit_mentions({fifty[0], " " + npub})->size(), 1u);
  // The limit holds for the union as well: 50 keys from one source and 1 new key from another make
  // 51, though neither list is too long by itself.
  EXPECT_EQ(msg::merge_message_mentions(fifty, {values[50]}, {}).error().detail(),
            "too many unique message mentions (max 50)");
}

TEST(MessagesCommandLineTest, SendOptions) {
  // Puts the program name in front, as in a real argument list. The callback answers nullopt to
  // whatever it is asked, so the outcome rests on the arguments alone.
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "tw");
    return tw_cli::Cli::try_parse(args, [](const std::string&) { return std::nullopt; });
  };
  auto ok = parse({"messages", "send", "--channel", "c", "--content", "-", "--file", "a", "--file", "b",
                   "--mention", "m", "--broadcast", "--kind", "45001"});
  ASSERT_TRUE(ok) << ok.error().text;
  // std::get throws if another command was parsed, so a wrong dispatch fails the test here.
  const auto& p = std::get<msg::SendMessageParams>(std::get<tw_cli::MessagesCmd>(ok->command).command);
  EXPECT_EQ(p.files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.kind, 45001);
  EXPECT_TRUE(p.broadcast);
  EXPECT_FALSE(parse({"messages", "send", "--channel", "c"}));
  // 70000 is above 65535, the largest Nostr kind, and is refused while parsing. Whether a kind
  // within range is supported is decided later, by the send itself.
  EXPECT_FALSE(parse({"messages", "send", "--channel", "c", "--content", "x", "--kind", "70000"}));
  // --broadcast is a plain flag, so giving it a value is an error.
  EXPECT_FALSE(parse({"messages", "send", "--channel", "c", "--content", "x", "--broadcast=1"}));
}

}  // namespace
