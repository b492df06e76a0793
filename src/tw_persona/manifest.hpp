#pragma once
// The pack manifest, ".plugin/plugin.json": reading, the three required
// members, and the pack defaults written again as JSON for the merge.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tw_persona/persona.hpp"

namespace tw_persona::manifest {

struct Engines {
  std::optional<std::string> tw;
};

// Pack-wide behaviour defaults. Not set is distinct from false, 0 or empty.
struct BehavioralDefaults {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<persona::RespondTo> triggers;
  std::optional<bool> thread_replies;
  std::optional<bool> broadcast_replies;
};

struct RawManifest {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::vector<std::string> keywords;
  std::optional<Engines> engines;
  std::vector<std::string> personas;
  std::optional<std::string> pack_instructions;
  std::optional<std::string> mcp_config;
  std::optional<std::string> hooks_config;
  std::optional<BehavioralDefaults> defaults;
};

class ManifestError {
 public:
  enum class Kind { Io, Json, MissingField };
  static ManifestError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ManifestError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ManifestError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  ManifestError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The manifest read from its text, with "id", "name" and "version" present
// and not blank (values kept as written). Touches no file.
std::expected<RawManifest, ManifestError> parse_manifest(std::string_view text);

// Only the members that are set, the triggers always under "triggers".
nlohmann::json defaults_to_json(const BehavioralDefaults& defaults);

}  // namespace tw_persona::manifest
