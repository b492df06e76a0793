// `tw notes`: the caller's long-form notes (kind 30023) as a shared
// knowledge base: set (upsert by slug), get (by address or by slug across
// authors), ls, and rm (a deletion by coordinate).
#include "tw_cli/commands/notes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_cli/commands/git_common.hpp"

namespace tw_cli {
namespace {

using args::ArgDef;
using args::CommandDef;

// The id is the key under which from_matches looks a value up, the long name is what the user
// types. The two may differ: id "clear_tags" belongs to `--clear-tags`, id "tags" to the
// repeatable `--tag`.
ArgDef opt(std::string id, std::string long_name, std::string value_name, std::string help) {
  return ArgDef::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
}
ArgDef flag(std::string id, std::string long_name, std::string help) {
  return ArgDef::flag(std::move(id), std::move(long_name), std::move(help));
}

}  // namespace

// Builds the four subcommands on the family. The ids given here must match the strings in
// from_matches, and the rules between options, such as `--tag` against `--clear-tags`, are only
// described in the help here and enforced later by the command functions.
void NotesCmd::define(args::CommandDef& family) {
  const std::string set_about = "Create or update a note. Idempotent upsert keyed by `(me, --name)`";
  CommandDef set = CommandDef::named("set", set_about);
  set.long_about = set_about +
                   ".\n\n`published_at` is preserved on edits (only set on first create). `--title` is required on "
                   "first create; on subsequent edits the existing title is carried forward when `--title` is "
                   "omitted, and `--title \"\"` explicitly clears it.";
  set.after_help =
      "Examples:\n"
      "  echo '# Hello' | tw notes set --name hello --title 'Hello' --content -\n"
      "  tw notes set --name hello --tag onboarding --content - < draft.md";
  set.arg(opt("name", "name", "NAME", "Slug — becomes the `d` tag. `[a-z0-9._-]{1,80}`").req());
  set.arg(opt("title", "title", "TITLE",
              "Note title (NIP-23 `title` tag). Required on first create; omit to carry; `\"\"` to clear"));
  set.arg(opt("summary", "summary", "SUMMARY", "Short summary (NIP-23 `summary` tag). Omit to carry; `\"\"` to clear"));
  // many() lets the option repeat, and from_matches reads it with values(), so an absent `--tag`
  // shows up as an empty list rather than as a missing value.
  set.arg(opt("tags", "tag", "TAGS",
              "Topic tag (NIP-23 `t` tag). May be repeated. Replaces (not merges) existing tags on edit; omit to "
              "carry forward")
              .many());
  set.arg(flag("clear_tags", "clear-tags",
               "Clear all `t` tags on update. Mutually exclusive with `--tag`. Without this and without `--tag`, "
               "existing tags are carried forward"));
  set.arg(opt("content", "content", "CONTENT", "Markdown body. Use `-` to read from stdin").req());
  set.arg(flag("allow_empty", "allow-empty",
               "Allow committing an empty body (refused by default to catch upstream pipeline failures)"));
  // The finished command is moved into the family, so every argument has to be attached before
  // this point.
  family.subcommand(std::move(set));

  CommandDef get = CommandDef::named("get", "Read a note by `--naddr` (exact) or `--name <slug>` (cross-author lookup)");
  get.arg(opt("naddr", "naddr", "NADDR",
              "NIP-19 `naddr1…` or `30023:<pubkey>:<slug>` coordinate. Mutually exclusive with `--name`"));
  get.arg(opt("name", "name", "NAME", "Slug to look up across authors. Mutually exclusive with `--naddr`"));
  get.arg(opt("author", "author", "AUTHOR",
              "Disambiguate `--name` to a specific author (hex pubkey, display name, or `me`)"));
  get.arg(flag("latest", "latest",
               "On an ambiguous `--name` (multiple authors), pick the most recently updated note instead of "
               "erroring. Mutually exclusive with `--author` and `--naddr`"));
  get.arg(flag("content_only", "content-only", "Print only the markdown body, not the full event JSON"));
  family.subcommand(std::move(get));

  CommandDef ls = CommandDef::named("ls", "List notes. Defaults to your own");
  // cmd_ls falls back to "me" as well, so an Ls built without the parser behaves the same.
  ls.arg(opt("author", "author", "AUTHOR", "Hex pubkey, display name, `me`, or `all`").with_default("me"));
  ls.arg(opt("tag", "tag", "TAG", "Filter by NIP-23 `t` tag"));
  // No default is attached: cmd_ls must see an absent limit to apply its own 50, and it lowers
  // larger numbers to 200 instead of refusing them.
  ls.arg(opt("limit", "limit", "LIMIT", "Max results (default 50, hard cap 200)").checked(args::check_u32));
  family.subcommand(std::move(ls));

  const std::string rm_about = "Delete one of your own notes via NIP-09 (kind:5)";
  CommandDef rm = CommandDef::named("rm", rm_about);
  rm.long_about = rm_about +
                  ".\n\nEmits an a-tag-only deletion targeting the addressable coordinate `30023:<pubkey>:<slug>` "
                  "(no `e` tag — an `e` tag would route around the relay's coordinate soft-delete and leave the "
                  "note alive). Read-before- write gives a clean NotFound when there's nothing to delete.";
  rm.arg(opt("name", "name", "NAME", "Slug of the note to delete. Only your own notes can be removed").req());
  family.subcommand(std::move(rm));
}

// Turns the parsed matches into the variant alternative that dispatch later switches on. No client
// is involved, and slugs, coordinates and option conflicts are left to the command functions.
std::expected<NotesCmd, CliError> NotesCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw notes' requires a subcommand"));
  const std::string& sub = family.subcommand_name();
  // An absent value becomes an empty string here, so this helper is used only for the options
  // marked req(). Optional ones keep their std::optional.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  NotesCmd out;
  if (sub == "set") {
    // Filled by position, so the order must follow the fields of Set. Title and summary stay
    // optional because absent means carry the stored value and "" means clear it.
    out.cmd = Set{text("name"),          m->value("title"),      m->value("summary"), m->values("tags"),
                  m->flag("clear_tags"), text("content"),        m->flag("allow_empty")};
  } else if (sub == "get") {
    out.cmd = Get{m->value("naddr"), m->value("name"), m->value("author"), m->flag("latest"),
                  m->flag("content_only")};
  } else if (sub == "ls") {
    std::optional<std::uint32_t> limit;
    if (auto v = m->value("limit")) {
      // std::stoul throws on text that is not a number, and the cast would drop high bits, so this
      // conversion leans on the check_u32 attached to `--limit` in define. A leading plus is
      // dropped first: "+20" gives 20.
      std::string_view s = *v;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      limit = static_cast<std::uint32_t>(std::stoul(std::string(s)));
    }
    out.cmd = Ls{m->value("author"), m->value("tag"), limit};
  } else if (sub == "rm") {
    out.cmd = Rm{text("name")};
  } else {
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
  }
  return out;
}

