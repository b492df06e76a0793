// The validation report and the resolution of whole packs.
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "tw_persona/resolve.hpp"
#include "tw_persona/validate.hpp"

namespace {

using nlohmann::json;
using namespace tw_persona;
using tw_persona_test::PackDir;
using tw_persona_test::persona_md;
namespace fs = std::filesystem;
using validate::Severity;
using validate::ValidationIssue;

ValidationIssue error(std::string m) { return {Severity::Error, std::move(m)}; }
ValidationIssue warning(std::string m) { return {Severity::Warning, std::move(m)}; }

// Unknown keys are only warnings, while a value of the wrong shape is an error. Each manifest is
// completed by the fixture with one valid persona, so no other issue can appear.
TEST(ValidatePack, ManifestKeysAndTriggerShape) {
  struct Case {
    json manifest;
    std::vector<ValidationIssue> issues;
  };
  // Issues come in byte order of the keys, where capitals sort before small letters: "Alpha"
  // precedes "zeta" although it was written second. The key respond_to is accepted in place of
  // triggers, but its issues are reported under "defaults.triggers".
  const Case cases[] = {
      {json{{"$schema", "x"}, {"repository", "r"}}, {}},
      {json{{"zeta", 1}, {"Alpha", 2}},
       {warning("plugin.json unknown key \"Alpha\""), warning("plugin.json unknown key \"zeta\"")}},
      {json{{"defaults", {{"respond_to", {{"mentions", true}, {"regex", "x"}}}, {"colour", "red"}}}},
       {warning("plugin.json defaults: unknown key \"colour\""),
        warning("plugin.json defaults.triggers: unknown key \"regex\"")}},
      {json{{"defaults", {{"triggers", nullptr}}}}, {error("defaults.triggers: expected object, got null")}},
  };
  for (const auto& c : cases) {
    PackDir pack;
    pack.personas({"a"}, c.manifest);
    auto report = validate::validate_pack(pack.root());
    // Compares the whole list, so an extra issue or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(report.issues, c.issues) << c.manifest;
  }
}

TEST(ValidatePack, PersonaNames) {
  // 60 + 1 + 9 = 70 characters: too long and, because of the space, also outside the allowed set.
  const std::string long_spaced = std::string(60, 'a') + " " + std::string(9, 'b');
  const std::string long_name = std::string(65, 'c');
  PackDir pack;
  // The file names differ from the persona names on purpose of the check: names are taken from the
  // frontmatter, so 1.md and 2.md can clash.
  pack.manifest({{"personas", {"p/1.md", "p/2.md", "p/3.md", "p/4.md"}}});
  pack.write("p/1.md", persona_md(long_name));
  pack.write("p/2.md", persona_md(long_name));
  pack.write("p/3.md", persona_md("'" + long_spaced + "'"));
  pack.write("p/4.md", persona_md("ok_name-2"));
  auto report = validate::validate_pack(pack.root());
  // Validation gathers every issue instead of stopping at the first. The second file is reported
  // as a duplicate and then for its length, the third for its length and then for its characters,
  // and the fourth adds nothing.
  const std::vector<ValidationIssue> expected{
      error("persona name \"" + long_name + "\" exceeds 64 characters (got 65)"),
      error("duplicate persona name \"" + long_name + "\""),
      error("persona name \"" + long_name + "\" exceeds 64 characters (got 65)"),
      error("persona name \"" + long_spaced + "\" exceeds 64 characters (got 70)"),
      error("persona name \"" + long_spaced + "\" contains invalid characters (allowed: [a-zA-Z0-9_-])"),
  };
  EXPECT_EQ(report.issues, expected);
  EXPECT_TRUE(report.has_errors());

  PackDir empty;
  empty.personas({});
  EXPECT_EQ(validate::validate_pack(empty.root()).issues, std::vector{error("pack contains zero personas")});

  // A pack that cannot be loaded still yields a report, with the load failure as its single issue,
  // so callers need no separate error path.
  auto missing = validate::validate_pack(empty.root() / "nope");
  ASSERT_EQ(missing.issues.size(), 1u);
  EXPECT_EQ(missing.issues[0].message,
            "pack failed to load: failed to read " + (empty.root() / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(validate::ValidationReport{}.has_errors());
}

TEST(ValidatePack, SkillNames) {
  PackDir pack;
  pack.personas({"a"});
  // "search/" and "search" name the same directory, which must give one warning and not two. The
  // absolute, climbing and missing entries add no issue.
  pack.write("personas/a.md", persona_md("a", "skills: [search/, search, /etc, ../.., '..', notthere]\n"));
  pack.write("skills/search/SKILL.md", "---\nname: finder\n---\nFinds.\n");
  // This file has no header; the next ones have no name, a matching name and a number for a name.
  // None of them may raise an issue, so only a text name that differs counts.
  pack.write("skills/plain/SKILL.md", "no header here\n");
  pack.write("skills/nameless/SKILL.md", "---\ndescription: x\n---\n");
  pack.write("skills/same/SKILL.md", "---\nname: same\n---\n");
  pack.write("skills/numbered/SKILL.md", "---\nname: 5\n---\n");
  // A FIFO without a writer would block a plain open, so the test would hang if this were read
  // like a regular file.
  pack.fifo("skills/fifo/SKILL.md");
  // Never read: the pack root and a directory outside it.
  pack.write("SKILL.md", "---\nname: root\n---\n");
  // Both stray files carry names that match no directory here. Reading either, through "..",
  // "../.." or the escaping link, would risk an extra warning and break the exact comparison
  // below.
  PackDir::write_at(pack.outside() / "SKILL.md", "---\nname: outside\n---\n");
  pack.link("skills/escape", pack.outside());

  auto report = validate::validate_pack(pack.root());
  EXPECT_EQ(report.issues,
            std::vector{warning("skill skills/search: name \"finder\" differs from directory name \"search\"")});
  EXPECT_FALSE(report.has_errors());
  EXPECT_TRUE(report.has_warnings());
}

TEST(ValidatePack, CrlfFilesReadAsLf) {
  // Names come last, so each frontmatter ends in the CR of its line.
  PackDir pack;
  pack.personas({"a"});
  // If the CR stayed in the value, the name would be "a" plus CR and break the character rule. In
  // the same way the skill name "search" would no longer equal its directory.
  pack.write("personas/a.md",
             "---\r\ndisplay_name: Shown\r\ndescription: Persona\r\nskills: [search]\r\nname: a\r\n---\r\nHi.\r\n");
  pack.write("skills/search/SKILL.md", "---\r\ndescription: Finds.\r\nname: search\r\n---\r\nFinds.\r\n");
  pack.write("skills/quoted/SKILL.md", "---\r\nname: 'quoted'\r\n---\r\n");
  auto report = validate::validate_pack(pack.root());
  EXPECT_EQ(report.issues, std::vector<ValidationIssue>{});
}

// Builds the loaded pack in memory, so odd models and runtimes reach the resolver without passing
// through files or the persona parser.
TEST(ResolvePack, ModelProviderAndEnvironment) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> runtime;
    std::optional<double> temperature;
    std::optional<std::string> provider_out, model_out;
    resolve::Pairs env;
  };
  // The model splits at the first colon: "a:b:c" gives provider "a" and model "b:c". An empty
  // provider is left unset in the result, yet ":x" still exports GOOSE_PROVIDER as an empty
  // string. A blank model resolves to nothing but is exported unchanged. The runtime must match
  // "tw-agent" exactly; another case or a leading space falls back to the GOOSE names, as does no
  // runtime.
  const Case cases[] = {
      {"anthropic:claude-x", "tw-agent", std::nullopt, "anthropic", "claude-x",
       {{"TW_AGENT_MODEL", "claude-x"}, {"TW_AGENT_PROVIDER", "anthropic"}}},
      {"anthropic:claude-x", "goose", std::nullopt, "anthropic", "claude-x",
       {{"GOOSE_PROVIDER", "anthropic"}, {"GOOSE_MODEL", "claude-x"}}},
      {"a:b:c", std::nullopt, std::nullopt, "a", "b:c", {{"GOOSE_PROVIDER", "a"}, {"GOOSE_MODEL", "b:c"}}},
      {"x:", std::nullopt, std::nullopt, "x", "", {{"GOOSE_PROVIDER", "x"}, {"GOOSE_MODEL", ""}}},
      {":x", std::nullopt, std::nullopt, std::nullopt, "x", {{"GOOSE_PROVIDER", ""}, {"GOOSE_MODEL", "x"}}},
      {"   ", "tw-agent", std::nullopt, std::nullopt, std::nullopt, {{"TW_AGENT_MODEL", "   "}}},
      {"m", "TW-agent", std::nullopt, std::nullopt, "m", {{"GOOSE_MODEL", "m"}}},
      {"m", " tw-agent", std::nullopt, std::nullopt, "m", {{"GOOSE_MODEL", "m"}}},
      // The built-in agent has no temperature: none is named for it.
      {std::nullopt, "tw-agent", 0.5, std::nullopt, std::nullopt, {}},
      {"m", "tw-agent", 1.0, std::nullopt, "m", {{"TW_AGENT_MODEL", "m"}}},
      {"m", "goose", 1.0, std::nullopt, "m", {{"GOOSE_MODEL", "m"}, {"GOOSE_TEMPERATURE", "1"}}},
      {"m", "TW-agent", 0.5, std::nullopt, "m", {{"GOOSE_MODEL", "m"}, {"GOOSE_TEMPERATURE", "0.5"}}},
  };
  for (const auto& c : cases) {
    pack::LoadedPack loaded;
    // The version belongs to the pack; the check at the end of the loop expects it copied to the
    // persona.
    loaded.manifest.version = "2";
    pack::LoadedPersona p;
    p.name = "a";
    p.model = c.model;
    p.runtime = c.runtime;
    p.temperature = c.temperature;
    loaded.personas.push_back(p);
    auto r = resolve::resolve_loaded_pack(loaded);
    ASSERT_TRUE(r) << r.error().message();
    const auto& out = r->personas.at(0);
    const std::string label = c.model.value_or("-") + " / " + c.runtime.value_or("-");
    EXPECT_EQ(out.provider, c.provider_out) << label;
    EXPECT_EQ(out.model, c.model_out) << label;
    EXPECT_EQ(out.env, c.env) << label;
    EXPECT_EQ(out.version, "2");
  }

  // Numbers are written as plain decimals without an exponent, however large or small, and a whole
  // number has no point: 1.0 became "1" in the table above.
  EXPECT_EQ(resolve::format_decimal(0.7), "0.7");
  EXPECT_EQ(resolve::format_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(resolve::format_decimal(1e-7), "0.0000001");
}

// Follows one pack from disk to its resolved form, with a persona and a pack-wide MCP file that
// both define the server "shared".
TEST(ResolvePack, WholePack) {
  PackDir pack;
  pack.manifest({{"personas", {"p/a.md"}},
                 {"description", "Demo"},
                 {"defaults", {{"max_context_tokens", 9000}}}});
  pack.write("p/a.md", persona_md("a",
                                  "hooks: {}\nmcp_servers:\n  - {name: shared, command: mine, args: [x]}\n"
                                  "  - {name: extra, command: e, env: {Z: '1', A: '2'}}\n"));
  // "shared" loses to the persona's own server of that name, command and args together. In "zz"
  // the number 1 in args and the numeric env value are dropped because they are not strings. "web"
  // has no command and is left out.
  pack.write(".mcp.json", R"({"mcpServers":{"shared":{"command":"theirs"},"zz":{"command":"z","args":["a",1],
      "env":{"k":"v","n":1}},"web":{"url":"https://x"}}})");
  pack.write("instructions.md", "  \n Be brief. \n");
  auto r = resolve::resolve_pack(pack.root());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->description, "Demo");
  const auto& a = r->personas.at(0);
  EXPECT_EQ(a.instructions, "Be brief.");
  // The persona's empty hooks map counts as no hooks at all.
  EXPECT_FALSE(a.hooks);
  // Nothing in the pack sets triggers, so these are the defaults.
  EXPECT_EQ(a.triggers, (resolve::ResolvedTriggers{true, {}, false}));
  // No model and no temperature are set, so the context limit from the defaults is the only
  // variable.
  EXPECT_EQ(a.env, (resolve::Pairs{{"GOOSE_CONTEXT_LIMIT", "9000"}}));
  // Servers are merged from both sources and come out ordered by name. The env pairs are ordered
  // by key, so A precedes Z although the persona lists Z first.
  const std::vector<resolve::ResolvedMcpServer> servers{
      {"extra", "e", {}, {{"A", "2"}, {"Z", "1"}}},
      {"shared", "mine", {"x"}, {}},
      {"zz", "z", {"a"}, {{"k", "v"}}},
  };
  EXPECT_EQ(a.mcp_servers, servers);

  // Trimming leaves nothing of this text, and the result is then unset rather than an empty
  // string.
  pack.write("instructions.md", " \t\n");
  auto blank = resolve::resolve_pack(pack.root());
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->personas.at(0).instructions);
}

