// `tw mem`: list, read, hash, set, patch and tombstone the entries of an
// agent's encrypted memory. Reads print bare values on stdout; writes print
// one confirmation line on stderr and nothing on stdout.
#include "tw_cli/commands/mem.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/output.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_core/verification.hpp"

namespace tw_cli {
namespace {

using args::ArgDef;
using args::CommandDef;

constexpr std::string_view kAgentHelp = "Agent pubkey (hex) to read as this key's owner";

// The strings are taken by value so that each can be moved on into the option. Leaving out `help`
// gives an option with no help text.
ArgDef mem_opt(std::string id, std::string long_name, std::string value_name, std::string help = {}) {
  return ArgDef::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
}
ArgDef owner_opt(std::string help = {}) { return mem_opt("owner", "owner", "OWNER", std::move(help)); }
ArgDef agent_opt() { return mem_opt("agent", "agent", "AGENT", std::string(kAgentHelp)); }
ArgDef slug_arg() { return ArgDef::positional("slug", "SLUG", "").req(); }

}  // namespace

// The first string of an option or flag is the id that from_matches looks up, and the second is
// the long name typed on the command line, as in `patch_file` and `--patch-file`. An id changed
// here has to change there too, since nothing ties the two together at compile time.
void MemCmd::define(args::CommandDef& family) {
  CommandDef ls = CommandDef::named("ls", "List non-tombstoned memory entries");
  ls.arg(owner_opt("Owner pubkey (hex). Overrides TW_AUTH_TAG"));
  ls.arg(agent_opt());
  ls.arg(ArgDef::flag("json", "json", "Emit JSON instead of tab-delimited lines"));
  family.subcommand(std::move(ls));

  CommandDef get = CommandDef::named("get", "Print the value of a slug to stdout (no trailing newline)");
  get.arg(slug_arg());
  get.arg(owner_opt());
  get.arg(agent_opt());
  family.subcommand(std::move(get));

  CommandDef hash = CommandDef::named("hash", "Print sha256(value) in hex (use as `--base-hash` for `mem patch`)");
  hash.arg(slug_arg());
  hash.arg(owner_opt());
  hash.arg(agent_opt());
  family.subcommand(std::move(hash));

  CommandDef set = CommandDef::named("set", "Set a slug's value. Pass `-` to read the value from stdin");
  set.arg(slug_arg());
  set.arg(ArgDef::positional("value", "VALUE", "").req());
  set.arg(owner_opt());
  // cmd_set consults this flag for stdin input alone. An empty VALUE typed as an argument is
  // accepted without it, which is what lets `tw mem set core ''` clear the core entry.
  set.arg(ArgDef::flag("allow_empty", "allow-empty",
                       "Allow committing an empty value. Without this, a zero-byte stdin read is rejected to "
                       "prevent silent data loss from upstream pipeline failures"));
  family.subcommand(std::move(set));

  CommandDef patch = CommandDef::named("patch", "Apply a unified diff to a slug's current value (safer than set)");
  patch.long_about =
      "Apply a unified diff to a slug's current value (safer than set)\n\n"
      "Reads the diff from stdin or `--patch-file`. Refuses to apply if the slug has changed since "
      "`--base-hash` was captured, and refuses hunks whose context doesn't match the current value verbatim.";
  patch.arg(slug_arg());
  patch.arg(mem_opt("patch_file", "patch-file", "PATCH_FILE", "Read the patch from a file instead of stdin"));
  // Not marked as required, because `--no-base-hash` is the alternative. cmd_patch itself enforces
  // that one of the two is given, and not both.
  patch.arg(mem_opt("base_hash", "base-hash", "BASE_HASH",
                "sha256 hex digest (lowercase) of the value the patch was generated against. Hashes the exact "
                "UTF-8 bytes returned by `tw mem get`, not normalized lines. Run `tw mem hash <slug>` to capture "
                "this before editing"));
  patch.arg(ArgDef::flag("no_base_hash", "no-base-hash",
                         "Skip the base-hash check. Unsafe if concurrent edits are possible — the patch will be "
                         "applied against whatever the current value is, even if another agent rewrote it after "
                         "the patch was generated"));
  patch.arg(ArgDef::flag("dry_run", "dry-run", "Echo the input patch + resulting sha256 and exit without writing"));
  patch.arg(ArgDef::flag("allow_empty", "allow-empty", "Allow committing an empty result"));
  patch.arg(owner_opt());
  family.subcommand(std::move(patch));

  CommandDef rm = CommandDef::named("rm", "Publish a tombstone for a slug (cannot be used on `core`)");
  rm.arg(slug_arg());
  rm.arg(owner_opt());
  family.subcommand(std::move(rm));
}

// Picks the variant alternative by subcommand name and copies the parsed values into it. Options
// stay optional, so a command can still tell an absent option from an empty one.
std::expected<MemCmd, CliError> MemCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw mem' requires a subcommand"));
  const std::string& sub = family.subcommand_name();
  // Turns an absent value into an empty string. It is used for the positionals, which define marks
  // as required.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  if (sub == "ls") return MemCmd{Ls{m->value("owner"), m->value("agent"), m->flag("json")}};
  if (sub == "get") return MemCmd{Get{text("slug"), m->value("owner"), m->value("agent")}};
  if (sub == "hash") return MemCmd{Hash{text("slug"), m->value("owner"), m->value("agent")}};
  if (sub == "set") return MemCmd{Set{text("slug"), text("value"), m->value("owner"), m->flag("allow_empty")}};
  // Three flag results stand side by side here, so swapping two of them would still compile. Their
  // order has to follow the fields of Patch.
  if (sub == "patch")
    return MemCmd{Patch{text("slug"), m->value("patch_file"), m->value("base_hash"), m->flag("no_base_hash"),
                        m->flag("dry_run"), m->flag("allow_empty"), m->value("owner")}};
  if (sub == "rm") return MemCmd{Rm{text("slug"), m->value("owner")}};
  // A subcommand added in define ends up here until it gets a branch above, and it needs one in
  // dispatch as well.
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
}

