/*
 * Declares and parses the workflow subcommands, then runs them against a relay or, for validate,
 * locally. from_matches() fills a WorkflowsCmd and dispatch() hands its variant to the matching
 * run function, while is_local() and run_local() allow validation without a client. Validate,
 * create and update share validate_definition(), so a bad definition is refused before anything is
 * sent. Create, delete, trigger and approve sign and submit through write() and end in
 * print_then_check(). Update goes through write_standing() instead, with steps that read the
 * current definition and build on it. List and get turn events into rows with workflow_json().
 */
#include "tw_cli/commands/workflows.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_core/builders_workflow.hpp"
#include "tw_core/sdk_error.hpp"

namespace tw_cli {
namespace {

using args::ArgDef;
using args::CommandDef;

constexpr std::uint16_t kWorkflowDefKind = 30620;
constexpr std::uint16_t kWorkflowTriggerKind = 46020;
// Versions asked for in one read of a definition: a relay keeps one.
constexpr std::uint32_t kDefinitionReadLimit = 16;

ArgDef workflow_opt(std::string id, std::string value_name, std::string help) {
  // Copied on a line of its own because id is moved in the call below, and the order in which
  // arguments are evaluated is not fixed. The id thus doubles as the long option name.
  std::string long_name = id;
  return ArgDef::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
}
ArgDef workflow_opt() { return workflow_opt("workflow", "WORKFLOW", "Workflow UUID").req(); }
// A YAML document may begin with "-" (a sequence, or "---").
ArgDef yaml_opt(std::string help) { return workflow_opt("yaml", "YAML", std::move(help)).req().hyphen_values(); }

// Definitions and relay answers can hold bytes that are not valid UTF-8, on which a plain dump()
// throws. The replace handler writes U+FFFD for them instead, so one bad event cannot abort a
// listing.
std::string workflow_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The ids given here are the strings from_matches() looks up, so renaming one means changing both.
// Each command is moved into the family once its arguments are complete; after the move the local
// variable must not be used again.
void WorkflowsCmd::define(args::CommandDef& family) {
  CommandDef list = CommandDef::named("list", "List workflows in a channel");
  list.arg(workflow_opt("channel", "CHANNEL", "Channel UUID").req());
  family.subcommand(std::move(list));

  CommandDef get = CommandDef::named("get", "Get details for a single workflow");
  get.arg(workflow_opt());
  family.subcommand(std::move(get));

  CommandDef validate = CommandDef::named("validate", "Check a workflow YAML definition locally and preview its schedule");
  validate.long_about =
      "Runs the relay's save-time checks without sending anything; no key needed. Prints the parsed trigger and, "
      "for cron schedules, the next fire times in the workflow's timezone. Exits 1 with the reason when the "
      "definition is invalid.\n\n"
      "Examples:\n"
      "  tw workflows validate --yaml \"$(cat checkin.yaml)\"\n"
      "  tw workflows validate --yaml - < checkin.yaml";
  validate.arg(yaml_opt("Workflow YAML definition, or `-` to read stdin"));
  family.subcommand(std::move(validate));

  CommandDef create = CommandDef::named("create", "Create a workflow from a YAML definition");
  create.arg(workflow_opt("channel", "CHANNEL", "Channel UUID").req());
  create.arg(yaml_opt("Workflow YAML definition"));
  family.subcommand(std::move(create));

  CommandDef update = CommandDef::named("update", "Update a workflow's YAML definition");
  update.arg(workflow_opt("channel", "CHANNEL", "Channel UUID the workflow belongs to").req());
  update.arg(workflow_opt());
  update.arg(yaml_opt("Updated workflow YAML definition"));
  family.subcommand(std::move(update));

  CommandDef del = CommandDef::named("delete", "Delete a workflow");
  del.arg(workflow_opt());
  family.subcommand(std::move(del));

  CommandDef trigger = CommandDef::named("trigger", "Trigger a workflow run");
  trigger.arg(workflow_opt());
  // Left optional, as run_trigger() builds a different event when it is absent.
  trigger.arg(workflow_opt("inputs", "INPUTS", "JSON object of input variables passed to the workflow as event content"));
  trigger.after_help =
      "Examples:\n"
      "  tw workflows trigger --workflow <UUID>\n"
      "  tw workflows trigger --workflow <UUID> --inputs '{\"reason\":\"manual\"}'";
  family.subcommand(std::move(trigger));

  CommandDef runs = CommandDef::named("runs", "List a workflow's runs, newest first");
  runs.arg(workflow_opt());
  // from_matches() converts this value without testing it again and relies on the check attached
  // here.
  runs.arg(workflow_opt("limit", "LIMIT", "Maximum number of results to return").checked(args::check_u32));
  family.subcommand(std::move(runs));

  CommandDef approve = CommandDef::named("approve", "Approve or deny a workflow step");
  approve.arg(workflow_opt("token", "TOKEN", "The approval token UUID (from the approval request)").req());
  approve.arg(workflow_opt("approved", "APPROVED", "Approve (true) or deny (false) the step")
                  .with_default("true")
                  .values({{"true", ""}, {"false", ""}}));
  approve.arg(workflow_opt("note", "NOTE", "Optional note to include with the approval/denial"));
  approve.after_help =
      "Examples:\n"
      "  tw workflows approve --token <UUID>\n"
      "  tw workflows approve --token <UUID> --approved false --note \"Not this week\"";
  family.subcommand(std::move(approve));
}

// Maps the chosen subcommand to its struct. A missing value becomes an empty string through
// text(), so options marked req() in define() are not tested again, while inputs, limit and note
// keep their absence as an empty optional.
std::expected<WorkflowsCmd, CliError> WorkflowsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw workflows' requires a subcommand"));
  const std::string& sub = family.subcommand_name();
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  WorkflowsCmd out;
  if (sub == "list") {
    out.cmd = List{text("channel")};
  } else if (sub == "get") {
    out.cmd = Get{text("workflow")};
  } else if (sub == "validate") {
    out.cmd = Validate{text("yaml")};
  } else if (sub == "create") {
    out.cmd = Create{text("channel"), text("yaml")};
  } else if (sub == "update") {
    out.cmd = Update{text("channel"), text("workflow"), text("yaml")};
  } else if (sub == "delete") {
    out.cmd = Delete{text("workflow")};
  } else if (sub == "trigger") {
    out.cmd = Trigger{text("workflow"), m->value("inputs")};
  } else if (sub == "runs") {
    std::optional<std::uint32_t> limit;
    // "+25" becomes 25. std::stoul throws on text that does not start with a number and the cast
    // would cut a value beyond 32 bits, so this depends on the check_u32 set in define().
    if (auto v = m->value("limit")) {
      std::string_view s = *v;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      limit = static_cast<std::uint32_t>(std::stoul(std::string(s)));
    }
    out.cmd = Runs{text("workflow"), limit};
  } else if (sub == "approve") {
    // Approval is the default when the option is missing. Any text other than exactly "true" is
    // read as a denial, and define() offers just "true" and "false".
    out.cmd = Approve{text("token"), m->value("approved").value_or("true") == "true", m->value("note")};
  } else {
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
  }
  return out;
}

namespace commands::workflows {

using tw_workflow_def::WorkflowDef;

// Returns the parsed definition for its trigger and schedule; what create and update send is the
// original text, not a re-serialised form. The size is counted in bytes, and a text of exactly the
// maximum still passes.
std::expected<WorkflowDef, CliError> validate_definition(std::string_view text) {
  // The relay takes no larger definition: refused here, before anything is sent.
  if (text.size() > tw_sdk::builders::kMaxWorkflowYamlBytes)
    return std::unexpected(CliError::user(
        tw_sdk::SdkError::content_too_large(tw_sdk::builders::kMaxWorkflowYamlBytes, text.size()).message()));
  auto parsed = tw_workflow_def::schema::parse_yaml(text);
  if (!parsed) return std::unexpected(CliError::user("workflow YAML is invalid: " + parsed.error().message()));
  return std::move(parsed->definition);
}

// Produces one of four shapes: an object with "error" when the schedule cannot be worked out, null
// when the trigger has no schedule, interval_secs with null next_runs for an interval, or the next
// five local times and the timezone for cron. Only the cron case uses now.
nlohmann::json schedule_json(const WorkflowDef& def, std::chrono::system_clock::time_point now) {
  auto sched = def.trigger.schedule();
  // Two layers are unwrapped here: the outer one holds an error, the inner one is empty when the
  // trigger has no schedule. Only after both tests may the schedule be dereferenced.
  if (!sched) return nlohmann::json{{"error", sched.error().message()}};
  if (!*sched) return nullptr;
  if (const auto* iv = std::get_if<tw_workflow_def::Interval>(&**sched))
    return nlohmann::json{{"interval_secs", iv->seconds}, {"next_runs", nullptr}};
  // Taken to be cron because the interval case has returned. A third kind of schedule would make
  // std::get throw here, so it would need a branch of its own above.
  const auto& cron = std::get<tw_workflow_def::CronSchedule>(**sched);
  nlohmann::json runs = nlohmann::json::array();
  for (auto t : cron.upcoming(now, 5)) runs.push_back(cron.format_local(t));
  return nlohmann::json{{"next_runs", std::move(runs)}, {"timezone", cron.timezone()}};
}

// Needs no client and prints only on success: unreadable input or an invalid definition returns an
// error first, which is why "valid" can be set to true outright.
std::expected<void, CliError> cmd_validate_workflow(std::string_view yaml_arg) {
  auto text = validate::read_or_stdin(yaml_arg);
  if (!text) return std::unexpected(text.error());
  auto def = validate_definition(*text);
  if (!def) return std::unexpected(def.error());
  nlohmann::json out = nlohmann::json::object();
  out["valid"] = true;
  out["name"] = def->name;
  out["trigger"] = tw_workflow_def::schema::to_json_value(def->trigger);
  out["schedule"] = schedule_json(*def, std::chrono::system_clock::now());
  print_line(workflow_dump(out));
  return {};
}

// Adds the schedule preview only if the relay's answer says "accepted": true, so a refused
// definition does not look scheduled. An answer that is not JSON is returned as it came, and other
// JSON is written out again without a preview.
std::string with_schedule(std::string_view answer, const WorkflowDef& def) {
  auto value = platform::json::parse(answer);
  if (!value) return std::string(answer);
  if (value->is_object()) {
    auto it = value->find("accepted");
    if (it != value->end() && it->is_boolean() && it->get<bool>())
      (*value)["schedule"] = schedule_json(def, std::chrono::system_clock::now());
  }
  return workflow_dump(*value);
}

// Turns a definition event into the row shown to the user and never rejects it: missing or
// mistyped members become an empty string or 0, and a definition that cannot be read puts its
// error under "schedule". One broken event therefore does not spoil the list.
nlohmann::json workflow_json(const nlohmann::json& event, std::chrono::system_clock::time_point now) {
  // The pointers returned point into event, so nothing is copied until a value is used. Null
  // stands for both a missing key and an event that is no object.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!event.is_object()) return nullptr;
    auto it = event.find(key);
    return it == event.end() ? nullptr : &*it;
  };
  const nlohmann::json* content = member("content");
  std::string text = content && content->is_string() ? content->get<std::string>() : std::string();
  const nlohmann::json* created = member("created_at");
  const nlohmann::json* pubkey = member("pubkey");

