/*
 * Turns the options of one product signal into a signed event and lets the relay's answer decide
 * success. from_matches only copies option text; the checks on that text sit in
 * build_signal_event, which cmd_add runs before it signs, so refused input is not submitted.
 * cmd_add then signs, submits, normalizes the answer and prints it only when the relay accepted
 * the event. Every failure on the way comes back as a CliError with nothing written to stdout.
 */
#include "tw_cli/commands/signal.hpp"

#include <array>
#include <iostream>
#include <nlohmann/json.hpp>

#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"

namespace tw_cli {

namespace {
// The accepted values, in the order the error message of build_signal_event lists them. The help
// text of --category repeats them by hand, so a change here needs the same change there.
constexpr std::array<std::string_view, 5> kCategories{"unmet_request", "missing_integration", "friction",
                                                      "suggestion", "served"};
}  // namespace

void SignalCmd::define(args::CommandDef& family) {
  family.long_about =
      "Product signals for the Tarnwick product team (never shown in a channel).\n\n"
      "Reserved for the one agent persona designated to record signals. Subcommands record "
      "kind:42001 product signal events.";
  args::CommandDef add;
  add.name = "add";
  add.about = "Record one product signal: what a person asked for and where it fell short";
  add.after_help =
      "Example:\n  tw signal add --category missing_integration \\\n"
      "    --summary \"Asked to file the meeting notes in their CRM; we have no CRM integration.\" \\\n"
      "    --wanted \"notes filed in the CRM\" --blocked-by \"no CRM integration\" \\\n"
      "    --person \"Dana (sales lead)\" --person-pubkey npub1...";
  add.arg(args::ArgDef::option("category", "category", "CATEGORY",
                               "One of unmet_request, missing_integration, friction, suggestion, served")
              .req());
  add.arg(args::ArgDef::option("summary", "summary", "SUMMARY",
                               "What was asked and what happened, one or two sentences, without quotes or "
                               "business data")
              .req()
              .hyphen_values());
  add.arg(args::ArgDef::option("wanted", "wanted", "WANTED", "What the person wanted").hyphen_values());
  add.arg(args::ArgDef::option("blocked_by", "blocked-by", "BLOCKED_BY", "What was missing").hyphen_values());
  add.arg(args::ArgDef::option("person", "person", "PERSON", "First name or role of the person"));
  add.arg(args::ArgDef::option("person_pubkey", "person-pubkey", "PERSON_PUBKEY",
                               "The person's identity (hex or npub), as shown on the From: line"));
  family.subcommand(std::move(add));
}

std::expected<SignalCmd, CliError> SignalCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  // The null check must come first, since m is dereferenced below. Values are looked up by option
  // id (blocked_by), not by the spelling on the command line (blocked-by).
  if (!m || family.subcommand_name() != "add")
    return std::unexpected(CliError::user("error: 'tw signal' requires a subcommand"));
  Add add;
  // An absent category or summary becomes an empty string, which build_signal_event refuses. The
  // four optional values stay std::optional, so absence reaches the event as null.
  add.category = m->value("category").value_or("");
  add.summary = m->value("summary").value_or("");
  add.wanted = m->value("wanted");
  add.blocked_by = m->value("blocked_by");
  add.person = m->value("person");
  add.person_pubkey = m->value("person_pubkey");
  return SignalCmd{std::variant<Add>(std::move(add))};
}