namespace commands::mem {
namespace engram = tw_core::engram;

namespace {

// The result of the write is ignored, so a confirmation that cannot be printed does not turn a
// finished write into a failed command.
void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Writes all of `text` to stdout; the I/O error's text on failure.
std::expected<void, CliError> write_out(std::string_view text) { return output::write_stdout(text); }

// Up to `limit` bytes of stdin; the I/O error's text on failure.
std::expected<std::string, std::string> read_stdin_bounded(std::size_t limit) { return validate::read_up_to(0, limit); }

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The commands that take a slug call this first, so a malformed one is reported as a user error
// before any owner is resolved or record fetched. From then on they work with the normalized form,
// in messages as well as in lookups.
std::expected<std::string, CliError> normalized_slug(std::string_view slug) {
  auto s = engram::normalize_slug(slug);
  if (!s) return std::unexpected(CliError::user(s.error().message()));
  return std::move(*s);
}

// The core entry has its own body kind, which has no tombstone form here: a missing value becomes
// an empty string. For other slugs a missing value is passed on as it is, and that is what marks a
// tombstone.
engram::Body body_for(const std::string& slug, std::optional<std::string> value) {
  if (slug == engram::kCoreSlug) return engram::Body::core(value.value_or(std::string()));
  return engram::Body::memory(slug, std::move(value));
}

// Identifies the version that stood in the end, which may be a later one than the first submitted.
// The commands print both fields in their confirmation line.
struct Written {
  std::string id;
  std::uint64_t created_at = 0;
};

// The head's created_at for a write that accepts a missing head.
std::expected<std::optional<std::uint64_t>, CliError> head_time(const TwClient& client,
                                                                const nostr::PublicKey& owner,
                                                                std::string_view slug) {
  // There are two layers to unwrap: the outer one fails when the fetch failed, and the inner one
  // is empty when the slug has no record yet. Only the first is an error here, so a first write
  // can go ahead with an empty time.
  auto head = fetch_head(client, client.keys().public_key(), owner, slug);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*head)->event.created_at);
}

