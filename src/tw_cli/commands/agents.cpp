// `tw agents`: the command line, draft requests published to the owner's
// desktop application over a one-shot WebSocket, identity archive and
// unarchive requests with the owner attestation copied from the target's
// profile, and the verified archive snapshot.
#include "tw_cli/commands/agents.hpp"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/agent_management.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_cli/commands/archived_snapshot.hpp"
#include "tw_core/builders_workflow.hpp"

namespace tw_cli {

// Any value other than Anyone is written as "owner-only", so the narrower permission is the
// fallback. The words must match the ones the respond_to option lists in define.
std::string_view to_wire(RespondToArg value) { return value == RespondToArg::Anyone ? "anyone" : "owner-only"; }

namespace {

// Used as the long help of archive, and the unarchive help refers to the same three paths. It
// describes what resolve_auth does, so a change to the number of reads or to the --admin rule
// there has to be repeated here.
constexpr const char* kArchiveHelp =
    "Submit an archive request for an identity (kind 9035).\n"
    "\n"
    "The relay accepts it on one of three grounds:\n"
    "  - self: the target is your own key; the request carries no attestation;\n"
    "  - owner: the target's profile (kind 0) carries exactly one owner attestation naming your key;\n"
    "    it is copied into the request so the relay can see that you own the target;\n"
    "  - admin: with --admin, when no attestation can be taken from the target's profile, the request\n"
    "    is sent without one; only a relay admin's request succeeds that way.\n"
    "\n"
    "When the attestation cannot be taken from the profile, it is read once more right away (a profile\n"
    "republish may be in progress); after that the command fails unless --admin is given.";

}  // namespace

// The first argument of each ArgDef is the id that from_matches looks the value up by; the second
// is the spelling on the command line, as in display_name and display-name. Renaming an id in only
// one of the two functions leaves the field empty or absent.
void AgentsCmd::define(args::CommandDef& family) {
  using args::ArgDef;
  args::CommandDef create;
  create.name = "draft-create";
  create.about = "Open a prefilled create-agent form in the owner's Tarnwick Desktop";
  create.arg(ArgDef::option("channel", "channel", "CHANNEL",
                            "UUID of the current channel; the new agent is added to it once the owner saves")
                 .req());
  create.arg(ArgDef::option("display_name", "display-name", "DISPLAY_NAME", "Proposed agent name").req());
  create.arg(ArgDef::option("system_prompt", "system-prompt", "SYSTEM_PROMPT",
                            "Proposed instructions; use '-' to read them from stdin")
                 .req()
                 .hyphen_values());
  family.subcommand(std::move(create));

  // Only the channel and the current agent name are required. The other options have no default,
  // so from_matches can keep "not given" apart from an empty text.
  args::CommandDef update;
  update.name = "draft-update";
  update.about = "Open a prefilled edit-agent form in the owner's Tarnwick Desktop";
  update.arg(ArgDef::option("channel", "channel", "CHANNEL", "UUID of the current channel").req());
  update.arg(ArgDef::option("agent_name", "agent-name", "AGENT_NAME",
                            "Current name of the owner's personal agent to update")
                 .req());
  update.arg(ArgDef::option("display_name", "display-name", "DISPLAY_NAME", "Proposed agent name"));
  update.arg(ArgDef::option("system_prompt", "system-prompt", "SYSTEM_PROMPT",
                            "Replacement instructions; use '-' to read them from stdin")
                 .hyphen_values());
  update.arg(ArgDef::option("runtime", "runtime", "RUNTIME", ""));
  update.arg(ArgDef::option("provider", "provider", "PROVIDER", ""));
  update.arg(ArgDef::option("model", "model", "MODEL", ""));
  update.arg(ArgDef::option("respond_to", "respond-to", "RESPOND_TO", "Who may prompt the agent")
                 .values({{"owner-only", ""}, {"anyone", ""}}));
  family.subcommand(std::move(update));

  // The arguments that archive and unarchive share come from lambdas, so each subcommand gets its
  // own definition while id, help text and requirement stay the same in both.
  auto target = [] {
    return ArgDef::positional("target_pubkey", "TARGET_PUBKEY", "Target identity public key (64 hex characters)").req();
  };
  auto reason = [] {
    return ArgDef::option("reason", "reason", "REASON",
                          "Machine-readable reason code, at most 64 bytes (e.g. rotated, retired, bot-rebuilt, "
                          "left-organization, spam; other codes are allowed)");
  };
  // The empty default means that a request without --content carries an empty note, the same value
  // from_matches would fall back to.
  auto content = [] {
    return ArgDef::option("content", "content", "CONTENT", "Optional human-readable note (not used for authorization)")
        .with_default("")
        .hyphen_values();
  };
  auto admin = [] {
    return ArgDef::flag("admin", "admin",
                        "Send without the owner attestation when it cannot be taken from the target's profile "
                        "(relay-admin path)");
  };
  args::CommandDef archive;
  archive.name = "archive";
  archive.about = "Submit an archive request for an identity (kind 9035)";
  archive.long_about = kArchiveHelp;
  archive.after_help =
      "Examples:\n"
      "  tw agents archive <PUBKEY> --reason retired\n"
      "  tw agents archive <PUBKEY> --reason bot-rebuilt --replaced-by <NEW_PUBKEY>";
  archive.arg(target());
  archive.arg(reason());
  archive.arg(ArgDef::option("replaced_by", "replaced-by", "REPLACED_BY",
                             "Public key (hex) of the identity that replaces the target; must differ from it"));
  archive.arg(content());
  archive.arg(admin());
  family.subcommand(std::move(archive));

  args::CommandDef unarchive;
  unarchive.name = "unarchive";
  unarchive.about = "Submit an unarchive request for an identity (kind 9036)";
  unarchive.long_about =
      "Submit an unarchive request for an identity (kind 9036). The same self, owner and admin paths as "
      "for archive apply.";
  unarchive.after_help = "Examples:\n  tw agents unarchive <PUBKEY> --reason returned";
  unarchive.arg(target());
  unarchive.arg(reason());
  unarchive.arg(content());
  unarchive.arg(admin());
  family.subcommand(std::move(unarchive));

  args::CommandDef archived;
  archived.name = "archived";
  archived.about = "List the identities the relay has archived (its kind 13535 snapshot)";
  archived.long_about =
      "Read the relay's current archive snapshot (kind 13535). Before it is trusted, the snapshot's author must "
      "be the relay's NIP-11 `self` key, its event id and signature must verify and it must carry exactly one "
      "NIP-70 `-` protection tag. Any trust failure is a non-zero exit, never a false-empty success.";
  family.subcommand(std::move(archived));
}

// Turns the parsed command line into one alternative of AgentsCmd without touching the network or
// stdin. A "-" for a prompt is kept as typed and resolved later by the command function.
std::expected<AgentsCmd, CliError> AgentsCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  const std::string& sub = family.subcommand_name();
  if (!m) return std::unexpected(CliError::user("error: 'tw agents' requires a subcommand"));
  // Turns an absent value into an empty string, which suits arguments that are required or have a
  // default. Truly optional ones are read with m->value, so that their absence survives as
  // nullopt. The lambda dereferences m, hence its place after the null check.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  if (sub == "draft-create") return AgentsCmd{DraftCreate{text("channel"), text("display_name"), text("system_prompt")}};
  if (sub == "draft-update") {
    // The initialiser goes by position, and several neighbouring fields share a type, so swapping
    // two of them would still compile. The last field starts empty and is set below only when
    // --respond-to was given.
    DraftUpdate u{text("channel"), text("agent_name"), m->value("display_name"), m->value("system_prompt"),
                  m->value("runtime"), m->value("provider"), m->value("model"), std::nullopt};
    if (auto r = m->value("respond_to")) u.respond_to = *r == "anyone" ? RespondToArg::Anyone : RespondToArg::OwnerOnly;
    return AgentsCmd{std::move(u)};
  }
  if (sub == "archive")
    return AgentsCmd{Archive{text("target_pubkey"), m->value("reason"), m->value("replaced_by"), text("content"),
                             m->flag("admin")}};
  if (sub == "unarchive")
    return AgentsCmd{Unarchive{text("target_pubkey"), m->value("reason"), text("content"), m->flag("admin")}};
  if (sub == "archived") return AgentsCmd{Archived{}};
  // Also reached when a subcommand is added to define but gets no branch here.
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
}

