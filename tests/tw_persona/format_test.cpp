// Persona files, the manifest and the defaults merge: pure functions of
// their texts and JSON values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw_persona/manifest.hpp"
#include "tw_persona/merge.hpp"
#include "tw_persona/persona.hpp"

namespace {

using nlohmann::json;
using namespace tw_persona;

const std::string kHead = "name: a\ndisplay_name: A\ndescription: d\n";

// `header` must end in a line feed, because the closing `---` is put straight after it and closes
// only at the start of a line.
std::string persona_file(const std::string& header, const std::string& body = "Prompt.") {
  return "---\n" + header + "---\n" + body;
}

// The split hands back both parts byte for byte and leaves line ends as they are. The line feed in
// front of the closing line belongs to neither part: "---\nname: a\n---\nbody\n" gives "name: a"
// and "body\n".
TEST(SplitFrontmatter, CutsHeaderAndBody) {
  struct Case {
    std::string text;
    std::string frontmatter;
    std::string body;
  };
  const Case cases[] = {
      {"---\nname: a\n---\nbody\n", "name: a", "body\n"},
      // CRLF: the header keeps its last carriage return; the body starts
      // after the closing line's pair.
      {"---\r\nname: a\r\n---\r\nbody\r\n", "name: a\r", "body\r\n"},
      // Four hyphens or "--- x" do not close; the search goes on.
      {"---\na: 1\n----\nb: 2\n--- x\n---\nbody", "a: 1\n----\nb: 2\n--- x", "body"},
      {"---\na: 1\n---", "a: 1", ""},
      {"---\na: 1\n---\n", "a: 1", ""},
      // Only one line end is removed.
      {"---\na: 1\n---\n\nbody", "a: 1", "\nbody"},
      // A lone carriage return stays in the body.
      {"---\na: 1\n---\rbody", "a: 1", "\rbody"},
      // A closing line right after the opening one needs a line feed before it.
      {"---\n---\na: 1\n---\nbody", "---\na: 1", "body"},
  };
  for (const auto& c : cases) {
    auto s = persona::split_frontmatter(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->frontmatter, c.frontmatter) << c.text;
    EXPECT_EQ(s->body, c.body) << c.text;
  }
  // What fails here is a delimiter: too few or too many hyphens, something before or right after
  // the opening ones, no closing line, or none with a line feed of its own before it. A byte-order
  // mark and a lone carriage return after the opening hyphens are refused here although
  // parse_persona_md takes both, so that tolerance does not come from the split.
  for (std::string bad : {"", "--", "\xEF\xBB\xBF---\na: 1\n---\n", "\n---\na: 1\n---\n", "--- \na: 1\n---\n",
                          "----\na: 1\n---\n", "---\na: 1\n", "---\n---\n", "---\ra: 1\n---\n"}) {
    auto s = persona::split_frontmatter(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "missing `---` frontmatter delimiters");
  }
}

// One header sets each optional key and also carries keys that are dropped: `url` in a server and
// `other` in the triggers are accepted and do not come out again. `respond_to` is a second
// spelling of `triggers` and is written back under the latter name.
TEST(ParsePersona, ReadsEveryField) {
  const std::string text = persona_file(
      "name: 007\ndisplay_name: Bond\ndescription: ' spaced '\navatar: a.png\nversion: 1.0\nauthor: Q\n"
      "skills: [search, 'files/']\n"
      "mcp_servers:\n  - name: fs\n    command: mcp-fs\n    args: [--root, .]\n    env: {A: '1'}\n    url: ignored\n"
      "  - {name: bare, command: run}\n"
      "subscribe: [general]\nrespond_to: {mentions: false, keywords: [help], other: x}\n"
      "model: anthropic:claude-x\nruntime: tw-agent\ntemperature: 1\nmax_context_tokens: 8000\n"
      "thread_replies: false\nbroadcast_replies: true\nhooks: {on_start: ./start.sh}\n",
      "Hello\r\n");
  auto p = persona::parse_persona_md(text);
  // The prompt is read as its author meant it: a CRLF line end is a line feed.
  ASSERT_TRUE(p) << p.error().message();
  // Text fields keep the scalar as it was spelled: 007 does not become 7, nor does 1.0 become 1.
  // Quoted spaces survive too, since blankness is checked without trimming the stored value.
  EXPECT_EQ(p->name, "007");
  EXPECT_EQ(p->description, " spaced ");
  EXPECT_EQ(p->version, "1.0");
  EXPECT_EQ(p->skills, (std::vector<std::string>{"search", "files/"}));
  ASSERT_EQ(p->mcp_servers.size(), 2u);
  EXPECT_EQ(p->mcp_servers[0], (persona::McpServerConfig{"fs", "mcp-fs", {"--root", "."}, {{"A", "1"}}}));
  EXPECT_EQ(p->mcp_servers[1], (persona::McpServerConfig{"bare", "run", {}, {}}));
  // `all_messages` was not given, so it stays unset instead of turning false, and the JSON below
  // has no member for it.
  EXPECT_EQ(p->triggers, (persona::RespondTo{false, {"help"}, std::nullopt}));
  EXPECT_EQ(p->temperature, 1.0);
  EXPECT_EQ(p->max_context_tokens, 8000u);
  // An explicit false must stay apart from an unset value, because only a set value can override a
  // pack default in the merge.
  EXPECT_EQ(p->thread_replies, false);
  EXPECT_EQ(p->hooks, (persona::Hooks{"./start.sh", std::nullopt, std::nullopt}));
  EXPECT_EQ(p->prompt, "Hello\n");

  // The comparison is between JSON values, so member order and spacing in the literal do not
  // matter. Lists are written even when empty, as with `args` and `env` of the second server.
  EXPECT_EQ(persona::to_json(*p),
            json::parse(R"({"name":"007","display_name":"Bond","avatar":"a.png","description":" spaced ",
              "version":"1.0","author":"Q","skills":["search","files/"],
              "mcp_servers":[{"name":"fs","command":"mcp-fs","args":["--root","."],"env":{"A":"1"}},
                             {"name":"bare","command":"run","args":[],"env":{}}],
              "subscribe":["general"],"triggers":{"mentions":false,"keywords":["help"]},
              "model":"anthropic:claude-x","runtime":"tw-agent","temperature":1.0,"max_context_tokens":8000,
              "thread_replies":false,"broadcast_replies":true,"hooks":{"on_start":"./start.sh"},"prompt":"Hello\n"})"));

  // Nothing optional set: no member written as null; hooks given empty stay an empty object.
  auto bare = persona::parse_persona_md(persona_file(kHead + "hooks: {}\n", ""));
  ASSERT_TRUE(bare);
  EXPECT_EQ(persona::to_json(*bare), json::parse(R"({"name":"a","display_name":"A","description":"d","skills":[],
              "mcp_servers":[],"hooks":{},"prompt":""})"));
}

TEST(ParsePersona, CrlfFileReadsAsItsLfTwin) {
  // A CRLF file reads as its LF twin, the value of whatever key comes last
  // and the prompt included.
  const std::string headers[] = {
      "display_name: A\ndescription: d\nname: alpha\n",
      kHead + "thread_replies: false\n",
      kHead + "model: anthropic:claude-x\n",
      "name: a\ndisplay_name: A\ndescription: \"quoted\"\n",
      kHead + "respond_to: {keywords: [help]}\n",
  };
  // Each header ends in a different kind of value, since the last one is most at risk: the split
  // leaves its carriage return on, as in "thread_replies: false\r", which would not read as a
  // boolean if the return stayed.
  for (const std::string& header : headers) {
    auto expected = persona::parse_persona_md(persona_file(header, "Prompt.\n"));
    ASSERT_TRUE(expected) << header << expected.error().message();
    std::string crlf;
    // In C++ this groups as a choice between two appends, so each line feed becomes a pair and any
    // other character is copied as it is.
    for (char c : persona_file(header, "Prompt.\n")) c == '\n' ? crlf += "\r\n" : crlf += c;
    auto got = persona::parse_persona_md(crlf);
    ASSERT_TRUE(got) << header << got.error().message();
    EXPECT_EQ(persona::to_json(*got), persona::to_json(*expected)) << header;
  }
}

// A persona from any editor reads as its author wrote it: Notepad's
// byte-order mark and CRLF, an old Mac editor's lone CRs.
TEST(ParsePersona, FilesFromAnyEditorReadAsTheirLfTwin) {
  // The blank line inside the prompt matters: a reader that turned "\r\n" into two line feeds, or
  // folded neighbouring ends into one, would change the number of lines.
  const std::string lf = persona_file(kHead + "model: m\n", "You are Scout.\nBe brief.\n\nSign off.\n");
  auto expected = persona::parse_persona_md(lf);
  ASSERT_TRUE(expected) << expected.error().message();
  // The prompt is pinned to a literal first, so the forms below are not merely compared with a
  // twin that went wrong in the same way.
  ASSERT_EQ(expected->prompt, "You are Scout.\nBe brief.\n\nSign off.\n");
  const auto with_ends = [&](std::string_view end) {
    std::string out;
    for (char c : lf) c == '\n' ? out += end : out += c;
    return out;
  };
  const std::pair<const char*, std::string> forms[] = {
      {"CRLF", with_ends("\r\n")},
      {"CR", with_ends("\r")},
      {"BOM and CRLF", "\xEF\xBB\xBF" + with_ends("\r\n")},
      {"BOM", "\xEF\xBB\xBF" + lf},
      {"CRLF cut before the last line feed", with_ends("\r\n").substr(0, with_ends("\r\n").size() - 1)},
  };
  for (const auto& [name, text] : forms) {
    auto got = persona::parse_persona_md(text);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    // This form ends in "Sign off.\r", its pair cut in half. The carriage return left at the end
    // still counts as a line end, so the prompt closes with one line feed like the others.
    if (std::string_view(name).starts_with("CRLF cut")) {
      EXPECT_EQ(got->prompt, "You are Scout.\nBe brief.\n\nSign off.\n") << name;
    } else {
      EXPECT_EQ(persona::to_json(*got), persona::to_json(*expected)) << name;
    }
  }
}

// Merge keys in a header read as PyYAML and ruamel.yaml read them: merged
// entries are there, the persona's own keys win over them.
TEST(ParsePersona, MergeKeysReadAsTheYamlReadersReadThem) {
  auto p = persona::parse_persona_md(persona_file(
      "x-defaults: &quiet {mentions: false, all_messages: true, keywords: [ops]}\n"
      "x-env: &env {env: {LOG: debug, REGION: eu}, args: [--verbose]}\n"
      "name: a\ndisplay_name: A\ndescription: d\n"
      "triggers: {<<: *quiet, keywords: [deploy]}\n"
      "mcp_servers:\n  - name: fs\n    command: mcp-fs\n    <<: *env\n"
      "  - <<: [{name: first, command: one}, {name: second, command: two, args: [x]}]\n"));
  // The two anchors sit under keys nobody reads: the header's own keys are
  // closed, so they are refused as unknown, naming the key.
  ASSERT_FALSE(p);
  // Only the start is compared, because the message goes on after the key's name.
  EXPECT_TRUE(p.error().message().starts_with("failed to parse YAML frontmatter: unknown field `x-defaults`"))
      << p.error().message();

  // The anchors now sit in places that are read or allowed: one on a whole server entry, the other
  // under `shared`, a key that a server entry ignores. `triggers` comes last because a YAML alias
  // must follow its anchor.
  p = persona::parse_persona_md(persona_file(
      "name: a\ndisplay_name: A\ndescription: d\n"
      "mcp_servers:\n  - &fs\n    name: fs\n    command: mcp-fs\n    env: {LOG: debug, REGION: eu}\n"
      "    args: [--verbose]\n"
      "    shared: &quiet {mentions: false, all_messages: true, keywords: [ops]}\n"
      "  - {<<: *fs, name: fs2, env: {LOG: info}}\n"
      "  - <<: [{name: first, command: one}, {name: second, command: two, args: [x]}]\n"
      "triggers: {<<: *quiet, keywords: [deploy]}\n"));
  ASSERT_TRUE(p) << p.error().message();
  // `mentions` and `all_messages` come from the merged mapping, while the written `keywords`
  // replaces [ops] whole; the two lists are not joined.
  EXPECT_EQ(p->triggers, (persona::RespondTo{false, {"deploy"}, true}));
  ASSERT_EQ(p->mcp_servers.size(), 3u);
  // The merge goes one level deep. The entry's own `env` replaces the merged one, so REGION is
  // gone, while `command` and `args`, which it does not write, come from the anchor.
  EXPECT_EQ(p->mcp_servers[1],
            (persona::McpServerConfig{"fs2", "mcp-fs", {"--verbose"}, {{"LOG", "info"}}}));
  // In a list of merged mappings the earlier one wins: `name` and `command` come from the first,
  // and the second adds only `args`, which the first lacks.
  EXPECT_EQ(p->mcp_servers[2], (persona::McpServerConfig{"first", "one", {"x"}, {}}));

  auto merged = persona::parse_persona_md(persona_file(
      "name: a\ndisplay_name: A\ndescription: d\nhooks: {<<: {on_start: ./s, on_exit: ./x}}\n"));
  ASSERT_FALSE(merged);
  // A merged key a closed record does not know is refused like a written one.
  EXPECT_TRUE(merged.error().message().starts_with("failed to parse YAML frontmatter: unknown field `on_exit`"))
      << merged.error().message();
}

// A temperature must be a number the model can take: past a double's range
// or not finite, it is refused with its place, as the JSON readers refuse it.
TEST(ParsePersona, TemperatureOutOfRangeIsRefusedWithItsPlace) {
  struct Case {
    std::string value;
    std::string message;  // empty: accepted
  };
  // The column is where the value starts: "temperature: " takes 13 characters, so the value, or
  // the tag in front of it, stands at column 14. Finite notation that overflows and the special
  // values .inf and .nan get different messages, so each has its own cases.
  const Case cases[] = {
      {"1e309", "failed to parse YAML frontmatter: number out of range at line 4 column 14"},
      {"-1e309", "failed to parse YAML frontmatter: number out of range at line 4 column 14"},
      {".inf", "failed to parse YAML frontmatter: invalid value: floating point `inf`, expected a finite f64 at line 4 "
               "column 14"},
      {"-.Inf", "failed to parse YAML frontmatter: invalid value: floating point `-inf`, expected a finite f64 at line "
                "4 column 14"},
      {".nan", "failed to parse YAML frontmatter: invalid value: floating point `NaN`, expected a finite f64 at line 4 "
               "column 14"},
      {"!!float 1e999", "failed to parse YAML frontmatter: number out of range at line 4 column 14"},
      {"0.7", ""},
      {"1e-400", ""},  // below the smallest double: zero, as every reader makes it
  };
  for (const auto& c : cases) {
    auto p = persona::parse_persona_md(persona_file(kHead + "temperature: " + c.value + "\n"));
    if (c.message.empty()) {
      ASSERT_TRUE(p) << c.value << ": " << p.error().message();
      // Underflow has to leave the field set: a temperature of zero is a choice, and an unset one
      // would let a default take its place.
      EXPECT_TRUE(p->temperature.has_value()) << c.value;
    } else {
      ASSERT_FALSE(p) << c.value;
      EXPECT_EQ(p.error().message(), c.message) << c.value;
    }
  }
}

// A record may also be written as a sequence, its values taken by position: mentions, keywords,
// all_messages for the triggers, and name, command, args for a server. Values left off the end
// keep their defaults, here an empty `env`. Reordering the fields a sequence is read into would
// change what such files mean.
TEST(ParsePersona, PositionalRecords) {
  auto p = persona::parse_persona_md(
      persona_file(kHead + "triggers: [true, [deploy], false]\nmcp_servers:\n  - [fs, mcp-fs, [-v]]\n"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->triggers, (persona::RespondTo{true, {"deploy"}, false}));
  EXPECT_EQ(p->mcp_servers.at(0), (persona::McpServerConfig{"fs", "mcp-fs", {"-v"}, {}}));
}

// The refusals come in two layers. YAML and type errors carry the "failed to parse YAML
// frontmatter" text, mostly with a place, while a required key that is absent, null or blank gets
// the plain "missing required field" text.
TEST(ParsePersona, Refusals) {
  struct Case {
    std::string text;
    std::string message;  // whole text, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {persona_file("display_name: A\ndescription: d\n"), "missing required field: name"},
      {persona_file("name:\ndisplay_name: A\ndescription: d\n"), "missing required field: name"},
      {persona_file("name: ~\ndisplay_name: A\ndescription: d\n"), "missing required field: name"},
      {persona_file("name: '   '\ndisplay_name: A\ndescription: d\n"), "missing required field: name (empty)"},
      {persona_file("name: \"\xC2\xA0\"\ndisplay_name: A\ndescription: d\n"), "missing required field: name (empty)"},
      // Presence of all three before any blankness.
      {persona_file("name: ' '\ndisplay_name: A\n"), "missing required field: description"},
      {persona_file("name: a\ndisplay_name: ''\ndescription: ' '\n"), "missing required field: display_name (empty)"},
      {persona_file(kHead + "colour: red\n"),
       "failed to parse YAML frontmatter: unknown field `colour`, expected one of `name`, `display_name`, `avatar`, "
       "`description`, `version`, `author`, `skills`, `mcp_servers`, `subscribe`, `triggers`, `respond_to`, "
       "`model`, `runtime`, `temperature`, `max_context_tokens`, `thread_replies`, `broadcast_replies`, `hooks` "
       "at line 4 column 1"},
      {persona_file(kHead + "triggers: {}\nrespond_to: {}\n"),
       "failed to parse YAML frontmatter: duplicate field `triggers` at line 5 column 1"},
      {persona_file(kHead + "name: b\n"), "failed to parse YAML frontmatter: duplicate field `name` at line 4 column 1"},
      // A key given twice in any nested mapping, named by its path; a server
      // entry by its name, or by its place when it has none.
      {persona_file(kHead + "mcp_servers:\n  - name: fs\n    command: x\n    env:\n      KEY: a\n      KEY: b\n"),
       "failed to parse YAML frontmatter: duplicate field `mcp_servers.fs.env.KEY` at line 9 column 7"},
      {persona_file(kHead + "mcp_servers:\n  - {name: fs, command: x, url: a, url: b}\n"),
       "failed to parse YAML frontmatter: duplicate field `mcp_servers.fs.url` at line 5 column 36"},
      {persona_file(kHead + "mcp_servers:\n  - command: x\n    command: y\n"),
       "failed to parse YAML frontmatter: duplicate field `mcp_servers[0].command` at line 6 column 5"},
      {persona_file(kHead + "triggers:\n  foo: 1\n  foo: 2\n"),
       "failed to parse YAML frontmatter: duplicate field `triggers.foo` at line 6 column 3"},
      {persona_file(kHead + "hooks: {on_start: a, on_start: b}\n"),
       "failed to parse YAML frontmatter: duplicate field `hooks.on_start` at line 4 column 22"},
      {persona_file(kHead + "hooks: {on_exit: x}\n"),
       "failed to parse YAML frontmatter: unknown field `on_exit`, expected one of `on_start`, `on_stop`, "
       "`on_message` at line 4 column 9"},
      {persona_file(kHead + "max_context_tokens: -1\n"),
       "failed to parse YAML frontmatter: invalid value: integer `-1`, expected u64", true},
      {persona_file(kHead + "thread_replies: yes\n"),
       "failed to parse YAML frontmatter: invalid type: string \"yes\", expected a boolean", true},
      {persona_file(kHead + "skills: search\n"),
       "failed to parse YAML frontmatter: invalid type: string \"search\", expected a sequence", true},
      {persona_file(kHead + "mcp_servers:\n  - {command: x}\n"),
       "failed to parse YAML frontmatter: missing field `name`", true},
      {persona_file(kHead + "mcp_servers:\n  - {url: x}\n"), "failed to parse YAML frontmatter: missing field `name`",
       true},
      {persona_file("just text\n"),
       "failed to parse YAML frontmatter: invalid type: string \"just text\", expected struct Frontmatter", true},
      {persona_file("\n# only a comment\n"), "failed to parse YAML frontmatter: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto p = persona::parse_persona_md(c.text);
    ASSERT_FALSE(p) << c.text;
    // A prefix case leaves the rest of the message unchecked, so its place, if it has one, is not
    // pinned there.
    if (c.prefix) {
      EXPECT_TRUE(p.error().message().starts_with(c.message)) << p.error().message();
    } else {
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
}

// Both limits are inclusive: a part of exactly the limit passes and one more byte is refused. Each
// part is measured by itself, so a file with both at their limit is accepted.
TEST(ParsePersona, SizeLimits) {
  // A frontmatter of `size` bytes (the line feed before the closing line
  // is not part of it): a YAML comment pads it out.
  auto header_of = [](std::size_t size) {
    // kHead and the hash take 40 bytes, and the rest is filled with x. `size` must be at least 40,
    // because the subtraction is unsigned and would wrap round to a huge count.
    std::string h = kHead + "#";
    h.append(size - h.size(), 'x');
    return h + "\n";
  };
  const std::size_t fm = persona::MAX_FRONTMATTER_BYTES, body = persona::MAX_BODY_BYTES;
  auto at_limit = persona::parse_persona_md(persona_file(header_of(fm), std::string(body, 'b')));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->prompt.size(), body);

  auto big_header = persona::parse_persona_md(persona_file(header_of(fm + 1), ""));
  ASSERT_FALSE(big_header);
  // The messages are written out as literals, so changing either constant fails here and the new
  // limit has to be entered by hand.
  EXPECT_EQ(big_header.error().message(), "frontmatter exceeds 1048576 bytes");
  auto big_body = persona::parse_persona_md(persona_file(kHead, std::string(body + 1, 'b')));
  ASSERT_FALSE(big_body);
  EXPECT_EQ(big_body.error().message(), "body exceeds 262144 bytes");
  // With both parts too long the header is the one reported, which fixes the order of the two
  // checks.
  auto both = persona::parse_persona_md(persona_file(header_of(fm + 1), std::string(body + 1, 'b')));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "frontmatter exceeds 1048576 bytes");
}

TEST(ParseManifest, CheckedMembers) {
  // The id keeps its spaces, as only an id made of nothing but blanks is refused. `$schema` and
  // `repository` do not stop the parse, unlike an unknown key in a persona header.
  auto minimal = manifest::parse_manifest(R"({"id":" p ","name":"P","version":"1","$schema":"x","repository":{}})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->id, " p ");
  EXPECT_TRUE(minimal->personas.empty());
  // Absent defaults are unset, which differs from `"defaults":{}`: that one gives a value with
  // nothing in it.
  EXPECT_FALSE(minimal->defaults);
  EXPECT_FALSE(minimal->pack_instructions);

  struct Case {
    std::string text;
    std::string message;
  };
  // A wrong value is placed at its last character, not its first as in the YAML messages: `null`
  // for `personas` fills columns 47 to 50 and is reported at 50. Trailing text is placed at its
  // own first character, column 36 after a 35-character object. `personas` may be left out but not
  // be null.
  const Case cases[] = {
      {R"({"id":"p"})", "missing required field: name"},
      {R"({"name":"P","version":"1"})", "missing required field: id"},
      {R"({"id":"   ","name":"P","version":"1"})", "missing required field: id (empty)"},
      {"{\"id\":\"\xC2\xA0\",\"name\":\"P\",\"version\":\"1\"}", "missing required field: id (empty)"},
      {R"({"id":"p","name":"P","version":""})", "missing required field: version (empty)"},
      {R"({"id":"p","name":"P","version":"1","personas":null})",
       "failed to parse JSON: invalid type: null, expected a sequence at line 1 column 50"},
      {R"({"id":"p","name":"P","version":"1","defaults":{"triggers":{},"respond_to":{}}})",
       "failed to parse JSON: duplicate field `triggers` at line 1 column 73"},
      {R"({"id":"p","name":"P","version":"1","defaults":{"max_context_tokens":1.5}})",
       "failed to parse JSON: invalid type: floating point `1.5`, expected u64 at line 1 column 71"},
      {R"({"id":"p","name":"P","version":"1","defaults":{"max_context_tokens":-1}})",
       "failed to parse JSON: invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {R"({"id":"p","name":"P","version":"1","engines":"tw"})",
       "failed to parse JSON: invalid type: string \"tw\", expected struct Engines at line 1 column 49"},
      {R"({"id":"p","name":"P","version":"1"}{})", "failed to parse JSON: trailing characters at line 1 column 36"},
      {R"({"id":"p","name":"P","version":"1"},)", "failed to parse JSON: trailing characters at line 1 column 36"},
      {R"("pack")", "failed to parse JSON: invalid type: string \"pack\", expected struct RawManifest at line 1 column 6"},
      {R"(["p","P","1",null,null,null,null,[],null,[],null,null,null,null,"extra"])",
       "failed to parse JSON: invalid length 15, expected struct RawManifest with 14 elements at line 1 column 72"},
  };
  for (const auto& c : cases) {
    auto m = manifest::parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

// The defaults are parsed into typed fields and written back as JSON in the form the merge takes.
// On the way `respond_to` becomes `triggers`, while nulls and unknown keys drop out, so a null
// default cannot reach the merge by this path.
TEST(ParseManifest, DefaultsWrittenForTheMerge) {
  struct Case {
    std::string defaults;
    std::string written;
  };
  // Once triggers are given, `keywords` is written even when empty, but `all_messages` only when
  // it was set. By position the defaults run model, temperature, max_context_tokens, subscribe,
  // triggers, thread_replies; the null in fourth place leaves `subscribe` unset.
  const Case cases[] = {
      {R"({"respond_to":{"mentions":true}})", R"({"triggers":{"mentions":true,"keywords":[]}})"},
      {R"({"temperature":1,"model":null,"subscribe":["a"],"extra":5})", R"({"temperature":1.0,"subscribe":["a"]})"},
      {R"({})", R"({})"},
      // The positional forms of the defaults and of their triggers.
      {R"(["m:x",0.5,100,null,[false,["k"]],true])",
       R"({"model":"m:x","temperature":0.5,"max_context_tokens":100,
           "triggers":{"mentions":false,"keywords":["k"]},"thread_replies":true})"},
  };
  for (const auto& c : cases) {
    auto m = manifest::parse_manifest(R"({"id":"p","name":"P","version":"1","defaults":)" + c.defaults + "}");
    ASSERT_TRUE(m) << c.defaults << ": " << m.error().message();
    ASSERT_TRUE(m->defaults);
    EXPECT_EQ(manifest::defaults_to_json(*m->defaults), json::parse(c.written)) << c.defaults;
  }
  // The manifest itself may be a sequence too, and a short one will do: the first three places
  // fill the required id, name and version, the fourth the description.
  auto positional = manifest::parse_manifest(R"(["p","P","1","about"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->description, "about");
}

TEST(Merge, PersonaOverDefaults) {
  // A null on the persona's side counts as not given, so `x` vanishes, while a null in the
  // defaults is carried over, as `y` shows.
  EXPECT_EQ(merge::merge_behavioral_config(json{{"model", "b"}, {"x", nullptr}},
                                           json{{"model", "a"}, {"temperature", 0.2}, {"y", nullptr}}),
            (json{{"model", "b"}, {"temperature", 0.2}, {"y", nullptr}}));
  // A side that is not an object adds nothing, and the result is the other side alone.
  EXPECT_EQ(merge::merge_behavioral_config(json{{"model", "b"}}, json::array()), (json{{"model", "b"}}));
  EXPECT_EQ(merge::merge_behavioral_config(json("x"), json{{"model", "a"}}), (json{{"model", "a"}}));

  // resolve_persona_config first merges, then reads each field by type. It reports no error: a
  // value of the wrong type simply leaves its field unset.
  struct Case {
    json persona;
    std::optional<json> defaults;
    std::optional<std::string> model;
    std::optional<double> temperature;
    std::optional<std::vector<std::string>> subscribe;
    std::optional<merge::TriggersData> triggers;
  };
  // The winner is picked before types are checked, so a persona's `"subscribe": "p"` still hides
  // the default ["d"] and then reads as unset. Inside a list only the strings are kept: ["p", 2]
  // gives ["p"]. Triggers that are present start from mentions true, no keywords and all_messages
  // false, which is why replacing the default triggers brings `mentions` back to true.
  const Case cases[] = {
      {json{{"model", "b"}}, json{{"model", "a"}, {"temperature", 0.2}}, "b", 0.2, std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // The persona's triggers replace the default ones whole.
      {json{{"triggers", {{"keywords", {"k"}}}}},
       json{{"triggers", {{"mentions", false}, {"all_messages", true}}}}, std::nullopt, std::nullopt, std::nullopt,
       merge::TriggersData{true, {"k"}, false}},
      {json::object(), json{{"triggers", {{"mentions", false}, {"keywords", {"a", 1}}}}}, std::nullopt,
       std::nullopt, std::nullopt, merge::TriggersData{false, {"a"}, false}},
      {json::object(), json{{"temperature", 1}, {"subscribe", {"d"}}}, std::nullopt, 1.0,
       std::vector<std::string>{"d"}, std::nullopt},
      {json{{"subscribe", {"p", 2}}, {"model", 5}}, json{{"subscribe", {"d"}}}, std::nullopt, std::nullopt,
       std::vector<std::string>{"p"}, std::nullopt},
      {json{{"subscribe", "p"}}, json{{"subscribe", {"d"}}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {json{{"triggers", nullptr}}, json{{"triggers", "x"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = merge::resolve_persona_config(c.persona, c.defaults);
    EXPECT_EQ(e.model, c.model) << c.persona;
    EXPECT_EQ(e.temperature, c.temperature) << c.persona;
    EXPECT_EQ(e.subscribe, c.subscribe) << c.persona;
    EXPECT_EQ(e.triggers, c.triggers) << c.persona;
  }
  // The first argument is the persona, the second the defaults. A negative token count is dropped,
  // and the string "no" is not taken for a false: `thread_replies` still tests true.
  // `broadcast_replies`, set on neither side, tests false.
  auto flags = merge::resolve_persona_config(json{{"max_context_tokens", -1}}, json{{"thread_replies", "no"}});
  EXPECT_FALSE(flags.max_context_tokens);
  EXPECT_TRUE(flags.thread_replies);
  EXPECT_FALSE(flags.broadcast_replies);
}

}  // namespace
