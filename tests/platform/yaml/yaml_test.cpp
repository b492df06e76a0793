#include "platform/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace platform::yaml {
namespace {

Node must_parse(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : Node{};
}

// The whole tree as one text: kinds, styles, tags, texts and, unless told
// otherwise, places.
void describe(const Node& n, bool places, std::string& out) {
  out += std::to_string(static_cast<int>(n.kind)) + std::to_string(static_cast<int>(n.style)) + "<" + n.tag + ">";
  if (places) out += "@" + std::to_string(n.mark.line) + ":" + std::to_string(n.mark.column);
  if (n.is_scalar()) out += "\"" + n.text + "\"";
  out += "[";
  for (const auto& i : n.items) describe(i, places, out), out += ",";
  for (const auto& p : n.members) describe(p.key, places, out), out += "=", describe(p.value, places, out), out += ",";
  out += "]";
}
std::string describe(const Node& n, bool places = true) {
  std::string out;
  describe(n, places, out);
  return out;
}

std::string replace_line_feeds(std::string_view text, std::string_view with) {
  std::string out;
  for (char c : text) c == '\n' ? out += with : out += c;
  return out;
}

// `text` (ASCII) in UTF-16LE after its byte-order mark, `unit` in place of
// each '@'.
std::string utf16le(std::string_view text, char16_t unit = 0) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    const char16_t u = c == '@' ? unit : static_cast<unsigned char>(c);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(YamlReader, KeepsStyleOrderTagsAndPlaces) {
  Node root = must_parse("b: 1\na: '1'\n'c': ~\nd: !!str 7\ne: !local x\nf: |\n  block\n");
  ASSERT_TRUE(root.is_mapping());
  ASSERT_EQ(root.members.size(), 6u);
  EXPECT_EQ(root.members[0].key.text, "b");
  EXPECT_EQ(root.members[0].value.style, Style::plain);
  EXPECT_EQ(root.members[1].value.style, Style::quoted);
  EXPECT_EQ(root.members[2].key.style, Style::quoted);
  EXPECT_TRUE(root.members[2].value.is_null());
  EXPECT_EQ(root.members[3].value.resolve().type, Scalar::Type::string);
  EXPECT_EQ(root.members[4].value.tag, "!local");
  EXPECT_TRUE(root.members[4].value.has_custom_tag());
  EXPECT_EQ(root.members[5].value.resolve().type, Scalar::Type::string);
  EXPECT_EQ(root.members[5].value.text, "block\n");
  EXPECT_EQ(root.members[1].key.mark, (Mark{2, 1}));
  EXPECT_EQ(root.members[1].value.mark, (Mark{2, 4}));
}

TEST(YamlReader, CoreSchemaResolution) {
  using T = Scalar::Type;
  struct Case {
    std::string_view text;
    T type;
  };
  const Case cases[] = {
      {"x: ~", T::null},          {"x: null", T::null},       {"x: True", T::boolean},   {"x: yes", T::string},
      {"x: 60", T::unsigned_integer}, {"x: -5", T::signed_integer}, {"x: 0x1F", T::unsigned_integer},
      {"x: 0o17", T::unsigned_integer}, {"x: 1.5", T::floating}, {"x: .inf", T::floating}, {"x: .nan", T::floating},
      {"x: 60s", T::string},      {"x: '60'", T::string},     {"x: \"true\"", T::string},
      {"x: 18446744073709551616", T::floating}, {"x: !!int '5'", T::unsigned_integer},
  };
  for (const auto& c : cases) {
    Node root = must_parse(c.text);
    ASSERT_EQ(root.members.size(), 1u) << c.text;
    const Node& v = root.members[0].value;
    Scalar s = v.is_null() ? Scalar{} : v.resolve();
    EXPECT_EQ(s.type, c.type) << c.text;
  }
  Node root = must_parse("a: 0x1F\nb: -9223372036854775808\n");
  EXPECT_EQ(root.members[0].value.resolve().unsigned_value, 31u);
  EXPECT_EQ(root.members[1].value.resolve().signed_value, INT64_MIN);
}

TEST(YamlReader, DuplicatesAreFoundIncludingNestedOnes) {
  EXPECT_EQ(find_duplicate(must_parse("a: 1\nb: 2\n")), nullptr);
  // A quoted "5" and a plain 5 are different keys; plain 5 and 0x5 are one.
  EXPECT_EQ(find_duplicate(must_parse("'5': 1\n5: 2\n")), nullptr);
  Node dup = must_parse("x:\n  - {k: 1, k: 2}\n");
  const Pair* p = find_duplicate(dup);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(duplicate_error(*p).message(), "duplicate entry with key \"k\" at line 2 column 12");
  EXPECT_NE(find_duplicate(must_parse("5: 1\n0x5: 2\n")), nullptr);
  EXPECT_NE(find_duplicate(must_parse("~: 1\nnull: 2\n")), nullptr);
}

// The tree as Python's json.dumps(sort_keys=True) writes what PyYAML and
// ruamel.yaml load (string keys only; floats as Python's repr writes the
// values these cases hold).
void python_json(const Node& n, std::string& out) {
  const auto text = [&](std::string_view t) {
    out += '"';
    for (char c : t) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  };
  switch (n.kind) {
    case Kind::null: out += "null"; return;
    case Kind::sequence:
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ", ";
        python_json(n.items[i], out);
      }
      out += ']';
      return;
    case Kind::mapping: {
      std::vector<const Pair*> sorted;
      for (const Pair& p : n.members) sorted.push_back(&p);
      std::sort(sorted.begin(), sorted.end(), [](const Pair* a, const Pair* b) { return a->key.text < b->key.text; });
      out += '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ", ";
        text(sorted[i]->key.text);
        out += ": ";
        python_json(sorted[i]->value, out);
      }
      out += '}';
      return;
    }
    case Kind::scalar: break;
  }
  const Scalar s = n.resolve();
  switch (s.type) {
    case Scalar::Type::null: out += "null"; return;
    case Scalar::Type::boolean: out += s.boolean ? "true" : "false"; return;
    case Scalar::Type::unsigned_integer: out += std::to_string(s.unsigned_value); return;
    case Scalar::Type::signed_integer: out += std::to_string(s.signed_value); return;
    case Scalar::Type::floating: {
      if (std::isnan(s.float_value)) {
        out += "NaN";
      } else if (std::isinf(s.float_value)) {
        out += s.float_value < 0 ? "-Infinity" : "Infinity";
      } else {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, s.float_value);
        std::string f(buf, r.ptr);
        if (f.find_first_of(".e") == std::string::npos) f += ".0";
        out += f;
      }
      return;
    }
    case Scalar::Type::string: text(s.text); return;
  }
}

