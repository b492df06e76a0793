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

}  // namespace platform::json::detail
