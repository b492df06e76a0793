// The command lines of the channel families and their parsed values.
#include "tw_cli/commands/channel_cmds.hpp"

#include <cstdlib>

namespace tw_cli {
namespace {

using args::ArgDef;
using args::CommandDef;

// The list is built on the first call and shared by reference afterwards. Its words must match
// those from_matches compares with and to_text returns.
const std::vector<args::PossibleValue>& type_values() {
  static const std::vector<args::PossibleValue> v{{"stream", ""}, {"forum", ""}};
  return v;
}
// Shared by list, create and update, so the three accept the same words; visibility_of translates
// them back.
const std::vector<args::PossibleValue>& visibility_values() {
  static const std::vector<args::PossibleValue> v{{"open", ""}, {"private", ""}};
  return v;
}

// Starts a subcommand with its name and help line; the caller adds arguments and then moves it
// into the family. Despite its name it serves all the families below, emoji and upload included.
CommandDef channel_sub(std::string name, std::string about) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// Returned by value, so each subcommand owns its copy. The id "channel" is what the from_matches
// functions read.
ArgDef channel_arg() { return ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID").req(); }

// An absent value becomes an empty string, so this is meant for required arguments. Where absence
// has a meaning of its own, m.value is used directly.
std::string text(const args::Matches& m, std::string_view id) { return m.value(id).value_or(""); }

// The parser has checked the range already.
std::optional<std::uint64_t> number(const args::Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  // There is no error check here: strtoull would read "12x" as 12 and clamp a number that is too
  // large. The result therefore depends on the option having been declared with .checked. Base 10
  // is fixed, so "010" is ten and not octal eight.
  return std::strtoull(v->c_str(), nullptr, 10);
}

// Not given stays nullopt, which lets list go unfiltered and lets create and update tell an
// omitted option from a chosen one. Of the two accepted words only "private" is compared; the
// other one is Open.
std::optional<ChannelVisibility> visibility_of(const args::Matches& m) {
  auto v = m.value("visibility");
  if (!v) return std::nullopt;
  return *v == "private" ? ChannelVisibility::Private : ChannelVisibility::Open;
}

// For "canvas" this gives "error: 'tw canvas' requires a subcommand". All families in this file
// share it, so the wording stays the same.
CliError missing_subcommand(std::string_view family) {
  return CliError::user("error: 'tw " + std::string(family) + "' requires a subcommand");
}
CliError unknown_subcommand(const std::string& name) {
  return CliError::user("error: unrecognized subcommand '" + name + "'");
}

}  // namespace

// The reverse of the mapping in ChannelsCmd::from_matches; as there, everything but Forum counts
// as stream.
std::string_view to_text(ChannelType type) { return type == ChannelType::Forum ? "forum" : "stream"; }
std::string_view to_text(ChannelVisibility visibility) {
  return visibility == ChannelVisibility::Private ? "private" : "open";
}

// ------------------------------------------------------------------ channels

void ChannelsCmd::define(args::CommandDef& family) {
  CommandDef list = channel_sub("list", "List channels visible to the current identity");
  list.arg(ArgDef::option("visibility", "visibility", "VISIBILITY", "Filter by visibility").values(visibility_values()));
  list.arg(ArgDef::flag("member", "member", "Only show channels where the current identity is a member"));
  // No default is set in the parser, so List carries no limit when the option is omitted. The 500
  // appears here only as help text; changing it does not change what from_matches returns.
  list.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of channels to return [default: 500]")
               .checked(args::check_u32));
  list.after_help =
      "Examples:\n"
      "  tw channels list\n"
      "  tw channels list --visibility open";
  family.subcommand(std::move(list));

  CommandDef get = channel_sub("get", "Get details for a single channel");
  get.arg(channel_arg());
  family.subcommand(std::move(get));

  CommandDef search = channel_sub("search", "Search channels by human-readable name");
  search.arg(ArgDef::option("query", "query", "QUERY", "Search query (case-insensitive substring of channel name)").req());
  search.arg(ArgDef::flag("exact", "exact", "Require an exact case-insensitive match instead of substring"));
  search.arg(ArgDef::flag("include_archived", "include-archived", "Include archived channels in results"));
  // Here the default is given to the parser. from_matches repeats 1000 as its own fallback, so the
  // two numbers have to be changed together.
  search.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of channel-metadata events to fetch from the relay")
                 .checked(args::check_u32)
                 .with_default("1000"));
  search.after_help =
      "Examples:\n"
      "  tw channels search --query composer\n"
      "  tw channels search --query tw-chat-composer --exact\n"
      "  tw channels search --query design --include-archived";
  family.subcommand(std::move(search));

