// `tw pack validate` and `tw pack inspect` as processes with an empty
// environment (no key, no relay): the exact text on stdout and stderr and
// the exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../tw_process_fixture.hpp"
#include "platform/utf8.hpp"
#include "tw_persona/pack_fixture.hpp"

namespace {

using nlohmann::json;
using tw_persona_test::PackDir;
using tw_persona_test::persona_md;

// Adds a stderr parser to the shared process fixture. Because the tests below compare whole
// reports or whole first lines, any change to wording, order or spacing in the command's output
// shows up here.
class PackCommandTest : public tw_test::TwProcessTest {
 protected:
  // The JSON error object on the last line of stderr.
  static json last_error(const Result& r) {
    // Works on a copy and drops one trailing newline, so that the last newline left is the one
    // before the last line. Text with no newline left is parsed whole. Anything that is not JSON
    // there makes `json::parse` throw, which fails the test.
    std::string err = r.err;
    if (!err.empty() && err.back() == '\n') err.pop_back();
    return json::parse(err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1));
  }
};

// Only a passing verdict goes to stdout. Warnings go to stderr and leave the exit code at 0, while
// a single error turns it into 1 and leaves stdout empty.
TEST_F(PackCommandTest, ValidateVerdicts) {
  PackDir clean;
  clean.personas({"scout"});
  auto valid = bare({"pack", "validate", clean.root().string()});
  EXPECT_EQ(valid.code, 0) << valid.err;
  EXPECT_EQ(valid.out, "Valid.\n");
  EXPECT_EQ(valid.err, "");

  PackDir warned;
  // Two extra manifest keys, but only `extra` is expected in the warnings: `homepage` is a key the
  // validator knows.
  warned.personas({"scout"}, {{"homepage", "https://example.com"}, {"extra", true}});
  auto with_warnings = bare({"pack", "validate", warned.root().string()});
  EXPECT_EQ(with_warnings.code, 0) << with_warnings.err;
  EXPECT_EQ(with_warnings.out, "Valid (with warnings).\n");
  EXPECT_EQ(with_warnings.err, "  WARN:  plugin.json unknown key \"extra\"\n");

  // Errors and warnings interleaved as found, then the failure.
  PackDir broken;
  // `nullptr` becomes a JSON null, so `defaults.triggers` is present with the wrong type. The
  // expected text shows that this is an error and is not treated like a missing key.
  broken.personas({"scout", "has space"}, {{"zzz", 1}, {"defaults", {{"triggers", nullptr}}}});
  broken.write("personas/has space.md", persona_md("'has space'"));
  auto failed = bare({"pack", "validate", broken.root().string()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  // The whole of stderr is compared, which fixes the order too: the warning about `zzz` stands
  // between the two errors, and the JSON error comes after the report lines.
  EXPECT_EQ(failed.err,
            "  ERROR: persona name \"has space\" contains invalid characters (allowed: [a-zA-Z0-9_-])\n"
            "  WARN:  plugin.json unknown key \"zzz\"\n"
            "  ERROR: defaults.triggers: expected object, got null\n"
            R"({"error":"user_error","message":"Validation failed.","retryable":false})"
            "\n");

  // A pack that does not load: one error.
  PackDir empty_dir;
  // The directory exists, so the path checks let it through and the failure comes from loading the
  // manifest.
  auto no_manifest = bare({"pack", "validate", empty_dir.root().string()});
  EXPECT_EQ(no_manifest.code, 1);
  // Only the first line is compared here; the JSON line that ends stderr is read separately
  // through `last_error`.
  EXPECT_EQ(no_manifest.err.substr(0, no_manifest.err.find('\n')),
            "  ERROR: pack failed to load: manifest not found at " + empty_dir.root().string() + "/.plugin/plugin.json");
  EXPECT_EQ(last_error(no_manifest)["message"], std::string("Validation failed."));
}

TEST_F(PackCommandTest, PathChecks) {
  PackDir pack;
  pack.personas({"scout"});
  pack.write("notes.txt", "x");
  const std::string missing = (pack.root() / "nope").string();
  const std::string file = (pack.root() / "notes.txt").string();
  // Both subcommands must refuse a bad path with the same text and exit 1, before anything is
  // loaded from it.
  for (std::string sub : {"validate", "inspect"}) {
    expect_error(bare({"pack", sub, missing}), 1, "path does not exist: " + missing);
    expect_error(bare({"pack", sub, file}), 1, "not a directory: " + file);
  }
  // Zero personas: resolution refuses the pack; nothing on stdout.
  PackDir empty;
  // The manifest is there and lists no personas, so this gets past the path checks and fails in
  // resolution. That is why the exit code is 4 and the error kind `error`, where a bad path gives
  // 1.
  empty.personas({});
  auto r = bare({"pack", "inspect", empty.root().string()});
  expect_error(r, 4, "failed to resolve pack: failed to parse manifest: pack contains zero personas");
  EXPECT_EQ(r.error()["error"], "error");
}

TEST_F(PackCommandTest, InspectGolden) {
  // The two prompts sit on either side of the preview limit. "You find things. " is 17 characters,
  // so 63 more make 80, which is shown whole. "Short answers.\n" is 15, so 66 more make 81, which
  // is shown as its first 77 characters (15 + 62) and "...", again 80 wide.
  const std::string p80 = "You find things. " + std::string(80 - 17, 'x');
  const std::string p81 = "Short answers.\n" + std::string(81 - 15, 'y');
  PackDir pack;
  // The defaults reach a persona only where it sets nothing itself: scout and greek print
  // temperature 1, quiet its own 0.7; scout and quiet print both channels, while greek's empty
  // list replaces them and its Subscribe line disappears.
  pack.manifest({{"id", "demo"},
                 {"name", "Demo Pack"},
                 {"version", "1.2.0"},
                 {"personas", {"p/scout.md", "p/quiet.md", "p/greek.md"}},
                 {"defaults", {{"temperature", 1}, {"subscribe", {"general", "ops"}}}}});
  // Two servers for the whole pack, yet quiet and greek, which name none of their own, are
  // expected to count 1. Scout brings its own `web` with a command and counts 2.
  pack.write(".mcp.json", R"({"mcpServers":{"fs":{"command":"mcp-fs"},"web":{"url":"https://x"}}})");
  // The only persona with a `runtime`. With tw-agent the model is split at the colon into provider
  // and model variables, and temperature and context tokens are marked as ignored and get no
  // variable. The others get `GOOSE_` variables. Its `respond_to` is printed as Triggers, with
  // mentions on although the file does not say so.
  pack.write("p/scout.md",
             "---\nname: scout\ndisplay_name: Scout\ndescription: Finds things\navatar: https://example.com/s.png\n"
             "model: anthropic:claude-x\nruntime: tw-agent\nmax_context_tokens: 8000\nskills: [search, files]\n"
             "respond_to: {keywords: [deploy, 'say \"hi\"'], all_messages: true}\n"
             "mcp_servers:\n  - {name: web, command: mcp-web}\n---\n" + p80);
  // Turning mentions off leaves this persona with no trigger at all, so its report has no Triggers
  // line. The line feed in its prompt is shown as a space in the preview.
  pack.write("p/quiet.md",
             "---\nname: quiet\ndisplay_name: Quiet\ndescription: Says little\nmodel: gpt-4o\ntemperature: 0.7\n"
             "triggers: {mentions: false}\nthread_replies: false\nbroadcast_replies: true\n---\n" + p81);
  // Ten Greek letters take 20 bytes in UTF-8. The expected "10 chars" shows that the prompt is
  // measured in characters, not bytes.
  pack.write("p/greek.md",
             "---\nname: greek\ndisplay_name: Greek\ndescription: Ten letters\nsubscribe: []\n---\n"
             "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8\xCE\xB9\xCE\xBA");

  // The global `--format` option stands before the subcommand and does not change the report,
  // which stays plain text.
  auto r = bare({"--format", "compact", "pack", "inspect", pack.root().string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Personas come in manifest order, not sorted by name. A line with nothing to show is left out,
  // and a blank line follows each persona, the last one included.
  EXPECT_EQ(r.out,
            "Pack: Demo Pack (demo)\n"
            "Version: 1.2.0\n"
            "Personas: 3\n"
            "\n"
            "  scout\n"
            "    Display: Scout\n"
            "    Description: Finds things\n"
            "    Model: anthropic:claude-x\n"
            "    Temperature: 1 (ignored by tw-agent)\n"
            "    Max context tokens: 8000 (ignored by tw-agent)\n"
            "    Subscribe: general, ops\n"
            "    Triggers: mentions + keywords [\"deploy\", \"say \\\"hi\\\"\"] + all_messages\n"
            "    Thread replies: true\n"
            "    Broadcast replies: false\n"
            "    MCP servers: 2\n"
            "    Skills: search, files\n"
            "    Avatar: https://example.com/s.png\n"
            "    System prompt: 80 chars (" + p80 + ")\n"
            "    Env vars: TW_AGENT_MODEL=claude-x, TW_AGENT_PROVIDER=anthropic\n"
            "\n"
            "  quiet\n"
            "    Display: Quiet\n"
            "    Description: Says little\n"
            "    Model: gpt-4o\n"
            "    Temperature: 0.7\n"
            "    Subscribe: general, ops\n"
            "    Thread replies: false\n"
            "    Broadcast replies: true\n"
            "    MCP servers: 1\n"
            "    System prompt: 81 chars (Short answers. " + std::string(77 - 15, 'y') + "...)\n"
            "    Env vars: GOOSE_MODEL=gpt-4o, GOOSE_TEMPERATURE=0.7\n"
            "\n"
            "  greek\n"
            "    Display: Greek\n"
            "    Description: Ten letters\n"
            "    Temperature: 1\n"
            "    Triggers: mentions\n"
            "    Thread replies: true\n"
            "    Broadcast replies: false\n"
            "    MCP servers: 1\n"
            "    System prompt: 10 chars (\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8\xCE\xB9\xCE\xBA)\n"
            "    Env vars: GOOSE_TEMPERATURE=1\n"
            "\n");

  // A persona that fails to load: exit 4 with the loader's text.
  pack.write("p/quiet.md", "no header");
  // One unreadable persona fails the whole command, although scout and greek still load.
  auto bad = bare({"pack", "inspect", pack.root().string()});
  expect_error(bad, 4,
               "failed to resolve pack: invalid file " + (pack.root() / "p/quiet.md").string() +
                   ": missing `---` frontmatter delimiters");
}

// A persona from any editor: Notepad's byte-order mark and CRLF, lone CRs,
// and merge keys copied from CI files read as ruamel.yaml reads them (the
// same pack as its LF twin with the merges written out); what cannot be
// read is refused with exit 1, the file and the place.
TEST_F(PackCommandTest, PersonasFromAnyEditorReadAsWritten) {
  // Keys written beside a merge win over the merged ones. The second server takes command and args
  // from `&fs` but keeps its own name. The triggers take mentions and all_messages from `&quiet`,
  // while `[deploy]` replaces `[ops]` and is not joined with it.
  const std::string merged =
      "---\nname: scout\ndisplay_name: Scout\ndescription: Finds\n"
      "mcp_servers:\n  - &fs\n    name: fs\n    command: mcp-fs\n    args: [--root, .]\n"
      "    shared: &quiet {mentions: false, all_messages: true, keywords: [ops]}\n"
      "  - {<<: *fs, name: web, env: {LOG: debug}}\n"
      "triggers: {<<: *quiet, keywords: [deploy]}\n---\nYou are Scout.\nBe brief.\n";
  // The same persona with each merge written out by hand. A change to one of the two texts needs
  // the matching change in the other, or the reports compared below will differ.
  const std::string spelled =
      "---\nname: scout\ndisplay_name: Scout\ndescription: Finds\n"
      "mcp_servers:\n  - {name: fs, command: mcp-fs, args: [--root, .]}\n"
      "  - {name: web, command: mcp-fs, args: [--root, .], env: {LOG: debug}}\n"
      "triggers: {mentions: false, all_messages: true, keywords: [deploy]}\n---\nYou are Scout.\nBe brief.\n";
  // Replaces each line feed with `end`, so "a\nb" with "\r\n" gives "a\r\nb". The text passed in
  // must have plain line feeds only, or its line ends would be doubled up.
  auto with_ends = [](const std::string& text, std::string_view end) {
    std::string out;
    for (char c : text) c == '\n' ? out += end : out += c;
    return out;
  };
  // The twin's report is the reference for every variant. Its triggers and prompt lines are
  // checked first, so that variants and twin cannot agree on a wrong reading.
  PackDir twin;
  twin.personas({"scout"});
  twin.write("personas/scout.md", spelled);
  auto expected = bare({"pack", "inspect", twin.root().string()});
  ASSERT_EQ(expected.code, 0) << expected.err;
  EXPECT_NE(expected.out.find("    Triggers: keywords [\"deploy\"] + all_messages\n"), std::string::npos) << expected.out;
  // 14 characters, a line feed, 9 characters and the final line feed make 25. The closing line
  // feed counts and is shown as a space. A CRLF file whose carriage returns were kept would give
  // 27.
  EXPECT_NE(expected.out.find("    System prompt: 25 chars (You are Scout. Be brief. )\n"), std::string::npos)
      << expected.out;
  for (const std::string& text : {merged, with_ends(merged, "\r"), "\xEF\xBB\xBF" + with_ends(merged, "\r\n"),
                                  "\xEF\xBB\xBF" + with_ends(spelled, "\r")}) {
    PackDir pack;
    pack.personas({"scout"});
    pack.write("personas/scout.md", text);
    auto inspected = bare({"pack", "inspect", pack.root().string()});
    EXPECT_EQ(inspected.code, 0) << inspected.err;
    // On a mismatch the input is printed with its control characters escaped, since the variants
    // differ mainly in line ends that would otherwise be invisible.
    EXPECT_EQ(inspected.out, expected.out) << platform::utf8::escape_controls(text);
    auto validated = bare({"pack", "validate", pack.root().string()});
    EXPECT_EQ(validated.code, 0) << validated.err;
    EXPECT_EQ(validated.out, "Valid.\n");
  }

  struct Refused {
    std::string what;
    std::string text;
    std::string message;  // after "pack failed to load: " and the file
  };
  const Refused refused[] = {
      {"temperature past a double", persona_md("scout", "temperature: 1e309\n"),
       "invalid file {}: failed to parse YAML frontmatter: number out of range at line 4 column 14"},
      {"temperature not a number", persona_md("scout", "temperature: .nan\n"),
       "invalid file {}: failed to parse YAML frontmatter: invalid value: floating point `NaN`, expected a finite f64 "
       "at line 4 column 14"},
      {"merge of a text", persona_md("scout", "hooks:\n  <<: ./start.sh\n"),
       "invalid file {}: failed to parse YAML frontmatter: merge key `<<` needs a mapping or a sequence of mappings "
       "at line 5 column 3"},
      {"Windows-1252", "---\r\nname: scout\r\ndisplay_name: Andr\xE9\r\ndescription: d\r\n---\r\n",
       "failed to read {}: invalid UTF-8 byte #xe9 at line 3 column 19"},
      {"UTF-16", std::string("\xFF\xFE-\0-\0-\0", 8),
       "failed to read {}: UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
  };
  for (const auto& c : refused) {
    PackDir pack;
    pack.personas({"scout"});
    pack.write("personas/scout.md", c.text);
    std::string message = c.message;
    // The pack's directory is known only at run time, so `{}` stands for the file's path. Each
    // message must contain it: `replace` throws when `find` gives `npos`.
    message.replace(message.find("{}"), 2, (pack.root() / "personas/scout.md").string());
    auto validated = bare({"pack", "validate", pack.root().string()});
    EXPECT_EQ(validated.code, 1) << c.what;
    EXPECT_EQ(validated.err.substr(0, validated.err.find('\n')), "  ERROR: pack failed to load: " + message) << c.what;
    auto inspected = bare({"pack", "inspect", pack.root().string()});
    // A file that is not UTF-8 is the author's to save again: a user error.
    const bool encoding = message.starts_with("failed to read");
    // The expected exit code follows from how the message begins. For the same broken YAML
    // `validate` ends with 1 and `inspect` with 4; only an encoding error gives 1 from both.
    expect_error(inspected, encoding ? 1 : 4, "failed to resolve pack: " + message);
  }
}

// A persona file or a SKILL.md whose frontmatter holds a character YAML
// does not allow fails validation with the character's code and place
// (counted in the frontmatter); tab and other characters are read as written.
TEST_F(PackCommandTest, ValidateRefusesCharactersYamlDoesNotAllow) {
  const std::string failed = R"({"error":"user_error","message":"Validation failed.","retryable":false})"
                             "\n";
  PackDir persona;
  persona.personas({"scout"});
  // The length 7 is needed because a plain C string would end at the zero byte. "name: " fills
  // columns 1 to 6 and "scout" 7 to 11, which puts the zero byte at column 12.
  persona.write("personas/scout.md", persona_md(std::string("scout\0r", 7)));
  auto bad_persona = bare({"pack", "validate", persona.root().string()});
  EXPECT_EQ(bad_persona.code, 1);
  EXPECT_EQ(bad_persona.out, "");
  EXPECT_EQ(bad_persona.err, "  ERROR: pack failed to load: invalid file " + persona.root().string() +
                                 "/personas/scout.md: failed to parse YAML frontmatter: unacceptable character "
                                 "#x0000 at line 1 column 12\n" +
                                 failed);

  PackDir skill;
  skill.personas({"scout"});
  // 47 is the exact size of the literal with its embedded zero byte, and has to follow any edit of
  // the text. A broken skill does not stop the pack from loading: the error names the skill's
  // directory and lacks the "pack failed to load" prefix.
  skill.write("skills/search/SKILL.md", std::string("---\nname: sea\0rch\ndescription: Finds\n---\nBody.\n", 47));
  auto bad_skill = bare({"pack", "validate", skill.root().string()});
  EXPECT_EQ(bad_skill.code, 1);
  EXPECT_EQ(bad_skill.out, "");
  EXPECT_EQ(bad_skill.err,
            "  ERROR: skill skills/search: failed to parse YAML frontmatter: unacceptable character #x0000 at line 1 "
            "column 10\n" +
                failed);

  PackDir fine;
  fine.personas({"scout"});
  // The accepted side of the rule: tabs, a two-byte letter, a four-byte emoji and U+0085, a
  // control character that YAML does allow.
  fine.write("personas/scout.md", "---\nname: scout\ndisplay_name: \"Sc\xC3\xA9ut\t\xF0\x9F\x98\x80\"\n"
                                  "description: Finds\xC2\x85things\tfast\n---\nPrompt.");
  fine.write("skills/search/SKILL.md", "---\nname: search\ndescription: Finds\tthings \xC3\xA9\n---\nBody.\n");
  auto valid = bare({"pack", "validate", fine.root().string()});
  EXPECT_EQ(valid.code, 0) << valid.err;
  EXPECT_EQ(valid.out, "Valid.\n");
  EXPECT_EQ(valid.err, "");
}

// Every byte a terminal would act on: only the line feeds that end lines pass.
void expect_terminal_safe(const std::string& text) {
  // `unsigned char` matters: where `char` is signed, the bytes of UTF-8 letters would be negative
  // and count as below 0x20. As it is, bytes from 0x80 up pass. The check goes on after a failure,
  // so each offending byte is reported.
  for (unsigned char c : text) {
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << "raw control " << int(c) << " in:\n" << text;
  }
}

// Names, keys, paths and texts from a pack holding ESC, BEL, carriage
// returns and line feeds are shown escaped: no terminal sequence passes and
// no report line can be forged. The JSON error keeps the text as it is.
TEST_F(PackCommandTest, PackTextIsEscapedOnTheTerminal) {
  PackDir loud;
  // Printed raw, the line feed in this key would start a new line that looks like an error from
  // the validator itself.
  loud.manifest({{"personas", {"personas/loud.md"}}, {"k\n  ERROR: forged", 1}});
  // The file holds the YAML escapes `\e` and `\a`, not the raw bytes, because a raw ESC in the
  // frontmatter would be refused as an unacceptable character. The YAML reader turns them into
  // control characters, which then reach the report through the name.
  loud.write("personas/loud.md", "---\nname: \"bad\\e]0;owned\\a\"\ndisplay_name: Shown\ndescription: Persona\n---\nPrompt.");
  // Here the ESC is a real byte in the directory's name, so the path is a second way in, next to
  // the values read from YAML.
  loud.write("skills/s\x1b[2J/SKILL.md", "---\nname: \"other\\a\"\n---\n");
  auto report = bare({"pack", "validate", loud.root().string()});
  EXPECT_EQ(report.code, 1);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err,
            "  ERROR: persona name \"bad\\x1b]0;owned\\x07\" contains invalid characters (allowed: [a-zA-Z0-9_-])\n"
            "  WARN:  plugin.json unknown key \"k\\n  ERROR: forged\"\n"
            "  WARN:  skill skills/s\\x1b[2J: name \"other\\x07\" differs from directory name \"s\\x1b[2J\"\n"
            R"({"error":"user_error","message":"Validation failed.","retryable":false})"
            "\n");
  expect_terminal_safe(report.err);

  // A persona path the pack cannot load: the one error line, escaped; the
  // JSON error of inspect carries the same text unescaped.
  PackDir missing;
  missing.manifest({{"personas", {"p/\x1b[31mred\r.md"}}});
  // The raw path, for the comparison with the message decoded from JSON further down. On the wire
  // JSON's own string escaping covers the control characters, so the check on all of stderr also
  // holds for its JSON line.
  const std::string path = (missing.root() / "p/\x1b[31mred\r.md").string();
  auto failed = bare({"pack", "validate", missing.root().string()});
  EXPECT_EQ(failed.err.substr(0, failed.err.find('\n') + 1),
            "  ERROR: pack failed to load: persona file not found: " + missing.root().string() +
                "/p/\\x1b[31mred\\r.md\n");
  expect_terminal_safe(failed.err);
  expect_error(bare({"pack", "inspect", missing.root().string()}), 4,
               "failed to resolve pack: persona file not found: " + path);

  PackDir shown;
  shown.manifest({{"personas", {"p/a.md"}}});
  shown.write("p/a.md",
              "---\nname: a\ndisplay_name: \"A\\e[2J\\a\"\ndescription: \"line\\nERROR: x\"\n"
              "avatar: \"\\e]8;;https://evil\\a\"\nmodel: \"m\\e\"\nskills: [\"s\\r\"]\nsubscribe: [\"c\\x9b\"]\n---\n"
              "Hi\x1b[31m\rthere\nnext");
  auto r = bare({"pack", "inspect", shown.root().string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Lengths are taken before escaping: "Hi", ESC, "[31m", the carriage return, "there", the line
  // feed and "next" make 2+1+4+1+5+1+4 = 18, although the ESC is printed as four characters. The
  // model is escaped in both places it appears, the Model line and the variables.
  EXPECT_EQ(r.out,
            "Pack: demo (demo)\n"
            "Version: 1.0.0\n"
            "Personas: 1\n"
            "\n"
            "  a\n"
            "    Display: A\\x1b[2J\\x07\n"
            "    Description: line\\nERROR: x\n"
            "    Model: m\\x1b\n"
            "    Subscribe: c\\u{9b}\n"
            "    Triggers: mentions\n"
            "    Thread replies: true\n"
            "    Broadcast replies: false\n"
            "    Skills: s\\r\n"
            "    Avatar: \\x1b]8;;https://evil\\x07\n"
            // A lone CR in the prompt is a line end, shown as a space like the others.
            "    System prompt: 18 chars (Hi\\x1b[31m there next)\n"
            "    Env vars: GOOSE_MODEL=m\\x1b\n"
            "\n");
  expect_terminal_safe(r.out);
}

}  // namespace