// Encrypts, tags and signs the record of `body`, stamped after `previous`.
std::expected<nostr::Event, CliError> build_record(const TwClient& client, const nostr::PublicKey& owner,
                                                   const engram::Body& body, std::optional<std::uint64_t> previous) {
  // The clock alone is not enough. With a head stamped 1000 and a local clock at 990, a record
  // stamped 990 would be older than the version it is meant to replace. An empty `previous` means
  // there is no head to follow.
  const std::uint64_t created_at = engram::monotonic_created_at(now_secs(), previous);
  auto event = engram::build_event(client.keys(), owner, body, created_at);
  if (!event) return std::unexpected(CliError::other("build event failed: " + event.error().message()));
  return std::move(*event);
}

// Submits versions that `prepare` builds until one stands or loses;
// `built_on` tells the created_at of the head the last one was built on.
std::expected<Written, CliError> write_until_standing(
    const TwClient& client, const nostr::PublicKey& owner, const std::string& slug,
    std::function<std::expected<nostr::Event, CliError>()> prepare,
    std::function<std::optional<std::uint64_t>()> built_on,
    std::optional<std::chrono::system_clock::time_point> read_began = std::nullopt) {
  // The callbacks work on references to the caller's variables, so `steps` must not be kept beyond
  // this call. They run inside write_standing, while those variables are still alive.
  tw_cli::client::StandingSteps steps;
  steps.prepare = std::move(prepare);
  steps.built_on = std::move(built_on);
  // What submit_engram returns on success is dropped here; just its error is passed on to
  // write_standing.
  steps.submit = [&](const nostr::Event& event,
                     std::chrono::system_clock::time_point send_by) -> std::expected<std::string, CliError> {
    auto submitted = submit_engram(client, event, send_by);
    if (!submitted) return std::unexpected(submitted.error());
    return std::string();
  };
  // Selects the record by this key, the owner and the slug, the same three values the callers use
  // to read the head. If they differed, the outcome would be judged against another record.
  steps.record = head_filter(client, client.keys().public_key(), owner, slug);
  steps.lost = "write of `" + slug + "` lost to a concurrent write; read it again and retry";
  // `read_began` is empty for set and rm, whose prepare step does its own read of the head. Patch
  // passes the time it noted before its first fetch, because its first version is built on that
  // earlier read.
  auto stood = tw_cli::client::write_standing(client, steps, read_began);
  if (!stood) return std::unexpected(stood.error());
  return Written{stood->event.id, stood->event.created_at};
}

// Writes `body` as the next version of the slug, whatever its head holds.
std::expected<Written, CliError> write_record(const TwClient& client, const nostr::PublicKey& owner,
                                              const std::string& slug, const engram::Body& body) {
  // Shared by the two callbacks below: the first stores the time of the head it has just read, and
  // the second reports it. It stays empty until a version was prepared, and also when the slug has
  // no head.
  std::optional<std::uint64_t> head_at;
  return write_until_standing(
      client, owner, slug,
      [&]() -> std::expected<nostr::Event, CliError> {
        // The head is read again for each version prepared, so a retry is stamped after whatever
        // was written in between. The body stays the same, since set and rm do not depend on the
        // old value.
        auto previous = head_time(client, owner, slug);
        if (!previous) return std::unexpected(previous.error());
        head_at = *previous;
        return build_record(client, owner, body, *previous);
      },
      [&] { return head_at; });
}

// Upper case is accepted because cmd_patch lowers the digest before comparing it. The length is
// tested first, so an empty string is refused although all_of would be true for it.
bool is_hex64_any_case(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Counts the lines that begin with `--- `, which tells cmd_patch how many files a diff covers. For
// "--- a\n+++ b\n--- c" the lines start at 0, 6 and 12, and the result is 2.
std::size_t count_file_headers(std::string_view patch) {
  std::size_t count = 0;
  std::size_t start = 0;
  // `<=` lets the loop look at the empty piece after a final newline, where start equals the size;
  // substr accepts that position and gives an empty view. The last line is counted before the
  // break, so it needs no newline of its own.
  while (start <= patch.size()) {
    std::size_t end = patch.find('\n', start);
    std::string_view line = patch.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("--- ")) ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count;
}

std::expected<std::string, CliError> read_patch_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CliError::user("failed to read --patch-file " + path + ": " + validate::os_error_text(errno)));
  // The descriptor is closed before the result is looked at, so it is released whether the read
  // worked or failed.
  auto text = validate::read_all(fd);
  ::close(fd);
  if (!text) return std::unexpected(CliError::user("failed to read --patch-file " + path + ": " + text.error()));
  return std::move(*text);
}

