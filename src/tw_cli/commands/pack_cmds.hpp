/*
 * Keeps the chosen subcommand and its path in a variant, so that one alternative holds at a time;
 * define declares the syntax that from_matches reads back.
 */
#pragma once
// The parsed command line of `tw pack`.
#include <expected>
#include <string>
#include <variant>

#include "platform/args.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli {
namespace args = platform::args;

struct PackCmd {
  struct Validate {
    std::string path;
  };
  struct Inspect {
    std::string path;
  };
  std::variant<Validate, Inspect> cmd;

  static void define(args::CommandDef& family);
  static std::expected<PackCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
