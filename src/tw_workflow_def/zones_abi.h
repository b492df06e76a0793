/* The time-zone module's C interface: the host's zone database (date-tz, a
 * shared C++ library) is loaded with dlopen when a schedule first names a
 * zone, not by every start of the programs that read workflow definitions. */
#ifndef TW_ZONES_ABI_H
#define TW_ZONES_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

#define TW_ZONES_ABI_VERSION 1

int tw_zones_abi_version(void);
/* 0: found, *zone set; 1: no such zone; 2: the host has no zone data. */
int tw_zone_find(const char* name, const void** zone);
/* Seconds east of UTC at the instant `utc` (Unix seconds). */
long long tw_zone_offset_at(const void* zone, long long utc);
/* The local time `wall` (seconds since the epoch, as on a wall clock):
 * 0 one offset (*first), 1 skipped by a change, 2 twice (*first, *second). */
int tw_zone_local_info(const void* zone, long long wall, long long* first, long long* second);

#ifdef __cplusplus
}
#endif

#endif