std::expected<std::string, CliError> read_stdin_patch() {
  // One byte past the limit tells a patch that was cut from one that fits.
  auto text = read_stdin_bounded(kStdinLimit + 1);
  if (!text) return std::unexpected(CliError::other("stdin read failed: " + text.error()));
  // The size is tested before the encoding, because a read cut at the limit can end inside a
  // character and would then be reported as bad UTF-8. A patch of exactly kStdinLimit bytes
  // passes, and one byte more is refused.
  if (text->size() > kStdinLimit)
    return std::unexpected(CliError::user("stdin patch exceeds 65536-byte limit; nothing was written"));
  if (!platform::utf8::is_valid(*text)) return std::unexpected(CliError::other("stdin read failed: " + std::string(kNotUtf8)));
  if (text->empty())
    return std::unexpected(
        CliError::user("refusing to apply empty patch from stdin (an upstream pipeline step likely failed)"));
  return std::move(*text);
}

// Removes all newlines at the end, not just one: "a\n\n" becomes "a". cmd_patch then adds its own
// two, so the echoed patch is followed by one blank line however the input ended.
std::string strip_trailing_newlines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Queries the agent's records, keeps those that verify and decrypt, reduces them to the newest per
// `d` tag, and lists the ones that still hold a value, sorted by slug.
Result cmd_ls(const TwClient& client, const MemCmd::Ls& cmd) {
  auto keys = resolve_reader(client, cmd.owner, cmd.agent);
  if (!keys) return std::unexpected(keys.error());
  nlohmann::json filter = {{"kinds", {engram::kKind}},
                           {"authors", {keys->agent.to_hex()}},
                           {"#p", {keys->owner.to_hex()}},
                           {"limit", kListLimit}};
  // Set by the query when the result was cut. It is passed to note_list_cut after the list has
  // been written, and not when that write failed.
  bool cut = false;
  auto body = client.query_multi_whole(std::span<const nlohmann::json>(&filter, 1), &cut);
  if (!body) return std::unexpected(body.error());
  auto events = parse_events(*body);
  if (!events) return std::unexpected(events.error());

  // Tombstones take part in this reduction and are dropped afterwards. If they were skipped while
  // reading, an older version of a removed slug would win and the entry would show up again.
  std::map<std::string, Head> newest;  // by d tag
  for (auto& event : *events) {
    // An event that fails verification is skipped, as are those below without a `d` tag or that do
    // not decrypt, so one bad record does not stop the listing.
    if (!tw_core::verification::verify_event(event)) continue;
    const std::string* d = nullptr;
    // The first `d` tag that has a value counts, and later ones are ignored. The size test comes
    // first because a tag may hold fewer than two elements.
    for (const auto& tag : event.tags)
      if (tag.size() >= 2 && tag[0] == "d") {
        d = &tag[1];
        break;
      }
    if (!d) continue;
    auto decrypted = engram::validate_and_decrypt(event, keys->agent, keys->owner, client.keys(), keys->counterparty);
    if (!decrypted) continue;
    // Copied because `d` points into the tags of `event`, which is moved into the map below.
    std::string key = *d;
    auto it = newest.find(key);
    if (it == newest.end())
      newest.emplace(std::move(key), Head{std::move(event), std::move(*decrypted)});
    else if (newer_head(event, it->second.event))
      it->second = Head{std::move(event), std::move(*decrypted)};
  }

  std::vector<Listing> listings;
  for (auto& [d, head] : newest) {
    const auto* memory = std::get_if<engram::Body::Memory>(&head.body.data);
    // get_if gives null for a core body, which keeps core out of the list; the message for an
    // empty list says so. A memory body without a value is a tombstone, while one with an empty
    // value is still listed.
    if (!memory || !memory->value) continue;
    listings.push_back(Listing{memory->slug, platform::utf8::to_ascii_lower(head.event.id), head.event.created_at});
  }
  // The map is ordered by `d` tag, which is not the slug that gets printed, so the slugs need a
  // sort of their own.
  std::sort(listings.begin(), listings.end(), [](const Listing& a, const Listing& b) { return a.slug < b.slug; });

  // ordered_json keeps the keys in the order given, and the replace handler puts a substitute for
  // invalid UTF-8 where dump would otherwise throw. An empty list prints `[]` here, unlike the
  // text form.
  if (cmd.json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& l : listings)
      out.push_back(nlohmann::ordered_json{{"slug", l.slug}, {"event_id", l.event_id}, {"created_at", l.created_at}});
    auto written = write_out(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    if (written) note_list_cut(cut, kListLimit);
    return written;
  }
  // The notice goes to stderr and the command succeeds, so a script reading the tab-delimited
  // lines from stdout gets no line at all.
  if (listings.empty()) {
    write_err("(no memories besides core)\n");
    return {};
  }
  std::string text;
  for (const auto& l : listings)
    text += l.slug + "\t" + std::to_string(l.created_at) + "\t" + l.event_id + "\n";
  auto written = write_out(text);
  if (written) note_list_cut(cut, kListLimit);
  return written;
}

