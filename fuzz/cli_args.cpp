// The command-line parser: the input's lines are the arguments (after the
// program name) to a command tree with every kind of argument; parsing
// never crashes, is repeatable, and what it accepts keeps the tree's rules
// (required arguments present, a checked value passes its check).
#include "fuzz.hpp"
#include "platform/args.hpp"

#include <map>

namespace {

namespace args = platform::args;

// Builds a fresh tree on each call. The ids limit, name and clear_name and the command name update
// are looked up again by the checks after parsing, so they must change together.
args::CommandDef make_tree() {
  using args::ArgDef;
  args::CommandDef root;
  root.name = "tw";
  root.about = "fuzzed tree";
  root.arg(ArgDef::option("relay", "relay", "RELAY", "relay URL").short_flag('r').with_env("TW_RELAY"))
      .arg(ArgDef::option("secret", "secret", "KEY", "secret").with_env("TW_SECRET", true))
      .arg(ArgDef::flag("json", "json", "JSON output").short_flag('j'))
      .arg(ArgDef::flag("quiet", "quiet", "less output").short_flag('q').conflicts_with("json"));
  args::CommandDef send;
  send.name = "send";
  send.about = "send a message";
  send.arg(ArgDef::positional("channel", "CHANNEL", "channel").req())
      .arg(ArgDef::positional("text", "TEXT", "text").many())
      .arg(ArgDef::option("limit", "limit", "N", "limit").checked(args::check_u32).with_default("10"))
      .arg(ArgDef::option("since", "since", "SECS", "since").checked(args::check_i64).hyphen_values())
      .arg(ArgDef::option("mode", "mode", "MODE", "mode").values({{"fast", "quick"}, {"slow", "careful"}}))
      .arg(ArgDef::option("tag", "tag", "TAG", "tags").many().requires_arg("limit"));
  args::CommandDef list;
  list.name = "list";
  list.about = "list things";
  list.arg_required_else_help = true;
  list.arg(ArgDef::option("kind", "kind", "KIND", "kind").checked(args::check_u64).required_unless_present("all"))
      .arg(ArgDef::flag("all", "all", "everything").short_flag('a'));
  args::CommandDef update;
  update.name = "update";
  update.about = "change things";
  update.arg(ArgDef::option("name", "name", "NAME", "name").alias("title"))
      .arg(ArgDef::flag("clear_name", "clear-name", "no name").conflicts_with("name"));
  // The required group and the conflict declared above it leave exactly one of name and clear_name
  // present, which is what the check on update's matches tests.
  update.group({"mutation", {"name", "clear_name"}, true});
  args::CommandDef group;
  group.name = "group";
  group.about = "a group";
  group.subcommand_required = true;
  // group takes copies of send and list, so this must come before the next line moves both into
  // root. group itself is moved last, once it is filled.
  group.subcommand(send).subcommand(list);
  root.subcommand(std::move(send)).subcommand(std::move(list)).subcommand(std::move(update)).subcommand(std::move(group));
  return root;
}

// Stands in for the process environment, so a result doesn't depend on the machine. TW_SECRET has
// a value and TW_RELAY has none, which covers both cases.
std::optional<std::string> env(const std::string& name) {
  if (name == "TW_SECRET") return std::string("s3cret");
  return std::nullopt;
}

// Reduces a result to text that two runs can compare: an error keeps its kind and message, while
// an accepted command line is just "ok" whatever it matched.
std::string outcome(const std::expected<args::Matches, args::ParseError>& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + ": " + r.error().text;
  return "ok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"tw"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      argv.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // An empty line inside the input is an empty argument, but a final newline adds none: "a\n\nb\n"
  // gives tw, a, an empty argument and b.
  if (!current.empty()) argv.push_back(std::move(current));
  // The cap counts the program name, so at most 63 arguments come from the input.
  if (argv.size() > 64) argv.resize(64);
  const args::EnvLookup lookup = env;
  args::CommandDef tree_a = make_tree(), tree_b = make_tree();
  auto first = args::parse(tree_a, argv, lookup);
  auto second = args::parse(tree_b, argv, lookup);
  TW_FUZZ_CHECK(outcome(first) == outcome(second), "parsing is not repeatable");
  if (first) {
    // Walks from the root's matches down through each chosen subcommand. The check functions
    // return something only when they refuse a value, hence the negation. The arguments of update
    // are in the child matches, not in m.
    for (const args::Matches* m = &*first; m != nullptr; m = m->subcommand()) {
      if (auto limit = m->value("limit")) TW_FUZZ_CHECK(!args::check_u32(*limit), "unchecked value accepted");
      if (m->subcommand_name() == "update") {
        const args::Matches* u = m->subcommand();
        TW_FUZZ_CHECK(u && (u->contains("name") != u->contains("clear_name")), "required group or conflict not kept");
      }
    }
  } else if (first.error().is_help_request()) {
    TW_FUZZ_CHECK(!first.error().text.empty(), "empty help");
  }
  (void)args::render_help(tree_a, "tw", true, lookup);
  return 0;
}