  CommandDef create = channel_sub("create", "Create a new channel");
  create.arg(ArgDef::option("name", "name", "NAME", "Channel name").req());
  // The id is channel_type although the option is spelled --type, and from_matches looks it up by
  // the id. With --template the option may be missing, which leaves the type empty in Create; the
  // same holds for the visibility.
  create.arg(ArgDef::option("channel_type", "type", "CHANNEL_TYPE", "Channel type. Required unless --template supplies one")
                 .values(type_values())
                 .required_unless_present("template"));
  create.arg(ArgDef::option("visibility", "visibility", "VISIBILITY",
                            "Channel visibility. Required unless --template supplies one")
                 .values(visibility_values())
                 .required_unless_present("template"));
  create.arg(ArgDef::option("description", "description", "DESCRIPTION", "Channel description"));
  // Checked as 64 bits to match the type number returns, unlike the limits, which are narrowed to
  // 32 bits.
  create.arg(ArgDef::option("ttl", "ttl", "SECONDS",
                            "Make the channel temporary/ephemeral: idle lifetime in seconds. If omitted, the channel is "
                            "permanent. The relay archives it once this many seconds pass without a new message")
                 .checked(args::check_u64));
  create.arg(ArgDef::option("template", "template", "TEMPLATE",
                            "Apply a desktop-local channel template by name (case-insensitive): supplies default "
                            "type/visibility/description/canvas, and resolves its agent roster against the relay to "
                            "add as members"));
  create.arg(ArgDef::option("templates_file", "templates-file", "PATH",
                            "Override the channel-templates.json path (default: the desktop app's prod app-data dir). "
                            "Mainly for the dev store or testing"));
  create.after_help =
      "Examples:\n"
      "  tw channels create --name general --type stream --visibility open\n"
      "  tw channels create --name design --type forum --visibility open --description \"Design discussions\"\n"
      "  tw channels create --name standup --type stream --visibility open --ttl 3600  # ephemeral, archived after 1h idle\n"
      "  tw channels create --name project-x --template \"Tarnwick Team\"  # type/visibility/canvas/roster from the "
      "template; explicit flags override";
  family.subcommand(std::move(create));

  CommandDef update = channel_sub("update", "Update channel name, description, visibility, or ephemeral TTL");
  update.arg(channel_arg());
  // None of the fields to change is required here, and each stays nullopt when omitted. An empty
  // description given on purpose is thus distinct from no description at all.
  update.arg(ArgDef::option("name", "name", "NAME", "New channel name"));
  update.arg(ArgDef::option("description", "description", "DESCRIPTION", "New channel description"));
  update.arg(ArgDef::option("visibility", "visibility", "VISIBILITY", "New channel visibility").values(visibility_values()));
  // The conflict is declared by id, no_ttl, not by the spelling --no-ttl. It leaves three cases
  // for Update: a new lifetime, a request to clear it, or neither.
  update.arg(ArgDef::option("ttl", "ttl", "SECONDS",
                            "Make the channel ephemeral (or change its lifetime): seconds until the relay archives it "
                            "after the last message. Conflicts with --no-ttl")
                 .checked(args::check_u64)
                 .conflicts_with("no_ttl"));
  update.arg(ArgDef::flag("no_ttl", "no-ttl", "Clear an existing TTL, making the channel permanent"));
  update.after_help =
      "Examples:\n"
      "  tw channels update --channel <uuid> --name general\n"
      "  tw channels update --channel <uuid> --visibility open\n"
      "  tw channels update --channel <uuid> --visibility private";
  family.subcommand(std::move(update));

  CommandDef topic = channel_sub("topic", "Set the channel topic");
  topic.arg(channel_arg());
  topic.arg(ArgDef::option("topic", "topic", "TOPIC", "New topic text").req());
  family.subcommand(std::move(topic));

  CommandDef purpose = channel_sub("purpose", "Set the channel purpose");
  purpose.arg(channel_arg());
  purpose.arg(ArgDef::option("purpose", "purpose", "PURPOSE", "New purpose text").req());
  family.subcommand(std::move(purpose));

