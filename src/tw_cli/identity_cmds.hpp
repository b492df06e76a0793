/*
 * Gives two command families a typed form: each struct wraps a variant with one alternative per
 * subcommand, so exactly one subcommand's arguments exist at a time. The define functions work on
 * the family's parser definition, and from_matches yields the typed value or a CliError.
 */
#pragma once
// The parsed command lines of the identity families: `tw users` and
// `tw signal`.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw_cli/error.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

enum class PresenceStatus { Online, Away, Offline };
std::string_view presence_word(PresenceStatus status);

struct UsersCmd {
  struct Get {
    std::vector<std::string> pubkeys;
    std::optional<std::string> name;
    std::optional<std::string> owner;
  };
  struct SetProfile {
    // An absent option stays distinct from one given as an empty string.
    std::optional<std::string> name, avatar, about, nip05;
  };
  struct Presence {
    std::string pubkeys;
  };
  struct SetPresence {
    PresenceStatus status = PresenceStatus::Online;
  };
  struct SetStatus {
    std::optional<std::string> text;
    std::optional<std::string> emoji;
    bool clear = false;
  };
  std::variant<Get, SetProfile, Presence, SetPresence, SetStatus> cmd;

  static void define(args::CommandDef& family);
  static std::expected<UsersCmd, CliError> from_matches(const args::Matches& family);
};

struct SignalCmd {
  struct Add {
    std::string category;
    std::string summary;
    std::optional<std::string> wanted, blocked_by, person, person_pubkey;
  };
  // With a single alternative this is still a variant, so it is visited the same way as UsersCmd.
  std::variant<Add> cmd;

  static void define(args::CommandDef& family);
  static std::expected<SignalCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
