// `tw channels create`: plain, or from a desktop channel template with its
// canvas and agent roster.
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/commands/channel_roster.hpp"
#include "tw_cli/commands/channel_templates.hpp"
#include "tw_cli/commands/channel_write.hpp"
#include "tw_cli/commands/channels.hpp"
#include "tw_core/builders_message.hpp"

namespace tw_cli::commands::channels {
namespace {

using nlohmann::json;

tw_sdk::ChannelVisibility sdk_visibility(std::string_view v) {
  return v == "open" ? tw_sdk::ChannelVisibility::Open : tw_sdk::ChannelVisibility::Private;
}
tw_sdk::ChannelType sdk_type(std::string_view t) {
  return t == "forum" ? tw_sdk::ChannelType::Forum : tw_sdk::ChannelType::Stream;
}

std::expected<tw_sdk::EventTemplate, CliError> build_create(const platform::uuid::Uuid& id, std::string_view name,
                                                            std::string_view visibility, std::string_view type,
                                                            std::optional<std::string_view> about,
                                                            std::optional<std::int32_t> ttl) {
  auto event = tw_sdk::builders::build_create_channel(id, name, sdk_visibility(visibility), sdk_type(type), about, ttl);
  if (!event) return std::unexpected(CliError::other("build_create_channel failed: " + event.error().message()));
  return std::move(*event);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// Sign and submit one follow-up request; a refusal counts as a failure.
std::expected<void, CliError> submit_accepted(const client::TwClient& client, const tw_sdk::EventTemplate& event) {
  auto answer = sign_submit(client, event);
  if (!answer) return std::unexpected(answer.error());
  return check_write_accepted(*answer);
}

}  // namespace

json build_template_report(std::string_view channel_id, std::string_view template_name, std::string_view status,
                           bool canvas_applied, const std::vector<MemberResult>& members_added,
                           const std::vector<MemberResult>& member_failures, const RosterResolution& resolution) {
  auto entries = [](const std::vector<MemberResult>& list) {
    json out = json::array();
    for (const auto& m : list) {
      json e = {{"persona_id", m.persona_id}, {"pubkey", m.pubkey}};
      if (m.error) e["error"] = *m.error;
      out.push_back(std::move(e));
    }
    return out;
  };
  json skipped = json::array(), archived = json::array();
  for (const auto& s : resolution.skipped) skipped.push_back({{"persona_id", s.persona_id}, {"reason", s.reason}});
  for (const auto& a : resolution.archived_excluded)
    archived.push_back({{"persona_id", a.persona_id}, {"pubkey", a.pubkey}});
  json report = {{"status", status},
                 {"channel_id", channel_id},
                 {"template", template_name},
                 {"canvas_applied", canvas_applied},
                 {"members_added", entries(members_added)},
                 {"skipped", skipped},
                 {"archived_excluded", archived},
                 {"member_failures", entries(member_failures)}};
  if (resolution.archive_state_warning) report["archive_state_warning"] = *resolution.archive_state_warning;
  return report;
}

Result cmd_create_channel(TwClient& client, const ChannelsCmd::Create& c) {
  if (!c.channel_type || !c.visibility)
    return std::unexpected(CliError::user("--type and --visibility are required unless --template is given"));
  std::optional<std::int32_t> ttl;
  if (c.ttl) {
    auto seconds = validate_ttl_seconds(*c.ttl);
    if (!seconds) return std::unexpected(seconds.error());
    ttl = *seconds;
  }
  const auto id = platform::uuid::Uuid::new_v4();
  std::optional<std::string_view> about;
  if (c.description) about = *c.description;
  auto event = build_create(id, c.name, to_text(*c.visibility), to_text(*c.channel_type), about, ttl);
  if (!event) return std::unexpected(event.error());
  auto answer = sign_submit(client, *event);
  if (!answer) return std::unexpected(answer.error());
  return finish_create(*answer, "channel_id", id.to_string());
}

Result cmd_create_channel_from_template(TwClient& client, const ChannelsCmd::Create& c, const RosterLimits& limits,
                                        std::ostream& warnings) {
  namespace ct = channel_templates;
  auto path = ct::resolve_templates_path(c.templates_file);
  if (!path) return std::unexpected(path.error());
  auto tmpl = ct::find_template(*path, c.template_name.value_or(""));
  if (!tmpl) return std::unexpected(tmpl.error());

  const std::string type = c.channel_type ? std::string(to_text(*c.channel_type)) : tmpl->channel_type;
  if (type != "stream" && type != "forum")
    return std::unexpected(CliError::user("template channel_type must be 'stream' or 'forum' (got: " + type + ")"));
  const std::string visibility = c.visibility ? std::string(to_text(*c.visibility)) : tmpl->visibility;
  if (visibility != "open" && visibility != "private")
    return std::unexpected(
        CliError::user("template visibility must be 'open' or 'private' (got: " + visibility + ")"));
  std::optional<std::int32_t> ttl;
  if (c.ttl) {
    auto seconds = validate_ttl_seconds(*c.ttl);
    if (!seconds) return std::unexpected(seconds.error());
    ttl = *seconds;
  }
  const std::string owner =
      platform::utf8::to_ascii_lower(client.auth_tag_owner_hex().value_or(client.pubkey_hex()));
  auto resolution = build_roster_resolution(client, tmpl->agents, owner, limits, warnings);
  if (!resolution) return std::unexpected(resolution.error());

  const auto uuid = platform::uuid::Uuid::new_v4();
  const std::string channel_id = uuid.to_string();
  std::optional<std::string_view> about;
  if (c.description) about = *c.description;
  else if (tmpl->description) about = *tmpl->description;
  auto event = build_create(uuid, c.name, visibility, type, about, ttl);
  if (!event) return std::unexpected(event.error());
  auto answer = sign_submit(client, *event);
  if (!answer) return std::unexpected(answer.error());
  // A refused channel stops here: there is nothing to attach a canvas or members to.
  if (auto accepted = check_write_accepted(*answer); !accepted) {
    print_create_response(*answer, "channel_id", channel_id);
    return std::unexpected(accepted.error());
  }

  bool canvas_applied = false;
  if (tmpl->canvas_template) {
    std::string text = replace_all(*tmpl->canvas_template, "{channel.name}", c.name);
    text = replace_all(std::move(text), "{template.name}", tmpl->name);
    auto canvas = tw_sdk::builders::build_set_canvas(uuid, text);
    canvas_applied = canvas && submit_accepted(client, *canvas).has_value();
  }

  std::vector<MemberResult> added, failed;
  for (const auto& agent : resolution->agents) {
    std::expected<void, CliError> done;
    auto request = tw_sdk::builders::build_add_member(uuid, agent.pubkey, tw_core::channel::MemberRole::Bot);
    if (!request) done = std::unexpected(CliError::other("build_add_member failed: " + request.error().message()));
    else done = submit_accepted(client, *request);
    if (done) added.push_back({agent.persona_id, agent.pubkey, std::nullopt});
    else failed.push_back({agent.persona_id, agent.pubkey, done.error().message()});
  }
  const std::string status = failed.empty() ? "ok" : "partial";
  json report = build_template_report(channel_id, tmpl->name, status, canvas_applied, added, failed, *resolution);
  print_line(report.dump(-1, ' ', false, json::error_handler_t::replace));
  return {};
}

Result cmd_create_channel_from_template(TwClient& client, const ChannelsCmd::Create& create) {
  return cmd_create_channel_from_template(client, create, RosterLimits{}, std::cerr);
}

}  // namespace tw_cli::commands::channels
