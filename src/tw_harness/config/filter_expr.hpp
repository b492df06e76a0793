#pragma once
// The rule filter-expression language: a small, strictly typed expression
// language evaluated against a context of named variables and functions.
//
// Values and types
//   boolean   true, false
//   integer   signed 64-bit; decimal literals only (0, 42, 9223372036854775807);
//             a leading "-" is the negation operator
//   string    "double" or 'single' quoted UTF-8 text; escapes \\ \" \' \n \r \t
//   There are no implicit conversions: every operator and function checks
//   the types of its operands and fails with a type error otherwise.
//
// Grammar (lowest precedence first; binary operators associate to the left)
//   expression     := or
//   or             := and ( "||" and )*
//   and            := comparison ( "&&" comparison )*
//   comparison     := additive ( ( "==" | "!=" | "<" | "<=" | ">" | ">=" ) additive )?
//   additive       := multiplicative ( ( "+" | "-" ) multiplicative )*
//   multiplicative := unary ( ( "*" | "/" | "%" ) unary )*
//   unary          := ( "!" | "-" ) unary | primary
//   primary        := integer | string | "true" | "false"
//                   | identifier                         (a variable)
//                   | identifier "(" [ expression ( "," expression )* ] ")"   (a call)
//                   | "(" expression ")"
//   identifier     := [A-Za-z_][A-Za-z0-9_]*   (true and false are reserved)
//   White space (space, tab, CR, LF) may stand between tokens.
//
// Operators
//   == !=           both operands of one type (any type)
//   < <= > >=       two integers, or two strings (compared byte by byte)
//   + - * / %       integers only; checked: overflow and division or remainder
//                   by zero are errors; "/" truncates toward zero, "%" takes
//                   the sign of the left operand
//   unary -         integer, checked
//   ! && ||         booleans only; "&&" and "||" short-circuit, so the right
//                   side is neither evaluated nor type-checked when the left
//                   side decides the result
//   A comparison takes no comparison as direct operand: a == b == c is a
//   syntax error (write (a == b) == c).
//
// Limits
//   The syntax tree may be at most kMaxDepth (64) levels deep, and
//   parentheses, unary operators and calls may nest at most 64 deep; a long
//   chain of one binary operator counts one level per operator (so an "||"
//   chain holds at most about 60 terms). Rule filters are also limited to
//   4096 bytes by the rules loader.
//
// Variables and functions come from the evaluation Context. In rule filters
// the harness provides content, author, channel_id (strings), kind and
// timestamp (integers), and str_contains(text, part), str_starts_with(text,
// prefix), str_ends_with(text, suffix) (booleans) and str_len(text) (integer,
// bytes).
//
// Error texts
//   compiling:  "empty expression"
//               "unexpected character '{c}' at byte {n}"
//               "unterminated string literal at byte {n}"
//               "invalid escape sequence '\{c}' at byte {n}"
//               "integer literal out of range at byte {n}"
//               "unexpected {token} at byte {n}" / "unexpected end of expression"
//               "expected ')' at byte {n}" / "expected ',' or ')' at byte {n}"
//               "comparison operators cannot be chained at byte {n}"
//               "expression nested too deeply (max 64 levels)"
//   evaluating: "unknown variable: {name}"
//               "unknown function: {name}"
//               "type error: '{op}' expects {what}, got {type}[ and {type}]"
//               "integer overflow: {a} {op} {b}" / "integer overflow: -{a}"
//               "division by zero" / "remainder by zero"
//               "expected a boolean, got {type} {value}"   (evaluate_boolean)
//               functions: "{name}: expected {n} argument(s), got {m}",
//                          "{name}: argument {i} must be a string, got {type}"
//   Byte positions count from 0 in the expression text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw_harness::filter::expr {

inline constexpr std::size_t kMaxDepth = 64;

enum class Type { Boolean, Integer, String };
std::string_view type_name(Type type);  // "boolean", "integer", "string"

// A value during evaluation; a string borrows from the expression or the
// context, which outlive the evaluation.
class Value {
 public:
  Value(bool b) : v_(b) {}                      // NOLINT
  Value(std::int64_t i) : v_(i) {}              // NOLINT
  Value(std::string_view s) : v_(s) {}          // NOLINT
  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_boolean() const { return v_.index() == 0; }
  bool is_integer() const { return v_.index() == 1; }
  bool is_string() const { return v_.index() == 2; }
  bool as_boolean() const { return std::get<0>(v_); }
  std::int64_t as_integer() const { return std::get<1>(v_); }
  std::string_view as_string() const { return std::get<2>(v_); }
  // true / 42 / "quoted text"
  std::string display() const;
  bool operator==(const Value&) const = default;

 private:
  std::variant<bool, std::int64_t, std::string_view> v_;
};

// An owned variable value held by a Context.
using OwnedValue = std::variant<bool, std::int64_t, std::string>;

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// A function receives its evaluated arguments and returns a value or an
// error message (which becomes the evaluation error as it is).
using Function = std::expected<Value, std::string> (*)(std::span<const Value> args);

class Context {
 public:
  Context() = default;
  Context(std::size_t variables, std::size_t functions) {
    variables_.reserve(variables);
    functions_.reserve(functions);
  }
  // Refuses a name that is not an identifier or is reserved, and a second
  // definition of a name.
  std::expected<void, std::string> set_variable(std::string name, OwnedValue value);
  std::expected<void, std::string> set_function(std::string name, Function function);

  const OwnedValue* variable(std::string_view name) const;
  Function function(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, OwnedValue>> variables_;
  std::vector<std::pair<std::string, Function>> functions_;
};

struct Node;

class Expression {
 public:
  static std::expected<Expression, Error> compile(std::string_view text);

  std::expected<Value, Error> evaluate(const Context& context) const;
  // A result that is not a boolean is an error carrying the value.
  std::expected<bool, Error> evaluate_boolean(const Context& context) const;

 private:
  struct Tree;
  explicit Expression(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;  // immutable, shared by copies
};

// Compiles and evaluates in one step.
std::expected<bool, Error> evaluate_boolean(std::string_view text, const Context& context);

}  // namespace tw_harness::filter::expr
