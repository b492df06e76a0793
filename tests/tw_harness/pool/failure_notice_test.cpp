// The failure notice: its texts, and the message it posts through the fake
// relay for a dead-lettered batch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/pool/failure_notice.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tw_harness::pool::PromptOutcome;

// The same channel id in two forms: the parsed value goes into the batch's scope, the text into
// event tags. They must stay equal, or the seeded channel events would describe another channel
// than the one the batch names.
const auto kNoticeChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kNoticeChannelText = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(FailureNotice, Texts) {
  EXPECT_EQ(tw_harness::max_duration_notice(7200),
            "\u26a0\ufe0f I couldn't process the last request (the turn exceeded the maximum duration (7200s)). "
            "Please re-send if it's still needed.");
  EXPECT_EQ(tw_harness::retries_max_duration_notice(60),
            "\u26a0\ufe0f I couldn't process the last request after multiple retries (the turn exceeded the maximum "
            "duration (60s)). Please re-send if it's still needed.");
  EXPECT_EQ(tw_harness::retries_notice("the turn timed out"),
            "\u26a0\ufe0f I couldn't process the last request after multiple retries (the turn timed out). Please "
            "re-send if it's still needed.");
  EXPECT_EQ(tw_harness::kModelNotFoundNotice,
            "\u26a0\ufe0f I couldn't process the last request: the configured model wasn't found at the provider's "
            "endpoint. Open agent settings, select a different model from the dropdown, and save your changes. "
            "Restart the agent to apply the new configuration, then re-send your request.");
  EXPECT_EQ(tw_harness::kAuthenticationFailedNotice,
            "\u26a0\ufe0f I couldn't process the last request: authentication failed. Please re-authenticate the CLI "
            "(e.g. run `claude /login` or `codex login`) and then re-send.");

  struct Case {
    PromptOutcome outcome;
    std::string reason;
  };
  PromptOutcome failed{.kind = PromptOutcome::Kind::Failed,
                       .error = tw_harness::acp::AcpError::agent_reported("bad", -32602)};
  // An agent's error of megabytes: a bounded prefix with its length.
  const std::string said = "Agent reported error (code -32000): " + std::string(8u << 20, 'x');
  // 8u << 20 is 8388608 characters, far above the bound on a reason, so this outcome takes the
  // truncating path.
  PromptOutcome huge{.kind = PromptOutcome::Kind::Failed,
                     .error = tw_harness::acp::AcpError::agent_reported(std::string(8u << 20, 'x'), -32000)};
  // Text longer than 1024 bytes is cut there and its full length appended. For the huge error the
  // 36-byte prefix counts too: the reason keeps 36 + 988 bytes and reports 8388644. Project
  // context text falls under the same bound, and short text passes unchanged. A timeout's wording
  // depends on whether it was Idle or Hard, and both cancel kinds share the generic reason.
  const std::vector<Case> cases = {
      {failed, "Agent reported error (code -32602): bad"},
      {huge, said.substr(0, 1024) + " \u2026 (" + std::to_string(said.size()) + " bytes in all)"},
      {{.kind = PromptOutcome::Kind::ProjectContextIndeterminate, .text = std::string(5000, 'p')},
       std::string(1024, 'p') + " \u2026 (5000 bytes in all)"},
      {{.kind = PromptOutcome::Kind::ProjectContextIndeterminate, .text = "project unknown"}, "project unknown"},
      {{.kind = PromptOutcome::Kind::Exited}, "the agent process exited"},
      {{.kind = PromptOutcome::Kind::TimedOut, .timeout = PromptOutcome::Timeout::Idle}, "the turn timed out"},
      {{.kind = PromptOutcome::Kind::TimedOut, .timeout = PromptOutcome::Timeout::Hard},
       "the turn exceeded the maximum duration"},
      {{.kind = PromptOutcome::Kind::Cancelled}, "repeated failures"},
      {{.kind = PromptOutcome::Kind::CancelDrainTimeout}, "repeated failures"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw_harness::failure_notice_reason(c.outcome), c.reason);
}

struct NoticeRelay : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  relay_test::FastClock clock{1};

  // gtest runs this before each test, and ThreadOrChannelLevel calls it again after emptying the
  // store, so it must only seed and not rely on running once.
  void SetUp() override {
    const auto relay_keys = tw_test::seeded_keys(7);
    relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", kNoticeChannelText}, {"name", "c"}}, 1000));
    relay.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", kNoticeChannelText}}, 1000));
  }

  // Runs spawn_failure_notice and everything it started.
  void notice(bool with_rest, const tw_harness::queue::FlushBatch& batch) {
    // run() returns once no work is left on this context, so the relay can be inspected as soon as
    // notice() returns. The client is declared after the context and is therefore destroyed before
    // it.
    asio::io_context io;
    // Stays empty when with_rest is false, which is how the no-client case reaches
    // spawn_failure_notice.
    std::optional<tw_harness::relay::RestClient> rest;
    if (with_rest) {
      platform::http::ClientOptions o;
      o.timeout = 10s;
      o.connect_timeout = 5s;
      rest.emplace(relay.http_url(), std::nullopt, *platform::http::Client::create(io.get_executor(), o), agent.secret,
                   clock);
    }
    tw_harness::spawn_failure_notice(io.get_executor(), rest, agent.secret, batch, "gave up", clock);
    io.run();
  }

  // Keeps only kind 9 events, so the seeded 39000 and 39002 events don't count as notices. Stored
  // text that doesn't parse is skipped.
  std::vector<nostr::Event> posted() const {
    std::vector<nostr::Event> out;
    for (const auto& text : relay.stored()) {
      auto e = nostr::event_from_json(text);
      if (e && e->kind == 9) out.push_back(*e);
    }
    return out;
  }
};