// What PyYAML ("pyyaml") or ruamel.yaml ("ruamel", YAML 1.2, safe) loads
// from each text: its json.dumps(sort_keys=True), or "error".
std::vector<std::string> python_loads(std::string_view reader, const std::vector<std::string_view>& texts) {
  char dir_template[] = "/tmp/tw-yaml-peer-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  std::string list = "[";
  for (std::string_view t : texts) {
    if (list.size() > 1) list += ", ";
    // Every case is ASCII: a JSON string of it is the text escaped.
    list += '"';
    for (char c : t) {
      if (c == '\n') list += "\\n";
      else if (c == '"' || c == '\\') list += '\\', list += c;
      else list += c;
    }
    list += '"';
  }
  list += "]";
  std::ofstream(dir / "cases.json") << list;
  std::ofstream(dir / "load.py") << R"PY(
import json, sys
reader, path = sys.argv[1], sys.argv[2]
if reader == "ruamel":
    import ruamel.yaml
    load = ruamel.yaml.YAML(typ="safe", pure=True).load
else:
    import yaml
    load = yaml.safe_load
for text in json.load(open(path)):
    try:
        print(json.dumps(load(text), sort_keys=True))
    except Exception:
        print("error")
)PY";
  const std::string command = "/usr/bin/python3 " + (dir / "load.py").string() + " " + std::string(reader) + " " +
                              (dir / "cases.json").string() + " 2>&1";
  std::vector<std::string> lines;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) all.append(buf, n);
    ::pclose(pipe);
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = std::min(all.find('\n', start), all.size());
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  std::filesystem::remove_all(dir);
  return lines;
}