  nlohmann::json out = nlohmann::json::object();
  auto def = tw_workflow_def::schema::read_yaml(text);
  out["schedule"] = def ? schedule_json(*def, now) : nlohmann::json{{"error", def.error().message()}};
  out["workflow_id"] = extract_d_tag(event);
  // Moved only now, after read_yaml() above has parsed it; text must not be read below this line.
  out["content"] = std::move(text);
  out["created_at"] = created && created->is_number_unsigned() ? created->get<std::uint64_t>() : 0;
  out["pubkey"] = pubkey && pubkey->is_string() ? pubkey->get<std::string>() : std::string();
  return out;
}

// Unwraps the array from the relay's object, so {"runs":[...]} is printed as [...]. An answer
// without such an array is an error and not an empty list, which would wrongly say that the
// workflow never ran.
std::expected<std::string, CliError> runs_array(std::string_view body) {
  auto value = platform::json::parse(body);
  if (!value) return std::unexpected(CliError::other("unexpected workflow runs response: " + value.error().message()));
  if (value->is_object()) {
    auto it = value->find("runs");
    if (it != value->end() && it->is_array()) return workflow_dump(*it);
  }
  return std::unexpected(CliError::other("workflow runs response has no runs array"));
}

// Brings the limit into 1 to 100: none gives 20, 0 gives 1, 50 stays 50 and 250 becomes 100.
std::uint32_t runs_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 20;
  if (*limit == 0) return 1;
  return std::min<std::uint32_t>(*limit, 100);
}