// Unlike validation, resolving stops at the first problem and returns it as the error.
TEST(ResolvePack, Refusals) {
  const std::string letters65(65, 'x');
  // 65 characters with the space, so it breaks both rules. The message expected is the one about
  // characters, so here that rule is tested before length, the reverse of the validation report's
  // order.
  const std::string spaced65 = std::string(64, 'x') + " ";
  struct Case {
    std::vector<std::string> names;
    std::string message;  // "{}" stands for the path of the last persona file
  };
  const Case cases[] = {
      {{}, "failed to parse manifest: pack contains zero personas"},
      {{"a", "b", "a"}, "invalid file {}: duplicate persona name \"a\""},
      {{letters65}, "invalid file {}: persona name \"" + letters65 + "\" exceeds 64 characters (got 65)"},
      {{"'" + spaced65 + "'"},
       "invalid file {}: persona name \"" + spaced65 + "\" contains invalid characters (allowed: [a-zA-Z0-9_-])"},
  };
  for (const auto& c : cases) {
    PackDir pack;
    json list = json::array();
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Files are numbered rather than named after the persona, so equal names get separate files.
      // For a, b, a the error points to p/2.md, the second use of the name.
      pack.write("p/" + std::to_string(i) + ".md", persona_md(c.names[i]));
      list.push_back("p/" + std::to_string(i) + ".md");
    }
    pack.manifest({{"personas", list}});
    auto r = resolve::resolve_pack(pack.root());
    ASSERT_FALSE(r) << c.message;
    std::string expected = c.message;
    // The case without names has no "{}" in its message, so the size minus one is never computed
    // for zero, where it would wrap around.
    if (auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, (pack.root() / ("p/" + std::to_string(c.names.size() - 1) + ".md")).string());
    EXPECT_EQ(r.error().message(), expected);
  }
}

}  // namespace
