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

class StreamedSecret : public acp_test::AgentKeyTest {
 protected:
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

  // The observer frames the publisher queued for the relay, decrypted as the owner reads them.
  template <class Receiver>
  void take_frames(Receiver& cmd_rx, std::vector<json>& frames) {
    while (auto command = cmd_rx.try_recv()) {
      auto* publish = std::get_if<tw_harness::relay::RelayCommand::PublishEvent>(&command->value);
      ASSERT_TRUE(publish != nullptr);
      auto plain = tw_core::observer::decrypt_observer_payload(owner, publish->event);
      ASSERT_TRUE(plain);
      frames.push_back(std::move(*plain));
    }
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
      take_frames(cmd_rx, frames);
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
      {"near misses of sixteen or more are pieces of the key", message,
       threes("Hello, " + hex.substr(0, 20) + " is not it; " + nsec.substr(0, 30) + "... nor " + hex.substr(1, 40),
              300ms),
       "Hello, *** is not it; ***... nor ***", false},
      {"pieces of fifteen stay as they were", message,
       threes("Hello, " + hex.substr(0, 15) + " is not it; " + nsec.substr(0, 15) + "... nor " + hex.substr(1, 15),
              300ms),
       "Hello, " + hex.substr(0, 15) + " is not it; " + nsec.substr(0, 15) + "... nor " + hex.substr(1, 15), true},
      {"the turn ends on the start of a key", message,
       {{0s, "so far "}, {1500ms, "then " + hex.substr(0, 30)}}, "so far then ***", false},
      {"the turn ends on a short start of a key", message,
       {{0s, "so far "}, {1500ms, "then " + hex.substr(0, 15)}}, "so far then " + hex.substr(0, 15), true},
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

// A stream that ends on what could begin the key gives that text out in
// order however it ends: the turn's idle timeout, the agent's exit, or,
// after a request that timed out while the stream held text, the next turn's
// start or the client's end. Thirty characters of the key's beginning are
// too many to show: they go out masked.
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
      EXPECT_EQ(mirrored().first, "so far ***");  // thirty characters of the key are masked at once
      if (end == End::NextTurn) {
        client->set_observer_context(context("turn-2"));
      } else {
        client.reset();
      }
    });
    const int at = static_cast<int>(end);
    EXPECT_EQ(mirrored(), std::make_pair(std::string("so far ***"), std::string("turn-1"))) << at;
    std::string from_log;
    for (const auto& r : logs.records())
      if (r.target == "acp::stream") from_log += r.message;
    EXPECT_EQ(from_log, "so far ***") << at;
  }
}

// What the agent does in a table case, in order.
struct AgentAct {
  enum class Kind { chunk, update, answer, await_cancel };
  Kind kind = Kind::chunk;
  std::string what;  // chunk: its update kind; update: its sessionUpdate
  std::string text;  // chunk text
  std::optional<std::string> message_id;
};

AgentAct said(std::string text, std::optional<std::string> message_id = std::nullopt) {
  return {AgentAct::Kind::chunk, "agent_message_chunk", std::move(text), std::move(message_id)};
}
AgentAct thought(std::string text) { return {AgentAct::Kind::chunk, "agent_thought_chunk", std::move(text), std::nullopt}; }
AgentAct update(std::string kind) { return {AgentAct::Kind::update, std::move(kind), "", std::nullopt}; }
AgentAct answer() { return {AgentAct::Kind::answer, "", "", std::nullopt}; }
AgentAct await_cancel() { return {AgentAct::Kind::await_cancel, "", "", std::nullopt}; }

// One prompt turn: the agent's acts after reading the prompt. A cancelled
// turn goes silent until the harness cancels it (after the idle limit).
struct AgentTurn {
  std::vector<AgentAct> acts;
  bool cancelled = false;
};