namespace {

using Cmd = WorkflowsCmd;

// Every definition of a channel, however few a relay sends in one answer.
std::expected<std::vector<nlohmann::json>, CliError> query_channel_definitions(TwClient& client,
                                                                               const std::string& channel) {
  // No "limit" is set, as a limit would cap the list. The "#h" filter selects events tagged with
  // the channel.
  nlohmann::json filter = {{"kinds", {kWorkflowDefKind}}, {"#h", {channel}}};
  auto answer = client.query_multi_whole(std::span<const nlohmann::json>(&filter, 1));
  if (!answer) return std::unexpected(answer.error());
  return parse_relay_events(*answer);
}

// The filter of the caller's own definition of a workflow: its coordinate
// 30620:<own key>:<id>. Anyone may publish a 30620 with the same "d"; only
// the caller's own is the one its update replaces and its delete removes.
nlohmann::json own_definition_filter(const TwClient& client, const std::string& workflow) {
  // Used by own_definition(), which adds a limit, and as the record that run_update() gives to
  // write_standing(), so both look at the same coordinate. The key is put in lower case because
  // event authors are lower-case hex in Nostr.
  return {{"kinds", {kWorkflowDefKind}},
          {"authors", {platform::utf8::to_ascii_lower(client.pubkey_hex())}},
          {"#d", {workflow}}};
}

// The version of the caller's own definition the relay keeps, in one request.
std::expected<std::optional<nlohmann::json>, CliError> own_definition(TwClient& client, const std::string& workflow) {
  nlohmann::json filter = own_definition_filter(client, workflow);
  filter["limit"] = kDefinitionReadLimit;
  auto answer = client.query(filter);
  if (!answer) return std::unexpected(answer.error());
  auto events = parse_relay_events(*answer);
  if (!events) return std::unexpected(events.error());
  std::optional<nlohmann::json> kept;
  std::optional<tw_cli::client::KeptVersion> best;
  for (auto& e : *events) {
    auto id = e.find("id");
    auto at = e.find("created_at");
    // Versions are compared by id and date, so an event lacking either in the right type cannot
    // take part and is passed over.
    if (id == e.end() || !id->is_string() || at == e.end() || !at->is_number_unsigned()) continue;
    tw_cli::client::KeptVersion v{id->get<std::string>(), at->get<std::uint64_t>()};
    // best holds the values to compare and kept the event itself; they must change together, or
    // the next comparison would be made against a different event than the one returned.
    if (!best || tw_cli::client::kept_over(v.created_at, v.id, best->created_at, best->id)) {
      best = std::move(v);
      kept = std::move(e);
    }
  }
  return kept;
}

// A workflow id as the user typed it, when it is no UUID.
std::expected<platform::uuid::Uuid, CliError> workflow_uuid(std::string_view text) {
  auto u = platform::uuid::Uuid::parse(text);
  if (!u) return std::unexpected(CliError::user("invalid UUID: " + std::string(text)));
  return *u;
}

// Sign, submit, and check that the answer is a JSON object.
std::expected<std::string, CliError> write(TwClient& client, const tw_sdk::SdkResult<tw_sdk::EventTemplate>& event,
                                           std::optional<std::uint64_t> created_at = std::nullopt) {
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto signed_event = client.sign_event(*event, created_at);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  auto value = parse_relay_json(*answer);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object())
    return std::unexpected(CliError::other("failed to parse relay response: expected a JSON object"));
  return std::move(*answer);
}

