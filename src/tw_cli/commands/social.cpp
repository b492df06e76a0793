/*
 * Publishes notes, contact lists and other lists, and reads them back. define declares the
 * options, from_matches turns a match into one alternative of SocialCmd, and dispatch picks the
 * handler by that type. Reads build a filter and end in print_query. Writes build an event and
 * then part ways: a note is signed as it is, while contact lists and other lists go through
 * replace_own, because a newer version takes the place of the older one. Input is checked before a
 * request is made, and failures travel back as CliError.
 */
#include "tw_cli/commands/social.hpp"

#include <array>
#include <string>

#include "platform/json/json_decode.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"

namespace tw_cli {

namespace {
// validate_social_list_kind searches this table, but kKindHelp and its error message spell the
// numbers out again. A new kind has to be added in all three places, and in is_set_kind too if it
// is addressed by a d tag.
constexpr std::array<std::uint32_t, 6> kListKinds{10000, 10001, 10002, 10003, 30000, 30003};
constexpr std::string_view kKindHelp =
    "Event kind: 10000 (mute list), 10001 (pin list), 10002 (relay list), 10003 (bookmarks), "
    "30000 (follow sets), 30003 (bookmark sets)";

// Kinds from 30000 to 39999 are addressed by author, kind and d tag, the 1000x ones by author and
// kind alone. So cmd_set_list demands a d tag for these two, and list_filter allows --d-tag only
// for them.
bool is_set_kind(std::uint32_t kind) { return kind == 30000 || kind == 30003; }

args::CommandDef subcommand(std::string name, std::string about) {
  args::CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}
// Shared by notes, contacts and list, which all need an author. The 64 hex form is not checked
// here but when the filter is built.
args::ArgDef hex_pubkey(std::string help) {
  return args::ArgDef::option("pubkey", "pubkey", "PUBKEY", std::move(help)).req();
}
}  // namespace

void SocialCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  auto publish = subcommand("publish", "Publish a NIP-01 kind 1 text note");
  publish.arg(ArgDef::option("content", "content", "CONTENT", "Note text").req());
  publish.arg(ArgDef::option("reply_to", "reply-to", "REPLY_TO", "Event ID (64 hex) this note replies to"));
  family.subcommand(std::move(publish));

  auto set_contacts = subcommand("set-contacts", "Replace your NIP-02 kind 3 contact list");
  set_contacts.arg(ArgDef::option("contacts", "contacts", "CONTACTS",
                                  "JSON array of contacts: [{\"pubkey\":\"hex\",\"relay_url\":\"...\",\"petname\":\"...\"}]; "
                                  "use '-' to read it from stdin")
                       .req());
  family.subcommand(std::move(set_contacts));

  auto event = subcommand("event", "Get one event by id");
  event.arg(ArgDef::option("event", "event", "EVENT", "Event ID (64 hex)").req());
  family.subcommand(std::move(event));

  auto notes = subcommand("notes", "Get a user's recent notes");
  notes.arg(hex_pubkey("Author pubkey (64 hex)"));
  notes.arg(ArgDef::option("limit", "limit", "LIMIT", "Maximum number of notes (default 50, max 100)")
                .checked(args::check_u32));
  notes.arg(ArgDef::option("before", "before", "BEFORE", "Unix-time cursor: notes created before this time")
                .checked(args::check_i64)
                .hyphen_values());
  notes.arg(ArgDef::option("before_id", "before-id", "BEFORE_ID",
                           "Event-id cursor: notes created before this event (use with --before)"));
  family.subcommand(std::move(notes));

  auto contacts = subcommand("contacts", "Get a user's contact list");
  contacts.arg(hex_pubkey("Pubkey (64 hex)"));
  family.subcommand(std::move(contacts));

