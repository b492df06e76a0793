// The setup-listener mode: the payload the launcher writes, the nudge text,
// the receiving loop with a relay handle whose channels the test holds, and
// the whole mode as a program against tw-fake-relay.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "../test_support.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "support/co_assert.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"
#include "tw_harness/control/setup_mode.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

using namespace tw_harness;
using namespace tw_harness::setup_mode;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = platform::rt;
using nlohmann::json;
using relay_test::FastClock;
using relay_test::run_io;
using relay_test::tags_named;

namespace {

const auto kSetupChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const auto kJoined = *platform::uuid::Uuid::parse("3f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
// 62 zeros and two digits give the 64 hex digits of a 32-byte key. The Listener fixture uses it
// both as the fake relay's identity and for signing, so the tests can write notices in the relay's
// name.
const std::string kSetupRelaySecret = std::string(62, '0') + "2b";

// Parses a payload that must be valid. The result has two layers, an error or an optional, and
// both are checked with EXPECT because the ASSERT macros do not work in a function that returns a
// value. On failure the test is marked as failed and an empty payload comes back, so no missing
// value is dereferenced.
SetupPayload payload_of(std::string_view text) {
  auto r = SetupPayload::from_raw_env_value(text);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? **r : SetupPayload{};
}

// Wraps requirement objects, separated by commas, in an otherwise valid payload. The text before
// them is 56 characters long, which the error table below counts on: an 11-character object
// without a surface is reported at column 67.
std::string requirement(std::string_view members) {
  return R"({"agent_name":"Bot","agent_pubkey":"pk","requirements":[)" + std::string(members) + "]}";
}

}  // namespace

TEST(SetupPayload, AbsentEmptyAndMalformed) {
  // Three ways of having no payload, each giving an empty optional and not an error: the variable
  // is absent, it is empty, or it holds a byte that is not valid UTF-8.
  EXPECT_EQ(SetupPayload::from_env(tw_harness_test::env_of({})).value(), std::nullopt);
  EXPECT_EQ(SetupPayload::from_env(tw_harness_test::env_of({{"TW_ACP_SETUP_PAYLOAD", ""}})).value(), std::nullopt);
  EXPECT_EQ(SetupPayload::from_env(tw_harness_test::env_of({{"TW_ACP_SETUP_PAYLOAD", "\xff"}})).value(), std::nullopt);
  // Columns count from 1 and depend on where the parser notices the error. A duplicate at the top
  // level is reported at the end of the repeated name, column 30; one inside a requirement at that
  // object's closing brace, 56 characters of prefix plus 41 of requirement, column 97. An unknown
  // surface is reported right after its value, 56 + 22 = 78.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"one space", " ", "EOF while parsing a value at line 1 column 1"},
      {"duplicate member", R"({"agent_name":"a","agent_name":"b","agent_pubkey":"p","requirements":[]})",
       "duplicate field `agent_name` at line 1 column 30"},
      {"missing member", R"({"agent_name":"a","requirements":[]})", "missing field `agent_pubkey` at line 1 column 36"},
      {"unknown surface", requirement(R"({"surface":"telepathy"})"),
       "unknown variant `telepathy`, expected one of `normalized_field`, `env_key`, `cli_login`, "
       "`cli_config_invalid`, `git_bash`, `missing_binary` at line 1 column 78"},
      {"no surface", requirement(R"({"key":"A"})"), "missing field `surface` at line 1 column 67"},
      {"unknown availability",
       requirement(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":"gone"})"),
       "unknown variant `gone`, expected one of `available`, `adapter_missing`, `adapter_outdated`, `cli_missing`, "
       "`not_installed` at line 1 column 133"},
      {"member of a requirement missing", requirement(R"({"surface":"env_key"})"),
       "missing field `key` at line 1 column 77"},
      {"member of a requirement twice", requirement(R"({"surface":"env_key","key":"A","key":"B"})"),
       "duplicate field `key` at line 1 column 97"},
      {"wrong type", R"({"agent_name":1,"agent_pubkey":"p","requirements":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"trailing characters", requirement("") + " x", "trailing characters at line 1 column 60"},
  };
  for (const auto& c : cases) {
    auto r = SetupPayload::from_raw_env_value(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "malformed TW_ACP_SETUP_PAYLOAD: " + c.error) << c.name;
  }
  // White space around the object is allowed.
  EXPECT_TRUE(SetupPayload::from_raw_env_value(" \n" + requirement("") + "\n "));
}

TEST(SetupPayload, InstructionTable) {
  // One requirement object and the bullet text it must give. Where a tool is named, the name is
  // the first entry of probe_args; with an empty list the texts fall back to "the agent" or "the
  // CLI". For a login, setup_copy is used as it stands, even when empty, if the availability is
  // "available", and is ignored for the other values.
  struct Case {
    std::string member;
    std::string instruction;
  } cases[] = {
      {R"({"surface":"normalized_field","field":"model"})", "set the **model** field in Edit Agent dropdowns"},
      {R"({"surface":"env_key","key":"OPENAI_API_KEY"})",
       "set `OPENAI_API_KEY` in Edit Agent \u2192 Environment variables"},
      {R"({"surface":"cli_login","probe_args":["claude","--version"],"setup_copy":"run claude /login","availability":"available"})",
       "run claude /login"},
      {R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":"available"})", ""},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"x","availability":"adapter_missing"})",
       "install the codex ACP adapter (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"x","availability":"adapter_outdated"})",
       "reinstall the codex ACP adapter: the installed version is outdated (open Agent runtimes in Settings to "
       "diagnose)"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"x","availability":"cli_missing"})",
       "install codex CLI (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_login","probe_args":[],"setup_copy":"x","availability":"not_installed"})",
       "install the agent (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_config_invalid","probe_args":["codex"],"setup_copy":"unused","diagnostic":"bad key"})",
       "~/.codex/config.toml is invalid: bad key: fix the config and restart the agent"},
      {R"({"surface":"cli_config_invalid","probe_args":[],"setup_copy":"","diagnostic":"d"})",
       "~/.the CLI/config.toml is invalid: d: fix the config and restart the agent"},
      {R"({"surface":"git_bash","ignored":1})", "install Git for Windows (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"missing_binary","command":"node"})", "install `node` or add it to PATH"},
  };
  for (const auto& c : cases) {
    auto p = payload_of(requirement(c.member));
    ASSERT_EQ(p.requirements.size(), 1u) << c.member;
    EXPECT_EQ(p.requirements[0].instruction(), c.instruction) << c.member;
  }
}

