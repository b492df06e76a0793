/*
 * Pins down how workflow definitions in YAML are read, checked and scheduled, mostly by comparing
 * whole error texts, so a change of wording, position or rule order shows up here. Two entry
 * points are compared: read_yaml turns text into a typed definition and drops keys it does not
 * know, while parse_yaml also refuses unknown keys and applies the save rules. Faults in reading
 * start with "invalid YAML", broken rules with "invalid definition". The later tests call the
 * duration parser and CronSchedule directly, using fixed UTC start times so that the results do
 * not depend on the clock.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw_workflow_def/duration.hpp"
#include "tw_workflow_def/schedule.hpp"
#include "tw_workflow_def/schema.hpp"

namespace tw_workflow_def {
namespace {

using namespace std::chrono;

constexpr std::string_view kHead = "name: Daily check-in\ntrigger:\n  on: webhook\n";

// The caller's text must bring its own indentation ("  - id: ..." with four spaces for the keys
// below) and its own newlines, as nothing is added or checked here.
std::string with_steps(std::string_view steps) { return std::string(kHead) + "steps:\n" + std::string(steps); }

// The message of a failed read, or "" when it succeeded.
std::string read_error(std::string_view text) {
  auto r = schema::read_yaml(text);
  return r ? std::string() : r.error().message();
}
// Same contract as read_error, for the strict reading. The empty string on success lets one table
// mix rows that must fail with rows that must pass, the latter having "" as their message.
std::string parse_error(std::string_view text) {
  auto r = schema::parse_yaml(text);
  return r ? std::string() : r.error().message();
}

// The fields are UTC, so local times must be converted first: 09:00 in Istanbul at +03:00 is
// written as hour 6.
sys_seconds at(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

// These texts name the missing field, the unknown variant with its alternatives, or the wrong
// type. When several fields are missing one of them is reported: a send_dm step with neither `to`
// nor `text` complains of `to`, and a document with just a trigger complains of `name`.
TEST(TypedRead, RefusalsCarryTheReadersTexts) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {with_steps("  - id: only\n"), "invalid YAML: missing field `action` at line 5 column 5"},
      {with_steps("  - action: delay\n    duration: 5m\n"), "invalid YAML: missing field `id` at line"},
      {with_steps("  - id: a\n    action: send_email\n"),
       "invalid YAML: unknown variant `send_email`, expected one of `send_message`, `send_dm`, "
       "`set_channel_topic`, `add_reaction`, `call_webhook`, `request_approval`, `delay` at line 6 column 13"},
      {with_steps("  - id: a\n    action: send_dm\n    text: hi\n"), "invalid YAML: missing field `to` at line"},
      {with_steps("  - id: a\n    action: send_dm\n"), "invalid YAML: missing field `to` at line"},
      {"name: x\ntrigger:\n  on: schedule\n  interval: 60\nsteps: []\n",
       "invalid YAML: invalid type: integer `60`, expected a string at line 4 column 13"},
      {"name: x\ntrigger:\n  on: hourly\nsteps: []\n",
       "invalid YAML: unknown variant `hourly`, expected one of `message_posted`, `reaction_added`, `diff_posted`, "
       "`schedule`, `webhook`"},
      {"name: x\nsteps: []\n", "invalid YAML: missing field `trigger`"},
      {"trigger: {on: webhook}\n", "invalid YAML: missing field `name`"},
      {"name: x\nname: y\ntrigger: {on: webhook}\nsteps: []\n", "invalid YAML: duplicate field `name` at line 2"},
      {with_steps("  - id: a\n    timeout_secs: -1\n    action: delay\n    duration: x\n"),
       "invalid YAML: invalid value: integer `-1`, expected u64"},
      {with_steps("  - id: a\n    action: send_message\n    text: hi\n    reply_in_thread: 'yes'\n"),
       "invalid YAML: invalid type: string \"yes\", expected a boolean"},
      {std::string(kHead) + "steps: {a: 1}\n", "invalid YAML: invalid type: map, expected a sequence"},
      {"- a\n- b\n", "invalid YAML: invalid type: sequence, expected struct WorkflowDef"},
      {"", "invalid YAML: EOF while parsing a value"},
  };
  // The start of the message is enough here, since several rows leave out the position that
  // follows. If a text is wrongly accepted, read_error gives "", which starts with none of the
  // expected texts, so the row still fails.
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    EXPECT_TRUE(got.starts_with(c.message_start)) << c.text << "\n got: " << got;
  }
}

// Plain numbers are taken as text for `name` and `id` (7 becomes "7", 42 becomes "42"). A
// trigger's interval is stricter: it is quoted here because the bare integer 60 is refused in the
// test above.
TEST(TypedRead, ScalarsDefaultsAndJsonForm) {
  auto def = schema::read_yaml(
      "name: 7\ntrigger:\n  on: schedule\n  interval: \"60\"\nsteps:\n"
      "  - id: 42\n    action: send_message\n    text: hello\n"
      "  - id: b\n    name: call\n    timeout_secs: 30\n    action: call_webhook\n    url: https://x\n"
      "    headers: {B: '2', A: '1'}\n");
  // ASSERT leaves the test at once on failure, which keeps the dereferences of `def` below from
  // running on an error result.
  ASSERT_TRUE(def.has_value()) << def.error().message();
  EXPECT_EQ(def->name, "7");
  EXPECT_EQ(def->steps[0].id, "42");
  EXPECT_TRUE(def->enabled);
  // std::get throws if the step holds another action type, so this line also checks that `action:
  // send_message` selected the right alternative.
  const auto& send = std::get<schema::SendMessage>(def->steps[0].action);
  EXPECT_FALSE(send.reply_in_thread);
  // The text form has a fixed field order, with the action's own fields placed after the step's
  // common ones. Absent optional fields are written as null, defaults are filled in (`enabled` is
  // true though the input omits it), and headers come out sorted by name, A before B, although the
  // input gives B first.
  EXPECT_EQ(schema::to_json_text(*def),
            R"({"name":"7","description":null,"trigger":{"on":"schedule","cron":null,"interval":"60","timezone":null},)"
            R"("steps":[{"id":"42","name":null,"if":null,"timeout_secs":null,"action":"send_message","text":"hello",)"
            R"("channel":null,"reply_in_thread":false},{"id":"b","name":"call","if":null,"timeout_secs":30,)"
            R"("action":"call_webhook","url":"https://x","method":null,"headers":{"A":"1","B":"2"},"body":null}],)"
            R"("enabled":true})");
  // The same step as a JSON value has its keys in alphabetical order, because nlohmann::json sorts
  // object keys by default. The two forms therefore hold the same data but differ as strings, and
  // must not be compared byte for byte.
  EXPECT_EQ(schema::to_json_value(*def)["steps"][0].dump(),
            R"({"action":"send_message","channel":null,"id":"42","if":null,"name":null,"reply_in_thread":false,)"
            R"("text":"hello","timeout_secs":null})");

  // 60s reads too; a webhook trigger is {"on":"webhook"}, extra keys dropped.
  auto sixty = schema::read_yaml("name: x\ntrigger: {on: schedule, interval: 60s}\nsteps: []\nenabled: false\n");
  ASSERT_TRUE(sixty.has_value());
  EXPECT_FALSE(sixty->enabled);
  // The unknown `secret` key is accepted and lost by this reading; parse_yaml refuses an unknown
  // trigger key, as UnknownKeyWalkOrder shows with `channel`.
  auto hook = schema::read_yaml("name: x\ntrigger: {on: webhook, secret: s}\nsteps: []\n");
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(schema::to_json_text(hook->trigger), R"({"on":"webhook"})");
  EXPECT_EQ(schema::to_json_value(hook->trigger).dump(), R"({"on":"webhook"})");
}

TEST(TypedRead, AliasExpansionIsBoundedInBothReadings) {
  // Stored content comes from other channel members: nested aliases that
  // would expand to a billion nodes are refused, not expanded.
  std::string bomb = "name: x\ntrigger: {on: webhook}\nsteps: []\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // `a` holds 10 scalars and each following letter holds ten aliases of the one before: b stands
  // for 100, c for 1000, and i, the ninth, for 10^9. The text itself stays well under a kilobyte.
  for (char name = 'b'; name <= 'i'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = name;
  }
  // Both entry points are tried, since stored text may reach either one. The bound counts nodes
  // after expansion, so the small size of the input does not let it through.
  EXPECT_TRUE(read_error(bomb).starts_with("invalid YAML: document expands to more than 100000 nodes")) << read_error(bomb);
  EXPECT_TRUE(parse_error(bomb).starts_with("invalid YAML: document expands to more than 100000 nodes"));
}

TEST(StrictParse, CrlfTextReadsAsItsLfTwin) {
  // Whatever key comes last (a variant, a quoted text, a boolean, a block),
  // CRLF ends read as LF, also when the text stops at a CR (a file passed
  // through "$(cat f)" loses its final LF).
  const std::string texts[] = {
      "name: x\nsteps: [{id: a, action: delay, duration: 5m}]\ntrigger:\n  on: webhook\n",
      "trigger: {on: webhook}\nsteps: [{id: a, action: delay, duration: 5m}]\nname: \"Quoted\"\n",
      "name: x\ntrigger: {on: webhook}\nsteps: [{id: a, action: delay, duration: 5m}]\nenabled: false\n",
      "name: x\nsteps: [{id: a, action: delay, duration: 5m}]\ntrigger:\n  on: schedule\n  cron: '0 9 * * 1-5'\n"
      "  timezone: UTC\n",
      with_steps("  - id: a\n    action: send_message\n    text: |\n      one\n      two\n"),
  };
  // The LF reading is the reference, and its JSON must be matched by the strict and the typed
  // reading of both CRLF forms. A CR left inside a value, such as "webhook\r" or a line of the
  // block text, would change the variant or the JSON.
  for (const std::string& lf : texts) {
    auto expected = schema::parse_yaml(lf);
    ASSERT_TRUE(expected.has_value()) << lf << expected.error().message();
    std::string crlf;
    for (char c : lf) c == '\n' ? crlf += "\r\n" : crlf += c;
    // The second form drops the last character, the final LF, so the text ends in a lone CR that
    // must still count as a line end.
    for (const std::string& form : {crlf, crlf.substr(0, crlf.size() - 1)}) {
      auto strict = schema::parse_yaml(form);
      ASSERT_TRUE(strict.has_value()) << lf << strict.error().message();
      EXPECT_EQ(strict->json, expected->json) << lf;
      auto typed = schema::read_yaml(form);
      ASSERT_TRUE(typed.has_value()) << lf << typed.error().message();
      // Besides the line ends, this ties the two readings together: serialising the typed
      // definition must give the very text that parse_yaml stores in `json`.
      EXPECT_EQ(schema::to_json_text(*typed), expected->json) << lf;
    }
  }
}

TEST(StrictParse, DuplicatesMergeKeysAndKeyTypes) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // A skipped (unknown) key given twice is still refused.
      {with_steps("  - id: a\n    action: delay\n    duration: 1m\n    extra: 1\n    extra: 2\n"),
       "invalid YAML: duplicate entry with key \"extra\" at line 9 column 5"},
      // A merge key's entries are the mapping's own: one the step does not know is refused by its name.
      {with_steps("  - id: a\n    <<: {x: 1}\n    action: delay\n    duration: 1m\n"),
       "invalid definition: unknown field 'x' in 'steps[0]'; allowed fields: action, duration, id, if, name, "
       "timeout_secs"},
      {std::string(kHead) + "~: 1\nsteps:\n  - id: a\n    action: delay\n    duration: 1m\n",
       "invalid definition: workflow YAML keys must be strings: key must be a string"},
      {with_steps("  - id: a\n    5: x\n    action: delay\n    duration: 1m\n"),
       "invalid definition: unknown field '5' in 'steps[0]'; allowed fields: action, duration, id, if, name, "
       "timeout_secs"},
      {std::string(kHead) + ".nan: 1\nsteps:\n  - id: a\n    action: delay\n    duration: 1m\n",
       "invalid definition: workflow YAML keys must be strings: float key must be finite (got NaN or +/-inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// With several unknown keys just one is reported, chosen by sorted key order rather than by place
// in the text, so the message stays the same when keys are moved around. The allowed fields are
// listed in sorted order too, and for a step they depend on its action: send_dm allows `text` and
// `to`, delay allows `duration`.
TEST(StrictParse, UnknownKeyWalkOrder) {
  const std::string step = "  - id: a\n    action: send_dm\n    to: bob\n    text: hi\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"version: 2\n" + with_steps(step),
       "invalid definition: unknown field 'version' in the workflow; allowed fields: description, enabled, name, "
       "steps, trigger"},
      {"enable: false\n" + with_steps(step),
       "invalid definition: unknown field 'enable' in the workflow; allowed fields: description, enabled, name, "
       "steps, trigger"},
      {"name: x\ntrigger:\n  on: message_posted\n  channel: c\nsteps:\n" + step,
       "invalid definition: unknown field 'channel' in 'trigger'; allowed fields: filter, on"},
      {with_steps("  - id: a\n    action: send_dm\n    to: bob\n    text: hi\n    channel: c\n"),
       "invalid definition: unknown field 'channel' in 'steps[0]'; allowed fields: action, id, if, name, text, "
       "timeout_secs, to"},
      // steps comes before zeta; alpha before everything.
      {"zeta: 1\n" + with_steps("  - id: a\n    action: delay\n    duration: 1m\n    bogus: 1\n"),
       "invalid definition: unknown field 'bogus' in 'steps[0]'; allowed fields: action, duration, id, if, name, "
       "timeout_secs"},
      {"zeta: 1\nalpha: 2\n" + with_steps(step),
       "invalid definition: unknown field 'alpha' in the workflow; allowed fields: description, enabled, name, "
       "steps, trigger"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// Rows with two faults fix which rule speaks first. A blank name together with an empty step list
// reports the name, and a 10s interval with a timezone reports the timezone, not the 60s minimum.
// Reordering the checks would change these messages even if the same texts were refused.
TEST(StrictParse, SaveRulesInOrder) {
  const std::string dm = "    action: send_dm\n    to: bob\n    text: hi\n";
  // Ends inside the trigger block, so each row can append indented `cron`, `interval` or
  // `timezone` lines before `one` opens the steps.
  const std::string sched = "name: x\ntrigger:\n  on: schedule\n";
  const std::string one = "steps:\n  - id: a\n" + dm;
  // 64 characters is the longest id accepted; appending one more gives 65, which is refused with
  // the same message as a bad character. Ids are compared with case, so `A` and `a` may stand side
  // by side.
  std::string id64(64, 'a');
  struct Case {
    std::string text;
    std::string message;  // "" = passes
  };
  const Case cases[] = {
      {"name: '  '\ntrigger: {on: webhook}\nsteps: []\n",
       "invalid definition: name is required and must not be empty"},
      {"name: x\ntrigger: {on: webhook}\nsteps: []\n", "invalid definition: at least one step is required"},
      {with_steps("  - id: ' '\n" + dm), "invalid definition: step id must not be empty"},
      {with_steps("  - id: " + id64 + "\n" + dm), ""},
      {with_steps("  - id: " + id64 + "b\n" + dm),
       "invalid definition: step id '" + id64 + "b' is invalid: must contain only alphanumeric characters and "
       "underscores"},
      {with_steps("  - id: check-in\n" + dm),
       "invalid definition: step id 'check-in' is invalid: must contain only alphanumeric characters and "
       "underscores"},
      {with_steps("  - id: a\n" + dm + "  - id: a\n" + dm), "invalid definition: duplicate step id: a"},
      {with_steps("  - id: A\n" + dm + "  - id: a\n" + dm), ""},
      // The id fault of a later step wins over an earlier reply fault.
      {with_steps("  - id: r\n    action: send_message\n    text: t\n    reply_in_thread: true\n  - id: b-c\n" + dm),
       "invalid definition: step id 'b-c' is invalid: must contain only alphanumeric characters and underscores"},
      {with_steps("  - id: r\n    action: send_message\n    text: t\n    reply_in_thread: true\n"),
       "invalid definition: step 'r': reply_in_thread requires a message-based trigger (message_posted, "
       "reaction_added, or diff_posted); schedule and webhook triggers have no message to reply to"},
      {"name: x\ntrigger: {on: message_posted}\nsteps:\n  - id: r\n    action: send_message\n    text: t\n"
       "    reply_in_thread: true\n",
       ""},
      {sched + "  interval: 59s\n" + one,
       "invalid definition: interval must be at least 60s (the scheduler ticks every 60 seconds)"},
      {sched + "  interval: 60s\n" + one, ""},
      {sched + "  interval: 1m\n" + one, ""},
      {sched + "  interval: 10s\n  timezone: UTC\n" + one,
       "invalid definition: 'timezone' applies only to 'cron' schedules; an 'interval' runs the same way in every "
       "timezone"},
      {sched + "  timezone: UTC\n" + one, "invalid definition: schedule trigger requires either 'cron' or 'interval'"},
      {sched + "  cron: '0 9 * * *'\n  interval: 1h\n" + one,
       "invalid definition: schedule trigger cannot specify both 'cron' and 'interval'; use one or the other"},
      {sched + "  interval: 1.5h\n" + one,
       "invalid definition: invalid interval '1.5h': expected a duration like '30m', '1h', or '60s'"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // shows which row it was.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(Durations, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
    std::string_view message;
  };
  // Without a unit the number means seconds. Spaces around the parts and one plus sign are
  // allowed, while units must be lower case and cannot be combined. The largest hour count,
  // 5124095576030431, times 3600 gives 18446744073709551600, just under 2^64; one hour more is an
  // overflow. 18446744073709551616 is 2^64 itself and does not fit as a number, so it is called
  // invalid rather than an overflow.
  const Case cases[] = {
      {"30m", 1800, ""},
      {"1h", 3600, ""},
      {"60s", 60, ""},
      {"60", 60, ""},
      {" 5 m ", 300, ""},
      {"+2h", 7200, ""},
      {"5124095576030431h", 18446744073709551600ull, ""},
      {"1.5h", std::nullopt, "invalid definition: invalid duration: 1.5h"},
      {"30M", std::nullopt, "invalid definition: invalid duration: 30M"},
      {"-5s", std::nullopt, "invalid definition: invalid duration: -5s"},
      {"1h30m", std::nullopt, "invalid definition: invalid duration: 1h30m"},
      {"h", std::nullopt, "invalid definition: invalid duration: h"},
      {"", std::nullopt, "invalid definition: invalid duration: "},
      {"++5", std::nullopt, "invalid definition: invalid duration: ++5"},
      {"5124095576030432h", std::nullopt, "invalid definition: duration overflow: 5124095576030432h"},
      {"18446744073709551616s", std::nullopt, "invalid definition: invalid duration: 18446744073709551616s"},
  };
  for (const auto& c : cases) {
    auto r = parse_duration_secs(c.text);
    // A row without `seconds` must fail with exactly `message`; for the others `message` is
    // unused.
    if (c.seconds) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Through the trigger a stored 10s interval still previews.
  auto def = schema::read_yaml("name: x\ntrigger: {on: schedule, interval: 10s}\nsteps: []\n");
  ASSERT_TRUE(def.has_value());
  auto sched = def->trigger.schedule();
  // The schedule is wrapped twice, and both layers must hold a value before the double dereference
  // below.
  ASSERT_TRUE(sched.has_value() && sched->has_value());
  // The 60s minimum belongs to the save rules in parse_yaml. Neither read_yaml nor schedule()
  // applies it, so 10 comes through unchanged.
  EXPECT_EQ(std::get<Interval>(**sched).seconds, 10u);
}

// Gives local times with their offset, so a comparison checks both the chosen instant and the
// zone's offset on that day.
std::vector<std::string> preview(const CronSchedule& s, sys_seconds from, std::size_t n = 5) {
  std::vector<std::string> out;
  for (auto t : s.upcoming(from, n)) out.push_back(s.format_local(t));
  return out;
}

TEST(Cron, ZonesAndPreviews) {
  // Friday 2025-01-10 12:00Z in Istanbul (+03:00): Monday to Friday 06:00Z.
  auto ist = CronSchedule::parse("0 9 * * 1-5", "Europe/Istanbul");
  ASSERT_TRUE(ist.has_value()) << ist.error().message();
  EXPECT_EQ(ist->timezone(), "Europe/Istanbul");
  // At 12:00Z on Friday the 10th the 09:00 local run (06:00Z) is already over, and 1-5 leaves out
  // the weekend, so the five runs fall on the 13th to the 17th.
  auto times = ist->upcoming(at(2025, 1, 10, 12, 0), 5);
  ASSERT_EQ(times.size(), 5u);
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(times[i], at(2025, 1, 13 + i, 6, 0));
  EXPECT_EQ(preview(*ist, at(2025, 1, 10, 12, 0))[0], "2025-01-13T09:00:00+03:00");

  auto utc = CronSchedule::parse("30 12 * * *", " UTC ");
  ASSERT_TRUE(utc.has_value());
  // Spaces around a zone name are trimmed before lookup, and timezone() returns the trimmed name.
  EXPECT_EQ(utc->timezone(), "UTC");
  for (const auto& t : preview(*utc, at(2025, 1, 1, 0, 0))) EXPECT_TRUE(t.ends_with("+00:00")) << t;
  // The start itself is never returned, even when it matches.
  EXPECT_EQ(preview(*utc, at(2025, 1, 1, 12, 30), 1)[0], "2025-01-02T12:30:00+00:00");
  // No zone at all means UTC, unlike an empty zone name, which is refused in the Refusals test.
  auto none = CronSchedule::parse("0 0 * * *", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->timezone(), "UTC");
  EXPECT_EQ(preview(*none, at(2025, 1, 1, 0, 0), 2),
            (std::vector<std::string>{"2025-01-02T00:00:00+00:00", "2025-01-03T00:00:00+00:00"}));
  // IANA's own links name zones as well.
  for (std::string_view link : {"US/Eastern", "Asia/Calcutta", "Etc/UTC"}) {
    auto linked = CronSchedule::parse("0 0 * * *", link);
    ASSERT_TRUE(linked.has_value()) << link;
    // A link keeps the name it was given and is not replaced by the zone it points to, so a
    // definition shows the zone its writer chose.
    EXPECT_EQ(linked->timezone(), link);
  }

  // New York across the March 2025 change (the 9th).
  auto ny = CronSchedule::parse("0 12 * * *", "America/New_York");
  ASSERT_TRUE(ny.has_value());
  // The start is 13:00 in New York, past noon on the 7th. Local noon is kept across the change, so
  // the offset moves from -05:00 to -04:00 and the runs of the 8th and 9th are 23 hours apart.
  EXPECT_EQ(preview(*ny, at(2025, 3, 7, 18, 0), 3),
            (std::vector<std::string>{"2025-03-08T12:00:00-05:00", "2025-03-09T12:00:00-04:00",
                                      "2025-03-10T12:00:00-04:00"}));
  // 02:30 does not exist on the 9th; 01:30 on 2 November is repeated once.
  auto gap = CronSchedule::parse("30 2 * * *", "America/New_York");
  // The missing local time is skipped, not moved to 03:30: the run after the 8th is on the 10th.
  EXPECT_EQ(preview(*gap, at(2025, 3, 8, 12, 0), 2),
            (std::vector<std::string>{"2025-03-10T02:30:00-04:00", "2025-03-11T02:30:00-04:00"}));
  auto twice = CronSchedule::parse("30 1 * * *", "America/New_York");
  // The start is 20:00 on 1 November in New York. The first 01:30, still at -04:00, is returned,
  // and its repeat an hour later at -05:00 is not, so a daily schedule runs once that day.
  EXPECT_EQ(preview(*twice, at(2025, 11, 2, 0, 0), 2),
            (std::vector<std::string>{"2025-11-02T01:30:00-04:00", "2025-11-03T01:30:00-05:00"}));
}

TEST(Cron, FieldsNamesAndDayRules) {
  // Day of month OR day of week when both are restricted: the 13th or a Friday.
  auto either = CronSchedule::parse("0 0 13 * 5", "UTC");
  ASSERT_TRUE(either.has_value());
  // 13 June 2025 is itself a Friday, so it matches both fields and is still listed once. Requiring
  // both fields would leave it as the single match in June.
  EXPECT_EQ(preview(*either, at(2025, 6, 1, 0, 0), 4),
            (std::vector<std::string>{"2025-06-06T00:00:00+00:00", "2025-06-13T00:00:00+00:00",
                                      "2025-06-20T00:00:00+00:00", "2025-06-27T00:00:00+00:00"}));
  auto leap = CronSchedule::parse("0 0 29 2 *", "UTC");
  ASSERT_TRUE(leap.has_value());
  // The search has to pass over years without a match: from January 2025 the first 29 February is
  // in 2028.
  EXPECT_EQ(preview(*leap, at(2025, 1, 1, 0, 0), 3),
            (std::vector<std::string>{"2028-02-29T00:00:00+00:00", "2032-02-29T00:00:00+00:00",
                                      "2036-02-29T00:00:00+00:00"}));
  // Names in any case, 7 is Sunday, steps and lists.
  auto named = CronSchedule::parse("*/20 8-9 * jAn,Feb sun", "UTC");
  ASSERT_TRUE(named.has_value());
  auto seven = CronSchedule::parse("*/20 8-9 * 1,2 7", "UTC");
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(preview(*named, at(2025, 1, 1, 0, 0), 7), preview(*seven, at(2025, 1, 1, 0, 0), 7));
  EXPECT_EQ(preview(*named, at(2025, 1, 1, 0, 0), 7).back(), "2025-01-12T08:00:00+00:00");
}

