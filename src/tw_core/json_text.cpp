#include "tw_core/json_text.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_decode.hpp"
#include "platform/utf8.hpp"

namespace tw_core::json_text {
namespace {

// The first member name given twice in any object, depth first, in text order.
const platform::json::Member* find_duplicate(const platform::json::Node& node) {
  if (node.is_array()) {
    for (const auto& item : node.items()) {
      if (const auto* dup = find_duplicate(item)) return dup;
    }
    return nullptr;
  }
  if (!node.is_object()) return nullptr;
  const auto& members = node.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].key == members[i].key) return &members[i];
    }
    if (const auto* dup = find_duplicate(members[i].value)) return dup;
  }
  return nullptr;
}

}  // namespace

std::expected<nlohmann::json, ReadError> read_strict(std::string_view text) {
  auto doc = platform::json::Document::parse(text);
  if (!doc) {
    auto kind = doc.error().detail() == "trailing characters" ? ReadError::Kind::TrailingData
                                                               : ReadError::Kind::Syntax;
    return std::unexpected(ReadError{kind, doc.error().message()});
  }
  if (const auto* dup = find_duplicate(doc->root())) {
    platform::json::DecodeError err("duplicate object member name: " + platform::utf8::quoted(dup->key),
                                    doc->position(dup->key_end));
    return std::unexpected(ReadError{ReadError::Kind::Syntax, err.message()});
  }
  return platform::json::to_value(doc->root());
}

}  // namespace tw_core::json_text