// Merge keys read as the ecosystem's two readers read them: each case is
// loaded by PyYAML and ruamel.yaml (installed by scripts/setup), and the
// tree must be what they load, or refused where they refuse it.
TEST(YamlReader, MergeKeysReadAsPyYamlAndRuamelReadThem) {
  const std::vector<std::string_view> texts = {
      // A persona's triggers over shared defaults: the explicit key wins.
      "d: &d {mentions: false, all_messages: true, keywords: [a]}\nt: {<<: *d, keywords: [x]}\n",
      // A sequence: earlier mappings win over later ones, own keys over all.
      "l: {<<: [{a: 1, b: 1}, {a: 2, c: 2}], c: 3}\n",
      "a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nm: {<<: [*b, *a]}\n",
      // A merged mapping's own merge key is expanded first.
      "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n",
      // Block style, as workflow steps and CI files write it.
      "common: &common\n  action: send_message\n  timeout: 60\nsteps:\n  - <<: *common\n    id: s1\n  - <<: *common\n"
      "    id: s2\n    timeout: 5\n",
      // An inline mapping, as in an MCP server entry.
      "s:\n  name: x\n  <<: {env: {A: '1'}, args: [--a]}\n",
      // Inside a merged value nothing is merged again.
      "a: &a {k: {p: 1}}\nb: {<<: *a, k: {q: 2}}\n",
      // A quoted "<<" is an ordinary key.
      "m: {'<<': {a: 1}}\n",
      // Refused by both: a merge of a scalar, of a sequence holding one.
      "m: {<<: 5}\n",
      "a: &a {x: 1}\nm: {<<: [*a, 5]}\n",
  };
  for (std::string_view reader : {"pyyaml", "ruamel"}) {
    const auto loaded = python_loads(reader, texts);
    ASSERT_EQ(loaded.size(), texts.size()) << reader << ": " << (loaded.empty() ? "" : loaded.front());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto doc = parse(texts[i]);
      std::string ours = "error";
      if (doc) ours.clear(), python_json(*doc, ours);
      EXPECT_EQ(ours, loaded[i]) << reader << "\n" << texts[i];
    }
  }
  // Floats past a double's range are infinities and zeros, as ruamel.yaml
  // (YAML 1.2) reads them; PyYAML's older schema has no such floats.
  const std::vector<std::string_view> floats = {"a: 1e309\nb: -1e309\nc: 1e-400\nd: -2.5e-999\ne: 12.5e2\n",
                                                "a: 0.000000000000000000001e-320\nb: 123456789e300\n"};
  const auto loaded = python_loads("ruamel", floats);
  ASSERT_EQ(loaded.size(), floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    std::string ours;
    python_json(must_parse(floats[i]), ours);
    EXPECT_EQ(ours, loaded[i]) << floats[i];
  }
}

