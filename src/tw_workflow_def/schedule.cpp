/*
 * Parses five-field cron expressions into bit sets and searches the calendar for the times they
 * match in a time zone. parse resolves the zone, fills one set per field and runs a trial search
 * from the Unix epoch, so that an expression no date satisfies is refused at once. upcoming
 * repeats that search, feeding each result back as the next starting point. The search walks local
 * days, hours and minutes and converts a matching wall-clock time to UTC last. Zone data comes
 * from a shared object opened once per process and used by all schedules; UTC works without it.
 */
#include "tw_workflow_def/schedule.hpp"

#include "tw_workflow_def/zones_abi.h"

#include <date/date.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace tw_workflow_def::schedule {
namespace {

using std::chrono::seconds;

// Longer than any gap between two dates that the fields allow (a 29th of
// February can be eight years away; weekdays repeat on a 28-year cycle).
constexpr std::int64_t kSearchDays = 366 * 29;

constexpr std::string_view kFieldHelp =
    "expected 5 fields: minute (0-59) hour (0-23) day-of-month (1-31) month (1-12 or JAN-DEC) day-of-week (0-7 or "
    "SUN-SAT, 0 and 7 are Sunday)";

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The bounds are what an author may write; error messages quote them, and parse_field derives the
// extent of "*" from them.
struct CronField {
  std::string_view name;
  int min;
  int max;
  const std::string_view* names;  // first name stands for `names_base`
  int name_count;
  int names_base;
};

// The order must match the array of sets in CronSchedule::parse, which pairs them by index.
// parse_field recognises day-of-week by its max of 7, so no other field may have that max.
constexpr CronField kFields[5] = {
    {"minute", 0, 59, nullptr, 0, 0},
    {"hour", 0, 23, nullptr, 0, 0},
    {"day-of-month", 1, 31, nullptr, 0, 0},
    {"month", 1, 12, kMonths.data(), 12, 1},
    {"day-of-week", 0, 7, kDays.data(), 7, 0},
};

// Division in C++ rounds towards zero, which would put times before 1970 in the wrong minute or
// day: -30 / 60 is 0, while floor_div(-30, 60) is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::expected<int, std::string> read_value(std::string_view text, const CronField& f) {
  // Also reached through a leading or trailing dash: "-5" splits into an empty start and "5".
  if (text.empty()) return std::unexpected(std::string(f.name) + " has an empty value");
  if (text.front() >= '0' && text.front() <= '9') {
    int v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // One message covers overflow, trailing characters and values out of bounds, so "5x" is also
    // reported as out of range.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < f.min || v > f.max)
      return std::unexpected(std::string(f.name) + " value '" + std::string(text) + "' is out of range " +
                             std::to_string(f.min) + "-" + std::to_string(f.max));
    return v;
  }
  std::string lower = platform::utf8::to_ascii_lower(text);
  // "JAN" is index 0 plus base 1, giving 1; "SUN" is 0 plus 0. Fields without names have a count
  // of 0, so their null pointer is not touched.
  for (int i = 0; i < f.name_count; ++i)
    if (f.names[i] == lower) return i + f.names_base;
  return std::unexpected(std::string(f.name) + " value '" + std::string(text) + "' is not a number or name");
}

// One field as a set of allowed values (bit i = value i).
std::expected<std::bitset<64>, std::string> parse_field(std::string_view text, const CronField& f) {
  // List items are merged into one set, so repeats and overlaps such as "1-5,3" do no harm.
  std::bitset<64> bits;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Catches "1,,2" as well as a trailing comma, after which start equals the text's size and
    // substr gives an empty view.
    if (item.empty()) return std::unexpected(std::string(f.name) + " has an empty list item");
    int step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view s = item.substr(slash + 1);
      auto r = std::from_chars(s.data(), s.data() + s.size(), step);
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || step < 1 || step > f.max)
        return std::unexpected(std::string(f.name) + " step '" + std::string(s) + "' is invalid");
      item = item.substr(0, slash);
      stepped = true;
    }
    const int last = f.max == 7 ? 6 : f.max;  // day-of-week: 7 is Sunday again
    int lo = f.min, hi = last;
    if (item != "*") {
      std::size_t dash = item.find('-');
      // Without a dash the position is npos, and substr then hands over the whole item.
      auto a = read_value(item.substr(0, dash), f);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      if (dash != std::string_view::npos) {
        auto b = read_value(item.substr(dash + 1), f);
        if (!b) return std::unexpected(b.error());
        hi = *b;
        // Names follow their numbers, so "SAT-SUN" is 6 to 0 and refused, while "6-7" is accepted
        // for the same days.
        if (hi < lo)
          return std::unexpected(std::string(f.name) + " range '" + std::string(item) + "' runs backwards");
      } else {
        // "a/s" runs from a to the field's end; "a" alone is one value.
        hi = stepped ? std::max(last, lo) : lo;
      }
    }
    // For hours, "9-17/4" sets 9, 13 and 17. In day-of-week a 7 lands on bit 0, the value
    // c_encoding gives Sunday, so "5-7" sets 5, 6 and 0.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<std::size_t>(f.max == 7 && v == 7 ? 0 : v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

