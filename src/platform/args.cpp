/*
 * Parses command lines against a tree of CommandDef definitions and renders the matching help and
 * error text. parse takes the program name from the first argument and gives the rest to
 * Parser::level, which reads tokens left to right into Matches and recurses when it meets a
 * subcommand. finish then adds environment values and defaults and checks values, conflicts and
 * required arguments. Help requests come back as ParseError, just like failures. A definition may
 * be filled in lazily, so materialize has to run before a command's args or subcommands are read.
 */
#include "platform/args.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace platform::args {
namespace {

constexpr std::string_view kHelpSubAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kIndentLong = "          ";

// Lets the parser tell a value such as "-5" or "+1.5" from an option. One dot is allowed and
// exponents are not, so "1e5" is no number.
bool is_number(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !dot) { dot = true; continue; }
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The name of an argument in usage lines and errors: "<FILE>" if required, "[FILE]..." if optional
// and repeatable, "--out <V>" for an option. The short name appears only when there is no long
// one.
std::string display_of(const ArgDef& a) {
  std::string s;
  if (a.is_positional()) {
    s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.multiple) s += "...";
    return s;
  }
  if (!a.long_name.empty()) s = "--" + a.long_name;
  else s = std::string("-") + a.short_name;
  if (a.takes_value) s += " <" + a.value_name + ">";
  if (a.multiple && a.takes_value) s += "...";
  return s;
}

// "  -x, --name <V>" / "      --name <V>" / "  <V>"
std::string column_of(const ArgDef& a) {
  if (a.is_positional()) return "  " + display_of(a);
  // Six blanks match the width of "  -x, ", so long names line up whether or not a short one
  // precedes them.
  std::string s = a.short_name ? std::string("  -") + a.short_name + (a.long_name.empty() ? " " : ", ")
                               : std::string("      ");
  if (!a.long_name.empty()) s += "--" + a.long_name;
  if (a.takes_value) s += " <" + a.value_name + ">";
  if (a.multiple && a.takes_value) s += "...";
  return s;
}

std::string env_note(const ArgDef& a, const EnvLookup& env) {
  if (!a.env) return {};
  // Hidden values show the variable's name only, and the lookup is not even made.
  if (a.hide_env_value) return "[env: " + *a.env + "]";
  auto v = env ? env(*a.env) : std::nullopt;
  // An unset variable, or an empty lookup function, shows as "[env: NAME=]".
  return "[env: " + *a.env + "=" + v.value_or("") + "]";
}

bool has_subcommands(const CommandDef& c) { return !c.subcommands.empty(); }