namespace commands::notes {
namespace {

using nlohmann::json;

// Counted in bytes, not characters. A body of exactly 1048576 bytes is accepted, one byte more is
// refused.
constexpr std::size_t kMaxStdinBody = 1048576;
// Bounds the lookup by slug alone, and with it how many candidates an ambiguity error can list.
constexpr std::uint32_t kNameLookupLimit = 50;
constexpr std::uint32_t kListDefaultLimit = 50;
constexpr std::uint32_t kListMaxLimit = 200;
constexpr std::uint32_t kProfileSearchLimit = 100;

// Every event of the filter up to its own limit, however the relay caps one
// answer; `cut` tells whether that limit left events out.
std::expected<std::vector<nostr::Event>, CliError> query(const TwClient& client, json filter, bool* cut = nullptr) {
  std::vector<json> filters{std::move(filter)};
  auto answer = client.query_multi_whole(filters, cut);
  if (!answer) return std::unexpected(answer.error());
  return parse_events(*answer);
}

// One request, bounded by the filter's own limit: a read of one note.
std::expected<std::vector<nostr::Event>, CliError> query_once(const TwClient& client, const json& filter) {
  auto answer = client.query(filter);
  if (!answer) return std::unexpected(answer.error());
  return parse_events(*answer);
}

std::expected<std::vector<nostr::Event>, CliError> ranked_profile_answer(const TwClient& client, const json& filter) {
  auto answer = client.query(filter);
  if (!answer) return std::unexpected(answer.error());
  return parse_events(*answer);
}

// Standard input, read to at most one byte over the limit so that an
// oversized body is refused without holding all of it.
std::expected<std::string, CliError> read_stdin_body() {
  std::string out;
  char buf[65536];
  while (out.size() <= kMaxStdinBody) {
    // The last request shrinks so that the total can reach 1048577 at most. With exactly 1048576
    // bytes held, want is 1: a read of 0 then means the body just fits, a read of 1 proves it too
    // large and ends the loop.
    const std::size_t want = std::min(sizeof buf, kMaxStdinBody + 1 - out.size());
    const ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      // A signal that arrives before any data is not a failure, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(CliError::other("stdin read failed: " + validate::os_error_text(errno)));
    }
    // End of input. Nothing piped at all yields an empty string without an error, and cmd_set
    // decides whether that is acceptable.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The size is judged before the text: a cut at the limit may split a
  // character, and an oversized body is the user's error either way.
  if (out.size() > kMaxStdinBody)
    return std::unexpected(CliError::user("stdin body exceeds " + std::to_string(kMaxStdinBody) + "-byte limit"));
  if (!platform::utf8::is_valid(out))
    return std::unexpected(CliError::other("stdin read failed: stream did not contain valid UTF-8"));
  return out;
}

// Starts out as not accepted, so an answer that lacks a usable verdict counts as a refusal.
struct WriteAnswer {
  bool accepted = false;
  std::string message;
};
// Fails only when the answer is not JSON. Valid JSON of another shape, such as an array, comes
// back as not accepted with an empty message, which callers report as a rejection.
std::expected<WriteAnswer, CliError> read_write_answer(std::string_view answer) {
  auto v = platform::json::parse(answer);
  if (!v)
    return std::unexpected(
        CliError::other("relay response is not JSON: " + v.error().message() + " (" + std::string(answer) + ")"));
  WriteAnswer out;
  if (v->is_object()) {
    auto acc = v->find("accepted");
    // Only a JSON boolean true counts; the string "true" or the number 1 leaves the write
    // unaccepted.
    out.accepted = acc != v->end() && acc->is_boolean() && acc->get<bool>();
    auto msg = v->find("message");
    if (msg != v->end() && msg->is_string()) out.message = msg->get<std::string>();
  }
  return out;
}

// Two-column lines: the label padded to 11 characters.
void print_labelled(std::string_view label, std::string_view value) {
  std::string line(label);
  // The value starts in column 12: "slug" gets seven spaces, "coordinate" one. A label of 11
  // characters or more would run straight into its value.
  if (line.size() < 11) line.append(11 - line.size(), ' ');
  line += value;
  print_line(line);
}

// Writes by length, so the text need not be null-terminated and gains no line feed of its own.
void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Checks the arguments and reads standard input once, up front, then hands write_standing the
// steps to read the stored note, build and sign the next version, and submit it. The printed lines
// describe the event that stood.
Result cmd_set(TwClient& client, NotesCmd::Set cmd) {
  auto slug = parse_slug(cmd.name);
  if (!slug) return std::unexpected(slug.error());
  if (cmd.clear_tags && !cmd.tags.empty())
    return std::unexpected(CliError::user("--clear-tags is mutually exclusive with --tag; pick one"));
  // Three states reach build_set_event: no value carries the stored tags, an empty list clears
  // them, a filled list replaces them.
  std::optional<std::vector<std::string>> topics;
  if (cmd.clear_tags)
    topics = std::vector<std::string>{};
  else if (!cmd.tags.empty())
    topics = std::move(cmd.tags);

  std::string body;
  // Exactly "-" means standard input, so a body consisting of a single dash has to be piped in.
  if (cmd.content == "-") {
    auto read = read_stdin_body();
    if (!read) return std::unexpected(read.error());
    // Only zero bytes count as empty. A lone line feed, as a bare `echo` sends, has size 1 and
    // passes.
    if (read->empty() && !cmd.allow_empty)
      return std::unexpected(
          CliError::user("refusing to publish an empty body from stdin (an upstream pipeline step likely failed). "
                         "Pass --allow-empty to confirm."));
    body = std::move(*read);
  } else {
    body = std::move(cmd.content);
  }

  // The fields not given are carried from the version read; the write stands
  // only when it replaced that version, else the note changed under it.
  std::optional<NoteSnapshot> stored;
  // The created_at of the stored version the new one was derived from, or no value when the slug
  // had no note yet.
  std::optional<std::uint64_t> built_on;
  tw_cli::client::StandingSteps steps;
  // Captured by reference, so a call returns what the latest run of prepare left there, not the
  // value at the time the step was set up.
  steps.built_on = [&] { return built_on; };
  // The same kind, author and `d` tag that fetch_own_note asks for; together they identify one
  // addressable note.
  steps.record = json{{"kinds", {kNoteKind}}, {"authors", {client.pubkey_hex()}}, {"#d", {*slug}}};
  // Can be run repeatedly: it reads the note afresh, overwrites stored and built_on, and passes
  // body as a copy so that the text is still there for another run.
  steps.prepare = [&]() -> std::expected<nostr::Event, CliError> {
    auto found = fetch_own_note(client, *slug);
    if (!found) return std::unexpected(found.error());
    // Without the reset, a note seen by an earlier run but gone by now would still lend its title,
    // summary and tags to the new version.
    stored.reset();
    if (*found) {
      auto s = NoteSnapshot::from_event(**found);
      if (!s) return std::unexpected(s.error());
      stored = std::move(*s);
    }
    built_on.reset();
    // stored is set only when an event was found, which is what makes the dereference of found
    // valid here.
    if (stored) built_on = (*found)->created_at;
    // The clock is read on each run. A stored version dated 1000 with now at 1000 gives the new
    // one 1001, so that it is newer than the version it replaces.
    auto version = build_set_event(stored, *slug, cmd.title, cmd.summary, topics, body, now_secs());
    if (!version) return std::unexpected(version.error());
    return client.sign_event(version->event, version->created_at);
  };
  // Sorts the relay's answer into three outcomes: refused is an error, accepted but reported as
  // duplicate is a conflict, and anything else returns the raw answer.
  steps.submit = [&](const nostr::Event& event,
                     std::chrono::system_clock::time_point send_by) -> std::expected<std::string, CliError> {
    auto answer = client.submit_event_by(event, send_by);
    if (!answer) return std::unexpected(answer.error());
    auto verdict = read_write_answer(*answer);
    if (!verdict) return std::unexpected(verdict.error());
    if (!verdict->accepted) return std::unexpected(CliError::other("relay rejected event: " + verdict->message));
    // Looked at even though the write was accepted: the message can still say that this event did
    // not become the current version, and then the update must not be reported as done.
    if (is_duplicate_message(verdict->message))
      return std::unexpected(CliError::conflict("relay reported event as duplicate / dominated by a newer head"));
    return std::move(*answer);
  };
  steps.lost = "note " + platform::utf8::quoted(*slug) + " changed concurrently; read it again and retry";
  // The steps refer to locals of this function, among them stored, built_on and body, so they must
  // not be kept beyond it.
  auto stood = tw_cli::client::write_standing(client, steps);
  if (!stood) return std::unexpected(stood.error());
  const std::string event_id = stood->event.id;
  const std::string pubkey = stood->event.pubkey;

  auto naddr = encode_note_naddr(pubkey, *slug);
  if (!naddr) return std::unexpected(CliError::other("naddr encoding failed: " + naddr.error()));
  // An explicit title wins even when it is "", matching what was published. Otherwise the title
  // comes from the version the last prepare read.
  const std::string title = cmd.title ? *cmd.title : stored ? stored->title : std::string();
  print_labelled("event_id", event_id);
  print_labelled("naddr", *naddr);
  print_labelled("coordinate", coord_for(pubkey, *slug).text());
  print_labelled("slug", *slug);
  print_labelled("title", title);
  return {};
}

// Three ways in, by address, by slug and author, or by slug alone, all fill chosen, and the
// printing below is shared.
Result cmd_get(TwClient& client, const NotesCmd::Get& cmd) {
  // Has to come first: the branch without an naddr dereferences cmd.name untested and relies on a
  // call with neither having been turned away here.
  if (auto ok = validate_get_args(cmd.naddr.has_value(), cmd.name.has_value(), cmd.author.has_value(), cmd.latest);
      !ok)
    return std::unexpected(ok.error());

  std::optional<NoteSnapshot> chosen;
  if (cmd.naddr) {
    auto coord = parse_naddr(*cmd.naddr);
    if (!coord) return std::unexpected(coord.error());
    auto event = fetch_by_coord(client, *coord);
    if (!event) return std::unexpected(event.error());
    // The outer test catches a failed request, this one a successful request that found nothing.
    // They end in different kinds of error.
    if (!*event) return std::unexpected(CliError::not_found("note not found: " + coord->text()));
    auto s = NoteSnapshot::from_event(**event);
    if (!s) return std::unexpected(s.error());
    chosen = std::move(*s);
  } else {
    auto slug = parse_slug(*cmd.name);
    if (!slug) return std::unexpected(slug.error());
    if (cmd.author) {
      auto author = resolve_author(client, *cmd.author);
      if (!author) return std::unexpected(author.error());
      auto event = fetch_by_coord(client, coord_for(*author, *slug));
      if (!event) return std::unexpected(event.error());
      if (!*event) return std::unexpected(CliError::not_found("note not found: " + *author + "/" + *slug));
      auto s = NoteSnapshot::from_event(**event);
      if (!s) return std::unexpected(s.error());
      chosen = std::move(*s);
    } else {
      // No authors field, so notes of the same slug by different people can come back together.
      auto events = query_once(client, json{{"kinds", {kNoteKind}}, {"#d", {*slug}}, {"limit", kNameLookupLimit}});
      if (!events) return std::unexpected(events.error());
      auto snaps = snapshots_from_events(*events);
      if (!snaps) return std::unexpected(snaps.error());
      if (snaps->empty()) return std::unexpected(CliError::not_found("note not found: " + *slug));
      if (snaps->size() > 1 && !cmd.latest)
        return std::unexpected(CliError::user("note name " + platform::utf8::quoted(*slug) +
                                              " is ambiguous; pass --author <pubkey> or --latest\n" +
                                              format_note_candidates(*snaps)));
      // With `--latest`, notes dated 100, 300 and 200 yield the one dated 300. Equal dates keep
      // the relay's order, so the first of them is taken. A single note is unaffected.
      sort_snapshots_newest_first(*snaps);
      chosen = std::move(snaps->front());
    }
  }

  if (cmd.content_only) {
    std::string body = chosen->content;
    // At most one line feed is added: "# Hi" ends up with one, a body that already ends in one is
    // printed unchanged, and an empty body prints as a blank line.
    if (!body.ends_with('\n')) body += '\n';
    write_stdout(body);
    return {};
  }
  return print_snapshot_json(*chosen);
}

Result cmd_ls(TwClient& client, const NotesCmd::Ls& cmd) {
  // No limit gives 50, 20 stays 20, and 500 becomes 200.
  const std::uint32_t limit = cmd.limit ? std::min(*cmd.limit, kListMaxLimit) : kListDefaultLimit;
  json filter{{"kinds", {kNoteKind}}, {"limit", limit}};
  const std::string author = cmd.author.value_or("me");
  // "all" is taken before any name lookup and simply leaves the authors field out. A user whose
  // display name is "all" can be listed only by pubkey.
  if (author != "all") {
    auto key = resolve_author(client, author);
    if (!key) return std::unexpected(key.error());
    filter["authors"] = {*key};
  }
  if (cmd.tag) {
    // Refused here, before any notes are requested, rather than sent as a filter on an empty
    // topic.
    if (cmd.tag->empty()) return std::unexpected(CliError::user("--tag cannot be empty"));
    filter["#t"] = {*cmd.tag};
  }
  bool cut = false;
  auto events = query(client, std::move(filter), &cut);
  if (!events) return std::unexpected(events.error());
  auto snaps = snapshots_from_events(*events);
  if (!snaps) return std::unexpected(snaps.error());
  sort_snapshots_newest_first(*snaps);
  auto printed = print_snapshot_list_json(*snaps);
  // Comes after the list and only if printing it succeeded; it is given the effective limit, not
  // the number the user typed.
  if (printed) note_list_cut(cut, limit);
  return printed;
}

// Reads the note before deleting, so an unknown slug ends as not found and no deletion is signed
// or sent.
Result cmd_rm(TwClient& client, const NotesCmd::Rm& cmd) {
  auto slug = parse_slug(cmd.name);
  if (!slug) return std::unexpected(slug.error());
  const std::string me = client.pubkey_hex();
  auto found = fetch_own_note(client, *slug);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(CliError::not_found("no note " + platform::utf8::quoted(*slug) + " found for you (" + me +
                                               "); nothing to delete"));
  const NoteCoord coord = coord_for(me, *slug);
  auto deletion = build_rm_event(coord);
  if (!deletion) return std::unexpected(deletion.error());
  auto signed_event = client.sign_event(*deletion);
  if (!signed_event) return std::unexpected(signed_event.error());
  // Copied now because the event is moved into submit_event on the next line.
  const std::string deletion_id = signed_event->id;
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  auto verdict = read_write_answer(*answer);
  if (!verdict) return std::unexpected(verdict.error());
  // A deletion has no newer head to lose to: a duplicate answer is success.
  if (!verdict->accepted) return std::unexpected(CliError::other("relay rejected deletion: " + verdict->message));
  print_labelled("deleted", coord.text());
  print_labelled("deletion", deletion_id);
  return {};
}

}  // namespace

std::expected<std::vector<nostr::Event>, CliError> parse_events(std::string_view response) {
  return git::parse_events(response);
}

// An empty optional means the relay answered without such a note; an error means the request or
// its parsing failed. Callers have to test both layers. The filter uses kNoteKind and does not
// consult coord.kind.
std::expected<std::optional<nostr::Event>, CliError> fetch_by_coord(const TwClient& client, const NoteCoord& coord) {
  auto events = query_once(client, json{{"kinds", {kNoteKind}},
                                   {"authors", {coord.pubkey}},
                                   {"#d", {coord.identifier}},
                                   {"limit", 1}});
  if (!events) return std::unexpected(events.error());
  if (events->empty()) return std::optional<nostr::Event>();
  // The version a relay keeps: the newest, on equal created_at the lower id.
  auto kept = std::min_element(events->begin(), events->end(), [](const nostr::Event& a, const nostr::Event& b) {
    // kept_over serves as the ordering, so the minimum is the version that beats the others. Of
    // (200, "cc"), (100, "aa") and (200, "bb") it picks (200, "bb").
    return tw_cli::client::kept_over(a.created_at, a.id, b.created_at, b.id);
  });
  return std::optional<nostr::Event>(std::move(*kept));
}

std::expected<std::optional<nostr::Event>, CliError> fetch_own_note(const TwClient& client, std::string_view slug) {
  return fetch_by_coord(client, coord_for(client.pubkey_hex(), slug));
}

// Gives the lower-cased name to compare with, or an empty string when the content is not a JSON
// object or holds no usable name.
std::string profile_name(const nostr::Event& profile) {
  auto content = platform::json::parse(profile.content);
  if (!content || !content->is_object()) return {};
  auto it = content->find("display_name");
  // "name" is consulted only when the "display_name" key is absent. A display_name that is present
  // but null or empty gives an empty result.
  if (it == content->end()) it = content->find("name");
  if (it == content->end() || !it->is_string()) return {};
  return platform::utf8::to_ascii_lower(it->get<std::string>());
}

// Tries "me", then a 64-digit hex key, then a display name. The first two need no request, and a
// display name that looks like either of them cannot be reached by name.
std::expected<std::string, CliError> resolve_author(const TwClient& client, std::string_view text) {
  if (text == "me") return client.pubkey_hex();
  if (validate::validate_hex64(text)) {
    auto key = nostr::PublicKey::from_hex(text);
    if (!key) return std::unexpected(CliError::user("invalid pubkey: " + key.error().message()));
    // Returned in the library's own spelling rather than as typed, so filters and coordinates get
    // one uniform form.
    return key->to_hex();
  }
  // A name search answers in the relay's ranking, which no time cursor can
  // continue: one answer of its own bound.
  auto events = ranked_profile_answer(client, json{{"kinds", {0}}, {"search", std::string(text)}, {"limit", kProfileSearchLimit}});
  if (!events) return std::unexpected(events.error());
  // Both sides are lowered for ASCII letters only: "ANN" matches "Ann", while accented capitals
  // must be typed as they appear in the profile.
  const std::string wanted = platform::utf8::to_ascii_lower(text);
  std::vector<const nostr::Event*> matches;
  // The search may return looser hits, so equality is checked here: for "ann", a profile "Ann" is
  // kept and "Annabel" is not. The pointers refer into events, which must stay unchanged while
  // matches is in use.
  for (const auto& e : *events)
    if (e.kind == 0 && profile_name(e) == wanted) matches.push_back(&e);
  if (matches.empty())
    return std::unexpected(CliError::user("no user found with display_name " + platform::utf8::quoted(text) +
                                          "; pass a 64-hex pubkey or \"me\""));
  // Several users may share a display name, so the choice is handed back to the caller instead of
  // taking the first hit.
  if (matches.size() > 1)
    return std::unexpected(CliError::user(std::to_string(matches.size()) + " users match display_name " +
                                          platform::utf8::quoted(text) +
                                          "; disambiguate with --author <hex-pubkey>"));
  return platform::utf8::to_ascii_lower(matches.front()->pubkey);
}

// Takes the command by value so that cmd_set can move the tags and body out of it; the other three
// only read theirs.
Result dispatch(NotesCmd cmd, TwClient& client) {
  return std::visit(
      [&](auto&& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        // The final branch stands for Rm by elimination. A further alternative in the variant
        // needs its own branch, or it would land in the call to cmd_rm.
        if constexpr (std::is_same_v<T, NotesCmd::Set>)
          return cmd_set(client, std::move(c));
        else if constexpr (std::is_same_v<T, NotesCmd::Get>)
          return cmd_get(client, c);
        else if constexpr (std::is_same_v<T, NotesCmd::Ls>)
          return cmd_ls(client, c);
        else
          return cmd_rm(client, c);
      },
      std::move(cmd.cmd));
}

}  // namespace commands::notes
}  // namespace tw_cli
