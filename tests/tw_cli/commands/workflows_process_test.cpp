// `tw workflows` as a process: the local validate with no environment at
// all, and every relay subcommand against the loopback relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../test_util.hpp"
#include "../tw_process_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/uuid.hpp"

namespace {

using nlohmann::json;

// Both ids are in canonical form, lower-case with hyphens. Tests pass them in other spellings,
// such as upper(kWorkflowChannel), and compare events, filters and paths with these constants, so
// they must stay canonical or those checks lose their meaning.
constexpr std::string_view kWorkflowChannel = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kWorkflow = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";

// Has no schedule, so the commands are expected to answer with "schedule":null for it.
const std::string kWebhookYaml =
    "name: Hook\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
// An interval schedule: 5m is 5 * 60 = 300 seconds in the output, with next_runs null because no
// wall-clock times are listed for it.
const std::string kIntervalYaml =
    "name: Tick\ntrigger:\n  on: schedule\n  interval: 5m\nsteps:\n  - id: say\n    action: send_message\n"
    "    text: hi\n";
// A cron schedule in a named zone. The zone is fixed at UTC+3 all year, so the expected offset
// does not depend on the day the tests run.
const std::string kCronYaml =
    "name: Check-in\ntrigger:\n  on: schedule\n  cron: \"0 9 * * 1-5\"\n  timezone: Europe/Istanbul\nsteps:\n"
    "  - id: ask\n    action: send_message\n    text: How is it going?\n";

using tw_cli_test::upper;

// Adds a shortcut for stored definitions to the process fixture. In these tests bare() runs the
// tool without the relay environment, while tw() runs it against the loopback relay, whose logs
// (requests, filters, posted events) last for the whole test until clear_logs().
class WorkflowsTest : public tw_test::TwProcessTest {
 protected:
  // Puts a definition into the relay directly, signed by the agent, without going through
  // `workflows create`. The content is therefore not validated, which lets a test store broken
  // YAML that create would refuse.
  void seed_definition(const std::string& content, std::string d, std::string channel = std::string(kWorkflowChannel)) {
    relay.seed(tw_test::make_event(agent, 30620, content, {{"d", std::move(d)}, {"h", std::move(channel)}}));
  }
};

TEST_F(WorkflowsTest, ValidateNeedsNoEnvironment) {
  auto hook = bare({"workflows", "validate", "--yaml", kWebhookYaml});
  EXPECT_EQ(hook.code, 0) << hook.err;
  // The whole line is compared as text, so this also pins the alphabetical key order, the compact
  // form and the single newline at the end.
  EXPECT_EQ(hook.out, R"({"name":"Hook","schedule":null,"trigger":{"on":"webhook"},"valid":true})"
                      "\n");

  // With "-" as the value of --yaml the text is read from standard input, which is the second
  // argument here.
  auto tick = bare({"workflows", "validate", "--yaml", "-"}, kIntervalYaml);
  EXPECT_EQ(tick.code, 0) << tick.err;
  // A schedule trigger prints its unset cron and timezone as null, whereas the webhook trigger
  // above prints nothing but "on".
  EXPECT_EQ(tick.out, R"({"name":"Tick","schedule":{"interval_secs":300,"next_runs":null},)"
                      R"("trigger":{"cron":null,"interval":"5m","on":"schedule","timezone":null},"valid":true})"
                      "\n");

  auto cron = bare({"workflows", "validate", "--yaml", kCronYaml});
  // Must be an ASSERT: json::parse below would throw on the empty output of a failed run and hide
  // the message.
  ASSERT_EQ(cron.code, 0) << cron.err;
  json out = json::parse(cron.out);
  EXPECT_EQ(out["schedule"]["timezone"], "Europe/Istanbul");
  ASSERT_EQ(out["schedule"]["next_runs"].size(), 5u);
  // The dates depend on when the test runs, so just the part that stays the same is checked: 09:00
  // in the definition's own zone, with its offset.
  for (const auto& t : out["schedule"]["next_runs"]) EXPECT_TRUE(t.get<std::string>().ends_with("T09:00:00+03:00"));
  EXPECT_EQ(out["trigger"]["cron"], "0 9 * * 1-5");

  // An invalid definition: exit 1, nothing on stdout.
  auto bad = bare({"workflows", "validate", "--yaml", "version: 2\n" + kWebhookYaml});
  // The extra key is put in front of an otherwise valid definition, so the unknown field is the
  // one reason for refusal.
  expect_error(bad, 1,
               "workflow YAML is invalid: invalid definition: unknown field 'version' in the workflow; allowed "
               "fields: description, enabled, name, steps, trigger");
  EXPECT_EQ(bad.error()["error"], "user_error");
  // A file name is YAML text, not a path.
  auto path = bare({"workflows", "validate", "--yaml", "./checkin.yaml"});
  // A bare path parses as a YAML string, not a mapping, so it fails on its type; no file is
  // opened.
  EXPECT_EQ(path.code, 1);
  EXPECT_TRUE(path.error()["message"].get<std::string>().starts_with(
      "workflow YAML is invalid: invalid YAML: invalid type: string \"./checkin.yaml\", expected struct WorkflowDef"))
      << path.err;
  // Empty stdin.
  auto empty = bare({"workflows", "validate", "--yaml", "-"}, "");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.error()["message"], "workflow YAML is invalid: invalid YAML: EOF while parsing a value");
}

