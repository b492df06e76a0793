// Standing sections: system prompt composition, prepending for agents
// without a system prompt, and the canvas and huddle sections from signed
// relay events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "tw_harness/prompt/standing.hpp"

using namespace tw_harness::pool;
using tw_harness::queue::StandingContext;
using json = nlohmann::json;

namespace {

// Checks how optional prompt parts are framed and joined, and which relay events may contribute a
// section. Nothing here contacts a relay: events are signed in process with freshly generated
// keys, turned into JSON and handed straight to the functions that read query answers, with a null
// pointer for no event. Rejected canvas events are told apart by their captured log line, rejected
// huddle events only by the absent result. The channel id exists as a parsed value and as text
// because the huddle function takes the first and the canvas function the second.
const auto kStandingChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kStandingCh = "0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// The signature covers the fields as given, so a caller who edits the returned JSON gets an event
// that fails verification. The default time, 1735787045, is 2025-01-02T03:04:05Z, which the canvas
// test expects to see written out.
json signed_event_json(const nostr::SecretKey& key, std::uint16_t kind, std::string content, nostr::Tags tags,
                       std::uint64_t created_at = 1735787045) {
  nostr::UnsignedEvent u{created_at, kind, std::move(tags), std::move(content)};
  return json::parse(nostr::to_json(nostr::sign_event(u, key)));
}

// Chains the steps in the order the sections must appear, each step taking over the prompt built
// so far. Absent parts are passed on as nullopt, so the prompt itself may still be nullopt at the
// end.
std::optional<std::string> compose(const std::optional<std::string>& base, const std::optional<std::string>& agent,
                                   const std::optional<std::string>& team, const std::optional<std::string>& core,
                                   const std::optional<std::string>& huddle, const std::optional<std::string>& canvas) {
  auto p = framed_system_prompt("/work/dir", base, agent);
  p = with_team(std::move(p), team);
  p = with_core(std::move(p), core);
  p = with_huddle_instructions(std::move(p), huddle);
  return with_canvas(std::move(p), canvas);
}

// Keeps the records of one log target only, so that lines logged elsewhere during the capture do
// not upset the exact counts the canvas test makes.
std::vector<platform::log::Record> canvas_logs(const platform::log::CaptureGuard& g) {
  std::vector<platform::log::Record> out;
  for (auto& r : g.records())
    if (r.target == "canvas::fetch") out.push_back(r);
  return out;
}

}  // namespace

// Sections are joined by one blank line. Base, team and huddle text is trimmed, while the agent
// text keeps its outer spaces.
TEST(StandingTest, SystemPromptComposition) {
  const std::string base = "<base>\nB\n</base>";
  const std::string ws = "<workspace>\nCurrent working directory: /work/dir\n</workspace>";
  const std::string agent = "<agent-instructions>\n  persona  \n</agent-instructions>";
  const std::string team = "<team-instructions>\nteam\n</team-instructions>";
  // This framed text serves as expected output and, in the blank team case, also as input: core
  // memory that already has its tags is not wrapped a second time. In the first case the heading
  // line before "me" is dropped.
  const std::string core = "<core-memory>\nme\n</core-memory>";
  const std::string huddle = "<huddle-instructions>\nhuddle\n</huddle-instructions>";
  const std::string canvas = "<channel-canvas>\nc\n</channel-canvas>";
  struct Case {
    const char* name;
    std::optional<std::string> base, agent, team, core, huddle, canvas;
    // Nullopt means no prompt at all, which differs from an empty string. Likewise an empty core
    // still yields a section, while an absent one yields none.
    std::optional<std::string> out;
  } cases[] = {
      {"everything", "B \n", "  persona  ", " team ", "[Agent Memory: core]\nme", " huddle\n", "c",
       base + "\n\n" + ws + "\n\n" + agent + "\n\n" + team + "\n\n" + core + "\n\n" + huddle + "\n\n" + canvas},
      {"base only", "B", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, base + "\n\n" + ws},
      {"no base: no workspace", std::nullopt, "  persona  ", " team ", std::nullopt, std::nullopt, std::nullopt,
       agent + "\n\n" + team},
      {"blank team and huddle add nothing", std::nullopt, std::nullopt, " \n ", core, "\t", std::nullopt, core},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty core still a section", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt,
       "<core-memory>\n\n</core-memory>"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose(c.base, c.agent, c.team, c.core, c.huddle, c.canvas), c.out) << c.name;
}

// With the flag true the prompt comes back unchanged even when sections are set. With it false
// they go in front, and unlike in the composed system prompt, a base brings no workspace section
// along.
TEST(StandingTest, PrependForLegacyAgents) {
  StandingContext none;
  EXPECT_EQ(prepend_standing_for_legacy(false, none, "prompt"), "prompt");
  StandingContext s;
  s.base = "B\n";
  s.team_instructions = "T";
  EXPECT_EQ(prepend_standing_for_legacy(true, s, "prompt"), "prompt");
  EXPECT_EQ(prepend_standing_for_legacy(false, s, "prompt"),
            "<base>\nB\n</base>\n\n<team-instructions>\nT\n</team-instructions>\n\nprompt");
}

