// Loading packs from real directories: what is read, and the path and size
// rules that keep every read inside the pack and bounded.
#include <gtest/gtest.h>

#include <functional>

#include "pack_fixture.hpp"
#include "tw_persona/pack.hpp"

namespace {

using nlohmann::json;
using namespace tw_persona;
using tw_persona_test::PackDir;
using tw_persona_test::persona_md;
namespace fs = std::filesystem;

// One full pack, one bare pack and one with renamed files. Together they fix which parts are
// optional, which defaults apply and which paths the manifest may override.
TEST(LoadPack, ReadsEveryPart) {
  PackDir pack;
  // The two persona entries spell the same file differently. The fixture fills in id, name and
  // version, which is where the id "demo" below comes from.
  pack.manifest({{"description", "A pack"},
                 {"personas", {"personas/a.md", "./personas//a.md"}},
                 {"defaults", {{"model", "anthropic:claude-x"}, {"temperature", 0.2}, {"subscribe", {"general"}}}},
                 {"hooks_config", "hooks.json"}});
  pack.write("personas/a.md",
             persona_md("a", "model: openai:gpt\nskills: [search]\nhooks: {on_stop: bye}\n"
                             "mcp_servers:\n  - {name: fs, command: mcp-fs}\n"));
  // Instructions saved by Notepad read as written: no mark, line feeds.
  pack.write("instructions.md", "\xEF\xBB\xBF  Be kind.\r\n");
  // The manifest names no MCP file, so this one is found by its default name. Its value is an
  // array, and loading keeps it as parsed without asking for an object.
  pack.write(".mcp.json", "[1, 2]");
  fs::create_directories(pack.root() / "skills");

  auto loaded = pack::load_pack(pack.root());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->manifest.id, "demo");
  EXPECT_EQ(loaded->manifest.description, "A pack");
  EXPECT_EQ(loaded->manifest.defaults,
            (json{{"model", "anthropic:claude-x"}, {"temperature", 0.2}, {"subscribe", {"general"}}}));
  // Listed twice, loaded twice, each from its canonical path.
  ASSERT_EQ(loaded->personas.size(), 2u);
  // The second entry, listed as ./personas//a.md, is the one examined: its path must come out
  // without the dot and the doubled slash.
  const auto& a = loaded->personas[1];
  EXPECT_EQ(a.path, pack.root() / "personas/a.md");
  EXPECT_EQ(a.name, "a");
  // The persona sets its own model, which beats the pack default of anthropic:claude-x. It sets no
  // temperature or subscribe, so 0.2 and "general" come down from the defaults.
  EXPECT_EQ(a.model, "openai:gpt");
  EXPECT_EQ(a.temperature, 0.2);
  EXPECT_EQ(a.subscribe, std::vector<std::string>{"general"});
  // Neither the manifest nor the persona mentions thread replies, so true is the built-in value.
  EXPECT_TRUE(a.thread_replies);
  // The second of the three hooks is on_stop. The other two stay unset rather than becoming empty
  // strings.
  EXPECT_EQ(a.hooks, (merge::HooksData{std::nullopt, "bye", std::nullopt}));
  // The persona gives only a name and a command; args and env are filled in as empty, so later
  // code finds both keys present.
  EXPECT_EQ(a.mcp_servers, (std::vector<json>{{{"name", "fs"}, {"command", "mcp-fs"}, {"args", json::array()},
                                               {"env", json::object()}}}));
  EXPECT_EQ(a.prompt, "Prompt.");
  // Loading drops the byte-order mark and turns CR LF into LF, but keeps the leading spaces.
  // Trimming belongs to the resolve step.
  EXPECT_EQ(loaded->instructions, "  Be kind.\n");
  EXPECT_EQ(loaded->mcp_json, json::parse("[1,2]"));
  EXPECT_EQ(loaded->skills_dir, pack.root() / "skills");

  // Without the optional files; a regular file named "skills" is no skills directory.
  PackDir plain;
  // Writes an empty persona list. Loading accepts it; only validating and resolving treat zero
  // personas as an error.
  plain.personas({});
  plain.write("skills", "not a directory");
  auto bare = pack::load_pack(plain.root());
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(bare->personas.empty());
  EXPECT_FALSE(bare->instructions);
  EXPECT_FALSE(bare->mcp_json);
  EXPECT_FALSE(bare->skills_dir);
  EXPECT_FALSE(bare->manifest.defaults);

