// Workflow definitions and their schedules. The input is a YAML document;
// its first line also serves as a duration and as a cron expression.
//   - a definition the strict reading accepts also reads leniently, passes
//     its rules again and writes the same JSON text;
//   - an accepted duration written back in seconds reads as the same value;
//   - the fire times of an accepted cron expression are whole minutes,
//     strictly after the start and strictly increasing.
#include <chrono>
#include <string>

#include "fuzz.hpp"
#include "tw_workflow_def/duration.hpp"
#include "tw_workflow_def/schedule.hpp"
#include "tw_workflow_def/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw_workflow_def;
  const std::string_view text = tw_fuzz::as_text(data, size);

  if (auto strict = schema::parse_yaml(text)) {
    auto lenient = schema::read_yaml(text);
    TW_FUZZ_CHECK(lenient.has_value(), "strict reading accepts what the typed read refuses");
    TW_FUZZ_CHECK(strict->definition.validate().has_value(), "an accepted definition fails its rules");
    TW_FUZZ_CHECK(schema::to_json_text(strict->definition) == strict->json, "JSON text differs");
    (void)strict->definition.trigger.schedule();
  } else {
    TW_FUZZ_CHECK(!strict.error().message().empty(), "a refusal without a message");
  }

  const std::string_view line = text.substr(0, text.find('\n'));
  if (auto secs = parse_duration_secs(line)) {
    auto again = parse_duration_secs(std::to_string(*secs) + "s");
    TW_FUZZ_CHECK(again && *again == *secs, "a duration does not read back");
  }
  std::optional<std::string_view> zone;
  if (!line.empty() && (line[0] & 1)) zone = "America/New_York";
  if (auto cron = CronSchedule::parse(line, zone)) {
    const auto start = std::chrono::sys_seconds{std::chrono::seconds{1'741'400'000 + static_cast<int>(size) * 997}};
    auto last = start;
    for (auto t : cron->upcoming(start, 5)) {
      TW_FUZZ_CHECK(t > last, "fire times not increasing");
      TW_FUZZ_CHECK(t.time_since_epoch().count() % 60 == 0, "a fire time off the minute");
      TW_FUZZ_CHECK(!cron->format_local(t).empty(), "a fire time without text");
      last = t;
    }
  }
  return 0;
}