// An observer event as a token of what it shows: "message: text" (with
// "#id" for a message id), "thought: text", the kind of any other update,
// "answer" for a response, "→method" for what the harness wrote.
std::optional<std::string> event_token(const std::string& kind, const json& payload) {
  if (kind == "acp_write") {
    if (payload.contains("method")) return "→" + payload["method"].get<std::string>();
    return std::nullopt;
  }
  if (kind != "acp_read") return std::nullopt;
  if (const std::string* text = tw_harness::observer_chunk_text(payload)) {
    const json& update = payload["params"]["update"];
    std::string stream = update["sessionUpdate"] == "agent_thought_chunk" ? "thought" : "message";
    if (update.contains("messageId")) stream += "#" + update["messageId"].get<std::string>();
    return stream + ": " + *text;
  }
  if (payload.contains("method") && payload["method"] == "session/update") {
    return payload["params"]["update"].value("sessionUpdate", "?");
  }
  if (payload.contains("result") || payload.contains("error")) return "answer";
  return std::nullopt;
}

// Adjacent pieces of one stream joined; pieces that showed nothing dropped.
std::vector<std::string> joined_streams(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    const auto colon = t.find(": ");
    if (colon != std::string::npos && colon + 2 == t.size()) continue;
    if (colon != std::string::npos && !out.empty() && out.back().starts_with(t.substr(0, colon + 2))) {
      out.back() += t.substr(colon + 2);
    } else {
      out.push_back(t);
    }
  }
  return out;
}

// What the log lines show: chunks without their message id, no answers and
// no writes (they have no line of their own at INFO/DEBUG outside the wire).
std::vector<std::string> as_log_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (auto t : tokens) {
    if (t == "answer" || t.starts_with("→")) continue;
    if (t.starts_with("message#")) t = "message" + t.substr(t.find(": "));
    out.push_back(std::move(t));
  }
  return joined_streams(out);
}