  // Named files replace the default ones.
  PackDir named;
  named.manifest({{"pack_instructions", "docs/guide.md"}, {"mcp_config", "conf/servers.json"}});
  // Sits at the default place and must be ignored, since the manifest names another file for the
  // instructions.
  named.write("instructions.md", "unused");
  named.write("docs/guide.md", "Guide");
  named.write("conf/servers.json", R"({"mcpServers":{}})");
  auto with_names = pack::load_pack(named.root());
  ASSERT_TRUE(with_names) << with_names.error().message();
  EXPECT_EQ(with_names->instructions, "Guide");
  EXPECT_EQ(with_names->mcp_json, json::parse(R"({"mcpServers":{}})"));
}

// Each case changes a valid one-persona pack and names the expected text.
TEST(LoadPack, Failures) {
  // The message is a function because each case runs in a new temporary directory, so the paths in
  // the expected text are known only once that pack exists.
  struct Case {
    std::string what;
    std::function<void(const PackDir&)> change;
    std::function<std::string(const PackDir&)> message;
  };
  // Never created, so the check after the loop sees the system's own error for a missing root.
  const fs::path nowhere = fs::temp_directory_path() / "tw-persona-no-such-pack";
  auto root = [](const PackDir& p, const std::string& rel) { return (p.root() / rel).string(); };
  // The messages differ by kind: a bad spelling is quoted as the manifest gives it, a link that
  // leaves the pack is reported by its canonical target, and a bad file by its path under the
  // root. Climbing is judged on the text alone, so personas/../personas/a.md is refused although
  // it leads back to an existing file inside the pack.
  const Case cases[] = {
      {"no manifest", [](const PackDir& p) { fs::remove_all(p.root() / ".plugin"); },
       [&](const PackDir& p) { return "manifest not found at " + root(p, ".plugin/plugin.json"); }},
      {"manifest without id", [](const PackDir& p) { p.write(".plugin/plugin.json", R"({"name":"n","version":"1"})"); },
       [](const PackDir&) { return std::string("failed to parse manifest: missing required field: id"); }},
      {"absolute persona", [](const PackDir& p) { p.manifest({{"personas", {"/etc/passwd"}}}); },
       [](const PackDir&) { return std::string("path traversal rejected: /etc/passwd"); }},
      {"climbing persona that comes back",
       [](const PackDir& p) { p.manifest({{"personas", {"personas/../personas/a.md"}}}); },
       [](const PackDir&) { return std::string("path traversal rejected: personas/../personas/a.md"); }},
      {"missing persona", [](const PackDir& p) { p.manifest({{"personas", {"personas/b.md"}}}); },
       [&](const PackDir& p) { return "persona file not found: " + root(p, "personas/b.md"); }},
      {"persona linked out",
       [](const PackDir& p) {
         PackDir::write_at(p.outside() / "x.md", persona_md("x"));
         // The valid persona has to go first, because a symlink cannot be created over an existing
         // file.
         fs::remove(p.root() / "personas/a.md");
         p.link("personas/a.md", p.outside() / "x.md");
       },
       [](const PackDir& p) { return "path escapes pack root: " + (p.outside() / "x.md").string(); }},
      {"persona in a sibling whose name starts like the root",
       [](const PackDir& p) {
         PackDir::write_at(p.outside() / "x.md", persona_md("x"));
         fs::remove(p.root() / "personas/a.md");
         // A relative target counts from the directory of the link: from <tmp>/pack/personas, two
         // steps up give <tmp>, then pack-outside/x.md. The target's path begins with the root's
         // text, so only a comparison by path components refuses it.
         p.link("personas/a.md", "../../pack-outside/x.md");
       },
       [](const PackDir& p) { return "path escapes pack root: " + (p.outside() / "x.md").string(); }},
      {"manifest directory linked out",
       [](const PackDir& p) {
         // The manifest itself stays valid and reachable through the link, so only the containment
         // rule can refuse it. It shows that links in parent directories are followed too, not
         // just one at the last component.
         fs::rename(p.root() / ".plugin", p.outside() / "plugin");
         p.link(".plugin", p.outside() / "plugin");
       },
       [](const PackDir& p) { return "path escapes pack root: " + (p.outside() / "plugin/plugin.json").string(); }},
      {"instructions linked out",
       [](const PackDir& p) {
         PackDir::write_at(p.outside() / "secret", "s");
         p.link("instructions.md", p.outside() / "secret");
       },
       [](const PackDir& p) { return "path escapes pack root: " + (p.outside() / "secret").string(); }},
      {"MCP configuration linked out",
       [](const PackDir& p) {
         PackDir::write_at(p.outside() / "m.json", "{}");
         p.link(".mcp.json", p.outside() / "m.json");
       },
       [](const PackDir& p) { return "path escapes pack root: " + (p.outside() / "m.json").string(); }},
      {"skills linked out", [](const PackDir& p) { p.link("skills", p.outside()); },
       [](const PackDir& p) { return "path escapes pack root: " + p.outside().string(); }},
      {"persona is a FIFO",
       [](const PackDir& p) {
         fs::remove(p.root() / "personas/a.md");
         // Opening a FIFO for reading blocks until a writer appears, so a loader that opened it
         // before testing its type would hang here instead of failing.
         p.fifo("personas/a.md");
       },
       [&](const PackDir& p) { return "invalid file " + root(p, "personas/a.md") + ": not a regular file"; }},
      {"persona is a directory", [](const PackDir& p) { p.manifest({{"personas", {"personas"}}}); },
       [&](const PackDir& p) { return "invalid file " + root(p, "personas") + ": not a regular file"; }},
      {"oversized manifest",
       [](const PackDir& p) {
         // Padded with spaces to one byte over the bound. Trailing spaces are valid JSON, so size
         // is the only ground for refusal.
         std::string m = R"({"id":"p","name":"P","version":"1","personas":[]})";
         p.write(".plugin/plugin.json", m + std::string(pack::MAX_FILE_BYTES + 1 - m.size(), ' '));
       },
       [&](const PackDir& p) {
         return "invalid file " + root(p, ".plugin/plugin.json") + ": file too large: 1310921 bytes (max 1310920)";
       }},
      {"persona not UTF-8", [](const PackDir& p) { p.write("personas/a.md", persona_md("a", "", "\xff")); },
       [&](const PackDir& p) { return "failed to read " + root(p, "personas/a.md") + ": invalid UTF-8 byte #xff at line 6 column 1"; }},
      // Windows-1252 from an old editor, UTF-16 from PowerShell: the place,
      // and the encoding where a byte-order mark tells it.
      {"persona in Windows-1252",
       [](const PackDir& p) { p.write("personas/a.md", "---\r\nname: a\r\ndisplay_name: Andr\xE9\r\n---\r\n"); },
       [&](const PackDir& p) { return "failed to read " + root(p, "personas/a.md") + ": invalid UTF-8 byte #xe9 at line 3 column 19"; }},
      {"instructions in UTF-16", [](const PackDir& p) { p.write("instructions.md", std::string("\xFF\xFEH\0i\0", 6)); },
       [&](const PackDir& p) {
         // The input carries an explicit length of 6 because it holds zero bytes, at which a plain
         // literal would be cut short. In the Windows-1252 case above, "display_name: Andr" is 18
         // bytes, which puts the bad byte at column 19.
         return "failed to read " + root(p, "instructions.md") + ": UTF-16 byte-order mark at line 1 column 1: save it as UTF-8";
       }},
      {"persona without delimiters", [](const PackDir& p) { p.write("personas/a.md", "name: a\n"); },
       [&](const PackDir& p) {
         return "invalid file " + root(p, "personas/a.md") + ": missing `---` frontmatter delimiters";
       }},
      {"named instructions missing",
       [](const PackDir& p) { p.manifest({{"personas", {"personas/a.md"}}, {"pack_instructions", "./docs/x.md"}}); },
       [&](const PackDir& p) {
         // The path is the root joined with the manifest's spelling, "./" included. A missing
         // instructions.md is fine when nothing names it, but a file that the manifest names must
         // exist.
         return "invalid file " + root(p, "./docs/x.md") + ": pack_instructions file not found: ./docs/x.md";
       }},
      {"named MCP configuration missing",
       [](const PackDir& p) { p.manifest({{"personas", {"personas/a.md"}}, {"mcp_config", "m.json"}}); },
       [&](const PackDir& p) { return "invalid file " + root(p, "m.json") + ": mcp_config file not found: m.json"; }},
      {"named MCP configuration climbing",
       [](const PackDir& p) { p.manifest({{"personas", {"personas/a.md"}}, {"mcp_config", "a/../../m.json"}}); },
       [](const PackDir&) { return std::string("path traversal rejected: a/../../m.json"); }},
      {"MCP configuration with text after its value", [](const PackDir& p) { p.write(".mcp.json", "{} x"); },
       [&](const PackDir& p) {
         // Columns count from 1: the braces take 1 and 2, the space 3, so the stray x is at 4.
         return "failed to parse .mcp.json at " + root(p, ".mcp.json") + ": trailing characters at line 1 column 4";
       }},
  };
  for (const auto& c : cases) {
    PackDir pack;
    // Every case starts from this pack, which loads without error, so the failure comes from the
    // one change. A change that writes a new manifest drops this persona list unless it repeats
    // it.
    pack.personas({"a"});
    c.change(pack);
    auto loaded = pack::load_pack(pack.root());
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().message(), c.message(pack)) << c.what;
  }

  // Kept out of the table because it needs a root that does not exist, while the loop always
  // builds one.
  auto missing = pack::load_pack(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read " + nowhere.string() + ": No such file or directory");
}