// Prints the line, then fails when the relay did not accept the event.
Result print_then_check(std::string_view line, std::string_view answer) {
  print_line(line);
  return check_write_accepted(answer);
}

// A definition is addressable: one the relay answers as a duplicate lost to
// the stored version.
constexpr std::string_view kWorkflowConflict = "workflow changed concurrently; retry";

// The time is taken once for the whole list, so the schedule previews of all rows start from the
// same instant.
Result run_list(TwClient& client, const Cmd::List& c) {
  auto channel = validate::canonical_uuid(c.channel);
  if (!channel) return std::unexpected(channel.error());
  auto events = query_channel_definitions(client, *channel);
  if (!events) return std::unexpected(events.error());
  nlohmann::json out = nlohmann::json::array();
  auto now = std::chrono::system_clock::now();
  for (const auto& e : *events) out.push_back(workflow_json(e, now));
  print_line(workflow_dump(out));
  return {};
}

// Looks only at definitions signed by the caller's key. When there is none, it prints null and
// still succeeds, so a script has to test the output and not the exit status.
Result run_get(TwClient& client, const Cmd::Get& c) {
  auto workflow = workflow_uuid(c.workflow);
  if (!workflow) return std::unexpected(workflow.error());
  auto event = own_definition(client, workflow->to_string());
  if (!event) return std::unexpected(event.error());
  print_line(!*event ? std::string("null") : workflow_dump(workflow_json(**event, std::chrono::system_clock::now())));
  return {};
}