constexpr std::string_view kZoneHint = "use an IANA name such as 'Europe/Istanbul', 'America/New_York' or 'UTC'";

// Names a host keeps in its zone folder beside IANA's zones and links: its
// own local zone ("localtime", Debian's link to /etc/localtime), zic's
// "posixrules", and the "posix/" and "right/" builds of every zone. They
// mean different things on different hosts, so a definition never names one.
bool host_zone_name(std::string_view name) {
  return name == "localtime" || name == "posixrules" || name.starts_with("posix/") || name.starts_with("right/");
}

// Tells a name that is at fault from a host that lacks the data; parse words its error
// accordingly.
enum class ZoneFault { unknown, data_missing };

// The time-zone module, loaded on first use: beside the program, in its
// ../lib/tarnwick, or where this build put it.
struct ZoneModule {
  // Taking the types from the ABI header's declarations keeps the pointers in step with it when a
  // signature changes.
  decltype(&tw_zone_find) find = nullptr;
  decltype(&tw_zone_offset_at) offset_at = nullptr;
  decltype(&tw_zone_local_info) local_info = nullptr;
};

const ZoneModule* zone_module() {
  static std::once_flag once;
  static std::optional<ZoneModule> loaded;
  // call_once lets one thread search while others wait. A failed search is remembered too, so a
  // module installed later is not found until the process restarts.
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer may be cut short and is not used.
    if (n > 0 && static_cast<std::size_t>(n) < self.size()) {
      self.resize(static_cast<std::size_t>(n));
      // Keeps the trailing slash: "/opt/bin/app" gives "/opt/bin/".
      const std::string dir = self.substr(0, self.rfind('/') + 1);
      candidates.push_back(dir + "tw-time-zones.so");
      candidates.push_back(dir + "../lib/tarnwick/tw-time-zones.so");
    }
#ifdef TW_MODULE_DIR
    candidates.push_back(std::string(TW_MODULE_DIR) + "/tw-time-zones.so");
#endif
    for (const auto& path : candidates) {
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) continue;
      auto version = reinterpret_cast<decltype(&tw_zones_abi_version)>(::dlsym(handle, "tw_zones_abi_version"));
      ZoneModule m;
      m.find = reinterpret_cast<decltype(m.find)>(::dlsym(handle, "tw_zone_find"));
      m.offset_at = reinterpret_cast<decltype(m.offset_at)>(::dlsym(handle, "tw_zone_offset_at"));
      m.local_info = reinterpret_cast<decltype(m.local_info)>(::dlsym(handle, "tw_zone_local_info"));
      // A module of another ABI version or with a symbol missing is closed and the next candidate
      // tried, so the pointers in loaded are never null.
      if (version == nullptr || version() != TW_ZONES_ABI_VERSION || !m.find || !m.offset_at || !m.local_info) {
        ::dlclose(handle);
        continue;
      }
      loaded = m;  // stays loaded for the life of the process
      return;
    }
  });
  return loaded ? &*loaded : nullptr;
}

