// An agent that prints its own key carelessly (cut short, wrapped, without
// its first character, split over turns, JSON-escaped in a line that is no
// JSON): no frame the owner decrypts, no log line, no stderr line and no
// subcommand answer holds sixteen consecutive characters of the key, alone
// or joined in order, while public keys and other hex pass unchanged.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/scrub.hpp"
#include "platform/utf8.hpp"
#include "support/subprocess.hpp"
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

class KeyRuns : public acp_test::AgentKeyTest {
 protected:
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

// The same through the tw-harness program: a scripted agent writes its key
// to its stderr, cut over lines, and answers `auth-methods` with the key in
// two fields; the harness relays the agent's stderr to its own and prints
// the answer. No output, line or field holds a run of the key, alone or
// joined, and what is not the key is printed as it is.
TEST_F(KeyRuns, ProgramStderrAndAuthMethodsHoldNoRun) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tw-key-runs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string pubkey = agent.public_key().to_hex();
  const std::string npub = nostr::nip19::encode_npub(agent.public_key());
  const std::string other = platform::hex::encode(std::span<const std::uint8_t>(nostr::SecretKey::generate().bytes()));
  const std::string upper = platform::utf8::to_ascii_upper(hex);
  const std::string long_start(70 * 1024, 'x');  // past the bound of a gathered line
  const json public_methods = json::array({{{"id", pubkey}, {"name", npub}}, {{"id", "event"}, {"name", other}}});
  struct Case {
    const char* what;
    std::string stderr_bytes;
    json methods;
  };
  const std::vector<Case> cases = {
      {"a long stderr line ending in 15 characters, the other 49 on the next line",
       long_start + hex.substr(0, 15) + "\n" + hex.substr(15) + "\n", public_methods},
      {"a stderr line ending in 15 characters, the other 49 on the next line",
       "note " + hex.substr(0, 15) + "\n" + upper.substr(15) + " end\n", public_methods},
      {"40 characters on one stderr line", "key " + hex.substr(0, 40) + "... ok\n", public_methods},
      {"40 characters of the nsec inside a long stderr line", long_start + nsec.substr(10, 40) + long_start + "\n",
       public_methods},
      {"the key in halves over the two fields of an auth method", "",
       json::array({{{"id", hex.substr(0, 32)}, {"name", hex.substr(32)}}, {{"id", nsec.substr(0, 31)}, {"name", nsec.substr(31)}}})},
      {"the key in halves over two auth methods", "",
       json::array({{{"id", "a"}, {"name", upper.substr(0, 30)}}, {{"id", upper.substr(30)}, {"name", "b"}}})},
  };
  for (const bool as_json : {true, false}) {
    for (const auto& c : cases) {
      const fs::path script = dir / "agent.json";
      std::ofstream(script) << json{{"initialize", {{"protocolVersion", 1}, {"authMethods", c.methods}}},
                                    {"on_start", json::array({{{"stderr", c.stderr_bytes}}})}}
                                   .dump();
      std::vector<std::string> args = {"auth-methods", "--agent-command",
                                       std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent", "--agent-args",
                                       script.string()};
      if (as_json) args.push_back("--json");
      const auto r = tw_test::run({.program = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness",
                                   .args = args,
                                   .env = {{"TW_PRIVATE_KEY", hex}, {"NO_COLOR", "1"}, {"TMPDIR", dir.string()}},
                                   .env_remove = {"SPDLOG_LEVEL", "TW_ACP_PRIVATE_KEY"},
                                   .time_limit = std::chrono::seconds(120)});
      const std::string what = std::string(c.what) + (as_json ? " (--json)" : "");
      ASSERT_EQ(r.exit_code, 0) << what << "\n" << r.err.substr(0, 2000);
      // Every line alone, each output, and all of it joined.
      for (const std::string* output : {&r.out, &r.err}) {
        EXPECT_EQ(key_run(*output), 0u) << what << ": " << output->substr(0, 300);
        std::size_t start = 0;
        while (start < output->size()) {
          const std::size_t end = std::min(output->find('\n', start), output->size());
          EXPECT_EQ(key_run(output->substr(start, end - start)), 0u) << what;
          start = end + 1;
        }
      }
      EXPECT_EQ(key_run(r.out + r.err), 0u) << what;
      EXPECT_EQ(key_run(r.err + r.out), 0u) << what;
      if (c.methods == public_methods) {
        for (const std::string* kept : {&pubkey, &npub, &other}) {
          EXPECT_NE(r.out.find(*kept), std::string::npos) << what << ": " << *kept << " in " << r.out;
        }
      }
      if (!c.stderr_bytes.empty()) {
        // The stderr did come through (masked): the words around the key.
        const std::string last_word = c.stderr_bytes.find(" ok") != std::string::npos    ? " ok"
                                      : c.stderr_bytes.find(" end") != std::string::npos ? " end"
                                                                                          : "xxxx";
        EXPECT_NE(r.err.find(last_word), std::string::npos) << what << ": " << r.err.substr(0, 300);
        EXPECT_NE(r.err.find("***"), std::string::npos) << what << ": " << r.err.substr(0, 300);
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
