#pragma once
// The validation report of a pack: everything found, errors and warnings in
// the order found. Never fails; files that cannot be read during the extra
// checks are passed over.
#include <filesystem>
#include <string>
#include <vector>

namespace tw_persona::validate {

enum class Severity { Error, Warning };

struct ValidationIssue {
  Severity severity = Severity::Error;
  std::string message;
  bool operator==(const ValidationIssue&) const = default;
};

struct ValidationReport {
  std::vector<ValidationIssue> issues;
  bool has_errors() const;
  bool has_warnings() const;
};

// `dir` as passed in; skill directories in warnings are shown relative to it.
ValidationReport validate_pack(const std::filesystem::path& dir);

}  // namespace tw_persona::validate
