// `tw channels create`: plain, or from a desktop channel template with its
// canvas and agent roster.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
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

// Notes, in the user's state folder, of the template creates that made
// their channel and have not finished: which channel each made. Only a
// channel noted for the same request (signer, template and the channel's
// defining tags) is taken again, so a plain channel of the same name, one
// made from another template or a complete one never is. A note goes once
// its channel is complete.
class PendingCreates {
 public:
  PendingCreates(std::string_view signer, std::string_view template_name, const nostr::Tags& defining) {
    const std::string key = std::string(signer) + "\n" + std::string(template_name) + "\n" + json(defining).dump();
    prefix_ = "template-create-" + platform::crypto::sha256_hex(key).substr(0, 32) + "-";
    const char* xdg = std::getenv("XDG_STATE_HOME");
    auto folder = platform::fs::state_folder("tw", xdg ? std::optional<std::string_view>(xdg) : std::nullopt);
    if (folder) folder_ = *folder;
    else folder_error_ = folder.error();
  }

  // The channels noted for this request.
  std::set<std::string> channels() const {
    std::set<std::string> out;
    if (!folder_) return out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix_)) continue;
      auto id = platform::uuid::Uuid::parse(std::string_view(name).substr(prefix_.size()));
      if (id && id->to_string() == name.substr(prefix_.size())) out.insert(id->to_string());
    }
    return out;
  }

  // Notes a channel about to be made; the error says why it could not be.
  std::expected<void, std::string> note(const std::string& channel_id) const {
    if (!folder_) return std::unexpected(folder_error_);
    auto written = platform::fs::atomic_write(*folder_ / (prefix_ + channel_id),
                                              json{{"channel", channel_id}}.dump() + "\n", {.mode = 0600});
    if (!written) return std::unexpected((*folder_ / (prefix_ + channel_id)).string() + ": " + written.error().message());
    return {};
  }

  void forget(const std::string& channel_id) const {
    if (!folder_) return;
    std::error_code ec;
    std::filesystem::remove(*folder_ / (prefix_ + channel_id), ec);
  }

 private:
  std::string prefix_;
  std::optional<std::filesystem::path> folder_;
  std::string folder_error_;
};

// What an earlier create from the template left on the relay.
struct EarlierChannel {
  std::string id;
  bool canvas_set = false;
  std::set<std::string> members;  // lower-case keys the caller added
};

// The caller's newest channel noted as made by this same request whose
// canvas (this template's text) or roster members are not all there: a
// create that stopped part way, which a rerun completes instead of making a
// second channel. None when no such channel is unfinished; the notes of
// complete channels, and of channels no longer among the caller's newest
// creations (or never made), are dropped.
std::expected<std::optional<EarlierChannel>, CliError> find_unfinished(const TwClient& client,
                                                                       const tw_sdk::EventTemplate& request,
                                                                       const PendingCreates& pending,
                                                                       const std::optional<std::string>& canvas_text,
                                                                       const std::vector<ResolvedAgent>& agents) {
  const std::set<std::string> noted = pending.channels();
  if (noted.empty()) return std::nullopt;
  const std::string me = client.pubkey_hex();
  auto created = client.query_pages({{"kinds", {9007}}, {"authors", {me}}}, kEarlierCreations);
  if (!created) return std::unexpected(created.error());
  const nostr::Tags wanted = defining_tags(request.tags);
  std::optional<EarlierChannel> unfinished;
  std::set<std::string> seen;
  for (const auto& e : *created) {
    auto id = first_tag(e, "h");
    if (!id || !noted.contains(*id) || defining_tags(tags_of(e)) != wanted || !seen.insert(*id).second) continue;
    if (unfinished) continue;  // an older one stays noted for a later rerun
    EarlierChannel earlier{*id, false, {}};
    if (canvas_text) {
      auto canvas = client.query_pages({{"kinds", {40100}}, {"authors", {me}}, {"#h", {*id}}}, 1);
      if (!canvas) return std::unexpected(canvas.error());
      // The newest canvas the caller set: this template's text, or not yet.
      if (!canvas->empty() && canvas->front().is_object()) {
        auto content = canvas->front().find("content");
        earlier.canvas_set = content != canvas->front().end() && content->is_string() && *content == *canvas_text;
      }
    }
    auto added = client.query_pages({{"kinds", {9000}}, {"authors", {me}}, {"#h", {*id}}}, kEarlierMembers);
    if (!added) return std::unexpected(added.error());
    for (const auto& a : *added)
      for (const auto& t : tags_of(a))
        if (t.size() >= 2 && t[0] == "p") earlier.members.insert(platform::utf8::to_ascii_lower(t[1]));
    const bool all_members = std::all_of(agents.begin(), agents.end(), [&](const ResolvedAgent& a) {
      return earlier.members.contains(platform::utf8::to_ascii_lower(a.pubkey));
    });
    if ((canvas_text && !earlier.canvas_set) || !all_members) unfinished = std::move(earlier);
    else pending.forget(*id);
  }
  for (const auto& id : noted)
    if (!seen.contains(id)) pending.forget(id);
  return unfinished;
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

  std::optional<std::string> canvas_text;
  if (tmpl->canvas_template) {
    canvas_text = replace_all(*tmpl->canvas_template, "{channel.name}", c.name);
    canvas_text = replace_all(std::move(*canvas_text), "{template.name}", tmpl->name);
  }

  // A rerun after a create that stopped part way completes that channel.
  const PendingCreates pending(client.pubkey_hex(), tmpl->name, defining_tags(event->tags));
  auto earlier = find_unfinished(client, *event, pending, canvas_text, resolution->agents);
  if (!earlier) return std::unexpected(earlier.error());
  std::string channel_id;
  for (const auto& t : event->tags)
    if (t.size() >= 2 && t[0] == "h") channel_id = t[1];
  if (*earlier) {
    channel_id = (*earlier)->id;
    std::string line = "note: completing channel " + channel_id + ", made earlier from this template\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    // Noted before it is sent: a create that stops anywhere after is found again.
    if (auto noted = pending.note(channel_id); !noted) {
      warnings << json{{"warning", "cannot note this create (" + noted.error() +
                                       "): if it stops part way, running it again makes another channel"}}
                      .dump(-1, ' ', false, json::error_handler_t::replace)
               << "\n";
      warnings.flush();
    }
    auto answer = sign_submit(client, *event);
    if (!answer) return std::unexpected(answer.error());
    // A refused channel stops here: there is nothing to attach a canvas or members to.
    if (auto accepted = check_write_accepted(*answer); !accepted) {
      pending.forget(channel_id);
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
  if (canvas_text) {
    if (*earlier && (*earlier)->canvas_set) {
      canvas_applied = true;
    } else {
      auto canvas = tw_sdk::builders::build_set_canvas(*uuid, *canvas_text);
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
  if (!first_failure) pending.forget(channel_id);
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
