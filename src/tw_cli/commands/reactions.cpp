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

// The argument ids given here ("event", "emoji", "emoji_url", "limit") are the keys from_matches
// reads back. Renaming one on this side alone makes a text option arrive empty or unset, with no
// compile error.
void ReactionsCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  // A lambda, so that each subcommand gets its own required `--event` with the same wording.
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
  remove.arg(ArgDef::option("emoji_url", "emoji-url", "EMOJI_URL",
                            "Image URL of the custom emoji to remove; without it every image of the shortcode goes"));
  family.subcommand(std::move(remove));

  args::CommandDef get;
  get.name = "get";
  get.about = "List reactions on a message";
  get.arg(event());
  // The check matters to from_matches, which converts the text with std::stoul: that throws on
  // text that is not a number, and the cast after it drops the bits above 32.
  get.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of reactions to read (default 5000)")
              .checked(args::check_u32));
  family.subcommand(std::move(get));
}

// Turns the parsed command line into the one alternative of the command that dispatch later
// visits. The subcommand is looked up by the names set in define, and a missing or unknown one is
// a user error.
std::expected<ReactionsCmd, CliError> ReactionsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw reactions' requires a subcommand"));
  // A missing value becomes an empty string without an error. That is enough for "event" and
  // "emoji", which define marks as required.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  if (sub == "add") return ReactionsCmd{Add{text("event"), text("emoji"), m->value("emoji_url")}};
  if (sub == "remove") return ReactionsCmd{Remove{text("event"), text("emoji"), m->value("emoji_url")}};
  if (sub == "get") {
    std::optional<std::uint32_t> limit;
    // No --limit leaves the optional empty, and cmd_get_reactions then picks its default. Zero is
    // a value of its own and does not mean "no limit given".
    if (auto v = m->value("limit")) limit = static_cast<std::uint32_t>(std::stoul(*v));
    return ReactionsCmd{Get{text("event"), limit}};
  }
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
}