TEST(SetupPayload, ClosingSentenceTable) {
  const std::string binary = R"({"surface":"missing_binary","command":"node"})";
  const std::string env = R"({"surface":"env_key","key":"K"})";
  const std::string config = R"({"surface":"cli_config_invalid","probe_args":["c"],"setup_copy":"","diagnostic":"d"})";
  const std::string bash = R"({"surface":"git_bash"})";
  // The sentence depends on the mix of surfaces. Missing binaries alone or broken config files
  // alone get their own sentence, and a config file together with an env key gets the combined
  // one. git_bash decides even when a binary and a config file are listed with it, and a binary
  // next to an env key is answered like the env key alone.
  struct Case {
    std::string members;
    std::string closing;
  } cases[] = {
      {binary + "," + binary, "Install the missing binary or update PATH, then restart Tarnwick."},
      {binary + "," + env, "Open Edit Agent in the Tarnwick app to set these."},
      {config + "," + config, "Fix the config file(s) and restart the agent."},
      {config + "," + env,
       "Open Edit Agent in the Tarnwick app for the TW-managed fields; fix the external CLI config files manually and "
       "restart the agent."},
      {binary + "," + config + "," + bash,
       "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent."},
      {env, "Open Edit Agent in the Tarnwick app to set these."},
  };
  for (const auto& c : cases) {
    const std::string body = payload_of(requirement(c.members)).nudge_body();
    // The closing sentence is the last paragraph before the machine-readable block, so the body is
    // cut at the fence and the end of what precedes it is compared. The blank line in front is
    // included, which shows that nothing else shares the paragraph.
    const auto fence = body.find("\n\n```tw:config-nudge\n");
    ASSERT_NE(fence, std::string::npos);
    EXPECT_TRUE(body.substr(0, fence).ends_with("\n\n" + c.closing)) << body;
  }
}