// The zone named `name` in the host's time-zone database; nullptr stands for
// UTC, which needs no zone data.
std::expected<const void*, ZoneFault> find_zone(const std::string& name) {
  // A successful nullptr, not an error, so UTC schedules work on a host with neither module nor
  // zone data.
  if (name == "UTC") return nullptr;
  if (name.empty() || host_zone_name(name)) return std::unexpected(ZoneFault::unknown);
  const ZoneModule* module = zone_module();
  // Without the module this program cannot read the host's zone data either.
  if (module == nullptr) return std::unexpected(ZoneFault::data_missing);
  const void* zone = nullptr;
  // The module's codes: 0 is found, 2 is missing data, anything else is an unknown name.
  switch (module->find(name.c_str(), &zone)) {
    case 0: return zone;
    case 2: return std::unexpected(ZoneFault::data_missing);
    default: return std::unexpected(ZoneFault::unknown);
  }
}

}  // namespace

struct CronSchedule::Impl {
  std::string zone_name;
  // A non-null zone can come only from a loaded module, which is why the methods below use
  // zone_module() without testing it.
  const void* zone = nullptr;  // nullptr: UTC

  // Seconds east of UTC at the instant `utc`.
  std::int64_t offset_at(std::int64_t utc) const { return zone ? zone_module()->offset_at(zone, utc) : 0; }
  std::bitset<64> minutes, hours, doms, months, dows;
  bool dom_star = false;
  bool dow_star = false;

  bool day_matches(date::sys_days day, const date::year_month_day& ymd) const {
    bool dom = doms.test(static_cast<unsigned>(ymd.day()));
    bool dow = dows.test(date::weekday{day}.c_encoding());
    // With day-of-month 13 and day-of-week 5, both the 13th and every Friday match; with "*" and
    // 5, just Fridays do.
    if (dom_star && dow_star) return true;
    if (dom_star) return dow;
    if (dow_star) return dom;
    return dom || dow;
  }

  // The first fire time strictly after `after` (Unix seconds).
  std::optional<std::int64_t> next_after(std::int64_t after) const {
    std::int64_t local = after + offset_at(after);
    // Moves to the start of the next local minute, so a cursor on a fire time does not find it
    // again: 90 and 119 both give 120, and 120 gives 180.
    std::int64_t start = floor_div(local, 60) * 60 + 60;
    std::int64_t first_day = floor_div(start, 86400);
    int first_minute = static_cast<int>((start - first_day * 86400) / 60);
    for (std::int64_t d = first_day; d < first_day + kSearchDays; ++d) {
      date::sys_days day{date::days{d}};
      date::year_month_day ymd{day};
      if (!months.test(static_cast<unsigned>(ymd.month()))) {
        // Skips to the first of the next month, less one day because the loop's ++d adds it back:
        // from any day in January 1970 d becomes 30, then 31, which is 1 February.
        auto next_month = date::sys_days{date::year_month_day{ymd.year() / ymd.month() / 1} + date::months{1}};
        d = next_month.time_since_epoch().count() - 1;
        continue;
      }
      if (!day_matches(day, ymd)) continue;
      for (int h = 0; h < 24; ++h) {
        if (!hours.test(static_cast<std::size_t>(h))) continue;
        for (int m = 0; m < 60; ++m) {
          if (!minutes.test(static_cast<std::size_t>(m))) continue;
          // Applies to the first day alone; later days are searched from midnight.
          if (d == first_day && h * 60 + m < first_minute) continue;
          std::int64_t wall = d * 86400 + (h * 60 + m) * 60;
          if (!zone) {
            // In UTC the wall clock is the instant itself, so no conversion is needed.
            if (wall <= after) continue;
            return wall;
          }
          long long first = 0, second = 0;
          const int result = zone_module()->local_info(zone, wall, &first, &second);
          if (result == 1) continue;  // skipped by a change of offset
          std::int64_t utc = wall - first;
          // Suppose clocks go back from 02:00 to 01:00 and the cursor is at the second 01:10. The
          // first 01:30 has passed, so the second one is taken.
          if (result == 2 && utc <= after) utc = wall - second;  // shown twice
          // Near a change of offset a later wall time can be an earlier instant. This test keeps
          // results strictly rising, which upcoming needs to make progress.
          if (utc <= after) continue;
          return utc;
        }
      }
    }
    return std::nullopt;
  }
};

CronSchedule::CronSchedule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete Impl. A moved-from
// schedule holds no Impl and may only be assigned to or destroyed.
CronSchedule::CronSchedule(CronSchedule&&) noexcept = default;
CronSchedule& CronSchedule::operator=(CronSchedule&&) noexcept = default;
CronSchedule::~CronSchedule() = default;