TEST(Cron, Refusals) {
  // Follows errors in the pattern itself. An expression that is well formed but matches no date,
  // like 31 February, and an unknown zone have messages without it.
  const std::string help =
      "; expected 5 fields: minute (0-59) hour (0-23) day-of-month (1-31) month (1-12 or JAN-DEC) day-of-week (0-7 "
      "or SUN-SAT, 0 and 7 are Sunday)";
  struct Case {
    std::string_view expr;
    std::optional<std::string_view> zone;
    std::string message;
  };
  // Zone names are matched with case, so 'europe/istanbul' is unknown, and the message quotes the
  // name as given, with the spaces around Mars/Base kept.
  const Case cases[] = {
      {"0 0 9 * * 1", "UTC",
       "invalid definition: invalid cron expression '0 0 9 * * 1': Invalid pattern: Pattern must have 5 fields when "
       "seconds are disallowed." + help},
      {"", std::nullopt,
       "invalid definition: invalid cron expression '': Invalid pattern: Pattern must have 5 fields when seconds are "
       "disallowed." + help},
      {"60 * * * *", std::nullopt,
       "invalid definition: invalid cron expression '60 * * * *': Invalid pattern: minute value '60' is out of range "
       "0-59" + help},
      {"0 0 31 2 *", "UTC", "invalid definition: cron expression '0 0 31 2 *' never fires (no calendar date matches it)"},
      {"0 9 * * *", "europe/istanbul",
       "invalid definition: unknown timezone 'europe/istanbul': use an IANA name such as 'Europe/Istanbul', "
       "'America/New_York' or 'UTC'"},
      {"0 9 * * *", " Mars/Base ",
       "invalid definition: unknown timezone ' Mars/Base ': use an IANA name such as 'Europe/Istanbul', "
       "'America/New_York' or 'UTC'"},
      {"0 9 * * *", "",
       "invalid definition: unknown timezone '': use an IANA name such as 'Europe/Istanbul', 'America/New_York' or "
       "'UTC'"},
  };
  for (const auto& c : cases) {
    auto r = CronSchedule::parse(c.expr, c.zone);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Names the host keeps beside IANA's are no zones, "localtime" least of
  // all (it is whatever zone this host runs in).
  for (std::string_view host : {"localtime", "posixrules", "posix/Europe/Paris", "right/UTC"}) {
    // These names may exist as files in a host's zone directory, so finding a file of that name is
    // not enough to accept it.
    auto r = CronSchedule::parse("0 9 * * *", host);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().message(), "invalid definition: unknown timezone '" + std::string(host) +
                                       "': use an IANA name such as 'Europe/Istanbul', 'America/New_York' or 'UTC'");
  }
  // Just the refusal is checked here, not its text: values out of range (month 13, weekday 8), a
  // reversed range, a step of zero, a letter that is no name, an empty list entry, and the `L` and
  // `?` signs that some other cron dialects accept.
  for (std::string_view bad : {"0 0 * 13 *", "0 0 * * 8", "5-1 * * * *", "*/0 * * * *", "a * * * *", "1,,2 * * * *",
                               "0 0 L * *", "0 0 ? * *"})
    EXPECT_FALSE(CronSchedule::parse(bad, std::nullopt).has_value()) << bad;
}

}  // namespace
}  // namespace tw_workflow_def