  auto set_list = subcommand("set-list", "Publish a NIP-51 / NIP-65 list or set");
  // Held to 16 bits because from_matches casts this value to uint16_t; a wider number would wrap
  // there, for example 75536 to 10000. The list subcommand keeps 32 bits and so uses check_u32.
  set_list.arg(ArgDef::option("kind", "kind", "KIND", std::string(kKindHelp)).req().checked(args::check_u16));
  set_list.arg(ArgDef::option("tags", "tags", "TAGS",
                              "JSON array of tags, e.g. [[\"p\",\"<hex>\"],[\"d\",\"friends\"]]; use '-' to read it from stdin")
                   .req());
  set_list.arg(ArgDef::option("content", "content", "CONTENT", "Event content").with_default(""));
  family.subcommand(std::move(set_list));

  auto list = subcommand("list", "Get an author's lists or sets of one kind");
  list.arg(hex_pubkey("Author pubkey (64 hex)"));
  list.arg(ArgDef::option("kind", "kind", "KIND", std::string(kKindHelp)).req().checked(args::check_u32));
  list.arg(ArgDef::option("d_tag", "d-tag", "D_TAG", "d tag selecting one parameterized replaceable set"));
  family.subcommand(std::move(list));
}

std::expected<SocialCmd, CliError> SocialCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw social' requires a subcommand"));
  const std::string& name = family.subcommand_name();
  // Turns an absent value into an empty string. Options whose absence has a meaning of its own,
  // such as reply_to or d_tag, are read with m->value directly and stay optional.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  SocialCmd out;
  if (name == "publish") {
    out.cmd = PublishNote{text("content"), m->value("reply_to")};
  } else if (name == "set-contacts") {
    out.cmd = SetContactList{text("contacts")};
  } else if (name == "event") {
    out.cmd = GetEvent{text("event")};
  } else if (name == "notes") {
    GetUserNotes n{text("pubkey"), {}, {}, m->value("before_id")};
    // std::stoul and std::stoll throw on text that is not a number, so these conversions lean on
    // the checks define attaches to the two options.
    if (auto v = m->value("limit")) n.limit = static_cast<std::uint32_t>(std::stoul(*v));
    if (auto v = m->value("before")) n.before = std::stoll(*v);
    out.cmd = std::move(n);
  } else if (name == "contacts") {
    out.cmd = GetContactList{text("pubkey")};
  } else if (name == "set-list") {
    // Both kind conversions also need .req() in define: text() would give an empty string for a
    // missing kind, and std::stoul throws on that.
    out.cmd = SetList{static_cast<std::uint16_t>(std::stoul(text("kind"))), text("tags"), text("content")};
  } else if (name == "list") {
    out.cmd = GetList{text("pubkey"), static_cast<std::uint32_t>(std::stoul(text("kind"))), m->value("d_tag")};
  } else {
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + name + "'"));
  }
  return out;
}

