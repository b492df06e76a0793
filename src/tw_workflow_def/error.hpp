#pragma once
// The one error of the workflow definition library: a fault of the YAML
// reading, or a definition the rules refuse.
#include <expected>
#include <string>

namespace tw_workflow_def::error {

class DefinitionError {
 public:
  enum class Kind { Yaml, Invalid };

  static DefinitionError yaml(std::string reader_message) { return {Kind::Yaml, std::move(reader_message)}; }
  static DefinitionError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The reader's message or the rule's text, without the prefix.
  const std::string& detail() const { return detail_; }
  // "invalid YAML: {}" or "invalid definition: {}".
  std::string message() const {
    return (kind_ == Kind::Yaml ? "invalid YAML: " : "invalid definition: ") + detail_;
  }

 private:
  DefinitionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, DefinitionError>;

}  // namespace tw_workflow_def::error

namespace tw_workflow_def {
using error::DefinitionError;
using error::Result;
}  // namespace tw_workflow_def