namespace commands::reactions {
namespace {

using nlohmann::json;
using messages::publish;

// Kind 7 is the Nostr reaction event (NIP-25).
constexpr std::uint16_t kReactionKind = 7;
// What `get` reads without a --limit.
constexpr std::uint32_t kDefaultReactionsLimit = 5000;
// Cut off the front of a parse error in cmd_remove_reaction, so that the text does not follow
// "invalid reaction event ID: " with a second prefix.
constexpr std::string_view kInvalidEventId = "invalid event ID: ";

// The event id of `--event`, lower-cased, for filters.
std::expected<std::string, CliError> filter_id(std::string_view event) { return validate::canonical_hex64(event); }

}  // namespace

// Collects the reactors by content. For example "👍" from A, an empty content from B and "+" from C
// give two groups: "+" with B and C (count 2), then "👍" with A (count 1). Inside a group the
// reactors keep the input order. Repeats are not merged, so the count is of reactions, not of
// distinct people.
json group_reactions(const std::vector<json>& reactions) {
  std::map<std::string, std::vector<std::string>> groups;  // byte order of the key
  for (const auto& r : reactions) {
    // An entry without a content, with an empty one, or with one that is not a string keeps this
    // default and counts as a plain "+".
    std::string key = "+";
    std::string reactor;
    if (r.is_object()) {
      if (auto c = r.find("content"); c != r.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
        key = c->get<std::string>();
      if (auto p = r.find("pubkey"); p != r.end() && p->is_string()) reactor = p->get<std::string>();
    }
    // Added even when no pubkey was found, as an empty string, so the counts of all groups add up
    // to the number of entries passed in.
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

namespace {

// The caller's own reactions on the event, whole, however the relay pages them.
std::expected<std::vector<json>, CliError> own_reactions(TwClient& client, const std::string& event) {
  // The conditions of one filter must all hold: reactions, by the caller, that refer to this
  // event. The id has to be in the lower-case form from filter_id, since relays compare hex ids as
  // text.
  const json filter = {{"#e", {event}}, {"authors", {client.pubkey_hex()}}, {"kinds", {kReactionKind}}};
  auto body = client.query_multi_whole(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  auto parsed = platform::json::parse(*body);
  if (!parsed) return std::unexpected(CliError::other("failed to parse reactions query: " + parsed.error().message()));
  // The conversion to a vector throws on a JSON value that is not an array, so this test turns
  // such an answer into an ordinary error.
  if (!parsed->is_array()) return std::unexpected(CliError::other("reactions query response is not an array"));
  return parsed->get<std::vector<json>>();
}

// Which reactions a command means. A custom emoji is known by its shortcode
// and its image: one shortcode may stand for several images, each its own
// reaction.
struct Wanted {
  // For `add` this is the content of the event just built. For `remove` it is the text as typed,
  // so "party" finds ":party:" through the shortcode and not through this field.
  std::string content;                   // the content exactly as stored
  std::optional<std::string> shortcode;  // a custom emoji's, normalised
  std::optional<std::string> image_url;  // only this image of the shortcode
};

// The image URL of a custom emoji reaction's tag for `shortcode`.
std::optional<std::string> emoji_image(const json& reaction, std::string_view shortcode) {
  auto tags = reaction.find("tags");
  if (tags == reaction.end() || !tags->is_array()) return std::nullopt;
  // The tag has the form ["emoji", shortcode, URL]. Size and string types are tested before the
  // elements are read, because the relay's JSON may hold tags of another shape. The first tag for
  // the shortcode decides.
  for (const auto& t : *tags)
    if (t.is_array() && t.size() >= 3 && t[0] == "emoji" && t[1].is_string() && t[2].is_string() &&
        t[1].get_ref<const std::string&>() == shortcode)
      return t[2].get<std::string>();
  return std::nullopt;
}

// Tries the custom form first, then the exact content. With shortcode "party" and no image,
// ":party:" matches whatever its image, and so does a content equal to the typed text. With an
// image given, only ":party:" with that very image matches. Expects an object, which matching_ids
// makes sure of.
bool is_wanted(const json& reaction, const Wanted& wanted) {
  auto c = reaction.find("content");
  if (c == reaction.end() || !c->is_string()) return false;
  const auto& content = c->get_ref<const std::string&>();
  if (wanted.shortcode && content == ":" + *wanted.shortcode + ":") {
    if (!wanted.image_url) return true;
    // A reaction without a usable emoji tag yields an empty optional here, which never equals the
    // URL that is set, so it is left out.
    return emoji_image(reaction, *wanted.shortcode) == wanted.image_url;
  }
  return !wanted.image_url && content == wanted.content;
}

// The ids of the wanted reactions, in the relay's order.
std::vector<std::string> matching_ids(const std::vector<json>& reactions, const Wanted& wanted) {
  std::vector<std::string> ids;
  for (const auto& r : reactions) {
    if (!r.is_object() || !is_wanted(r, wanted)) continue;
    auto id = r.find("id");
    // An id seen before is skipped, so an event the relay returns twice counts once and gets one
    // reference in the deletion.
    if (id != r.end() && id->is_string() && std::find(ids.begin(), ids.end(), id->get<std::string>()) == ids.end())
      ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

// Builds the reaction before looking for an existing one, because the comparison needs the content
// as it would be stored. Nothing is signed or sent by this function itself: it either reports the
// reaction already there or hands the built event to publish.
Result cmd_add_reaction(TwClient& client, const ReactionsCmd::Add& args) {
  if (auto ok = validate::validate_hex64(args.event); !ok) return std::unexpected(ok.error());
  auto id = validate::parse_event_id(args.event);
  if (!id) return std::unexpected(id.error());
  auto built = args.emoji_url ? tw_sdk::builders::build_custom_emoji_reaction(*id, args.emoji, *args.emoji_url)
                              : tw_sdk::builders::build_reaction(*id, args.emoji);
  const char* builder = args.emoji_url ? "build_custom_emoji_reaction" : "build_reaction";
  // A failed build goes to publish with the builder's name, just as a good one does at the end.
  // Returning here also keeps the code below from reading a result that holds no event.
  if (!built) return publish(client, built, builder);
  // One reaction per emoji and person: a second add of the same one adds
  // nothing and answers with the reaction already there.
  auto lookup = filter_id(args.event);
  if (!lookup) return std::unexpected(lookup.error());
  auto mine = own_reactions(client, *lookup);
  if (!mine) return std::unexpected(mine.error());
  // A custom emoji is the same one only with the same image.
  Wanted same{built->content, std::nullopt, std::nullopt};
  if (args.emoji_url) {
    // Takes the colons off the stored form: ":party:" has 7 characters, and the 5 from position 1
    // are "party". This relies on the builder wrapping the shortcode in exactly one colon on each
    // side.
    same.shortcode = built->content.substr(1, built->content.size() - 2);
    same.image_url = *args.emoji_url;
  }
  auto existing = matching_ids(*mine, same);
  if (!existing.empty()) {
    // Shaped like a relay's answer to a write, and the command succeeds, so a script can repeat an
    // add. The replace handler matters because dump throws on invalid UTF-8 by default.
    print_line(json{{"accepted", true}, {"event_id", existing.front()}, {"message", "duplicate: already reacted"}}
                   .dump(-1, ' ', false, json::error_handler_t::replace));
    return {};
  }
  return publish(client, built, builder);
}

// Finds the caller's matching reactions, deletes them with one event, then reads them again to
// confirm. Finding none is an error, so a second remove of the same emoji fails where a second add
// succeeds.
Result cmd_remove_reaction(TwClient& client, std::string_view event, std::string_view emoji,
                           const std::optional<std::string>& emoji_url) {
  if (auto ok = validate::validate_hex64(event); !ok) return std::unexpected(ok.error());
  // The emoji as typed (a plain one), or a custom emoji's shortcode written
  // as `add` takes it ("party", ":party:").
  Wanted wanted{std::string(emoji), std::nullopt, emoji_url};
  // Text that is no valid shortcode is fine for a plain emoji, which is then matched by content
  // alone. With an image URL it is an error, since an image only has meaning for a custom emoji.
  if (auto code = tw_sdk::builders::normalize_custom_emoji_shortcode(emoji)) wanted.shortcode = std::move(*code);
  else if (emoji_url)
    return std::unexpected(CliError::user("invalid custom emoji shortcode: " + code.error().message()));
  auto lookup = filter_id(event);
  if (!lookup) return std::unexpected(lookup.error());
  auto mine = own_reactions(client, *lookup);
  if (!mine) return std::unexpected(mine.error());
  const auto ids = matching_ids(*mine, wanted);
  if (ids.empty())
    return std::unexpected(CliError::other("no reaction with emoji '" + std::string(emoji) +
                                           "' found for your pubkey on event " + std::string(event)));
  // Every reaction of the caller with this emoji goes, in one deletion.
  std::optional<tw_sdk::EventTemplate> deletion;
  // The first id supplies the whole template and the later ones add only their tags, so three
  // reactions give one event with the tags of three. One bad id stops the command before anything
  // is sent.
  for (const auto& text : ids) {
    auto reaction_id = validate::parse_event_id(text);
    if (!reaction_id) {
      std::string reason = reaction_id.error().detail();
      if (reason.starts_with(kInvalidEventId)) reason.erase(0, kInvalidEventId.size());
      return std::unexpected(CliError::other("invalid reaction event ID: " + reason));
    }
    auto built = tw_sdk::builders::build_remove_reaction(*reaction_id);
    if (!built) return std::unexpected(CliError::other("build_remove_reaction failed: " + built.error().message()));
    if (!deletion)
      deletion = std::move(*built);
    else
      deletion->tags.insert(deletion->tags.end(), built->tags.begin(), built->tags.end());
  }
  // The optional holds a template here: the list of ids was not empty, and the loop either filled
  // it or returned.
  auto signed_event = client.sign_event(*deletion);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto response = client.submit_event(*signed_event);
  if (!response) return std::unexpected(response.error());
  // On a refusal the relay's answer is still printed, and the error then decides the outcome of
  // the command.
  if (auto accepted = check_write_accepted(*response); !accepted) {
    print_line(normalize_write_response(*response));
    return accepted;
  }
  // Done only when none is left.
  auto after = own_reactions(client, *lookup);
  if (!after) return std::unexpected(after.error());
  // Uses the same selection as before the deletion, so the two reads are comparable. The answer is
  // printed only after this test passes.
  if (auto left = matching_ids(*after, wanted); !left.empty())
    return std::unexpected(CliError::other("reaction '" + std::string(emoji) + "' is still on event " +
                                           std::string(event) + " after its deletion was accepted (" +
                                           std::to_string(left.size()) + " left)"));
  print_line(normalize_write_response(*response));
  return {};
}

// Reads reactions by anyone, unlike add and remove, which look only at the caller's own. The
// output is one line of JSON from group_reactions.
Result cmd_get_reactions(TwClient& client, std::string_view event, std::optional<std::uint32_t> limit) {
  auto lookup = filter_id(event);
  if (!lookup) return std::unexpected(lookup.error());
  // A relay may have more reactions than anyone reads: the newest up to the
  // limit, and a note when more exist.
  const std::uint32_t bound = limit.value_or(kDefaultReactionsLimit);
  const json filter = {{"#e", {*lookup}}, {"kinds", {kReactionKind}}, {"limit", bound}};
  bool cut = false;
  auto body = client.query_multi_whole(std::span<const json>(&filter, 1), &cut);
  if (!body) return std::unexpected(body.error());
  auto reactions = parse_relay_events(*body);
  if (!reactions) return std::unexpected(reactions.error());
  std::cout << group_reactions(*reactions).dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  // Comes after the JSON has been written and flushed. It gets the same bound that went into the
  // filter, so the note and the query agree.
  note_list_cut(cut, bound);
  return {};
}

// std::visit picks the overload by the alternative held. An alternative added to the command
// without an overload here does not compile.
Result dispatch(ReactionsCmd cmd, TwClient& client) {
  struct Run {
    TwClient& c;
    Result operator()(const ReactionsCmd::Add& a) { return cmd_add_reaction(c, a); }
    Result operator()(const ReactionsCmd::Remove& a) { return cmd_remove_reaction(c, a.event, a.emoji, a.emoji_url); }
    Result operator()(const ReactionsCmd::Get& a) { return cmd_get_reactions(c, a.event, a.limit); }
  };
  return std::visit(Run{client}, cmd.cmd);
}

}  // namespace commands::reactions
}  // namespace tw_cli
