/*
 * Declares the `tw moderation` options, turns the parsed matches into one alternative of a
 * variant, and runs that alternative against the relay. The option ids are plain strings, so
 * define() and from_matches() have to agree on them. dispatch() visits the variant: reads build a
 * path and print the answer through print_read, while actions check the hex id, build an event and
 * hand it to write(), which signs and submits it. Bans and timeouts first settle their expiry
 * against the current time.
 */
#include "tw_cli/commands/moderation.hpp"

#include <chrono>
#include <limits>

#include "platform/url.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/validate.hpp"
#include "tw_core/builders.hpp"
#include "tw_core/builders_workflow.hpp"

namespace tw_cli {

namespace {

args::CommandDef moderation_sub(std::string name, std::string about, std::string examples = {}) {
  args::CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.after_help = std::move(examples);
  return c;
}
// Required, so the parser reports a missing key; its hex form is checked only when the command
// runs.
args::ArgDef target(std::string help) {
  return args::ArgDef::option("pubkey", "pubkey", "PUBKEY", std::move(help)).req();
}
// The i64 check belongs with signed_value, which converts the text without catching exceptions.
// hyphen_values is there so that a value such as -5 is read as the option's value and not as
// another option.
args::ArgDef signed_option(std::string id, std::string name, std::string value_name, std::string help) {
  return args::ArgDef::option(std::move(id), std::move(name), std::move(value_name), std::move(help))
      .checked(args::check_i64)
      .hyphen_values();
}
// The default is text because it takes the same route as a typed value; from_matches repeats the
// number as its own fallback.
args::ArgDef limit(std::string help) { return signed_option("limit", "limit", "LIMIT", std::move(help)).with_default("50"); }
// Shared by ban and timeout. Both expiry options are optional at this level: a ban without either
// is permanent, while a timeout without either is refused in dispatch.
void add_expiry(args::CommandDef& c, std::string in_help, std::string at_help) {
  c.arg(signed_option("expires_in", "expires-in", "EXPIRES_IN", std::move(in_help)).conflicts_with("expires_at"));
  c.arg(signed_option("expires_at", "expires-at", "EXPIRES_AT", std::move(at_help)));
  c.arg(args::ArgDef::option("reason", "reason", "REASON", "Private reason, kept for the audit trail only"));
}
// Absent stays absent. std::stoll throws on text that is not a number or does not fit, so only
// options declared through signed_option should be read here.
std::optional<std::int64_t> signed_value(const args::Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  return std::stoll(*v);
}

}  // namespace

void ModerationCmd::define(args::CommandDef& family) {
  family.long_about =
      "Community moderation: the report queue, bans, timeouts and the audit trail.\n\n"
      "Commands apply to the community selected by the relay host (--relay / TW_SERVER_URL) and carry no "
      "channel. The client never decides who may moderate: the signing key must belong to a community "
      "owner or admin, and the relay authorizes every command and every read.";

  auto reports = moderation_sub("reports", "List the moderation queue, newest first",
                            "Examples:\n  tw moderation reports\n  tw moderation reports --status open --limit 20");
  // The states appear only in the help text; what the user types goes to the relay,
  // percent-encoded by reports_path.
  reports.arg(args::ArgDef::option("status", "status", "STATUS",
                                   "Filter by status: open, resolved, dismissed or escalated"));
  reports.arg(limit("Maximum number of reports"));
  family.subcommand(std::move(reports));

  auto resolve = moderation_sub(
      "resolve", "Resolve or dismiss a report (kind 9044)",
      "Examples:\n  tw moderation resolve --report <id> --status resolved --action delete --reason \"spam\"\n"
      "  tw moderation resolve --report <id> --status dismissed --action dismiss");
  resolve.arg(args::ArgDef::option("report", "report", "REPORT", "Hex event id of the kind 1984 report").req());
  // Status and action are passed on as typed, and a refusal by the event builder comes back as
  // "invalid resolution: ...".
  resolve.arg(args::ArgDef::option("status", "status", "STATUS", "resolved or dismissed").req());
  resolve.arg(args::ArgDef::option("action", "action", "ACTION",
                                   "Action taken: delete, kick, ban, timeout, dismiss or escalate")
                  .req());
  resolve.arg(args::ArgDef::option("reason", "reason", "REASON", "Reason, relayed to the reporter"));
  family.subcommand(std::move(resolve));

  auto ban = moderation_sub("ban", "Ban a member from the community (kind 9040)",
                        "Examples:\n  tw moderation ban --pubkey <hex>\n"
                        "  tw moderation ban --pubkey <hex> --expires-in 86400 --reason \"repeated spam\"");
  ban.arg(target("Target member pubkey (hex)"));
  add_expiry(ban, "Ban duration in seconds from now; omit both expiry options for a permanent ban",
             "Absolute ban expiry, Unix seconds");
  family.subcommand(std::move(ban));

  auto unban = moderation_sub("unban", "Lift a member's ban (kind 9041)");
  unban.arg(target("Target member pubkey (hex)"));
  family.subcommand(std::move(unban));

  auto timeout = moderation_sub("timeout", "Time out a member: a write block, not a disconnect (kind 9042)",
                            "Examples:\n  tw moderation timeout --pubkey <hex> --expires-in 3600\n"
                            "  tw moderation timeout --pubkey <hex> --expires-at 1767225600 --reason \"cool down\"");
  timeout.arg(target("Target member pubkey (hex)"));
  add_expiry(timeout, "Timeout duration in seconds from now", "Absolute timeout expiry, Unix seconds");
  family.subcommand(std::move(timeout));

  auto untimeout = moderation_sub("untimeout", "Clear a member's timeout early (kind 9043)");
  untimeout.arg(target("Target member pubkey (hex)"));
  family.subcommand(std::move(untimeout));

  family.subcommand(moderation_sub("restricted", "List members under an active ban or timeout"));

  auto audit = moderation_sub("audit", "Read the moderation audit trail, newest first");
  audit.arg(limit("Maximum number of audit rows"));
  family.subcommand(std::move(audit));
}

// Past the null check, the subcommand's name alone picks the alternative, and m holds that
// subcommand's own options.
std::expected<ModerationCmd, CliError> ModerationCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw moderation' requires a subcommand"));
  const std::string& name = family.subcommand_name();
  // Used only for options declared with req(); the optional ones keep their std::optional so that
  // absent and empty stay distinct.
  auto text = [&](std::string_view id) { return m->value(id).value_or(""); };
  ModerationCmd out;
  if (name == "reports") {
    out.cmd = Reports{m->value("status"), signed_value(*m, "limit").value_or(50)};
  } else if (name == "resolve") {
    out.cmd = Resolve{text("report"), text("status"), text("action"), m->value("reason")};
  } else if (name == "ban") {
    out.cmd = Ban{text("pubkey"), signed_value(*m, "expires_in"), signed_value(*m, "expires_at"), m->value("reason")};
  } else if (name == "unban") {
    out.cmd = Unban{text("pubkey")};
  } else if (name == "timeout") {
    out.cmd = Timeout{text("pubkey"), signed_value(*m, "expires_in"), signed_value(*m, "expires_at"),
                      m->value("reason")};
  } else if (name == "untimeout") {
    out.cmd = Untimeout{text("pubkey")};
  } else if (name == "restricted") {
    out.cmd = Restricted{};
  } else if (name == "audit") {
    out.cmd = Audit{signed_value(*m, "limit").value_or(50)};
  } else {
    // Reached by a name that has no branch above, so a subcommand added to define() needs a branch
    // here as well.
    return std::unexpected(CliError::user("error: unrecognized subcommand '" + name + "'"));
  }
  return out;
}

