/*
 * Holds the command lines of the user, agent and signal families in the same shape as the git
 * ones: a struct per family with one variant, in which the alternative held is the subcommand.
 * from_matches yields the filled struct or a CliError. Optionals keep "not given" apart from
 * "given as empty", which matters for commands that change only some fields.
 */
#pragma once
// The parsed command lines of the identity families: `tw users`,
// `tw agents` and `tw signal`.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw_cli/client/error.hpp"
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
    std::optional<std::string> name, avatar, about, nip05;
  };
  struct Presence {
    // One string, unlike the list in Get, so several keys would have to share this text.
    std::string pubkeys;
  };
  struct SetPresence {
    PresenceStatus status = PresenceStatus::Online;
  };
  struct SetStatus {
    std::optional<std::string> text;
    std::optional<std::string> emoji;
    // Independent of text and emoji as far as the type goes; a combination of them has to be
    // judged by the code that reads the command.
    bool clear = false;
  };
  std::variant<Get, SetProfile, Presence, SetPresence, SetStatus> cmd;

  static void define(args::CommandDef& family);
  static std::expected<UsersCmd, CliError> from_matches(const args::Matches& family);
};

// Who may prompt an agent, as `--respond-to` names it.
enum class RespondToArg { OwnerOnly, Anyone };
// "owner-only" or "anyone", the word the update draft carries.
std::string_view to_wire(RespondToArg value);

struct AgentsCmd {
  struct DraftCreate {
    std::string channel;
    std::string display_name;
    std::string system_prompt;
  };
  struct DraftUpdate {
    std::string channel;
    std::string agent_name;
    // Each field that was not named stays nullopt, so a draft can tell an untouched setting from
    // one set to an empty text.
    std::optional<std::string> display_name, system_prompt, runtime, provider, model;
    std::optional<RespondToArg> respond_to;
  };
  struct Archive {
    std::string target_pubkey;
    std::optional<std::string> reason;
    std::optional<std::string> replaced_by;
    // Not optional, so a missing text and an empty one look the same here, unlike the reason
    // above.
    std::string content;
    bool admin = false;
  };
  struct Unarchive {
    std::string target_pubkey;
    std::optional<std::string> reason;
    std::string content;
    bool admin = false;
  };
  // Has no options; the type alone selects the subcommand.
  struct Archived {};
  std::variant<DraftCreate, DraftUpdate, Archive, Unarchive, Archived> cmd;

  static void define(args::CommandDef& family);
  static std::expected<AgentsCmd, CliError> from_matches(const args::Matches& family);
};

struct SignalCmd {
  struct Add {
    std::string category;
    std::string summary;
    std::optional<std::string> wanted, blocked_by, person, person_pubkey;
  };
  // A variant of one keeps the family in the same form as the others, so visiting code works
  // unchanged if a subcommand is added.
  std::variant<Add> cmd;

  static void define(args::CommandDef& family);
  static std::expected<SignalCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
