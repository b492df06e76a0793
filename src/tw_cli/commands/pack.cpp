/*
 * Parses `tw pack` into a PackCmd and runs it on the local disk, with no relay client involved.
 * run_local picks cmd_validate or cmd_inspect by the variant's alternative. Both check the
 * directory first and leave reading the pack to tw_persona; validate then prints a list of issues
 * and a verdict, inspect prints the text built by inspect_text. Pack text passes through
 * escape_controls on its way to the terminal. Failures are returned as CliError, and the issues go
 * to stderr so that stdout holds just the result.
 */
#include "tw_cli/commands/pack.hpp"

#include <sys/stat.h>

#include <fmt/ranges.h>

#include <cstdio>

#include "platform/utf8.hpp"
#include "tw_cli/commands/families.hpp"
#include "tw_persona/resolve.hpp"
#include "tw_persona/validate.hpp"

namespace tw_cli {

// The names given here must match the ones from_matches compares with: a subcommand added here
// alone would end in its "unrecognized subcommand" error.
void PackCmd::define(args::CommandDef& family) {
  for (auto [name, about] : {std::pair{"validate", "Validate a persona pack directory"},
                             std::pair{"inspect", "Inspect a persona pack: show its metadata and effective configuration"}}) {
    args::CommandDef c;
    c.name = name;
    c.about = about;
    c.arg(args::ArgDef::positional("path", "PATH", "Path to the pack directory").req());
    family.subcommand(std::move(c));
  }
}

std::expected<PackCmd, CliError> PackCmd::from_matches(const args::Matches& family) {
  const args::Matches* m = family.subcommand();
  if (!m) return std::unexpected(CliError::user("error: 'tw pack' requires a subcommand"));
  const std::string& sub = family.subcommand_name();
  // A missing value becomes an empty path, which check_dir later refuses because stat fails on an
  // empty string.
  std::string path = m->value("path").value_or("");
  if (sub == "validate") return PackCmd{Validate{std::move(path)}};
  if (sub == "inspect") return PackCmd{Inspect{std::move(path)}};
  return std::unexpected(CliError::user("error: unrecognized subcommand '" + sub + "'"));
}

namespace commands::pack {
namespace {

namespace persona = tw_persona;

// Flushed at once, so that text sent to stderr and then stdout appears in call order even where
// stdout is buffered. The size is passed along, so NUL bytes do not cut the text short.
void write(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The path as given must exist and be a directory (a link to one counts).
Result check_dir(const std::string& path) {
  struct stat st {};
  // A NUL inside the path would end the C string early, and stat would then test a shorter path
  // than the one given.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return std::unexpected(CliError::user("path does not exist: " + path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(CliError::user("not a directory: " + path));
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// Parts are joined with " + ", so mentions together with all_messages reads "mentions +
// all_messages". With no trigger set the result is empty, which inspect_text takes as the sign to
// leave the line out.
std::string triggers_text(const persona::resolve::ResolvedTriggers& t) {
  std::vector<std::string> parts;
  if (t.mentions) parts.emplace_back("mentions");
  if (!t.keywords.empty()) {
    std::vector<std::string> quoted;
    for (const auto& k : t.keywords) quoted.push_back(platform::utf8::quoted(k));
    parts.push_back("keywords [" + join(quoted, ", ") + "]");
  }
  if (t.all_messages) parts.emplace_back("all_messages");
  return join(parts, " + ");
}

// At most 80 characters shown: longer prompts keep 77 and "...".
std::string prompt_preview(const std::string& prompt) {
  std::string out = prompt;
  // Length and cut are both measured in characters, so a multi-byte character is not split. A
  // prompt of 80 characters stays whole; one of 81 loses its last 4 and gains 3 dots.
  if (platform::utf8::count_chars(prompt) > 80) {
    out = prompt.substr(0, platform::utf8::byte_offset_of_char(prompt, 77)) + "...";
  }
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace

std::string inspect_text(const persona::resolve::ResolvedPack& pack) {
  std::string out;
  // Every value comes from the pack: controls are shown escaped.
  auto line = [&](const std::string& text) {
    // Escaping comes before the line's own newline is added, so that this newline stays a real
    // one.
    out += platform::utf8::escape_controls(text);
    out += '\n';
  };
  line("Pack: " + pack.name + " (" + pack.id + ")");
  line("Version: " + pack.version);
  line("Personas: " + std::to_string(pack.personas.size()));
  line("");
  for (const auto& p : pack.personas) {
    line("  " + p.name);
    line("    Display: " + p.display_name);
    line("    Description: " + p.description);
    // With both set the line reads "provider:model"; with neither there is no line at all.
    if (p.provider && p.model) {
      line("    Model: " + *p.provider + ":" + *p.model);
    } else if (p.model) {
      line("    Model: " + *p.model);
    } else if (p.provider) {
      line("    Provider: " + *p.provider);
    }
    // Settings the persona's runtime never reads are named as ignored.
    const std::string ignored = persona::resolve::runs_builtin_agent(p.runtime) ? " (ignored by tw-agent)" : "";
    // The test is whether a value is present, not whether it is nonzero: a temperature of 0 is
    // still printed.
    if (p.temperature) line("    Temperature: " + persona::resolve::format_decimal(*p.temperature) + ignored);
    if (p.max_context_tokens) line("    Max context tokens: " + std::to_string(*p.max_context_tokens) + ignored);
    if (!p.subscribe.empty()) line("    Subscribe: " + join(p.subscribe, ", "));
    if (auto t = triggers_text(p.triggers); !t.empty()) line("    Triggers: " + t);
    line(std::string("    Thread replies: ") + (p.thread_replies ? "true" : "false"));
    line(std::string("    Broadcast replies: ") + (p.broadcast_replies ? "true" : "false"));
    if (!p.mcp_servers.empty()) line("    MCP servers: " + std::to_string(p.mcp_servers.size()));
    if (!p.skills.empty()) line("    Skills: " + join(p.skills, ", "));
    if (p.avatar) line("    Avatar: " + *p.avatar);
    // The count is of the full prompt, not of the shortened preview after it.
    line("    System prompt: " + std::to_string(platform::utf8::count_chars(p.prompt)) + " chars (" +
         prompt_preview(p.prompt) + ")");
    if (!p.env.empty()) {
      std::vector<std::string> vars;
      for (const auto& [name, value] : p.env) vars.push_back(name + "=" + value);
      line("    Env vars: " + join(vars, ", "));
    }
    line("");
  }
  return out;
}

Result cmd_validate(const std::string& path) {
  if (auto ok = check_dir(path); !ok) return ok;
  const auto report = persona::validate::validate_pack(path);
  std::string issues;
  for (const auto& issue : report.issues) {
    issues += issue.severity == persona::validate::Severity::Error ? "  ERROR: " : "  WARN:  ";
    issues += platform::utf8::escape_controls(issue.message);  // names, keys and paths from the pack
    issues += '\n';
  }
  write(stderr, issues);
  // Decided after the issues are written, so the user sees the reasons before the failure.
  // Warnings alone still succeed and just change the verdict's wording.
  if (report.has_errors()) return std::unexpected(CliError::user("Validation failed."));
  write(stdout, report.has_warnings() ? "Valid (with warnings).\n" : "Valid.\n");
  return {};
}

Result cmd_inspect(const std::string& path) {
  if (auto ok = check_dir(path); !ok) return ok;
  auto pack = persona::resolve::resolve_pack(path);
  if (!pack) {
    // A file that is not UTF-8 is the author's to save again, not a fault of this program.
    std::string text = "failed to resolve pack: " + pack.error().message();
    if (pack.error().kind() == persona::pack::PackError::Kind::NotUtf8) return std::unexpected(CliError::user(std::move(text)));
    return std::unexpected(CliError::other(std::move(text)));
  }
  write(stdout, inspect_text(*pack));
  return {};
}

// std::get relies on Inspect being the one alternative left; a third alternative in PackCmd would
// compile here and throw at run time.
Result run_local(PackCmd cmd) {
  if (auto* v = std::get_if<PackCmd::Validate>(&cmd.cmd)) return cmd_validate(v->path);
  return cmd_inspect(std::get<PackCmd::Inspect>(cmd.cmd).path);
}

}  // namespace commands::pack
}  // namespace tw_cli
