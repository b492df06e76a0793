// `tw messages`: the command line and `send` with its lookups.
#include "tw_cli/commands/messages.hpp"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/emoji_palette.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_core/mentions.hpp"
#include "tw_core/nip10.hpp"

namespace tw_cli {
namespace commands::messages {
namespace {

using nlohmann::json;
namespace rec = tw_sdk::recipients;

// Warnings go to stderr, so stdout carries nothing but the JSON result of the command.
void warn(const std::string& line) {
  std::cerr << line << "\n";
  std::cerr.flush();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values, which the bytes of
  // non-ASCII text can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps the order of first appearance. The search is linear, which suits the short lists of
// mentions it serves.
void push_unique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Checks only that the answer is JSON; whether it is an array is left to the caller, as
// fetch_event does.
std::expected<json, CliError> query_array(const client::TwClient& client, const json& filter) {
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  auto v = platform::json::parse(*body);
  if (!v) return std::unexpected(CliError::other("failed to parse query response: " + v.error().message()));
  return std::move(*v);
}

// A lookup's failure on the way to or from the relay is the command's own,
// with its cause and status, whatever the message's text asked for; only
// an answer that cannot be used becomes the lookup's refusal.
CliError lookup_failure(const CliError& err, const CliError& refusal) {
  if (err.kind() == CliError::Kind::Network || err.kind() == CliError::Kind::Http) return err;
  return refusal;
}

std::vector<std::string> event_mention_pubkeys(const nostr::Event& event) {
  std::vector<std::string> out;
  for (const auto& t : event.tags)
    if (t.size() >= 2 && t[0] == "p") out.push_back(t[1]);
  return out;
}

// The error's text is itself a JSON object, so a calling program can read the missing keys from
// it. The command keeps a placeholder for the key, since several members may be missing.
CliError refusal(std::string_view channel, const std::vector<std::string>& missing) {
  json j;
  j["add_member_command"] =
      "tw channels add-member --channel " + std::string(channel) + " --pubkey <pubkey> --role <member|bot>";
  j["message"] = "mentioned pubkeys are not channel members; add them explicitly before retrying";
  j["missing_member_pubkeys"] = missing;
  return CliError::user(j.dump());
}

}  // namespace

// Each attachment starts with a newline and so stands on its own line below the content. Videos
// and images become embedded Markdown images, told apart by their alt text; other types become a
// plain link.
std::string attachment_markdown(const client::BlobDescriptor& d) {
  if (d.type.size() > 5 && d.type.starts_with("video/")) return "\n![video](" + d.url + ")";
  if (d.type.starts_with("image/")) return "\n![image](" + d.url + ")";
  std::string name;
  if (d.filename) {
    name = *d.filename;
  } else {
    auto slash = d.url.rfind('/');
    // Without a filename the last part of the URL serves: "files/a.pdf" gives "a.pdf", and a URL
    // without a slash is used whole.
    name = slash == std::string::npos ? d.url : d.url.substr(slash + 1);
  }
  // Square brackets would end or nest the link's label, so "a[1].txt" is shown as "a1.txt".
  std::erase_if(name, [](char c) { return c == '[' || c == ']'; });
  return "\n[" + name + "](" + d.url + ")";
}

// ------------------------------------------------------------ reply targets

std::expected<json, CliError> fetch_event(const client::TwClient& client, std::string_view id) {
  // Looked up by its canonical (lower-case) form; reported as typed.
  std::string lookup(id);
  if (auto canonical = validate::canonical_event_id(id)) lookup = *canonical;
  const json filter = {{"ids", {lookup}}, {"limit", 1}};
  auto v = query_array(client, filter);
  if (!v) return std::unexpected(v.error());
  // An answer that is not an array is reported like an empty one, as not found.
  if (!v->is_array() || v->empty()) return std::unexpected(CliError::not_found("event " + std::string(id) + " not found"));
  return std::move((*v)[0]);
}

// The event replied to stays the parent, and only the root can change. With B a reply to A,
// answering B gives root A and parent B; answering A, which has no thread tags, gives A for both.
std::expected<tw_sdk::ThreadRef, CliError> thread_ref_from_event(std::string_view id, const json& event) {
  auto reply = validate::parse_event_id(id);
  if (!reply) return std::unexpected(reply.error());
  tw_sdk::ThreadRef ref{*reply, *reply};
  auto tags = event.is_object() ? event.find("tags") : event.end();
  // An event without a usable tag list counts as the start of its own thread, not as an error.
  if (!event.is_object() || tags == event.end() || !tags->is_array()) return ref;
  std::vector<std::vector<std::string>> parts;
  for (const auto& t : *tags) {
    std::vector<std::string> p;
    // An element that is not a string becomes an empty one instead of being dropped, because
    // NIP-10 finds the marker by its position in the tag.
    if (t.is_array())
      for (const auto& x : t) p.push_back(x.is_string() ? x.get<std::string>() : std::string());
    parts.push_back(std::move(p));
  }
  auto resolved = tw_core::nip10::parse_thread_markers_from_parts(parts).resolve();
  if (!resolved) return ref;
  const std::string& root = resolved->first;
  if (root == id) return ref;
  auto parsed = validate::parse_event_id(root);
  // A root that is not a valid id stops the reply, so that it is not filed under the wrong thread.
  if (!parsed) return std::unexpected(parsed.error());
  ref.root = *parsed;
  return ref;
}

// The parent must be found on the relay: without it the root is unknown, and the caller gets the
// error instead of a guessed thread.
std::expected<tw_sdk::ThreadRef, CliError> resolve_thread_ref(const client::TwClient& client, std::string_view id) {
  auto event = fetch_event(client, id);
  if (!event) return std::unexpected(event.error());
  return thread_ref_from_event(id, *event);
}

// ------------------------------------------------------------ recipients

std::expected<rec::ChannelRecipients, CliError> load_channel_recipients(const client::TwClient& client,
                                                                        std::string_view channel) {
  std::string d(channel);
  // The canonical form goes into both the filters and the reading of the answer, so the two
  // compare the same spelling. Text that has no canonical form is used as typed.
  if (auto canonical = validate::canonical_uuid(channel)) d = *canonical;
  auto filters = rec::channel_recipients_filters(d);
  auto body = client.query_multi(filters);
  if (!body) return std::unexpected(body.error());
  auto v = platform::json::parse(*body);
  if (!v) return std::unexpected(CliError::other("channel metadata response is not JSON: " + v.error().message()));
  if (!v->is_array()) return std::unexpected(CliError::other("channel metadata response is not an array"));
  std::vector<json> events(std::make_move_iterator(v->begin()), std::make_move_iterator(v->end()));
  return rec::ChannelRecipients::from_events(d, events);
}

// ------------------------------------------------------------ mentions

std::expected<std::vector<std::string>, CliError> normalize_explicit_mentions(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    auto key = nostr::PublicKey::parse(platform::utf8::trim(v));
    if (!key) return std::unexpected(CliError::user("invalid --mention pubkey: " + v));
    // Converting back to hex gives each key one spelling, so a key given twice is kept once and
    // can be compared with the member list.
    push_unique(out, key->to_hex());
  }
  // The limit is applied after duplicates are gone, so repeating one key does not use it up.
  if (out.size() > kMaxMentions)
    return std::unexpected(CliError::user("too many --mention values (max " + std::to_string(kMaxMentions) + ")"));
  return out;
}

// Names that differ only in case share one entry: "Ann" and "ann" of two members give the entry
// "ann" with two keys, which is how an ambiguous name is noticed later. The known list keeps each
// name as it was written.
void NameMap::add(const std::string& name, const std::string& pubkey) {
  const std::string lower = ascii_lower(name);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == lower; });
  if (it == entries.end()) entries.push_back({lower, {pubkey}});
  else it->second.push_back(pubkey);
  known.push_back(name);
}

