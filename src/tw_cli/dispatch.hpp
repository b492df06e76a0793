#pragma once
// The `tw` program: command line in, one command run, exit code out.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw_cli/commands/cli.hpp"
#include "tw_cli/client/error.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

// Parses, runs one command, prints a failure once (stderr) and returns the
// exit code. args[0] is the program name.
int run_args(std::span<const std::string> args, const args::EnvLookup& env);
// The process entry for the `tw` name: run_args over argv and the process
// environment, then ends the process with the exit code (its output
// flushed, without running static destructors); never returns.
int run_main(int argc, char** argv);
// run_args, then ends the process with the exit code.
[[noreturn]] void run_from_args(std::vector<std::string> args);

// One parsed command: relay URL, local commands, key, attestation, client,
// family. Prints nothing of its own.
std::expected<void, CliError> run(Cli cli);

// Repairs the attestation a shell stripped of its quotes:
// [auth, OWNER, CONDITIONS, SIG] -> ["auth","OWNER","CONDITIONS","SIG"].
std::string normalize_auth_tag_input(std::string_view text);

}  // namespace tw_cli
