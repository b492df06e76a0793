// Owner control frames signed and encrypted by a test owner, handled against
// a pool of in-memory agents on a manual clock; the answers are read from
// the observer bus and the announcements from the relay command channel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../pool/pool_fixture.hpp"
#include "../test_support.hpp"
#include "support/factories.hpp"
#include "tw_core/observer.hpp"
#include "tw_harness/control/control.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tw_harness;
using nlohmann::json;
namespace rt = platform::rt;

const auto kControlChannel = *platform::uuid::Uuid::parse("11111111-1111-1111-1111-111111111111");
const auto kControlOther = *platform::uuid::Uuid::parse("22222222-2222-2222-2222-222222222222");
const std::string kRequest = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

class Control : public pool_test::PoolFixture {
 protected:
  tw_test::KeyPair agent_keys = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  observer::ObserverHandle bus = observer::ObserverHandle::in_process(clock);
  std::optional<rt::Receiver<relay::RelayCommand>> commands;
  std::optional<relay::RelayEventPublisher> publisher;
  HandledControlFrames handled;

  void SetUp() override {
    auto [tx, rx] = rt::channel<relay::RelayCommand>(16);
    commands = std::move(rx);
    publisher.emplace(std::move(tx));
  }

  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  }

  // A frame from `from` to the agent, created `offset` seconds from now.
  nostr::Event frame(const json& payload, std::int64_t offset = 0, const tw_test::KeyPair* from = nullptr,
                     bool addressed = true) {
    const auto& signer = from ? *from : owner;
    auto content = *tw_core::observer::encrypt_observer_payload(signer.secret, agent_keys.secret.public_key(), payload);
    nostr::Tags tags;
    if (addressed) tags.push_back({"p", agent_keys.pubkey});
    return tw_test::make_event(signer, 24200, content, tags, static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) + offset));
  }

  void handle(AgentPool& pool, nostr::Event event) {
    handle_relay_observer_control_event(io.get_executor(), agent_keys.secret, std::move(event), pool, bus,
                                        owner.pubkey, handled, *publisher, clock);
  }

  std::vector<json> results() {
    std::vector<json> out;
    for (const auto& e : bus.snapshot())
      if (e.kind == "control_result") out.push_back(e.payload_value());
    return out;
  }

  std::vector<std::optional<std::string>> result_channels() {
    std::vector<std::optional<std::string>> out;
    for (const auto& e : bus.snapshot())
      if (e.kind == "control_result") out.push_back(e.channel_id);
    return out;
  }

  std::vector<nostr::Event> published() {
    std::vector<nostr::Event> out;
    while (auto c = commands->try_recv())
      if (auto* p = std::get_if<relay::RelayCommand::PublishEvent>(&c->value)) out.push_back(p->event);
    return out;
  }

  static json cancel(std::string channel) { return json{{"type", "cancel_turn"}, {"channelId", std::move(channel)}}; }

  json announcement(std::uint16_t kind, std::optional<std::int64_t> created_at = std::nullopt,
                    json tags = json::array({json::array({"d", "repo"})})) {
    json t{{"kind", kind}, {"content", "x"}, {"tags", std::move(tags)}};
    if (created_at) t["createdAt"] = *created_at;
    return t;
  }
  json announcements(json list, std::string request = kRequest) {
    return json{{"type", "publish_project_owner_announcements"}, {"requestId", std::move(request)},
                {"announcements", std::move(list)}};
  }
};

}  // namespace

