#pragma once
// The command-line parser of every program: a declarative command tree (commands,
// options, flags, positionals, environment fallbacks, defaults, possible
// values), matching of an argument vector against it, and the help texts
// rendered from the same tree.
//
// `-h` gives the short help (about text, one line per option), `--help` the
// long help (long about, value descriptions, environment annotations).
// Every command with subcommands also gets a `help` subcommand. A command's
// definitions may be supplied lazily (`define`), so that a process only
// builds the part of the tree it walks into.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::args {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
EnvLookup process_env();

struct PossibleValue {
  std::string name;
  std::string help;
};

// A check of one value; returns the reason when the value is refused.
using ValueCheck = std::optional<std::string> (*)(std::string_view value);
std::optional<std::string> check_u64(std::string_view value);
std::optional<std::string> check_u16(std::string_view value);
std::optional<std::string> check_u32(std::string_view value);
std::optional<std::string> check_i64(std::string_view value);

struct ArgDef {
  std::string id;
  std::string long_name;  // without "--"; empty for a positional
  char short_name = 0;
  std::string value_name;  // "RELAY"
  std::string help;
  bool takes_value = true;  // false: a flag
  bool required = false;
  bool multiple = false;  // repeatable option, or a positional taking all the rest
  std::optional<std::string> env;
  bool hide_env_value = false;
  std::optional<std::string> default_value;
  std::vector<PossibleValue> possible_values;
  bool allow_hyphen_values = false;  // a value may begin with "-"
  ValueCheck check = nullptr;
  // Relations to other arguments of the same command, by id. Only values
  // given on the command line or taken from the environment count as
  // present here; a default never does.
  std::vector<std::string> conflicts;        // may not be given together with any of these
  std::vector<std::string> required_unless;  // required unless one of these is present
  std::vector<std::string> requires_ids;     // when present, each of these must be too
  // Further long names that are accepted but never shown in help.
  std::vector<std::string> hidden_aliases;

  static ArgDef option(std::string id, std::string long_name, std::string value_name,
                       std::string help);
  static ArgDef flag(std::string id, std::string long_name, std::string help);
  static ArgDef positional(std::string id, std::string value_name, std::string help);

  bool is_positional() const { return long_name.empty() && short_name == 0; }
  ArgDef& short_flag(char c) { short_name = c; return *this; }
  ArgDef& req(bool r = true) { required = r; return *this; }
  ArgDef& many(bool m = true) { multiple = m; return *this; }
  ArgDef& with_env(std::string name, bool hide_value = false) {
    env = std::move(name);
    hide_env_value = hide_value;
    return *this;
  }
  ArgDef& with_default(std::string v) { default_value = std::move(v); return *this; }
  ArgDef& values(std::vector<PossibleValue> v) { possible_values = std::move(v); return *this; }
  ArgDef& hyphen_values(bool h = true) { allow_hyphen_values = h; return *this; }
  ArgDef& checked(ValueCheck c) { check = c; return *this; }
  ArgDef& conflicts_with(std::string other) { conflicts.push_back(std::move(other)); return *this; }
  ArgDef& required_unless_present(std::string other) {
    required_unless.push_back(std::move(other));
    return *this;
  }
  ArgDef& requires_arg(std::string other) { requires_ids.push_back(std::move(other)); return *this; }
  ArgDef& alias(std::string long_alias) { hidden_aliases.push_back(std::move(long_alias)); return *this; }
};

// Arguments of one command taken together; a required group needs at least
// one of its members given (on the command line or from the environment).
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;  // argument ids
  bool required = false;
};

struct CommandDef {
  std::string name;
  std::string about;       // short description (listings, -h)
  std::string long_about;  // --help; about when empty
  std::string after_help;  // examples, shown after the options
  std::vector<ArgDef> args;
  std::vector<ArgGroup> groups;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool arg_required_else_help = false;  // no argument at all: the help, as a failure
  // Adds args and subcommands when the parser or the help first needs them.
  std::function<void(CommandDef&)> define;

  static CommandDef named(std::string name, std::string about) {
    CommandDef c;
    c.name = std::move(name);
    c.about = std::move(about);
    return c;
  }
  CommandDef& arg(ArgDef a) { args.push_back(std::move(a)); return *this; }
  CommandDef& group(ArgGroup g) { groups.push_back(std::move(g)); return *this; }
  CommandDef& subcommand(CommandDef c) { subcommands.push_back(std::move(c)); return *this; }
  void materialize();
};

class Matches {
 public:
  enum class Source { CommandLine, Env, Default };

  bool contains(std::string_view id) const;
  std::optional<std::string> value(std::string_view id) const;  // the first
  std::vector<std::string> values(std::string_view id) const;
  // Moves the values out, leaving none behind (for secrets the caller wipes).
  std::vector<std::string> take_values(std::string_view id);
  bool flag(std::string_view id) const { return contains(id); }
  std::optional<Source> source(std::string_view id) const;

  // The chosen subcommand and its matches, if any.
  const std::string& subcommand_name() const { return sub_name_; }
  const Matches* subcommand() const { return sub_.get(); }
  // Arguments taken by a pass-through command.

 private:
  friend class Parser;
  struct Entry {
    std::vector<std::string> values;
    Source source = Source::CommandLine;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  std::string sub_name_;
  std::shared_ptr<Matches> sub_;
};

enum class ErrorKind {
  DisplayHelp,             // -h, --help, help subcommand: print, exit 0
  DisplayVersion,          // not configured; kept for completeness
  MissingArgumentHelp,     // no argument where one is required: the help as a failure
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  MissingValue,
  MissingRequiredArgument,
  MissingSubcommand,
  ArgumentConflict,
};

struct ParseError {
  ErrorKind kind;
  std::string text;  // the rendered text (help or error), no trailing newline
  bool is_help_request() const {
    return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion;
  }
};

// `args[0]` is the program name; the usage lines show its last path component.
std::expected<Matches, ParseError> parse(CommandDef& root, std::span<const std::string> args,
                                         const EnvLookup& env);

// Help of the command reached by `path` from `root` (empty: root itself).
std::string render_help(CommandDef& cmd, std::string_view bin, bool long_help,
                        const EnvLookup& env);

}  // namespace platform::args
