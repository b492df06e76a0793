/*
 * Turns an argument list into one executed command and an exit code. The process entry points
 * install the output layer, call run_args and then end the process; run_args parses, hands the
 * result to run and maps a failure to one printed error and its exit code. Inside run, local
 * commands leave early, while the rest need a key, an optional verified attestation and a relay
 * client before dispatch picks the family. The parsed Cli is used up on the way, its key text
 * wiped and its command moved out, so it serves a single run.
 */
#include "tw_cli/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/json/json_decode.hpp"

#include "nostr/keys.hpp"
#include "platform/crypto.hpp"
#include "platform/rt/line_outlet.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/output.hpp"
#include "tw_core/nip_oa.hpp"

namespace tw_cli {
namespace {

// Merges the lambdas into one callable for std::visit. The using-declaration puts the call
// operators of the bases into one overload set; without it, the call would be ambiguous between
// the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;


// There is no catch-all lambda, so a new alternative in Cmd fails to compile until it gets a
// handler here.
std::expected<void, CliError> dispatch(Cmd cmd, client::TwClient& c, const OutputFormat& f) {
  using namespace commands;
  // The handlers take rvalue references, so the variant itself has to be moved into the visit.
  return std::visit(
      Overloaded{
          [&](AgentsCmd&& x) { return agents::dispatch(std::move(x), c); },
          [&](MessagesCmd&& x) { return messages::dispatch(std::move(x), c, f); },
          [&](ChannelsCmd&& x) { return channels::dispatch(std::move(x), c, f); },
          [&](CanvasCmd&& x) { return channels::dispatch_canvas(std::move(x), c); },
          [&](ReactionsCmd&& x) { return reactions::dispatch(std::move(x), c); },
          [&](EmojiCmd&& x) { return emoji::dispatch(std::move(x), c); },
          [&](GifsCmd&& x) { return gifs::dispatch(std::move(x), c); },
          [&](DmsCmd&& x) { return dms::dispatch(std::move(x), c); },
          [&](UsersCmd&& x) { return users::dispatch(std::move(x), c, f); },
          [&](WorkflowsCmd&& x) { return workflows::dispatch(std::move(x), c); },
          [&](FeedCmd&& x) { return feed::dispatch(std::move(x), c, f); },
          [&](SocialCmd&& x) { return social::dispatch(std::move(x), c); },
          [&](NotesCmd&& x) { return notes::dispatch(std::move(x), c); },
          [&](ReposCmd&& x) { return repos::dispatch(std::move(x), c); },
          [&](ProjectsCmd&& x) { return projects::dispatch(std::move(x), c); },
          [&](PatchesCmd&& x) { return patches::dispatch(std::move(x), c); },
          [&](IssuesCmd&& x) { return issues::dispatch(std::move(x), c); },
          [&](PrCmd&& x) { return pr::dispatch(std::move(x), c); },
          [&](MediaCmd&& x) { return upload::dispatch_media(std::move(x), c); },
          [&](UploadCmd&& x) { return upload::dispatch(std::move(x), c); },
          [&](MemCmd&& x) { return mem::dispatch(std::move(x), c); },
          // Handled before the preamble; cannot get here.
          [&](PackCmd&& x) { return pack::run_local(std::move(x)); },
          [&](ModerationCmd&& x) { return moderation::dispatch(std::move(x), c, f); },
          [&](SignalCmd&& x) { return signal::dispatch(std::move(x), c); },
      },
      std::move(cmd));
}

}  // namespace

std::string normalize_auth_tag_input(std::string_view text) {
  std::string_view trimmed = platform::utf8::trim(text);
  // Text that already parses as JSON returns before the repair, so commas inside properly quoted
  // strings are not split.
  if (platform::json::parse(trimmed)) return std::string(trimmed);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
      auto comma = inner.find(',', start);
      // Empty pieces are kept, because a blank field still counts towards the four: "[auth, ab, ,
      // cd]" splits into auth, ab, an empty string and cd, and becomes ["auth","ab","","cd"].
      pieces.push_back(platform::utf8::trim(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    bool quoted = false;
    for (auto p : pieces) quoted = quoted || p.find('"') != std::string_view::npos;
    // A comma inside a field gives five or more pieces, and a quote means the text is partly
    // quoted already; wrapping either would alter the data, so the trimmed text is returned as it
    // stands.
    if (pieces.size() == 4 && !quoted) {
      nlohmann::json arr = nlohmann::json::array();
      for (auto p : pieces) arr.push_back(std::string(p));
      // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw here.
      return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return std::string(trimmed);
}

std::expected<void, CliError> run(Cli cli) {
  // 1. Relay URL, for every command.
  std::string base_url = client::normalize_relay_url(cli.relay);

  // 2. Local commands need no key, attestation or relay.
  if (auto* pack = std::get_if<PackCmd>(&cli.command)) return commands::pack::run_local(std::move(*pack));
  // Only the subcommands that is_local accepts stop here; for the others nothing has been moved
  // yet, and cli.command stays whole for dispatch.
  if (auto* wf = std::get_if<WorkflowsCmd>(&cli.command); wf && commands::workflows::is_local(*wf))
    return commands::workflows::run_local(std::move(*wf));

  // 3-4. Key.
  if (!cli.private_key)
    return std::unexpected(CliError::auth("TW_PRIVATE_KEY is required (use --private-key or set env var)"));
  auto keys = nostr::SecretKey::parse(*cli.private_key);
  // Wiped before the result is checked, so that the text of a rejected key is cleared too.
  platform::crypto::secure_wipe(*cli.private_key);  // the key pair holds (and wipes) its own copy
  if (!keys) return std::unexpected(CliError::key("invalid TW_PRIVATE_KEY: " + keys.error().message()));

  // 5. Owner attestation (an empty value means none).
  std::optional<nostr::Tag> tag;
  std::optional<std::string> tag_json;
  if (cli.auth_tag && !cli.auth_tag->empty()) {
    std::string normalized = normalize_auth_tag_input(*cli.auth_tag);
    auto parsed = tw_sdk::nip_oa::parse_auth_tag(normalized);
    if (!parsed) return std::unexpected(CliError::auth("TW_AUTH_TAG is malformed: " + parsed.error().message()));
    // The attestation is checked against this key's own public key. That has to happen before the
    // key is moved into the client below.
    auto verified = tw_sdk::nip_oa::verify_auth_tag(normalized, keys->public_key());
    if (!verified)
      return std::unexpected(CliError::auth("TW_AUTH_TAG verification failed for pubkey " + keys->public_key_hex() +
                                            ": " + verified.error().message()));
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an ordinary
    // auth error.
    try {
      tag_json = nlohmann::json(*parsed).dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(CliError::auth(std::string("TW_AUTH_TAG serialization failed: ") + e.what()));
    }
    // Moved last, since the JSON text above is built from the same parsed value.
    tag = std::move(*parsed);
  }

  // 6. Relay client.
  auto client = client::TwClient::create(std::move(base_url), std::move(*keys), std::move(tag), std::move(tag_json));
  if (!client) return std::unexpected(client.error());

  // 7. One family.
  OutputFormat format = cli.format;
  return dispatch(std::move(cli.command), *client, format);
}

int run_args(std::span<const std::string> args, const args::EnvLookup& env) {
  auto cli = Cli::try_parse(args, env);
  if (!cli) {
    // A help request arrives as a parse failure, but its text goes to stdout and the exit code is
    // 0 unless that write fails.
    if (cli.error().is_help_request()) {
      if (auto failed = output::write_stdout(cli.error().text + "\n"); !failed) {
        error::print_error(failed.error());
        return failed.error().exit_code();
      }
      return 0;
    }
    CliError err = CliError::user(cli.error().text);
    error::print_error(err);
    return err.exit_code();
  }
  auto r = run(std::move(*cli));
  // Output that could not be written fails the command, whatever it returned.
  auto unwritten = output::finish();
  // The command's own error takes precedence: when the output also failed, only this one is
  // printed and sets the exit code.
  if (!r) {
    error::print_error(r.error());
    return r.error().exit_code();
  }
  if (unwritten) {
    error::print_error(*unwritten);
    return unwritten->exit_code();
  }
  return 0;
}

namespace {

// A command runs once: with its output out, the process ends without the
// destructors of the program's static objects and of its libraries (the
// server's runtime, TLS, HTTP), which would only fault in pages for nothing.
// Under the address sanitizer the normal exit stays, for its leak check.
[[noreturn]] void end_process(int code) {
  // Both layers are flushed by hand, because _exit skips the stdio flush that a normal exit
  // performs.
  platform::rt::flush_line_outlets(platform::rt::kOutletExitFlush);
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  std::exit(code);
#else
  ::_exit(code);
#endif
}

}  // namespace

int run_main(int argc, char** argv) {
  output::install();
  int code = 0;
  {
    // The inner block destroys the argument strings before end_process, which never returns and so
    // would leave them undestroyed.
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    code = run_args(args, args::process_env());
  }
  end_process(code);
}

void run_from_args(std::vector<std::string> args) {
  output::install();
  int code = run_args(args, args::process_env());
  // The parameter's destructor will not run, as end_process does not return, so the strings are
  // destroyed here.
  args.clear();
  end_process(code);
}

}  // namespace tw_cli