// What the two readers leave open: ruamel.yaml refuses a second merge key
// in one mapping (PyYAML takes both), and a refusal names the merge key.
TEST(YamlReader, MergeKeyRefusalsNameTheKey) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"m:\n  <<: {a: 1}\n  <<: {b: 2}\n", "duplicate entry with key \"<<\" at line 3 column 3"},
      {"m:\n  x: 1\n  <<: 5\n", "merge key `<<` needs a mapping or a sequence of mappings at line 3 column 3"},
      {"m:\n  <<: [{a: 1}, [b]]\n", "merge key `<<` needs a mapping or a sequence of mappings at line 2 column 3"},
      {"m:\n  <<: ~\n", "merge key `<<` needs a mapping or a sequence of mappings at line 2 column 3"},
      // A key twice within one merged mapping is as wrong as anywhere.
      {"m: {<<: {a: 1, a: 2}}\n", "duplicate entry with key \"a\" at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
  // A merged mapping leaves no "<<" behind, and an own key given twice is
  // still found as a repeated key.
  Node root = must_parse("b: &b {x: 1}\nu: {<<: *b, y: 2, y: 3}\n");
  const Node& use = root.members[1].value;
  for (const Pair& p : use.members) EXPECT_NE(p.key.text, "<<");
  const Pair* dup = find_duplicate(root);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->key.text, "y");
}

TEST(YamlReader, RefusesBadInputWithPlaces) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: [1, 2\n", "end of sequence flow not found"},
      {"a: *nope\n", "the referenced anchor is not defined"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_TRUE(doc.error().message().starts_with(c.message_start)) << doc.error().message();
  }
}

TEST(YamlReader, AliasExpansionIsBounded) {
  // Nine levels of ten aliases: a billion nodes once expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'i'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = name;
  }
  auto doc = parse(bomb);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().detail().starts_with("document expands to more than 100000 nodes")) << doc.error().message();

  // A small expansion stays within the budget and is copied in full.
  auto small = parse("a: &a [1, 2]\nb: [*a, *a]\n");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->members[1].value.items[1].items.size(), 2u);

  // Deep nesting stops at the depth limit rather than the stack.
  Options tight;
  tight.max_depth = 3;
  auto deep = parse("a: [[[[1]]]]\n", tight);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().detail().starts_with("recursion limit exceeded"));
}

TEST(YamlReader, CarriageReturnsAreLineBreaks) {
  // Each text ends in its LF; the same text is read with CRLF ends, with CR
  // ends, and with CRLF ends less the final LF (a frontmatter cut before its
  // closing line, or a file passed through "$(cat f)"): one tree for all.
  const std::string_view texts[] = {
      "name: alpha\n",
      "flag: false\n",
      "a: 1\nq: 'single'\n",
      "a: 1\nq: \"double\"\n",
      "a: 1\nq: \"two\n  lines\"\n",
      "a: plain\n  continued\n",
      "block: |\n  one\n\n  two\n",
      "folded: >-\n  one\n  two\n",
      "list:\n  - x\n  - {k: v}\n",
      "flow: [a, b,\n  c]\n",
      "# comment\nkey: value # trailing\n",
  };
  for (std::string_view lf : texts) {
    const std::string expected = describe(must_parse(lf));
    const std::string crlf = replace_line_feeds(lf, "\r\n");
    const std::string forms[] = {crlf, replace_line_feeds(lf, "\r"), crlf.substr(0, crlf.size() - 1)};
    for (const std::string& form : forms) EXPECT_EQ(describe(must_parse(form)), expected) << lf;
  }
  // An escaped CR in double quotes is content, as is any other escape.
  EXPECT_EQ(must_parse("a: \"x\\r\"\r\n").members[0].value.text, "x\r");
  // In UTF-16 a CRLF is four bytes, one break, and a CR alone is one too.
  EXPECT_EQ(describe(must_parse(utf16le("a: 1\r\nb: 2\r\n"))), describe(must_parse("a: 1\nb: 2\n")));
  EXPECT_EQ(describe(must_parse(utf16le("a: 1\rb: 2\r"))), describe(must_parse("a: 1\nb: 2\n")));
  EXPECT_EQ(parse(std::string("\r\0", 2)).error().message(), "EOF while parsing a value");
}

