/*
 * Checks a JSON reader and its typed decoders against exact error texts, positions included. The
 * sample structs list their fields in a static decoder, and two small templates run a text through
 * such a decoder and return the error message or "<ok>", so that many tests are tables of input
 * and expected text. The other tests read texts straight into a generic value, an ordered value or
 * a Document, the tree that keeps byte offsets, and often demand the same fault from more than one
 * of them. Further tests cover the depth limit, the memory bound and the agreement of the fast
 * scanner with the exact pass. The tests share no changing state and may run in any order.
 */
#include "platform/json/json_decode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json/json_passes.hpp"
#include "platform/json/json_shapes.hpp"

#include <bit>
#include <variant>

namespace pj = platform::json;

namespace {

// Records shaped like the tool parameters and payloads that use the decoder.
struct Shell {
  std::string command;
  std::optional<std::string> workdir;
  // An absent optional field is left empty, while an absent `command` is a fault. The width of the
  // integer shows in the messages: this field's faults end in "expected u64".
  std::optional<std::uint64_t> timeout_ms;
  // The decoder is a function-local static, built on the first call and then shared, so the
  // reference returned stays valid. It does not call deny_unknown, so a key such as `extra` is
  // passed over.
  static const pj::Struct<Shell>& json_decoder() {
    static const auto d = pj::Struct<Shell>("Shell")
                              .field("command", &Shell::command)
                              .field("workdir", &Shell::workdir)
                              .field("timeout_ms", &Shell::timeout_ms);
    return d;
  }
};

struct ReadFile {
  std::string path;
  std::optional<std::size_t> offset;
  std::optional<std::uint32_t> max_dim;
  // A plain bool that may be absent: field_or_default then leaves it false. Unlike the optional
  // fields above it does not take null, so `"replace_all":null` is a type fault.
  bool replace_all = false;
  static const pj::Struct<ReadFile>& json_decoder() {
    // `offset` names its element decoder so that its faults say "expected usize"; `max_dim` goes
    // by its member type and says "expected u32", which is why 5000000000 is refused there.
    static const auto d = pj::Struct<ReadFile>("ReadFile")
                              .field("path", &ReadFile::path)
                              .field("offset", &ReadFile::offset, pj::optional_of(pj::decode_usize))
                              .field("max_dim", &ReadFile::max_dim)
                              .field_or_default("replace_all", &ReadFile::replace_all);
    return d;
  }
};

struct Item {
  std::string text;
  bool done = false;
  // The order of the field calls is visible to users: an unknown key is answered with "expected
  // `text` or `done`", in this order. Swapping the calls changes the expected texts below.
  static const pj::Struct<Item>& json_decoder() {
    static const auto d =
        pj::Struct<Item>("Item").field("text", &Item::text).field_or_default("done", &Item::done).deny_unknown();
    return d;
  }
};

struct Todo {
  std::optional<std::vector<Item>> todos;
  static const pj::Struct<Todo>& json_decoder() {
    static const auto d = pj::Struct<Todo>("Todo").field("todos", &Todo::todos).deny_unknown();
    return d;
  }
};

struct Hook {
  // A closed record with no fields accepts just the empty object. It reaches the wording "there
  // are no fields", used when there is no name to suggest.
  static const pj::Struct<Hook>& json_decoder() {
    static const auto d = pj::Struct<Hook>("Hook").deny_unknown();
    return d;
  }
};

struct Many {
  // Three names are the least that bring out the "expected one of `a`, `b`, `c`" wording; one name
  // stands alone and two are joined by "or".
  std::string a, b, c;
  static const pj::Struct<Many>& json_decoder() {
    static const auto d =
        pj::Struct<Many>("Many").field("a", &Many::a).field("b", &Many::b).field("c", &Many::c).deny_unknown();
    return d;
  }
};

// A closed record whose curator notes ("_..." and "source") are free.
struct Curated {
  std::string id;
  // The predicate is asked about the whole key, so `source` passes and the misspelt `sourc` is
  // still refused. Keys let through this way are not offered in the message, which names `id`
  // alone.
  static const pj::Struct<Curated>& json_decoder() {
    static const auto d = pj::Struct<Curated>("Curated")
                              .field("id", &Curated::id)
                              .deny_unknown()
                              .allow_key_if([](std::string_view k) { return k.starts_with("_") || k == "source"; });
    return d;
  }
};

struct Defaults {
  // Both `triggers` and `respond_to` fill this one member. A text with both therefore gives it
  // twice, and the fault carries the main name, `triggers`, although it is placed at the alias.
  std::vector<std::string> triggers;
  static const pj::Struct<Defaults>& json_decoder() {
    static const auto d =
        pj::Struct<Defaults>("Defaults").field_or_default("triggers", &Defaults::triggers).alias("respond_to");
    return d;
  }
};

template <class T>
std::string error_of(std::string_view text, pj::DecodeOptions options = {}) {
  auto r = pj::decode_text_as<T>(text, options);
  if (r) return "<ok>";
  return r.error().message();
}

// Decodes from a value that nlohmann has already parsed. Such a value holds no offsets, so the
// messages end without "at line ... column ...". The text must be valid JSON, because nlohmann's
// parse throws on a syntax fault.
template <class T>
std::string value_error_of(std::string_view text) {
  auto r = pj::decode_value(nlohmann::json::parse(text), T::json_decoder());
  if (r) return "<ok>";
  return r.error().message();
}

}  // namespace

