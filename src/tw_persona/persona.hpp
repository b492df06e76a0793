#pragma once
// Persona files: a YAML header between "---" lines, then the persona's
// prompt. Pure functions of the text; reading the file is the pack's job.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_persona::persona {

inline constexpr std::size_t MAX_FRONTMATTER_BYTES = 1'048'576;
inline constexpr std::size_t MAX_BODY_BYTES = 262'144;

// Which messages a persona answers. Not set is distinct from false.
struct RespondTo {
  std::optional<bool> mentions;
  std::vector<std::string> keywords;
  std::optional<bool> all_messages;
  bool operator==(const RespondTo&) const = default;
};

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const McpServerConfig&) const = default;
};

// Commands kept and passed on; nothing here runs them.
struct Hooks {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;
  bool operator==(const Hooks&) const = default;
};

struct PersonaConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::optional<std::string> avatar;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::vector<std::string> skills;
  std::vector<McpServerConfig> mcp_servers;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<RespondTo> triggers;
  std::optional<std::string> model;
  std::optional<std::string> runtime;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<bool> thread_replies;
  std::optional<bool> broadcast_replies;
  std::optional<Hooks> hooks;
  std::string prompt;
};

class PersonaError {
 public:
  enum class Kind { MissingDelimiters, FrontmatterTooLarge, BodyTooLarge, Yaml, MissingField };

  static PersonaError missing_delimiters() { return {Kind::MissingDelimiters, {}}; }
  static PersonaError frontmatter_too_large() { return {Kind::FrontmatterTooLarge, {}}; }
  static PersonaError body_too_large() { return {Kind::BodyTooLarge, {}}; }
  static PersonaError yaml(std::string reader_message) { return {Kind::Yaml, std::move(reader_message)}; }
  static PersonaError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }

  Kind kind() const { return kind_; }
  // The YAML reader's message or the field name.
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  PersonaError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct Split {
  std::string_view frontmatter;
  std::string_view body;
};

// Views into `text`; only MissingDelimiters can fail.
std::expected<Split, PersonaError> split_frontmatter(std::string_view text);

std::expected<PersonaConfig, PersonaError> parse_persona_md(std::string_view text);

// The JSON forms that the merge and the resolution read. A temperature that
// is not finite has no JSON number and is written as null.
nlohmann::json to_json(const RespondTo& r);
nlohmann::json to_json(const McpServerConfig& s);
nlohmann::json to_json(const Hooks& h);
nlohmann::json to_json(const PersonaConfig& p);

}  // namespace tw_persona::persona
