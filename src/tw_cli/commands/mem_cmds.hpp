/*
 * Carries one memory subcommand as a variant, so exactly one set of options exists at a time and a
 * command runs by the alternative it holds. Optional fields keep an option that was not given
 * apart from one given as an empty string. A failed conversion comes back as a CliError in place
 * of a MemCmd.
 */
#pragma once
// The parsed command line of `tw mem`.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/args.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli {
namespace args = platform::args;

struct MemCmd {
  struct Ls {
    std::optional<std::string> owner;
    std::optional<std::string> agent;
    bool json = false;
  };
  struct Get {
    std::string slug;
    std::optional<std::string> owner;
    std::optional<std::string> agent;
  };
  struct Hash {
    std::string slug;
    std::optional<std::string> owner;
    std::optional<std::string> agent;
  };
  struct Set {
    std::string slug;
    std::string value;
    std::optional<std::string> owner;
    bool allow_empty = false;
  };
  struct Patch {
    std::string slug;
    std::optional<std::string> patch_file;
    std::optional<std::string> base_hash;
    bool no_base_hash = false;
    bool dry_run = false;
    bool allow_empty = false;
    std::optional<std::string> owner;
  };
  struct Rm {
    std::string slug;
    std::optional<std::string> owner;
  };
  // Ls stands first, so a default-constructed MemCmd holds a listing without owner or agent.
  std::variant<Ls, Get, Hash, Set, Patch, Rm> cmd;

  static void define(args::CommandDef& family);
  static std::expected<MemCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
