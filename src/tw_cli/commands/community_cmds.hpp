/*
 * Holds one parsed `tw social` or `tw moderation` invocation as plain data. Each subcommand has
 * its own struct, and the family's variant holds one of them at a time, so the active alternative
 * also says which subcommand was chosen. Optional fields keep an option left out distinct from one
 * given as empty or zero.
 */
#pragma once
// The parsed command lines of the community families: `tw social` and
// `tw moderation`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tw_cli/client/error.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

struct SocialCmd {
  struct PublishNote {
    std::string content;
    std::optional<std::string> reply_to;
  };
  struct SetContactList {
    std::string contacts;  // a JSON document
  };
  struct GetEvent {
    std::string event;
  };
  struct GetUserNotes {
    std::string pubkey;
    std::optional<std::uint32_t> limit;
    std::optional<std::int64_t> before;
    std::optional<std::string> before_id;
  };
  struct GetContactList {
    std::string pubkey;
  };
  struct SetList {
    // Narrower than GetList::kind: at most 65535 fits, and an unchecked 65536 would be stored as
    // 0.
    std::uint16_t kind;
    std::string tags;  // a JSON document
    std::string content;
  };
  struct GetList {
    std::string pubkey;
    std::uint32_t kind;
    std::optional<std::string> d_tag;
  };
  std::variant<PublishNote, SetContactList, GetEvent, GetUserNotes, GetContactList, SetList, GetList> cmd;

  static void define(args::CommandDef& family);
  static std::expected<SocialCmd, CliError> from_matches(const args::Matches& family);
};

struct ModerationCmd {
  struct Reports {
    std::optional<std::string> status;
    std::int64_t limit;
  };
  struct Resolve {
    std::string report, status, action;
    std::optional<std::string> reason;
  };
  struct Ban {
    std::string pubkey;
    // Two independent optionals: the type itself permits both or neither.
    std::optional<std::int64_t> expires_in, expires_at;
    std::optional<std::string> reason;
  };
  struct Unban {
    std::string pubkey;
  };
  struct Timeout {
    std::string pubkey;
    std::optional<std::int64_t> expires_in, expires_at;
    std::optional<std::string> reason;
  };
  struct Untimeout {
    std::string pubkey;
  };
  // Takes no arguments; being the active alternative is the whole message.
  struct Restricted {};
  struct Audit {
    std::int64_t limit;
  };
  // Ban and Timeout have equal fields but stay separate types, so a visitor can tell them apart.
  std::variant<Reports, Resolve, Ban, Unban, Timeout, Untimeout, Restricted, Audit> cmd;

  static void define(args::CommandDef& family);
  static std::expected<ModerationCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