Result<CronSchedule> CronSchedule::parse(std::string_view expression, std::optional<std::string_view> timezone) {
  auto impl = std::make_unique<Impl>();
  // No timezone means UTC, but one that is present and blank trims to an empty name, which
  // find_zone refuses as unknown.
  std::string name = timezone ? std::string(platform::utf8::trim(*timezone)) : std::string("UTC");
  auto zone = find_zone(name);
  if (!zone) {
    const std::string as_written(timezone.value_or(""));
    if (zone.error() == ZoneFault::data_missing)
      return std::unexpected(DefinitionError::invalid("timezone '" + as_written +
                                                      "' cannot be used: the host's time-zone data is missing "
                                                      "(install the tzdata package)"));
    return std::unexpected(DefinitionError::invalid("unknown timezone '" + as_written + "': " + std::string(kZoneHint)));
  }
  impl->zone = *zone;
  impl->zone_name = std::move(name);

  auto fail = [&](const std::string& why) {
    return std::unexpected(DefinitionError::invalid("invalid cron expression '" + std::string(expression) +
                                                    "': Invalid pattern: " + why + "; " + std::string(kFieldHelp)));
  };
  std::vector<std::string_view> fields;
  std::string_view rest = platform::utf8::trim(expression);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
    fields.push_back(rest.substr(0, end));
    rest = platform::utf8::trim_start(rest.substr(end));
  }
  if (fields.size() != 5) return fail("Pattern must have 5 fields when seconds are disallowed.");
  std::bitset<64>* sets[5] = {&impl->minutes, &impl->hours, &impl->doms, &impl->months, &impl->dows};
  for (std::size_t i = 0; i < 5; ++i) {
    auto bits = parse_field(fields[i], kFields[i]);
    if (!bits) return fail(bits.error());
    *sets[i] = *bits;
  }
  // Compares the written text, since the parsed bits no longer tell "*" from a full range.
  impl->dom_star = fields[2] == "*";
  impl->dow_star = fields[4] == "*";

  std::optional<std::int64_t> first;
  try {
    // The time found is not kept, just whether there is one: "0 0 31 2 *" parses field by field,
    // yet no 31 February exists. A date or zone exception counts as never firing too.
    first = impl->next_after(0);
  } catch (const std::exception&) {
    first.reset();
  }
  if (!first)
    return std::unexpected(DefinitionError::invalid("cron expression '" + std::string(expression) +
                                                     "' never fires (no calendar date matches it)"));
  return CronSchedule(std::move(impl));
}

std::vector<std::chrono::sys_seconds> CronSchedule::upcoming(std::chrono::system_clock::time_point after,
                                                             std::size_t count) const {
  std::vector<std::chrono::sys_seconds> out;
  out.reserve(count);
  // Rounds down, also before 1970: half a second before the epoch becomes -1, so the minute at 0
  // is still found.
  std::int64_t cursor = std::chrono::floor<seconds>(after).time_since_epoch().count();
  while (out.size() < count) {
    std::optional<std::int64_t> next;
    try {
      next = impl_->next_after(cursor);
    } catch (const std::exception&) {
      // Times already found are returned; the caller sees a shorter list, not an error.
      break;
    }
    if (!next) break;
    out.emplace_back(seconds{*next});
    cursor = *next;
  }
  return out;
}

const std::string& CronSchedule::timezone() const { return impl_->zone_name; }

int CronSchedule::offset_minutes_at(std::chrono::sys_seconds t) const {
  // Seconds of an offset are dropped: 6959 seconds gives 115 minutes.
  return static_cast<int>(impl_->offset_at(t.time_since_epoch().count()) / 60);
}

std::string CronSchedule::format_local(std::chrono::sys_seconds t) const {
  platform::time::Rfc3339Options o;
  o.fraction = platform::time::Fraction::automatic;
  o.offset_style = platform::time::OffsetStyle::numeric;
  o.offset_minutes = offset_minutes_at(t);
  // A time that cannot be formatted gives an empty string.
  return platform::time::format_rfc3339(t.time_since_epoch().count(), 0, o).value_or("");
}

}  // namespace tw_workflow_def::schedule