TEST(SetupPayload, GoldenNudges) {
  // The input holds two unknown members, extra and note, and a quote inside agent_pubkey. The
  // expected block lacks the unknown members and has the quote escaped again: it is written from
  // the parsed payload, not copied from the input text.
  auto p = payload_of(
      R"({"extra":true,"agent_name":"Ada *bot*","agent_pubkey":"ab\"c","requirements":[)"
      R"({"surface":"env_key","key":"OPENAI_API_KEY","note":"dropped"},)"
      R"({"surface":"cli_login","probe_args":["codex","login"],"setup_copy":"Run codex login","availability":"cli_missing"},)"
      R"({"surface":"git_bash"}]})");
  EXPECT_EQ(p.nudge_body(),
            "**Ada *bot*** needs configuration before it can respond:\n"
            "- set `OPENAI_API_KEY` in Edit Agent \u2192 Environment variables\n"
            "- install codex CLI (open Agent runtimes in Settings to diagnose)\n"
            "- install Git for Windows (open Agent runtimes in Settings to diagnose)\n"
            "\n"
            "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.\n"
            "\n"
            "```tw:config-nudge\n"
            R"({"agent_name":"Ada *bot*","agent_pubkey":"ab\"c","requirements":[)"
            R"({"surface":"env_key","key":"OPENAI_API_KEY"},)"
            R"({"surface":"cli_login","probe_args":["codex","login"],"setup_copy":"Run codex login","availability":"cli_missing"},)"
            R"({"surface":"git_bash"}]})"
            "\n```");
  // Without requirements there are no bullets and no closing sentence, but the block still
  // follows, with an empty list.
  EXPECT_EQ(payload_of(R"({"agent_name":"Bot","agent_pubkey":"pk","requirements":[]})").nudge_body(),
            "**Bot** needs configuration before it can respond. Open Edit Agent to configure it.\n\n"
            "```tw:config-nudge\n"
            R"({"agent_name":"Bot","agent_pubkey":"pk","requirements":[]})"
            "\n```");
}

TEST(SetupRules, MentionsRuleAndOncePerEvent) {
  auto rule = mentions_rule(std::nullopt);
  EXPECT_EQ(rule.name, "setup-mentions");
  EXPECT_EQ(rule.kinds, (std::vector<std::uint32_t>{9, 46010}));
  EXPECT_TRUE(rule.require_mention);
  EXPECT_EQ(rule.prompt_tag, "@mention");
  EXPECT_EQ(rule.filter, std::nullopt);
  EXPECT_EQ(mentions_rule(std::vector<std::uint32_t>{7}).kinds, (std::vector<std::uint32_t>{7}));

  platform::log::CaptureGuard logs;
  std::unordered_set<std::string> nudged;
  // An event without a mention is refused and not remembered, so the same id can still earn its
  // nudge below. The accepted call puts the id into the set, and that is what turns the next call
  // down.
  EXPECT_FALSE(should_nudge_for_event("a", false, nudged));
  EXPECT_TRUE(nudged.empty());
  EXPECT_TRUE(should_nudge_for_event("a", true, nudged));
  EXPECT_FALSE(should_nudge_for_event("a", true, nudged));
  bool skipped = false;
  for (const auto& r : logs.records())
    skipped |= r.level == platform::log::Level::debug && r.message == "setup-mode: skipping already-nudged event";
  EXPECT_TRUE(skipped);

  tw_harness_test::TempDir dir;
  // The rules file named here does not exist in the fresh folder. Reading the command line still
  // succeeds; the failure comes up when the rules are built, and is answered with the mentions
  // rule and a warning instead of an error.
  auto config = *config::Config::from_cli(
      tw_harness_test::argv_of({"--relay-url", "ws://localhost:3000", "--subscribe", "config", "--config",
                                (dir.path() / "missing.toml").string()}),
      tw_harness_test::env_of({{"TW_PRIVATE_KEY", tw_harness_test::kSecretHex}}));
  auto rules = build_setup_subscription_rules(config);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "setup-mentions");
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.level == platform::log::Level::warn &&
              r.message.starts_with("setup-mode: could not load config rules (") &&
              r.message.ends_with("); falling back to mentions");
  EXPECT_TRUE(warned);
}

