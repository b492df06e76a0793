/*
 * Reports a broken property on stderr, then aborts, so the driver's SIGABRT handler saves the
 * input.
 */
#include "fuzz.hpp"

#include <cstdio>
#include <cstdlib>

namespace tw_fuzz {

void fail(std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "property failed at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tw_fuzz