namespace commands::signal {
namespace {

// Trimmed, null when absent or blank, refused over 500 characters.
std::expected<nlohmann::json, CliError> optional_text(const std::optional<std::string>& value,
                                                      std::string_view option) {
  if (!value) return nlohmann::json(nullptr);
  std::string_view t = platform::utf8::trim(*value);
  if (t.empty()) return nlohmann::json(nullptr);
  // The length is taken after trimming and in characters, not bytes: 500 characters with spaces
  // around them pass, 501 do not.
  if (platform::utf8::count_chars(t) > 500)
    return std::unexpected(CliError::user("--" + std::string(option) + " is limited to 500 characters"));
  return nlohmann::json(std::string(t));
}

}  // namespace

std::expected<tw_sdk::EventTemplate, CliError> build_signal_event(const SignalCmd::Add& command) {
  bool known = false;
  // The comparison is exact, with no trimming or case folding: "friction" passes, "Friction" and
  // "friction " do not.
  for (auto c : kCategories) known = known || c == command.category;
  if (!known) {
    std::string list;
    for (auto c : kCategories) list += (list.empty() ? "" : ", ") + std::string(c);
    return std::unexpected(CliError::user("--category must be one of " + list));
  }
  // A view into command.summary, so it holds only while command lives; the body below takes its
  // own copy.
  std::string_view summary = platform::utf8::trim(command.summary);
  if (summary.empty()) return std::unexpected(CliError::user("--summary cannot be empty"));
  if (platform::utf8::count_chars(summary) > 1000)
    return std::unexpected(CliError::user("--summary is limited to 1000 characters"));

  nlohmann::json person_pubkey = nullptr;
  // A blank value counts as absent and stays null. Anything else must parse as a key and is stored
  // as hex, so an npub and the hex of the same key give the same body.
  if (command.person_pubkey) {
    std::string_view t = platform::utf8::trim(*command.person_pubkey);
    if (!t.empty()) {
      auto key = nostr::PublicKey::parse(t);
      if (!key) return std::unexpected(CliError::user("--person-pubkey must be hex or npub"));
      person_pubkey = key->to_hex();
    }
  }
  auto wanted = optional_text(command.wanted, "wanted");
  if (!wanted) return std::unexpected(wanted.error());
  auto blocked_by = optional_text(command.blocked_by, "blocked-by");
  if (!blocked_by) return std::unexpected(blocked_by.error());
  auto person = optional_text(command.person, "person");
  if (!person) return std::unexpected(person.error());

  // All six keys are written each time, with null for what was not given, so a reader can tell an
  // absent value without testing for the key.
  nlohmann::json body = nlohmann::json::object();  // keys come out sorted
  body["blocked_by"] = *blocked_by;
  body["category"] = command.category;
  body["person"] = *person;
  body["person_pubkey"] = person_pubkey;
  body["summary"] = std::string(summary);
  body["wanted"] = *wanted;

  tw_sdk::EventTemplate event;
  event.kind = kSignalKind;
  event.content = body.dump();
  // The category stands both in the body and in a tag, so it can be read without parsing the
  // content; the two must stay equal.
  event.tags.push_back({"category", command.category});
  return event;
}

Result cmd_add(TwClient& client, const SignalCmd::Add& command) {
  auto event = build_signal_event(command);
  if (!event) return std::unexpected(event.error());
  auto signed_event = client.sign_event(*event);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  std::string normalized = normalize_write_response(*answer);
  // The normalized text is what gets parsed and printed, while the error below quotes the raw
  // answer to show what the relay really sent.
  auto value = platform::json::parse(normalized);
  if (!value)
    return std::unexpected(
        CliError::other("relay response is not JSON: " + value.error().message() + " (" + *answer + ")"));
  // The pointer is null when the answer is no object or lacks the key. Only a boolean true counts
  // as acceptance; the string "true" or the number 1 ends as a rejection.
  const nlohmann::json* accepted = value->is_object() && value->contains("accepted") ? &(*value)["accepted"] : nullptr;
  if (accepted && accepted->is_boolean() && accepted->get<bool>()) {
    std::cout << normalized << '\n' << std::flush;
    return {};
  }
  // Without a string message the text stays empty, and the error then ends after its colon.
  std::string message;
  if (value->is_object() && value->contains("message") && (*value)["message"].is_string())
    message = (*value)["message"].get<std::string>();
  return std::unexpected(CliError::other("relay rejected signal: " + message));
}

Result dispatch(SignalCmd cmd, TwClient& client) {
  // The visitor takes only Add, so a second alternative in the variant does not compile until it
  // gets its own handler here.
  return std::visit([&](const SignalCmd::Add& add) { return cmd_add(client, add); }, cmd.cmd);
}

}  // namespace commands::signal
}  // namespace tw_cli