TEST_F(Control, FrameChecks) {
  platform::log::CaptureGuard logs;
  AgentPool pool = pool_of(1);
  auto stranger = tw_test::agent_keys();
  const std::string channel = kControlChannel.to_string();
  struct Case {
    const char* name;
    nostr::Event event;
    const char* warning;  // nullptr: handled
  } cases[] = {
      {"300 s old", frame(cancel(channel), -300), nullptr},
      {"300 s ahead", frame(cancel(channel), 300), nullptr},
      {"301 s old", frame(cancel(channel), -301), "observer control frame outside freshness window: dropping"},
      {"301 s ahead", frame(cancel(channel), 301), "observer control frame outside freshness window: dropping"},
      {"not the owner", frame(cancel(channel), 0, &stranger), "observer control frame from non-owner: dropping"},
      {"addressed to no one", frame(cancel(channel), 0, nullptr, false),
       "observer control frame not addressed to this agent: dropping"},
      {"bad signature",
       [&] {
         auto e = frame(cancel(channel));
         e.sig[5] = e.sig[5] == '0' ? '1' : '0';
         return e;
       }(),
       "observer control frame failed signature verification"},
  };
  for (const auto& c : cases) {
    const auto before = results().size();
    handle(pool, c.event);
    EXPECT_EQ(results().size(), before + (c.warning ? 0 : 1)) << c.name;
    if (c.warning) {
      EXPECT_TRUE(acp_test::logged(logs, c.warning)) << c.name;
    }
  }
  // A frame that does not decrypt: warned, no answer.
  auto garbled = tw_test::make_event(owner, 24200, "not nip44", {{"p", agent_keys.pubkey}}, now());
  handle(pool, garbled);
  EXPECT_EQ(results().size(), 2u);
  bool decrypt_warned = false;
  for (const auto& r : logs.records())
    decrypt_warned |= r.message.starts_with("failed to decrypt observer control frame: ");
  EXPECT_TRUE(decrypt_warned);

  // Unknown types: the debug line names the type and the size, never the contents.
  handle(pool, frame(json{{"type", "Cancel_Turn"}, {"secret", "do-not-log"}}));
  handle(pool, frame(json{{"nothing", 1}}));
  EXPECT_EQ(results().size(), 2u);
  std::vector<std::string> types;
  for (const auto& r : logs.records()) {
    if (r.message != "ignoring unknown observer control frame") continue;
    for (const auto& f : r.fields) {
      EXPECT_EQ(f.value.find("do-not-log"), std::string::npos);
      if (f.key == "type") types.push_back(f.value);
      if (f.key == "size") {
        EXPECT_GT(std::stoul(f.value), 0u);
      }
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"Cancel_Turn", "<missing>"}));
}

TEST_F(Control, CancelStatuses) {
  run([&]() -> boost::asio::awaitable<void> {
    AgentPool pool = pool_of(3);
    // Nothing runs: no_active_turn, the request id echoed whatever its type.
    auto idle = cancel(kControlChannel.to_string());
    idle["requestId"] = 42;
    handle(pool, frame(idle));
    // A running turn of the channel takes the cancel.
    rt::OneshotReceiver<ControlSignal> control;
    running(pool, 0, SessionScope::conversation(kControlChannel), nullptr, &control);
    handle(pool, frame(cancel(kControlChannel.to_string())));
    auto got = control.try_recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, ControlSignal::Kind::Cancel);
    // Two thread sessions of one channel: no single target, nothing signalled.
    own(pool, 1, SessionScope::thread(kControlOther, std::string(64, 'a')), "s1");
    own(pool, 2, SessionScope::thread(kControlOther, std::string(64, 'b')), "s2");
    handle(pool, frame(cancel(kControlOther.to_string())));
    // A channelId that is not a UUID: no answer.
    handle(pool, frame(cancel("not-a-uuid")));
    auto r = results();
    CO_ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (json{{"type", "cancel_turn"}, {"status", "no_active_turn"}, {"requestId", 42}}));
    EXPECT_EQ(r[1], (json{{"type", "cancel_turn"}, {"status", "sent"}, {"requestId", nullptr}}));
    EXPECT_EQ(r[2], (json{{"type", "cancel_turn"}, {"status", "ambiguous_target"}, {"requestId", nullptr}}));
    EXPECT_EQ(result_channels(),
              (std::vector<std::optional<std::string>>{kControlChannel.to_string(), kControlChannel.to_string(), kControlOther.to_string()}));
    co_await pool.tasks->shutdown();
  });
}

// A frame the relay sends again is carried out once: the copy answers
// nothing, even while a turn of the channel could take a signal, and stays
// refused for as long as it passes the freshness check.
TEST_F(Control, RepeatedFrameActsOnce) {
  run([&]() -> boost::asio::awaitable<void> {
    platform::log::CaptureGuard logs;
    AgentPool pool = pool_of(2);
    const auto first = frame(cancel(kControlChannel.to_string()), -10);
    rt::OneshotReceiver<ControlSignal> control_a;
    const auto turn_a = running(pool, 0, SessionScope::conversation(kControlChannel), nullptr, &control_a);
    handle(pool, first);
    EXPECT_TRUE(control_a.try_recv().has_value());
    co_await pool.tasks->abort(turn_a);
    pool.task_meta.erase(turn_a);
    // A later turn of the same channel: the copy does not reach it.
    rt::OneshotReceiver<ControlSignal> control_b;
    running(pool, 1, SessionScope::conversation(kControlChannel), nullptr, &control_b);
    handle(pool, first);
    EXPECT_FALSE(control_b.try_recv().has_value());
    EXPECT_EQ(results().size(), 1u);
    EXPECT_TRUE(acp_test::logged(logs, "observer control frame already handled: dropping"));
    // The last second the copy is fresh: still refused. After that the
    // freshness check refuses it and its id is forgotten.
    clock.advance(std::chrono::seconds(290));
    handle(pool, first);
    EXPECT_EQ(handled.size(), 1u);
    EXPECT_FALSE(control_b.try_recv().has_value());
    clock.advance(std::chrono::seconds(1));
    handle(pool, first);
    EXPECT_TRUE(acp_test::logged(logs, "observer control frame outside freshness window: dropping"));
    handle(pool, frame(cancel(kControlOther.to_string())));
    EXPECT_EQ(handled.size(), 1u);  // only the new frame's id
    EXPECT_EQ(results().size(), 2u);
    co_await pool.tasks->shutdown();
  });
}

