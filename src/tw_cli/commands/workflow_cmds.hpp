/*
 * Holds one parsed workflow subcommand as a variant with a plain struct for each. define()
 * declares the options and from_matches() reads them back, so both must use the same ids;
 * dispatch() then visits the variant to run the command.
 */
#pragma once
// The parsed command line of `tw workflows`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/args.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli {
namespace args = platform::args;

struct WorkflowsCmd {
  struct List {
    std::string channel;
  };
  struct Get {
    std::string workflow;
  };
  struct Validate {
    std::string yaml;
  };
  struct Create {
    std::string channel;
    std::string yaml;
  };
  struct Update {
    std::string channel;
    std::string workflow;
    std::string yaml;
  };
  struct Delete {
    std::string workflow;
  };
  struct Trigger {
    std::string workflow;
    std::optional<std::string> inputs;
  };
  struct Runs {
    std::string workflow;
    std::optional<std::uint32_t> limit;
  };
  struct Approve {
    std::string token;
    bool approved = true;
    std::optional<std::string> note;
  };
  // Default construction leaves an empty List here, so from_matches() must assign it before
  // returning a command.
  std::variant<List, Get, Validate, Create, Update, Delete, Trigger, Runs, Approve> cmd;

  static void define(args::CommandDef& family);
  static std::expected<WorkflowsCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
