/*
 * Checks the filter expression language from text to result. A text is compiled into an
 * Expression, which is evaluated against a Context of named variables, and both steps hand back a
 * message on failure instead of throwing. Tables of cases pin the results, the exact error wording
 * and the byte offsets, so rewording a message breaks these tests. Further tests cover the nesting
 * limit, the rules for variable names and a stream of random token strings. The helpers eval and
 * harness_context give the table tests one shared path and one fixed set of variables.
 */
#include <gtest/gtest.h>

#include "tw_harness/config/filter.hpp"
#include "tw_harness/config/filter_expr.hpp"

namespace {

using namespace tw_harness::filter;
using expr::Expression;

// The expected values below depend on these defaults: "hello world" is 11 bytes long and kind is
// 9, so str_len(content) == 11 and kind == 9 hold. The result of build_eval_context is
// dereferenced unchecked, so the fixed fields must stay acceptable to it.
expr::Context harness_context(std::string content = "hello world", std::int64_t kind = 9) {
  FilterContext fc{.content = std::move(content),
                   .author = std::string(64, 'a'),
                   .kind = kind,
                   .channel_id = "123e4567-e89b-12d3-a456-426614174000",
                   .timestamp = 1700000000};
  return *build_eval_context(fc);
}

// Joins both stages into one result. A compile error and an evaluation error come back in the same
// form, so the tables that use this helper do not show which stage refused the text.
std::expected<bool, expr::Error> eval(const std::string& text, const expr::Context& ctx) {
  auto e = Expression::compile(text);
  if (!e) return std::unexpected(e.error());
  return e->evaluate_boolean(ctx);
}

TEST(FilterExpression, TrueAndFalse) {
  auto ctx = harness_context();
  // Several cases fix grouping and rounding. 10 - 2 - 3 is 5 only when grouped from the left; from
  // the right it would be 11. Division truncates toward zero, so -7 / 2 is -3 and the remainder is
  // -1, because -3 * 2 - 1 gives -7 again.
  const std::pair<const char*, bool> cases[] = {
      {"true", true},
      {"!true", false},
      {"kind == 9", true},
      {"kind != 9", false},
      {"kind >= 9 && kind <= 9", true},
      {"kind < 9 || kind > 9", false},
      {"str_contains(content, \"world\")", true},
      {"str_contains(content, '')", true},
      {"str_starts_with(content, 'hello')", true},
      {"str_ends_with(content, 'hello')", false},
      {"str_len(content) == 11", true},
      {"author == 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'", true},
      {"channel_id == \"123e4567-e89b-12d3-a456-426614174000\"", true},
      {"timestamp > 1600000000", true},
      {"1 + 2 * 3 == 7", true},
      {"(1 + 2) * 3 == 9", true},
      {"-7 / 2 == -3 && -7 % 2 == -1", true},
      {"10 - 2 - 3 == 5", true},
      {"--5 == 5", true},
      {"!!(kind == 9)", true},
      {"\"b\" > \"a\" && 'abc' < 'abd'", true},
      {"true == true && false != true", true},
      {"\"a\\\"b\" == 'a\"b'", true},
      {"'tab\\there' != 'tab there'", true},
      {"false && (1 / 0 == 1)", false},  // short circuit: right side never evaluated
      {"true || undefined_name", true},
      {"(kind == 9) == true", true},
      {"9223372036854775807 > 0", true},
  };
  for (const auto& [text, expected] : cases) {
    auto r = eval(text, ctx);
    // The streamed r.error() is evaluated only when the assertion fails, which is exactly when an
    // error exists to read.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(FilterExpression, StrictTypesAndCheckedArithmetic) {
  auto ctx = harness_context();
  // The smallest 64-bit integer is reached by subtraction, -9223372036854775807 - 1, because its
  // magnitude does not fit a positive literal. Dividing it by -1 or negating it must be reported,
  // as the result would be one above the maximum. In the same way 4611686018427387904 * 2 is 2^63,
  // just out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"kind", "expected a boolean, got integer 9"},
      {"content", "expected a boolean, got string \"hello world\""},
      {"kind == '9'", "type error: '==' expects operands of one type, got integer and string"},
      {"kind < 'a'", "type error: '<' expects two integers or two strings, got integer and string"},
      {"true < false", "type error: '<' expects two integers or two strings, got boolean and boolean"},
      {"'a' + 'b' == 'ab'", "type error: '+' expects integers, got string and string"},
      {"!kind", "type error: '!' expects a boolean, got integer"},
      {"-content == 1", "type error: '-' expects an integer, got string"},
      {"kind && true", "type error: '&&' expects booleans, got integer"},
      {"true && kind", "type error: '&&' expects booleans, got integer"},
      {"false || 1", "type error: '||' expects booleans, got integer"},
      {"9223372036854775807 + 1 > 0", "integer overflow: 9223372036854775807 + 1"},
      {"-9223372036854775807 - 2 < 0", "integer overflow: -9223372036854775807 - 2"},
      {"4611686018427387904 * 2 > 0", "integer overflow: 4611686018427387904 * 2"},
      {"(-9223372036854775807 - 1) / -1 > 0", "integer overflow: -9223372036854775808 / -1"},
      {"-(-9223372036854775807 - 1) > 0", "integer overflow: --9223372036854775808"},
      {"kind / 0 == 1", "division by zero"},
      {"kind % 0 == 1", "remainder by zero"},
      {"nope == 1", "unknown variable: nope"},
      {"nope(1)", "unknown function: nope"},
      {"str_len(kind) > 1", "str_len: argument 1 must be a string, got integer"},
      {"str_len(content, content) > 1", "str_len: expected 1 argument(s), got 2"},
      {"str_contains(content)", "str_contains: expected 2 argument(s), got 1"},
      {"str_starts_with(content, 1)", "str_starts_with: argument 2 must be a string, got integer"},
      {"str_ends_with(1, 2, 3, 4, 5)", "str_ends_with: expected 2 argument(s), got 5"},
  };
  for (const auto& [text, message] : cases) {
    auto r = eval(text, ctx);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(FilterExpression, CompileErrors) {
  // Offsets count bytes from zero. In "kind = 9" the four letters and a blank fill bytes 0 to 4,
  // so the '=' is at 5. An offset equal to the length means the input ended too early: "(kind ==
  // 9" has 10 bytes and the missing ')' is reported at byte 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"kind ==", "unexpected end of expression"},
      {"kind = 9", "unexpected character '=' at byte 5"},
      {"kind == 9 & true", "unexpected character '&' at byte 10"},
      {"kind | 1", "unexpected character '|' at byte 5"},
      {"kind == \u00e9", "unexpected character '\u00e9' at byte 8"},
      {"'open", "unterminated string literal at byte 0"},
      {"'bad \\q'", "invalid escape sequence '\\q' at byte 5"},
      {"99999999999999999999 > 1", "integer literal out of range at byte 0"},
      {"9abc", "unexpected character 'a' at byte 1"},
      {"(kind == 9", "expected ')' at byte 10"},
      {"kind == 9)", "unexpected ')' at byte 9"},
      {"str_len(content content)", "expected ',' or ')' at byte 16"},
      {"kind == 1 == true", "comparison operators cannot be chained at byte 10"},
      {"1 2", "unexpected '2' at byte 2"},
      {"true()", "unexpected '(' at byte 4"},
  };
  for (const auto& [text, message] : cases) {
    auto e = Expression::compile(text);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().message, message) << text;
  }
}

TEST(FilterExpression, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '(') + "true" + std::string(n, ')'); };
  // 63 levels must pass and 65 must fail; the test leaves 64 itself unpinned.
  EXPECT_TRUE(Expression::compile(nested(63)).has_value());
  auto deep = Expression::compile(nested(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "expression nested too deeply (max 64 levels)");
  // Four thousand parentheses fail cleanly (no deep recursion).
  EXPECT_FALSE(Expression::compile(nested(2000)).has_value());
  // Prefix operators nest without a parenthesis, so a long run of them has to be refused as well.
  EXPECT_FALSE(Expression::compile(std::string(4000, '!') + "true").has_value());

  // Builds a flat expression: chain(3) is "kind == 1 || kind == 2 || kind == 3". Forty terms must
  // compile and a hundred must not, so long operator chains are limited even without parentheses.
  // With kind 9 the ninth term is the one that makes chain(40) true.
  auto chain = [](int n) {
    std::string s = "kind == 1";
    for (int i = 1; i < n; ++i) s += " || kind == " + std::to_string(i + 1);
    return s;
  };
  auto ctx = harness_context();
  auto ok = Expression::compile(chain(40));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // Comparing the returned expected with true holds only if it carries a value and that value is
  // true, so an evaluation error also fails here.
  EXPECT_EQ(ok->evaluate_boolean(ctx), true);
  EXPECT_FALSE(Expression::compile(chain(100)).has_value());
}