TEST(JsonDecode, DecoderTextsWithPositions) {
  struct Case {
    std::string_view input;
    std::string (*run)(std::string_view, pj::DecodeOptions);
    std::string expected;
  };
  // Columns count bytes from 1. A scalar of the wrong type is placed at its last byte: in
  // `{"command":5}` the 5 is byte 12. A wrong array or object is placed just before its opening
  // bracket, so `{"command":{}}` gives 11, the colon. A missing field is placed at the closing
  // brace, 15 for `{"workdir":"/"}`. An unknown or repeated key is placed at the byte before its
  // colon, white space included: `{"foo" : 1}` gives 7, not 6.
  const Case cases[] = {
      {R"({})", &error_of<Shell>, "missing field `command` at line 1 column 2"},
      {R"({"workdir":"/"})", &error_of<Shell>, "missing field `command` at line 1 column 15"},
      {R"({"command":5})", &error_of<Shell>, "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"command":"x","timeout_ms":"x"})", &error_of<Shell>,
       "invalid type: string \"x\", expected u64 at line 1 column 31"},
      {R"({"command":"x","timeout_ms":-1})", &error_of<Shell>,
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"command":"x","timeout_ms":1.5})", &error_of<Shell>,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
      {R"({"command":"x","command":"y"})", &error_of<Shell>, "duplicate field `command` at line 1 column 24"},
      {R"({"command":{}})", &error_of<Shell>, "invalid type: map, expected a string at line 1 column 11"},
      {R"({"command":[1]})", &error_of<Shell>, "invalid type: sequence, expected a string at line 1 column 11"},
      {R"("x")", &error_of<Shell>, "invalid type: string \"x\", expected struct Shell at line 1 column 3"},
      {R"({"command":"x","extra":1})", &error_of<Shell>, "<ok>"},
      {R"({"path":"p","offset":-1})", &error_of<ReadFile>,
       "invalid value: integer `-1`, expected usize at line 1 column 23"},
      {R"({"path":"p","max_dim":5000000000})", &error_of<ReadFile>,
       "invalid value: integer `5000000000`, expected u32 at line 1 column 32"},
      {R"({"path":"p","replace_all":null})", &error_of<ReadFile>,
       "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"path":"p","offset":null,"max_dim":null})", &error_of<ReadFile>, "<ok>"},
      {R"({"path":"p","offset":null} x)", &error_of<ReadFile>, "trailing characters at line 1 column 28"},
      {R"({"encoding":"x"})", &error_of<Todo>, "unknown field `encoding`, expected `todos` at line 1 column 11"},
      {R"({"todos":[{"text":"a","x":1}]})", &error_of<Todo>,
       "unknown field `x`, expected `text` or `done` at line 1 column 25"},
      {R"({"todos":[{"done":true}]})", &error_of<Todo>, "missing field `text` at line 1 column 23"},
      {R"({"a":1})", &error_of<Hook>, "unknown field `a`, there are no fields at line 1 column 4"},
      {R"({"foo" : 1})", &error_of<Many>, "unknown field `foo`, expected one of `a`, `b`, `c` at line 1 column 7"},
      {R"({"_note":"x","source":"y","id":"a"})", &error_of<Curated>, "<ok>"},
      {R"({"id":"a","sourc":"y"})", &error_of<Curated>, "unknown field `sourc`, expected `id` at line 1 column 17"},
      {R"({"triggers":[],"respond_to":[]})", &error_of<Defaults>,
       "duplicate field `triggers` at line 1 column 27"},
      {"{\n  \"command\": \"x\",\n  \"timeout_ms\": true\n}", &error_of<Shell>,
       "invalid type: boolean `true`, expected u64 at line 3 column 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(c.input, {}), c.expected) << c.input;
  }
}

TEST(JsonDecode, DuplicatesAreAnOptionOfTypedDecoding) {
  // Typed decoding refuses a repeated field by default, as the table above shows with the same
  // text; here that is switched off and the later value overwrites the earlier.
  EXPECT_EQ(error_of<Shell>(R"({"command":"x","command":"y"})", {.refuse_duplicate_fields = false}), "<ok>");
  auto r = pj::decode_text_as<Shell>(R"({"command":"x","command":"y"})", {.refuse_duplicate_fields = false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "y");
  // Generic parsing keeps the last value; the tree keeps both.
  auto v = pj::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":2})");
  auto d = pj::Document::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root().members().size(), 2u);
  // With both members kept, find answers with the later one, so a lookup in the tree agrees with
  // the generic value, which also holds 2.
  EXPECT_EQ(d->root().find("a")->as_unsigned(), 2u);
}

// Readers of outside data refuse a name given twice: the first repeat is
// named, placed after its key; syntax faults come first.
TEST(JsonDecode, DuplicateKeysRefusedWhenAsked) {
  struct Case {
    std::string input;
    std::string expected;  // "<ok>" or the error text
  };
  // Names are compared within one object: `x` under `a` and `x` under `b` do not clash. The nested
  // `z` at column 17 is reported before the outer `k` because its repeat stands earlier in the
  // text. A syntax fault wins even when it follows the repeat, as with `{"a":1,"a":2} x`, so a
  // repeat is reported just for a text that is otherwise readable. The name is printed in escaped
  // form, so a line break in a key shows as `\n`.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", "<ok>"},
      {R"({"a":{"x":1},"b":{"x":2}})", "<ok>"},
      {R"({"a":1,"a":2})", R"(duplicate object member name: "a" at line 1 column 10)"},
      {R"([{"k":[{"z":1,"z":1}]},{"k":1,"k":2}])", R"(duplicate object member name: "z" at line 1 column 17)"},
      {"{\"c\":\"evil\",\n \"c\" : \"x\"}", R"(duplicate object member name: "c" at line 2 column 5)"},
      {"{\"\\n\":1,\"\\n\":2}", R"(duplicate object member name: "\n" at line 1 column 12)"},
      {R"({"a":1,"a":2} x)", "trailing characters at line 1 column 15"},
      {R"({"a":1,"a":2)", "EOF while parsing an object at line 1 column 12"},
  };
  pj::ParseOptions strict;
  strict.refuse_duplicate_keys = true;
  for (const auto& c : cases) {
    // The three readers return different types but must give the same verdict and the same text,
    // so a caller can change from one to another without its error messages changing.
    auto v = pj::parse(c.input, strict);
    auto o = pj::parse_ordered(c.input, strict);
    auto d = pj::Document::parse(c.input, strict);
    EXPECT_EQ(v ? "<ok>" : v.error().message(), c.expected) << c.input;
    EXPECT_EQ(o ? "<ok>" : o.error().message(), c.expected) << c.input;
    EXPECT_EQ(d ? "<ok>" : d.error().message(), c.expected) << c.input;
  }
  // Many keys: the check is linear (it was quadratic in the key count).
  // (So many one-digit values take more than the value budget allows.)
  std::string many = "{";
  // Writes the distinct keys k0 to k99999, and the next line adds k99999 once more at the very
  // end. The one repeat is thus the last member, and a check that stopped early would miss it.
  for (int i = 0; i < 100000; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  many += "\"k99999\":1}";
  strict.memory_per_text_byte = 64;
  // Read without refuse_duplicate_keys, since a strict read would fail and leave no tree.
  // find_duplicate can then be called on a tree that still holds both members.
  auto big = pj::Document::parse(many, {.memory_per_text_byte = 64});
  ASSERT_TRUE(big);
  const auto dup = pj::find_duplicate(big->root());
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->key, "k99999");
  // After the loop this holds the key_end of the last member, which is the repeat. Comparing it
  // with the result shows that the second k99999 is reported and not the first, whose key is
  // equal.
  std::size_t last_key_end = 0;
  for (const auto& m : big->root().members()) last_key_end = m.key_end;
  EXPECT_EQ(dup->key_end, last_key_end);
  // detail() is the message without its position, which spares this test from working out the
  // column in a text this long.
  EXPECT_EQ(pj::parse(many, strict).error().detail(), R"(duplicate object member name: "k99999")");
}

