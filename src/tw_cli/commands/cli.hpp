#pragma once
// The top level of the `tw` command line: global options, the output
// format and the family chosen.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tw_cli/commands/families.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

// The relay used when neither --relay nor TW_SERVER_URL is given.
inline constexpr std::string_view kDefaultRelayUrl = "http://localhost:3000";

// One alternative per family, in help order.
using Cmd = std::variant<AgentsCmd, MessagesCmd, ChannelsCmd, CanvasCmd, ReactionsCmd, EmojiCmd,
                         GifsCmd, DmsCmd, UsersCmd, WorkflowsCmd, FeedCmd, SocialCmd, NotesCmd,
                         ReposCmd, ProjectsCmd, PatchesCmd, IssuesCmd, PrCmd, MediaCmd, UploadCmd,
                         MemCmd, PackCmd, ModerationCmd, SignalCmd>;

struct FamilyInfo {
  std::string_view name;
  std::string_view description;
};
// The 24 families in Cmd order.
std::span<const FamilyInfo> families();

struct Cli {
  std::string relay;
  std::optional<std::string> private_key;
  std::optional<std::string> auth_tag;
  OutputFormat format = OutputFormat::Json;
  Cmd command;

  // The whole command tree (family definitions supplied lazily).
  static args::CommandDef definition();
  // args[0] is the program name.
  static std::expected<Cli, args::ParseError> try_parse(std::span<const std::string> args,
                                                        const args::EnvLookup& env);
};

// The family name of a parsed command ("channels").
std::string_view family_name(const Cmd& cmd);

}  // namespace tw_cli