// An id is kept exactly as long as a copy of its frame can pass the
// freshness check (created_at + 300 s), whether the frame was dated in the
// past or in the future, and forgotten after that, so the set stays bounded.
TEST(HandledControlFrames, KeptWhileACopyCanBeFresh) {
  const std::uint64_t t = 1'700'000'000;
  struct Case {
    const char* name;
    std::uint64_t created_at;
    std::uint64_t last_fresh;
  } cases[] = {
      {"dated now", t, t + 300},
      {"dated 300 s ago", t - 300, t},
      {"dated 300 s ahead", t + 300, t + 600},
  };
  for (const auto& c : cases) {
    HandledControlFrames ids;
    EXPECT_TRUE(ids.note("frame", c.created_at, t)) << c.name;
    EXPECT_FALSE(ids.note("frame", c.created_at, t)) << c.name;
    EXPECT_FALSE(ids.note("frame", c.created_at, c.last_fresh)) << c.name;
    EXPECT_TRUE(ids.note("later", c.last_fresh, c.last_fresh)) << c.name;
    EXPECT_EQ(ids.size(), 2u) << c.name;
    // One second on, noting any frame forgets the expired id.
    EXPECT_FALSE(ids.note("later", c.last_fresh, c.last_fresh + 1)) << c.name;
    EXPECT_EQ(ids.size(), 1u) << c.name;
  }
}

TEST_F(Control, SwitchModelStatuses) {
  run([&]() -> boost::asio::awaitable<void> {
    AgentPool pool = pool_of(3);
    auto switch_to = [](const platform::uuid::Uuid& ch, json request) {
      return json{{"type", "switch_model"}, {"channelId", ch.to_string()}, {"modelId", "m2"}, {"requestId", request}};
    };
    // No session anywhere: no_active_turn; a numeric requestId answers null.
    handle(pool, frame(switch_to(kControlChannel, 7)));
    // An idle agent holds the channel's session: switched for its next session.
    own(pool, 0, SessionScope::conversation(kControlChannel), "s0");
    handle(pool, frame(switch_to(kControlChannel, "r1")));
    // The model is the channel's, kept for whichever agent serves it next.
    CO_ASSERT_TRUE(pool.channel_models.contains(kControlChannel));
    EXPECT_EQ(pool.channel_models.at(kControlChannel).model_id, "m2");
    EXPECT_EQ(pool.channel_models.at(kControlChannel).request_id, "r1");
    EXPECT_FALSE(pool.channel_models.at(kControlChannel).report);
    // A running turn takes the signal with the model and the request id.
    rt::OneshotReceiver<ControlSignal> control;
    running(pool, 1, SessionScope::conversation(kControlOther), nullptr, &control);
    handle(pool, frame(switch_to(kControlOther, "r2")));
    auto got = control.try_recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, ControlSignal::switch_model("m2", "r2"));
    // The channel's next session applies it and answers the request.
    CO_ASSERT_TRUE(pool.channel_models.contains(kControlOther));
    EXPECT_EQ(pool.channel_models.at(kControlOther).request_id, "r2");
    EXPECT_TRUE(pool.channel_models.at(kControlOther).report);
    // The same turn's one signal is used up: turn_ending.
    handle(pool, frame(switch_to(kControlOther, "r3")));
    // Without modelId: no answer.
    handle(pool, frame(json{{"type", "switch_model"}, {"channelId", kControlChannel.to_string()}}));
    auto r = results();
    CO_ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (json{{"type", "switch_model"}, {"status", "no_active_turn"}, {"modelId", "m2"}, {"requestId", nullptr}}));
    EXPECT_EQ(r[1], (json{{"type", "switch_model"}, {"status", "switched"}, {"modelId", "m2"}, {"requestId", "r1"}}));
    EXPECT_EQ(r[2], (json{{"type", "switch_model"}, {"status", "sent"}, {"modelId", "m2"}, {"requestId", "r2"}}));
    EXPECT_EQ(r[3], (json{{"type", "switch_model"}, {"status", "turn_ending"}, {"modelId", "m2"}, {"requestId", "r3"}}));
    // Two thread sessions of a channel: ambiguous.
    const auto third = *platform::uuid::Uuid::parse("33333333-3333-3333-3333-333333333333");
    own(pool, 2, SessionScope::thread(third, std::string(64, 'a')), "a");
    pool.slots[2]->session_state.sessions[SessionScope::thread(third, std::string(64, 'b'))] = "b";
    handle(pool, frame(switch_to(third, "r4")));
    EXPECT_EQ(results().back()["status"], "ambiguous_target");
    co_await pool.tasks->shutdown();
  });
}