// Nothing is folded here, so the caller must pass a lower-case name; "Ann" would find nothing. The
// pointer reaches into the entries and must not be kept across a later add.
const std::vector<std::string>* NameMap::find(std::string_view lower) const {
  for (const auto& e : entries)
    if (e.first == lower) return &e.second;
  return nullptr;
}

// A profile that is malformed or has no usable name is left out and does not fail the whole
// lookup, so one member's bad profile cannot block a message.
NameMap name_map_of_profiles(const std::vector<json>& profiles) {
  NameMap map;
  for (const auto& p : profiles) {
    if (!p.is_object() || !p.contains("pubkey") || !p["pubkey"].is_string() || !p.contains("content") ||
        !p["content"].is_string())
      continue;
    // A profile's content is a JSON document stored inside a string, hence this second parse.
    auto read = platform::json::parse(p["content"].get_ref<const std::string&>());
    if (!read || !read->is_object()) continue;
    const json content = std::move(*read);
    // The name is chosen by which key is present: display_name if the profile has it, and name
    // only if it does not. The pointer refers to this pass's content, so the text is copied into
    // the map before the pass ends.
    const json* name = content.contains("display_name") ? &content["display_name"]
                       : content.contains("name")       ? &content["name"]
                                                        : nullptr;
    if (!name || !name->is_string() || name->get<std::string>().empty()) continue;
    map.add(name->get<std::string>(), p["pubkey"].get<std::string>());
  }
  return map;
}

