#pragma once
// The parsed command line of `tw notes`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/args.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli {
namespace args = platform::args;

// The subcommands' fields; declared outside NotesCmd so that their member
// defaults are complete where the variant needs them.
struct NotesSet {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::vector<std::string> tags;  // empty when no --tag was given
  bool clear_tags = false;
  std::string content;
  bool allow_empty = false;
};
struct NotesGet {
  std::optional<std::string> naddr;
  std::optional<std::string> name;
  std::optional<std::string> author;
  bool latest = false;
  bool content_only = false;
};
struct NotesLs {
  std::optional<std::string> author;  // the parser fills in "me"
  std::optional<std::string> tag;
  std::optional<std::uint32_t> limit;
};
struct NotesRm {
  std::string name;
};
struct NotesCmd {
  using Set = NotesSet;
  using Get = NotesGet;
  using Ls = NotesLs;
  using Rm = NotesRm;
  std::variant<Set, Get, Ls, Rm> cmd;

  static void define(args::CommandDef& family);
  static std::expected<NotesCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
