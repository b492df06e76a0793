// Entries of the families whose commands are not part of this build: each
// fails with "tw <family> is not available in this build". A family that is
// built removes its lines here and defines its entry in commands/<family>.cpp.
#include "tw_cli/families.hpp"

namespace tw_cli::commands {

#define TW_PENDING(ns, fn, Type, name)                                          \
  namespace ns {                                                                \
  Result fn(Type, TwClient&) { return std::unexpected(family_unavailable(name)); } \
  }

#undef TW_PENDING

}  // namespace tw_cli::commands