// The arguments are checked in order of cost: the channel before stdin is read, and the definition
// before an id is made and the event is sent.
Result run_create(TwClient& client, const Cmd::Create& c) {
  auto channel = validate::parse_uuid(c.channel);
  if (!channel) return std::unexpected(channel.error());
  auto text = validate::read_or_stdin(c.yaml);
  if (!text) return std::unexpected(text.error());
  auto def = validate_definition(*text);
  if (!def) return std::unexpected(def.error());
  // The id is chosen here and not by the relay, as it goes into the signed event.
  auto id = platform::uuid::Uuid::new_v4();
  auto answer = write(client, tw_sdk::builders::build_workflow_def(*channel, id, *text));
  if (!answer) return std::unexpected(answer.error());
  // A conflict ends the command before anything is printed, so no workflow id is shown for a
  // definition that was not stored.
  if (auto current = check_not_superseded(*answer, kWorkflowConflict); !current) return current;
  // A workflow_id in the relay's answer takes precedence; the id generated above is the fallback
  // when the answer has none.
  std::string printed = extract_relay_response_field(*answer, "workflow_id").value_or(id.to_string());
  return print_then_check(with_schedule(create_response_with_id_if_accepted(*answer, "workflow_id", printed), *def),
                          *answer);
}

// Checks the input once, then describes the write as steps for write_standing(): prepare reads the
// current definition and signs a replacement, submit sends it and sorts the answer. The steps
// capture locals of this function by reference, so they must not outlive it.
Result run_update(TwClient& client, const Cmd::Update& c) {
  auto channel = validate::parse_uuid(c.channel);
  if (!channel) return std::unexpected(channel.error());
  auto workflow = workflow_uuid(c.workflow);
  if (!workflow) return std::unexpected(workflow.error());
  auto text = validate::read_or_stdin(c.yaml);
  if (!text) return std::unexpected(text.error());
  auto def = validate_definition(*text);
  if (!def) return std::unexpected(def.error());
  // The update names the definition it replaces (expected-revision) and
  // stands only when it replaced that one, whether or not the relay checks.
  std::string current_id;
  std::optional<std::uint64_t> current_at;
  tw_cli::client::StandingSteps steps;
  steps.record = own_definition_filter(client, workflow->to_string());
  // Reads current_at when called and not when set up, so it reports the date found by the latest
  // prepare.
  steps.built_on = [&] { return current_at; };
  steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
    auto current = own_definition(client, workflow->to_string());
    if (!current) return std::unexpected(current.error());
    const nlohmann::json* id = nullptr;
    // Cleared at each call, so that a repeated prepare cannot date its event by a definition read
    // earlier.
    current_at.reset();
    if (*current) {
      auto it = (*current)->find("id");
      if (it != (*current)->end() && it->is_string()) id = &*it;
      auto at = (*current)->find("created_at");
      if (at != (*current)->end() && at->is_number_unsigned()) current_at = at->get<std::uint64_t>();
    }
    // Covers a workflow that does not exist as well as one published under another key, since
    // own_definition() asks for the caller's events alone.
    if (!id) return std::unexpected(CliError::not_found("workflow " + c.workflow + " not found"));
    current_id = id->get<std::string>();
    auto event = tw_sdk::builders::build_workflow_update(*channel, *workflow, *text, current_id);
    if (!event) return std::unexpected(validate::sdk_err(event.error()));
    // Dated after the definition it replaces, also within the same second.
    return client.sign_event(*event, created_after(current_at));
  };
  // Three answers are told apart: a superseded event returns the conflict error without output, a
  // refusal is printed and then returned as an error, and an accepted one returns the raw answer.
  // The conflict test comes first so that it is reported under its own message.
  steps.submit = [&](const nostr::Event& event,
                     std::chrono::system_clock::time_point send_by) -> std::expected<std::string, CliError> {
    auto answer = client.submit_event_by(event, send_by);
    if (!answer) return std::unexpected(answer.error());
    auto value = parse_relay_json(*answer);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object())
      return std::unexpected(CliError::other("failed to parse relay response: expected a JSON object"));
    if (auto current = check_not_superseded(*answer, kWorkflowConflict); !current)
      return std::unexpected(current.error());
    // A refusal (a relay that checks the revision) is printed as the relay said it.
    if (auto accepted = check_write_accepted(*answer); !accepted) {
      print_line(with_schedule(normalize_write_response(*answer), *def));
      return std::unexpected(accepted.error());
    }
    return std::move(*answer);
  };
  // The same text as in the conflict test above, so the user sees one message whichever way the
  // update lost.
  steps.lost = std::string(kWorkflowConflict);
  auto stood = tw_cli::client::write_standing(client, steps);
  if (!stood) return std::unexpected(stood.error());
  // Success is printed only here, after write_standing() has returned without error, and not in
  // submit, where acceptance alone does not settle the outcome.
  print_line(with_schedule(normalize_write_response(stood->answer), *def));
  return {};
}

