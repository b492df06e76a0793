#pragma once
// The JSON reader's first pass (inside the reader, not for callers): one
// pass over the text straight into the tree's cells, with no copy of the
// text and no allocation per value.
//
// It reads exactly what the exact pass (json_exact.hpp) reads, into the same
// tree (a lone surrogate escape as U+FFFD, as there); on anything that pass
// would refuse, or on the budget, it stops and leaves the text to that pass,
// which words the fault and places it. Use:
//
//   TreeWriter out(text.size(), TreeWriter::cell_bound(text), budget);
//   if (detail::fast_pass(text, options, out)) tree = out.take();
//   else ...  // read the text again with detail::exact_pass
#include <string_view>

#include "platform/json/json_document.hpp"

namespace platform::json {
class TreeWriter;
}

namespace platform::json::detail {

// True when the whole text was read into `out`; false where it stopped
// (`out` then holds a partial tree to be thrown away).
bool fast_pass(std::string_view text, const ParseOptions& options, TreeWriter& out);

// The value of the four hex digits at `p` (the caller has four characters
// there), or -1: a `\uXXXX` escape's code, read alike by both passes.
inline int hex4_value(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

}  // namespace platform::json::detail
