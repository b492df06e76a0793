// What `tw workflows` reads from the relay: the runs answer of a workflow,
// a write answer given a schedule, and stored definition events turned into
// records. The runs printed are the answer's own "runs" array as JSON, or
// the command fails with its text; a write answer printed is the relay's
// text unchanged or JSON with a schedule exactly when accepted; a record
// always has its five members, the event's content and address, and a
// schedule of one of its four shapes (at most five upcoming runs).
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "platform/json/json_decode.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/workflows.hpp"

namespace {

using nlohmann::json;
namespace wf = tw_cli::commands::workflows;

// A fixed instant replaces the current time, so upcoming runs are computed the same way whenever
// an input is replayed.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds{1'700'000'000}};

// Drops the parser's error, since the checks here only ask whether the text is JSON. An empty
// optional means it is not; the text "null" is JSON and gives a filled optional holding a null.
std::optional<json> parse_run_json(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Built on the first call and kept for later inputs. The pair gives with_schedule two kinds of
// trigger: an interval of 5 minutes, and a webhook with no times of its own.
const std::vector<tw_workflow_def::WorkflowDef>& definitions() {
  static const std::vector<tw_workflow_def::WorkflowDef> defs = [] {
    std::vector<tw_workflow_def::WorkflowDef> out;
    for (const char* yaml : {"name: Tick\ntrigger:\n  on: schedule\n  interval: 5m\nsteps:\n  - id: a\n"
                             "    action: send_message\n    text: hi\n",
                             "name: Hook\ntrigger: {on: webhook}\nsteps:\n  - {id: a, action: delay, duration: 5m}\n"}) {
      auto def = wf::validate_definition(yaml);
      // The next line reads the definition, so fail must not return here.
      if (!def) tw_fuzz::fail("a fixed definition is refused: " + def.error().detail(), __FILE__, __LINE__);
      out.push_back(std::move(*def));
    }
    return out;
  }();
  return defs;
}

// The shapes let through are null, {error}, {interval_secs, next_runs: null} and {timezone,
// next_runs: [...]}. Member counts are exact, so a member added to the output has to be added here
// as well.
void check_schedule(const json& s) {
  if (s.is_null()) return;
  TW_FUZZ_CHECK(s.is_object(), "schedule of another type: " + s.dump());
  if (s.contains("error")) {
    TW_FUZZ_CHECK(s.size() == 1 && s["error"].is_string() && !s["error"].get<std::string>().empty(),
                  "schedule error out of shape: " + s.dump());
    return;
  }
  TW_FUZZ_CHECK(s.size() == 2 && s.contains("next_runs"), "schedule out of shape: " + s.dump());
  if (s.contains("interval_secs")) {
    TW_FUZZ_CHECK(s["interval_secs"].is_number_unsigned() && s["next_runs"].is_null(), "interval out of shape");
    return;
  }
  TW_FUZZ_CHECK(s["timezone"].is_string() && s["next_runs"].is_array() && s["next_runs"].size() <= 5,
                "upcoming runs out of shape: " + s.dump());
  for (const auto& t : s["next_runs"]) TW_FUZZ_CHECK(t.is_string(), "an upcoming run that is not text");
}

// Takes any JSON value, not just an object, because workflow_json has to give a full record for
// malformed events too.
void check_record(const json& event) {
  const json record = wf::workflow_json(event, kNow);
  static const std::set<std::string> kKeys = {"schedule", "workflow_id", "content", "created_at", "pubkey"};
  std::set<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.insert(k);
  TW_FUZZ_CHECK(keys == kKeys, "record members differ: " + record.dump());
  TW_FUZZ_CHECK(record["workflow_id"] == tw_cli::extract_d_tag(event), "record of another address");
  // Works out the expected content from the event itself: {"content": 5} and a bare number both
  // call for "", while {"content": "x"} calls for "x".
  const bool text_content = event.is_object() && event.contains("content") && event["content"].is_string();
  TW_FUZZ_CHECK(record["content"] == (text_content ? event["content"] : json("")), "record content changed");
  TW_FUZZ_CHECK(record["created_at"].is_number_unsigned() && record["pubkey"].is_string(), "record members of other types");
  check_schedule(record["schedule"]);
  (void)record.dump();  // printable
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  const auto value = parse_run_json(text);

  if (auto runs = wf::runs_array(text)) {
    auto printed = parse_run_json(*runs);
    TW_FUZZ_CHECK(printed && printed->is_array(), "printed runs are not a JSON array: " + *runs);
    // Both sides are compared as parsed values, so a difference in white space alone does not
    // count.
    TW_FUZZ_CHECK(value && value->is_object() && *printed == (*value)["runs"], "printed runs differ from the answer's");
  } else {
    const std::string& m = runs.error().detail();
    TW_FUZZ_CHECK(m.starts_with("unexpected workflow runs response: ") || m == "workflow runs response has no runs array",
                  "runs refused with: " + m);
  }

  for (const auto& def : definitions()) {
    const std::string printed = wf::with_schedule(text, def);
    // Text that does not parse has to come back byte for byte, whichever definition is given.
    if (!value) {
      TW_FUZZ_CHECK(printed == text, "an answer that is not JSON was changed");
      continue;
    }
    auto v = parse_run_json(printed);
    TW_FUZZ_CHECK(v.has_value(), "printed write answer is not JSON: " + printed);
    // Only the JSON boolean true counts as acceptance; 1 or "true" does not.
    const bool accepted = value->is_object() && value->contains("accepted") && (*value)["accepted"] == true;
    if (accepted) check_schedule((*v)["schedule"]);
    if (!value->is_object())
      TW_FUZZ_CHECK(*v == *value, "a write answer that is not an object was changed: " + printed);
    else if (!value->contains("schedule"))
      TW_FUZZ_CHECK(v->contains("schedule") == accepted, "schedule given without acceptance or lost: " + printed);
  }

  if (value) {
    // An array is checked first as a whole, where it is an event of the wrong type, and then
    // element by element.
    check_record(*value);
    if (value->is_array())
      for (const auto& e : *value) check_record(e);
  }
  // The conversion to 32 bits wraps, so 4294967296 is passed on as 0 and 4294967297 as 1. The
  // limit has to stay within 1 to 100 for these too, and when no number is given.
  const std::uint32_t limit = wf::runs_limit(value && value->is_number_unsigned()
                                                 ? std::optional<std::uint32_t>(value->get<std::uint32_t>())
                                                 : std::nullopt);
  TW_FUZZ_CHECK(limit >= 1 && limit <= 100, "runs limit out of bounds");
  return 0;
}
