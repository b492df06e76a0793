// `tw reactions`: add, remove and list emoji reactions on one message.
#include "tw_cli/commands/reactions.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/messages.hpp"
#include "tw_core/builders_message.hpp"

namespace tw_cli {

void ReactionsCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  auto event = [] { return ArgDef::option("event", "event", "EVENT", "Event ID (64-char hex)").req(); };
  args::CommandDef add;
  add.name = "add";
  add.about = "Add an emoji reaction to a message";
  add.arg(event());
  add.arg(ArgDef::option("emoji", "emoji", "EMOJI", "Emoji character (e.g. '👍') or custom emoji shortcode").req());
  add.arg(ArgDef::option("emoji_url", "emoji-url", "EMOJI_URL",
                         "Image URL for a custom emoji reaction; when set, content becomes `:shortcode:`"));
  family.subcommand(std::move(add));

  args::CommandDef remove;
  remove.name = "remove";
  remove.about = "Remove an emoji reaction from a message";
  remove.arg(event());
  remove.arg(ArgDef::option("emoji", "emoji", "EMOJI", "Emoji character to remove").req());
  family.subcommand(std::move(remove));

  args::CommandDef get;
  get.name = "get";
  get.about = "List reactions on a message";
  get.arg(event());
  family.subcommand(std::move(get));
}

std::expected<ReactionsCmd, CliError> ReactionsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw reactions' requires a subcommand"));
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  if (sub == "add") return ReactionsCmd{Add{text("event"), text("emoji"), m->value("emoji_url")}};
  if (sub == "remove") return ReactionsCmd{Remove{text("event"), text("emoji")}};
  if (sub == "get") return ReactionsCmd{Get{text("event")}};
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
}

namespace commands::reactions {
namespace {

using nlohmann::json;
using messages::publish;

constexpr std::uint16_t kReactionKind = 7;
constexpr std::string_view kInvalidEventId = "invalid event ID: ";

// The event id of `--event`, lower-cased, for filters.
std::expected<std::string, CliError> filter_id(std::string_view event) { return validate::canonical_hex64(event); }

}  // namespace

json group_reactions(const std::vector<json>& reactions) {
  std::map<std::string, std::vector<std::string>> groups;  // byte order of the key
  for (const auto& r : reactions) {
    std::string key = "+";
    std::string reactor;
    if (r.is_object()) {
      if (auto c = r.find("content"); c != r.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
        key = c->get<std::string>();
      if (auto p = r.find("pubkey"); p != r.end() && p->is_string()) reactor = p->get<std::string>();
    }
    groups[key].push_back(std::move(reactor));
  }
  json out = json::array();
  for (auto& [emoji, pubkeys] : groups) {
    json g = json::object();
    g["count"] = pubkeys.size();
    g["emoji"] = emoji;
    g["pubkeys"] = pubkeys;
    out.push_back(std::move(g));
  }
  return json{{"reactions", std::move(out)}};
}

Result cmd_add_reaction(TwClient& client, const ReactionsCmd::Add& args) {
  if (auto ok = validate::validate_hex64(args.event); !ok) return std::unexpected(ok.error());
  auto id = validate::parse_event_id(args.event);
  if (!id) return std::unexpected(id.error());
  if (args.emoji_url)
    return publish(client, tw_sdk::builders::build_custom_emoji_reaction(*id, args.emoji, *args.emoji_url),
                   "build_custom_emoji_reaction");
  return publish(client, tw_sdk::builders::build_reaction(*id, args.emoji), "build_reaction");
}

Result cmd_remove_reaction(TwClient& client, std::string_view event, std::string_view emoji) {
  auto lookup = filter_id(event);
  if (!lookup) return std::unexpected(lookup.error());
  const json filter = {{"#e", {*lookup}}, {"authors", {client.pubkey_hex()}}, {"kinds", {kReactionKind}}};
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  auto parsed = platform::json::parse(*body);
  if (!parsed) return std::unexpected(CliError::other("failed to parse reactions query: " + parsed.error().message()));
  const json& reactions = *parsed;
  if (!reactions.is_array()) return std::unexpected(CliError::other("reactions query response is not an array"));
  const json* found = nullptr;
  for (const auto& r : reactions) {
    if (!r.is_object()) continue;
    auto c = r.find("content");
    if (c != r.end() && c->is_string() && c->get_ref<const std::string&>() == emoji) {
      found = &r;
      break;
    }
  }
  const json* id_text = nullptr;
  if (found)
    if (auto it = found->find("id"); it != found->end() && it->is_string()) id_text = &*it;
  if (!id_text)
    return std::unexpected(CliError::other("no reaction with emoji '" + std::string(emoji) +
                                           "' found for your pubkey on event " + std::string(event)));
  auto reaction_id = validate::parse_event_id(id_text->get_ref<const std::string&>());
  if (!reaction_id) {
    std::string reason = reaction_id.error().detail();
    if (reason.starts_with(kInvalidEventId)) reason.erase(0, kInvalidEventId.size());
    return std::unexpected(CliError::other("invalid reaction event ID: " + reason));
  }
  return publish(client, tw_sdk::builders::build_remove_reaction(*reaction_id), "build_remove_reaction");
}

Result cmd_get_reactions(TwClient& client, std::string_view event) {
  auto lookup = filter_id(event);
  if (!lookup) return std::unexpected(lookup.error());
  const json filter = {{"#e", {*lookup}}, {"kinds", {kReactionKind}}};
  auto body = client.query_multi_whole(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  auto reactions = parse_relay_events(*body);
  if (!reactions) return std::unexpected(reactions.error());
  std::cout << group_reactions(*reactions).dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  return {};
}

Result dispatch(ReactionsCmd cmd, TwClient& client) {
  struct Run {
    TwClient& c;
    Result operator()(const ReactionsCmd::Add& a) { return cmd_add_reaction(c, a); }
    Result operator()(const ReactionsCmd::Remove& a) { return cmd_remove_reaction(c, a.event, a.emoji); }
    Result operator()(const ReactionsCmd::Get& a) { return cmd_get_reactions(c, a.event); }
  };
  return std::visit(Run{client}, cmd.cmd);
}

}  // namespace commands::reactions
}  // namespace tw_cli