TEST(JsonDecode, ValuesWithoutPositions) {
  // The texts are those of the table with positions, cut before " at line". The wording must not
  // depend on whether the source is a text or a value.
  EXPECT_EQ(value_error_of<Shell>("{}"), "missing field `command`");
  EXPECT_EQ(value_error_of<Todo>(R"({"encoding":1})"), "unknown field `encoding`, expected `todos`");
  EXPECT_EQ(value_error_of<ReadFile>(R"({"path":"p","offset":-1})"),
            "invalid value: integer `-1`, expected usize");
  auto ok = pj::decode_value(nlohmann::json::parse(R"({"todos":[{"text":"a"},{"text":"b","done":true}]})"),
                             Todo::json_decoder());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->todos);
  ASSERT_EQ(ok->todos->size(), 2u);
  // The first item has no `done` key, so this checks that the default also applies to records
  // inside an array.
  EXPECT_FALSE((*ok->todos)[0].done);
  EXPECT_TRUE((*ok->todos)[1].done);
}

TEST(JsonDecode, SyntaxTexts) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // At the end of input the column is the number of bytes on the last line, so the empty text
  // gives column 0. A trailing comma is placed at the bracket that follows it: `[1,]` gives 4. A
  // broken literal is placed where it stops matching, column 10 in `["a", nul]`, or at the last
  // byte if the text ends first, column 3 in `tru`. Texts with a zero byte are given an explicit
  // length, because a string_view made from a plain literal would end at that byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      // Empty and without a buffer at all, as a default string_view is.
      {std::string_view(), "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"hello", "expected value at line 1 column 1"},
      {"tru", "expected ident at line 1 column 3"},
      {R"(["a", nul])", "expected ident at line 1 column 10"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      // At the first byte after the value, whatever the value ended with.
      {R"({"value":null} x)", "trailing characters at line 1 column 16"},
      {R"({"a":{"b":null}}  x)", "trailing characters at line 1 column 19"},
      {R"([1.5] x)", "trailing characters at line 1 column 7"},
      {R"({"a":"s"} "t")", "trailing characters at line 1 column 11"},
      {"null x", "trailing characters at line 1 column 6"},
      {"true\n x", "trailing characters at line 2 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"("x"} x)", "trailing characters at line 1 column 4"},
      {R"({"a":"x" "b":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a":"x",, )", "key must be a string at line 1 column 10"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string_view("{}\0x", 4), "trailing characters at line 1 column 3"},
      {std::string_view("[\0]", 3), "expected value at line 1 column 2"},
      {std::string_view("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = pj::parse(c.input);
    // ASSERT rather than EXPECT: it leaves the test at once, so error() is not asked of a result
    // that holds a value.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.expected) << c.input;
    auto d = pj::Document::parse(c.input);
    ASSERT_FALSE(d) << c.input;
    EXPECT_EQ(d.error().message(), c.expected) << c.input;
  }
}

TEST(JsonDecode, BomAllowedWhenAsked) {
  auto r = pj::parse("\xEF\xBB\xBF{\"a\":1}", {.allow_bom = true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 1);
  // decode_text takes two sets of options: the empty one is for the typed decoding, the last one
  // for reading the text. The byte order mark concerns the reading, so allow_bom belongs in the
  // last. By default the mark is refused, as "expected value" at column 1.
  auto typed = pj::decode_text("\xEF\xBB\xBF{\"command\":\"x\"}", Shell::json_decoder(), {}, {.allow_bom = true});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->command, "x");
}

TEST(JsonDecode, DepthLimit) {
  // The default limit lies between these two texts: 127 nested arrays are read and 128 are
  // refused. Both are well formed, so the depth alone decides.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(pj::parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto r = pj::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "recursion limit exceeded");
  // A hundred thousand levels must come back as an ordinary error. A reader that recursed for each
  // bracket without a limit could run out of stack here.
  std::string huge(100000, '[');
  EXPECT_FALSE(pj::Document::parse(huge));
}

// A text of tiny values would cost tens of times its size as a tree; the
// reader charges what the tree takes as it grows and refuses the text once
// that passes a multiple of the text's size. Ordinary messages stay far
// below it (they pass here even without the fixed allowance).
std::string repeated(std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
  std::string out(open);
  // Room for n items with a comma each, the closing text and one byte of opening. A longer opening
  // text merely lets the string grow once more.
  out.reserve(n * (item.size() + 1) + close.size() + 1);
  // The comma goes before an item and not after it, so no trailing comma is left: `[`, `[]`, 3 and
  // `]` give `[[],[],[]]`. With n of 0 the result is just the opening and closing text.
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += close;
  return out;
}

// Builds a message with fixed id, key and signature lengths, whose cost is set by the number of
// tags and the content size. `tag` is copied in as it stands, so it must itself be valid JSON;
// `content` counts filler bytes.
std::string event_text(std::size_t tags, std::string_view tag, std::size_t content) {
  return R"({"id":")" + std::string(64, 'a') + R"(","pubkey":")" + std::string(64, 'b') +
         R"(","created_at":1700000000,"kind":1,"tags":)" + repeated("[", tag, tags, "]") + R"(,"content":")" +
         std::string(content, 'x') + R"(","sig":")" + std::string(128, 'c') + R"("})";
}

