/*
 * Parses with duplicate keys refused, then sorts a failure into TrailingData or Syntax by
 * comparing the parser's detail text, so a changed wording there would turn trailing data into
 * Syntax.
 */
#include "tw_core/json_text.hpp"

namespace tw_core::json_text {

std::expected<platform::json::Document, ReadError> read_strict(std::string_view text) {
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto doc = platform::json::Document::parse(text, options);
  if (!doc) {
    auto kind = doc.error().detail() == "trailing characters" ? ReadError::Kind::TrailingData
                                                               : ReadError::Kind::Syntax;
    return std::unexpected(ReadError{kind, doc.error().message()});
  }
  return std::move(*doc);
}

}  // namespace tw_core::json_text