namespace {

// A listener whose relay handle is held by the test: events go in through
// the event channel, commands (subscriptions, published nudges) come out.
struct Listener : ::testing::Test {
  // The options have to be filled before the relay is constructed, hence the lambda called on the
  // spot. The identity must be the secret relay_keys is made from below; if the two differed, the
  // join notice would count as signed by someone else.
  tw_test::FakeRelay relay{[] {
    tw_test::FakeRelayOptions o;
    o.self_secret_hex = kSetupRelaySecret;
    return o;
  }()};
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kSetupRelaySecret),
                              nostr::SecretKey::parse(kSetupRelaySecret)->public_key_hex()};
  FastClock clock{1};
  config::Config config = *config::Config::from_cli(
      tw_harness_test::argv_of({"--relay-url", "ws://127.0.0.1:1", "--agent-owner", owner.pubkey}),
      tw_harness_test::env_of({{"TW_PRIVATE_KEY", agent.secret_hex()}}));
  // Empty until listener() has made the channels. The test takes the place of the handle's
  // background task: it holds the receiving end of the commands, and dropping that end is how a
  // test makes the task disappear.
  std::optional<rt::Sender<relay::EventItem>> events;
  std::optional<rt::Receiver<relay::RelayCommand>> commands;

  // Builds a SetupListener from its parts and leaves the far ends of its event and command
  // channels in the fixture. It is a coroutine because connecting the author gate is awaited. The
  // clock is passed by address, so the listener must not outlive the fixture.
  asio::awaitable<std::unique_ptr<SetupListener>> listener() {
    auto exec = co_await asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.connect_timeout = 5s;
    auto [etx, erx] = rt::channel<relay::EventItem>(16);
    auto [ctlx, ctlrx] = rt::channel<nostr::Event>(4);
    auto [ctx, crx] = rt::channel<relay::RelayCommand>(64);
    events = std::move(etx);
    commands = std::move(crx);
    relay::RelayParts parts{.relay_url = relay.ws_url(),
                            .keys = agent.secret,
                            .auth_tag = std::nullopt,
                            .event_rx = std::move(erx),
                            .control_rx = std::move(ctlrx),
                            .cmd_tx = std::move(ctx),
                            .task = std::nullopt,
                            .http = *platform::http::Client::create(exec, o),
                            .clock = &clock};
    auto handle = relay::HarnessRelay::from_parts(std::move(parts));
    relay::RestClient rest(relay.http_url(), std::nullopt, *platform::http::Client::create(exec, o), agent.secret,
                           clock);
    auto gate = co_await inbound_author_gate::InboundAuthorGate::connect(rest, agent.pubkey, "setup startup", clock);
    std::map<platform::uuid::Uuid, relay::DiscoveredChannel> discovered{{kSetupChannel, {"general", "stream", std::nullopt}}};
    // Taken before the handle is moved into the listener below. Nudges and subscriptions end up in
    // the same command channel, so drain() sees both.
    auto publisher = handle.event_publisher();
    pool::ChannelInfoResolver resolver(discovered, rest, clock);
    SetupPayload payload = payload_of(requirement(R"({"surface":"missing_binary","command":"goose"})"));
    co_return std::unique_ptr<SetupListener>(new SetupListener{.config = config,
                                                               .payload = std::move(payload),
                                                               .agent_hex = agent.pubkey,
                                                               .relay = std::move(handle),
                                                               .rest = rest,
                                                               .publisher = std::move(publisher),
                                                               .gate = std::move(gate),
                                                               .owners = inbound_author_gate::OwnerCache(owner.pubkey),
                                                               .rules = {mentions_rule(std::nullopt)},
                                                               .resolver = std::move(resolver),
                                                               .nudged = {},
                                                               .clock = &clock});
  }

  // Takes what has been sent so far and does not wait, so it has to follow the awaited call whose
  // effect is checked. Each command comes out once, and the next drain shows just what is new. It
  // must not be called after commands.reset(), since the optional is dereferenced.
  std::vector<relay::RelayCommand> drain() {
    std::vector<relay::RelayCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  relay::TwEvent channel_event(nostr::Event e, platform::uuid::Uuid channel = kSetupChannel) {
    // The last member tells which subscription the event came by: false for a channel's, true for
    // the membership notices further down.
    return relay::TwEvent{std::move(e), 0, channel, false};
  }

  // A message in kSetupChannel. The extra tags go between the h and the p tag, which is how a test
  // puts the message into a thread; p replaces the mentioned key, and an empty one means the
  // agent.
  nostr::Event mention(const tw_test::KeyPair& author, nostr::Tags extra = {}, std::string p = {}) {
    nostr::Tags tags{{"h", kSetupChannel.to_string()}};
    for (auto& t : extra) tags.push_back(std::move(t));
    tags.push_back({"p", p.empty() ? agent.pubkey : p});
    return tw_test::make_event(author, 9, "hello @bot", std::move(tags));
  }
};