TEST(FilterExpression, BytesAndContextRules) {
  // str_len counts bytes: ten two-byte characters are 20.
  std::string ten_two_byte;
  for (int i = 0; i < 10; ++i) ten_two_byte += "\u00e9";
  auto e = Expression::compile("str_len(content) > 10");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->evaluate_boolean(harness_context(std::string(11, 'x'))), true);
  EXPECT_EQ(e->evaluate_boolean(harness_context(std::string(10, 'x'))), false);
  EXPECT_EQ(e->evaluate_boolean(harness_context(ten_two_byte)), true);

  // A name can be set once, and neither a literal keyword nor a name containing an operator
  // character is accepted. The refused second definition leaves the first in place, which is why x
  // == 1 still holds at the end.
  expr::Context ctx;
  EXPECT_TRUE(ctx.set_variable("x", std::int64_t{1}).has_value());
  EXPECT_EQ(ctx.set_variable("x", std::int64_t{2}).error(), "variable defined twice: x");
  EXPECT_EQ(ctx.set_variable("true", true).error(), "invalid variable name: true");
  EXPECT_EQ(ctx.set_variable("a-b", true).error(), "invalid variable name: a-b");
  EXPECT_EQ(expr::evaluate_boolean("x == 1", ctx), true);
}

}  // namespace