// The caller's key goes into the event because a definition is addressed by its owner as well as
// its id. No read comes first, so a workflow that does not exist is left for the relay to answer.
Result run_delete(TwClient& client, const Cmd::Delete& c) {
  auto workflow = workflow_uuid(c.workflow);
  if (!workflow) return std::unexpected(workflow.error());
  auto answer = write(client, tw_sdk::builders::build_workflow_delete(client.pubkey_hex(), *workflow));
  if (!answer) return std::unexpected(answer.error());
  return print_then_check(normalize_write_response(*answer), *answer);
}

// Without --inputs the builder's event is sent. With them, that event is replaced as a whole by
// one made here, which carries the inputs as its content and the workflow id in its "d" tag.
Result run_trigger(TwClient& client, const Cmd::Trigger& c) {
  auto workflow = workflow_uuid(c.workflow);
  if (!workflow) return std::unexpected(workflow.error());
  tw_sdk::SdkResult<tw_sdk::EventTemplate> event = tw_sdk::builders::build_workflow_trigger(*workflow);
  if (c.inputs) {
    auto inputs = platform::json::parse(*c.inputs);
    if (!inputs) return std::unexpected(CliError::user("--inputs is not valid JSON: " + inputs.error().message()));
    // Inputs are named variables, so valid JSON such as [1] or "x" is refused here, before
    // anything is signed.
    if (!inputs->is_object()) return std::unexpected(CliError::user("--inputs must be a JSON object"));
    tw_sdk::EventTemplate t;
    t.kind = kWorkflowTriggerKind;
    // Written again from the parsed value, so spacing is dropped: {"reason": "manual"} is sent as
    // {"reason":"manual"}.
    t.content = workflow_dump(*inputs);
    t.tags.push_back({"d", workflow->to_string()});
    event = std::move(t);
  }
  auto answer = write(client, event);
  if (!answer) return std::unexpected(answer.error());
  return print_then_check(normalize_write_response(*answer), *answer);
}