std::vector<nostr::Event> published(const std::vector<relay::RelayCommand>& commands) {
  std::vector<nostr::Event> out;
  for (const auto& c : commands)
    if (auto* p = std::get_if<relay::RelayCommand::PublishEvent>(&c.value)) out.push_back(p->event);
  return out;
}

}  // namespace

TEST_F(Listener, OneNudgePerMentionAnchoredOnTheThread) {
  platform::log::CaptureGuard logs;
  run_io([&]() -> asio::awaitable<void> {
    auto l = co_await listener();
    const auto top = mention(owner);
    // True means that the listener goes on, and is expected for ignored and refused events too.
    // False ends the loop, as when the background task is gone.
    EXPECT_TRUE(co_await l->handle_item(channel_event(top)));
    auto first = published(drain());
    CO_ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, 9);
    EXPECT_EQ(first[0].pubkey, agent.pubkey);
    EXPECT_EQ(first[0].content, l->payload.nudge_body());
    EXPECT_EQ(tags_named(first[0], "e"), (nostr::Tags{{"e", top.id, "", "reply"}}));
    EXPECT_EQ(tags_named(first[0], "p"), (nostr::Tags{{"p", owner.pubkey}}));
    EXPECT_EQ(tags_named(first[0], "h"), (nostr::Tags{{"h", kSetupChannel.to_string()}}));
    EXPECT_TRUE(tags_named(first[0], "auth").empty());

    // Delivered again: skipped.
    EXPECT_TRUE(co_await l->handle_item(channel_event(top)));
    EXPECT_TRUE(published(drain()).empty());

    // Inside a thread: answered at the thread's root.
    const std::string root(64, 'a');
    // Carries two e tags, the thread's root and the message replied to. The nudge has to take the
    // one marked root, so it does not hang under top.id.
    const auto in_thread = mention(owner, {{"e", root, "", "root"}, {"e", top.id, "", "reply"}});
    EXPECT_TRUE(co_await l->handle_item(channel_event(in_thread)));
    auto second = published(drain());
    CO_ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(tags_named(second[0], "e"), (nostr::Tags{{"e", root, "", "reply"}}));

    // Not mentioned, mentioned in upper case, by itself, not admitted, another kind: nothing.
    auto upper = agent.pubkey;
    // toupper() is undefined for negative values other than EOF, hence the cast to unsigned char
    // first. The result is the same key in upper-case hex, which must not count as a mention.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto stranger = tw_test::agent_keys();
    const nostr::Event ignored[] = {
        tw_test::make_event(owner, 9, "hi", {{"h", kSetupChannel.to_string()}}),
        mention(owner, {}, upper),
        mention(agent),
        mention(stranger),
        tw_test::make_event(owner, 1, "hi", {{"h", kSetupChannel.to_string()}, {"p", agent.pubkey}}),
    };
    for (const auto& e : ignored) EXPECT_TRUE(co_await l->handle_item(channel_event(e)));
    EXPECT_TRUE(published(drain()).empty());
    EXPECT_EQ(l->nudged.size(), 2u);
  });
  std::size_t published_lines = 0, skipped = 0;
  for (const auto& r : logs.records()) {
    if (r.target != "tw_harness::setup_mode") continue;
    if (r.message == "setup-mode: nudge published") ++published_lines;
    if (r.message == "setup-mode: skipping already-nudged event") ++skipped;
  }
  EXPECT_EQ(published_lines, 2u);
  EXPECT_EQ(skipped, 1u);
}

