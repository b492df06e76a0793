#pragma once
// Reading the relay's answers: write responses, relay messages and the tags
// of events; and the shared endings of write commands.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_decode.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli {

// The text and a line feed on stdout, flushed.
void print_line(std::string_view text);
// When `cut`: one line on stderr saying the list printed stops at the
// command's --limit (`shown` entries) and more exist, so a part is never
// taken for the whole.
void note_list_cut(bool cut, std::size_t shown);

// A command that publishes several events and stopped part way: the first
// failure (its category and exit status), told with what was done and what
// was not ("{done}; not done: {not_done}; run the same command again to
// complete it"), since running it again completes the change.
CliError partly_done(CliError failure, std::string_view done, std::string_view not_done);
// {"accepted","event_id","message"} of a write answer; other texts unchanged.
std::string normalize_write_response(std::string_view response);
// The answer (or {}) with `member` set to `value` when "accepted" is true;
// compact, members sorted.
std::string create_response_with_id_if_accepted(std::string_view response, std::string_view member,
                                                std::string_view value);
void print_create_response(std::string_view response, std::string_view member, std::string_view value);
// "error", else "message", when it is a string.
std::optional<std::string> extract_relay_message_field(std::string_view response);
// The member of the JSON object that follows "response:" in "message".
std::optional<std::string> extract_relay_response_field(std::string_view response,
                                                        std::string_view member);
bool resp_was_success(unsigned status);
std::string extract_d_tag(const nlohmann::json& event);
std::string extract_tag_value(const nlohmann::json& event, std::string_view name);
struct MemberEntry {
  std::string pubkey;
  std::string role;
  bool operator==(const MemberEntry&) const = default;
};
std::vector<MemberEntry> extract_p_tags(const nlohmann::json& event);
// The same read from an event's node.
std::string extract_tag_value(const platform::json::Node& event, std::string_view name);
// The members of extract_p_tags read from an event's node, one at a time:
// `each(pubkey, role)` in tag order.
void visit_p_tags(const platform::json::Node& event,
                  const std::function<void(std::string_view pubkey, std::string_view role)>& each);
bool is_lower_hex_sha256(std::string_view text);

// The common end of a write command: prints the normalised answer and a
// line feed, then fails with Other "relay rejected event: <message>" when the
// relay did not accept the event (and with "failed to parse relay response:
// ..." when the answer is not a JSON object).
std::expected<void, CliError> finish_write(std::string_view response);
// True for "duplicate" and "duplicate:" followed by a reason: the relay kept
// what it already had. For a replaceable or addressable event that means a
// stored version won and this write is lost.
bool is_duplicate_message(std::string_view message);
// Conflict with `conflict_message` when the relay accepted the answer as a
// duplicate; nothing otherwise (refusals and unreadable answers are left to
// the acceptance check). Every write of a replaceable or addressable event
// runs it before printing, so a lost write never ends in success.
std::expected<void, CliError> check_not_superseded(std::string_view response, std::string_view conflict_message);
// finish_write for a replaceable or addressable event: a lost write prints
// nothing and fails with Conflict `conflict_message`.
std::expected<void, CliError> finish_replaceable_write(std::string_view response, std::string_view conflict_message);
// The created_at of a write that replaces a record it has read (`current`,
// that record's created_at; none when there was no record): the later of
// `now` and one second after the record, so a write in the same second as
// the one before it (or on a clock behind it) does not tie with it and lose.
// Every read-then-replace write is dated through this, as memory writes are.
std::uint64_t created_after(std::optional<std::uint64_t> current, std::uint64_t now);
// The same at the current time.
std::uint64_t created_after(std::optional<std::uint64_t> current);
// The acceptance check alone, for commands that print their own object.
std::expected<void, CliError> check_write_accepted(std::string_view response);
// The same for commands that print a created object's id or link.
std::expected<void, CliError> finish_create(std::string_view response, std::string_view member,
                                            std::string_view value);

// A relay answer that must be JSON: Other "failed to parse relay response: {}".
std::expected<nlohmann::json, CliError> parse_relay_json(std::string_view response);
// A relay answer that must be a JSON array of events.
std::expected<std::vector<nlohmann::json>, CliError> parse_relay_events(std::string_view response);
// The same answer read into one tree, for answers that can be large (a
// member list): the same checks and texts; the events are the root's items.
std::expected<platform::json::Document, CliError> read_relay_events(std::string_view response);

}  // namespace tw_cli