TEST(JsonDecode, ValueBudget) {
  constexpr std::string_view refused = "too many values for the size of the text";
  // Without the allowance the bound is a multiple of the text's size, so
  // what a shape costs for each byte (and so the verdict) does not depend
  // on how long the text is: texts of a few thousand values prove it as
  // well as long ones, and sanitized code reads them in a fraction of the
  // time (each is read ten times, in part twice over).
  std::string keyed = "{";
  keyed.reserve(2000 * 10 + 2);
  // Counting from 10000 gives each key five digits and keeps the keys distinct, so in the run that
  // refuses duplicate keys the refusal can come from the memory bound alone.
  for (int i = 0; i < 2000; ++i) keyed.append(i ? ",\"" : "\"").append(std::to_string(10000 + i)).append("\":{}");
  keyed += "}";
  // Each shape with whether its tree alone passes the bound: the tree
  // takes 16 bytes a value, so a text of values of five bytes and more
  // (`null`, `"12345":{}`) fits it, while the generic values still cost
  // many times their text.
  struct Hostile {
    std::string text;
    bool tree_refused;
  };
  // At 16 bytes a value, `[],` costs 16 for 3 bytes of text, more than five times its size, while
  // `null,` costs 16 for 5, a little over three times. The bound for the tree lies between the
  // two, hence true for the first shape and false for the `null` list. A change to the node size
  // or to the default multiple can flip these flags.
  const Hostile hostile[] = {
      {repeated("[", "[]", 4000, "]"), true},
      {repeated("[", "{}", 4000, "]"), true},
      {repeated("[", "1", 6000, "]"), true},
      {repeated("[", "\"\"", 4000, "]"), true},
      {repeated("[", "null", 3000, "]"), false},
      {keyed, false},
      {event_text(4000, "[]", 10), true},
      {R"({"tags":)" + repeated("[", "[[],[],[]]", 1000, "]") + "}", true},
      {json_shapes::empty_keys(3000), true},
  };
  const pj::ParseOptions no_allowance{.memory_allowance = 0};
  // The second set of options differs in the duplicate check alone. Running both shows that the
  // check neither hides nor delays the refusal for size.
  pj::ParseOptions ordered_keys = no_allowance;
  ordered_keys.refuse_duplicate_keys = true;
  for (const auto& [text, tree_refused] : hostile) {
    // Failure messages print the first 40 bytes, enough to tell the shapes apart without printing
    // thousands of values.
    const std::string head = text.substr(0, 40);
    for (const auto& options : {no_allowance, ordered_keys}) {
      auto value = pj::parse(text, options);
      ASSERT_FALSE(value) << head;
      EXPECT_EQ(value.error().detail(), refused) << head;
      // The refusal comes while the text is being read, so it must carry the place that was
      // reached. The detail compared above leaves the position out, so it is checked by itself.
      EXPECT_TRUE(value.error().position()) << head;
      auto ordered = pj::parse_ordered(text, options);
      ASSERT_FALSE(ordered) << head;
      EXPECT_EQ(ordered.error().detail(), refused) << head;
      auto doc = pj::Document::parse(text, options);
      auto typed = pj::decode_text_as<nlohmann::json>(text, {}, options);
      if (tree_refused) {
        ASSERT_FALSE(doc) << head;
        EXPECT_EQ(doc.error().detail(), refused) << head;
        EXPECT_TRUE(doc.error().position()) << head;
        ASSERT_FALSE(typed) << head;
        EXPECT_EQ(typed.error().detail(), refused) << head;
      } else {
        ASSERT_TRUE(doc) << head;
        // With an allowance of 0 the bound is exactly the text size times the multiple, so the
        // bytes the tree reports can be held against it directly.
        EXPECT_LE(doc->bytes(), text.size() * options.memory_per_text_byte) << head;
      }
    }
    // Lifting the bound reads them.
    EXPECT_TRUE(pj::parse(text, {.memory_per_text_byte = 1000, .value_memory_per_text_byte = 1000}));
    // The tree needs just its own multiple raised. The generic value above has a second one,
    // value_memory_per_text_byte, and that call raises both.
    EXPECT_TRUE(pj::Document::parse(text, {.memory_per_text_byte = 1000}));
  }

  // With the default allowance: the same shapes, large enough to pass it
  // (the allowance carries two million empty arrays). Sanitized code reads
  // them many times slower: there the allowance and the text are a 32nd.
#ifdef TW_SANITIZED
  constexpr std::size_t kAllowanceShare = 32;
#else
  constexpr std::size_t kAllowanceShare = 1;
#endif
  pj::ParseOptions allowance;
  // The allowance is divided by the same share as the item count below, so the proportion between
  // them, and with it the verdict, stays the same in both builds.
  allowance.memory_allowance /= kAllowanceShare;
  // Four million empty arrays in a plain build, 125,000 in a sanitized one: in both cases twice
  // what the allowance alone carries.
  const std::string big = repeated("[", "[]", 4000000 / kAllowanceShare, "]");
  auto value = pj::parse(big, allowance);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().detail(), refused);
  auto doc = pj::Document::parse(big, allowance);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().detail(), refused);

  // Ordinary messages read as before, without the allowance too.
  const std::string tool = R"({"name":"read_file","description":"Reads a file of the workspace and returns its text",)"
                           R"("inputSchema":{"type":"object","properties":{"path":{"type":"string","description":)"
                           R"("the path"},"offset":{"type":"integer"}},"required":["path"]}})";
  const std::string ordinary[] = {
      event_text(4, R"(["e",")" + std::string(64, 'd') + R"(","wss://relay.example.com","root"])", 300),
      repeated("[", event_text(4, R"(["p",")" + std::string(64, 'e') + R"("])", 500), 64, "]"),
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + std::string(20000, 'y') + R"("}]}})",
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":)" + repeated("[", tool, 64, "]") + "}}",
  };
  for (const auto& text : ordinary) {
    const std::string head = text.substr(0, 40);
    EXPECT_TRUE(pj::parse(text)) << head;
    EXPECT_TRUE(pj::Document::parse(text)) << head;
    // The tool list, last in the array, is tested with the allowance alone, because its many small
    // values cost more for their text. It is recognised by address, which works because `text` is
    // a reference into the array; looping by value would break this, and reordering the array
    // would exempt another message.
    if (&text != &ordinary[3]) {
      EXPECT_TRUE(pj::parse(text, no_allowance)) << head;
      EXPECT_TRUE(pj::Document::parse(text, no_allowance)) << head;
    }
  }
  // A tool list of 100 detailed schemas (150 KB), its values costing
  // several times its text, is carried by the allowance too.
  std::string dense = R"({"type":"object","properties":{)";
  // The inner parentheses matter: they build a std::string first, so the separator, a plain
  // character pointer, is joined to a string. Without them the expression would start by adding
  // two character arrays, which does not compile.
  for (int i = 0; i < 40; ++i) dense += (i ? "," : "") + ("\"p" + std::to_string(i) + R"(":{"type":"string","enum":["a","b"]})");
  dense += "}}";
  const std::string dense_tool = R"({"name":"t","description":"d","inputSchema":)" + dense + "}";
  const std::string dense_list = R"({"jsonrpc":"2.0","id":3,"result":{"tools":)" + repeated("[", dense_tool, 100, "]") + "}}";
  // Guards the example itself: if the schema above were shortened, the two reads below would pass
  // without testing a text of this size.
  EXPECT_GT(dense_list.size(), 150000u);
  EXPECT_TRUE(pj::parse(dense_list));
  EXPECT_TRUE(pj::Document::parse(dense_list));
  // Short texts of small values are carried by the allowance.
  for (std::string_view text : {"[1,2,3]", "[[],{}]", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                R"(["EVENT","s",{"tags":[[],[],[]]}])"}) {
    EXPECT_TRUE(pj::parse(text)) << text;
    EXPECT_TRUE(pj::Document::parse(text)) << text;
  }
}

