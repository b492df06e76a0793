#pragma once
// The two readers behind Document::parse, one at a time, for the property
// that they agree: the fast reader stops on every text the exact pass
// refuses and on no other, and where it reads a text it builds the same
// tree.
#include <optional>
#include <string_view>

#include "platform/json/json_document.hpp"

namespace platform::json::passes {

// The tree of the fast reader alone; nothing where it stops.
std::optional<Document> fast(std::string_view text, const ParseOptions& options = {});
// The tree of the exact pass alone (cut short and with its fault on a fault).
Document exact(std::string_view text, const ParseOptions& options = {});

}  // namespace platform::json::passes