namespace {

// Arbitrary token soup (fixed seed): compiling and evaluating never crash and
// every failure carries a message.
TEST(FilterExpression, ArbitraryInputFailsCleanly) {
  // The mix holds broken fragments on purpose: a lone quote, a lone backslash, single '=' and '&',
  // and the byte 0xff, which is not valid UTF-8. Function names carry their opening parenthesis so
  // that calls arise more often.
  const char* pieces[] = {"(", ")", "!", "-", "+", "*", "/", "%", "&&", "||", "==", "!=", "<",
                          "<=", ">", ">=", ",", "kind", "content", "str_len(", "str_contains(",
                          "'x'", "\"y\"", "0", "9223372036854775807", "true", "false", " ", "'",
                          "\\", "=", "&", "\xc3\xa9", "\xff", "nope"};
  auto ctx = harness_context();
  // The seed must not be zero, since the shifts and exclusive ors below would then yield zero for
  // ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int compiled = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // Gives 0 to 23 pieces; with 0 the text is empty, which is a compile error of its own.
    int n = static_cast<int>(next() % 24);
    for (int j = 0; j < n; ++j) text += pieces[next() % std::size(pieces)];
    auto e = Expression::compile(text);
    if (!e) {
      EXPECT_FALSE(e.error().message.empty()) << text;
      continue;
    }
    ++compiled;
    auto r = e->evaluate(ctx);
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << text;
    }
  }
  // Without this check the test could pass with each text refused by the compiler and evaluation
  // never reached.
  EXPECT_GT(compiled, 0);
}

}  // namespace
