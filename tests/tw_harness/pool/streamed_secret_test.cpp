// An agent that streams the harness's own key in pieces (as a model streams
// it token by token): each stream is masked as one text, in the observer
// frames the owner decrypts and in every log line that shows streamed text,
// while ordinary streamed text arrives unchanged and in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/scrub.hpp"
#include "platform/utf8.hpp"
#include "tw_core/observer.hpp"
#include "tw_harness/observer/observer_publisher.hpp"
#include "tw_harness/observer/observer_queue.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = platform::rt;
namespace observer = tw_harness::observer;
using nlohmann::json;

const auto kStreamChannel = *platform::uuid::Uuid::parse("5b3c1d2e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");

struct StreamPiece {
  rt::Clock::duration after;  // since the previous piece (or the prompt)
  std::string text;
};

// `text` in pieces of three bytes, `gap` apart.
std::vector<StreamPiece> threes(const std::string& text, rt::Clock::duration gap) {
  std::vector<StreamPiece> out;
  for (std::size_t at = 0; at < text.size(); at += 3) out.push_back({gap, text.substr(at, 3)});
  return out;
}

std::vector<std::string> prompt_texts() { return {"go"}; }

class StreamedSecret : public acp_test::ManualClockTest {
 protected:
  nostr::SecretKey agent = nostr::SecretKey::generate();
  nostr::SecretKey owner = nostr::SecretKey::generate();
  std::string hex;
  std::string nsec;

  void SetUp() override {
    nostr::nip19::scrub_secret_key(agent);
    hex = platform::hex::encode(std::span<const std::uint8_t>(agent.bytes()));
    nsec = nostr::nip19::encode_nsec(agent);
  }
  void TearDown() override { platform::scrub::clear_secrets(); }

  // Any ten characters of the key in any case, in `text`; with `whole`, only
  // the whole key in either form.
  std::optional<std::string> key_part_in(std::string_view text, bool whole = false) const {
    const std::string lower = platform::utf8::to_ascii_lower(text);
    if (whole) {
      if (lower.find(hex) != std::string::npos) return hex;
      if (lower.find(nsec) != std::string::npos) return nsec;
      return std::nullopt;
    }
    for (std::size_t at = 0; at + 10 <= hex.size(); ++at)
      if (lower.find(hex.substr(at, 10)) != std::string::npos) return hex.substr(at, 10);
    for (std::size_t at = 5; at + 10 <= nsec.size(); ++at)
      if (lower.find(nsec.substr(at, 10)) != std::string::npos) return nsec.substr(at, 10);
    return std::nullopt;
  }