  // These subcommands take nothing but --channel and so share one loop. The pairs deduce to const
  // char* members, which gives the list a single element type despite literals of different
  // lengths. A name added here still needs its own branch in from_matches, or it ends as an
  // unrecognized subcommand.
  for (auto [name, about] : {std::pair{"join", "Join a channel"}, std::pair{"leave", "Leave a channel"},
                             std::pair{"archive", "Archive a channel"}, std::pair{"unarchive", "Unarchive a channel"},
                             std::pair{"delete", "Delete a channel permanently"},
                             std::pair{"members", "List members of a channel"}}) {
    CommandDef c = channel_sub(name, about);
    c.arg(channel_arg());
    family.subcommand(std::move(c));
  }

  CommandDef add = channel_sub("add-member", "Add a member to a channel");
  add.arg(channel_arg());
  add.arg(ArgDef::option("pubkey", "pubkey", "PUBKEY", "Member identity (64-char hex or npub)").req());
  // The roles are named in the help only and not restricted with .values, so from_matches hands on
  // whatever text was typed, or nullopt when the option is missing.
  add.arg(ArgDef::option("role", "role", "ROLE", "Member role (owner, admin, member, guest, bot)"));
  family.subcommand(std::move(add));

  CommandDef remove = channel_sub("remove-member", "Remove a member from a channel");
  remove.arg(channel_arg());
  remove.arg(ArgDef::option("pubkey", "pubkey", "PUBKEY", "Member identity (64-char hex or npub)").req());
  family.subcommand(std::move(remove));

  // Concerns the caller's own identity, so it is one of the few subcommands here without
  // --channel. The policy is passed on as plain text, without a fixed list of values.
  CommandDef policy = channel_sub("set-add-policy", "Set your channel addition policy");
  policy.arg(ArgDef::option("policy", "policy", "POLICY", "Policy: anyone | owner_only | nobody").req());
  family.subcommand(std::move(policy));
}

// Picks the alternative by subcommand name and copies the values into it. Nothing is resolved at
// this point: keys may still be npub or hex, and a template is only a name.
std::expected<ChannelsCmd, CliError> ChannelsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& s = family.subcommand_name();
  if (!m) return std::unexpected(missing_subcommand("channels"));
  // The Get is a placeholder that gives the variant a value to start from. Every known subcommand
  // overwrites it, and the unknown one returns an error instead of out.
  ChannelsCmd out{Get{}};
  // Read once for all branches. For list, search, create and set-add-policy, which define no such
  // option, the text is not used.
  const std::string channel = text(*m, "channel");
  if (s == "list") {
    std::optional<std::uint32_t> limit;
    // The narrowing keeps the value because the option is declared with check_u32. Dropping that
    // check would let larger numbers wrap, 4294967297 becoming 1.
    if (auto n = number(*m, "limit")) limit = static_cast<std::uint32_t>(*n);
    out.cmd = List{visibility_of(*m), m->flag("member"), limit};
  } else if (s == "get") {
    out.cmd = Get{channel};
  } else if (s == "search") {
    out.cmd = Search{text(*m, "query"), m->flag("exact"), m->flag("include_archived"),
                     static_cast<std::uint32_t>(number(*m, "limit").value_or(1000))};
  } else if (s == "create") {
    std::optional<ChannelType> type;
    // Stays empty when --type was left out, which the parser allows only together with --template.
    if (auto t = m->value("channel_type")) type = *t == "forum" ? ChannelType::Forum : ChannelType::Stream;
    // The fields are filled by position. Description, template and templates file are all optional
    // strings, so exchanging two of them would compile without complaint.
    out.cmd = Create{text(*m, "name"), type, visibility_of(*m), m->value("description"), number(*m, "ttl"),
                     m->value("template"), m->value("templates_file")};
  } else if (s == "update") {
    // ttl and no_ttl are handed over side by side. The parser's conflict rule keeps both from
    // being set, and it is not tested again here.
    out.cmd = Update{channel, m->value("name"), m->value("description"), visibility_of(*m), number(*m, "ttl"),
                     m->flag("no_ttl")};
  } else if (s == "topic") {
    out.cmd = Topic{channel, text(*m, "topic")};
  } else if (s == "purpose") {
    out.cmd = Purpose{channel, text(*m, "purpose")};
  } else if (s == "join") {
    out.cmd = Join{channel};
  } else if (s == "leave") {
    out.cmd = Leave{channel};
  } else if (s == "archive") {
    out.cmd = Archive{channel};
  } else if (s == "unarchive") {
    out.cmd = Unarchive{channel};
  } else if (s == "delete") {
    out.cmd = Delete{channel};
  } else if (s == "members") {
    out.cmd = Members{channel};
  } else if (s == "add-member") {
    out.cmd = AddMember{channel, text(*m, "pubkey"), m->value("role")};
  } else if (s == "remove-member") {
    out.cmd = RemoveMember{channel, text(*m, "pubkey")};
  } else if (s == "set-add-policy") {
    out.cmd = SetAddPolicy{text(*m, "policy")};
  } else {
    // Guards against a subcommand that define offers but this chain does not handle; the
    // placeholder Get would otherwise be run in its place.
    return std::unexpected(unknown_subcommand(s));
  }
  return out;
}