namespace commands::moderation {
namespace {

// Read in dispatch and passed down as `now`, which keeps cmd_ban and resolve_expiry independent of
// the clock.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The view borrows the command's string, so the command must outlive the builder call that
// receives it. An empty reason stays distinct from no reason.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Prints only a successful answer; an error is returned to the caller unprinted.
Result print_read(TwClient& client, const std::string& path) {
  auto answer = client.get_authed(path);
  if (!answer) return std::unexpected(answer.error());
  print_line(*answer);
  return {};
}

// Builds (a builder error prefixed with `what`), signs, submits and prints.
Result write(TwClient& client, tw_sdk::SdkResult<tw_sdk::EventTemplate> built, std::string_view what) {
  // Counted as a user error because the builder's input comes from the command line.
  if (!built) return std::unexpected(CliError::user(std::string(what) + built.error().message()));
  auto signed_event = client.sign_event(*built);
  if (!signed_event) return std::unexpected(signed_event.error());
  auto answer = client.submit_event(std::move(*signed_event));
  if (!answer) return std::unexpected(answer.error());
  return finish_write(*answer);
}

// The pubkey check, then the expiry.
template <class Cmd>
std::expected<std::optional<std::int64_t>, CliError> checked_target(const Cmd& command, std::int64_t now) {
  // A template because Ban and Timeout are separate types with the same three fields. Callers have
  // two levels to test: the outer value is missing on an error, the inner one when no expiry was
  // given.
  if (auto ok = validate::validate_hex64(command.pubkey); !ok) return std::unexpected(ok.error());
  return resolve_expiry(command.expires_in, command.expires_at, now);
}

}  // namespace

std::expected<std::optional<std::int64_t>, CliError> resolve_expiry(std::optional<std::int64_t> expires_in,
                                                                    std::optional<std::int64_t> expires_at,
                                                                    std::int64_t now) {
  // Starts from the absolute time and lets a duration replace it. With now = 1000, expires_in =
  // 3600 gives 4600 and -100 gives 900, but -2000 gives -1000 and is refused.
  std::optional<std::int64_t> expiry = expires_at;
  bool overflow = false;
  if (expires_in) {
    std::int64_t sum = 0;
    // Plain signed addition would be undefined on overflow; the builtin reports it and leaves a
    // wrapped sum, which must not be used.
    overflow = __builtin_add_overflow(now, *expires_in, &sum);
    expiry = sum;
  }
  // An absent expiry passes. One that is present is at least 0 from here on, so callers can cast
  // it to unsigned without changing its value.
  if (overflow || (expiry && *expiry < 0))
    return std::unexpected(CliError::user("expiry must be a Unix time from 0 to 9223372036854775807"));
  return expiry;
}

// The limit is an integer and needs no encoding. The status is free text, so encoding keeps an "&"
// in it from starting another query parameter: "a&b" is sent as "a%26b".
std::string reports_path(const ModerationCmd::Reports& command) {
  std::string path = "/moderation/reports?limit=" + std::to_string(command.limit);
  if (command.status) path += "&status=" + platform::url::percent_encode(*command.status);
  return path;
}

std::string audit_path(const ModerationCmd::Audit& command) {
  return "/moderation/audit?limit=" + std::to_string(command.limit);
}

Result cmd_reports(TwClient& client, const ModerationCmd::Reports& command) {
  return print_read(client, reports_path(command));
}

Result cmd_audit(TwClient& client, const ModerationCmd::Audit& command) {
  return print_read(client, audit_path(command));
}

Result cmd_resolve(TwClient& client, const ModerationCmd::Resolve& command) {
  // Only the report id is checked here; status, action and reason are left to the builder.
  if (auto ok = validate::validate_hex64(command.report); !ok) return std::unexpected(ok.error());
  return write(client,
               tw_sdk::builders::build_moderation_resolve_report(command.report, command.status, command.action,
                                                                 opt_view(command.reason)),
               "invalid resolution: ");
}

Result cmd_ban(TwClient& client, const ModerationCmd::Ban& command, std::int64_t now) {
  auto expiry = checked_target(command, now);
  if (!expiry) return std::unexpected(expiry.error());
  // The outer optional has been checked, so *expiry is the inner one. Leaving expiration unset is
  // how a permanent ban reaches the builder.
  std::optional<std::uint64_t> expiration;
  if (*expiry) expiration = static_cast<std::uint64_t>(**expiry);
  return write(client, tw_sdk::builders::build_moderation_ban(command.pubkey, expiration, opt_view(command.reason)),
               "invalid ban: ");
}

// The command is held by value for the whole visit, so the references and string views taken from
// it stay valid until the write returns. The last branch takes what remains, which is Audit; a new
// alternative needs its own branch before it.
Result dispatch(ModerationCmd cmd, TwClient& client, const OutputFormat&) {
  return std::visit(
      [&](auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ModerationCmd::Reports>) {
          return cmd_reports(client, c);
        } else if constexpr (std::is_same_v<T, ModerationCmd::Resolve>) {
          return cmd_resolve(client, c);
        } else if constexpr (std::is_same_v<T, ModerationCmd::Ban>) {
          return cmd_ban(client, c, unix_now());
        } else if constexpr (std::is_same_v<T, ModerationCmd::Timeout>) {
          auto expiry = checked_target(c, unix_now());
          if (!expiry) return std::unexpected(expiry.error());
          // Unlike a ban, a timeout has no permanent form. The test follows checked_target, so a
          // malformed pubkey is reported first.
          if (!*expiry) return std::unexpected(CliError::user("timeout requires --expires-in or --expires-at"));
          return write(client,
                       tw_sdk::builders::build_moderation_timeout(c.pubkey, static_cast<std::uint64_t>(**expiry),
                                                                  opt_view(c.reason)),
                       "invalid timeout: ");
        } else if constexpr (std::is_same_v<T, ModerationCmd::Unban> || std::is_same_v<T, ModerationCmd::Untimeout>) {
          // Lifting a ban and clearing a timeout need nothing but the pubkey, so they share the
          // check and differ only in builder and error prefix.
          if (auto ok = validate::validate_hex64(c.pubkey); !ok) return std::unexpected(ok.error());
          if constexpr (std::is_same_v<T, ModerationCmd::Unban>)
            return write(client, tw_sdk::builders::build_moderation_unban(c.pubkey), "invalid unban: ");
          else
            return write(client, tw_sdk::builders::build_moderation_untimeout(c.pubkey), "invalid untimeout: ");
        } else if constexpr (std::is_same_v<T, ModerationCmd::Restricted>) {
          return print_read(client, "/moderation/restricted");
        } else {
          return cmd_audit(client, c);
        }
      },
      cmd.cmd);
}

}  // namespace commands::moderation
}  // namespace tw_cli
