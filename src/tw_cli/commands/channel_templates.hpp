#pragma once
// The desktop application's channel templates file: where it lives, its
// format, and finding one template by name. `tw` only reads it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/client/error.hpp"

namespace tw_cli::commands::channel_templates {

// The folder name of the desktop application's data (its production store).
inline constexpr std::string_view kDesktopAppIdentifier = "com.tarnwick.desktop";

struct TemplateAgentEntry {
  std::string persona_id;
};
struct TemplateTeamEntry {
  std::string team_id;
};
struct TemplateAgentRoster {
  std::vector<TemplateAgentEntry> personas;
  std::vector<TemplateTeamEntry> teams;
};

std::string default_channel_type();  // "stream"
std::string default_visibility();    // "open"

struct ChannelTemplateRecord {
  std::string name;
  std::optional<std::string> description;
  std::string channel_type = default_channel_type();
  std::string visibility = default_visibility();
  std::optional<std::string> canvas_template;
  TemplateAgentRoster agents;
};

// The largest templates file read: far above what a person makes in the
// desktop application, and a bound on what a mistaken path can cost.
inline constexpr std::size_t kMaxTemplatesFileBytes = 16 * 1024 * 1024;

// The --templates-file value as given, else
// $XDG_DATA_HOME (or ~/.local/share)/<app>/templates/channel-templates.json.
std::expected<std::filesystem::path, CliError> resolve_templates_path(const std::optional<std::string>& override_path);
// The records of a file, in file order. Only a regular file (a link to
// one counts) is read, within kMaxTemplatesFileBytes: a directory, a
// device or a FIFO is refused without reading it.
std::expected<std::vector<ChannelTemplateRecord>, CliError> load_templates(const std::filesystem::path& path);
// The records of a templates text; the fault text when it is malformed.
std::expected<std::vector<ChannelTemplateRecord>, std::string> parse_templates(std::string_view text);
// The first record whose name equals `name` with A-Z folded.
std::expected<ChannelTemplateRecord, CliError> find_template(const std::filesystem::path& path, std::string_view name);

}  // namespace tw_cli::commands::channel_templates