// A host without time-zone data (a minimal container): an empty folder is
// mounted over the zone folder in a user and mount namespace of its own.
// UTC needs no zone data; a named zone is refused, naming it.
TEST_F(WorkflowsTest, ValidateWithoutZoneData) {
  // This folder is the source of the bind mount, so it has to live until the last call of
  // without_zones.
  auto empty = platform::fs::TempDir::create("tw-no-zones-");
  ASSERT_TRUE(empty);
  // Runs `tw` with the given arguments while the zone folder is hidden. With no arguments it runs
  // `true` instead, which tests whether the host permits the mount at all.
  auto without_zones = [&](std::vector<std::string> tw_args) {
    tw_test::RunRequest req;
    req.program = "/usr/bin/unshare";
    // In `sh -c`, the first argument after the script is $0 and the rest are "$@". Here $0 is the
    // empty folder and "$@" is the command, so paths and YAML need no quoting inside the script.
    // The && keeps the command from running with the zones still visible if the mount fails.
    req.args = {"-rm", "/bin/sh", "-c", "mount --bind \"$0\" /usr/share/zoneinfo && exec \"$@\"",
                empty->path().string()};
    if (!tw_args.empty()) req.args.push_back((dir_ / "tw").string());
    // Moves the strings out but leaves the vector's size as it was, so the empty() test on the
    // next line still tells the probe from a real call.
    for (auto& a : tw_args) req.args.push_back(std::move(a));
    if (tw_args.empty()) req.args.push_back("true");
    req.clear_env = true;
    // The shell needs PATH to find mount and true; the other host variables are dropped, so a TZ
    // setting there cannot influence the result.
    req.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    req.time_limit = std::chrono::seconds(30);
    auto r = tw_test::run(req);
    // A run without an exit code becomes -1, which matches neither 0 nor 1, and the spawn error
    // joins stderr so that the skip or failure message shows it.
    return Result{r.exit_code.value_or(-1), r.out, r.err + r.spawn_error};
  };
  // The probe does the same mount as the real calls. Once it passes, a failure further down is
  // about `tw` and not about the host's namespace rules.
  if (auto probe = without_zones({}); probe.code != 0)
    GTEST_SKIP() << "no user and mount namespace here (unshare -rm and a bind mount are refused): " << probe.err;

  // The {} marks where the zone line goes. A replacement must bring its own indentation and
  // newline, and an empty one leaves the definition without a timezone.
  const std::string daily =
      "name: Daily\ntrigger:\n  on: schedule\n  cron: \"0 9 * * *\"\n{}steps:\n  - id: say\n    action: "
      "send_message\n    text: hi\n";
  auto with_zone = [&](std::string_view zone_line) {
    std::string yaml = daily;
    yaml.replace(yaml.find("{}"), 2, zone_line);
    return without_zones({"workflows", "validate", "--yaml", yaml});
  };
  // Without a timezone line the schedule is read in UTC, so both forms must give the same zone and
  // offset.
  for (std::string_view utc : {"", "  timezone: UTC\n"}) {
    auto r = with_zone(utc);
    ASSERT_EQ(r.code, 0) << utc << r.err;
    json out = json::parse(r.out);
    EXPECT_EQ(out["schedule"]["timezone"], "UTC");
    ASSERT_EQ(out["schedule"]["next_runs"].size(), 5u);
    for (const auto& t : out["schedule"]["next_runs"]) EXPECT_TRUE(t.get<std::string>().ends_with("T09:00:00+00:00"));
  }
  expect_error(with_zone("  timezone: Europe/Istanbul\n"), 1,
               "workflow YAML is invalid: invalid definition: timezone 'Europe/Istanbul' cannot be used: the host's "
               "time-zone data is missing (install the tzdata package)");
}

