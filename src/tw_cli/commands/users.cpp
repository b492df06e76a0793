/*
 * Builds the argument grammar of `tw users`, turns the parsed matches into one UsersCmd
 * alternative and runs it through TwClient. Control goes from define to from_matches to dispatch,
 * which calls the handler for the alternative held. Argument names are plain strings shared by
 * define and from_matches, so both must change together. Setting a profile merges the given fields
 * over the stored record, presence goes out as an ephemeral event, and status is signed as a
 * replacement of the earlier one. A failing step returns its CliError at once, so nothing later in
 * that command runs.
 */
#include "tw_cli/commands/users.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_core/builders_channel.hpp"

namespace tw_cli {

// The switch has no default, so a compiler can warn when an enumerator is added without a word
// here. The return after it covers a value outside the enumerators, which a cast could produce.
std::string_view presence_word(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Online: return "online";
    case PresenceStatus::Away: return "away";
    case PresenceStatus::Offline: return "offline";
  }
  return "online";
}

// Each subcommand is built in full and then moved into the family, so its arguments must be added
// before the subcommand call. The names given here are the keys from_matches reads.
void UsersCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  args::CommandDef get;
  get.name = "get";
  get.about = "Look up user profiles by pubkey or name";
  get.arg(ArgDef::option("pubkey", "pubkey", "PUBKEYS",
                         "User pubkey (64 hex chars); may be repeated. Without one: your own profile")
              .many());
  get.arg(ArgDef::option("name", "name", "NAME", "Search by display name (case-insensitive substring match)")
              .hyphen_values());
  get.arg(ArgDef::option("owner", "owner", "OWNER",
                         "Scope an exact-name agent lookup to its owner: `me`, a hex pubkey, or an npub")
              .requires_arg("name"));
  family.subcommand(std::move(get));

  args::CommandDef profile;
  profile.name = "set-profile";
  profile.about = "Update the current identity's profile";
  profile.arg(ArgDef::option("name", "name", "NAME", "Display name").hyphen_values());
  profile.arg(ArgDef::option("avatar", "avatar", "AVATAR", "Avatar URL"));
  profile.arg(ArgDef::option("about", "about", "ABOUT", "Bio / about text").hyphen_values());
  profile.arg(ArgDef::option("nip05", "nip05", "NIP05", "NIP-05 identifier"));
  family.subcommand(std::move(profile));

  args::CommandDef presence;
  presence.name = "presence";
  presence.about = "Get presence status for users";
  // One required string holds the whole list; cmd_get_presence does the splitting and the key
  // checks.
  presence.arg(ArgDef::option("pubkeys", "pubkeys", "PUBKEYS", "Comma-separated pubkeys (64 hex chars each)").req());
  family.subcommand(std::move(presence));

  args::CommandDef set_presence;
  set_presence.name = "set-presence";
  set_presence.about = "Set your presence status (online, away, offline)";
  set_presence.arg(ArgDef::option("status", "status", "STATUS", "Presence status")
                       .req()
                       .values({{"online", ""}, {"away", ""}, {"offline", ""}}));
  family.subcommand(std::move(set_presence));

  args::CommandDef status;
  status.name = "set-status";
  status.about = "Set your user status (NIP-38 kind 30315): the status line on your profile";
  // Text may be left out just when --clear is given, and --clear in turn excludes text and emoji,
  // so a parsed set-status either clears or carries text.
  status.arg(ArgDef::option("text", "text", "TEXT", "Status text").required_unless_present("clear").hyphen_values());
  status.arg(ArgDef::option("emoji", "emoji", "EMOJI", "Emoji shown before the status text"));
  status.arg(ArgDef::flag("clear", "clear", "Remove your status entirely").conflicts_with("text").conflicts_with("emoji"));
  family.subcommand(std::move(status));
}

// The pointer is tested before it is used, so a bare `tw users` gives a user error. A subcommand
// added to define also needs a branch here, else it ends in the unrecognized error.
std::expected<UsersCmd, CliError> UsersCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw users' requires a subcommand"));
  UsersCmd out;
  if (sub == "get") {
    out.cmd = Get{m->values("pubkey"), m->value("name"), m->value("owner")};
  } else if (sub == "set-profile") {
    out.cmd = SetProfile{m->value("name"), m->value("avatar"), m->value("about"), m->value("nip05")};
  } else if (sub == "presence") {
    out.cmd = Presence{m->value("pubkeys").value_or("")};
  } else if (sub == "set-presence") {
    auto v = m->value("status").value_or("");
    // Words other than away and offline become Online; the value list in define limits what gets
    // here to the three words.
    out.cmd = SetPresence{v == "away" ? PresenceStatus::Away
                                      : v == "offline" ? PresenceStatus::Offline : PresenceStatus::Online};
  } else if (sub == "set-status") {
    out.cmd = SetStatus{m->value("text"), m->value("emoji"), m->flag("clear")};
  } else {
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
  }
  return out;
}

