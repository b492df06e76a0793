// load_skill: the definition, whole skills, supporting files and the
// confinement to the skill directory.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "mcp_test_util.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/tools/load_skill.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtin = tw_agent::builtin;
using nlohmann::json;
using tw_agent::hints::SkillEntry;
using tw_agent::types::ToolResult;

// Gives a test a scratch directory of its own and removes it with everything inside when the
// test's scope ends. Paths handed out by write() are therefore dangling once the tree is
// destroyed.
struct SkillTree {
  SkillTree() {
    std::string tmpl = (fs::temp_directory_path() / "tw-load-skill-XXXXXX").string();
    // mkdtemp replaces the trailing X's in the buffer it is given, so the template has to be a
    // mutable string and not a literal.
    root = ::mkdtemp(tmpl.data());
  }
  ~SkillTree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. Symlinks
    // are removed as links, without following them to their targets.
    fs::remove_all(root, ec);
  }
  // rel must be a relative path: an absolute one would replace root in the join and write outside
  // the tree.
  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\r\n" and lone "\r" exactly as given, which the line-ending cases depend
    // on. The temporary stream closes at the end of the statement, so the content is on disk
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path root;
};

// One io_context for the whole program: the blocking pool releases its hold
// on the io_context from a pool thread just after handing the result over.
boost::asio::io_context& shared_io() {
  // Allocated once and never deleted, so no static destructor can tear the io_context down while a
  // pool thread still holds it.
  static auto* io = new boost::asio::io_context;
  return *io;
}

ToolResult run(const json& args, const std::vector<SkillEntry>& skills) {
  return tw_agent_test::run_task(shared_io(), builtin::load_skill(args, skills));
}

// Looks at the first content block only; a result without content reads as an empty string.
std::string text_of(const ToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// Builds the entry from paths alone and touches no disk, so a test may name a SKILL.md or
// supporting file that does not exist.
SkillEntry skill(std::string name, fs::path skill_md, std::vector<fs::path> files = {}) {
  return SkillEntry{std::move(name), "d", std::move(skill_md), std::move(files), false};
}

}  // namespace

TEST(LoadSkill, Definition) {
  auto def = builtin::load_skill_def();
  EXPECT_EQ(def.name, "load_skill");
  EXPECT_EQ(def.description.size(), 298u);
  // The exact dump is stable because nlohmann::json keeps object keys sorted: "properties",
  // "required", "type".
  EXPECT_EQ(def.input_schema.dump(),
            R"({"properties":{"name":{"description":"The skill name as listed in the Available Skills section, or \"skill-name/relative/path\" to load a supporting file.","type":"string"}},"required":["name"],"type":"object"})");
}

TEST(LoadSkill, WholeSkill) {
  SkillTree t;
  auto front = t.write("s/a/SKILL.md", "---\nname: a\n---\nBody");
  auto unclosed = t.write("s/b/SKILL.md", "---\nname: b\nBody");
  auto plain = t.write("s/c/SKILL.md", "Just text");
  auto fill = t.write("s/c/forms/fill.md", "F");
  // The directory of SKILL.md decides what belongs to a skill. For "c" that is s/c, so fill is
  // listed as forms/fill.md, while elsewhere.md, one level above s, is dropped from the expected
  // list.
  std::vector<SkillEntry> skills = {skill("a", front), skill("b", unclosed),
                                    skill("c", plain, {fill, t.root / "elsewhere.md"})};
  struct Case {
    std::string name;
    std::string text;
  };
  // Closed front matter is stripped ("a"), but front matter without a closing line counts as body
  // and is kept whole ("b").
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
  // Files outside the directory do not count as supporting files either, so the answer is "has no
  // supporting files" and not a list that leaves x.md out.
  EXPECT_EQ(text_of(run(json{{"name", "o/x.md"}}, outside)), "load_skill: skill \"o\" has no supporting files.");
}

TEST(LoadSkill, Errors) {
  SkillTree t;
  auto md = t.write("s/a/SKILL.md", "A");
  // s/b/SKILL.md is never written, which makes "b" a skill that is found by name but fails on
  // reading.
  std::vector<SkillEntry> two = {skill("a", md), skill("b", t.root / "s/b/SKILL.md")};
  struct Case {
    json args;
    std::vector<SkillEntry> skills;
    std::string text;
  };
  const std::string missing = "load_skill: missing required argument \"name\"";
  // A name of the wrong type gets the same message as an absent one. An unknown name is echoed in
  // quoted form, with the quote, newline and control byte escaped, so it cannot break up the
  // message.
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
  // The explicit length 5 is needed because the literal holds a NUL after "a"; without it the
  // string would end there.
  EXPECT_EQ(builtin::quoted_form(std::string("a\0b\t\\", 5)), "\"a\\u{0}b\\t\\\\\"");
}

