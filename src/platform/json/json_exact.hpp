#pragma once
// The JSON reader's exact pass (inside the reader, not for callers):
// nlohmann's SAX parser over the text, for the texts the one-pass scanner
// (json_scanner.hpp) stops on. It gives a fault the customary decoder text
// and its line and column, and keeps the tree read before it (the values
// it cut short marked so). A lone surrogate escape, which nlohmann's parser
// refuses, is read as U+FFFD, as the scanner reads it. Use:
//
//   TreeWriter out(text.size(), TreeWriter::cell_bound(text), budget);
//   std::optional<DecodeError> fault = detail::exact_pass(text, options, out);
//   tree = out.take();  // whole, or cut short at the fault
#include <optional>
#include <string_view>

#include "platform/json/json_document.hpp"

namespace platform::json {
class TreeWriter;
}

namespace platform::json::detail {

// Reads `text` into `out`; on a fault (syntax, depth or budget) the tree is
// cut short where reading stopped and the fault returned.
std::optional<DecodeError> exact_pass(std::string_view text, const ParseOptions& options, TreeWriter& out);

}  // namespace platform::json::detail