namespace commands::users {
namespace {

constexpr std::string_view kProfileConflict = "profile changed concurrently; retry";
constexpr std::string_view kStatusConflict = "status changed concurrently; retry";

void print_line(const std::string& text) { std::cout << text << '\n' << std::flush; }

// Gives nothing when obj is not an object, the key is missing or the value is not a string. A JSON
// null therefore counts as absent, and callers can chain fallbacks on the result.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::string presence_subject(const nlohmann::json& event) {
  if (event.is_object()) {
    auto tags = event.find("tags");
    if (tags != event.end() && tags->is_array()) {
      for (const auto& t : *tags) {
        // The size test comes before the indexing, so short tags are passed over:
        // [["p"],["p","ab"]] yields "ab". With no usable tag and no string pubkey the result is an
        // empty string.
        if (t.is_array() && t.size() >= 2 && t[0].is_string() && t[0].get<std::string>() == "p" && t[1].is_string())
          return t[1].get<std::string>();
      }
    }
  }
  return string_member(event, "pubkey").value_or("");
}

// An empty string counts as a given field, since the test is on presence and not on content. The
// check comes before any query, so a call without fields sends nothing.
Result cmd_set_profile(TwClient& client, const UsersCmd::SetProfile& fields) {
  if (!fields.name && !fields.avatar && !fields.about && !fields.nip05)
    return std::unexpected(CliError::user("at least one field required (--name, --avatar, --about, --nip05)"));
  // The fields not given are carried from the profile read; the write stands
  // only when it replaced that profile, else another write came between.
  tw_cli::client::RecordWrite write;
  write.lost = std::string(kProfileConflict);
  // Each call of build reads the profile afresh, so the merge rests on the version found at that
  // moment. The captures are references, which holds because write_record_standing is called
  // before this function returns.
  write.build = [&]() -> std::expected<tw_cli::client::NextVersion, CliError> {
    nlohmann::json filter = {{"authors", {client.pubkey_hex()}}, {"kinds", {0}}, {"limit", 1}};
    std::vector<nlohmann::json> filters{filter};
    auto answer = client.query_multi(filters);
    if (!answer) return std::unexpected(answer.error());
    auto parsed = platform::json::parse(*answer);
    if (!parsed) return std::unexpected(CliError::other("failed to parse profile query: " + parsed.error().message()));

    nlohmann::json current = nlohmann::json::object();
    // The time of the profile that was read, handed back with the new event so that the write can
    // be tied to that version. It stays empty when there is no stored event or created_at is not
    // an unsigned number.
    std::optional<std::uint64_t> current_at;
    if (parsed->is_array() && !parsed->empty()) {
      const nlohmann::json& stored = (*parsed)[0];
      if (stored.is_object()) {
        auto at = stored.find("created_at");
        if (at != stored.end() && at->is_number_unsigned()) current_at = at->get<std::uint64_t>();
      }
      // Content that is missing, does not parse or is not an object leaves current as the empty
      // object, and the new profile then holds just the given fields.
      std::string content = string_member(stored, "content").value_or("{}");
      auto c = platform::json::parse(content);
      if (c && c->is_object()) current = std::move(*c);
    }
    auto cur = [&](const char* key) { return string_member(current, key); };
    // The given name wins, then the stored display_name, then the stored name. With {"name":"ann"}
    // stored and just --about given, display becomes "ann" and is written as display_name too,
    // while name stays as it was.
    std::optional<std::string> display = fields.name ? fields.name : cur("display_name") ? cur("display_name") : cur("name");
    std::optional<std::string> picture = fields.avatar ? fields.avatar : cur("picture");
    std::optional<std::string> about = fields.about ? fields.about : cur("about");
    std::optional<std::string> nip05 = fields.nip05 ? fields.nip05 : cur("nip05");

    // The views point into the optionals above, which must outlive the build_profile call.
    auto opt = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    // The builder supplies the event and rejects fields it does not accept; its content is
    // replaced below by the merged object.
    auto event = tw_sdk::builders::build_profile(opt(display), std::nullopt, opt(picture), opt(about), opt(nip05));
    if (!event) return std::unexpected(CliError::other("build_profile failed: " + event.error().message()));
    // Members this command does not manage (name, website, lud16, ...) are kept.
    if (display) current["display_name"] = *display;
    // A field that is neither given nor stored adds no key, so no empty or null member appears in
    // the profile.
    if (picture) current["picture"] = *picture;
    if (about) current["about"] = *about;
    if (nip05) current["nip05"] = *nip05;
    event->content = current.dump();
    // The size is tested on the merged text, because the members carried over can make it longer
    // than what the builder saw.
    if (event->content.size() > validate::kMaxContentBytes)
      return std::unexpected(CliError::other("build_profile failed: content exceeds maximum size of 65536 bytes (got " +
                                             std::to_string(event->content.size()) + ")"));
    return tw_cli::client::NextVersion{std::move(*event), current_at};
  };
  auto stood = tw_cli::client::write_record_standing(client, write);
  if (!stood) return std::unexpected(stood.error());
  print_line(normalize_write_response(stood->answer));
  return {};
}

// Blank pieces are skipped, so "a, ,b" asks for two keys, while one malformed key ends the command
// before any query. Repeated keys are kept and counted in the limit.
Result cmd_get_presence(TwClient& client, const std::string& pubkeys) {
  std::vector<std::string> authors;
  std::string_view rest = pubkeys;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma the count is npos, and substr then takes the whole remainder, which is how
    // the last piece is read.
    std::string_view piece = platform::utf8::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      auto hex = validate::canonical_hex64(piece);
      if (!hex) return std::unexpected(hex.error());
      authors.push_back(std::move(*hex));
    }
    // This must stand before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The limit equals the number of keys, as one record is expected for each.
  nlohmann::json filter = {{"authors", authors}, {"kinds", {40902}}, {"limit", authors.size()}};
  std::vector<nlohmann::json> filters{filter};
  // One record per key; more keys than a relay sends in one answer are read page by page.
  auto answer = authors.empty() ? client.query_multi(filters) : client.query_multi_whole(filters);
  if (!answer) return std::unexpected(answer.error());
  auto events = parse_relay_events(*answer);
  if (!events) return std::unexpected(events.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& e : *events) {
    nlohmann::json row = nlohmann::json::object();
    row["pubkey"] = presence_subject(e);
    row["status"] = string_member(e, "content").value_or("");
    auto ts = e.find("created_at");
    std::uint64_t updated = 0;
    if (ts != e.end() && ts->is_number_unsigned()) updated = ts->get<std::uint64_t>();
    // A JSON integer may be held as signed even when it is not negative, so that form is accepted
    // as well. A missing, negative or fractional created_at leaves updated at 0.
    if (ts != e.end() && ts->is_number_integer() && !ts->is_number_unsigned() && ts->get<std::int64_t>() >= 0)
      updated = static_cast<std::uint64_t>(ts->get<std::int64_t>());
    row["updated_at"] = updated;
    rows.push_back(std::move(row));
  }
  print_line(rows.dump());
  return {};
}