// A name resolves only if exactly one key carries it. With tolerate set, unknown and ambiguous
// names are passed over; otherwise the first such name fails the call, and no partial list is
// returned.
std::expected<std::vector<std::string>, CliError> resolve_names_to_pubkeys(const std::vector<std::string>& names,
                                                                           const NameMap& map, bool tolerate) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const auto* keys = map.find(name);
    if (keys && keys->size() == 1) {
      out.push_back(keys->front());
      continue;
    }
    if (tolerate) continue;
    if (keys) {
      std::string joined;
      // All candidates are listed, so the user can pick one of them for --mention.
      for (std::size_t i = 0; i < keys->size(); ++i) joined += (i ? ", " : "") + (*keys)[i];
      return std::unexpected(CliError::user("mention '@" + name + "' is ambiguous; candidates: " + joined +
                                            ". Retry with --mention <pubkey>"));
    }
    return std::unexpected(CliError::user("mention '@" + name +
                                          "' does not match a current channel member; retry with --mention <pubkey>"));
  }
  return out;
}

std::expected<std::vector<std::string>, CliError> resolve_content_mentions(const client::TwClient& client,
                                                                           const std::vector<std::string>& members,
                                                                           std::string_view content, bool tolerate) {
  // Code regions are removed first, so an @ inside a code sample neither mentions anyone nor
  // causes a request to the relay.
  const std::string stripped = tw_sdk::mentions::strip_code_regions(content);
  if (stripped.find('@') == std::string::npos) return std::vector<std::string>();
  // Kind 0 is a user's profile, of which a relay keeps the latest per author, so the number of
  // members is limit enough.
  const json filter = {{"authors", members}, {"kinds", {0}}, {"limit", members.size()}};
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  const CliError unavailable = CliError::other("could not load member profiles for mention resolution");
  if (!body) return std::unexpected(lookup_failure(body.error(), unavailable));
  auto v = platform::json::parse(*body);
  if (!v || !v->is_array()) return std::unexpected(unavailable);
  auto map = name_map_of_profiles(std::vector<json>(std::make_move_iterator(v->begin()), std::make_move_iterator(v->end())));
  auto names = tw_sdk::mentions::extract_at_mentions_with_known(stripped, map.known);
  return resolve_names_to_pubkeys(names, map, tolerate);
}

// Joins the three sources in the order explicit, URIs, names, and counts each key once: {A}, {A,
// B} and {B, C} give A, B, C, which is three towards the limit and not five.
std::expected<std::vector<std::string>, CliError> merge_message_mentions(const std::vector<std::string>& explicit_,
                                                                         const std::vector<std::string>& uris,
                                                                         const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto* list : {&explicit_, &uris, &names})
    for (const auto& k : *list) push_unique(out, k);
  if (out.size() > kMaxMentions)
    return std::unexpected(CliError::user("too many unique message mentions (max " + std::to_string(kMaxMentions) + ")"));
  return out;
}