TEST_F(WorkflowsTest, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
  };
  // In order: a value that is neither true nor false, a negative limit, a missing --channel, a
  // missing --workflow, and an unknown subcommand.
  const Case cases[] = {
      {{"workflows", "approve", "--token", std::string(kWorkflow), "--approved", "maybe"}},
      {{"workflows", "runs", "--workflow", std::string(kWorkflow), "--limit", "-1"}},
      {{"workflows", "list"}},
      {{"workflows", "update", "--channel", std::string(kWorkflowChannel), "--yaml", "x"}},
      {{"workflows", "frobnicate"}},
  };
  for (const auto& c : cases) {
    auto r = tw(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The log is not cleared in the loop, so one check at the end proves that none of the cases
  // reached the relay.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(WorkflowsTest, CreatePublishesANewIdAndPrintsTheSchedule) {
  // The channel is typed in upper case; the "h" tag checked below must still hold the lower-case
  // form.
  auto r = tw({"workflows", "create", "--channel", upper(std::string(kWorkflowChannel)), "--yaml", kCronYaml});
  ASSERT_EQ(r.code, 0) << r.err;
  json ev = posted_event();
  EXPECT_EQ(ev["kind"], 30620);
  // The YAML is published byte for byte as given, not written out again from the parsed
  // definition.
  EXPECT_EQ(ev["content"], kCronYaml);
  ASSERT_GE(ev["tags"].size(), 2u);
  EXPECT_EQ(ev["tags"][0][0], "d");
  std::string id = ev["tags"][0][1];
  auto parsed = platform::uuid::Uuid::parse(id);
  ASSERT_TRUE(parsed.has_value());
  // Parsing and printing again gives the same text just when the new id is already in canonical
  // form.
  EXPECT_EQ(parsed->to_string(), id);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(ev["tags"][1], json::array({"h", kWorkflowChannel}));
  json out = json::parse(r.out);
  EXPECT_EQ(out["workflow_id"], id);
  EXPECT_EQ(out["accepted"], true);
  EXPECT_EQ(out["schedule"]["timezone"], "Europe/Istanbul");

  // The relay may name the id in a "response:" message.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = true,
                   .message = R"(response:{"workflow_id":"from-relay"})"});
  // The id in the relay's message takes the place of the one the command made, even though it is
  // no UUID.
  auto named = tw({"workflows", "create", "--channel", std::string(kWorkflowChannel), "--yaml", kWebhookYaml});
  ASSERT_EQ(named.code, 0) << named.err;
  json named_out = json::parse(named.out);
  EXPECT_EQ(named_out["workflow_id"], "from-relay");
  EXPECT_EQ(named_out["schedule"], nullptr);
  EXPECT_TRUE(named_out.contains("schedule"));

  // A refusal is printed without id and schedule, then fails.
  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "blocked: no"});
  auto refused = tw({"workflows", "create", "--channel", std::string(kWorkflowChannel), "--yaml", kWebhookYaml});
  // Exit code 4 stands for a failure on the relay's side, 1 for a mistake in the user's input. The
  // relay's answer still goes to stdout here, so a script can read the refusal.
  EXPECT_EQ(refused.code, 4);
  json refused_out = json::parse(refused.out);
  EXPECT_FALSE(refused_out.contains("workflow_id"));
  EXPECT_FALSE(refused_out.contains("schedule"));
  EXPECT_EQ(refused.error()["message"], "relay rejected event: blocked: no");

  // An answer that is not JSON prints nothing.
  relay.add_fault({.method = "POST", .path = "/events", .status = 200, .body = "<html>"});
  auto garbled = tw({"workflows", "create", "--channel", std::string(kWorkflowChannel), "--yaml", kWebhookYaml});
  EXPECT_EQ(garbled.code, 4);
  EXPECT_EQ(garbled.out, "");
  EXPECT_TRUE(garbled.error()["message"].get<std::string>().starts_with("failed to parse relay response: "));

  // An invalid definition sends nothing.
  relay.clear_logs();
  // The definition lacks its trigger and steps. The log was cleared just before, as the earlier
  // creates had posted events.
  auto invalid = tw({"workflows", "create", "--channel", std::string(kWorkflowChannel), "--yaml", "name: x\n"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_TRUE(posted().empty());
}

TEST_F(WorkflowsTest, UpdateNamesTheRevisionItReplaces) {
  // Not found: exit 1 with the id as typed, nothing sent.
  auto missing = tw({"workflows", "update", "--channel", std::string(kWorkflowChannel), "--workflow", upper(std::string(kWorkflow)),
                     "--yaml", kIntervalYaml});
  // The message repeats the upper-case spelling the user typed, while the filter sent to the relay
  // uses the canonical id.
  expect_error(missing, 1, "workflow " + upper(std::string(kWorkflow)) + " not found");
  EXPECT_EQ(missing.error()["error"], "not_found");
  EXPECT_TRUE(posted().empty());
  // Guards the index into filters() below, and shows that a missing definition is looked up once,
  // without a retry.
  ASSERT_EQ(filters().size(), 1u);
  // The caller's own definition, in one request.
  EXPECT_EQ(filters()[0], json({{"kinds", {30620}}, {"authors", {agent.pubkey}}, {"#d", {kWorkflow}}, {"limit", 16}}));

  seed_definition(kWebhookYaml, std::string(kWorkflow));
  // The relay's store was empty before the seed, so its front is the definition that update has to
  // replace.
  std::string stored_id = json::parse(relay.stored().front())["id"];
  auto r = tw({"workflows", "update", "--channel", std::string(kWorkflowChannel), "--workflow", std::string(kWorkflow),
               "--yaml", kIntervalYaml});
  ASSERT_EQ(r.code, 0) << r.err;
  json ev = posted_event();
  EXPECT_EQ(ev["content"], kIntervalYaml);
  // The third tag, after "d" and "h", carries the event id of the definition that was read, which
  // ties the update to that revision.
  EXPECT_EQ(ev["tags"][2], json::array({"expected-revision", stored_id}));
  json out = json::parse(r.out);
  EXPECT_EQ(out["schedule"], json({{"interval_secs", 300}, {"next_runs", nullptr}}));
  EXPECT_EQ(out["accepted"], true);
  // Counting the fields shows that update, unlike create, adds no workflow_id.
  EXPECT_EQ(out.size(), 4u);  // accepted, event_id, message, schedule
}

// Anyone may publish a 30620 with the caller's workflow id as its "d": get
// shows the caller's own definition and update replaces it, whatever copy
// is newer; each reads in one request, with no information document.
TEST_F(WorkflowsTest, GetAndUpdateTakeTheCallersOwnDefinition) {
  const auto stranger = tw_test::seeded_keys(77);
  seed_definition(kWebhookYaml, std::string(kWorkflow));
  // Has to be read before the stranger's copy is seeded, while the agent's definition is the one
  // event in the store.
  const std::string own_id = json::parse(relay.stored().front())["id"];
  const std::string copy = "name: Copy\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: no\n";
  // The timestamp of 4'000'000'000 seconds lies in the year 2096, so the copy is newer than the
  // agent's definition. A command that took the newest event for the id would pick this one and
  // fail the checks below.
  relay.seed(tw_test::make_event(stranger, 30620, copy,
                                 {{"d", std::string(kWorkflow)}, {"h", std::string(kWorkflowChannel)}}, 4'000'000'000));
  relay.clear_logs();
  auto get = tw({"workflows", "get", "--workflow", std::string(kWorkflow)});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(json::parse(get.out)["content"], kWebhookYaml);
  EXPECT_EQ(json::parse(get.out)["pubkey"], agent.pubkey);
  // Counts requests of every kind, so an extra fetch besides the query would fail here too.
  EXPECT_EQ(relay.requests().size(), 1u);
  // The "authors" entry is what keeps the stranger's copy out of the answer.
  EXPECT_EQ(filters(), json::array({json{{"kinds", {30620}}, {"authors", {agent.pubkey}}, {"#d", {kWorkflow}}, {"limit", 16}}}));

  auto r = tw({"workflows", "update", "--channel", std::string(kWorkflowChannel), "--workflow", std::string(kWorkflow),
               "--yaml", kIntervalYaml});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(posted_event()["tags"][2], json::array({"expected-revision", own_id}));
}

// A definition larger than the relay takes is the user's input error in
// validate, create and update alike, and nothing is sent; a workflow id that
// is no UUID is named as typed.
TEST_F(WorkflowsTest, OversizedDefinitionsAndBadIdsAreRefusedBeforeSending) {
  // Pads with a YAML comment, so the definition is valid apart from its size. The sizes add up to
  // 70000: the definition, 2 for "# ", the x run of 70000 - size - 3, and 1 for the newline.
  std::string big = kWebhookYaml + "# " + std::string(70'000 - kWebhookYaml.size() - 3, 'x') + "\n";
  ASSERT_EQ(big.size(), 70'000u);
  const std::string too_big = "content exceeds maximum size of 65536 bytes (got 70000)";
  expect_error(bare({"workflows", "validate", "--yaml", "-"}, big), 1, too_big);
  // In tw() the standard input is the fourth argument; the second and third keep their neutral
  // values here.
  expect_error(tw({"workflows", "validate", "--yaml", "-"}, std::nullopt, {}, big), 1, too_big);
  expect_error(tw({"workflows", "create", "--channel", std::string(kWorkflowChannel), "--yaml", "-"}, std::nullopt, {}, big),
               1, too_big);
  expect_error(tw({"workflows", "update", "--channel", std::string(kWorkflowChannel), "--workflow", std::string(kWorkflow),
                   "--yaml", "-"},
                  std::nullopt, {}, big),
               1, too_big);
  // At the limit it validates.
  std::string at_limit = big.substr(0, 65'535) + "\n";
  // The text is 65535 bytes plus a newline, exactly 65536, so the limit itself is allowed. The cut
  // falls inside the padding comment and leaves the definition intact.
  auto fits = tw({"workflows", "validate", "--yaml", "-"}, std::nullopt, {}, at_limit);
  EXPECT_EQ(fits.code, 0) << fits.err;
  const std::vector<std::vector<std::string>> bad_ids = {
      {"workflows", "get", "--workflow", "nope"},
      {"workflows", "update", "--channel", std::string(kWorkflowChannel), "--workflow", "nope", "--yaml", kWebhookYaml},
      {"workflows", "delete", "--workflow", "nope"},
      {"workflows", "trigger", "--workflow", "nope"},
      {"workflows", "runs", "--workflow", "nope"},
  };
  for (const auto& args : bad_ids) {
    // Names the subcommand in a failure, since the expected message is the same for each case.
    SCOPED_TRACE(args[1]);
    expect_error(tw(args), 1, "invalid UUID: nope");
  }
  // Covers the whole test, the oversized definitions included, because the log was not cleared on
  // the way.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(WorkflowsTest, ListAndGetRecords) {
  const std::string other = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  seed_definition(kCronYaml, std::string(kWorkflow));
  // An unclosed bracket makes this one unreadable as YAML; the list must still show it.
  seed_definition("name: [unclosed\n", other);
  relay.seed(tw_test::make_event(agent, 30620, kWebhookYaml, {{"h", std::string(kWorkflowChannel)}}));  // no d tag

  auto list = tw({"workflows", "list", "--channel", upper(std::string(kWorkflowChannel))});
  ASSERT_EQ(list.code, 0) << list.err;
  // Unlike get and update, the list query goes by channel and names no author, so definitions by
  // other members can appear in it.
  EXPECT_EQ(filters().front(), json({{"kinds", {30620}}, {"#h", {kWorkflowChannel}}, {"limit", 500}}));
  json records = json::parse(list.out);
  ASSERT_EQ(records.size(), 3u);
  // Records are looked up by id so that the test does not depend on the order in which the relay
  // returns them.
  std::map<std::string, json> by_id;
  for (auto& rec : records) {
    EXPECT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec["pubkey"], agent.pubkey);
    by_id[rec["workflow_id"]] = rec;
  }
  EXPECT_EQ(by_id[std::string(kWorkflow)]["schedule"]["timezone"], "Europe/Istanbul");
  // A definition that cannot be read puts its error in its own record's schedule and does not fail
  // the whole list.
  EXPECT_TRUE(by_id[other]["schedule"]["error"].get<std::string>().starts_with("invalid YAML: "));
  // An event without a "d" tag is listed under an empty workflow id.
  EXPECT_EQ(by_id[""]["schedule"], nullptr);
  EXPECT_EQ(by_id[""]["content"], kWebhookYaml);

  auto get = tw({"workflows", "get", "--workflow", std::string(kWorkflow)});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(json::parse(get.out)["workflow_id"], kWorkflow);
  // For get, an unknown id is a normal answer: null and exit 0. Update fails with exit 1 in the
  // same situation.
  auto none = tw({"workflows", "get", "--workflow", "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "null\n");
  auto empty = tw({"workflows", "list", "--channel", "3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f6a"});
  EXPECT_EQ(empty.out, "[]\n");

  // A query answer that is not an array of events fails.
  relay.add_fault({.method = "POST", .path = "/query", .status = 200, .body = "{}"});
  // The body {} is valid JSON, so this tests the check of its shape and not the parser.
  auto bad = tw({"workflows", "list", "--channel", std::string(kWorkflowChannel)});
  EXPECT_EQ(bad.code, 4);
  EXPECT_EQ(bad.out, "");
}

TEST_F(WorkflowsTest, CrlfDefinitionsReadAsLf) {
  // The trigger's variant comes last, so a CR left in a value would name an
  // unknown variant. "$(cat f.yaml)" drops the final LF: the text ends in CR.
  const std::string lf = "name: Hook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\ntrigger:\n  on: webhook\n";
  std::string crlf;
  for (char c : lf) c == '\n' ? crlf += "\r\n" : crlf += c;
  // Drops just the last LF, so the text ends in "webhook\r".
  const std::string cut = crlf.substr(0, crlf.size() - 1);
  struct Case {
    std::string yaml;
    std::optional<std::string> stdin_text;
  };
  // The argument is tested in the cut form that a shell substitution gives; standard input is
  // tested with and without the final LF.
  const Case cases[] = {{cut, std::nullopt}, {"-", crlf}, {"-", cut}};
  for (const auto& c : cases) {
    auto r = bare({"workflows", "validate", "--yaml", c.yaml}, c.stdin_text);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"name":"Hook","schedule":null,"trigger":{"on":"webhook"},"valid":true})"
                     "\n");
  }

  // A stored definition as another member published it.
  seed_definition(cut, std::string(kWorkflow));
  auto list = tw({"workflows", "list", "--channel", std::string(kWorkflowChannel)});
  ASSERT_EQ(list.code, 0) << list.err;
  json records = json::parse(list.out);
  ASSERT_EQ(records.size(), 1u);
  // If the trailing CR were kept, the trigger would be unreadable and the schedule would hold an
  // error object, as for broken YAML in ListAndGetRecords.
  EXPECT_EQ(records[0]["schedule"], nullptr);
}

// Definitions from any editor: a BOM, CR line ends and merge keys (steps
// sharing their settings, as CI files share them) read as ruamel.yaml reads
// them; a file that is not UTF-8 on standard input is the user's to save
// again, with its place and, for UTF-16 or UTF-32, the word.
TEST_F(WorkflowsTest, DefinitionsFromAnyEditorReadAsWritten) {
  // The second step takes action and text from the anchor `say`, while its own id wins over the
  // merged one. The next constant spells out the same steps in full.
  const std::string merged =
      "name: Hook\ntrigger:\n  on: webhook\nsteps:\n  - &say\n    id: say\n    action: send_message\n    text: hi\n"
      "  - <<: *say\n    id: again\n";
  const std::string spelled =
      "name: Hook\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n"
      "  - id: again\n    action: send_message\n    text: hi\n";
  // Replaces each LF with the given line end, so "\r" gives a text without any LF.
  auto with_ends = [](const std::string& text, std::string_view end) {
    std::string out;
    for (char c : text) c == '\n' ? out += end : out += c;
    return out;
  };
  // The output for the plain spelling is the reference that the variants below have to match.
  const auto expected = bare({"workflows", "validate", "--yaml", "-"}, spelled);
  ASSERT_EQ(expected.code, 0) << expected.err;
  for (const std::string& text : {merged, with_ends(merged, "\r"), "\xEF\xBB\xBF" + with_ends(merged, "\r\n"),
                                  "\xEF\xBB\xBF" + with_ends(spelled, "\r")}) {
    auto r = bare({"workflows", "validate", "--yaml", "-"}, text);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected.out);
  }

  // A merge key where the definition takes none is refused at the key.
  expect_error(bare({"workflows", "validate", "--yaml", "-"}, "name: Hook\ntrigger:\n  <<: webhook\nsteps: []\n"), 1,
               "workflow YAML is invalid: invalid YAML: merge key `<<` needs a mapping or a sequence of mappings at "
               "line 3 column 3");

  std::string utf16 = "\xFF\xFE";
  // Builds little-endian UTF-16 after the FF FE mark: each byte is followed by a zero byte. This
  // works because the text is pure ASCII.
  for (char c : spelled) utf16 += c, utf16 += '\0';
  struct Refused {
    std::string text;
    std::string message;
  };
  const Refused refused[] = {
      {utf16, "failed to read stdin: UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
      {"name: Caf\xE9\r\ntrigger: {on: webhook}\r\n", "failed to read stdin: invalid UTF-8 byte #xe9 at line 1 column 10"},
      {"name: x\r\nsteps:\r\n  - text: \xC3\n", "failed to read stdin: invalid UTF-8 byte #xc3 at line 3 column 11"},
  };
  for (const auto& c : refused) {
    auto r = bare({"workflows", "validate", "--yaml", "-"}, c.text);
    expect_error(r, 1, c.message);
    EXPECT_EQ(r.error()["error"], "user_error");
  }
}

// A character YAML does not allow in a text is refused with its code and
// its place, from standard input as from the argument; tab and other
// characters are read as written.
TEST_F(WorkflowsTest, ValidateRefusesCharactersYamlDoesNotAllow) {
  const std::string rest = "\ntrigger:\n  on: webhook\nsteps:\n  - id: say\n    action: send_message\n    text: hi\n";
  // The length 9 is given because the literal contains a NUL, at which a plain conversion from a C
  // string would stop. For the same reason this case goes through standard input: a command-line
  // argument ends at its first NUL.
  auto nul = bare({"workflows", "validate", "--yaml", "-"}, std::string("name: x\0r", 9) + rest);
  expect_error(nul, 1, "workflow YAML is invalid: invalid YAML: unacceptable character #x0000 at line 1 column 8");
  EXPECT_EQ(nul.error()["error"], "user_error");
  struct Refused {
    std::string name;
    std::string message;
  };
  // Columns count characters, not bytes. In the last case the quote is at 7, the two-byte \xC3\xA9
  // at 8 and x at 9, so the refused character is at 10. It is valid UTF-8 for U+FFFE, so it gets
  // past the encoding check and is refused by the YAML rules.
  const Refused refused[] = {
      {"x\x01r", "unacceptable character #x0001 at line 1 column 8"},
      {"x\x7Fr", "unacceptable character #x007f at line 1 column 8"},
      {"'\xC3\xA9x\xEF\xBF\xBEr'", "unacceptable character #xfffe at line 1 column 10"},
  };
  for (const auto& c : refused)
    expect_error(bare({"workflows", "validate", "--yaml", "name: " + c.name + rest}), 1,
                 "workflow YAML is invalid: invalid YAML: " + c.message);

  // A tab, a two-byte letter, the control character U+0085 and a four-byte emoji. U+0085 has to
  // stay inside the name and not end the line.
  const std::string names[] = {"x\tr", "x\xC3\xA9r", "x\xC2\x85r", "x\xF0\x9F\x98\x80r"};
  for (const auto& name : names) {
    auto r = bare({"workflows", "validate", "--yaml", "-"}, "name: " + name + rest);
    EXPECT_EQ(r.code, 0) << r.err;
    // dump() escapes the tab as \t and leaves the non-ASCII characters as UTF-8, which is the form
    // expected from the tool.
    EXPECT_EQ(r.out, R"({"name":)" + json(name).dump() + R"(,"schedule":null,"trigger":{"on":"webhook"},"valid":true})"
                     "\n");
  }
}

TEST_F(WorkflowsTest, TriggerDeleteAndApprove) {
  auto plain = tw({"workflows", "trigger", "--workflow", upper(std::string(kWorkflow))});
  ASSERT_EQ(plain.code, 0) << plain.err;
  json ev = posted_event();
  EXPECT_EQ(ev["kind"], 46020);
  // Without --inputs the content is empty, not "{}".
  EXPECT_EQ(ev["content"], "");
  EXPECT_EQ(ev["tags"][0], json::array({"d", kWorkflow}));
  EXPECT_EQ(json::parse(plain.out).size(), 3u);

  relay.clear_logs();
  auto inputs = tw({"workflows", "trigger", "--workflow", std::string(kWorkflow), "--inputs", R"({"b":1,"a":"x"})"});
  ASSERT_EQ(inputs.code, 0) << inputs.err;
  // The inputs are parsed and written out again, so the keys come out sorted, whatever order was
  // typed.
  EXPECT_EQ(posted_event()["content"], R"({"a":"x","b":1})");

  relay.clear_logs();
  // [1] is valid JSON of the wrong type, whereas "{" below cannot be parsed; the two have separate
  // messages.
  auto array = tw({"workflows", "trigger", "--workflow", std::string(kWorkflow), "--inputs", "[1]"});
  expect_error(array, 1, "--inputs must be a JSON object");
  auto broken = tw({"workflows", "trigger", "--workflow", std::string(kWorkflow), "--inputs", "{"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.error()["message"].get<std::string>().starts_with("--inputs is not valid JSON: "));
  EXPECT_TRUE(posted().empty());

  auto del = tw({"workflows", "delete", "--workflow", std::string(kWorkflow)});
  ASSERT_EQ(del.code, 0) << del.err;
  json gone = posted_event();
  EXPECT_EQ(gone["kind"], 5);
  // The deletion names the definition by its address, kind:pubkey:id. With the agent's own key in
  // it, it cannot point at another author's definition with the same id.
  EXPECT_EQ(gone["tags"][0], json::array({"a", "30620:" + agent.pubkey + ":" + std::string(kWorkflow)}));

  // The token hash is of the text exactly as typed.
  const std::string token = "AbCdEf01-2345-4678-9abc-def012345678";
  relay.clear_logs();
  // Denying and approving are separate event kinds, 46031 and 46030. Without --approved, as in the
  // second call, the command approves.
  auto deny = tw({"workflows", "approve", "--token", token, "--approved", "false", "--note", "not now"});
  ASSERT_EQ(deny.code, 0) << deny.err;
  json decision = posted_event();
  EXPECT_EQ(decision["kind"], 46031);
  EXPECT_EQ(decision["content"], "not now");
  EXPECT_EQ(decision["tags"][0], json::array({"d", platform::crypto::sha256_hex(token)}));
  relay.clear_logs();
  // Unlike workflow and channel ids, the token is not brought to lower case: another spelling
  // gives another hash, and so another "d" tag.
  auto approve = tw({"workflows", "approve", "--token", upper(token)});
  ASSERT_EQ(approve.code, 0) << approve.err;
  EXPECT_EQ(posted_event()["kind"], 46030);
  EXPECT_EQ(posted_event()["tags"][0], json::array({"d", platform::crypto::sha256_hex(upper(token))}));
  // Checks the test data itself: with a token that has no letters the two hashes would be equal
  // and the case check above would prove nothing.
  EXPECT_NE(platform::crypto::sha256_hex(upper(token)), platform::crypto::sha256_hex(token));

  relay.add_fault({.method = "POST", .path = "/events", .accepted = false, .message = "denied"});
  auto refused = tw({"workflows", "trigger", "--workflow", std::string(kWorkflow)});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(json::parse(refused.out)["accepted"], false);
  EXPECT_EQ(refused.error()["message"], "relay rejected event: denied");
}

TEST_F(WorkflowsTest, RunsAsksForABoundedLimit) {
  const std::string path = "/workflows/" + std::string(kWorkflow) + "/runs";
  // The answer has a "next" field and puts status before id. The expected output is the runs array
  // alone, with its keys sorted.
  relay.set_resource(path, R"({"runs":[{"status":"ok","id":"r1"}],"next":null})");
  // Every accepted form of the id becomes the canonical one in the path.
  std::string simple(kWorkflow);
  // Leaves the 32 hex digits without hyphens, one of the accepted spellings.
  std::erase(simple, '-');
  struct Case {
    std::string workflow;
    std::vector<std::string> extra;
    std::string limit;
  };
  // The limit is 20 when none is given and is otherwise held between 1 and 100: 0 becomes 1, 500
  // becomes 100 and 7 stays. A negative number is refused on the command line instead.
  const Case cases[] = {{upper(std::string(kWorkflow)), {}, "20"},
                        {"{" + std::string(kWorkflow) + "}", {"--limit", "0"}, "1"},
                        {"urn:uuid:" + upper(std::string(kWorkflow)), {"--limit", "500"}, "100"},
                        {upper(simple), {"--limit", "7"}, "7"},
                        {"{" + upper(std::string(kWorkflow)) + "}", {}, "20"}};
  for (const auto& c : cases) {
    // The log is cleared each time round so that the single request counted below belongs to this
    // case.
    relay.clear_logs();
    std::vector<std::string> args = {"workflows", "runs", "--workflow", c.workflow};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tw(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"([{"id":"r1","status":"ok"}])"
                     "\n");
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, path + "?limit=" + c.limit) << c.workflow;
  }
  // Here "runs" is present but is an object, which must not pass for an empty list; an empty
  // array, tested last, prints [].
  relay.set_resource(path, R"({"runs":{}})");
  expect_error(tw({"workflows", "runs", "--workflow", std::string(kWorkflow)}), 4,
               "workflow runs response has no runs array");
  relay.set_resource(path, "not json");
  auto bad = tw({"workflows", "runs", "--workflow", std::string(kWorkflow)});
  EXPECT_EQ(bad.code, 4);
  EXPECT_TRUE(bad.error()["message"].get<std::string>().starts_with("unexpected workflow runs response: "));
  relay.set_resource(path, R"({"runs":[]})");
  EXPECT_EQ(tw({"workflows", "runs", "--workflow", std::string(kWorkflow)}).out, "[]\n");
}

}  // namespace
