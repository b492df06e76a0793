/*
 * Turns the command line into a typed command. One table gives each command family its name and
 * description, and a row's position ties it to the alternative of the Cmd variant with the same
 * index. Templates walk those indexes twice: once to build the subcommand tree for the argument
 * parser, and once after parsing to turn the chosen subcommand's matches into a Cmd.
 * Cli::try_parse runs the whole sequence and adds the global options.
 */
#include "tw_cli/commands/cli.hpp"

#include <array>
#include <utility>

namespace tw_cli {
namespace {

constexpr std::array<FamilyInfo, 24> kFamilies{{
    {"agents", "Draft owner-reviewed agent creation and updates"},
    {"messages", "Send, read, search, and manage messages"},
    {"channels", "Create, configure, and manage channels"},
    {"canvas", "Get and set channel canvas documents"},
    {"reactions", "Add, remove, and list emoji reactions"},
    {"emoji", "Manage your custom emoji set (workspace palette is the union of all members' sets)"},
    {"gifs", "Search and share GIFs via the relay's KLIPY proxy"},
    {"dms", "List, open, and manage direct messages"},
    {"users", "Look up users and manage profiles and presence"},
    {"workflows", "Create, trigger, and manage workflows"},
    {"feed", "Read the activity feed"},
    {"social", "Publish notes and manage the social graph (NIP-01/02)"},
    {"notes", "Publish and edit long-form NIP-23 notes — team knowledge base"},
    {"repos", "Announce and discover git repositories (NIP-34)"},
    {"projects", "Create and manage multi-repo projects (NIP-MP)"},
    {"patches", "Send, get, list, and set status on git patches (NIP-34)"},
    {"issues", "Create, get, list, and set status on git issues (NIP-34)"},
    {"pr", "Open, update, list, and set status on git pull requests (NIP-34)"},
    {"media", "Upload and download relay Blossom media"},
    {"upload", "Upload files to the relay's Blossom store"},
    {"mem", "Agent engram management — persistent memory per NIP-AE"},
    {"pack", "Persona pack operations (local, no relay connection needed)"},
    {"moderation", "Community moderation — reports queue, bans, timeouts, audit trail"},
    {"signal", "Product signals for the Tarnwick product team (never shown in a channel)"},
}};
// Checks the number of rows only. Two swapped rows still compile, and each name would then run the
// other family's parser.
static_assert(std::variant_size_v<Cmd> == kFamilies.size());

std::string long_about() {
  std::string s;
  s += "Tarnwick CLI — interact with a Tarnwick relay\n";
  s += "\n";
  s += "Configuration (flags override env vars):\n";
  s += "  TW_SERVER_URL     Relay base URL        [default: ";
  s += kDefaultRelayUrl;
  s += "]\n";
  s += "  TW_PRIVATE_KEY   Nostr private key (hex or nsec)  [required]\n";
  s += "  TW_AUTH_TAG      NIP-OA auth tag JSON  [optional]\n";
  s += "\n";
  s += "The 'pack' subcommand runs locally and does not require a relay connection.\n";
  s += "\n";
  s += "Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write conflict\n";
  s += R"(Errors are JSON on stderr: {"error": "<category>", "message": "<detail>"})";
  return s;
}

template <std::size_t I>
void add_family(args::CommandDef& root) {
  using F = std::variant_alternative_t<I, Cmd>;
  args::CommandDef c;
  c.name = std::string(kFamilies[I].name);
  c.about = std::string(kFamilies[I].description);
  c.subcommand_required = true;
  c.arg_required_else_help = true;
  // The family's own arguments are not defined here; the callback fills them in when it is called
  // with the definition. It captures nothing, because the family type is fixed at compile time.
  c.define = [](args::CommandDef& d) { F::define(d); };
  root.subcommands.push_back(std::move(c));
}

template <std::size_t... I>
void add_families(args::CommandDef& root, std::index_sequence<I...>) {
  (add_family<I>(root), ...);
}

template <std::size_t I>
std::expected<Cmd, CliError> convert_one(const args::Matches& m) {
  using F = std::variant_alternative_t<I, Cmd>;
  auto v = F::from_matches(m);
  if (!v) return std::unexpected(v.error());
  // Building by index rather than by type keeps the link to the table, since family_name later
  // reads the index back.
  return Cmd(std::in_place_index<I>, std::move(*v));
}

template <std::size_t... I>
std::expected<Cmd, CliError> convert(std::string_view name, const args::Matches& m,
                                     std::index_sequence<I...>) {
  // Starts as the "unrecognized" error and is overwritten when a name matches, so that error
  // survives only if no row does.
  std::expected<Cmd, CliError> out = std::unexpected(CliError::user("error: unrecognized subcommand '" + std::string(name) + "'"));
  ((kFamilies[I].name == name ? (out = convert_one<I>(m), true) : false) || ...);
  return out;
}

}  // namespace

std::span<const FamilyInfo> families() { return kFamilies; }

// Works by position: a Cmd holding alternative 3 is named "canvas".
std::string_view family_name(const Cmd& cmd) { return kFamilies[cmd.index()].name; }

args::CommandDef Cli::definition() {
  args::CommandDef root;
  root.name = "tw";
  root.about = "Tarnwick CLI: interact with a Tarnwick relay";
  root.long_about = long_about();
  root.arg(args::ArgDef::option("relay", "relay", "RELAY",
                                "Relay URL (http:// or https://). Overrides TW_SERVER_URL env var")
               .with_env("TW_SERVER_URL")
               .with_default(std::string(kDefaultRelayUrl)));
  // Neither this option nor the auth tag has a default, so both may be absent after parsing; that
  // alone does not fail try_parse.
  root.arg(args::ArgDef::option("private_key", "private-key", "PRIVATE_KEY",
                                "Nostr private key (hex or nsec). This is the CLI's identity")
               .with_env("TW_PRIVATE_KEY", true));
  root.arg(args::ArgDef::option("auth_tag", "auth-tag", "AUTH_TAG",
                                "NIP-OA auth tag JSON (owner attestation). Injected into every signed event")
               .with_env("TW_AUTH_TAG", true));
  root.arg(args::ArgDef::option("format", "format", "FORMAT",
                                "Output format: 'json' (default, full fields) or 'compact' (reduced fields)")
               .with_default("json")
               .values({{"json", "Full normalized JSON (default)"},
                        {"compact", "Reduced fields for agent scanning"}}));
  add_families(root, std::make_index_sequence<std::variant_size_v<Cmd>>{});
  root.subcommand_required = true;
  root.arg_required_else_help = true;
  return root;
}

std::expected<Cli, args::ParseError> Cli::try_parse(std::span<const std::string> argv,
                                                    const args::EnvLookup& env) {
  args::CommandDef root = definition();
  auto m = args::parse(root, argv, env);
  if (!m) return std::unexpected(std::move(m.error()));
  // `sub` comes from `m`, which therefore has to stay alive until the conversion below is done.
  const args::Matches* sub = m->subcommand();
  if (!sub) return std::unexpected(args::ParseError{args::ErrorKind::MissingSubcommand,
                                                    args::render_help(root, "tw", true, env)});
  auto cmd = convert(m->subcommand_name(), *sub, std::make_index_sequence<std::variant_size_v<Cmd>>{});
  // Only the message survives: whatever category the conversion error had, it is reported as an
  // invalid value.
  if (!cmd) return std::unexpected(args::ParseError{args::ErrorKind::InvalidValue, cmd.error().message()});
  Cli cli{.relay = m->value("relay").value_or(std::string(kDefaultRelayUrl)),
          .private_key = m->value("private_key"),
          .auth_tag = m->value("auth_tag"),
          .format = m->value("format") == "compact" ? OutputFormat::Compact : OutputFormat::Json,
          .command = std::move(*cmd)};
  return cli;
}

}  // namespace tw_cli
