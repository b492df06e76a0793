// `tw messages`: the command line of the family and its dispatcher.
#include "platform/uuid.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/messages.hpp"

namespace tw_cli {
namespace commands::messages {

// Hands a parsed command to the handler for the alternative its variant holds. define() declares
// the command line, from_matches() turns its matches into one parameter struct, and std::visit
// here picks the overload for that struct's type. A new alternative in MessagesCmd without a
// matching operator() does not compile. The output format goes only to get, thread and search; the
// write handlers take just the client and their parameters.
Result dispatch(MessagesCmd cmd, TwClient& client, const OutputFormat& format) {
  struct Run {
    TwClient& c;
    OutputFormat f;
    Result operator()(const SendMessageParams& p) { return cmd_send_message(c, p); }
    Result operator()(const SendDiffParams& p) { return cmd_send_diff_message(c, p); }
    Result operator()(const EditParams& p) { return cmd_edit_message(c, p); }
    Result operator()(const DeleteParams& p) { return cmd_delete_message(c, p); }
    Result operator()(const GetParams& p) { return cmd_get_messages(c, p, f); }
    Result operator()(const ThreadParams& p) { return cmd_get_thread(c, p, f); }
    Result operator()(const SearchParams& p) { return cmd_search(c, p, f); }
    Result operator()(const VoteParams& p) { return cmd_vote_on_post(c, p); }
  };
  // Run keeps a reference to the client, and each handler gets a reference into cmd. Both outlive
  // the call because cmd is owned by this function, so a handler must not keep its parameters
  // after it returns.
  return std::visit(Run{client, format}, cmd.command);
}

}  // namespace commands::messages

namespace {

using args::ArgDef;
using args::CommandDef;

constexpr const char* kLimitHelp = "Maximum number of results to return";
constexpr const char* kReplyToHelp = "Event ID to reply to (creates a thread)";

// The result reads the other way round from most optionals: a text means the value is refused, and
// nullopt means it is accepted. That is the shape checked() takes for --action-id.
std::optional<std::string> check_uuid(std::string_view value) {
  auto u = platform::uuid::Uuid::parse(value);
  if (!u) return u.error().message();
  return std::nullopt;
}

// Starts a subcommand that the caller fills with arg() before moving it into the family. An
// argument added to the local variable after that move would not reach the registered command.
CommandDef sub(std::string name, std::string about, std::string after_help = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.after_help = std::move(after_help);
  return c;
}

// Shared by get, thread and search, so all three use the id "limit" that from_matches reads. The
// check goes with the std::uint32_t read there. Defaults and caps are not declared here: each
// handler applies its own.
ArgDef limit_option() { return ArgDef::option("limit", "limit", "LIMIT", kLimitHelp).checked(args::check_u32); }

}  // namespace

// The first string of each argument is the id from_matches looks up, the second is the long option
// as typed: id "reply_to" belongs to --reply-to. The compiler does not tie the ids here to the
// lookups there, so rename both together.
void MessagesCmd::define(CommandDef& family) {
  CommandDef send = sub("send", "Send a message to a channel",
                        "Examples:\n"
                        "  tw messages send --channel <UUID> --content \"hello\"\n"
                        "  tw messages send --channel <UUID> --content \"@reviewer check this\"\n"
                        "  echo \"hello from stdin\" | tw messages send --channel <UUID> --content -");
  // req() marks the arguments that from_matches reads through its text() helper, which turns an
  // absent value into an empty string. Without it, a missing channel would arrive at the handler
  // as "".
  send.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID (from 'tw channels list')").req());
  send.arg(ArgDef::option("content", "content", "CONTENT",
                          "Message text — supports @mentions and markdown. Use '-' to read from stdin")
               .req());
  // The check must keep the same width as the std::uint16_t that from_matches reads and
  // SendMessageParams stores; change all of them together.
  send.arg(ArgDef::option("kind", "kind", "KIND", "Nostr event kind (default: channel default)").checked(args::check_u16));
  send.arg(ArgDef::option("reply_to", "reply-to", "REPLY_TO", kReplyToHelp));
  send.arg(ArgDef::flag("broadcast", "broadcast", "Also publish to the Nostr network"));
  // Id and option differ here: the user repeats --file, while from_matches collects the list under
  // "files". The same holds for --mention and "mentions" below.
  send.arg(ArgDef::option("files", "file", "FILES", "Attach file(s) — uploads and includes as imeta tags").many());
  send.arg(ArgDef::option("mentions", "mention", "MENTIONS",
                          "Pubkey to mention (hex or npub; repeatable). Supplying any explicit identity permits "
                          "unresolved or ambiguous @Name text as presentation-only; uniquely resolved member names "
                          "still notify")
               .many());
  family.subcommand(std::move(send));

  CommandDef diff = sub("send-diff", "Send a code diff / patch to a channel");
  diff.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID").req());
  diff.arg(ArgDef::option("diff", "diff", "DIFF", "Diff/patch content (use '-' to read from stdin)").req());
  diff.arg(ArgDef::option("repo", "repo", "REPO", "Repository URL (e.g. https://github.com/org/repo)").req());
  diff.arg(ArgDef::option("commit", "commit", "COMMIT", "Commit SHA").req());
  diff.arg(ArgDef::option("file", "file", "FILE", "Single file path within the repo"));
  diff.arg(ArgDef::option("parent_commit", "parent-commit", "PARENT_COMMIT", "Parent commit SHA for three-way diff context"));
  diff.arg(ArgDef::option("source_branch", "source-branch", "SOURCE_BRANCH", "Source branch name"));
  diff.arg(ArgDef::option("target_branch", "target-branch", "TARGET_BRANCH", "Target branch name"));
  diff.arg(ArgDef::option("pr", "pr", "PR", "Pull request number").checked(args::check_u32));
  diff.arg(ArgDef::option("lang", "lang", "LANG", "Language hint (auto-detected from file extension if omitted)"));
  diff.arg(ArgDef::option("description", "description", "DESCRIPTION", "Human-readable description of the change"));
  diff.arg(ArgDef::option("reply_to", "reply-to", "REPLY_TO", kReplyToHelp));
  family.subcommand(std::move(diff));

  CommandDef edit = sub("edit", "Edit a previously sent message");
  edit.arg(ArgDef::option("event", "event", "EVENT", "Event ID of the message to edit (64-char hex)").req());
  edit.arg(ArgDef::option("content", "content", "CONTENT", "New message content").req());
  family.subcommand(std::move(edit));

  CommandDef del = sub("delete", "Delete a message by event ID");
  del.arg(ArgDef::option("event", "event", "EVENT", "Event ID to delete (64-char hex)").req());
  // check_uuid lets a malformed id fail while the command line is being read, next to the option
  // it belongs to. from_matches still parses the text again, because it needs the Uuid value
  // itself.
  del.arg(ArgDef::option("action_id", "action-id", "ACTION_ID",
                         "Optional moderation audit action UUID for the public tombstone")
              .checked(check_uuid));
  del.arg(ArgDef::option("reason_code", "reason-code", "REASON_CODE",
                         "Optional machine-readable public reason code for the tombstone"));
  del.arg(ArgDef::option("public_reason", "public-reason", "PUBLIC_REASON",
                         "Optional human-readable public reason for the tombstone"));
  family.subcommand(std::move(del));

  CommandDef get = sub("get", "Retrieve messages from a channel",
                       "Examples:\n"
                       "  tw messages get --channel <UUID>\n"
                       "  tw messages get --channel <UUID> --limit 50 --kinds 1,1984");
  get.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID").req());
  get.arg(limit_option());
  // A negative timestamp such as -5 starts with a hyphen and could be taken for another option;
  // hyphen_values() lets it through as a value. The --since options need it for the same reason.
  get.arg(ArgDef::option("before", "before", "BEFORE", "Unix timestamp — return messages before this time")
              .checked(args::check_i64)
              .hyphen_values());
  get.arg(ArgDef::option("since", "since", "SINCE", "Unix timestamp — return messages after this time")
              .checked(args::check_i64)
              .hyphen_values());
  // No check is attached, because parse_kinds skips pieces that are not numbers. With "abc"
  // nothing is left and get keeps its default kinds.
  get.arg(ArgDef::option("kinds", "kinds", "KINDS", "Comma-separated event kinds to filter (e.g. 1,1984)"));
  family.subcommand(std::move(get));

  CommandDef thread = sub("thread", "Get the containing thread for a message or Tarnwick message link",
                          "Examples:\n"
                          "  tw messages thread --channel <UUID> --event <EVENT_ID>\n"
                          "  tw messages thread --link "
                          "'tarnwick://message?channel=<UUID>&id=<EVENT_ID>&thread=<ROOT_ID>'");
  // The rules on these three options leave two accepted forms: --link alone, or --channel together
  // with --event. Giving only --channel fails because --event is then required as well.
  thread.arg(ArgDef::option("channel", "channel", "CHANNEL", "Channel UUID; required unless --link is supplied")
                 .required_unless_present("link")
                 .conflicts_with("link"));
  thread.arg(ArgDef::option("event", "event", "EVENT",
                            "Message event ID (64-char hex); required unless --link is supplied")
                 .required_unless_present("link")
                 .conflicts_with("link"));
  thread.arg(ArgDef::option("link", "link", "LINK",
                            "Canonical tarnwick://message deep link; uses the configured relay and identity")
                 .conflicts_with("channel")
                 .conflicts_with("event"));
  thread.arg(limit_option());
  thread.arg(ArgDef::option("depth_limit", "depth-limit", "DEPTH_LIMIT", "Maximum reply nesting depth to include")
                 .checked(args::check_u32));
  family.subcommand(std::move(thread));

  CommandDef search = sub("search", "Full-text search across messages",
                          "Examples:\n"
                          "  tw messages search --query checkout\n"
                          "  tw messages search --author npub1... --since 1783497600\n"
                          "  tw messages search --author \"Ada Lovelace\" --query checkout --limit 20");
  // Neither --query nor --author is marked as required, since one of them is enough. cmd_search
  // enforces that at least one is present.
  search.arg(ArgDef::option("query", "query", "QUERY", "Search query string (optional when --author is given)"));
  search.arg(ArgDef::option("author", "author", "AUTHOR", "Filter by author: 64-char hex pubkey, npub, or display name"));
  search.arg(ArgDef::option("since", "since", "SINCE", "Unix timestamp — return messages after this time")
                 .checked(args::check_i64)
                 .hyphen_values());
  search.arg(limit_option());
  family.subcommand(std::move(search));

  CommandDef vote = sub("vote", "Upvote or downvote a forum post");
  vote.arg(ArgDef::option("event", "event", "EVENT", "Event ID of the post to vote on (64-char hex)").req());
  // The direction has no check here, so any text is passed on to cmd_vote_on_post as typed.
  vote.arg(ArgDef::option("direction", "direction", "DIRECTION", "Vote direction: \"up\" or \"down\"").req());
  family.subcommand(std::move(vote));
}

// Picks the parameter struct by subcommand name and fills it from the matches. The names and ids
// must be those used in define(). The result holds its own strings and numbers, and dispatch()
// later selects the handler from the struct's type alone.
std::expected<MessagesCmd, CliError> MessagesCmd::from_matches(const args::Matches& family) {
  using namespace commands::messages;
  const args::Matches* m = family.subcommand();
  const std::string& name = family.subcommand_name();
  // Without a subcommand m is null, so this test has to come before the first use of m, including
  // the one inside the text() helper below.
  if (!m) return std::unexpected(CliError::user("error: 'tw messages' requires a subcommand"));
  // Meant for required arguments only. Optional ones are read with m->value(), which keeps "not
  // given" apart from an empty text.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  if (name == "send") {
    SendMessageParams p;
    p.channel = text("channel");
    p.content = text("content");
    p.files = m->values("files");
    p.mentions = m->values("mentions");
    p.reply_to = m->value("reply_to");
    p.kind = parsed_number<std::uint16_t>(*m, "kind");
    p.broadcast = m->flag("broadcast");
    return MessagesCmd{std::move(p)};
  }
  if (name == "send-diff") {
    SendDiffParams p;
    p.channel = text("channel");
    p.diff = text("diff");
    p.repo = text("repo");
    p.commit = text("commit");
    p.file = m->value("file");
    p.parent_commit = m->value("parent_commit");
    p.source_branch = m->value("source_branch");
    p.target_branch = m->value("target_branch");
    p.pr = parsed_number<std::uint32_t>(*m, "pr");
    p.lang = m->value("lang");
    p.description = m->value("description");
    p.reply_to = m->value("reply_to");
    return MessagesCmd{std::move(p)};
  }
  // The fields are filled by position, here and in the other braced structs below. Both are
  // strings, so swapping them, or reordering the struct, would still compile and send the id as
  // content.
  if (name == "edit") return MessagesCmd{EditParams{text("event"), text("content")}};
  if (name == "delete") {
    // The action id starts out empty because parsing it can fail; it is set below only when the
    // option was given and its text is a valid UUID.
    DeleteParams p{text("event"), std::nullopt, m->value("reason_code"), m->value("public_reason")};
    if (auto a = m->value("action_id")) {
      auto u = platform::uuid::Uuid::parse(*a);
      if (!u) return std::unexpected(CliError::user("invalid UUID: " + u.error().message()));
      p.action_id = *u;
    }
    return MessagesCmd{std::move(p)};
  }
  // before and since have the same type and are told apart only by position, so this order must
  // follow the field order of GetParams.
  if (name == "get")
    return MessagesCmd{GetParams{text("channel"), parsed_number<std::uint32_t>(*m, "limit"),
                                 parsed_number<std::int64_t>(*m, "before"), parsed_number<std::int64_t>(*m, "since"),
                                 m->value("kinds")}};
  // Channel, event and link all stay optional, because cmd_get_thread decides between its two
  // input forms by which of them are present.
  if (name == "thread")
    return MessagesCmd{ThreadParams{m->value("channel"), m->value("event"), m->value("link"),
                                    parsed_number<std::uint32_t>(*m, "limit"), parsed_number<std::uint32_t>(*m, "depth_limit")}};
  // Query and author remain optional so that cmd_search can test for presence. An explicit --query
  // "" therefore counts as given.
  if (name == "search")
    return MessagesCmd{SearchParams{m->value("query"), m->value("author"), parsed_number<std::int64_t>(*m, "since"),
                                    parsed_number<std::uint32_t>(*m, "limit")}};
  if (name == "vote") return MessagesCmd{VoteParams{text("event"), text("direction")}};
  // Reached when a subcommand has no branch above, for instance one newly added to define() and
  // not yet read here.
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + name + "'"));
}

}  // namespace tw_cli