// Each character YAML does not allow in a text, in a plain value, a quoted
// value, a key and a comment: refused before parsing with its code and its
// place. Lines break at LF, CR and CRLF; columns count characters, so the
// "é" before it is one column.
TEST(YamlReader, RefusesCharactersYamlDoesNotAllow) {
  struct Char {
    std::string_view bytes;
    std::string_view detail;
  };
  const Char chars[] = {
      {{"\0", 1}, "unacceptable character #x0000"},
      {"\x01", "unacceptable character #x0001"},
      {"\x08", "unacceptable character #x0008"},
      {"\x0B", "unacceptable character #x000b"},
      {"\x0C", "unacceptable character #x000c"},
      {"\x1B", "unacceptable character #x001b"},
      {"\x1F", "unacceptable character #x001f"},
      {"\x7F", "unacceptable character #x007f"},
      {"\xC2\x80", "unacceptable character #x0080"},
      {"\xC2\x9F", "unacceptable character #x009f"},
      {"\xED\xA0\x80", "unacceptable character #xd800"},
      {"\xED\xBF\xBF", "unacceptable character #xdfff"},
      {"\xEF\xBF\xBE", "unacceptable character #xfffe"},
      {"\xEF\xBF\xBF", "unacceptable character #xffff"},
      // Broken UTF-8: a byte that starts nothing, a lead byte without its
      // continuation, an overlong NUL, a code point past U+10FFFF.
      {"\xFF", "invalid UTF-8 byte #xff"},
      {"\xC3", "invalid UTF-8 byte #xc3"},
      {"\xC0\x80", "invalid UTF-8 byte #xc0"},
      {"\xF4\x90\x80\x80", "invalid UTF-8 byte #xf4"},
  };
  struct Place {
    std::string_view name, before, after;
    Mark mark;
  };
  const Place places[] = {
      {"plain value", "a: 1\n\xC3\xA9: x", "r\n", {2, 5}},
      {"quoted value", "a: 1\r\nk: \"\xC3\xA9", "\"\r\n", {2, 6}},
      {"key", "a: 1\rx", "y: 2\r", {2, 2}},
      {"comment", "a: 1 # \xC3\xA9", "\n", {1, 9}},
  };
  for (const auto& c : chars) {
    for (const auto& p : places) {
      const std::string text = std::string(p.before) + std::string(c.bytes) + std::string(p.after);
      auto doc = parse(text);
      ASSERT_FALSE(doc.has_value()) << c.detail << " in a " << p.name << ": " << describe(*doc);
      EXPECT_EQ(doc.error().detail(), c.detail) << p.name;
      EXPECT_EQ(doc.error().mark(), std::optional<Mark>(p.mark)) << c.detail << " in a " << p.name;
    }
  }
  EXPECT_EQ(parse(std::string_view("name: x\0r\n", 10)).error().message(),
            "unacceptable character #x0000 at line 1 column 8");
  // A byte-order mark opens a text and takes no column.
  EXPECT_EQ(parse(std::string_view("\xEF\xBB\xBFname: x\0r\n", 13)).error().message(),
            "unacceptable character #x0000 at line 1 column 8");
  // UTF-16 and UTF-32 texts are held to the same rule; their zero bytes are
  // halves of characters.
  EXPECT_EQ(must_parse(utf16le("name: x\n")).members[0].value.text, "x");
  struct Wide {
    std::string text;
    std::string_view message;
  };
  const Wide wide[] = {
      {utf16le("name: x@r\n", 0x0000), "unacceptable character #x0000 at line 1 column 8"},
      {utf16le("a: 1\r\nb: x@r\n", 0xD800), "unacceptable character #xd800 at line 2 column 5"},
      {utf16le("a: 1\n") + "x", "invalid UTF-16 byte #x78 at line 2 column 1"},
      // UTF-16BE without a mark: a CR, then U+0080.
      {std::string("\0\r\0\x80", 4), "unacceptable character #x0080 at line 2 column 1"},
      {std::string("\xFF\xFE\0\0a\0\0\0:\0\0\0 \0\0\0\x7F\0\0\0", 20),
       "unacceptable character #x007f at line 1 column 4"},
  };
  for (const auto& w : wide) {
    auto doc = parse(w.text);
    ASSERT_FALSE(doc.has_value()) << w.message << ": " << describe(*doc);
    EXPECT_EQ(doc.error().message(), w.message);
  }
}

