// load_skill: the definition, whole skills, supporting files and the
// confinement to the skill directory.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcp_test_util.hpp"
#include "tw_agent/tools/load_skill.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtin = tw_agent::builtin;
using nlohmann::json;
using tw_agent::hints::SkillEntry;
using tw_agent::types::ToolResult;

struct SkillTree {
  SkillTree() {
    std::string tmpl = (fs::temp_directory_path() / "tw-load-skill-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~SkillTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path root;
};

// One io_context for the whole program: the blocking pool releases its hold
// on the io_context from a pool thread just after handing the result over.
boost::asio::io_context& shared_io() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

ToolResult run(const json& args, const std::vector<SkillEntry>& skills) {
  return tw_agent_test::run_task(shared_io(), builtin::load_skill(args, skills));
}

std::string text_of(const ToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

SkillEntry skill(std::string name, fs::path skill_md, std::vector<fs::path> files = {}) {
  return SkillEntry{std::move(name), "d", std::move(skill_md), std::move(files)};
}

}  // namespace

TEST(LoadSkill, Definition) {
  auto def = builtin::load_skill_def();
  EXPECT_EQ(def.name, "load_skill");
  EXPECT_EQ(def.description.size(), 298u);
  EXPECT_EQ(def.input_schema.dump(),
            R"({"properties":{"name":{"description":"The skill name as listed in the Available Skills section, or \"skill-name/relative/path\" to load a supporting file.","type":"string"}},"required":["name"],"type":"object"})");
}

TEST(LoadSkill, WholeSkill) {
  SkillTree t;
  auto front = t.write("s/a/SKILL.md", "---\nname: a\n---\nBody");
  auto unclosed = t.write("s/b/SKILL.md", "---\nname: b\nBody");
  auto plain = t.write("s/c/SKILL.md", "Just text");
  auto fill = t.write("s/c/forms/fill.md", "F");
  std::vector<SkillEntry> skills = {skill("a", front), skill("b", unclosed),
                                    skill("c", plain, {fill, t.root / "elsewhere.md"})};
  struct Case {
    std::string name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"a", "Body"},
           {"b", "---\nname: b\nBody"},
           {"c", "Just text\n\n## Supporting Files\n\n- forms/fill.md (load_skill(name: \"c/forms/fill.md\"))\n"},
       }) {
    auto r = run(json{{"name", c.name}}, skills);
    EXPECT_FALSE(r.is_error) << c.name;
    EXPECT_EQ(text_of(r), c.text) << c.name;
  }
  // A skill whose only file lies outside: the heading alone.
  std::vector<SkillEntry> outside = {skill("o", plain, {t.root / "x.md"})};
  EXPECT_EQ(text_of(run(json{{"name", "o"}}, outside)), "Just text\n\n## Supporting Files\n\n");
  EXPECT_EQ(text_of(run(json{{"name", "o/x.md"}}, outside)), "load_skill: skill \"o\" has no supporting files.");
}

TEST(LoadSkill, Errors) {
  SkillTree t;
  auto md = t.write("s/a/SKILL.md", "A");
  std::vector<SkillEntry> two = {skill("a", md), skill("b", t.root / "s/b/SKILL.md")};
  struct Case {
    json args;
    std::vector<SkillEntry> skills;
    std::string text;
  };
  const std::string missing = "load_skill: missing required argument \"name\"";
  for (const Case& c : std::vector<Case>{
           {json::object(), two, missing},
           {json{{"name", 7}}, two, missing},
           {json{{"name", "zz\"\n\x01"}}, two, "load_skill: skill \"zz\\\"\\n\\u{1}\" not found. Available: [\"a\", \"b\"]"},
           {json{{"name", "zz"}}, {}, "load_skill: skill \"zz\" not found. Available: []"},
           {json{{"name", "b"}}, two,
            "load_skill: could not read \"" + (t.root / "s/b/SKILL.md").string() +
                "\": No such file or directory (os error 2)"},
       }) {
    auto r = run(c.args, c.skills);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(text_of(r), c.text) << c.args.dump();
    EXPECT_TRUE(r.call_id.empty());
  }
  EXPECT_EQ(builtin::quoted_form(std::string("a\0b\t\\", 5)), "\"a\\u{0}b\\t\\\\\"");
}

TEST(LoadSkill, SupportingFiles) {
  SkillTree t;
  auto md = t.write("s/forms-skill/SKILL.md", "S");
  auto fill = t.write("s/forms-skill/forms/fill.md", "fill me");
  t.write("secret.txt", "secret");
  fs::create_symlink(t.root / "secret.txt", t.root / "s/forms-skill/leak.md");
  std::vector<SkillEntry> skills = {skill("s", md, {fill, t.root / "s/forms-skill/leak.md"})};

  auto loaded = run(json{{"name", "s/forms\\fill.md"}}, skills);
  EXPECT_FALSE(loaded.is_error);
  EXPECT_EQ(text_of(loaded), "# Loaded: s/forms/fill.md\n\nfill me\n\n---\nFile loaded into context.");

  auto climb = run(json{{"name", "s/../x"}}, skills);
  EXPECT_EQ(text_of(climb),
            "load_skill: file \"../x\" not found in skill \"s\". Available: [\"forms/fill.md\", \"leak.md\"]");

  auto leak = run(json{{"name", "s/leak.md"}}, skills);
  EXPECT_TRUE(leak.is_error);
  EXPECT_EQ(text_of(leak), "load_skill: refusing to load \"s\"/leak.md: resolves outside the skill directory");
}

TEST(LoadSkill, CapOnACharacterBoundary) {
  SkillTree t;
  auto ascii = t.write("a/SKILL.md", std::string(40000, 'x'));
  // Byte 32768 falls inside a three-byte character.
  auto wide = t.write("w/SKILL.md", std::string(32767, 'x') + "\u20ac" + std::string(100, 'y'));
  std::vector<SkillEntry> skills = {skill("a", ascii), skill("w", wide)};
  EXPECT_EQ(text_of(run(json{{"name", "a"}}, skills)), std::string(32768, 'x'));
  EXPECT_EQ(text_of(run(json{{"name", "w"}}, skills)), std::string(32767, 'x'));
}
