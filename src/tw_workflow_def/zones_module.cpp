// The time-zone module (see zones_abi.h): date-tz behind a C interface.
#include "tw_workflow_def/zones_abi.h"

#include <date/tz.h>

#include <chrono>
#include <exception>

extern "C" {

int tw_zones_abi_version(void) { return TW_ZONES_ABI_VERSION; }

int tw_zone_find(const char* name, const void** zone) {
  try {
    // The database is probed before the lookup so that missing zone data gives 2 and isn't
    // mistaken for an unknown name.
    if (date::get_tzdb().zones.empty()) return 2;
  } catch (const std::exception&) {
    return 2;  // no zone folder at all
  }
  // locate_zone throws for an unknown name; the catch turns that into 1, because no exception may
  // cross the C interface. The pointer belongs to the database, so callers must not free it.
  try {
    *zone = date::locate_zone(name);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

long long tw_zone_offset_at(const void* zone, long long utc) {
  const auto* z = static_cast<const date::time_zone*>(zone);
  return z->get_info(date::sys_seconds{std::chrono::seconds{utc}}).offset.count();
}

int tw_zone_local_info(const void* zone, long long wall, long long* first, long long* second) {
  const auto* z = static_cast<const date::time_zone*>(zone);
  const auto li = z->get_info(date::local_seconds{std::chrono::seconds{wall}});
  *first = li.first.offset.count();
  *second = li.second.offset.count();
  switch (li.result) {
    // If clocks jump from 02:00 to 03:00, 02:30 that day yields 1.
    case date::local_info::unique: return 0;
    case date::local_info::nonexistent: return 1;
    default: return 2;
  }
}

}  // extern "C"
