// `tw dms`: list the caller's direct message conversations, open one, add a
// member, hide one.
#include "tw_cli/commands/dms.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_core/builders_channel.hpp"

namespace tw_cli {

// The first string of each option is the key that from_matches looks up, the second is the flag
// typed by the user. They can differ: `--pubkey` fills "pubkeys". A key changed here must be
// changed in from_matches too.
void DmsCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  args::CommandDef list;
  list.name = "list";
  list.about = "List direct message conversations";
  list.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of results to return").checked(args::check_u32));
  family.subcommand(std::move(list));

  args::CommandDef open;
  open.name = "open";
  open.about = "Open a new direct message with one or more users";
  // Neither required nor limited in number here; cmd_open_dm refuses an empty list or more than 8
  // keys.
  open.arg(ArgDef::option("pubkeys", "pubkey", "PUBKEYS", "User pubkey(s) to DM (64-char hex, 1-8)").many());
  family.subcommand(std::move(open));

  args::CommandDef add;
  add.name = "add-member";
  add.about = "Add a member to an existing DM conversation";
  add.arg(ArgDef::option("channel", "channel", "CHANNEL", "DM conversation UUID").req());
  add.arg(ArgDef::option("pubkey", "pubkey", "PUBKEY", "User pubkey to add (64-char hex)").req());
  family.subcommand(std::move(add));

  args::CommandDef hide;
  hide.name = "hide";
  hide.about = "Hide a DM conversation from your DM list";
  hide.arg(ArgDef::option("channel", "channel", "CHANNEL", "DM conversation UUID").req());
  family.subcommand(std::move(hide));
}

std::expected<DmsCmd, CliError> DmsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw dms' requires a subcommand"));
  if (sub == "list") return DmsCmd{List{parsed_number<std::uint32_t>(*m, "limit")}};
  if (sub == "open") return DmsCmd{Open{m->values("pubkeys")}};
  // Both options are required in define, so the empty fallbacks merely turn the optionals into
  // plain strings.
  if (sub == "add-member") return DmsCmd{AddMember{m->value("channel").value_or(""), m->value("pubkey").value_or("")}};
  if (sub == "hide") return DmsCmd{Hide{m->value("channel").value_or("")}};
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
}