// ------------------------------------------------------------------ canvas

void CanvasCmd::define(args::CommandDef& family) {
  CommandDef get = channel_sub("get", "Get the canvas document for a channel");
  get.arg(channel_arg());
  family.subcommand(std::move(get));
  CommandDef set = channel_sub("set", "Set (replace) the canvas document for a channel");
  set.arg(channel_arg());
  // from_matches keeps a "-" as it stands, so reading stdin is left to the command that receives
  // the Set.
  set.arg(ArgDef::option("content", "content", "CONTENT", "Canvas content (markdown; use '-' to read from stdin)")
              .req()
              .hyphen_values());
  family.subcommand(std::move(set));
}

// Both subcommands need a channel, and set also takes the content. The null test comes first
// because m is dereferenced in each branch.
std::expected<CanvasCmd, CliError> CanvasCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(missing_subcommand("canvas"));
  if (family.subcommand_name() == "get") return CanvasCmd{Get{text(*m, "channel")}};
  if (family.subcommand_name() == "set") return CanvasCmd{Set{text(*m, "channel"), text(*m, "content")}};
  return std::unexpected(unknown_subcommand(family.subcommand_name()));
}

// ------------------------------------------------------------------ emoji

void EmojiCmd::define(args::CommandDef& family) {
  family.subcommand(channel_sub("list", "List the workspace custom emoji palette (union of every member's set)"));
  // set and rm take the same required shortcode; the lambda makes a fresh definition for each, so
  // id and help cannot drift apart.
  auto shortcode = [] {
    return ArgDef::option("shortcode", "shortcode", "SHORTCODE", "Emoji shortcode, without surrounding colons").req();
  };
  CommandDef set = channel_sub("set", "Add or update a custom emoji in your own set");
  set.arg(shortcode());
  set.arg(ArgDef::option("url", "url", "URL", "Image URL for the emoji").req());
  family.subcommand(std::move(set));
  CommandDef rm = channel_sub("rm", "Remove a custom emoji from your own set");
  rm.arg(shortcode());
  family.subcommand(std::move(rm));
  CommandDef exp = channel_sub("export", "Export custom emojis to stdout or a file");
  // The id "file" is used by export and import in opposite directions, as the target of one and
  // the source of the other. Without it they use stdout and stdin.
  exp.arg(ArgDef::option("file", "file", "FILE", "Write JSON to this file path instead of stdout"));
  // Because of the default the parser supplies "own" when the option is omitted, so a plain export
  // covers only the caller's set.
  exp.arg(ArgDef::option("scope", "scope", "SCOPE", "Export your own set (default) or the full workspace palette")
              .values({{"own", ""}, {"workspace", ""}})
              .with_default("own"));
  family.subcommand(std::move(exp));
  CommandDef imp = channel_sub("import", "Import custom emojis from stdin or a file into your own set");
  imp.arg(ArgDef::option("file", "file", "FILE", "Read JSON from this file path instead of stdin"));
  // The two flags are independent: --replace together with --dry-run shows the outcome of a
  // replacement without writing it.
  imp.arg(ArgDef::flag("replace", "replace", "Replace your entire set instead of merging"));
  imp.arg(ArgDef::flag("dry_run", "dry-run", "Print what would be published without writing"));
  family.subcommand(std::move(imp));
}