TEST_F(Control, Announcements) {
  run([&]() -> boost::asio::awaitable<void> {
    AgentPool pool = pool_of(1);
    const auto start = static_cast<std::int64_t>(now());
    // Three templates, or a request id that is not a UUID: no answer at all.
    handle(pool, frame(announcements(json::array({announcement(30617), announcement(30617), announcement(30621)}))));
    handle(pool, frame(announcements(json::array({announcement(30617)}), "req-1")));
    handle(pool, frame(announcements(json::array())));
    handle(pool, frame(json{{"type", "publish_project_owner_announcements"}, {"requestId", kRequest}}));
    co_await clock.sleep_for(1ms);
    EXPECT_TRUE(results().empty());

    // A second template of kind 1 fails the whole request before publishing.
    handle(pool, frame(announcements(json::array({announcement(30617), announcement(1)}))));
    // 301 s ahead fails; 300 s ahead is accepted.
    handle(pool, frame(announcements(json::array({announcement(30617, start + 301)}))));
    handle(pool, frame(announcements(json::array({announcement(30621, start + 300), announcement(30617)}))));
    // An address of blanks only is no address.
    handle(pool, frame(announcements(json::array({announcement(30617, std::nullopt, json::array({json::array({"d", "  "})}))}))));
    co_await clock.sleep_for(1ms);
    auto r = results();
    CO_ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (json{{"type", "publish_project_owner_announcements"}, {"requestId", kRequest}, {"status", "error"},
                          {"events", json::array()}, {"error", "unsupported project announcement kind"}}));
    EXPECT_EQ(r[1]["error"], "project announcement timestamp is too far in the future");
    EXPECT_EQ(r[2]["status"], "ok");
    EXPECT_EQ(r[2]["error"], nullptr);
    EXPECT_EQ(r[3]["error"], "project announcement is missing its address");
    EXPECT_EQ(result_channels(), (std::vector<std::optional<std::string>>(4, std::nullopt)));
    auto sent = published();
    CO_ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, 30621);
    EXPECT_EQ(sent[0].created_at, static_cast<std::uint64_t>(start + 300));
    EXPECT_EQ(sent[1].created_at, static_cast<std::uint64_t>(start));  // no createdAt: the task's start
    EXPECT_EQ(sent[0].pubkey, agent_keys.pubkey);
    EXPECT_TRUE(nostr::verify_event(sent[1]));
    EXPECT_EQ(r[2]["events"], json::array({json::parse(nostr::to_json(sent[0])), json::parse(nostr::to_json(sent[1]))}));

    // The relay connection gone: the first publish fails, nothing is listed.
    commands.reset();
    handle(pool, frame(announcements(json::array({announcement(30617)}))));
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(results().back()["status"], "error");
    EXPECT_EQ(results().back()["events"], json::array());
    EXPECT_TRUE(results().back()["error"].get<std::string>().starts_with("publish project announcement: "));
    co_await pool.tasks->shutdown();
  });
}

TEST_F(Control, LifecycleFrames) {
  EXPECT_EQ(read_start_nonce(tw_harness_test::env_of({})), "");
  EXPECT_EQ(read_start_nonce(tw_harness_test::env_of({{"TW_MANAGED_AGENT_START_NONCE", "n-1"}})), "n-1");
  EXPECT_EQ(read_start_nonce(tw_harness_test::env_of({{"TW_MANAGED_AGENT_START_NONCE", "\xff"}})), "");
  emit_runtime_lifecycle(bus, "", agent_keys.pubkey, "wss://relay.example", "listening", std::nullopt);
  emit_runtime_lifecycle(bus, "n-1", agent_keys.pubkey, "wss://relay.example", "failed", "pool wake task failed: x");
  emit_runtime_lifecycle(std::nullopt, "n-1", agent_keys.pubkey, "wss://relay.example", "ready", std::nullopt);
  auto events = bus.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "managed_agent_runtime_lifecycle");
  EXPECT_EQ(events[0].channel_id, std::nullopt);
  EXPECT_EQ(events[0].agent_index, std::nullopt);
  EXPECT_EQ(events[0].payload_value(), (json{{"pubkey", agent_keys.pubkey}, {"relayUrl", "wss://relay.example"},
                                            {"startNonce", ""}, {"lifecycle", "listening"}, {"error", nullptr}}));
  EXPECT_EQ(events[1].payload_value()["error"], "pool wake task failed: x");
}