// Where two trees first differ (kinds, values, strings, names, offsets), or empty.
std::string first_difference(const pj::Node& a, const pj::Node& b) {
  // Kinds are compared first. The accessors below are then called whatever the kind is, and since
  // the kinds are equal, both sides are asked the same question.
  if (a.kind() != b.kind()) return "kind";
  if (a.begin() != b.begin() || a.end() != b.end()) return "offsets";
  // Floats are compared by their bits: with == the values 0.0 and -0.0 would count as equal, and a
  // lost sign would go unseen.
  if (a.as_bool() != b.as_bool() || a.as_unsigned() != b.as_unsigned() || a.as_signed() != b.as_signed() ||
      std::bit_cast<std::uint64_t>(a.as_float()) != std::bit_cast<std::uint64_t>(b.as_float()))
    return "value";
  if (a.as_string() != b.as_string()) return "string";
  // The sizes must match before the loops, which index into `b` and advance its iterator by the
  // counts of `a`.
  if (a.items().size() != b.items().size() || a.members().size() != b.members().size()) return "count";
  for (std::size_t i = 0; i < a.items().size(); ++i) {
    // Goes down depth first and hands up the innermost word unchanged, so the result tells what
    // differs but not where. Depth is bounded by the limit of the reader that built the trees.
    if (auto d = first_difference(a.items()[i], b.items()[i]); !d.empty()) return d;
  }
  auto other = b.members().begin();
  for (const pj::Member& m : a.members()) {
    const pj::Member o = *other++;
    if (m.key != o.key || m.key_end != o.key_end) return "member name";
    if (auto d = first_difference(m.value, o.value); !d.empty()) return d;
  }
  return {};
}

// The one-pass scanner reads what nlohmann's parser (the exact pass) reads,
// into the same tree, and stops where it refuses: at the edges of numbers,
// escapes, UTF-8, white space and nesting.
TEST(JsonDecode, ScannerAgreesWithTheExactPass) {
  // Numbers stand on both sides of the 64-bit limits: 18446744073709551615 is the largest unsigned
  // value and the next text is one more; -9223372036854775808 is the smallest signed value and is
  // followed by one less. The raw bytes cover what UTF-8 forbids: overlong forms (`c0 80`, `e0 9f
  // bf`), an encoded surrogate (`ed a0 80`) and a code point above U+10FFFF (`f4 90 80 80`), next
  // to valid two-byte and four-byte characters.
  const std::string_view texts[] = {
      "0", " 1 ", "-0", "-0.0", "1.5e3", "1E-400", "1e400", "-1e400", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "01", "1.", ".5", "-", "1e",
      "+1", "[1 2]", R"("\u00e9\ud83d\ude00\n\/")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      R"("\uD83D\uDE00")", R"("\x")", "\"\xc3\xa9\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"", "\"\xe0\x9f\xbf\"", "\"a\x01\"", std::string_view("\"a\0b\"", 5),
      std::string_view("[1]\0", 4), "\t{\"a\" :\n 1 , \"b\":[ ] ,\"\":{}}\r\n", R"({"a":1,})", R"([1,])",
      R"({"a" 1})", R"({1:1})", "[[[[]]]]", "tru", "true", "nul", "[null,false,true]", "\xef\xbb\xbf[]",
      "\xef\xbb[]", "", "  ", R"({"a":1,"a":2})", R"(["EVENT","s",{"tags":[["p","ab"]]}])",
  };
  // The second variant makes other texts decisive: the one starting with a byte order mark becomes
  // readable, and `[[[[]]]]`, four levels deep, goes past a limit of 3.
  const pj::ParseOptions variants[] = {{}, {.allow_bom = true, .max_depth = 3}};
  for (const auto& options : variants) {
    for (std::string_view text : texts) {
      const auto fast = pj::passes::fast(text, options);
      const pj::Document exact = pj::passes::exact(text, options);
      // The scanner is asked just whether it read the text. The exact pass always returns a
      // Document, which carries its fault inside, so agreement means one has a value exactly when
      // the other has no fault.
      ASSERT_EQ(fast.has_value(), !exact.fault().has_value())
          << text << ": " << (exact.fault() ? exact.fault()->message() : "read");
      if (fast) {
        EXPECT_EQ(first_difference(fast->root(), exact.root()), "") << text;
      }
    }
  }
}