// The comparison is of exact strings, so both lists must spell keys in the same hex form.
std::vector<std::string> missing_members(const std::vector<std::string>& mentions,
                                         const std::vector<std::string>& members) {
  std::vector<std::string> out;
  for (const auto& m : mentions)
    if (std::find(members.begin(), members.end(), m) == members.end()) out.push_back(m);
  return out;
}

// ------------------------------------------------------------ send

std::expected<void, CliError> cmd_send_message(client::TwClient& client, const SendMessageParams& params) {
  // The content size, the reply id, the channel id and the explicit mentions are checked before
  // the first request. Membership is settled before the uploads, and signing and submitting come
  // last, so a refused mention leaves no uploaded file behind.
  auto content = validate::read_or_stdin(params.content);
  if (!content) return std::unexpected(content.error());
  // The size counts bytes, not characters, so text in two-byte characters reaches the limit at
  // half as many characters.
  if (content->size() > validate::kMaxContentBytes)
    return std::unexpected(CliError::user("content exceeds maximum size (" + std::to_string(content->size()) + " > " +
                                          std::to_string(validate::kMaxContentBytes) + " bytes)"));
  if (params.reply_to) {
    if (auto ok = validate::validate_hex64(*params.reply_to); !ok) return std::unexpected(ok.error());
  }
  auto channel_id = validate::parse_uuid(params.channel);
  if (!channel_id) return std::unexpected(channel_id.error());
  auto explicit_mentions = normalize_explicit_mentions(params.mentions);
  if (!explicit_mentions) return std::unexpected(explicit_mentions.error());

  const std::string stripped = tw_sdk::mentions::strip_code_regions(*content);
  const auto uri_mentions = tw_sdk::mentions::extract_nostr_uris(stripped);
  // This flag does two jobs: it makes the member list necessary, and it is passed on as tolerate
  // when the @names are resolved.
  const bool has_explicit = !explicit_mentions->empty() || !uri_mentions.empty();
  const bool preflight = stripped.find('@') != std::string::npos || has_explicit;

  // Whether the channel is a DM, and so who must be tagged, is read from
  // the snapshot alone: without it nothing is sent (a DM without its other
  // participant would exit 0 as if delivered to them). The lookup has the
  // client's retries; its last failure is the command's.
  const CliError no_membership = CliError::other("could not load channel membership for mention preflight");
  auto snapshot = load_channel_recipients(client, params.channel);
  // Without any mention the lookup's own error is reported unchanged, since the text about
  // mentions would make no sense to the user.
  if (!snapshot) return std::unexpected(preflight ? lookup_failure(snapshot.error(), no_membership) : snapshot.error());
  rec::ChannelRecipients recipients = std::move(*snapshot);
  if (preflight && !recipients.member_pubkeys) return std::unexpected(no_membership);
  // An absent list can become an empty one here only when the message mentions nobody, and then
  // there is no key to test against it.
  const std::vector<std::string> members = recipients.member_pubkeys.value_or(std::vector<std::string>{});

  // With a key given by --mention, "@ann" in the text may stay unresolved and the message still
  // goes out; without such a key or a nostr URI, the same name is an error.
  auto names = resolve_content_mentions(client, members, *content, has_explicit);
  if (!names) return std::unexpected(names.error());
  auto merged = merge_message_mentions(*explicit_mentions, uri_mentions, *names);
  if (!merged) return std::unexpected(merged.error());
  // One mentioned key outside the channel refuses the whole message, and the error names all the
  // missing keys at once.
  if (auto missing = missing_members(*merged, members); !missing.empty())
    return std::unexpected(refusal(params.channel, missing));

  std::vector<tw_sdk::Tag> imeta;
  std::string markdown;
  // Files go up one after another in the given order, and the first failure ends the command
  // before anything is posted. The tag and the Markdown link come from the same descriptor, so
  // they describe the same upload.
  for (const auto& path : params.files) {
    auto d = client.upload_file(path);
    if (!d) return std::unexpected(CliError::other("upload failed for " + path + ": " + d.error().message()));
    imeta.push_back(client::build_imeta_tag(*d));
    markdown += attachment_markdown(*d);
  }
  const std::string final_content = *content + markdown;

  std::optional<tw_sdk::ThreadRef> thread;
  if (params.reply_to) {
    auto ref = resolve_thread_ref(client, *params.reply_to);
    if (!ref) return std::unexpected(ref.error());
    thread = *ref;
  }

  const std::string own = client.pubkey_hex();
  // The builders below take this list and not the merged mentions, because the channel snapshot
  // also has a say in who is tagged.
  const auto p_tags = rec::agent_recipient_pubkeys(recipients, own, *merged);

  // A missing --kind means 9, the one kind here whose builder also takes the broadcast flag and
  // the emoji tags.
  const std::uint16_t kind = params.kind.value_or(9);
  // The result needs some initial value; each supported kind overwrites it and an unsupported one
  // returns, so this empty error is not reported.
  tw_sdk::SdkResult<tw_sdk::EventTemplate> built = std::unexpected(tw_sdk::SdkError::invalid_input(""));
  std::string what;
  if (kind == 9) {
    std::vector<tw_sdk::Tag> emoji;
    // An emoji shortcode is written between colons, so text without a colon saves the palette
    // request. A failed fetch costs only the emoji tags: the user is warned and the message is
    // still sent.
    if (final_content.find(':') != std::string::npos) {
      if (auto tags = emoji::resolve_emoji_tags_for_content(client, final_content)) {
        for (auto& t : *tags) emoji.push_back(std::move(t));
      } else {
        warn("warning: emoji palette fetch failed (" + tags.error().message() + "); sending without emoji tags");
      }
    }
    what = "build_message";
    built = tw_sdk::builders::build_message(*channel_id, final_content, thread, p_tags, params.broadcast, imeta, emoji);
  } else if (kind == 45001) {
    what = "build_forum_post";
    built = tw_sdk::builders::build_forum_post(*channel_id, final_content, p_tags, imeta);
  } else if (kind == 45003) {
    // The builder call below dereferences the thread, so this test must come before it.
    if (!thread) return std::unexpected(CliError::user("--reply-to is required for forum comments (kind 45003)"));
    what = "build_forum_comment";
    built = tw_sdk::builders::build_forum_comment(*channel_id, final_content, *thread, p_tags, imeta);
  } else {
    return std::unexpected(
        CliError::user("--kind " + std::to_string(kind) + " is not supported (use 9, 45001, or 45003)"));
  }
  if (!built) return std::unexpected(CliError::other(what + " failed: " + built.error().message()));

  auto event = client.sign_event(*built);
  if (!event) return std::unexpected(event.error());
  // Read from the signed event and not from the lists above, so the output names the keys that are
  // really tagged.
  const auto mention_pubkeys = event_mention_pubkeys(*event);
  auto response = client.submit_event(*event);
  if (!response) return std::unexpected(response.error());

  const std::string normalized = normalize_write_response(*response);
  // Read as check_write_accepted reads it, so what is printed and the outcome agree.
  auto parsed = platform::json::parse(normalized);
  // An answer that is not JSON is wrapped in an object, so what is printed can still be parsed.
  json out = parsed ? std::move(*parsed) : json{{"response", normalized}};
  // Indexing an array or a string by key would throw, so the list is added only to an object.
  if (out.is_object()) out["mention_pubkeys"] = mention_pubkeys;
  // The event has already been submitted, so invalid UTF-8 in the answer is replaced; an exception
  // here would hide the outcome.
  std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  std::cout.flush();
  // A refusal is printed like an acceptance, then reported as a failure; so
  // is an answer that cannot be read, since nothing in it says the relay
  // accepted the event.
  return check_write_accepted(*response);
}

}  // namespace commands::messages
}  // namespace tw_cli
