/*
 * Turns the relay's JSON answers into printed output, typed values and the result of a command.
 * Write commands end in finish_write, finish_replaceable_write or finish_create; these print the
 * answer first and check acceptance second, so a refusal is shown as well as reported, while a
 * superseded write is caught before printing. Events can be read as nlohmann values or as nodes of
 * a platform::json::Document, and the tag readers for the two forms have to agree. No state is
 * kept between calls: each step parses the response text again.
 */
#include "tw_cli/client/responses.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/engram.hpp"

namespace tw_cli {
namespace {

// The same reader as parse_relay_json, so that the printed form of an answer
// and the command's outcome never disagree (a looser reader took text after
// a NUL byte as the end and printed an acceptance the command then refused).
std::optional<nlohmann::json> try_parse(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Compact form. Relay text with invalid UTF-8 is written with U+FFFD in its place, where the
// default handler would throw.
std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Empty means absent, not a string, or really empty; callers cannot tell these apart. The contains
// test has to come first, because operator[] on a const object requires the key to exist.
std::string string_member(const nlohmann::json& v, const char* key) {
  if (v.is_object() && v.contains(key) && v[key].is_string()) return v[key].get<std::string>();
  return {};
}

// Only the boolean true counts: 1, "true" or a missing member is a refusal. Printing and the
// acceptance check both use this test, so they cannot disagree.
bool accepted_true(const nlohmann::json& v) {
  return v.is_object() && v.contains("accepted") && v["accepted"].is_boolean() && v["accepted"].get<bool>();
}

}  // namespace

// Text and line feed are joined and handed to stdio in one call. A failed write is not reported
// here; it leaves the stream marked as failed, which output::finish looks for after the command.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void note_list_cut(bool cut, std::size_t shown) {
  if (!cut) return;
  std::string line = "note: the list stops at " + std::to_string(shown) + " (--limit); more exist\n";
  // The list goes out first, so the note follows it when both streams share a terminal.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

CliError partly_done(CliError failure, std::string_view done, std::string_view not_done) {
  std::string text(done);
  text += "; not done: ";
  text += not_done;
  text += "; run the same command again to complete it";
  return std::move(failure).retold(std::move(text));
}

// Rebuilds the answer with exactly three members, dropping others: {"event_id":"ab","extra":1}
// becomes {"accepted":false,"event_id":"ab","message":""}. Missing strings become empty ones.
std::string normalize_write_response(std::string_view response) {
  auto v = try_parse(response);
  // One of the two keys is enough to count as a write answer. Anything else, such as an error
  // object or plain text, is passed on as received.
  if (!v || !v->is_object() || (!v->contains("event_id") && !v->contains("accepted")))
    return std::string(response);
  // Declared member order: accepted, event_id, message.
  std::string out = "{\"accepted\":";
  out += accepted_true(*v) ? "true" : "false";
  // The strings go through the JSON writer for their quotes and escapes; appended raw, a quote in
  // the relay's message would break the output.
  out += ",\"event_id\":" + dump(nlohmann::json(string_member(*v, "event_id")));
  out += ",\"message\":" + dump(nlohmann::json(string_member(*v, "message")));
  out += "}";
  return out;
}

std::string create_response_with_id_if_accepted(std::string_view response, std::string_view member,
                                                std::string_view value) {
  auto v = try_parse(response);
  // Text that is not JSON ends up printed as {}, and the error is left to the acceptance check.
  nlohmann::json out = v ? std::move(*v) : nlohmann::json::object();
  // Acceptance implies an object, so indexing by key cannot throw. A member of the same name in
  // the answer is overwritten; a refused answer never gets the new one, so no id is shown for
  // something not created.
  if (accepted_true(out)) out[std::string(member)] = std::string(value);
  return dump(out);
}

void print_create_response(std::string_view response, std::string_view member, std::string_view value) {
  print_line(create_response_with_id_if_accepted(response, member, value));
}

std::optional<std::string> extract_relay_message_field(std::string_view response) {
  auto v = try_parse(response);
  if (!v || !v->is_object()) return std::nullopt;
  const nlohmann::json* m = nullptr;
  // The presence of "error" decides, not its type: {"error":5,"message":"x"} yields nothing, and
  // "message" is not tried.
  if (v->contains("error")) m = &(*v)["error"];
  else if (v->contains("message")) m = &(*v)["message"];
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> extract_relay_response_field(std::string_view response, std::string_view member) {
  auto v = try_parse(response);
  if (!v || !v->is_object() || !v->contains("message") || !(*v)["message"].is_string()) return std::nullopt;
  const auto& msg = (*v)["message"].get_ref<const std::string&>();
  // "response:" is 9 bytes, and what follows is parsed as a JSON text of its own: the message
  // response:{"id":"ab"} with member "id" gives ab.
  if (msg.size() < 9 || !msg.starts_with("response:")) return std::nullopt;
  auto inner = try_parse(std::string_view(msg).substr(9));
  if (!inner || !inner->is_object()) return std::nullopt;
  auto it = inner->find(std::string(member));
  if (it == inner->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool resp_was_success(unsigned status) { return status >= 200 && status <= 299; }

std::string extract_tag_value(const nlohmann::json& event, std::string_view name) {
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return {};
  for (const auto& t : event["tags"]) {
    if (!t.is_array() || t.empty() || !t[0].is_string()) continue;
    if (t[0].get_ref<const std::string&>() != name) continue;
    if (t.size() > 1 && t[1].is_string()) return t[1].get<std::string>();
    // The first tag of that name settles the result, even without a usable value:
    // [["d"],["d","x"]] gives an empty string, not x.
    return {};
  }
  return {};
}

std::string extract_d_tag(const nlohmann::json& event) { return extract_tag_value(event, "d"); }

namespace {
// The items of a tag as far as `extract_*` reads them: its first three.
struct TagHead {
  std::size_t size = 0;
  // These views own nothing and are valid only while the text behind them lives, so
  // extract_tag_value copies before it returns.
  std::optional<std::string_view> name, first, role;  // items 0, 1 and 3 when strings
};
// Reads the tag in a single pass. Items that are not strings still advance the index, so
// ["p",5,"x","admin"] has no first value but keeps admin as its role.
TagHead tag_head(const platform::json::Node& tag) {
  TagHead head;
  for (const auto& item : tag.items()) {
    const std::size_t i = head.size++;
    if (!item.is_string()) continue;
    if (i == 0) head.name = item.as_string();
    else if (i == 1) head.first = item.as_string();
    else if (i == 3) head.role = item.as_string();
  }
  return head;
}
}  // namespace

// Follows the rules of the nlohmann overload: the first tag of that name ends the search, and a
// missing or non-string value gives an empty string.
std::string extract_tag_value(const platform::json::Node& event, std::string_view name) {
  auto tags = event.find("tags");
  if (!tags || !tags->is_array()) return {};
  for (const auto& t : tags->items()) {
    if (!t.is_array()) continue;
    TagHead head = tag_head(t);
    if (!head.name || *head.name != name) continue;
    return head.first ? std::string(*head.first) : std::string();
  }
  return {};
}

// Must report what extract_p_tags collects. The callback gets views, so it has to copy whatever it
// keeps.
void visit_p_tags(const platform::json::Node& event,
                  const std::function<void(std::string_view pubkey, std::string_view role)>& each) {
  auto tags = event.find("tags");
  if (!tags || !tags->is_array()) return;
  for (const auto& t : tags->items()) {
    if (!t.is_array()) continue;
    TagHead head = tag_head(t);
    if (!head.name || *head.name != "p") continue;
    // ["p","ab","","admin"] is passed on as ab and admin, ["p","ab"] as ab and member. An empty
    // role also becomes member, and a tag without a key is still reported, with an empty one.
    each(head.first.value_or(std::string_view()), head.role && !head.role->empty() ? *head.role : "member");
  }
}

// Keeps tag order and duplicates, and does not drop entries with an empty pubkey. The role is item
// 3; item 2 is not read.
std::vector<MemberEntry> extract_p_tags(const nlohmann::json& event) {
  std::vector<MemberEntry> out;
  if (!event.is_object() || !event.contains("tags") || !event["tags"].is_array()) return out;
  for (const auto& t : event["tags"]) {
    if (!t.is_array() || t.empty() || !t[0].is_string() || t[0].get_ref<const std::string&>() != "p") continue;
    MemberEntry e;
    if (t.size() > 1 && t[1].is_string()) e.pubkey = t[1].get<std::string>();
    e.role = (t.size() > 3 && t[3].is_string() && !t[3].get_ref<const std::string&>().empty())
                 ? t[3].get<std::string>()
                 : "member";
    out.push_back(std::move(e));
  }
  return out;
}

// 64 digits spell the 32 bytes of a SHA-256. Upper-case digits fail, so a hash in that form has to
// be folded before it gets here.
bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<nlohmann::json, CliError> parse_relay_json(std::string_view response) {
  auto v = platform::json::parse(response);
  if (!v) return std::unexpected(CliError::other("failed to parse relay response: " + v.error().message()));
  return std::move(*v);
}

std::expected<std::vector<nlohmann::json>, CliError> parse_relay_events(std::string_view response) {
  auto v = parse_relay_json(response);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array())
    return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events"));
  std::vector<nlohmann::json> out;
  // One element that is not an object fails the whole answer, so callers never work on a partial
  // list. An empty array is a valid answer with no events.
  for (auto& e : *v) {
    if (!e.is_object())
      return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events"));
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<platform::json::Document, CliError> read_relay_events(std::string_view response) {
  auto v = platform::json::Document::parse(response);
  if (!v) return std::unexpected(CliError::other("failed to parse relay response: " + v.error().message()));
  // This reference points into the parsed document and must not be used once the document is moved
  // out at the end.
  const auto& root = v->root();
  bool events = root.is_array();
  if (events) {
    for (const auto& e : root.items()) events = events && e.is_object();
  }
  if (!events)
    return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events"));
  return std::move(*v);
}

std::expected<void, CliError> check_write_accepted(std::string_view response) {
  auto v = parse_relay_json(response);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object())
    return std::unexpected(CliError::other("failed to parse relay response: expected a JSON object"));
  // An object without a boolean "accepted" is treated as rejected too, so {"event_id":"ab"} alone
  // is not a success.
  if (!accepted_true(*v))
    return std::unexpected(CliError::other("relay rejected event: " + platform::log::peer_text(string_member(*v, "message"))));
  return {};
}

bool is_duplicate_message(std::string_view message) {
  // The colon is part of the prefix, so a message like "duplicated key" does not match.
  return message == "duplicate" || message.starts_with("duplicate:");
}

std::expected<void, CliError> check_not_superseded(std::string_view response, std::string_view conflict_message) {
  auto v = try_parse(response);
  // All three conditions are needed: a refusal that mentions a duplicate is no conflict here.
  // Success from this function therefore does not mean the write was accepted.
  if (v && accepted_true(*v) && is_duplicate_message(string_member(*v, "message")))
    return std::unexpected(CliError::conflict(std::string(conflict_message)));
  return {};
}

std::expected<void, CliError> finish_replaceable_write(std::string_view response, std::string_view conflict_message) {
  // Has to run before finish_write, which would print the answer as an accepted write.
  if (auto current = check_not_superseded(response, conflict_message); !current) return current;
  return finish_write(response);
}

// With a record at 1000, a clock at 1000 or 990 gives 1001 and a clock at 1005 gives 1005.
std::uint64_t created_after(std::optional<std::uint64_t> current, std::uint64_t now) {
  return tw_core::engram::monotonic_created_at(now, current);
}

std::uint64_t created_after(std::optional<std::uint64_t> current) {
  return created_after(current, tw_sdk::builders::unix_now());
}

std::expected<void, CliError> finish_write(std::string_view response) {
  print_line(normalize_write_response(response));
  return check_write_accepted(response);
}

std::expected<void, CliError> finish_create(std::string_view response, std::string_view member,
                                            std::string_view value) {
  // For a refused answer this prints it without the new member, and the check below then turns it
  // into the command's error.
  print_create_response(response, member, value);
  return check_write_accepted(response);
}

}  // namespace tw_cli