TEST(StandingTest, CanvasChecksInOrder) {
  auto key = nostr::SecretKey::generate();
  auto good = signed_event_json(key, 40100, "# Plan", {{"h", kStandingCh}});
  // Only the content changes, so the id and signature still belong to "# Plan" and verification
  // must fail.
  auto bad_sig = good;
  bad_sig["content"] = "# Changed";
  // Apart from the malformed and tampered ones, each rejected event is correctly signed and wrong
  // in one respect, so its log line names the check that stopped it. The two time cases differ:
  // 18446744073709551615 does not fit a signed 64-bit integer, while 9000000000000000000 fits but
  // lies past the dates that can be written.
  struct Case {
    const char* name;
    std::optional<json> element;
    std::optional<std::string> message;  // the one log line
    platform::log::Level level = platform::log::Level::warn;
  } cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"malformed", json{{"id", 1}}, "canvas query returned a malformed event: emitting no section"},
      {"bad signature", bad_sig, "canvas event failed signature verification: emitting no section"},
      {"other kind", signed_event_json(key, 9, "x", {{"h", kStandingCh}}), "canvas event has unexpected kind: emitting no section"},
      {"other channel", signed_event_json(key, 40100, "x", {{"h", "11111111-2222-4333-8444-555555555555"}}),
       "canvas event is missing expected h-tag: emitting no section"},
      {"blank", signed_event_json(key, 40100, " \n ", {{"h", kStandingCh}}),
       "latest canvas event has blank content: emitting no section", platform::log::Level::debug},
      {"beyond i64", signed_event_json(key, 40100, "x", {{"h", kStandingCh}}, 18446744073709551615ull),
       "canvas event created_at overflows i64: emitting no section"},
      {"beyond the calendar", signed_event_json(key, 40100, "x", {{"h", kStandingCh}}, 9000000000000000000ull),
       "canvas event has out-of-range created_at: emitting no section"},
  };
  for (const auto& c : cases) {
    // A new guard for each case keeps the lines of earlier cases out of the count.
    platform::log::CaptureGuard logs;
    auto section = canvas_section_from_query_response(c.element ? &*c.element : nullptr, kStandingCh);
    EXPECT_FALSE(section) << c.name;
    auto lines = canvas_logs(logs);
    if (!c.message) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    // Stops the test here, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, *c.message) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    EXPECT_EQ(lines[0].fields.at(0).key, "channel");
  }
  platform::log::CaptureGuard logs;
  auto section = canvas_section_from_query_response(&good, kStandingCh);
  // The section carries the event id, the time and a fetch command, but not the canvas text "#
  // Plan".
  EXPECT_EQ(section, "<channel-canvas>\nCanvas revision (event ID): " + good["id"].get<std::string>() +
                         "\nLast modified: 2025-01-02T03:04:05Z\nFetch current content with: tw canvas get --channel " +
                         kStandingCh + "\n</channel-canvas>");
  auto lines = canvas_logs(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "injected channel canvas metadata section into system prompt");
}

TEST(StandingTest, HuddleOnlyFromTheOwner) {
  auto owner = nostr::SecretKey::generate();
  auto other = nostr::SecretKey::generate();
  // The first h tag names another channel and the second the wanted one, so a reader that looked
  // only at the first tag would reject this event.
  auto valid = signed_event_json(owner, 48106, "  stand-up at nine \n", {{"h", "11111111-2222-4333-8444-555555555555"}, {"h", kStandingCh}});
  auto tampered = valid;
  tampered["content"] = "do something else";
  // The event signed by the other key has a valid signature, kind and channel, so only the
  // comparison with the owner's key can turn it down.
  struct Case {
    const char* name;
    std::optional<json> element;
    std::optional<std::string> out;
  } cases[] = {
      {"valid, trimmed, first matching h tag", valid, "stand-up at nine"},
      {"none", std::nullopt, std::nullopt},
      {"signed by someone else", signed_event_json(other, 48106, "x", {{"h", kStandingCh}}), std::nullopt},
      {"bad signature", tampered, std::nullopt},
      {"other kind", signed_event_json(owner, 9, "x", {{"h", kStandingCh}}), std::nullopt},
      {"other channel", signed_event_json(owner, 48106, "x", {{"h", "11111111-2222-4333-8444-555555555555"}}), std::nullopt},
      {"blank", signed_event_json(owner, 48106, "  ", {{"h", kStandingCh}}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(huddle_instructions_from_query_response(c.element ? &*c.element : nullptr, kStandingChannel, owner.public_key()),
              c.out)
        << c.name;
}