// `get` and `hash` read one slug the same way and differ only in what they print.
template <typename Cmd>
std::expected<Value, CliError> read_slug_value(const TwClient& client, const Cmd& cmd) {
  // Works for a command type that has `slug`, `owner` and `agent`. The agent is resolved along
  // with the owner, so these reads can cover another agent's records, whereas the write commands
  // use this client's own key.
  auto slug = normalized_slug(cmd.slug);
  if (!slug) return std::unexpected(slug.error());
  auto keys = resolve_reader(client, cmd.owner, cmd.agent);
  if (!keys) return std::unexpected(keys.error());
  return fetch_value(client, keys->agent, keys->owner, *slug);
}

Result cmd_get(const TwClient& client, const MemCmd::Get& cmd) {
  auto value = read_slug_value(client, cmd);
  if (!value) return std::unexpected(value.error());
  // No newline is added, so the output is byte for byte the text that cmd_hash digests. Adding one
  // would make a digest taken from this output differ from `tw mem hash`.
  return write_out(value->text);
}

Result cmd_hash(const TwClient& client, const MemCmd::Hash& cmd) {
  auto value = read_slug_value(client, cmd);
  if (!value) return std::unexpected(value.error());
  // The newline follows the digest and is not part of what was hashed.
  return write_out(sha256_hex(value->text) + "\n");
}

Result cmd_set(const TwClient& client, const MemCmd::Set& cmd) {
  auto slug = normalized_slug(cmd.slug);
  if (!slug) return std::unexpected(slug.error());
  std::string value;
  // A lone `-` selects stdin, so a value that is itself a single `-` has to be piped in.
  if (cmd.value == "-") {
    // The limit is one byte above the longest value allowed, so a full read means the input is too
    // long: 65535 bytes pass, and 65536 or more are refused without reading the rest.
    auto read = read_stdin_bounded(kStdinLimit);
    if (!read) return std::unexpected(CliError::other("stdin read failed: " + read.error()));
    // The size first: a read cut inside a character is too long, not garbled.
    if (read->size() >= kStdinLimit)
      return std::unexpected(CliError::user("stdin value exceeds 65535-byte NIP-44 plaintext limit"));
    if (!platform::utf8::is_valid(*read))
      return std::unexpected(CliError::other("stdin read failed: " + std::string(kNotUtf8)));
    // An empty read is more often a failed pipeline than a wish, hence the flag. The argument
    // branch below has no such check, since an empty argument has to be typed on purpose.
    if (read->empty() && !cmd.allow_empty)
      return std::unexpected(CliError::user(
          "refusing to write empty value from stdin (an upstream pipeline step likely failed). Pass "
          "--allow-empty to confirm, or use `tw mem rm <slug>` to tombstone."));
    value = std::move(*read);
  } else {
    value = cmd.value;
  }
  auto owner = resolve_owner(client, cmd.owner);
  if (!owner) return std::unexpected(owner.error());
  // No earlier value is compared here: whatever the slug held is replaced. Edits that must not
  // overwrite a concurrent change go through cmd_patch.
  auto written = write_record(client, *owner, *slug, body_for(*slug, std::move(value)));
  if (!written) return std::unexpected(written.error());
  write_err("wrote " + *slug + " (event " + written->id + ", created_at " + std::to_string(written->created_at) +
            ")\n");
  return {};
}