TEST_F(Listener, MembershipNoticesFromTheRelayOnly) {
  run_io([&]() -> asio::awaitable<void> {
    auto l = co_await listener();
    auto notice = [&](const tw_test::KeyPair& signer, std::uint16_t kind, bool addressed) {
      nostr::Tags tags{{"h", kJoined.to_string()}};
      if (addressed) tags.push_back({"p", agent.pubkey});
      return tw_test::make_event(signer, kind, "", std::move(tags));
    };
    auto on_membership = [&](nostr::Event e) { return relay::EventItem(relay::TwEvent{std::move(e), 0, kJoined, true}); };
    // Refused: on a channel subscription, not addressed, signed by someone else.
    relay::EventItem refused[] = {relay::TwEvent{notice(relay_keys, 44100, true), 0, kJoined, false},
                                  on_membership(notice(relay_keys, 44100, false)),
                                  on_membership(notice(owner, 44100, true))};
    // Each item breaks a single condition and meets the other two, so dropping one of the checks
    // would let one of them through. Being the agent's owner does not help: the third notice
    // carries the owner's signature.
    for (auto& item : refused) EXPECT_TRUE(co_await l->handle_item(std::move(item)));
    EXPECT_TRUE(drain().empty());
    // The relay's own join notice subscribes the channel, with the mention requirement.
    auto join = on_membership(notice(relay_keys, 44100, true));
    EXPECT_TRUE(co_await l->handle_item(std::move(join)));
    auto joined = drain();
    CO_ASSERT_EQ(joined.size(), 1u);
    auto* sub = std::get_if<relay::RelayCommand::Subscribe>(&joined[0].value);
    CO_ASSERT_TRUE(sub != nullptr);
    EXPECT_EQ(sub->channel, kJoined);
    EXPECT_TRUE(sub->filter.require_mention);
    EXPECT_EQ(sub->since, std::nullopt);
    // A leave notice unsubscribes.
    auto leave = on_membership(notice(relay_keys, 44101, true));
    EXPECT_TRUE(co_await l->handle_item(std::move(leave)));
    auto left = drain();
    CO_ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].is<relay::RelayCommand::Unsubscribe>());
  });
}

TEST_F(Listener, LostStreamReconnectsAndAGoneTaskEnds) {
  platform::log::CaptureGuard logs;
  run_io([&]() -> asio::awaitable<void> {
    auto l = co_await listener();
    // An empty item tells the listener that the event stream has ended. The command channel still
    // has a receiver at this point, so a reconnect can be requested and the loop goes on.
    EXPECT_TRUE(co_await l->handle_item(std::nullopt));
    auto sent = drain();
    CO_ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<relay::RelayCommand::Reconnect>());
    // Destroying the receiver closes the command channel. The next reconnect request then has
    // nowhere to go, and that, not the ended stream by itself, makes handle_item() return false.
    commands.reset();  // the background task is gone
    EXPECT_FALSE(co_await l->handle_item(std::nullopt));
  });
  bool gone = false;
  for (const auto& r : logs.records())
    gone |= r.level == platform::log::Level::error &&
            r.message.starts_with("setup-mode: relay background task is gone: ") && r.message.ends_with(": exiting");
  EXPECT_TRUE(gone);
}

