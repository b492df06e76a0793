// `tw channels create`: plain, or from a desktop channel template with its
// canvas and agent roster.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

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

// How many of the caller's newest channel creations a template create
// looks through for one it left unfinished.
constexpr std::uint32_t kEarlierCreations = 50;
// The member additions of one earlier channel read back, at most.
constexpr std::uint32_t kEarlierMembers = 5000;

// Tags that make two creation requests the same channel: all but the
// channel's own id and the attestation.
nostr::Tags defining_tags(const nostr::Tags& tags) {
  nostr::Tags out;
  for (const auto& t : tags)
    if (!t.empty() && t[0] != "h" && t[0] != "auth") out.push_back(t);
  return out;
}

nostr::Tags tags_of(const json& event) {
  nostr::Tags out;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return out;
  for (const auto& t : *tags) {
    nostr::Tag tag;
    if (!t.is_array()) continue;
    for (const auto& v : t)
      if (v.is_string()) tag.push_back(v.get<std::string>());
    out.push_back(std::move(tag));
  }
  return out;
}

std::optional<std::string> first_tag(const json& event, std::string_view name) {
  for (const auto& t : tags_of(event))
    if (t.size() >= 2 && t[0] == name) return t[1];
  return std::nullopt;
}

// What an earlier create from the template left on the relay.
struct EarlierChannel {
  std::string id;
  bool canvas_set = false;
  std::set<std::string> members;  // lower-case keys the caller added
};

// The caller's newest channel made by the same request (name, visibility,
// type, description, lifetime) whose canvas or roster members are not all
// there: a create that stopped part way, which a rerun completes instead of
// making a second channel. None when every such channel is complete.
std::expected<std::optional<EarlierChannel>, CliError> find_unfinished(const TwClient& client,
                                                                       const tw_sdk::EventTemplate& request,
                                                                       bool wants_canvas,
                                                                       const std::vector<ResolvedAgent>& agents) {
  const std::string me = client.pubkey_hex();
  auto created = client.query_pages({{"kinds", {9007}}, {"authors", {me}}}, kEarlierCreations);
  if (!created) return std::unexpected(created.error());
  const nostr::Tags wanted = defining_tags(request.tags);
  for (const auto& e : *created) {
    auto id = first_tag(e, "h");
    if (!id || defining_tags(tags_of(e)) != wanted) continue;
    EarlierChannel earlier{*id, false, {}};
    if (wants_canvas) {
      auto canvas = client.query_pages({{"kinds", {40100}}, {"authors", {me}}, {"#h", {*id}}}, 1);
      if (!canvas) return std::unexpected(canvas.error());
      earlier.canvas_set = !canvas->empty();
    }
    auto added = client.query_pages({{"kinds", {9000}}, {"authors", {me}}, {"#h", {*id}}}, kEarlierMembers);
    if (!added) return std::unexpected(added.error());
    for (const auto& a : *added)
      for (const auto& t : tags_of(a))
        if (t.size() >= 2 && t[0] == "p") earlier.members.insert(platform::utf8::to_ascii_lower(t[1]));
    const bool all_members = std::all_of(agents.begin(), agents.end(), [&](const ResolvedAgent& a) {
      return earlier.members.contains(platform::utf8::to_ascii_lower(a.pubkey));
    });
    if ((wants_canvas && !earlier.canvas_set) || !all_members) return earlier;
  }
  return std::nullopt;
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

  std::optional<std::string_view> about;
  if (c.description) about = *c.description;
  else if (tmpl->description) about = *tmpl->description;
  auto event = build_create(platform::uuid::Uuid::new_v4(), c.name, visibility, type, about, ttl);
  if (!event) return std::unexpected(event.error());

  // A rerun after a create that stopped part way completes that channel.
  auto earlier = find_unfinished(client, *event, tmpl->canvas_template.has_value(), resolution->agents);
  if (!earlier) return std::unexpected(earlier.error());
  std::string channel_id;
  for (const auto& t : event->tags)
    if (t.size() >= 2 && t[0] == "h") channel_id = t[1];
  if (*earlier) {
    channel_id = (*earlier)->id;
    std::string line = "note: completing channel " + channel_id + ", made earlier from this template\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    auto answer = sign_submit(client, *event);
    if (!answer) return std::unexpected(answer.error());
    // A refused channel stops here: there is nothing to attach a canvas or members to.
    if (auto accepted = check_write_accepted(*answer); !accepted) {
      print_create_response(*answer, "channel_id", channel_id);
      return std::unexpected(accepted.error());
    }
  }
  auto uuid = platform::uuid::Uuid::parse(channel_id);
  if (!uuid) return std::unexpected(CliError::other("invalid channel id of an earlier creation: " + channel_id));

  // What is not done, with the failure that stopped each part.
  std::optional<CliError> first_failure;
  std::string not_done;
  auto failed_part = [&](std::string part, const CliError& why) {
    if (!first_failure) first_failure = why;
    if (!not_done.empty()) not_done += ", ";
    not_done += part + " (" + why.message() + ")";
  };

  bool canvas_applied = false;
  if (tmpl->canvas_template) {
    if (*earlier && (*earlier)->canvas_set) {
      canvas_applied = true;
    } else {
      std::string text = replace_all(*tmpl->canvas_template, "{channel.name}", c.name);
      text = replace_all(std::move(text), "{template.name}", tmpl->name);
      auto canvas = tw_sdk::builders::build_set_canvas(*uuid, text);
      std::expected<void, CliError> done;
      if (!canvas) done = std::unexpected(CliError::other("build_set_canvas failed: " + canvas.error().message()));
      else done = submit_accepted(client, *canvas);
      canvas_applied = done.has_value();
      if (!done) failed_part("its canvas", done.error());
    }
  }

  std::vector<MemberResult> added, failed;
  for (const auto& agent : resolution->agents) {
    if (*earlier && (*earlier)->members.contains(platform::utf8::to_ascii_lower(agent.pubkey))) {
      added.push_back({agent.persona_id, agent.pubkey, std::nullopt});
      continue;
    }
    std::expected<void, CliError> done;
    auto request = tw_sdk::builders::build_add_member(*uuid, agent.pubkey, tw_core::channel::MemberRole::Bot);
    if (!request) done = std::unexpected(CliError::other("build_add_member failed: " + request.error().message()));
    else done = submit_accepted(client, *request);
    if (done) {
      added.push_back({agent.persona_id, agent.pubkey, std::nullopt});
    } else {
      failed.push_back({agent.persona_id, agent.pubkey, done.error().message()});
      failed_part("member " + agent.persona_id, done.error());
    }
  }
  const std::string status = first_failure ? "partial" : "ok";
  json report = build_template_report(channel_id, tmpl->name, status, canvas_applied, added, failed, *resolution);
  print_line(report.dump(-1, ' ', false, json::error_handler_t::replace));
  if (first_failure)
    return std::unexpected(partly_done(std::move(*first_failure),
                                       "channel " + channel_id + " was created from template '" + tmpl->name + "'",
                                       not_done));
  return {};
}

Result cmd_create_channel_from_template(TwClient& client, const ChannelsCmd::Create& create) {
  return cmd_create_channel_from_template(client, create, RosterLimits{}, std::cerr);
}

}  // namespace tw_cli::commands::channels