namespace commands::dms {
namespace {

using nlohmann::json;

constexpr std::uint16_t kDmListingKind = 41001;
constexpr std::uint16_t kDmOpenKind = 41010;
constexpr std::uint16_t kDmHideKind = 41012;

// Signs and submits one event. Without `response_out`, finish_write settles the outcome. With it,
// the raw answer is handed over and success means only that the relay replied: the caller must
// still check whether the event was accepted.
std::expected<void, CliError> publish(TwClient& client, const tw_sdk::EventTemplate& event,
                                      std::string* response_out = nullptr) {
  auto signed_event = client.sign_event(event);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto response = client.submit_event(*signed_event);
  if (!response) return std::unexpected(response.error());
  if (response_out) {
    *response_out = std::move(*response);
    return {};
  }
  return finish_write(*response);
}

}  // namespace

// Tolerates malformed records: a missing or unusable created_at becomes 0 and missing tags give an
// empty participants array, so one odd record does not stop the listing.
json conversation_row(const json& record) {
  json row = json::object();
  json created = 0;
  if (record.is_object() && record.contains("created_at")) {
    const auto& c = record["created_at"];
    // The JSON library keeps signed and unsigned integers apart, so a non-negative signed value is
    // let through as well. -5 and 1.5 both leave the default 0.
    if (c.is_number_unsigned() || (c.is_number_integer() && c.get<std::int64_t>() >= 0)) created = c;
  }
  row["created_at"] = created;
  row["dm_id"] = extract_d_tag(record);
  // Takes the second item of each "p" tag, in tag order and with repeats kept. A bare ["p"] is
  // skipped.
  json participants = json::array();
  if (record.is_object() && record.contains("tags") && record["tags"].is_array())
    for (const auto& t : record["tags"])
      if (t.is_array() && t.size() >= 2 && t[0] == "p" && t[1].is_string()) participants.push_back(t[1]);
  row["participants"] = std::move(participants);
  return row;
}

std::string dm_id_from_response(std::string_view response, std::string fallback) {
  if (auto id = extract_relay_response_field(response, "channel_id")) return *id;
  return fallback;
}

Result cmd_list_dms(TwClient& client, std::optional<std::uint32_t> limit) {
  // The inner braces build one-element arrays. The limit is capped at 200 and defaults to 50: 500
  // is sent as 200, 20 stays 20.
  const json filter = {{"#p", {client.pubkey_hex()}},
                       {"kinds", {kDmListingKind}},
                       {"limit", limit ? std::min<std::uint32_t>(*limit, 200) : 50}};
  bool cut = false;
  auto body = client.query_multi_whole(std::span<const json>(&filter, 1), &cut);
  if (!body) return std::unexpected(body.error());
  auto records = parse_relay_events(*body);
  if (!records) return std::unexpected(records.error());
  json rows = json::array();
  for (const auto& r : *records) rows.push_back(conversation_row(r));
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  std::cout << rows.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  // Passes the limit actually sent, so after `--limit 500` the figure is 200.
  note_list_cut(cut, filter["limit"].get<std::uint32_t>());
  return {};
}

Result cmd_open_dm(TwClient& client, const std::vector<std::string>& pubkeys) {
  // Counts keys as given, before any canonical form is made, so a key named twice counts twice and
  // gets two "p" tags.
  if (pubkeys.empty() || pubkeys.size() > 8) return std::unexpected(CliError::user("--pubkey: must provide 1-8 pubkeys"));
  tw_sdk::EventTemplate event;
  event.kind = kDmOpenKind;
  for (const auto& key : pubkeys) {
    auto canonical = validate::canonical_hex64(key);
    if (!canonical) return std::unexpected(canonical.error());
    event.tags.push_back({"p", *canonical});
  }
  // A fresh id on every run, so opening the same conversation twice sends different "d" tags. It
  // also serves as the printed dm_id when the answer names no channel.
  const std::string local_id = platform::uuid::new_v4_string();
  event.tags.push_back({"d", local_id});
  std::string response;
  // Success here only means an answer arrived; acceptance is decided at the end.
  if (auto sent = publish(client, event, &response); !sent) return std::unexpected(sent.error());

  // The relay's answer with the conversation id. A 2xx object that does not
  // say whether the event was accepted counts as accepted; one that says
  // "accepted": false (or anything but true), or an answer that is no JSON
  // object, is a refusal.
  // Read as check_write_accepted reads it, so what is printed and the outcome agree.
  auto answer = platform::json::parse(response);
  // Must be worked out before the next line moves the parsed answer away.
  const bool silent = answer && answer->is_object() && !answer->contains("accepted");
  // The answer is printed before the outcome is known, so a refusal shows up on standard output
  // too. For example, {"message":"ok"} prints as that object plus the local dm_id and
  // "accepted":true, and the command succeeds. An answer that is no object prints dm_id alone and
  // then fails the final check.
  json printed = answer && answer->is_object() ? std::move(*answer) : json::object();
  printed["dm_id"] = dm_id_from_response(response, local_id);
  if (silent) printed["accepted"] = true;
  std::cout << printed.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  if (silent) return {};
  return check_write_accepted(response);
}

Result cmd_add_member(TwClient& client, const DmsCmd::AddMember& args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) return std::unexpected(channel.error());
  // Both arguments are checked before the event is built, so a bad one is reported without
  // contacting the relay.
  if (auto ok = validate::validate_hex64(args.pubkey); !ok) return std::unexpected(ok.error());
  auto built = tw_sdk::builders::build_dm_add_member(*channel, args.pubkey);
  if (!built) return std::unexpected(validate::sdk_err(built.error()));
  return publish(client, *built);
}

// The channel tag is all this command sets besides the kind; the conversation is identified by
// that tag alone.
Result cmd_hide_dm(TwClient& client, const DmsCmd::Hide& args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) return std::unexpected(channel.error());
  tw_sdk::EventTemplate event;
  event.kind = kDmHideKind;
  event.tags.push_back(tw_sdk::builders::channel_tag(*channel));
  return publish(client, event);
}

Result dispatch(DmsCmd cmd, TwClient& client) {
  // One overload per alternative, with no catch-all: a subcommand added to the variant will not
  // compile until it is handled here.
  struct Run {
    TwClient& c;
    Result operator()(const DmsCmd::List& a) { return cmd_list_dms(c, a.limit); }
    Result operator()(const DmsCmd::Open& a) { return cmd_open_dm(c, a.pubkeys); }
    Result operator()(const DmsCmd::AddMember& a) { return cmd_add_member(c, a); }
    Result operator()(const DmsCmd::Hide& a) { return cmd_hide_dm(c, a); }
  };
  return std::visit(Run{client}, cmd.cmd);
}

}  // namespace commands::dms
}  // namespace tw_cli