namespace {

// POSTs to the fake relay program's HTTP port.
struct RelayProgram {
  std::string base;
  platform::http::BlockingClient client = [] {
    platform::http::ClientOptions o;
    o.timeout = 10s;
    // Proxy settings from the environment could send these loopback requests elsewhere, so they
    // are not used.
    o.use_env_proxy = false;
    return *platform::http::BlockingClient::create(o);
  }();

  // Stores an event through the admin path, without an Authorization header. A failed ASSERT
  // leaves just this function; the calling test runs on with the failure recorded.
  void seed(const nostr::Event& e) {
    auto r = client.send(
        platform::http::Request::post(base + "/_admin/seed", nostr::to_json(e)).header("Content-Type", "application/json"));
    ASSERT_TRUE(r && r->status == 200u);
  }
  void submit(const tw_test::KeyPair& by, const nostr::Event& e) {
    // Serialised once: the NIP-98 header is made from the URL, the method and this body, so the
    // text signed and the text sent have to be the same bytes.
    const std::string body = nostr::to_json(e);
    auto request = platform::http::Request::post(base + "/events", body)
                       .header("Content-Type", "application/json")
                       .header("Authorization", tw_test::nip98_header(by, base + "/events", "POST", body));
    auto r = client.send(request);
    ASSERT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
  }
  json stored() {
    auto r = client.send(platform::http::Request::get(base + "/_admin/events"));
    return r ? json::parse(r->body) : json::array();
  }
  // The stored events of `author` and `kind` once there are `count` (polled
  // for at most 20 s: the nudge reaches the relay after the log line).
  // The events of `kind` by `author` the relay stored, once there are at
  // least `count` of them (or after 60 s, what there is).
  std::vector<json> wait_stored(const std::string& author, int kind, std::size_t count) {
    std::vector<json> found;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The first round skips the deadline and the pause, so an event already stored is found at
    // once. Later rounds pause 100 ms before asking again, and a count of zero returns without a
    // request.
    for (bool first = true; found.size() < count; first = false) {
      if (!first) {
        if (std::chrono::steady_clock::now() >= end) {
          ADD_FAILURE() << "waited 60 s for " << count << " event(s) of kind " << kind << " by " << author
                        << " on the relay; found " << found.size();
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      found.clear();
      for (const auto& e : stored())
        if (e["pubkey"] == author && e["kind"] == kind) found.push_back(e);
    }
    return found;
  }
};

}  // namespace

TEST(SetupModeProgram, NudgesMentionsAndFollowsJoins) {
  const std::string relay_secret = std::string(62, '0') + "3c";
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(relay_secret),
                                    nostr::SecretKey::parse(relay_secret)->public_key_hex()};
  auto agent = tw_test::agent_keys();
  auto owner = tw_test::owner_keys();
  auto fake = tw_test::StartedProcess::start({.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-relay",
                                              .args = {"--self-secret", relay_secret},
                                              .time_limit = 120s});
  // The empty text matches whatever line comes first, and the program's first line of output is
  // its port.
  ASSERT_TRUE(fake.wait_for_line("", 60s)) << fake.err();
  const std::string port = fake.out().substr(0, fake.out().find('\n'));
  RelayProgram relay{"http://127.0.0.1:" + port};
  // The agent is a member of one channel.
  relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kSetupChannel.to_string()}, {"name", "general"}}));
  // Kind 39000 describes a group and 39002 lists its members; the p tag puts the agent among them.
  // Both are stored before the harness starts, so that it finds the channel on start-up.
  relay.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", kSetupChannel.to_string()}, {"p", agent.pubkey}}));

  const std::string payload = requirement(R"({"surface":"missing_binary","command":"goose"})");
  // The payload in the environment is what puts the harness into setup mode. Two variables are
  // removed so that values inherited from the user's shell cannot reach it, and NO_COLOR keeps
  // escape codes out of the lines matched below.
  auto harness = tw_test::StartedProcess::start(
      {.program = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness",
       .args = {"--relay-url", "ws://127.0.0.1:" + port, "--agent-owner", owner.pubkey},
       .env = {{"TW_PRIVATE_KEY", agent.secret_hex()}, {"TW_ACP_SETUP_PAYLOAD", payload}, {"NO_COLOR", "1"},
               {"SPDLOG_LEVEL", "tw_harness=debug"}},
       .env_remove = {"TW_AUTH_TAG", "TW_ACP_PRIVATE_KEY"},
       .time_limit = 120s});
  ASSERT_TRUE(harness.wait_for_line("setup-mode: subscribed to channel " + kSetupChannel.to_string(), 60s))
      << harness.out() << harness.err();

  const auto hello = tw_test::make_event(owner, 9, "hi @bot", {{"h", kSetupChannel.to_string()}, {"p", agent.pubkey}});
  relay.submit(owner, hello);
  ASSERT_TRUE(harness.wait_for_line("setup-mode: nudge published", 60s)) << harness.out();
  auto nudges = relay.wait_stored(agent.pubkey, 9, 1);
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0]["content"], payload_of(payload).nudge_body());
  json e_tags = json::array();
  for (const auto& t : nudges[0]["tags"])
    if (t[0] == "e") e_tags.push_back(t);
  EXPECT_EQ(e_tags, json::parse(R"([["e",")" + hello.id + R"(","","reply"]])"));

  // The relay adds the agent to a second channel; its mentions are nudged too.
  const auto other = *platform::uuid::Uuid::parse("4f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  // Signed and submitted with the relay's own key, the one given as --self-secret; a notice signed
  // by another key would be ignored. It arrives while the harness is running, so the channel is
  // joined by the live notice and not by the discovery at start-up.
  relay.submit(relay_keys, tw_test::make_event(relay_keys, 44100, "", {{"h", other.to_string()}, {"p", agent.pubkey}}));
  ASSERT_TRUE(harness.wait_for_line("setup-mode: subscribed to new channel " + other.to_string(), 60s))
      << harness.out();
  relay.submit(owner, tw_test::make_event(owner, 9, "there?", {{"h", other.to_string()}, {"p", agent.pubkey}}));
  // The channel id is part of the text sought, because the first nudge has already printed a line
  // with the same beginning.
  ASSERT_TRUE(harness.wait_for_line("setup-mode: nudge published channel_id=" + other.to_string(), 60s))
      << harness.out();
  EXPECT_EQ(relay.wait_stored(agent.pubkey, 9, 2).size(), 2u);

  // No signal handling of its own in this mode: SIGTERM ends it at once.
  ASSERT_TRUE(harness.send_signal(SIGTERM));
  auto end = harness.wait(60s);
  EXPECT_FALSE(end.timed_out);
  // The signal itself is reported as what ended the process, not an exit code, which shows that
  // the program did not catch SIGTERM.
  EXPECT_EQ(end.signal, SIGTERM);
  // The agent's lock file stays in the user's folder, as after any kill; a
  // fresh key's is this test's to remove.
  auto folder = platform::fs::user_folder("tw-harness");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  const auto lock_file = *folder / ("tw-harness-" + agent.pubkey + ".lock");
  // remove() returns false when there is no such file, so this also checks that the lock file was
  // left behind under the name built from the agent's public key.
  EXPECT_TRUE(std::filesystem::remove(lock_file)) << lock_file;
  EXPECT_TRUE(fake.send_signal(SIGTERM));
  EXPECT_EQ(fake.wait(60s).exit_code, 0);
}

TEST(SetupModeProgram, MalformedPayloadStopsStartUp) {
  // A single space is not an empty value: it reaches the parser and is malformed, whereas an empty
  // variable would count as no payload.
  auto r = tw_test::run({.program = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness",
                         .args = {"--relay-url", "ws://127.0.0.1:1"},
                         .env = {{"TW_PRIVATE_KEY", tw_harness_test::kSecretHex}, {"TW_ACP_SETUP_PAYLOAD", " "}},
                         .time_limit = 60s});
  EXPECT_EQ(r.exit_code, 1);
  // The whole of stderr is compared, so no log line may come before or after the error.
  EXPECT_EQ(r.err, "Error: setup payload error: malformed TW_ACP_SETUP_PAYLOAD: EOF while parsing a value at line 1 "
                   "column 1\n");
}