// A lone surrogate escape is valid JSON syntax (signed, verified and stored
// by relays as it stands), so it must not make a whole text unreadable: it
// reads as U+FFFD, as a browser's JSON.parse keeps such text readable. Both
// passes read it alike, in values and in member names, and a fault after it
// is still the fault it was.
TEST(JsonDecode, LoneSurrogatesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string_view literal;  // a JSON string, quotes included
    std::string read;
  };
  const Case cases[] = {
      {"lone high", R"("a\ud83db")", "a" + fffd + "b"},
      {"lone low", R"("\udc00")", fffd},
      {"reversed pair", R"("\ude00\ud83d")", fffd + fffd},
      {"high then a non-surrogate escape", R"("\ud83d\u0041")", fffd + "A"},
      {"high then another escape", R"("\uD83D\n")", fffd + "\n"},
      {"high at the end", R"("x\ud83d")", "x" + fffd},
      {"high before a pair", R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"valid pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"("\\ud83d")", "\\ud83d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same literal is tried as the whole text, as an array item, and as both name and value of
    // a member. Each text meets one of the three checks at the end of the loop.
    const std::string texts[] = {std::string(c.literal), "[1," + std::string(c.literal) + "]",
                                 "{" + std::string(c.literal) + ":" + std::string(c.literal) + "}"};
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      const auto fast = pj::passes::fast(text);
      const pj::Document exact = pj::passes::exact(text);
      ASSERT_TRUE(fast);
      ASSERT_FALSE(exact.fault()) << exact.fault()->message();
      EXPECT_EQ(first_difference(fast->root(), exact.root()), "");
      auto value = pj::parse(text);
      ASSERT_TRUE(value) << value.error().message();
      const nlohmann::json expected = nlohmann::json(c.read);
      if (value->is_string()) {
        EXPECT_EQ(*value, expected);
      }
      if (value->is_array()) {
        EXPECT_EQ((*value)[1], expected);
      }
      if (value->is_object()) {
        // The lookup tests the name as well: at() throws if the member was stored under a name
        // other than the expected one.
        EXPECT_EQ(value->at(c.read), expected);
      }
    }
  }

  // Faults after a lone surrogate keep their texts and places; the tree
  // read before them holds the replacement.
  struct Fault {
    std::string_view text;
    std::string message;
    bool string_read;  // the string ended before the fault
  };
  const Fault faults[] = {
      {R"(["\ud83d",)", "EOF while parsing a value at line 1 column 10", true},
      {R"(["\ud83d" x])", "expected `,` or `]` at line 1 column 11", true},
      {R"(["\ud83d\uZZZZ"])", "invalid escape at line 1 column 11", false},
      {R"(["\ud83d\ud83d\uZZ"])", "invalid escape at line 1 column 17", false},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.text);
    EXPECT_FALSE(pj::passes::fast(f.text));
    auto d = pj::Document::parse(f.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), f.message);
    // parse_partial returns the tree as far as it was read instead of an error. The array is
    // already there as the root though never closed, and a string counts as an item once its
    // closing quote has been read.
    const pj::Document partial = pj::Document::parse_partial(f.text);
    ASSERT_TRUE(partial.root().is_array());
    ASSERT_EQ(partial.root().items().size(), f.string_read ? 1u : 0u);
    if (f.string_read) {
      EXPECT_EQ(partial.root().items()[0].as_string(), fffd);
    }
  }
}

// What honest peers send in ordinary use, at the sizes they reach: member
// lists of large channels, a page of dense tool schemas, a catalog of
// serving endpoints and a tool call's structured output. Each is read with
// the default bound, and also with a third of the allowance taken away and
// nothing else, so the bound keeps a margin over them.
TEST(JsonDecode, HonestMessagesAreRead) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string_view> path;  // members down to the list counted
    std::size_t items;
  };
  // An empty path counts the items of the root itself, as for the two discovery answers.
  const Case cases[] = {
      {"discovery of 24 channels of 2,000", json_shapes::discovery_answer(24, 2000), {}, 24},
      {"discovery of 1 channel of 50,000", json_shapes::discovery_answer(1, 50000), {}, 1},
      {"128 dense tools in one page", json_shapes::tool_list(128), {"result", "tools"}, 128},
      {"catalog of 1,900 endpoints", json_shapes::endpoint_catalog(1900), {"endpoints"}, 1900},
      {"10,000 structured matches", json_shapes::tool_call_update(10000),
       {"params", "update", "rawOutput", "matches"}, 10000},
  };
  const pj::ParseOptions defaults;
  // Multiplies before dividing, since this is integer arithmetic. The other options keep their
  // defaults, so a failure here and not with `defaults` means the margin has shrunk.
  const pj::ParseOptions narrower{.memory_allowance = defaults.memory_allowance * 2 / 3};
  for (const auto& c : cases) {
    for (const auto& options : {defaults, narrower}) {
      auto d = pj::Document::parse(c.text, options);
      ASSERT_TRUE(d) << c.name << ": " << d.error().message();
      // A cursor that starts at the root and moves one member down for each name in the path. A
      // missing name ends the test, so the count below is taken from the list that was meant.
      pj::Node n = d->root();
      for (std::string_view key : c.path) {
        auto next = n.find(key);
        ASSERT_TRUE(next) << c.name << ": " << key;
        n = *next;
      }
      EXPECT_EQ(n.items().size(), c.items) << c.name;
    }
  }
  // The member lists themselves, decoded.
  auto d = pj::Document::parse(json_shapes::discovery_answer(1, 50000));
  ASSERT_TRUE(d);
  // Passing the document along lets a fault in the decoding be placed in the text.
  auto tags = pj::decode_as<std::vector<std::vector<std::string>>>(*d->root().items()[0].find("tags"), &*d);
  ASSERT_TRUE(tags) << tags.error().message();
  // One more than the 50,000 members: the list holds one other tag besides them. The last tag
  // belongs to member 49999, counted from 0, which is why hex_of takes that number.
  ASSERT_EQ(tags->size(), 50001u);
  EXPECT_EQ(tags->back().front(), "p");
  EXPECT_EQ(tags->back().back(), json_shapes::hex_of(49999, 64));
}