// The skill is called "s" but lives in forms-skill, so the checks also show that the directory
// comes from the SKILL.md path and not from the skill's name.
TEST(LoadSkill, SupportingFiles) {
  SkillTree t;
  auto md = t.write("s/forms-skill/SKILL.md", "S");
  auto fill = t.write("s/forms-skill/forms/fill.md", "fill me");
  t.write("secret.txt", "secret");
  // leak.md lies inside the skill directory by its path but resolves to secret.txt at the root. It
  // is therefore listed like any other file, and refused only when it is loaded.
  fs::create_symlink(t.root / "secret.txt", t.root / "s/forms-skill/leak.md");
  std::vector<SkillEntry> skills = {skill("s", md, {fill, t.root / "s/forms-skill/leak.md"})};

  // The part before the first slash picks the skill and the rest picks the file; the backslash is
  // matched and reported as a forward slash.
  auto loaded = run(json{{"name", "s/forms\\fill.md"}}, skills);
  EXPECT_FALSE(loaded.is_error);
  EXPECT_EQ(text_of(loaded), "# Loaded: s/forms/fill.md\n\nfill me\n\n---\nFile loaded into context.");

  // "../x" is compared with the listed relative paths and matches none, so it ends as an ordinary
  // "not found".
  auto climb = run(json{{"name", "s/../x"}}, skills);
  EXPECT_EQ(text_of(climb),
            "load_skill: file \"../x\" not found in skill \"s\". Available: [\"forms/fill.md\", \"leak.md\"]");

  auto leak = run(json{{"name", "s/leak.md"}}, skills);
  EXPECT_TRUE(leak.is_error);
  EXPECT_EQ(text_of(leak), "load_skill: refusing to load \"s\"/leak.md: resolves outside the skill directory");
}

// A text over the bound is cut on a character boundary and says so.
TEST(LoadSkill, CapOnACharacterBoundary) {
  SkillTree t;
  auto ascii = t.write("a/SKILL.md", std::string(40000, 'x'));
  // The cut falls inside a run of three-byte characters.
  auto wide = t.write("w/SKILL.md", std::string(1, 'x') + [] {
    // With the leading "x" the file has 1 + 13000 * 3 = 39001 bytes, and characters start at
    // offsets 1, 4, 7 and so on.
    std::string s;
    for (int i = 0; i < 13000; ++i) s += "\u20ac";
    return s;
  }());
  std::vector<SkillEntry> skills = {skill("a", ascii), skill("w", wide)};
  for (const char* name : {"a", "w"}) {
    SCOPED_TRACE(name);
    const std::string text = text_of(run(json{{"name", name}}, skills));
    EXPECT_LE(text.size(), builtin::kMaxSkillTextBytes);
    // The mark counts towards the bound, and the result may fall at most 63 bytes short of it, so
    // cutting far too early fails as well.
    EXPECT_GT(text.size(), builtin::kMaxSkillTextBytes - 64);
    EXPECT_TRUE(platform::utf8::is_valid(text));
    const auto mark = text.rfind("\n\n[cut here: ");
    // Has to be fatal: the substr below throws when given npos.
    ASSERT_NE(mark, std::string::npos) << text.substr(text.size() - 80);
    // These files have no front matter, so the offset of the mark is the number of bytes shown and
    // the file size is the total.
    EXPECT_EQ(text.substr(mark), fmt::format("\n\n[cut here: {} of {} bytes shown]", mark, fs::file_size(name == std::string("a") ? ascii : wide)));
  }
}

// SKILL.md is read as its author meant it, whatever the editor saved; a body
// with nothing in it still says something.
TEST(LoadSkill, BodiesAsWritten) {
  SkillTree t;
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // Both CRLF and lone CR come out as LF, and a byte order mark must not hide the opening "---". A
  // body of blanks and an empty file give the same placeholder, and neither is an error.
  const std::vector<Case> cases = {
      {"lf", "---\nname: lf\n---\nStep one\nStep two\n", "Step one\nStep two\n"},
      {"crlf", "---\r\nname: crlf\r\n---\r\nStep one\r\nStep two\r\n", "Step one\nStep two\n"},
      {"cr", "---\rname: cr\r---\rStep one\rStep two\r", "Step one\nStep two\n"},
      {"bom", "\xEF\xBB\xBF---\nname: bom\n---\nStep one\n", "Step one\n"},
      {"blank", "---\nname: blank\n---\n\n  \n\t\n", "(This skill's SKILL.md holds no instructions.)"},
      {"empty", "", "(This skill's SKILL.md holds no instructions.)"},
  };
  std::vector<SkillEntry> skills;
  for (const auto& c : cases) skills.push_back(skill(c.name, t.write(std::string(c.name) + "/SKILL.md", c.file)));
  for (const auto& c : cases) {
    auto r = run(json{{"name", c.name}}, skills);
    EXPECT_FALSE(r.is_error) << c.name;
    EXPECT_EQ(text_of(r), c.text) << c.name;
  }
}