std::expected<EmojiCmd, CliError> EmojiCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& s = family.subcommand_name();
  if (!m) return std::unexpected(missing_subcommand("emoji"));
  if (s == "list") return EmojiCmd{List{}};
  if (s == "set") return EmojiCmd{Set{text(*m, "shortcode"), text(*m, "url")}};
  if (s == "rm") return EmojiCmd{Rm{text(*m, "shortcode")}};
  // Comparing an optional with a literal is false when the optional is empty, so a missing scope
  // gives Own, just like the parser's default.
  if (s == "export")
    return EmojiCmd{Export{m->value("file"),
                           m->value("scope") == "workspace" ? EmojiExportScope::Workspace : EmojiExportScope::Own}};
  if (s == "import") return EmojiCmd{Import{m->value("file"), m->flag("replace"), m->flag("dry_run")}};
  return std::unexpected(unknown_subcommand(s));
}

// ------------------------------------------------------------------ gifs

void GifsCmd::define(args::CommandDef& family) {
  CommandDef search = channel_sub("search", "Search or browse trending GIFs via the relay's KLIPY proxy");
  search.long_about =
      "Search or browse trending GIFs via the relay's KLIPY proxy.\n\nOmitting --query returns trending GIFs. The "
      "output is a JSON array of GIF objects; paste the `cdn_url` field directly into `tw messages send --content` "
      "to share a GIF.";
  // Not required, because a search without text has a meaning of its own: it returns trending
  // GIFs. from_matches passes an omitted query as nullopt and an empty one as an empty string, and
  // by the help text both ask for the trending list.
  search.arg(ArgDef::option("query", "query", "QUERY", "Search text; omit or leave empty for trending"));
  // No parser default is set, so the choice between $LANG and en_US described in the help is not
  // made here; Search simply carries no locale.
  search.arg(ArgDef::option("locale", "locale", "LOCALE", "BCP 47 locale for provider results (default: $LANG or en_US)"));
  family.subcommand(std::move(search));
  CommandDef share = channel_sub("share", "Report a selected GIF to the provider so it enters your Recents");
  share.long_about =
      "Report a selected GIF to the provider so it enters your Recents.\n\nThe slug is the provider identifier in the "
      "search result objects.";
  share.arg(ArgDef::option("slug", "slug", "SLUG", "Provider GIF slug from a search result").req());
  family.subcommand(std::move(share));
}

// The query and the locale stay optional, while the slug is required and is read as plain text.
std::expected<GifsCmd, CliError> GifsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(missing_subcommand("gifs"));
  if (family.subcommand_name() == "search") return GifsCmd{Search{m->value("query"), m->value("locale")}};
  if (family.subcommand_name() == "share") return GifsCmd{Share{text(*m, "slug")}};
  return std::unexpected(unknown_subcommand(family.subcommand_name()));
}

// ------------------------------------------------------------------ media, upload

void MediaCmd::define(args::CommandDef& family) {
  CommandDef get = channel_sub("get", "Download relay media with Blossom get auth");
  // A positional argument, so it is given without an option name. The text may be a full URL or
  // just a path segment, and Get carries it on undivided.
  get.arg(ArgDef::positional("input", "INPUT", "Relay media URL or sha256[.ext] path segment").req());
  // Also available as -o. An omitted option and "-" both mean stdout according to the help, but
  // from_matches keeps them apart as nullopt and "-", so code that uses Get has to treat the two
  // alike.
  get.arg(ArgDef::option("output", "output", "OUTPUT", "Output path. Omit or use '-' to write raw bytes to stdout")
              .short_flag('o'));
  family.subcommand(std::move(get));
}

std::expected<MediaCmd, CliError> MediaCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(missing_subcommand("media"));
  if (family.subcommand_name() == "get") return MediaCmd{Get{text(*m, "input"), m->value("output")}};
  return std::unexpected(unknown_subcommand(family.subcommand_name()));
}

void UploadCmd::define(args::CommandDef& family) {
  // The word "file" occurs twice, as the subcommand and as its option: tw upload file --file PATH.
  // from_matches tests the first through subcommand_name and reads the second as a value.
  CommandDef file = channel_sub("file", "Upload a file to the relay's Blossom store");
  file.arg(ArgDef::option("file", "file", "FILE", "Path to the file to upload").req());
  family.subcommand(std::move(file));
}

// Only the path is stored; the file is not opened here, so a missing file does not show up during
// parsing.
std::expected<UploadCmd, CliError> UploadCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(missing_subcommand("upload"));
  if (family.subcommand_name() == "file") return UploadCmd{File{text(*m, "file")}};
  return std::unexpected(unknown_subcommand(family.subcommand_name()));
}

}  // namespace tw_cli
