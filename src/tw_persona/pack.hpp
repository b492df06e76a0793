#pragma once
// Loading a persona pack directory: the manifest, the listed persona files
// merged over the pack defaults, the instructions, the MCP configuration
// and where the skills are. Every path is kept inside the pack root, and
// every file is opened once, without following a final symbolic link, must
// be a regular file and is read within one size bound.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tw_persona/merge.hpp"

namespace tw_persona::pack {

// The persona header and body limits plus 200 bytes of delimiters.
inline constexpr std::size_t MAX_FILE_BYTES = 1'310'920;

class PackError {
 public:
  enum class Kind { ManifestNotFound, Io, ManifestInvalid, PersonaNotFound, InvalidFile, PathTraversal, PathEscape, McpConfig, NotUtf8 };

  static PackError manifest_not_found(std::filesystem::path p) { return {Kind::ManifestNotFound, std::move(p), {}}; }
  // `system_text` is the system's (or the reader's) description of the failure.
  static PackError io(std::filesystem::path p, std::string system_text) { return {Kind::Io, std::move(p), std::move(system_text)}; }
  static PackError manifest_invalid(std::string text) { return {Kind::ManifestInvalid, {}, std::move(text)}; }
  static PackError persona_not_found(std::filesystem::path p) { return {Kind::PersonaNotFound, std::move(p), {}}; }
  static PackError invalid_file(std::filesystem::path p, std::string reason) {
    return {Kind::InvalidFile, std::move(p), std::move(reason)};
  }
  // The relative path exactly as written.
  static PackError path_traversal(std::string rel) { return {Kind::PathTraversal, {}, std::move(rel)}; }
  static PackError path_escape(std::filesystem::path canonical) { return {Kind::PathEscape, std::move(canonical), {}}; }
  static PackError mcp_config(std::filesystem::path p, std::string reason) {
    return {Kind::McpConfig, std::move(p), std::move(reason)};
  }

  // A file of the pack that is not UTF-8: the author's to save again.
  // `fault` names the place ("invalid UTF-8 byte #xff at line 3 column 7").
  static PackError not_utf8(std::filesystem::path p, std::string fault) {
    return {Kind::NotUtf8, std::move(p), std::move(fault)};
  }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  PackError(Kind kind, std::filesystem::path path, std::string text)
      : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
};

// A path as text, bytes that are not UTF-8 replaced.
std::string display(const std::filesystem::path& path);

struct PackManifestData {
  std::string id;
  std::string name;
  std::string version;
  std::vector<std::string> personas;
  std::optional<std::string> description;
  std::optional<std::string> pack_instructions;
  std::optional<std::string> mcp_config;
  std::optional<nlohmann::json> defaults;
};

struct LoadedPersona {
  std::filesystem::path path;
  std::string name;
  std::string display_name;
  std::string description;
  std::optional<std::string> avatar;
  std::vector<std::string> skills;
  std::vector<nlohmann::json> mcp_servers;
  std::optional<std::string> runtime;
  std::optional<merge::HooksData> hooks;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::vector<std::string> subscribe;
  std::optional<merge::TriggersData> triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
};

struct LoadedPack {
  PackManifestData manifest;
  std::vector<LoadedPersona> personas;
  std::optional<std::string> instructions;
  std::optional<std::filesystem::path> skills_dir;
  std::optional<nlohmann::json> mcp_json;
};

// The whole pack, or the first failure; reads only.
std::expected<LoadedPack, PackError> load_pack(const std::filesystem::path& dir);

// `rel` from the manifest joined to the canonical `root`: an absolute path
// or a ".." component is refused as written; an existing target must lie
// inside the root once every link is resolved. A target that does not
// exist comes back joined, for the caller's own existence test.
std::expected<std::filesystem::path, PackError> safe_resolve(const std::filesystem::path& root, std::string_view rel);

// The whole file as UTF-8 text within MAX_FILE_BYTES.
std::expected<std::string, PackError> read_bounded_file(const std::filesystem::path& path);

// The canonical form of `dir` (Io naming `dir` on failure).
std::expected<std::filesystem::path, PackError> canonical_root(const std::filesystem::path& dir);

}  // namespace tw_persona::pack
