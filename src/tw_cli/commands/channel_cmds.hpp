/*
 * Gives each command family a struct whose variant `cmd` holds exactly one parsed subcommand with
 * its arguments. `define` receives the family's command definition, and `from_matches` turns the
 * parser's matches into the struct or a `CliError`. A command function then takes the matching
 * alternative, as the channel create functions take `ChannelsCmd::Create`, and checks what the
 * types cannot express.
 */
#pragma once
// The parsed command lines of the channel families: `tw channels`,
// `tw canvas`, `tw emoji`, `tw gifs`, `tw media` and `tw upload`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tw_cli/client/error.hpp"
#include "platform/args.hpp"

namespace tw_cli {
namespace args = platform::args;

// The channel types and visibilities the command line accepts (exact,
// lower-case text forms, no aliases).
enum class ChannelType { Stream, Forum };
enum class ChannelVisibility { Open, Private };
// Channel creation compares these texts with "stream", "forum", "open" and "private". Its mapping
// to the SDK enums has fallbacks: a text other than "forum" becomes a stream and one other than
// "open" becomes private, so a changed spelling here would pick the wrong value.
std::string_view to_text(ChannelType type);
std::string_view to_text(ChannelVisibility visibility);

struct ChannelsCmd {
  struct List {
    std::optional<ChannelVisibility> visibility;
    bool member = false;
    // Unset stays distinct from 0, unlike `Search::limit`, which starts at 1000.
    std::optional<std::uint32_t> limit;
  };
  struct Get {
    std::string channel;
  };
  struct Search {
    std::string query;
    bool exact = false;
    bool include_archived = false;
    std::uint32_t limit = 1000;
  };
  struct Create {
    std::string name;
    // Optional because a template can supply the type and visibility. A plain create fails with a
    // user error if either is unset; with a template, a value given here wins.
    std::optional<ChannelType> channel_type;
    std::optional<ChannelVisibility> visibility;
    // Overrides the template's description whenever it is set, even to an empty string.
    std::optional<std::string> description;
    // Not range-checked yet: both create paths pass it through `validate_ttl_seconds`, which
    // yields the 32-bit value sent.
    std::optional<std::uint64_t> ttl;
    std::optional<std::string> template_name;
    std::optional<std::string> templates_file;
  };
  struct Update {
    std::string channel;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<ChannelVisibility> visibility;
    std::optional<std::uint64_t> ttl;
    bool no_ttl = false;
  };
  struct Topic {
    std::string channel, topic;
  };
  struct Purpose {
    std::string channel, purpose;
  };
  struct Join {
    std::string channel;
  };
  struct Leave {
    std::string channel;
  };
  struct Archive {
    std::string channel;
  };
  struct Unarchive {
    std::string channel;
  };
  struct Delete {
    std::string channel;
  };
  struct Members {
    std::string channel;
  };
  struct AddMember {
    std::string channel, pubkey;
    std::optional<std::string> role;
  };
  struct RemoveMember {
    std::string channel, pubkey;
  };
  struct SetAddPolicy {
    std::string policy;
  };
  // Subcommands with identical fields, such as `Join` and `Leave`, stay separate types so the
  // active alternative identifies the command. `List` comes first, so a default-constructed value
  // holds it.
  std::variant<List, Get, Search, Create, Update, Topic, Purpose, Join, Leave, Archive, Unarchive, Delete,
               Members, AddMember, RemoveMember, SetAddPolicy>
      cmd;

  static void define(args::CommandDef& family);
  static std::expected<ChannelsCmd, CliError> from_matches(const args::Matches& family);
};

struct CanvasCmd {
  struct Get {
    std::string channel;
  };
  struct Set {
    std::string channel, content;
  };
  std::variant<Get, Set> cmd;

  static void define(args::CommandDef& family);
  static std::expected<CanvasCmd, CliError> from_matches(const args::Matches& family);
};

enum class EmojiExportScope { Own, Workspace };

struct EmojiCmd {
  struct List {};
  struct Set {
    std::string shortcode, url;
  };
  struct Rm {
    std::string shortcode;
  };
  struct Export {
    std::optional<std::string> file;
    EmojiExportScope scope = EmojiExportScope::Own;
  };
  struct Import {
    std::optional<std::string> file;
    bool replace = false;
    bool dry_run = false;
  };
  std::variant<List, Set, Rm, Export, Import> cmd;

  static void define(args::CommandDef& family);
  static std::expected<EmojiCmd, CliError> from_matches(const args::Matches& family);
};

struct GifsCmd {
  struct Search {
    std::optional<std::string> query;
    std::optional<std::string> locale;
  };
  struct Share {
    std::string slug;
  };
  std::variant<Search, Share> cmd;

  static void define(args::CommandDef& family);
  static std::expected<GifsCmd, CliError> from_matches(const args::Matches& family);
};

struct MediaCmd {
  struct Get {
    std::string input;
    std::optional<std::string> output;
  };
  // A single alternative keeps the same `cmd` shape as the larger families.
  std::variant<Get> cmd;

  static void define(args::CommandDef& family);
  static std::expected<MediaCmd, CliError> from_matches(const args::Matches& family);
};

struct UploadCmd {
  struct File {
    std::string file;
  };
  std::variant<File> cmd;

  static void define(args::CommandDef& family);
  static std::expected<UploadCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