TEST(YamlReader, ReadsTabNelAndOtherCharactersAsWritten) {
  const std::string_view chars[] = {"\t", "\xC2\x85", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF"};
  for (std::string_view c : chars) {
    const std::string x = "x" + std::string(c) + "r";
    Node plain = must_parse("a: 1\nb: " + x + "\n");
    ASSERT_EQ(plain.members.size(), 2u) << x;
    EXPECT_EQ(plain.members[1].value.text, x);
    EXPECT_EQ(plain.members[1].value.style, Style::plain);
    EXPECT_EQ(must_parse("b: \"" + x + "\"\n").members[0].value.text, x);
    EXPECT_EQ(must_parse("b: '" + x + "'\n").members[0].value.text, x);
    EXPECT_EQ(must_parse(x + ": 2\n").members[0].key.text, x);
    Node commented = must_parse("b: 1 # " + x + "\n");
    ASSERT_EQ(commented.members.size(), 1u) << x;
    EXPECT_EQ(commented.members[0].value.text, "1");
  }
}

TEST(YamlReader, NodeLimitNamesAliasesOnlyWhenTheyPassedIt) {
  std::string plain = "[";
  for (int i = 0; i < 200'000; ++i) plain += i ? ",1" : "1";
  plain += "]\n";
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {plain, "document has more than 100000 nodes"},
      // Aliases after the text itself passed the limit are not named.
      {"c: " + plain + "a: &a [1, 2]\nb: *a\n", "document has more than 100000 nodes"},
      // Copies of 60,001 nodes: only the aliases pass the limit.
      {"a: &a [" + plain.substr(1, 2 * 60'000 - 1) + "]\nb: *a\n",
       "document expands to more than 100000 nodes (through aliases)"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.detail;
    EXPECT_EQ(doc.error().detail(), c.detail);
  }
}

TEST(YamlReader, AliasesCopyAnchorsWhereverTheySit) {
  struct Case {
    std::string_view text;
    std::string_view same_as;  // the text with every alias written out
  };
  const Case cases[] = {
      // Nested anchors, each used from outside and from inside its parent.
      {"x: &a0 [1, &a1 [2, &a2 [3]], *a2]\ny: [*a1, *a0]\n", "x: [1, [2, [3]], [3]]\ny: [[2, [3]], [1, [2, [3]], [3]]]\n"},
      // Anchors in mapping keys and values of unfinished mappings.
      {"m:\n  ? &k [1]\n  : &v {z: 2}\n  n: [*k, *v]\n", "m:\n  ? [1]\n  : {z: 2}\n  n: [[1], {z: 2}]\n"},
      {"m: {&k a: b, c: *k}\n", "m: {a: b, c: a}\n"},
      {"? [&p 1, *p]\n: v\n", "? [1, 1]\n: v\n"},
      // A name given again refers to the later node from then on.
      {"a: &n 1\nb: *n\nc: &n 2\nd: *n\n", "a: 1\nb: 1\nc: 2\nd: 2\n"},
      // Aliases inside an anchored node are copied with it.
      {"a: &a [x]\nb: &b [*a, *a]\nc: *b\n", "a: [x]\nb: [[x], [x]]\nc: [[x], [x]]\n"},
  };
  // Places differ (a copy keeps its anchor's); the values must not.
  for (const auto& c : cases)
    EXPECT_EQ(describe(must_parse(c.text), false), describe(must_parse(c.same_as), false)) << c.text;

  // A copy lands within the depth limit too.
  Options tight;
  tight.max_depth = 4;
  ASSERT_TRUE(parse("a: &a [[1]]\nb: [*a]\n", tight).has_value());
  auto deep = parse("a: &a [[[1]]]\nb: [*a]\n", tight);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 2 column 5");
}

}  // namespace
}  // namespace platform::yaml