// The scope is a conversation whatever the events are, so a threaded notice can only come from the
// events' own tags. An empty vector gives a batch that still names its channel.
tw_harness::queue::FlushBatch batch_of(std::vector<nostr::Event> events) {
  tw_harness::queue::FlushBatch batch{{}, {}, tw_harness::scope::SessionScope::conversation(kNoticeChannel), kNoticeChannel, {}};
  for (auto& e : events) batch.events.push_back({std::move(e), "tag", {}});
  return batch;
}

// Keeps the tags in event order, which the check of the first tag's value relies on.
nostr::Tags e_tags(const nostr::Event& e) {
  nostr::Tags out;
  for (const auto& t : e.tags) {
    if (!t.empty() && t[0] == "e") out.push_back(t);
  }
  return out;
}

TEST_F(NoticeRelay, ThreadOrChannelLevel) {
  const auto author = tw_test::owner_keys();
  const std::string root(64, 'c');
  const std::string parent(64, 'd');
  auto reply = tw_test::make_event(author, 9, "hi", {{"h", kNoticeChannelText}, {"e", root, "", "root"}, {"e", parent, "", "reply"}});
  auto bad_root = tw_test::make_event(author, 9, "hi", {{"h", kNoticeChannelText}, {"e", "not-hex", "", "root"}});
  auto top = tw_test::make_event(author, 9, "hi", {{"h", kNoticeChannelText}});
  struct Case {
    const char* what;
    std::vector<nostr::Event> events;
    bool threaded;
  };
  // In the first row only the last event has e tags, so that event decides the thread. A malformed
  // root or an empty batch still gets a notice, posted at channel level.
  const std::vector<Case> cases = {
      {"last event a thread reply", {top, reply}, true},
      {"root not 64 hex", {bad_root}, false},
      {"empty batch", {}, false},
  };
  for (const auto& c : cases) {
    // Without the clearing, notices from earlier rows would add up and break the count of one; the
    // channel events it removes are then seeded again.
    relay.clear_store();
    SetUp();
    notice(true, batch_of(c.events));
    auto messages = posted();
    // Must be an ASSERT, because the lines below index the first message.
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].content, "gave up");
    if (c.threaded) {
      EXPECT_EQ(e_tags(messages[0]).size(), 2u) << c.what;
      EXPECT_EQ(e_tags(messages[0])[0][1], root) << c.what;
    } else {
      EXPECT_TRUE(e_tags(messages[0]).empty()) << c.what;
    }
  }
}

TEST_F(NoticeRelay, NoRestClientNoRequest) {
  // Compared with a baseline taken beforehand, so the check is that the notice adds no request,
  // not that there were none at all.
  const std::size_t before = relay.requests().size();
  notice(false, batch_of({}));
  EXPECT_EQ(relay.requests().size(), before);
  EXPECT_TRUE(posted().empty());
}

}  // namespace