// Runs are fetched with an authenticated request and not as events. The path is built from the
// parsed UUID and a bounded number, so no raw user text gets into it.
Result run_runs(TwClient& client, const Cmd::Runs& c) {
  auto workflow = workflow_uuid(c.workflow);
  if (!workflow) return std::unexpected(workflow.error());
  auto body = client.get_authed("/workflows/" + workflow->to_string() + "/runs?limit=" + std::to_string(runs_limit(c.limit)));
  if (!body) return std::unexpected(body.error());
  auto runs = runs_array(*body);
  if (!runs) return std::unexpected(runs.error());
  print_line(*runs);
  return {};
}

Result run_approve(TwClient& client, const Cmd::Approve& c) {
  // Checks the form only and keeps the token as typed. A normalised spelling, for example with
  // other letter case, would give a different hash below.
  if (auto ok = validate::validate_uuid(c.token); !ok) return std::unexpected(ok.error());
  // The relay keys approvals by the hash of the token exactly as issued.
  std::string hash = platform::crypto::sha256_hex(c.token);
  // A missing note is sent as an empty string, so the builder receives the same value for no note
  // and for an empty one.
  auto answer = write(client, tw_sdk::builders::build_workflow_approval(hash, c.approved, c.note.value_or("")));
  if (!answer) return std::unexpected(answer.error());
  return print_then_check(normalize_write_response(*answer), *answer);
}

}  // namespace

// Tells a caller which commands can go to run_local(), which takes no client. A new offline
// command has to be added both here and there.
bool is_local(const WorkflowsCmd& cmd) { return std::holds_alternative<WorkflowsCmd::Validate>(cmd.cmd); }

Result run_local(WorkflowsCmd cmd) {
  const auto* v = std::get_if<WorkflowsCmd::Validate>(&cmd.cmd);
  if (!v) return std::unexpected(CliError::other("tw workflows: only validate runs without a relay"));
  return cmd_validate_workflow(v->yaml);
}

// Validate is handled here too, so a caller that already has a client need not ask is_local()
// first. The last branch takes whatever type is left, at present Approve; a new variant type
// without its own branch would reach run_approve() and fail to compile.
Result dispatch(WorkflowsCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Cmd::List>) return run_list(client, c);
        else if constexpr (std::is_same_v<T, Cmd::Get>) return run_get(client, c);
        else if constexpr (std::is_same_v<T, Cmd::Validate>) return cmd_validate_workflow(c.yaml);
        else if constexpr (std::is_same_v<T, Cmd::Create>) return run_create(client, c);
        else if constexpr (std::is_same_v<T, Cmd::Update>) return run_update(client, c);
        else if constexpr (std::is_same_v<T, Cmd::Delete>) return run_delete(client, c);
        else if constexpr (std::is_same_v<T, Cmd::Trigger>) return run_trigger(client, c);
        else if constexpr (std::is_same_v<T, Cmd::Runs>) return run_runs(client, c);
        else return run_approve(client, c);
      },
      cmd.cmd);
}

}  // namespace commands::workflows
}  // namespace tw_cli