namespace commands::agents {
namespace {

using nlohmann::json;

constexpr std::string_view kDraftMessage =
    "Draft sent to Tarnwick Desktop for owner review. Nothing changes until the owner saves it.";

// Writes the value as one compact line. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw; texts from the relay or the command line can therefore
// not abort the output.
void print_line(const json& value) {
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

// Accepts both cases and returns true for an empty text, so the callers test the length as well.
// The cast matters because isxdigit is undefined for negative char values.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Publishes the frame and prints the draft result.
Result publish_draft(TwClient& client, const std::expected<agent_management::DraftFrame, CliError>& frame) {
  // The builder's result arrives unopened, so both draft commands can pass it straight on and a
  // failed build ends here before anything is sent.
  if (!frame) return std::unexpected(frame.error());
  auto answer = client.publish_ephemeral_event(frame->event);
  if (!answer) return std::unexpected(answer.error());
  auto value = platform::json::parse(*answer);
  if (!value) return std::unexpected(CliError::other("invalid relay response: " + value.error().message()));
  // The relay's own fields are kept and the draft's four are added, replacing any of the same
  // name. An answer that is valid JSON but not an object is printed unchanged, since assigning by
  // key to an array or a string would throw.
  if (value->is_object()) {
    (*value)["request_id"] = frame->request_id;
    (*value)["action"] = frame->action;
    (*value)["saved"] = false;
    (*value)["message"] = kDraftMessage;
  }
  print_line(*value);
  return {};
}

// Sends an archive or unarchive request built from the attestation and prints the result.
template <class Build>
Result submit_identity_request(TwClient& client, std::string_view target, bool admin, std::string_view action,
                               Build&& build) {
  // The target is checked before any request is made; the steps after it rely on 64 hex
  // characters, both for the comparison with the signer and for the profile query.
  if (auto ok = validate::validate_hex64(target); !ok) return std::unexpected(ok.error());
  const std::string signer = client.pubkey_hex();
  // Warnings go to stderr, so stdout carries nothing but the JSON result line.
  auto auth = resolve_auth(client, target, signer, admin, std::cerr);
  if (!auth) return std::unexpected(auth.error());
  // An empty optional from resolve_auth is a success that means "send no attestation": the self
  // path, or --admin after two failed attempts. Hence the two layers, first the expected and then
  // the optional.
  std::optional<tw_sdk::builders::AuthTagValues> values;
  if (*auth) values = **auth;
  // The caller's function picks the archive or unarchive builder; everything before and after it
  // is common to both. A builder failure is reported as a User error because it concerns the given
  // arguments.
  auto built = build(values);
  if (!built)
    return std::unexpected(CliError::user("invalid " + std::string(action) + " request: " + built.error().message()));
  auto event = client.sign_event_unchecked(*built);
  if (!event) return std::unexpected(event.error());
  auto response = client.submit_event(*event);
  if (!response) return std::unexpected(response.error());
  // A response from submit_event is not yet an acceptance. Its content is checked here, and only
  // then is the line with "ok": true printed.
  if (auto ok = check_write_accepted(*response); !ok) return std::unexpected(ok.error());
  print_line(json{{"action", action}, {"event_id", event->id}, {"ok", true}, {"target", target}});
  return {};
}

}  // namespace

// The tag holds its label at index 0 and the owner at index 1, so at least two elements must be
// present before the second is read. Both a missing tag and an owner that does not parse end as
// Auth errors.
std::expected<nostr::PublicKey, CliError> require_owner(const TwClient& client) {
  const auto& tag = client.auth_tag();
  if (!tag || tag->size() < 2) return std::unexpected(CliError::auth("agent draft requests require TW_AUTH_TAG"));
  auto owner = nostr::PublicKey::parse((*tag)[1]);
  if (!owner) return std::unexpected(CliError::auth("invalid owner attestation: " + owner.error().message()));
  return *owner;
}

Result cmd_draft_create(TwClient& client, const AgentsCmd::DraftCreate& args) {
  // The owner is settled before the prompt is read, so a call without an attestation fails at once
  // instead of first waiting for stdin.
  auto owner = require_owner(client);
  if (!owner) return std::unexpected(owner.error());
  auto prompt = validate::read_or_stdin(args.system_prompt);
  if (!prompt) return std::unexpected(prompt.error());
  return publish_draft(client, agent_management::build_create(client.keys(), *owner,
                                                              {args.channel, args.display_name, std::move(*prompt)}));
}

Result cmd_draft_update(TwClient& client, const AgentsCmd::DraftUpdate& args) {
  auto owner = require_owner(client);
  if (!owner) return std::unexpected(owner.error());
  // Filled by position; the two nullopt entries are the system prompt and respond_to. They are set
  // afterwards because the first may need a read that can fail and the second a conversion to its
  // wire text.
  agent_management::UpdateAgentInput input{args.channel, args.agent_name, args.display_name, std::nullopt,
                                           args.runtime,  args.provider,   args.model,        std::nullopt};
  // Without --system-prompt stdin is left alone and the draft carries no prompt. An explicit empty
  // prompt is still passed on as an empty string.
  if (args.system_prompt) {
    auto prompt = validate::read_or_stdin(*args.system_prompt);
    if (!prompt) return std::unexpected(prompt.error());
    input.system_prompt = std::move(*prompt);
  }
  if (args.respond_to) input.respond_to = std::string(to_wire(*args.respond_to));
  return publish_draft(client, agent_management::build_update(client.keys(), *owner, std::move(input)));
}

std::string AuthFailure::message() const {
  // There is no default case, so compilers that warn about unhandled enumerators point out a new
  // Reason here. The empty return after the switch serves only values outside the enumeration.
  switch (reason) {
    case Reason::NoProfile: return "no kind:0 profile found for target " + text;
    case Reason::NoTagsArray: return "target " + text + " kind:0 has no tags array";
    case Reason::NoAuthTag: return "target kind:0 has no \"auth\" tag";
    case Reason::AmbiguousAuthTags:
      return "target kind:0 has " + std::to_string(count) + " \"auth\" tags (expected exactly 1): ambiguous ownership";
    case Reason::WrongElementCount:
      return "sole \"auth\" tag has " + std::to_string(count) +
             " element(s) (expected 4: label, owner, conditions, sig)";
    case Reason::NonStringElement: return "sole \"auth\" tag contains a non-string element";
    case Reason::InvalidOwner: return "sole \"auth\" tag owner field is not a valid 64-hex pubkey: " + text;
    case Reason::InvalidSignature: return "sole \"auth\" tag sig field is not a valid 128-hex signature";
    case Reason::OwnerMismatch: return "sole \"auth\" tag names owner " + text + " which does not match your key";
  }
  return {};
}

// Has three outcomes: an error when the query or its answer is unusable, an empty optional when
// the relay returns an empty array, and otherwise the first element. That element's form is not
// looked at here; extract_auth copes with any JSON value.
std::expected<std::optional<json>, CliError> fetch_kind0(const TwClient& client, std::string_view target) {
  // Looked up by the canonical key; the target is reported as typed.
  const std::string author = platform::utf8::to_ascii_lower(target);
  // Every inner pair starts with a string, so the library builds an object, and the single-element
  // braces become arrays: {"authors":["ab..."],"kinds":[0],"limit":1}.
  const json filter = {{"authors", {author}}, {"kinds", {0}}, {"limit", 1}};
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(CliError::other("failed to fetch target kind:0: " + body.error().message()));
  auto value = platform::json::parse(*body);
  if (!value) return std::unexpected(CliError::other("invalid kind:0 query response: " + value.error().message()));
  // Tested before the element access below, because indexing an object or a string by number
  // throws.
  if (!value->is_array())
    return std::unexpected(CliError::other("invalid kind:0 query response: expected a JSON array"));
  if (value->empty()) return std::optional<json>();
  return std::optional<json>((*value)[0]);
}

// Works on the given profile alone, without any request. The checks run from the outside in, each
// relying on the ones before it, so the order also decides which reason is reported when several
// apply.
std::expected<ExtractedAuth, AuthFailure> extract_auth(const std::optional<json>& profile, std::string_view target,
                                                       std::string_view signer) {
  using R = AuthFailure::Reason;
  auto fail = [](R reason, std::string text = {}, std::size_t count = 0) {
    return std::unexpected(AuthFailure{reason, std::move(text), count});
  };
  if (!profile) return fail(R::NoProfile, std::string(target));
  auto tags = profile->is_object() ? profile->find("tags") : profile->end();
  // The order of the three tests matters: tags is dereferenced only once it is known to point at a
  // member of an object. A missing "tags" and one that is not an array give the same reason.
  if (!profile->is_object() || tags == profile->end() || !tags->is_array()) return fail(R::NoTagsArray, std::string(target));
  // Holds pointers into the caller's profile rather than copies; they stay valid because the
  // profile is const here and outlives the call.
  std::vector<const json*> found;
  // Entries that are not arrays, are empty or do not start with a string are passed over, not
  // reported. The type tests come before get_ref, which throws on a mismatch.
  for (const auto& t : *tags)
    if (t.is_array() && !t.empty() && t[0].is_string() && t[0].get_ref<const std::string&>() == "auth")
      found.push_back(&t);
  if (found.empty()) return fail(R::NoAuthTag);
  // Two "auth" tags are refused even when they are identical or only one of them names the signer;
  // no choice is made between them.
  if (found.size() > 1) return fail(R::AmbiguousAuthTags, {}, found.size());
  const json& tag = *found.front();
  // The expected form is ["auth", owner, conditions, sig]. A tag with a fifth element fails here
  // with count 5, before its contents are read.
  if (tag.size() != 4) return fail(R::WrongElementCount, {}, tag.size());
  // Must precede the copy below, since get<std::string> throws on any other type.
  if (!std::all_of(tag.begin(), tag.end(), [](const json& x) { return x.is_string(); })) return fail(R::NonStringElement);
  ExtractedAuth out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = tag[i].get<std::string>();
  if (out[1].size() != 64 || !all_hex(out[1])) return fail(R::InvalidOwner, out[1]);
  if (out[3].size() != 128 || !all_hex(out[3])) return fail(R::InvalidSignature);
  // Case is ignored in the comparison, but the returned text keeps the profile's spelling. The
  // conditions at index 2 are copied without a check, so an empty string passes.
  if (signer.size() != 64 || !platform::utf8::equals_ignore_ascii_case(out[1], signer)) return fail(R::OwnerMismatch, out[1]);
  return out;
}

std::expected<std::optional<ExtractedAuth>, CliError> resolve_auth(const TwClient& client, std::string_view target,
                                                                   std::string_view signer, bool admin,
                                                                   std::ostream& warnings) {
  // Acting on one's own key needs no attestation, so the profile is not even queried, and admin
  // has no effect on this path.
  if (platform::utf8::equals_ignore_ascii_case(target, signer)) return std::optional<ExtractedAuth>();
  std::optional<AuthFailure> failure;
  // A profile republish may be in progress: one more read, right away.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A failed query ends the function at once, with or without admin; only a profile that was
    // answered but yields no attestation leads to the second attempt.
    auto profile = fetch_kind0(client, target);
    if (!profile) return std::unexpected(profile.error());
    auto auth = extract_auth(*profile, target, signer);
    if (auth) return std::optional<ExtractedAuth>(std::move(*auth));
    // The later failure replaces the earlier one. If the first read finds no profile and the
    // second finds one without an "auth" tag, the message speaks of the missing tag.
    failure = auth.error();
  }
  // failure is set by now: the loop runs twice, and an attempt that does not return stores its
  // reason.
  const std::string m = failure->message();
  if (!admin)
    return std::unexpected(CliError::user(m + "; refusing to send a bare request that the relay will reject: re-run "
                                              "once the target's profile has finished publishing, or pass --admin if "
                                              "your key is a relay admin"));
  // With admin every extraction failure, an owner mismatch included, becomes a warning, and the
  // request goes out without an attestation. The warning is a single JSON line written to the
  // stream the caller chose.
  warnings << json{{"warning", m + "; proceeding without owner attestation (--admin): this succeeds only if your key "
                                   "is a relay admin"}}
                  .dump(-1, ' ', false, json::error_handler_t::replace)
           << '\n'
           << std::flush;
  return std::optional<ExtractedAuth>();
}

Result cmd_archive(TwClient& client, const AgentsCmd::Archive& args) {
  // The lambda holds args by reference, which is enough because submit_identity_request calls it
  // before returning.
  return submit_identity_request(client, args.target_pubkey, args.admin, "archive", [&](const auto& auth) {
    return tw_sdk::builders::build_archive_identity_request(args.target_pubkey, args.content, args.reason,
                                                            args.replaced_by, auth);
  });
}

Result cmd_unarchive(TwClient& client, const AgentsCmd::Unarchive& args) {
  // Takes the same path as archive; only the builder differs, and it has no replacement key to
  // pass.
  return submit_identity_request(client, args.target_pubkey, args.admin, "unarchive", [&](const auto& auth) {
    return tw_sdk::builders::build_unarchive_identity_request(args.target_pubkey, args.content, args.reason, auth);
  });
}

// A relay without a snapshot prints {"archived":[]}, while a snapshot that fails a check returns
// an error and prints nothing, so the two cannot be confused.
Result cmd_archived(TwClient& client) {
  auto archived = fetch_archived_snapshot(client);
  if (!archived) return std::unexpected(archived.error());
  print_line(json{{"archived", *archived}});
  return {};
}

Result dispatch(AgentsCmd cmd, TwClient& client) {
  // One overload per alternative: std::visit does not compile if a new command is added to the
  // variant without a handler here.
  struct Run {
    TwClient& c;
    Result operator()(const AgentsCmd::DraftCreate& a) { return cmd_draft_create(c, a); }
    Result operator()(const AgentsCmd::DraftUpdate& a) { return cmd_draft_update(c, a); }
    Result operator()(const AgentsCmd::Archive& a) { return cmd_archive(c, a); }
    Result operator()(const AgentsCmd::Unarchive& a) { return cmd_unarchive(c, a); }
    Result operator()(const AgentsCmd::Archived&) { return cmd_archived(c); }
  };
  return std::visit(Run{client}, cmd.cmd);
}

}  // namespace commands::agents
}  // namespace tw_cli