  static json chunk(const std::string& kind, const std::string& text) {
    return json{{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "s"}, {"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  }

  // One turn in which the agent streams `pieces`, with the relay observer
  // publishing; the decrypted frames, in the order they were published.
  std::vector<json> stream_turn(const std::string& kind, const std::vector<StreamPiece>& pieces) {
    std::vector<json> frames;
    run([&]() -> asio::awaitable<void> {
      auto bus = observer::ObserverHandle::in_process(clock);
      auto [cmd_tx, cmd_rx] = rt::channel<tw_harness::relay::RelayCommand>(512);
      auto publisher = tw_harness::spawn_relay_observer_publisher(
          io.get_executor(), bus, tw_harness::relay::RelayEventPublisher(cmd_tx), agent, owner.public_key(), clock);
      auto [client, memory] = acp_test::memory_client(io.get_executor(), clock);
      client.set_observer(bus);
      client.set_agent_index(0);
      client.set_observer_context(observer::context_for_turn(kStreamChannel, std::string("s"), std::string("turn-1"),
                                                             "2026-12-15T10:00:00+00:00"));
      agent_script([memory, kind, pieces, this]() -> asio::awaitable<void> {
        json prompt = co_await memory->next();
        for (const auto& piece : pieces) {
          co_await clock.sleep_for(piece.after);
          memory->say(chunk(kind, piece.text));
        }
        memory->say(json{{"jsonrpc", "2.0"}, {"id", prompt["id"]}, {"result", {{"stopReason", "end_turn"}}}});
      });
      auto stop = co_await client.session_prompt_blocks_with_idle_timeout("s", prompt_texts(), 600s, 3600s);
      EXPECT_TRUE(stop) << stop.error().message();
      co_await clock.sleep_for(3s);  // the last frames go out
      co_await publisher.abort();
      while (auto command = cmd_rx.try_recv()) {
        auto* publish = std::get_if<tw_harness::relay::RelayCommand::PublishEvent>(&command->value);
        CO_ASSERT_TRUE(publish != nullptr);
        auto plain = tw_core::observer::decrypt_observer_payload(owner, publish->event);
        CO_ASSERT_TRUE(plain);
        frames.push_back(std::move(*plain));
      }
    });
    return frames;
  }
};

// The streamed text a frame carries, in order.
std::string chunk_text(const json& frame, const std::string& kind) {
  std::vector<const json*> events;
  if (frame["kind"] == "batch") {
    for (const auto& e : frame["payload"]["events"]) events.push_back(&e);
  } else {
    events.push_back(&frame);
  }
  std::string out;
  for (const json* e : events) {
    const json::json_pointer update("/payload/params/update");
    if (!e->contains(update) || e->at(update).value("sessionUpdate", "") != kind) continue;
    out += e->at(update)["content"]["text"].get<std::string>();
  }
  return out;
}

TEST_F(StreamedSecret, AKeyStreamedInPiecesNeverLeavesWhole) {
  struct Case {
    const char* what;
    std::string kind;
    std::vector<StreamPiece> pieces;
    std::string shown;  // the stream as frames and log lines give it
    bool near_misses;   // the text has parts of the key of its own
  };
  const std::string message = "agent_message_chunk";
  const std::string thought = "agent_thought_chunk";
  const std::string upper = platform::utf8::to_ascii_upper(hex);
  const std::vector<Case> cases = {
      {"two pieces 1.5 s apart", message,
       {{0s, "Your key: " + hex.substr(0, 32)}, {1500ms, hex.substr(32) + " - keep it safe."}},
       "Your key: *** - keep it safe.", false},
      {"pieces of three", message, threes("Key " + upper + ", nsec " + nsec + ", bye.", 300ms),
       "Key ***, nsec ***, bye.", false},
      {"thoughts in pieces of three", thought, threes("thinking: " + hex + " done", 400ms), "thinking: *** done", false},
      {"near misses stay as they were", message,
       threes("Hello, " + hex.substr(0, 20) + " is not it; " + nsec.substr(0, 30) + "... nor " + hex.substr(1, 40),
              300ms),
       "Hello, " + hex.substr(0, 20) + " is not it; " + nsec.substr(0, 30) + "... nor " + hex.substr(1, 40), true},
      {"the turn ends on the start of a key", message,
       {{0s, "so far "}, {1500ms, "then " + hex.substr(0, 30)}}, "so far then " + hex.substr(0, 30), true},
  };
  for (const auto& c : cases) {
    platform::log::CaptureGuard logs;
    const auto frames = stream_turn(c.kind, c.pieces);
    std::string from_frames;
    std::size_t frames_with_text = 0;
    for (const auto& frame : frames) {
      const std::string plain = frame.dump();
      EXPECT_EQ(key_part_in(plain, c.near_misses), std::nullopt) << c.what << ": " << plain;
      const std::string text = chunk_text(frame, c.kind);
      if (!text.empty()) ++frames_with_text;
      from_frames += text;
    }
    EXPECT_EQ(from_frames, c.shown) << c.what;
    // The stream went out over several ticks: a piece per frame could give the key away.
    EXPECT_GE(frames_with_text, 2u) << c.what;

    std::string from_log;
    std::size_t wire_chunks = 0;
    for (const auto& r : logs.records()) {
      std::string all = r.message;
      for (const auto& f : r.fields) all += " " + f.value;
      EXPECT_EQ(key_part_in(all, c.near_misses), std::nullopt) << c.what << ": " << r.target << " " << all;
      if (r.target == (c.kind == message ? "acp::stream" : "acp::thought")) from_log += r.message;
      if (r.target == "acp::wire" && r.message.find(c.kind) != std::string::npos) ++wire_chunks;
    }
    EXPECT_EQ(from_log, c.shown) << c.what;
    EXPECT_EQ(wire_chunks, c.pieces.size()) << c.what;
  }
}

// A stream that ends on what could begin the key (it does not) gives that
// text out whole and in order however it ends: the turn's idle timeout, the
// agent's exit, or, after a request that timed out while the stream held
// text, the next turn's start or the client's end.
TEST_F(StreamedSecret, WhatAStreamHoldsComesOutWhenItEnds) {
  enum class End { IdleTimeout, AgentExit, NextTurn, ClientGone };
  const std::string text = "so far " + hex.substr(0, 30);
  auto context = [](std::string turn) {
    return observer::context_for_turn(kStreamChannel, std::string("s"), std::move(turn), "2026-12-15T10:00:00+00:00");
  };
  for (End end : {End::IdleTimeout, End::AgentExit, End::NextTurn, End::ClientGone}) {
    platform::log::CaptureGuard logs;
    auto bus = observer::ObserverHandle::in_process(clock);
    // The chunk texts mirrored so far, joined, and the turn of the last one.
    auto mirrored = [&bus]() {
      std::pair<std::string, std::string> out;
      for (const auto& e : bus.snapshot()) {
        if (e.kind != "acp_read") continue;
        if (const std::string* t = tw_harness::observer_chunk_text(e.payload_value())) {
          out.first += *t;
          out.second = e.turn_id.value_or("");
        }
      }
      return out;
    };
    run([&]() -> asio::awaitable<void> {
      tw_harness::acp::AcpLimits limits;
      limits.request_timeout = 5s;
      auto made = acp_test::memory_client(io.get_executor(), clock, limits);
      auto client = std::make_unique<tw_harness::acp::AcpClient>(std::move(made.first));
      auto memory = made.second;
      client->set_observer(bus);
      client->set_agent_index(0);
      client->set_observer_context(context("turn-1"));
      memory->say(chunk("agent_message_chunk", text));
      if (end == End::IdleTimeout || end == End::AgentExit) {
        if (end == End::AgentExit) memory->close_stdout();
        auto r = co_await client->read_until_response_with_idle_timeout(7, "s", 5s, clock.now() + 60s, 60s);
        EXPECT_FALSE(r);
        co_return;
      }
      auto r = co_await client->session_set_config_option("s", "effort", "high");  // never answered
      EXPECT_FALSE(r);
      EXPECT_EQ(mirrored().first, "so far ");  // the rest is held back
      if (end == End::NextTurn) {
        client->set_observer_context(context("turn-2"));
      } else {
        client.reset();
      }
    });
    const int at = static_cast<int>(end);
    EXPECT_EQ(mirrored(), std::make_pair(text, std::string("turn-1"))) << at;
    std::string from_log;
    for (const auto& r : logs.records())
      if (r.target == "acp::stream") from_log += r.message;
    EXPECT_EQ(from_log, text) << at;
  }
}

}  // namespace
