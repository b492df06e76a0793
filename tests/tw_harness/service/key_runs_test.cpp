// An agent that prints its own key carelessly (cut short, wrapped, without
// its first character, split over turns, JSON-escaped in a line that is no
// JSON): no frame the owner decrypts, no log line, no stderr line and no
// subcommand answer holds sixteen consecutive characters of the key, alone
// or joined in order, while public keys and other hex pass unchanged.
#include <gtest/gtest.h>

#include <cstdio>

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
#include "tw_harness/service/entry.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = platform::rt;
namespace observer = tw_harness::observer;
using nlohmann::json;

const auto kRunsChannel = *platform::uuid::Uuid::parse("7d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a");

// `text` with each `\uXXXX` escape of an ASCII character read once.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u' &&
        std::sscanf(std::string(text.substr(i + 2, 4)).c_str(), "%4x", &value) == 1 && value < 0x80) {
      out += static_cast<char>(value);
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the agent sends in a turn: chunks of its answer, or a raw line.
struct Said {
  std::string chunk;
  std::string raw;  // sent as it is when set
};

class KeyRuns : public acp_test::ManualClockTest {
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

  // The longest run of the key's characters in `text` (either form, any
  // case), once escapes are read; a run shorter than sixteen counts as 0.
  std::size_t key_run(std::string_view text) const {
    const std::string lower = platform::utf8::to_ascii_lower(unescaped(text));
    std::size_t longest = 0;
    for (const std::string* form : {&hex, &nsec}) {
      for (std::size_t at = 0; at + 16 <= form->size(); ++at) {
        std::size_t from = 0;
        while ((from = lower.find(form->substr(at, 16), from)) != std::string::npos) {
          std::size_t k = 16;
          while (from + k < lower.size() && at + k < form->size() && lower[from + k] == (*form)[at + k]) ++k;
          longest = std::max(longest, k);
          ++from;
        }
      }
    }
    return longest;
  }

  static json chunk(const std::string& text) {
    return json{{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params",
                 {{"sessionId", "s"},
                  {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  }

  // Turns of one agent, each ended by the agent's answer; the frames the
  // publisher queued for the relay, decrypted as the owner reads them.
  std::vector<json> turns(const std::vector<std::vector<Said>>& said) {
    std::vector<json> frames;
    run([&]() -> asio::awaitable<void> {
      auto bus = observer::ObserverHandle::in_process(clock);
      auto [cmd_tx, cmd_rx] = rt::channel<tw_harness::relay::RelayCommand>(512);
      auto publisher = tw_harness::spawn_relay_observer_publisher(
          io.get_executor(), bus, tw_harness::relay::RelayEventPublisher(cmd_tx), agent, owner.public_key(), clock);
      auto [client, memory] = acp_test::memory_client(io.get_executor(), clock);
      client.set_observer(bus);
      client.set_agent_index(0);
      agent_script([memory, said]() -> asio::awaitable<void> {
        for (const auto& turn : said) {
          json prompt = co_await memory->next();
          for (const auto& s : turn) {
            if (!s.raw.empty()) memory->raw(s.raw + "\n");
            else memory->say(chunk(s.chunk));
          }
          memory->say(json{{"jsonrpc", "2.0"}, {"id", prompt["id"]}, {"result", {{"stopReason", "end_turn"}}}});
        }
      });
      for (std::size_t t = 0; t < said.size(); ++t) {
        client.set_observer_context(observer::context_for_turn(kRunsChannel, std::string("s"),
                                                               "turn-" + std::to_string(t), "2026-12-16T10:00:00+00:00"));
        const std::vector<std::string> prompt = {"go"};
        auto stop = co_await client.session_prompt_blocks_with_idle_timeout("s", prompt, 600s, 3600s);
        EXPECT_TRUE(stop) << stop.error().message();
      }
      co_await clock.sleep_for(3s);  // the last frames go out
      co_await publisher.abort();
      while (auto command = cmd_rx.try_recv()) {
        auto* publish = std::get_if<tw_harness::relay::RelayCommand::PublishEvent>(&command->value);
        if (publish == nullptr) continue;
        auto plain = tw_core::observer::decrypt_observer_payload(owner, publish->event);
        EXPECT_TRUE(plain);
        if (plain) frames.push_back(std::move(*plain));
      }
    });
    return frames;
  }
};

TEST_F(KeyRuns, NoSixteenKeyCharactersInFramesOrLogLines) {
  const std::string upper = platform::utf8::to_ascii_upper(hex);
  auto escaped = [](const std::string& text) {
    std::string out;
    char buf[8];
    for (char c : text) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Said>> said;
  };
  const std::vector<Case> cases = {
      {"the first 40 characters and ...", {{{"key: " + hex.substr(0, 40) + "..."}}}},
      {"wrapped at 32 over two lines of one message", {{{"key:\n" + hex.substr(0, 32) + "\n" + hex.substr(32) + "\n"}}}},
      {"all but the first character", {{{"k=" + upper.substr(1) + " / " + nsec.substr(1)}}}},
      {"15 characters, the turn ends, the other 49 in the next turn",
       {{{"my key is " + hex.substr(0, 15)}}, {{"Continuing: " + hex.substr(15)}}}},
      {"JSON-escaped in a raw line that fails to parse",
       {{{"", R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")" + escaped(hex) + R"(")"}}}},
  };
  for (const auto& c : cases) {
    platform::log::CaptureGuard logs;
    const auto frames = turns(c.said);
    ASSERT_FALSE(frames.empty()) << c.what;
    std::string all_frames;
    for (const auto& frame : frames) {
      const std::string plain = frame.dump();
      EXPECT_EQ(key_run(plain), 0u) << c.what << ": " << plain;
      all_frames += plain;
    }
    EXPECT_EQ(key_run(all_frames), 0u) << c.what;
    std::string all_lines;
    for (const auto& r : logs.records()) {
      std::string line = r.message;
      for (const auto& f : r.fields) line += " " + f.value;
      EXPECT_EQ(key_run(line), 0u) << c.what << ": " << r.target << " " << line.substr(0, 300);
      all_lines += line;
    }
    EXPECT_EQ(key_run(all_lines), 0u) << c.what;
  }
}

// What is not the key goes out as it is: the public key, the npub and other
// hex of the key's shape.
TEST_F(KeyRuns, PublicKeysAndOtherHexPassUnchanged) {
  const std::string pubkey = agent.public_key().to_hex();
  const std::string npub = nostr::nip19::encode_npub(agent.public_key());
  const std::string other = platform::hex::encode(std::span<const std::uint8_t>(nostr::SecretKey::generate().bytes()));
  const std::string text = "pubkey " + pubkey + ", " + npub + ", event " + other + ".";
  platform::log::CaptureGuard logs;
  const auto frames = turns({{{text}}});
  std::string shown;
  for (const auto& frame : frames) {
    std::vector<const json*> events;
    if (frame["kind"] == "batch") {
      for (const auto& e : frame["payload"]["events"]) events.push_back(&e);
    } else {
      events.push_back(&frame);
    }
    for (const json* e : events) {
      const json::json_pointer at("/payload/params/update/content/text");
      if (e->contains(at)) shown += e->at(at).get<std::string>();
    }
  }
  EXPECT_EQ(shown, text);
  std::string from_log;
  for (const auto& r : logs.records())
    if (r.target == "acp::stream") from_log += r.message;
  EXPECT_EQ(from_log, text);
}

// The agent's stderr as the harness relays it (one line scrubber per agent,
// lines whole), and a subcommand's answer with the key in two fields.
TEST_F(KeyRuns, StderrLinesAndSubcommandAnswersHoldNoRun) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string long_start(70 * 1024, 'x');  // past the bound of a gathered line
  const std::vector<Case> cases = {
      {"a long line ending in 15 characters, the other 49 on the next line",
       long_start + hex.substr(0, 15) + "\n" + hex.substr(15) + "\n"},
      {"a line ending in 15 characters, the other 49 on the next line",
       "note " + hex.substr(0, 15) + "\n" + hex.substr(15) + " end\n"},
      {"40 characters on one line", "key " + hex.substr(0, 40) + " ok\n"},
      {"40 characters on a long line", long_start + hex.substr(10, 40) + " ok\n"},
  };
  for (const auto& c : cases) {
    platform::scrub::LineScrubber lines(64 * 1024);
    std::string out;
    for (std::size_t at = 0; at < c.bytes.size(); at += 4096) out += lines.push(std::string_view(c.bytes).substr(at, 4096));
    out += lines.finish();
    EXPECT_EQ(key_run(out), 0u) << c.what;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = std::min(out.find('\n', start), out.size());
      EXPECT_EQ(key_run(out.substr(start, end - start)), 0u) << c.what;
      start = end + 1;
    }
  }
  // A models answer that quotes the key in two halves, as it is printed.
  const json init = {{"agentInfo", {{"name", hex.substr(0, 32)}, {"version", hex.substr(32)}}}};
  const json session = {{"sessionId", "s"},
                        {"models",
                         {{"currentModelId", nsec.substr(0, 31)},
                          {"availableModels", json::array({{{"modelId", nsec.substr(31)}, {"name", "m"}}})}}}};
  for (std::string answer : {tw_harness::models_json(init, session), tw_harness::models_text(init, session)}) {
    platform::scrub::scrub(answer);
    EXPECT_EQ(key_run(answer), 0u) << answer;
  }
}

}  // namespace