// Signs with sign_event and publishes on the ephemeral path, so unlike set-status it has no
// conflict message to report.
Result cmd_set_presence(TwClient& client, std::string_view status) {
  auto event = tw_sdk::builders::build_presence_update(status);
  if (!event) return std::unexpected(validate::sdk_err(event.error()));
  auto signed_event = client.sign_event(*event);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.publish_ephemeral_event(*signed_event);
  if (!answer) return std::unexpected(answer.error());
  return finish_write(*answer);
}

// The last branch takes whatever alternative is not named above it, which is SetStatus. A new
// alternative needs its own branch before it.
Result dispatch(UsersCmd cmd, TwClient& client, const OutputFormat& format) {
  return std::visit(
      [&](auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, UsersCmd::Get>) {
          return cmd_get_users(client, c.pubkeys, c.name, c.owner, format);
        } else if constexpr (std::is_same_v<T, UsersCmd::SetProfile>) {
          return cmd_set_profile(client, c);
        } else if constexpr (std::is_same_v<T, UsersCmd::Presence>) {
          return cmd_get_presence(client, c.pubkeys);
        } else if constexpr (std::is_same_v<T, UsersCmd::SetPresence>) {
          return cmd_set_presence(client, presence_word(c.status));
        } else {
          // Clearing publishes a status with empty text and no emoji through the same path as
          // setting one; it is not a deletion.
          std::string text = c.clear ? std::string() : c.text.value_or("");
          std::optional<std::string_view> emoji;
          // The view refers to the string inside cmd, which dispatch owns by value until it
          // returns.
          if (!c.clear && c.emoji) emoji = *c.emoji;
          auto event = tw_sdk::builders::build_user_status(text, emoji);
          if (!event) return std::unexpected(validate::sdk_err(event.error()));
          // Status is a replaceable record, so it is signed through sign_replacing, and a write
          // that loses to another is reported with kStatusConflict.
          auto signed_event = tw_cli::client::sign_replacing(client, *event);
          if (!signed_event) return std::unexpected(signed_event.error());
          auto submitted = client.submit_event(std::move(*signed_event));
          if (!submitted) return std::unexpected(submitted.error());
          return finish_replaceable_write(*submitted, kStatusConflict);
        }
      },
      cmd.cmd);
}

}  // namespace commands::users
}  // namespace tw_cli