// A long SKILL.md is cut with a mark before its list of files, which stays
// whole; a list of thousands of files is itself bounded and says how many
// it leaves out, and so is every error that names files or skills.
TEST(LoadSkill, LongSkillsAndManyFilesStayWithinTheBound) {
  SkillTree t;
  // The body alone is 52 * 1024 = 53248 bytes, over the bound, so room for the file list has to
  // come out of the body.
  auto md = t.write("big/SKILL.md", "---\nname: big\n---\n" + std::string(52 * 1024, 'b'));
  auto ref = t.write("big/references/guide.md", "guide");
  auto long_one = skill("big", md, {ref});
  const std::string text = text_of(run(json{{"name", "big"}}, {long_one}));
  EXPECT_LE(text.size(), builtin::kMaxSkillTextBytes);
  EXPECT_NE(text.find("b\n\n[cut here: "), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "bytes shown]\n\n## Supporting Files\n\n- references/guide.md (load_skill(name: \"big/references/guide.md\"))\n"))
      << text.substr(text.size() - 200);

  std::vector<fs::path> files;
  // These files are never created; the listing works from the paths. One line takes 65 bytes, so
  // all 4000 would need 260000 bytes.
  for (int i = 0; i < 4000; ++i) files.push_back(t.root / fmt::format("many/docs/file-{:04}.md", i));
  std::vector<SkillEntry> skills = {skill("many", t.write("many/SKILL.md", "Many"), files)};
  // The extra skills share one SKILL.md, since only their number and names matter here.
  for (int i = 0; i < 2000; ++i) skills.push_back(skill(fmt::format("other-{:04}", i), md));
  // Marks other-1999, which has no files and an overlong body; the closing note must appear even
  // so.
  skills.back().files_cut = true;

  const std::string listing = text_of(run(json{{"name", "many"}}, skills));
  EXPECT_LE(listing.size(), builtin::kMaxSkillTextBytes);
  EXPECT_TRUE(listing.starts_with("Many\n\n## Supporting Files\n\n- docs/file-0000.md")) << listing.substr(0, 100);
  EXPECT_TRUE(listing.ends_with(" more files\n")) << listing.substr(listing.size() - 100);
  const std::string stopped = text_of(run(json{{"name", "other-1999"}}, skills));
  EXPECT_TRUE(stopped.ends_with("the listing stopped after 10000 entries of the skill's folder; there may be more files\n"))
      << stopped.substr(stopped.size() - 200);

  struct Case {
    std::string name;
    std::string starts;
    std::string ends;
  };
  // Errors name the first 50 entries: 4000 files leave 3950, and 2001 skills ("many" plus 2000
  // others) leave 1951. The 100000-byte name overflows the message by itself, so the message gets
  // the cut mark.
  const std::vector<Case> errors = {
      {"many/docs/missing.md", "load_skill: file \"docs/missing.md\" not found in skill \"many\". Available: [\"docs/file-0000.md\", ",
       "] and 3950 more"},
      {"nobody", "load_skill: skill \"nobody\" not found. Available: [\"many\", \"other-0000\", ", "] and 1951 more"},
      {std::string(100000, 'n'), "load_skill: skill \"nnn", " bytes shown]"},
  };
  for (const auto& c : errors) {
    auto r = run(json{{"name", c.name}}, skills);
    EXPECT_TRUE(r.is_error);
    const std::string e = text_of(r);
    EXPECT_LE(e.size(), builtin::kMaxSkillTextBytes);
    EXPECT_TRUE(e.starts_with(c.starts)) << e.substr(0, 200);
    // The size check keeps the subtraction from wrapping around for messages under 200 bytes,
    // which would make substr throw.
    EXPECT_TRUE(e.ends_with(c.ends)) << e.substr(e.size() > 200 ? e.size() - 200 : 0);
  }
}