Result cmd_rm(const TwClient& client, const MemCmd::Rm& cmd) {
  auto slug = normalized_slug(cmd.slug);
  if (!slug) return std::unexpected(slug.error());
  // Compared after normalization, so another spelling that normalizes to the core slug is refused
  // too.
  if (*slug == engram::kCoreSlug)
    return std::unexpected(
        CliError::user("core cannot be tombstoned; overwrite it with `tw mem set core ''` instead"));
  auto owner = resolve_owner(client, cmd.owner);
  if (!owner) return std::unexpected(owner.error());
  // write_record accepts a missing head, so a slug that has no record yet gets a tombstone as well
  // and does not produce an error.
  auto written = write_record(client, *owner, *slug, engram::Body::memory(*slug, std::nullopt));
  if (!written) return std::unexpected(written.error());
  write_err("tombstoned " + *slug + " (event " + written->id + ", created_at " +
            std::to_string(written->created_at) + ")\n");
  return {};
}

// Checks the options, reads the patch, fetches the value, and compares, parses and applies, all
// before anything is submitted. The patched text is computed once; a retry submits the same text
// again, and does so only if the slug still holds the value the patch was checked on.
Result cmd_patch(const TwClient& client, const MemCmd::Patch& cmd) {
  auto slug = normalized_slug(cmd.slug);
  if (!slug) return std::unexpected(slug.error());

  // After these three checks exactly one of the two options is present, and a given digest is
  // known to be 64 hex characters. They come before the patch is read, so a wrong call does not
  // wait for stdin.
  if (cmd.base_hash && cmd.no_base_hash)
    return std::unexpected(CliError::user("--base-hash and --no-base-hash are mutually exclusive"));
  if (cmd.base_hash && !is_hex64_any_case(*cmd.base_hash))
    return std::unexpected(CliError::user("--base-hash must be a 64-character hex sha256 digest"));
  if (!cmd.base_hash && !cmd.no_base_hash)
    return std::unexpected(CliError::user(
        "missing --base-hash <hex> (run `tw mem hash <slug>` to get it). Pass --no-base-hash to skip this check "
        "at your own risk."));

  auto patch_text = cmd.patch_file ? read_patch_file(*cmd.patch_file) : read_stdin_patch();
  if (!patch_text) return std::unexpected(patch_text.error());

  auto owner = resolve_owner(client, cmd.owner);
  if (!owner) return std::unexpected(owner.error());
  // Taken before the fetch, so it is never later than the read it stands for. Taken afterwards, it
  // would miss the time the fetch itself took.
  const auto read_began = client.now();
  auto current = fetch_value(client, client.keys().public_key(), *owner, *slug);
  if (!current) return std::unexpected(current.error());

  // The value the patch applies to: the one --base-hash names, else the one
  // read first; a later read that finds another value is the same conflict.
  const std::string expected_text = cmd.base_hash ? *cmd.base_hash : sha256_hex(current->text);
  // Lowered for the comparison, since the option may be given in upper case, while `expected_text`
  // keeps the user's spelling for the message. With `--no-base-hash` this is the digest of the
  // value just fetched, so the first check passes and later ones still notice a change.
  const std::string expected = platform::utf8::to_ascii_lower(expected_text);
  auto check_base = [&](const std::string& value) -> std::expected<void, CliError> {
    std::string actual = sha256_hex(value);
    if (expected != actual)
      return std::unexpected(CliError::conflict("slug `" + *slug + "` has changed since patch was generated (expected sha256 " +
                                                expected_text + ", got " + actual +
                                                "). Re-fetch and regenerate the patch."));
    return {};
  };
  if (auto base = check_base(current->text); !base) return std::unexpected(base.error());

  // Done before parsing so that the user gets this message and not one about a malformed diff. A
  // patch with one header or none goes on.
  if (std::size_t headers = count_file_headers(*patch_text); headers >= 2)
    return std::unexpected(CliError::user("multi-file patch not supported (found " + std::to_string(headers) +
                                          " `--- ` headers); a memory slug is a single virtual file"));

  auto patch = platform::diff::parse_patch(*patch_text);
  if (!patch) return std::unexpected(CliError::user("malformed unified diff: " + patch.error().message()));

  // Hunks must match at the line numbers they declare before they are applied. Text that occurs
  // twice in a value therefore cannot take a hunk meant for the other place.
  if (auto placed = verify_hunks_at_declared_position(current->text, *patch); !placed)
    return std::unexpected(CliError::user("patch did not apply cleanly to slug `" + *slug + "`: " + placed.error() +
                                          ". Context must match the current value verbatim at the declared line "
                                          "numbers: no fuzz, no offset."));
  // The error is the index of the failing hunk counted from zero, so index 0 is reported as hunk
  // #1.
  auto result = platform::diff::apply_exact(current->text, *patch);
  if (!result)
    return std::unexpected(CliError::user("patch did not apply cleanly to slug `" + *slug +
                                          "`: error applying hunk #" + std::to_string(result.error() + 1) +
                                          ". Context must match the current value verbatim: no fuzz, no offset."));
  // A short patch can still push a value over the limit, so the result is measured too, in bytes.
  // Exactly the maximum is allowed.
  if (result->size() > engram::kMaxPlaintextBytes)
    return std::unexpected(CliError::user("patched value would exceed 65535-byte NIP-44 plaintext limit (got " +
                                          std::to_string(result->size()) + " bytes)"));
  // Stands before the dry-run exit, so a dry run refuses an empty result just as a real one would.
  if (result->empty() && !cmd.allow_empty)
    return std::unexpected(CliError::user(
        "refusing to write empty value (patch result is empty). Pass --allow-empty to confirm, or use `tw mem rm "
        "<slug>` to tombstone."));

  // Computed here because `result` is moved into the body further down; both the dry run and the
  // final confirmation print it.
  const std::string digest = sha256_hex(*result);
  write_err(strip_trailing_newlines(*patch_text) + "\n\n");
  if (cmd.dry_run) {
    write_err("(dry run: slug `" + *slug + "` not modified; would write sha256 " + digest + ")\n");
    return {};
  }
  const engram::Body body = body_for(*slug, std::move(*result));
  // Starts as the time of the head the patch was checked on, so the first version is stamped after
  // it without another fetch.
  std::optional<std::uint64_t> head_at = current->head.created_at;
  // False for the first version, which uses the value fetched above, and true from then on, so
  // that each retry fetches and checks again.
  bool read_again = false;
  auto written = write_until_standing(
      client, *owner, *slug,
      [&]() -> std::expected<nostr::Event, CliError> {
        if (read_again) {
          // A fresh read: the patch applies only to the value it was checked on.
          auto again = fetch_value(client, client.keys().public_key(), *owner, *slug);
          if (!again) return std::unexpected(again.error());
          if (auto base = check_base(again->text); !base) return std::unexpected(base.error());
          // The head can be newer and still hold the same text. If it went from 100 to 105 with
          // equal content, the digest check passes and the next version is built on 105.
          head_at = again->head.created_at;
        }
        read_again = true;
        return build_record(client, *owner, body, head_at);
      },
      [&] { return head_at; }, read_began);
  if (!written) return std::unexpected(written.error());
  // The digest is that of the value just written, so it can serve as `--base-hash` for the next
  // patch without running `tw mem hash`.
  write_err("wrote " + *slug + " (event " + written->id + ", created_at " + std::to_string(written->created_at) +
            ", sha256 " + digest + ")\n");
  return {};
}

// Picks the command at compile time for each alternative of the variant. decay_t is needed because
// `c` is a const reference, and is_same would not match the plain struct type otherwise.
Result dispatch(MemCmd cmd, TwClient& client) {
  return std::visit(
      [&](const auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        // The last branch takes whatever the tests before it did not name, which is Rm. A new
        // alternative needs its own test above that branch.
        if constexpr (std::is_same_v<T, MemCmd::Ls>) return cmd_ls(client, c);
        else if constexpr (std::is_same_v<T, MemCmd::Get>) return cmd_get(client, c);
        else if constexpr (std::is_same_v<T, MemCmd::Hash>) return cmd_hash(client, c);
        else if constexpr (std::is_same_v<T, MemCmd::Set>) return cmd_set(client, c);
        else if constexpr (std::is_same_v<T, MemCmd::Patch>) return cmd_patch(client, c);
        else return cmd_rm(client, c);
      },
      cmd.cmd);
}

}  // namespace commands::mem
}  // namespace tw_cli