TEST(LoadPack, FileSizeBound) {
  // A persona file of exactly the bound is read (and then judged by the
  // persona limits); one byte more is refused before reading.
  PackDir pack;
  pack.personas({"a"});
  // The header alone, without a body. Taking its size from the bound gives the body length that
  // makes the whole file exactly as long as wanted.
  const std::string head = persona_md("a", "", "");
  pack.write("personas/a.md", head + std::string(pack::MAX_FILE_BYTES - head.size(), 'b'));
  auto at_bound = pack::load_pack(pack.root());
  ASSERT_FALSE(at_bound);
  // The body limit of 262144 is far below the file bound, so this text proves that the file was
  // read and parsed. A size refusal would say "file too large" instead.
  EXPECT_EQ(at_bound.error().message(),
            "invalid file " + (pack.root() / "personas/a.md").string() + ": body exceeds 262144 bytes");

  pack.write("personas/a.md", head + std::string(pack::MAX_FILE_BYTES + 1 - head.size(), 'b'));
  auto over = pack::load_pack(pack.root());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid file " + (pack.root() / "personas/a.md").string() +
                                        ": file too large: 1310921 bytes (max 1310920)");

  // Instructions share the bound.
  pack.write("personas/a.md", persona_md("a"));
  // The persona was made valid again just before, otherwise its error would hide this result.
  // Instructions have no smaller limit of their own at load, so a file exactly at the bound is
  // accepted whole.
  pack.write("instructions.md", std::string(pack::MAX_FILE_BYTES, 'i'));
  auto instructions = pack::load_pack(pack.root());
  ASSERT_TRUE(instructions) << instructions.error().message();
  EXPECT_EQ(instructions->instructions->size(), pack::MAX_FILE_BYTES);
}