// Positions over longer texts: lines that cross the reader's blocks of 64
// bytes, both readers alike.
TEST(JsonDecode, PositionsInLongTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // With 70 spaces a padded line is longer than a block of 64 bytes, so the start of the line and
  // the fault on it fall into different blocks.
  const std::string pad(70, ' ');
  const std::string lines = "[\n" + pad + "1,\n" + pad + "\n2,\n\n\n" + pad + "3";
  // The last three cases set line breaks at block edges: 128 of them fill two blocks exactly,
  // after 63 spaces the break is the last byte of the first block, and after 64 it is the first
  // byte of the second. A count that lost or doubled a break at the edge would give a wrong line.
  const Case cases[] = {
      {lines + " x]", "expected `,` or `]` at line 7 column 73"},
      {lines + "\n" + std::string(200, '\n') + "}", "expected `,` or `]` at line 208 column 1"},
      {std::string(128, '\n') + "x", "expected value at line 129 column 1"},
      {std::string(63, ' ') + "\n" + "x", "expected value at line 2 column 1"},
      {std::string(64, ' ') + "\n" + "x", "expected value at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto r = pj::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    auto d = pj::Document::parse(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.expected);
  }
  // Positions a typed decoder takes from the tree.
  auto typed = pj::decode_text_as<Shell>(std::string(100, '\n') + pad + R"({"command": 5})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "invalid type: integer `5`, expected a string at line 101 column 83");
}

TEST(JsonDecode, UnexpectedForms) {
  struct Case {
    pj::Unexpected u;
    std::string expected;
  };
  // A float keeps a sign of being one, `1.0` and not `1`, so that it cannot be read as an integer
  // in a message. Very large and very small values turn to an exponent without a plus sign,
  // `1e20`, while 0.00012 is still written out. Strings are quoted and escaped, so a line break in
  // the input does not break the message.
  const Case cases[] = {
      {pj::Unexpected::null(), "null"},
      {pj::Unexpected::of_bool(false), "boolean `false`"},
      {pj::Unexpected::of_unsigned(18446744073709551615ull), "integer `18446744073709551615`"},
      {pj::Unexpected::of_signed(-5), "integer `-5`"},
      {pj::Unexpected::of_float(1.0), "floating point `1.0`"},
      {pj::Unexpected::of_float(0.1), "floating point `0.1`"},
      {pj::Unexpected::of_float(1e20), "floating point `1e20`"},
      {pj::Unexpected::of_float(1.5e-7), "floating point `1.5e-7`"},
      {pj::Unexpected::of_float(123456.789), "floating point `123456.789`"},
      {pj::Unexpected::of_float(0.00012), "floating point `0.00012`"},
      {pj::Unexpected::of_float(-0.0), "floating point `-0.0`"},
      {pj::Unexpected::of_string("a\"b\n"), "string \"a\\\"b\\n\""},
      {pj::Unexpected::sequence(), "sequence"},
      {pj::Unexpected::map(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.u.to_string(), c.expected);
  // The list of names has three forms, for one name, for two and for more; the struct tests reach
  // them through decoding, here they are called directly.
  EXPECT_EQ(pj::text::unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(pj::text::unknown_field("foo", {"a"}), "unknown field `foo`, expected `a`");
  EXPECT_EQ(pj::text::unknown_field("foo", {"a", "b"}), "unknown field `foo`, expected `a` or `b`");
  EXPECT_EQ(pj::text::invalid_length(0, "struct X with 2 elements"),
            "invalid length 0, expected struct X with 2 elements");
}

namespace {

enum class Availability { available, cli_missing };
struct EnvKey {
  std::string key;
};
struct Login {
  std::vector<std::string> probe_args;
  Availability availability = Availability::available;
};
// Holds no data: being the active alternative of the variant says it all, so it needs no Struct
// decoder.
struct GitBash {};
using Requirement = std::variant<EnvKey, Login, GitBash>;

// The parts are static like the decoder built from them, and are made before it, so they live as
// long as the reference returned. The order of the variant calls is the order of names in the
// "unknown variant" message.
const pj::Tagged<Requirement>& requirement_decoder() {
  static const pj::StringEnum<Availability> availability(
      "Availability", {{"available", Availability::available}, {"cli_missing", Availability::cli_missing}});
  static const auto env = pj::Struct<EnvKey>("EnvKey").field("key", &EnvKey::key);
  static const auto login = pj::Struct<Login>("Login")
                                .field("probe_args", &Login::probe_args)
                                .field("availability", &Login::availability, availability);
  static const auto d = pj::Tagged<Requirement>("Requirement", "surface")
                            .variant("env_key", env)
                            .variant("cli_login", login)
                            .unit_variant("git_bash", Requirement(GitBash{}));
  return d;
}

std::string requirement_error(std::string_view text) {
  auto r = pj::decode_text(text, requirement_decoder());
  return r ? "<ok>" : r.error().message();
}

}  // namespace

TEST(JsonDecode, TaggedAndUntaggedEnums) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // The tag may stand anywhere in the object, so `key` before `surface` is read too. A fault in
  // the tag is placed at the tag, but one inside the chosen variant is placed at the end of the
  // whole object: in the `gone` case the value ends at column 60 and the message says 61, the
  // closing brace. Keys a variant does not know are passed over, also for `git_bash`.
  const Case cases[] = {
      {R"({"surface":"env_key","key":"K"})", "<ok>"},
      {R"({"key":"K","surface":"env_key","extra":1})", "<ok>"},
      {R"({"surface":"git_bash","anything":1})", "<ok>"},
      {R"({"key":"K"})", "missing field `surface` at line 1 column 11"},
      {R"({"surface":"nope"})", "unknown variant `nope`, expected one of `env_key`, `cli_login`, `git_bash` at line 1 column 17"},
      {R"({"surface":"env_key","surface":"env_key","key":"K"})", "duplicate field `surface` at line 1 column 30"},
      {R"({"surface":"env_key"})", "missing field `key` at line 1 column 21"},
      {R"({"surface":"cli_login","probe_args":[],"availability":"gone"})",
       "unknown variant `gone`, expected `available` or `cli_missing` at line 1 column 61"},
      {R"({"surface":"cli_login","probe_args":"x","availability":"available"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 67"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Requirement at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(requirement_error(c.input), c.expected) << c.input;

  auto login = pj::decode_text(R"({"surface":"cli_login","probe_args":["a"],"availability":"cli_missing"})",
                               requirement_decoder());
  ASSERT_TRUE(login);
  // Checked before std::get, which throws when another alternative is active.
  ASSERT_TRUE(std::holds_alternative<Login>(*login));
  EXPECT_EQ(std::get<Login>(*login).availability, Availability::cli_missing);

  using Scope = std::variant<std::string, std::vector<std::string>>;
  // A string and an array cannot both match one value, so the order of the two alternatives does
  // not matter here. When neither fits, as with `5`, the message names the enum as a whole and not
  // the reasons of the single attempts.
  const auto scope = pj::Untagged<Scope>("ChannelScope")
                         .alternative([](const pj::Node& n, const pj::Context& c) { return pj::Decode<std::string>::decode(n, c); })
                         .alternative([](const pj::Node& n, const pj::Context& c) {
                           return pj::Decode<std::vector<std::string>>::decode(n, c);
                         });
  EXPECT_TRUE(pj::decode_text(R"("all")", scope));
  EXPECT_TRUE(pj::decode_text(R"(["a"])", scope));
  auto bad = pj::decode_text("5", scope);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "data did not match any variant of untagged enum ChannelScope at line 1 column 1");
}

TEST(JsonDecode, NumbersAndValues) {
  auto big = pj::decode_text_as<std::uint64_t>("18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, 18446744073709551615ull);
  // One above the largest 64-bit value is still a valid number, but it is read as a float. So this
  // is a type fault showing the rounded float and not an "invalid value".
  auto over = pj::decode_text_as<std::uint64_t>("18446744073709551616");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  // Minus zero has no integer form that keeps its sign, so it is read as a float and refused where
  // an unsigned integer is wanted.
  auto minus_zero = pj::decode_text_as<std::uint64_t>("-0");
  ASSERT_FALSE(minus_zero);
  EXPECT_EQ(minus_zero.error().detail(), "invalid type: floating point `-0.0`, expected u64");
  // Here the number is a proper integer that does not fit the target, one below the least int8
  // value, so the wording is "invalid value" rather than "invalid type".
  auto i8 = pj::decode_text_as<std::int8_t>("-129");
  ASSERT_FALSE(i8);
  EXPECT_EQ(i8.error().detail(), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(*pj::decode_text_as<double>("3"), 3.0);
  auto any = pj::decode_text_as<nlohmann::json>(R"({"b":[1,{"c":null}],"a":"x"})");
  ASSERT_TRUE(any);
  // nlohmann's default object sorts its keys, so `a` comes before `b` although the text has them
  // the other way round. The ordered value below keeps the order of the text.
  EXPECT_EQ(any->dump(), R"({"a":"x","b":[1,{"c":null}]})");
  auto ordered = pj::parse_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
  auto map = pj::decode_text_as<std::map<std::string, int>>(R"({"x":1,"y":-2})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("y"), -2);
}

// Tool arguments inside a request line: the typed reading sees a key given
// twice, and its texts carry no position (the arguments are not a document
// of their own).
TEST(JsonDecode, SubNodeOfARequestLine) {
  const std::string_view line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"shell","arguments":{"command":"a","command":"b"}}})";
  auto document = pj::Document::parse(line);
  ASSERT_TRUE(document);
  const auto params = document->root().find("params");
  // Ends the test if the member is absent, since the result is dereferenced in the following step.
  ASSERT_NE(params, nullptr);
  const auto arguments = params->find("arguments");
  ASSERT_NE(arguments, nullptr);
  auto r = pj::decode_node(*arguments, Shell::json_decoder(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `command`");
  // With the document, the same fault is placed in the line.
  auto placed = pj::decode_node(*arguments, Shell::json_decoder(), &*document);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), "duplicate field `command` at line 1 column 107");
  // The generic value keeps the last one.
  EXPECT_EQ(pj::to_value(*arguments).dump(), R"({"command":"b"})");
}

// A fault of type met before a syntax fault is the one reported; trailing
// characters come after the value's own faults.
TEST(JsonDecode, FaultOrderInMalformedText) {
  struct Case {
    std::string_view input;
    std::string (*run)(std::string_view, pj::DecodeOptions);
    std::string expected;
  };
  // The outcome is that of a reader that checks types as it goes. In `{"command":5,` the 5 at
  // column 12 is refused before the missing rest is noticed, and `{"foo":` is refused for its name
  // without waiting for a value. In `{"foo` the name never ends, so there is no field to refuse
  // and the end of input is reported. A missing field can be told only at the closing brace, so an
  // object cut off earlier is an EOF fault.
  const Case cases[] = {
      {R"({"command":5,)", &error_of<Shell>, "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"command":"x",)", &error_of<Shell>, "EOF while parsing a value at line 1 column 15"},
      {R"({"command":"x"} x)", &error_of<Shell>, "trailing characters at line 1 column 17"},
      {R"({"command":5} x)", &error_of<Shell>, "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"other":[1,2)", &error_of<Shell>, "EOF while parsing a list at line 1 column 13"},
      {R"({"command":[1,)", &error_of<Shell>, "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"foo":)", &error_of<Todo>, "unknown field `foo`, expected `todos` at line 1 column 6"},
      {R"({"foo)", &error_of<Todo>, "EOF while parsing a string at line 1 column 5"},
      {R"({"todos":[{"text":"a"},{"text":1)", &error_of<Todo>,
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"todos":[{"text":"a"},{"text":"b")", &error_of<Todo>, "EOF while parsing an object at line 1 column 34"},
      {"\xEF\xBB\xBF{}", &error_of<Hook>, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input, {}), c.expected) << c.input;
}