namespace commands::social {
namespace {

namespace pj = platform::json;

// One contact: a record with three known keys (others ignored, a repeated
// one refused) or an array of one to three values in the same order.
pj::Result<tw_sdk::ContactEntry> decode_contact(const pj::Node& n, const pj::Context& c) {
  // Static, so the field table is built on the first call and then reused for each contact.
  static const auto record = pj::Struct<tw_sdk::ContactEntry>("ContactEntry")
                                 .field("pubkey", &tw_sdk::ContactEntry::pubkey)
                                 .field("relay_url", &tw_sdk::ContactEntry::relay_url)
                                 .field("petname", &tw_sdk::ContactEntry::petname);
  if (!n.is_array()) return record.decode(n, c);
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  const auto& items = n.items();
  // The bound also protects the loop below, which has just two places for the values after the
  // pubkey. [] and an array of four are both refused.
  if (items.empty() || items.size() > 3)
    return std::unexpected(c.error_at(n.end(), pj::text::invalid_length(items.size(), "1 to 3 elements")));
  tw_sdk::ContactEntry out;
  auto pubkey = pj::Decode<std::string>::decode(items[0], c);
  if (!pubkey) return std::unexpected(pubkey.error());
  out.pubkey = std::move(*pubkey);
  // Maps position to field: items[1] goes to rest[0], the relay URL, and items[2] to rest[1], the
  // petname. An array with the pubkey alone leaves both unset.
  std::optional<std::string>* rest[] = {&out.relay_url, &out.petname};
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto v = pj::Decode<std::optional<std::string>>::decode(items[i], c);
    if (!v) return std::unexpected(v.error());
    *rest[i - 1] = std::move(*v);
  }
  // Asked after the items are decoded, so an error inside one of them is reported ahead of the
  // array's own incompleteness.
  if (n.incomplete()) return std::unexpected(c.fault());
  return out;
}

pj::Result<std::vector<tw_sdk::ContactEntry>> decode_contacts(const pj::Node& n, const pj::Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
  std::vector<tw_sdk::ContactEntry> out;
  out.reserve(n.items().size());
  // The first bad contact ends the decoding, so the caller gets the whole list or an error, not a
  // shortened list that would then replace the full one.
  for (const auto& item : n.items()) {
    auto v = decode_contact(item, c);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  // Same order as in decode_contact: a fault in an item comes first, then that of the enclosing
  // array.
  if (n.incomplete()) return std::unexpected(c.fault());
  return out;
}

// Signs and submits; the relay's answer text.
std::expected<std::string, CliError> sign_and_submit(TwClient& client, const tw_sdk::EventTemplate& event) {
  auto signed_event = client.sign_event(event);
  if (!signed_event) return std::unexpected(signed_event.error());
  return client.submit_event(std::move(*signed_event));
}

// A new version of one of the signer's own lists, stamped after the one
// the relay holds, so a second write right after the first replaces it.
std::expected<std::string, CliError> replace_own(TwClient& client, const tw_sdk::EventTemplate& event) {
  auto signed_event = tw_cli::client::sign_replacing(client, event);
  if (!signed_event) return std::unexpected(signed_event.error());
  return client.submit_event(std::move(*signed_event));
}

// Takes the builder's result unopened, so a caller can pass the builder call straight in. A failed
// build returns here, before anything is signed.
Result publish_built(TwClient& client, tw_sdk::SdkResult<tw_sdk::EventTemplate> built) {
  if (!built) return std::unexpected(CliError::other("build error: " + built.error().message()));
  auto answer = sign_and_submit(client, *built);
  if (!answer) return std::unexpected(answer.error());
  return finish_write(*answer);
}

// A list (`whole`) is read page by page up to its own limit; a lookup of one
// event (by id, or the newest of a replaceable kind) is one request, since
// no cap can cut an answer of one.
Result print_query(TwClient& client, const nlohmann::json& filter, bool whole = true) {
  bool cut = false;
  // Only the whole read can set cut; for a single lookup it stays false. The span views the
  // caller's filter as a list of one, without copying it.
  auto answer = whole ? client.query_multi_whole(std::span<const nlohmann::json>(&filter, 1), &cut) : client.query(filter);
  if (!answer) return std::unexpected(answer.error());
  print_line(*answer);
  // The lookup by id has no limit in its filter, so the key is searched for first. The note comes
  // after the answer has been printed.
  if (auto limit = filter.find("limit"); limit != filter.end()) note_list_cut(cut, limit->get<std::uint32_t>());
  return {};
}

// A filter that names one author's events of one kind.
std::expected<nlohmann::json, CliError> author_filter(std::string_view pubkey, std::uint32_t kind,
                                                      std::uint32_t limit) {
  // The canonical form goes into the filter, not the text as typed. A malformed key fails here,
  // before any request.
  auto author = validate::canonical_hex64(pubkey);
  if (!author) return std::unexpected(author.error());
  nlohmann::json filter = nlohmann::json::object();
  filter["kinds"] = nlohmann::json::array({kind});
  filter["authors"] = nlohmann::json::array({*author});
  filter["limit"] = limit;
  return filter;
}

}  // namespace

// The option checks in define bound only the size of the number; this narrows it to the table.
// 10004 fits 16 bits but is refused here.
std::expected<void, CliError> validate_social_list_kind(std::uint32_t kind) {
  for (auto k : kListKinds)
    if (k == kind) return {};
  return std::unexpected(CliError::user("unsupported social list kind " + std::to_string(kind) +
                                        "; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003"));
}

std::expected<std::vector<std::vector<std::string>>, CliError> parse_tags_json(std::string_view text) {
  auto tags = pj::decode_text_as<std::vector<std::vector<std::string>>>(text);
  if (!tags) return std::unexpected(CliError::user("invalid tags JSON: " + tags.error().message()));
  // The first element of a tag is its name, so a tag without elements has none. One such tag, as
  // in [["p","ab"],[]], refuses the whole input.
  for (const auto& tag : *tags)
    if (tag.empty()) return std::unexpected(CliError::user("invalid tag []: Empty tag"));
  return std::move(*tags);
}

bool has_d_tag(const std::vector<std::vector<std::string>>& tags) {
  // Only the name is compared, so ["d"] without a value counts too. The empty check keeps front()
  // off an empty vector when a caller has not gone through parse_tags_json.
  for (const auto& tag : tags)
    if (!tag.empty() && tag.front() == "d") return true;
  return false;
}

std::expected<std::vector<tw_sdk::ContactEntry>, CliError> parse_contacts_json(std::string_view text) {
  // decode_contacts is passed in as the decoder, so both forms of a contact, record and array, are
  // accepted within one list.
  auto contacts = pj::decode_text(text, decode_contacts);
  if (!contacts) return std::unexpected(CliError::user("invalid contacts JSON: " + contacts.error().message()));
  return std::move(*contacts);
}

std::expected<nlohmann::json, CliError> notes_filter(const SocialCmd::GetUserNotes& command) {
  // Checked here although author_filter checks it again, so that a bad pubkey is reported before a
  // bad before_id.
  auto pubkey = validate::canonical_hex64(command.pubkey);
  if (!pubkey) return std::unexpected(pubkey.error());
  std::optional<std::string> before_id;
  if (command.before_id) {
    auto id = validate::canonical_hex64(*command.before_id);
    if (!id) return std::unexpected(id.error());
    before_id = std::move(*id);
  }
  // No limit gives 50, 20 stays 20 and 500 becomes 100. The lines below dereference the filter
  // without a test; that relies on the pubkey having passed canonical_hex64 above.
  auto filter = author_filter(*pubkey, 1, command.limit ? std::min<std::uint32_t>(*command.limit, 100) : 50);
  // The time goes out under the standard filter key until. before_id is no NIP-01 filter key, so
  // it has an effect only on a relay that knows it.
  if (command.before) (*filter)["until"] = *command.before;
  if (before_id) (*filter)["before_id"] = *before_id;
  return filter;
}

std::expected<nlohmann::json, CliError> list_filter(const SocialCmd::GetList& command) {
  auto pubkey = validate::canonical_hex64(command.pubkey);
  if (!pubkey) return std::unexpected(pubkey.error());
  if (auto ok = validate_social_list_kind(command.kind); !ok) return std::unexpected(ok.error());
  // A d tag on a kind without one is refused instead of ignored: kind 10003 with --d-tag is an
  // error, kind 30000 with it selects one set.
  if (command.d_tag && !is_set_kind(command.kind))
    return std::unexpected(
        CliError::user("kind " + std::to_string(command.kind) + " is not parameterized; omit --d-tag"));
  // Asks for at most ten events. As in notes_filter, the pubkey has already been checked, and the
  // next line depends on that.
  auto filter = author_filter(*pubkey, command.kind, 10);
  // NIP-01 matches a tag value through a key of # and the tag's letter, with a list of accepted
  // values.
  if (command.d_tag) (*filter)["#d"] = nlohmann::json::array({*command.d_tag});
  return filter;
}

Result cmd_set_contact_list(TwClient& client, const SocialCmd::SetContactList& command) {
  // A list of a few thousand entries is past what one argument may hold.
  auto text = validate::read_or_stdin(command.contacts);
  if (!text) return std::unexpected(text.error());
  auto contacts = parse_contacts_json(*text);
  if (!contacts) return std::unexpected(contacts.error());
  // The parsed list is the complete new contact list, not an addition: contacts missing from the
  // input are gone once this version replaces the old one.
  auto built = tw_sdk::builders::build_contact_list(*contacts);
  if (!built) return std::unexpected(CliError::other("build error: " + built.error().message()));
  auto answer = replace_own(client, *built);
  if (!answer) return std::unexpected(answer.error());
  return finish_replaceable_write(*answer, "contact list changed concurrently; retry");
}

Result cmd_get_user_notes(TwClient& client, const SocialCmd::GetUserNotes& command) {
  auto filter = notes_filter(command);
  if (!filter) return std::unexpected(filter.error());
  return print_query(client, *filter);
}

Result cmd_set_list(TwClient& client, const SocialCmd::SetList& command) {
  // Comes before the tags are read, so a wrong kind fails at once without consuming stdin.
  if (auto ok = validate_social_list_kind(command.kind); !ok) return std::unexpected(ok.error());
  auto text = validate::read_or_stdin(command.tags);
  if (!text) return std::unexpected(text.error());
  auto tags = parse_tags_json(*text);
  if (!tags) return std::unexpected(tags.error());
  // The d tag is part of a set's address and tells one set of an author from another. This has to
  // run before the tags are moved into the event below.
  if (is_set_kind(command.kind) && !has_d_tag(*tags))
    return std::unexpected(CliError::user("kind " + std::to_string(command.kind) +
                                          " is parameterized replaceable and requires a d tag"));
  tw_sdk::EventTemplate event;
  event.kind = command.kind;
  event.content = command.content;
  for (auto& tag : *tags) event.tags.emplace_back(std::move(tag));
  auto answer = replace_own(client, event);
  if (!answer) return std::unexpected(answer.error());
  // Tested before printing, so a write that lost to a concurrent one yields just the conflict
  // error and no answer on stdout.
  if (auto current = check_not_superseded(*answer, "list changed concurrently; retry"); !current) return current;
  print_line(*answer);  // the relay's own text
  // The answer is already printed at this point, so a refusal shows the relay's text as well as
  // returning an error.
  return check_write_accepted(*answer);
}

Result cmd_get_list(TwClient& client, const SocialCmd::GetList& command) {
  auto filter = list_filter(command);
  if (!filter) return std::unexpected(filter.error());
  return print_query(client, *filter);
}

Result dispatch(SocialCmd cmd, TwClient& client) {
  return std::visit(
      [&](auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SocialCmd::PublishNote>) {
          std::optional<tw_sdk::EventId> reply_to;
          if (c.reply_to) {
            // Runs first so that only the 64 hex form gets through, whatever parse_event_id itself
            // takes. Without --reply-to the id stays empty and the note is built with no parent.
            if (auto ok = validate::validate_hex64(*c.reply_to); !ok) return std::unexpected(ok.error());
            auto id = validate::parse_event_id(*c.reply_to);
            if (!id) return std::unexpected(id.error());
            reply_to = *id;
          }
          return publish_built(client, tw_sdk::builders::build_note(c.content, reply_to));
        } else if constexpr (std::is_same_v<T, SocialCmd::SetContactList>) {
          return cmd_set_contact_list(client, c);
        } else if constexpr (std::is_same_v<T, SocialCmd::GetEvent>) {
          auto id = validate::canonical_hex64(c.event);
          if (!id) return std::unexpected(id.error());
          // An id names at most one event, so whole is false and the filter carries no limit.
          return print_query(client, nlohmann::json{{"ids", nlohmann::json::array({*id})}}, false);
        } else if constexpr (std::is_same_v<T, SocialCmd::GetUserNotes>) {
          return cmd_get_user_notes(client, c);
        } else if constexpr (std::is_same_v<T, SocialCmd::GetContactList>) {
          // Kind 3 is replaceable, so a limit of 1 asks for the newest contact list, and a single
          // request is enough.
          auto filter = author_filter(c.pubkey, 3, 1);
          if (!filter) return std::unexpected(filter.error());
          return print_query(client, *filter, false);
        } else if constexpr (std::is_same_v<T, SocialCmd::SetList>) {
          return cmd_set_list(client, c);
        } else {
          // The remaining alternative is GetList. A new one added to the variant would land here
          // too and fail to compile, since cmd_get_list takes no other type.
          return cmd_get_list(client, c);
        }
      },
      cmd.cmd);
}

}  // namespace commands::social
}  // namespace tw_cli