// Refusal depends on the spelling, success on where the path leads. An empty path gives the root
// itself.
TEST(SafeResolve, StaysInsideTheRoot) {
  PackDir pack;
  pack.write("docs/a.md", "a");
  pack.link("docs/inner", pack.root() / "docs/a.md");
  struct Case {
    std::string rel;
    std::optional<fs::path> resolved;  // nullopt: refused
  };
  // Any ".." component is refused, even in "docs/..", which would land on the root and not above
  // it. The leading slash of "/docs/a.md" is refused too, not stripped to make the path relative.
  const Case cases[] = {
      {"docs/a.md", pack.root() / "docs/a.md"},
      {"./docs//a.md", pack.root() / "docs/a.md"},
      // A link that stays inside resolves to its target.
      {"docs/inner", pack.root() / "docs/a.md"},
      // Missing: joined as given, for the caller's existence test.
      {"docs/none.md", pack.root() / "docs/none.md"},
      {"", pack.root()},
      {"/docs/a.md", std::nullopt},
      {"..", std::nullopt},
      {"docs/..", std::nullopt},
      {"docs/../docs/a.md", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pack::safe_resolve(pack.root(), c.rel);
    if (c.resolved) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      // Both sides are normalised, so the comparison is about the place and not about how a
      // missing path was joined.
      EXPECT_EQ(r->lexically_normal(), c.resolved->lexically_normal()) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), "path traversal rejected: " + c.rel);
    }
  }
}

}  // namespace