TEST_F(StreamedSecret, StreamedTextKeepsItsOrderAndNoKeyPartLeaves) {
  // Any eight characters of a key form that lie past its first fifteen, in
  // any case: a text shows at most a key's first fifteen characters, and
  // nothing of it after those.
  auto leak_in = [this](std::string_view text) -> std::optional<std::string> {
    const std::string lower = platform::utf8::to_ascii_lower(text);
    for (const std::string* form : {&hex, &nsec}) {
      for (std::size_t at = 8; at + 8 <= form->size(); ++at) {
        if (lower.find(form->substr(at, 8)) != std::string::npos) return form->substr(at, 8);
      }
    }
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::vector<AgentTurn> turns;
    std::vector<std::string> shown;  // the tokens of the mirrored events, streams joined
    // The frames' tokens where they differ: a frame merges the pieces of each
    // stream that arrived since the last frame, across other streams' pieces.
    std::optional<std::vector<std::string>> framed = std::nullopt;
  };
  const std::string h0(1, hex[0]);
  std::vector<AgentAct> crowd = {said("k: " + hex.substr(0, 40), "m0")};
  std::vector<std::string> crowd_shown = {"→session/prompt", "message#m0: k: ***"};
  // Each piece starts with "o", which no form of a key holds: a letter the
  // key could hold would, after the previous piece, continue a run of it.
  for (int i = 1; i <= 16; ++i) {
    const std::string id = "m" + std::to_string(i);
    crowd.push_back(said("o" + nsec.substr(0, 20), id));
    crowd_shown.push_back("message#" + id + ": o***");
  }
  crowd.push_back(said(hex.substr(40) + " end", "m0"));
  crowd.push_back(answer());
  crowd_shown.insert(crowd_shown.end(), {"message#m0: *** end", "answer"});

  const std::vector<Case> cases = {
      {"a message paused by a tool call keeps its last letter in front of it",
       {{{said("All set up. Let me run the migration"), update("tool_call"), update("tool_call_update"),
          said("Done. All tests pass."), answer()}}},
       {"→session/prompt", "message: All set up. Let me run the migration", "tool_call", "tool_call_update",
        "message: Done. All tests pass.", "answer"}},
      {"a grade that begins like the key, then a tool call",
       {{{said("Grade of the build: " + h0), update("tool_call"), said(" (all checks ran)."), answer()}}},
       {"→session/prompt", "message: Grade of the build: " + h0, "tool_call", "message:  (all checks ran).", "answer"}},
      {"a thought ending in n, then the message and a plan",
       {{{thought("I should run the migration"), said("Running it"), update("plan"), answer()}}},
       {"→session/prompt", "thought: I should run the migration", "message: Running it", "plan", "answer"}},
      {"a turn ends on 63 of the key's 64 digits, the last comes next turn",
       {{{said("env: TW_PRIVATE_KEY=" + hex.substr(0, 63)), answer()}},
        {{said(hex.substr(63) + " (that was it)"), answer()}}},
       {"→session/prompt", "message: env: TW_PRIVATE_KEY=***", "answer", "→session/prompt",
        "message: *** (that was it)", "answer"}},
      {"a key split in halves across two turns",
       {{{said("first " + hex.substr(0, 32)), answer()}}, {{said(hex.substr(32) + " second"), answer()}}},
       {"→session/prompt", "message: first ***", "answer", "→session/prompt", "message: *** second", "answer"}},
      {"32 characters, a cancel, a late 16, the last 16 next turn",
       {{{said("key " + hex.substr(0, 32)), await_cancel(), said(hex.substr(32, 16)), answer()}, true},
        {{said(hex.substr(48) + " done"), answer()}}},
       {"→session/prompt", "message: key ***", "→session/cancel", "message: ***", "answer", "→session/prompt",
        "message: *** done", "answer"}},
      {"seventeen messages hold text at once", {{crowd}}, crowd_shown},
      {"a late chunk after the prompt's answer",
       {{{said("key " + hex.substr(0, 10)), answer(), said(hex.substr(10))}}, {{said(" and more"), answer()}}},
       {"→session/prompt", "message: key " + hex.substr(0, 10), "answer", "→session/prompt", "message: *** and more",
        "answer"}},
      {"fifteen characters before a tool call, the rest after it",
       {{{said("id " + nsec.substr(0, 15)), update("tool_call"), said(nsec.substr(15) + " ok"), answer()}}},
       {"→session/prompt", "message: id " + nsec.substr(0, 15), "tool_call", "message: *** ok", "answer"}},
      {"a key split between a thought and a message",
       {{{thought("t " + hex.substr(0, 20)), said("m"), thought(hex.substr(20) + "."), answer()}}},
       {"→session/prompt", "thought: t ***", "message: m", "thought: ***.", "answer"},
       std::vector<std::string>{"→session/prompt", "thought: t ******.", "message: m", "answer"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::log::CaptureGuard logs;
    auto bus = observer::ObserverHandle::in_process(clock);
    std::vector<json> frames;
    run([&]() -> asio::awaitable<void> {
      auto [cmd_tx, cmd_rx] = rt::channel<tw_harness::relay::RelayCommand>(4096);
      auto publisher = tw_harness::spawn_relay_observer_publisher(
          io.get_executor(), bus, tw_harness::relay::RelayEventPublisher(cmd_tx), agent, owner.public_key(), clock);
      tw_harness::acp::AcpLimits limits;
      limits.cancel_grace = 30s;
      auto [client, memory] = acp_test::memory_client(io.get_executor(), clock, limits);
      client.set_observer(bus);
      client.set_agent_index(0);
      agent_script([memory, turns = c.turns, this]() -> asio::awaitable<void> {
        auto next_of = [memory](std::string method) -> asio::awaitable<json> {
          for (;;) {
            json m = co_await memory->next();
            if (m.is_null() || m.value("method", "") == method) co_return m;
          }
        };
        for (const auto& turn : turns) {
          json prompt = co_await next_of("session/prompt");
          for (const auto& act : turn.acts) {
            co_await clock.sleep_for(200ms);
            switch (act.kind) {
              case AgentAct::Kind::chunk: {
                json u = {{"sessionUpdate", act.what}, {"content", {{"type", "text"}, {"text", act.text}}}};
                if (act.message_id) u["messageId"] = *act.message_id;
                memory->say(json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", u}}}});
                break;
              }
              case AgentAct::Kind::update:
                memory->say(json{{"jsonrpc", "2.0"},
                                 {"method", "session/update"},
                                 {"params", {{"sessionId", "s"}, {"update", {{"sessionUpdate", act.what}, {"toolCallId", "t1"}, {"title", "migrate"}, {"kind", "execute"}, {"status", "completed"}, {"entries", json::array()}}}}}});
                break;
              case AgentAct::Kind::answer:
                memory->say(json{{"jsonrpc", "2.0"}, {"id", prompt["id"]}, {"result", {{"stopReason", turn.cancelled ? "cancelled" : "end_turn"}}}});
                break;
              case AgentAct::Kind::await_cancel:
                co_await next_of("session/cancel");
                break;
            }
          }
        }
      });
      int n = 0;
      for (const auto& turn : c.turns) {
        client.set_observer_context(observer::context_for_turn(kStreamChannel, std::string("s"),
                                                               "turn-" + std::to_string(++n), "2026-12-15T10:00:00+00:00"));
        auto stop = co_await client.session_prompt_blocks_with_idle_timeout("s", prompt_texts(), 5s, 3600s);
        if (turn.cancelled) {
          EXPECT_FALSE(stop);
          auto cancelled = co_await client.cancel_with_cleanup("s");
          EXPECT_TRUE(cancelled) << cancelled.error().message();
        } else {
          EXPECT_TRUE(stop) << stop.error().message();
        }
      }
      co_await clock.sleep_for(3s);  // the last frames go out
      co_await publisher.abort();
      take_frames(cmd_rx, frames);
    });

    // The relay's frames: each alone, and their tokens in order.
    std::vector<std::string> frame_tokens;
    std::string frames_joined;
    for (const auto& frame : frames) {
      const std::string plain = frame.dump();
      EXPECT_EQ(leak_in(plain), std::nullopt) << plain;
      std::vector<const json*> events;
      if (frame["kind"] == "batch") {
        for (const auto& e : frame["payload"]["events"]) events.push_back(&e);
      } else {
        events.push_back(&frame);
      }
      for (const json* e : events) {
        if (auto t = event_token((*e)["kind"].get<std::string>(), (*e)["payload"])) frame_tokens.push_back(*t);
      }
    }
    for (const auto& t : frame_tokens) frames_joined += t.substr(t.find(": ") == std::string::npos ? t.size() : t.find(": ") + 2);
    EXPECT_EQ(leak_in(frames_joined), std::nullopt) << frames_joined;
    EXPECT_EQ(joined_streams(frame_tokens), c.framed.value_or(c.shown));

    // The events on the bus, before any merging.
    std::vector<std::string> bus_tokens;
    std::string bus_joined;
    for (const auto& e : bus.snapshot()) {
      const std::string plain = e.payload_value().dump();
      EXPECT_EQ(leak_in(plain), std::nullopt) << e.kind << " " << plain;
      if (auto t = event_token(e.kind, e.payload_value())) {
        bus_tokens.push_back(*t);
        if (auto colon = t->find(": "); colon != std::string::npos) bus_joined += t->substr(colon + 2);
      }
    }
    EXPECT_EQ(leak_in(bus_joined), std::nullopt) << bus_joined;
    EXPECT_EQ(joined_streams(bus_tokens), c.shown);

    // The log lines, each alone and in order.
    std::vector<std::string> log_tokens;
    std::string log_joined;
    for (const auto& r : logs.records()) {
      std::string all = r.message;
      for (const auto& f : r.fields) all += " " + f.value;
      EXPECT_EQ(leak_in(all), std::nullopt) << r.target << " " << all;
      if (r.target == "acp::stream" || r.target == "acp::thought") {
        log_tokens.push_back((r.target == "acp::stream" ? "message: " : "thought: ") + r.message);
        log_joined += r.message;
      } else if (r.target == "acp::tool") {
        log_tokens.push_back(r.message.substr(0, r.message.find(':')));
      } else if (r.target == "acp::plan") {
        log_tokens.push_back("plan");
      }
    }
    EXPECT_EQ(leak_in(log_joined), std::nullopt) << log_joined;
    EXPECT_EQ(joined_streams(log_tokens), as_log_tokens(c.shown));
  }
}

}  // namespace