std::string usage_of(const CommandDef& c, std::string_view bin) {
  std::string u(bin);
  bool optional_opts = false;
  for (const auto& a : c.args)
    if (!a.is_positional() && !a.required) optional_opts = true;
  // Optional options collapse into one marker, whereas required ones are spelled out after it,
  // ahead of the positionals.
  if (optional_opts) u += " [OPTIONS]";
  for (const auto& a : c.args)
    if (!a.is_positional() && a.required) u += " " + display_of(a);
  for (const auto& a : c.args)
    if (a.is_positional()) u += " " + display_of(a);
  if (has_subcommands(c)) u += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

std::string error_text(const CommandDef& c, std::string_view bin, std::string_view msg) {
  std::string t = "error: ";
  t += msg;
  t += "\n\nUsage: " + usage_of(c, bin) + "\n\nFor more information, try '--help'.";
  return t;
}

const ArgDef* find_long(const CommandDef& c, std::string_view name) {
  // Real names are searched through all arguments before any alias, so an alias can't shadow
  // another argument's own name.
  for (const auto& a : c.args)
    if (!a.long_name.empty() && a.long_name == name) return &a;
  for (const auto& a : c.args)
    if (std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), name) != a.hidden_aliases.end()) return &a;
  return nullptr;
}
const ArgDef* find_short(const CommandDef& c, char ch) {
  for (const auto& a : c.args)
    if (a.short_name == ch) return &a;
  return nullptr;
}
// Returns a mutable pointer because the caller goes on to materialize the command it finds.
CommandDef* find_sub(CommandDef& c, std::string_view name) {
  for (auto& s : c.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Keeps an unset variable apart from one set to an empty string, which is returned as a value.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {
// Returns nullopt when the whole text is an integer that fits T, otherwise the reason for the
// error message. The parsed number is dropped; callers keep the text.
template <class T>
std::optional<std::string> check_int(std::string_view v) {
  T out{};
  std::string_view s = v;
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Leftover text is tested before range. For 16 bits, "70000" is too large, but "70000x" is an
  // invalid digit, since from_chars stops at the x.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size())
    return std::string("invalid digit found in string");
  if (ec == std::errc::result_out_of_range) return std::string("number too large to fit in target type");
  return std::nullopt;
}
}  // namespace

std::optional<std::string> check_u64(std::string_view v) { return check_int<std::uint64_t>(v); }
std::optional<std::string> check_u16(std::string_view v) { return check_int<std::uint16_t>(v); }
std::optional<std::string> check_u32(std::string_view v) { return check_int<std::uint32_t>(v); }
std::optional<std::string> check_i64(std::string_view v) { return check_int<std::int64_t>(v); }

ArgDef ArgDef::option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}
ArgDef ArgDef::flag(std::string id, std::string long_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  // With no value taken, the parser records only an entry: contains is true for a given flag while
  // value is nullopt.
  a.takes_value = false;
  return a;
}
// Sets neither a long nor a short name; value_name is what help and errors show.
ArgDef ArgDef::positional(std::string id, std::string value_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// Runs the deferred definition at most once. The callback is moved out and cleared before the
// call, so later calls, even from inside it, do nothing and arguments aren't added twice.
void CommandDef::materialize() {
  if (define) {
    auto d = std::move(define);
    define = nullptr;
    d(*this);
  }
}

bool Matches::contains(std::string_view id) const { return entries_.find(id) != entries_.end(); }
std::optional<std::string> Matches::value(std::string_view id) const {
  auto it = entries_.find(id);
  // An entry can exist without values, as a flag's does, so front needs this second test.
  if (it == entries_.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.front();
}
std::vector<std::string> Matches::values(std::string_view id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return it->second.values;
}
// Moves the values out but leaves the entry, so contains and source still answer as before.
std::vector<std::string> Matches::take_values(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return std::move(it->second.values);
}
std::optional<Matches::Source> Matches::source(std::string_view id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.source;
}

// Takes the command by mutable reference because its lazy definition may have to run first. The
// result has no trailing newline of its own.
std::string render_help(CommandDef& c, std::string_view bin, bool long_help, const EnvLookup& env) {
  c.materialize();
  std::string out = (long_help && !c.long_about.empty()) ? c.long_about : c.about;
  if (!out.empty()) out += "\n\n";
  out += "Usage: " + usage_of(c, bin);

  if (has_subcommands(c)) {
    // Starts at the length of "help", which is listed last but isn't in subcommands. Were it
    // smaller, w - name.size() would wrap around.
    std::size_t w = 4;
    for (const auto& s : c.subcommands) w = std::max(w, s.name.size());
    out += "\n\nCommands:";
    auto line = [&](std::string_view name, std::string_view about) {
      out += "\n  ";
      out += name;
      out.append(w - name.size() + 2, ' ');
      out += about;
      while (!out.empty() && out.back() == ' ') out.pop_back();
    };
    for (const auto& s : c.subcommands) line(s.name, s.about);
    line("help", kHelpSubAbout);
  }

  std::vector<const ArgDef*> positionals, options;
  // These pointers refer into c.args, which must not change until the sections are written.
  for (const auto& a : c.args) (a.is_positional() ? positionals : options).push_back(&a);
  // The help option exists only for display; level matches its tokens directly. It is a local of
  // the function, not of a block, because options keeps its address.
  ArgDef help_arg = ArgDef::flag("help", "help",
                                 long_help ? "Print help (see a summary with '-h')"
                                           : "Print help (see more with '--help')");
  help_arg.short_name = 'h';
  options.push_back(&help_arg);

  auto section = [&](std::string_view title, const std::vector<const ArgDef*>& list) {
    if (list.empty()) return;
    out += "\n\n";
    out += title;
    out += ':';
    std::size_t w = 0;
    // Measured over the whole section, so w - col.size() below can't go negative.
    for (const auto* a : list) w = std::max(w, column_of(*a).size());
    bool first = true;
    for (const auto* a : list) {
      std::string col = column_of(*a);
      std::vector<std::string> notes;
      if (auto e = env_note(*a, env); !e.empty()) notes.push_back(e);
      if (a->default_value) notes.push_back("[default: " + *a->default_value + "]");
      // Short help puts each argument on one line with its notes appended. Long help gives each a
      // block, with notes and possible values on lines of their own.
      if (!long_help) {
        if (!a->possible_values.empty()) {
          std::string pv = "[possible values: ";
          for (std::size_t i = 0; i < a->possible_values.size(); ++i) {
            if (i) pv += ", ";
            pv += a->possible_values[i].name;
          }
          notes.push_back(pv + "]");
        }
        std::string l = "\n" + col;
        std::string text = a->help;
        for (const auto& n : notes) text += (text.empty() ? "" : " ") + n;
        if (!text.empty()) {
          // Pads to the widest column plus two: with w at 20 and a column of 14, that is 8 blanks.
          l.append(w - col.size() + 2, ' ');
          l += text;
        }
        out += l;
      } else {
        // A blank line separates blocks, but not the title from the first block.
        if (!first) out += "\n";
        first = false;
        out += "\n" + col;
        if (!a->help.empty()) {
          out += "\n";
          out += kIndentLong;
          out += a->help;
        }
        if (!notes.empty()) {
          out += "\n";
          for (const auto& n : notes) {
            out += "\n";
            out += kIndentLong;
            out += n;
          }
        }
        if (!a->possible_values.empty()) {
          std::size_t pw = 0;
          for (const auto& p : a->possible_values) pw = std::max(pw, p.name.size());
          out += "\n\n";
          out += kIndentLong;
          out += "Possible values:";
          for (const auto& p : a->possible_values) {
            out += "\n";
            out += kIndentLong;
            out += "- " + p.name;
            if (!p.help.empty()) {
              out += ":";
              // Aligns the descriptions: the longest name gets one blank after its colon, shorter
              // names get more.
              out.append(pw - p.name.size() + 1, ' ');
              out += p.help;
            }
          }
        }
      }
    }
  };
  section("Arguments", positionals);
  section("Options", options);
  if (!c.after_help.empty()) out += "\n\n" + c.after_help;
  return out;
}

// Holds only the environment lookup; the state of a level lives in the locals of level and in its
// Matches, which is what makes recursion into subcommands work.
class Parser {
 public:
  explicit Parser(const EnvLookup& env) : env_(env) {}

  // Parses one command's tokens, without the program or command name, into m. Returns nullopt on
  // success. bin is the full path so far, such as "tool sub", and serves only for messages.
  std::optional<ParseError> level(CommandDef& c, const std::string& bin,
                                  std::span<const std::string> toks, Matches& m) {
    c.materialize();
    auto fail = [&](ErrorKind k, std::string_view msg) {
      return ParseError{k, error_text(c, bin, msg)};
    };
    if (toks.empty() && c.arg_required_else_help)
      return ParseError{ErrorKind::MissingArgumentHelp, render_help(c, bin, true, env_)};

    std::size_t pos_index = 0;
    std::vector<const ArgDef*> positionals;
    for (const auto& a : c.args)
      if (a.is_positional()) positionals.push_back(&a);
    // Set once "--" is seen; from then on each token is a positional value, whatever it looks
    // like.
    bool literal = false;

    auto add_value = [&](const ArgDef& a, std::string v) -> std::optional<ParseError> {
      // Must come before the operator[] below, which creates the entry that seen looks for.
      if (!a.multiple && seen(m, a.id))
        return fail(ErrorKind::ArgumentConflict,
                    "the argument '" + display_of(a) + "' cannot be used multiple times");
      auto& e = m.entries_[a.id];
      e.source = Matches::Source::CommandLine;
      if (a.takes_value) e.values.push_back(std::move(v));
      return std::nullopt;
    };

    for (std::size_t i = 0; i < toks.size(); ++i) {
      const std::string& t = toks[i];
      const ArgDef* next_pos = pos_index < positionals.size() ? positionals[pos_index] : nullptr;
      // A lone "-" is not an option, so it can be passed as a value.
      bool option_like = !literal && t.size() > 1 && t[0] == '-';
      if (option_like && next_pos && (next_pos->allow_hyphen_values || is_number(t)) && t != "--" &&
          t != "--help" && t != "-h") {
        // A value for the next positional unless it names one of our options.
        bool known = t.starts_with("--")
                         ? find_long(c, std::string_view(t).substr(2, t.find('=') == std::string::npos
                                                                          ? std::string::npos
                                                                          : t.find('=') - 2)) != nullptr
                         : find_short(c, t[1]) != nullptr;
        // The lookup cuts a long name at its equals sign: in "--a=b" the sign is at index 3, so
        // one character, "a", is looked up. Thus "-5" fills the positional unless a short option 5
        // exists.
        option_like = known;
      }
      // Only the first "--" is swallowed; a second one is a plain value.
      if (!literal && t == "--") { literal = true; continue; }
      // Help ends parsing at once, so later tokens and missing arguments are not checked, though
      // an error in an earlier token is reported first.
      if (option_like && t == "--help")
        return ParseError{ErrorKind::DisplayHelp, render_help(c, bin, true, env_)};
      if (option_like && t == "-h")
        return ParseError{ErrorKind::DisplayHelp, render_help(c, bin, false, env_)};
      if (option_like && t.starts_with("--")) {
        std::string_view body = std::string_view(t).substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first equals sign, so "--set=a=b" gives set the value "a=b".
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          inline_value = std::string(body.substr(eq + 1));
          body = body.substr(0, eq);
        }
        const ArgDef* a = find_long(c, body);
        if (!a)
          return fail(ErrorKind::UnknownArgument, "unexpected argument '--" + std::string(body) + "' found");
        if (!a->takes_value) {
          if (inline_value)
            return fail(ErrorKind::UnknownArgument, "unexpected value '" + *inline_value + "' for '" +
                                                        display_of(*a) + "' found; no more were expected");
          if (auto e = add_value(*a, {})) return e;
          continue;
        }
        std::string v;
        // An inline value is taken as it is, even when empty or starting with a hyphen; the test
        // below concerns only separate tokens.
        if (inline_value) {
          v = *inline_value;
        } else {
          // Refuses to swallow what looks like another option: "--out --force" is a missing value,
          // while "--out -5" and "--out -" are accepted.
          if (i + 1 >= toks.size() || (toks[i + 1].size() > 1 && toks[i + 1][0] == '-' &&
                                       !a->allow_hyphen_values && !is_number(toks[i + 1])))
            return fail(ErrorKind::MissingValue,
                        "a value is required for '" + display_of(*a) + "' but none was supplied");
          // Steps past the value so that the loop doesn't read it again as a token.
          v = toks[++i];
        }
        if (auto e = add_value(*a, std::move(v))) return e;
        continue;
      }
      if (option_like) {
        // Short options, possibly clustered (-abc, -n5, -n 5).
        for (std::size_t k = 1; k < t.size(); ++k) {
          const ArgDef* a = find_short(c, t[k]);
          if (!a) return fail(ErrorKind::UnknownArgument, "unexpected argument '-" + std::string(1, t[k]) + "' found");
          if (!a->takes_value) {
            if (auto e = add_value(*a, {})) return e;
            continue;
          }
          std::string v;
          // The first option that takes a value claims the rest of the token: in "-vn5", with v a
          // flag, n gets "5".
          if (k + 1 < t.size()) {
            v = t.substr(k + 1);
            // Accepts "-n=5" as "5" by dropping a single equals sign.
            if (!v.empty() && v[0] == '=') v.erase(0, 1);
          } else {
            if (i + 1 >= toks.size() || (toks[i + 1].size() > 1 && toks[i + 1][0] == '-' &&
                                         !a->allow_hyphen_values && !is_number(toks[i + 1])))
              return fail(ErrorKind::MissingValue,
                          "a value is required for '" + display_of(*a) + "' but none was supplied");
            v = toks[++i];
          }
          if (auto e = add_value(*a, std::move(v))) return e;
          // The rest of the token belonged to the value, so no further letters are read from it.
          break;
        }
        continue;
      }
      // A subcommand name or a positional value.
      if (!literal && pos_index == 0 && (has_subcommands(c))) {
        // Tested before the lookup, so a defined subcommand named "help" would not be reached
        // here.
        if (t == "help") return help_subcommand(c, bin, toks.subspan(i + 1));
        if (CommandDef* sub = find_sub(c, t)) {
          m.sub_name_ = sub->name;
          m.sub_ = std::make_shared<Matches>();
          // All remaining tokens belong to the subcommand, including its options. This level is
          // finished only after the subcommand succeeds, so errors further down are reported
          // first.
          if (auto e = level(*sub, bin + " " + sub->name, toks.subspan(i + 1), *m.sub_)) return e;
          return finish(c, bin, m, false);
        }
      }
      if (next_pos) {
        m.entries_[next_pos->id].values.push_back(t);
        m.entries_[next_pos->id].source = Matches::Source::CommandLine;
        // A repeatable positional keeps its slot and so collects the values that follow.
        if (!next_pos->multiple) ++pos_index;
        continue;
      }
      // No slot is left; where subcommands exist, the token is taken for a mistyped one.
      if (has_subcommands(c))
        return fail(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + t + "'");
      return fail(ErrorKind::UnknownArgument, "unexpected argument '" + t + "' found");
    }
    return finish(c, bin, m, toks.empty());
  }

 private:
  static bool seen(const Matches& m, const std::string& id) { return m.entries_.count(id) != 0; }

  std::optional<ParseError> help_subcommand(CommandDef& c, const std::string& bin,
                                            std::span<const std::string> rest) {
    CommandDef* cur = &c;
    std::string path = bin;
    for (const auto& name : rest) {
      // Each command on the path must be materialized before its subcommands are searched. "help a
      // b" ends with the long help of b under the path "bin a b".
      cur->materialize();
      CommandDef* sub = find_sub(*cur, name);
      if (!sub)
        return ParseError{ErrorKind::InvalidSubcommand,
                          error_text(*cur, path, "unrecognized subcommand '" + name + "'")};
      cur = sub;
      path += " " + sub->name;
    }
    return ParseError{ErrorKind::DisplayHelp, render_help(*cur, path, true, env_)};
  }

  // Completes and checks one level once its tokens are read. Fallbacks come first, so that
  // environment values and defaults pass the same value checks as typed ones.
  std::optional<ParseError> finish(CommandDef& c, const std::string& bin, Matches& m, bool no_args) {
    auto fail = [&](ErrorKind k, std::string_view msg) {
      return ParseError{k, error_text(c, bin, msg)};
    };
    // Environment fallbacks and defaults.
    for (const auto& a : c.args) {
      // Gives the order of precedence: command line, then environment, then default.
      if (m.entries_.count(a.id)) continue;
      if (a.env && env_) {
        if (auto v = env_(*a.env)) {
          m.entries_[a.id] = {{*v}, Matches::Source::Env};
          continue;
        }
      }
      if (a.default_value) m.entries_[a.id] = {{*a.default_value}, Matches::Source::Default};
    }
    // Value checks.
    for (const auto& a : c.args) {
      auto it = m.entries_.find(a.id);
      if (it == m.entries_.end()) continue;
      // A flag given on the command line has no values, so it skips these checks.
      for (const auto& v : it->second.values) {
        if (!a.possible_values.empty()) {
          bool ok = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                [&](const PossibleValue& p) { return p.name == v; });
          if (!ok) {
            std::string pv;
            for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
              if (i) pv += ", ";
              pv += a.possible_values[i].name;
            }
            return fail(ErrorKind::InvalidValue, "invalid value '" + v + "' for '" + display_of(a) +
                                                     "'\n  [possible values: " + pv + "]");
          }
        }
        if (a.check) {
          if (auto why = a.check(v))
            return fail(ErrorKind::InvalidValue,
                        "invalid value '" + v + "' for '" + display_of(a) + "': " + *why);
        }
      }
    }
    // Conflicts: either side may declare one; the pair is named in
    // definition order.
    auto explicit_present = [&](const std::string& id) {
      auto it = m.entries_.find(id);
      return it != m.entries_.end() && it->second.source != Matches::Source::Default;
    };
    auto declares_conflict = [](const ArgDef& a, const ArgDef& b) {
      return std::find(a.conflicts.begin(), a.conflicts.end(), b.id) != a.conflicts.end();
    };
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const ArgDef& a = c.args[i];
      if (!explicit_present(a.id)) continue;
      // Starting at i + 1 visits each pair once and never sets an argument against itself; testing
      // both directions finds a conflict declared on either side.
      for (std::size_t j = i + 1; j < c.args.size(); ++j) {
        const ArgDef& b = c.args[j];
        if (!explicit_present(b.id) || (!declares_conflict(a, b) && !declares_conflict(b, a))) continue;
        return fail(ErrorKind::ArgumentConflict,
                    "the argument '" + display_of(a) + "' cannot be used with '" + display_of(b) + "'");
      }
    }
    // Required arguments: plainly required, required unless another is
    // present, or required by one that is present.
    auto find_id = [&](const std::string& id) -> const ArgDef* {
      for (const auto& a : c.args)
        if (a.id == id) return &a;
      return nullptr;
    };
    std::vector<const ArgDef*> needed;
    for (const auto& a : c.args) {
      // Any entry will do here, so a required argument with a default is never missing.
      if (m.entries_.count(a.id)) continue;
      bool unless_met = std::any_of(a.required_unless.begin(), a.required_unless.end(), explicit_present);
      // One explicitly given argument from required_unless is enough to lift the requirement.
      if (a.required || (!a.required_unless.empty() && !unless_met)) needed.push_back(&a);
    }
    for (const auto& a : c.args) {
      if (!explicit_present(a.id)) continue;
      for (const auto& id : a.requires_ids) {
        const ArgDef* r = find_id(id);
        // Skips ids this command doesn't define and arguments already listed, so none is reported
        // twice.
        if (r && !m.entries_.count(r->id) && std::find(needed.begin(), needed.end(), r) == needed.end())
          needed.push_back(r);
      }
    }
    std::string missing;
    for (const auto* a : needed) missing += "\n  " + display_of(*a);
    // A required group needs at least one explicit member. If none is given, the members are
    // joined, as in "<--file <F>|--stdin>".
    for (const auto& g : c.groups) {
      if (!g.required || std::any_of(g.members.begin(), g.members.end(), explicit_present)) continue;
      std::string names;
      for (const auto& id : g.members)
        if (const ArgDef* a = find_id(id)) names += (names.empty() ? "" : "|") + display_of(*a);
      missing += "\n  <" + names + ">";
    }
    // Reported together, so the user sees every missing argument in one message.
    if (!missing.empty())
      return fail(ErrorKind::MissingRequiredArgument,
                  "the following required arguments were not provided:" + missing);
    // level sets sub_name_ before it calls finish, so an empty name means no subcommand was given.
    if (c.subcommand_required && has_subcommands(c) && m.sub_name_.empty()) {
      if (no_args && c.arg_required_else_help)
        return ParseError{ErrorKind::MissingArgumentHelp, render_help(c, bin, true, env_)};
      std::string names;
      for (const auto& s : c.subcommands) names += s.name + ", ";
      names += "help";
      return fail(ErrorKind::MissingSubcommand, "'" + bin + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    return std::nullopt;
  }

  // Only a reference: the lookup passed to the constructor must outlive the parser.
  const EnvLookup& env_;
};

// Expects the program path in args[0], as in argv, and fills in root's lazy definitions along the
// way, hence the mutable reference.
std::expected<Matches, ParseError> parse(CommandDef& root, std::span<const std::string> args,
                                         const EnvLookup& env) {
  std::string bin = root.name;
  if (!args.empty()) {
    std::string_view a0 = args[0];
    // Keeps what follows the last slash: "/usr/bin/tool" becomes "tool". If nothing follows it,
    // root.name stays in use.
    if (auto slash = a0.find_last_of('/'); slash != std::string_view::npos) a0 = a0.substr(slash + 1);
    if (!a0.empty()) bin = std::string(a0);
  }
  Matches m;
  Parser p(env);
  // subspan(1) on an empty span would be undefined, so that case is handled apart.
  auto toks = args.empty() ? std::span<const std::string>() : args.subspan(1);
  if (auto e = p.level(root, bin, toks, m)) return std::unexpected(std::move(*e));
  return m;
}

}  // namespace platform::args
