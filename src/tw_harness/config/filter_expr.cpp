/*
 * Turns the text of a filter expression into a flat list of nodes and computes that list's value
 * against a set of named variables and functions. Compiling reads one token at a time and climbs
 * from loose to tight operators, adding each node after its operands. Evaluating walks recursively
 * from the root index and looks names up in the context at that moment, so a misspelled name
 * compiles and fails when it is reached. Failures of both stages travel as returned error texts.
 * Depth limits applied while parsing also bound the recursion of the later evaluation.
 */
#include "tw_harness/config/filter_expr.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/utf8.hpp"

namespace tw_harness::filter::expr {

namespace {

enum class Op : std::uint8_t {
  Bool, Int, Str, Var, Call,
  Not, Neg,
  Or, And,
  Eq, Ne, Lt, Le, Gt, Ge,
  Add, Sub, Mul, Div, Rem,
};

// Feeds the type and overflow messages, which are raised for operators; literals, variables and
// calls have no symbol and would show as "?".
std::string_view op_text(Op op) {
  switch (op) {
    case Op::Not: return "!";
    case Op::Neg: return "-";
    case Op::Or: return "||";
    case Op::And: return "&&";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Rem: return "%";
    default: return "?";
  }
}

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// The words true and false are refused because the lexer turns them into literal tokens, so a
// variable or function of that name could not be reached from an expression.
bool is_identifier(std::string_view name) {
  if (name.empty() || !is_ident_start(name[0])) return false;
  if (!std::all_of(name.begin(), name.end(), is_ident_char)) return false;
  return name != "true" && name != "false";
}

}  // namespace

// One flat record for all node kinds; op decides which of the other fields carry meaning, and the
// rest keep their defaults.
struct Node {
  Op op;
  // Height of the subtree: 1 for a leaf, otherwise one more than the deepest child. Parser::add
  // computes it and refuses a node above kMaxDepth.
  std::uint32_t depth = 1;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;                 // string literal, variable or function name
  // Indexes into the node vector, in source order. They stay right when the vector reallocates
  // during parsing, which pointers would not.
  std::vector<std::uint32_t> kids;  // operands or call arguments
};

// Children are stored before their parent, so in a finished tree the root is the last node.
struct Expression::Tree {
  std::vector<Node> nodes;
  std::uint32_t root = 0;
};

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Boolean: return "boolean";
    case Type::Integer: return "integer";
    case Type::String: return "string";
  }
  return "?";
}

std::string Value::display() const {
  switch (type()) {
    case Type::Boolean: return as_boolean() ? "true" : "false";
    case Type::Integer: return std::to_string(as_integer());
    case Type::String: return platform::utf8::quoted(as_string());
  }
  return {};
}

// ---------------------------------------------------------------- context

std::expected<void, std::string> Context::set_variable(std::string name, OwnedValue value) {
  // Both checks come before the insertion, so a refused definition leaves the context as it was
  // and an earlier value of that name stays in force.
  if (!is_identifier(name)) return std::unexpected("invalid variable name: " + name);
  if (variable(name) != nullptr) return std::unexpected("variable defined twice: " + name);
  variables_.emplace_back(std::move(name), std::move(value));
  return {};
}

std::expected<void, std::string> Context::set_function(std::string name, Function function) {
  if (!is_identifier(name)) return std::unexpected("invalid function name: " + name);
  if (function == nullptr) return std::unexpected("missing function body: " + name);
  // The parameter hides the member function of the same name, hence this->. Variables and
  // functions are separate lists, so one name may stand in both; a following '(' decides which
  // list is asked.
  if (this->function(name) != nullptr) return std::unexpected("function defined twice: " + name);
  functions_.emplace_back(std::move(name), function);
  return {};
}

// A linear scan. The pointer leads into the context's own list, so do not hold it across a later
// set_variable.
const OwnedValue* Context::variable(std::string_view name) const {
  for (const auto& [n, v] : variables_) {
    if (n == name) return &v;
  }
  return nullptr;
}

Function Context::function(std::string_view name) const {
  for (const auto& [n, f] : functions_) {
    if (n == name) return f;
  }
  return nullptr;
}

// ---------------------------------------------------------------- parser

namespace {

// Minus stands for both negation and subtraction; the lexer does not tell them apart, the position
// in the grammar does.
enum class Tok {
  End, Int, Str, Ident, True, False, LParen, RParen, Comma,
  Not, Minus, Plus, Star, Slash, Percent, AndAnd, OrOr, Eq, Ne, Lt, Le, Gt, Ge,
};

struct Token {
  Tok kind = Tok::End;
  std::size_t pos = 0;
  std::string text;  // decoded string literal or identifier
  std::int64_t integer = 0;
};

// Positions are zero-based byte offsets, not character counts: in "a = b" the lone '=' is reported
// at byte 2.
std::string at(std::size_t pos) { return " at byte " + std::to_string(pos); }

// Recursive descent with one token of lookahead. Each parse function starts with its first token
// already in tok_ and, on success, leaves tok_ on the first token that it did not use. After a
// failure the node list may hold leftovers, and compile then drops the whole tree.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Node>& nodes) : text_(text), nodes_(nodes) {}

  std::expected<std::uint32_t, Error> parse_all() {
    if (auto r = advance(); !r) return std::unexpected(r.error());
    // Text that is empty or only blanks gets its own message instead of "unexpected end of
    // expression".
    if (tok_.kind == Tok::End) return std::unexpected(Error{"empty expression"});
    auto root = parse_or();
    if (!root) return root;
    // A complete expression may be followed by more text: "a b" stops after a, and the rest is
    // reported as unexpected 'b' at byte 2.
    if (tok_.kind != Tok::End) return std::unexpected(unexpected_token());
    return root;
  }

 private:
  std::string_view text_;
  std::vector<Node>& nodes_;
  std::size_t pos_ = 0;
  Token tok_;
  // Counts the open unary operators, parentheses and calls, which is how deep the parser's own
  // recursion is at the moment.
  std::size_t nesting_ = 0;

  Error too_deep() const {
    return Error{"expression nested too deeply (max " + std::to_string(kMaxDepth) + " levels)"};
  }

  Error unexpected_token() const {
    if (tok_.kind == Tok::End) return Error{"unexpected end of expression"};
    // Cuts the token out of the source text, so a string literal is shown with its quotes and
    // escapes as typed.
    std::string_view shown = text_.substr(tok_.pos, token_length());
    return Error{"unexpected '" + std::string(shown) + "'" + at(tok_.pos)};
  }

  // Holds because pos_ rests just behind the current token until the next advance.
  std::size_t token_length() const { return pos_ - tok_.pos; }

  // Replaces tok_ with the next token. Anything still needed from the old token must be copied
  // first, as parse_primary does. At the end of the text it yields End, and goes on yielding it
  // when called again.
  std::expected<void, Error> advance() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' ||
            text_[pos_] == '\n')) {
      ++pos_;
    }
    // A fresh token, so that no text or integer of the previous one lingers.
    tok_ = Token{};
    tok_.pos = pos_;
    if (pos_ >= text_.size()) return {};
    char c = text_[pos_];
    auto two = [&](char next) { return pos_ + 1 < text_.size() && text_[pos_ + 1] == next; };
    auto single = [&](Tok k) {
      tok_.kind = k;
      pos_ += 1;
      return std::expected<void, Error>{};
    };
    auto pair = [&](Tok k) {
      tok_.kind = k;
      pos_ += 2;
      return std::expected<void, Error>{};
    };
    switch (c) {
      case '(': return single(Tok::LParen);
      case ')': return single(Tok::RParen);
      case ',': return single(Tok::Comma);
      case '+': return single(Tok::Plus);
      case '-': return single(Tok::Minus);
      case '*': return single(Tok::Star);
      case '/': return single(Tok::Slash);
      case '%': return single(Tok::Percent);
      // The longer operator wins when '=' follows directly: "a!=b" is one comparison, while "! ="
      // is a Not followed by an invalid '='.
      case '!': return two('=') ? pair(Tok::Ne) : single(Tok::Not);
      case '<': return two('=') ? pair(Tok::Le) : single(Tok::Lt);
      case '>': return two('=') ? pair(Tok::Ge) : single(Tok::Gt);
      case '=':
        // A single '=' is no operator; like a single '&' or '|', it leaves the switch and ends in
        // the unexpected character error below.
        if (two('=')) return pair(Tok::Eq);
        break;
      case '&':
        if (two('&')) return pair(Tok::AndAnd);
        break;
      case '|':
        if (two('|')) return pair(Tok::OrOr);
        break;
      case '"':
      case '\'':
        return lex_string(c);
      default:
        if (c >= '0' && c <= '9') return lex_integer();
        if (is_ident_start(c)) {
          std::size_t end = pos_;
          while (end < text_.size() && is_ident_char(text_[end])) ++end;
          tok_.text.assign(text_.substr(pos_, end - pos_));
          tok_.kind = tok_.text == "true"    ? Tok::True
                      : tok_.text == "false" ? Tok::False
                                             : Tok::Ident;
          pos_ = end;
          return {};
        }
        break;
    }
    // Show the whole character, not one byte of it.
    std::size_t p = pos_;
    char32_t cp = platform::utf8::next_char(text_, p);
    std::string shown;
    platform::utf8::append_char(shown, cp);
    return std::unexpected(Error{"unexpected character '" + shown + "'" + at(pos_)});
  }

  std::expected<void, Error> lex_integer() {
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
    // A number must not run into a name: "12ab" is refused at byte 2 instead of being read as 12
    // followed by ab.
    if (end < text_.size() && is_ident_char(text_[end])) {
      return std::unexpected(Error{"unexpected character '" + std::string(1, text_[end]) + "'" +
                                   at(end)});
    }
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text_.data() + pos_, text_.data() + end, value);
    // Digits carry no sign here, because '-' is a token of its own. The largest literal is
    // therefore 9223372036854775807, and the lowest integer has to be computed, as in
    // -9223372036854775807 - 1.
    if (ec != std::errc{} || ptr != text_.data() + end) {
      return std::unexpected(Error{"integer literal out of range" + at(pos_)});
    }
    tok_.kind = Tok::Int;
    tok_.integer = value;
    pos_ = end;
    return {};
  }

  // Either quote character opens a literal and the same one closes it, so the other kind needs no
  // escape inside. Line breaks are accepted as they are. pos_ moves only on success.
  std::expected<void, Error> lex_string(char quote) {
    std::size_t start = pos_;
    std::size_t p = pos_ + 1;
    std::string out;
    while (true) {
      if (p >= text_.size()) {
        // Points at the opening quote rather than at the end of the text, since that is where the
        // unclosed literal can be found.
        return std::unexpected(Error{"unterminated string literal" + at(start)});
      }
      char c = text_[p];
      if (c == quote) break;
      if (c == '\\') {
        if (p + 1 >= text_.size()) {
          return std::unexpected(Error{"unterminated string literal" + at(start)});
        }
        char e = text_[p + 1];
        switch (e) {
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '\'': out += '\''; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: {
            // Decodes the full character after the backslash, so a multi-byte one appears whole in
            // the message.
            std::size_t q = p + 1;
            char32_t cp = platform::utf8::next_char(text_, q);
            std::string shown;
            platform::utf8::append_char(shown, cp);
            return std::unexpected(
                Error{"invalid escape sequence '\\" + shown + "'" + at(p)});
          }
        }
        // Steps over the backslash and its partner together; otherwise the quote in 'a\'b' would
        // close the literal early. The decoded text is a'b.
        p += 2;
        continue;
      }
      // Copying byte by byte is fine for UTF-8: the bytes of a multi-byte character are all above
      // the ASCII range and cannot be mistaken for a quote or backslash.
      out += c;
      ++p;
    }
    tok_.kind = Tok::Str;
    tok_.text = std::move(out);
    pos_ = p + 1;
    return {};
  }

  // Appends a node whose children are already stored and returns its index. For 1 + 2 * 3 the
  // literals have depth 1, the product 2 and the sum 3.
  std::expected<std::uint32_t, Error> add(Node node) {
    std::uint32_t depth = 0;
    for (auto k : node.kids) depth = std::max(depth, nodes_[k].depth);
    node.depth = depth + 1;
    // This limit protects Evaluator::eval, which recurses once per level of the tree.
    if (node.depth > kMaxDepth) return std::unexpected(too_deep());
    nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  std::expected<std::uint32_t, Error> binary(Op op, std::uint32_t lhs, std::uint32_t rhs) {
    Node n{op};
    n.kids = {lhs, rhs};
    return add(std::move(n));
  }

  // Runs `next` for each operand of a left-associative chain.
  template <typename Next, typename Map>
  std::expected<std::uint32_t, Error> chain(Next next, Map map) {
    // Operands come from the next tighter level, and map both recognises this level's operators
    // and translates them. The value left in op counts only when map returns true.
    auto lhs = (this->*next)();
    if (!lhs) return lhs;
    while (true) {
      Op op;
      if (!map(tok_.kind, op)) return lhs;
      if (auto r = advance(); !r) return std::unexpected(r.error());
      auto rhs = (this->*next)();
      if (!rhs) return rhs;
      // The result so far becomes the left operand, so 10 - 3 - 2 is (10 - 3) - 2 = 5. Each round
      // also adds a level: a chain of n plain operands has depth n, and one with more than
      // kMaxDepth of them is refused even without parentheses.
      lhs = binary(op, *lhs, *rhs);
      if (!lhs) return lhs;
    }
  }

  std::expected<std::uint32_t, Error> parse_or() {
    return chain(&Parser::parse_and, [](Tok t, Op& op) {
      op = Op::Or;
      return t == Tok::OrOr;
    });
  }

  std::expected<std::uint32_t, Error> parse_and() {
    return chain(&Parser::parse_comparison, [](Tok t, Op& op) {
      op = Op::And;
      return t == Tok::AndAnd;
    });
  }

  static bool comparison_op(Tok t, Op& op) {
    switch (t) {
      case Tok::Eq: op = Op::Eq; return true;
      case Tok::Ne: op = Op::Ne; return true;
      case Tok::Lt: op = Op::Lt; return true;
      case Tok::Le: op = Op::Le; return true;
      case Tok::Gt: op = Op::Gt; return true;
      case Tok::Ge: op = Op::Ge; return true;
      default: return false;
    }
  }

  // Takes at most one comparison. "a < b < c" is an error, but "(a < b) == c" is accepted because
  // the parentheses start a new expression.
  std::expected<std::uint32_t, Error> parse_comparison() {
    auto lhs = parse_additive();
    if (!lhs) return lhs;
    Op op;
    if (!comparison_op(tok_.kind, op)) return lhs;
    if (auto r = advance(); !r) return std::unexpected(r.error());
    auto rhs = parse_additive();
    if (!rhs) return rhs;
    Op again;
    if (comparison_op(tok_.kind, again)) {
      return std::unexpected(Error{"comparison operators cannot be chained" + at(tok_.pos)});
    }
    return binary(op, *lhs, *rhs);
  }

  std::expected<std::uint32_t, Error> parse_additive() {
    return chain(&Parser::parse_multiplicative, [](Tok t, Op& op) {
      if (t == Tok::Plus) { op = Op::Add; return true; }
      if (t == Tok::Minus) { op = Op::Sub; return true; }
      return false;
    });
  }

  std::expected<std::uint32_t, Error> parse_multiplicative() {
    return chain(&Parser::parse_unary, [](Tok t, Op& op) {
      if (t == Tok::Star) { op = Op::Mul; return true; }
      if (t == Tok::Slash) { op = Op::Div; return true; }
      if (t == Tok::Percent) { op = Op::Rem; return true; }
      return false;
    });
  }

  // Raises the nesting count for the lifetime of a scope, so that the early error returns lower it
  // again too.
  struct Nest {
    std::size_t& n;
    explicit Nest(std::size_t& counter) : n(counter) { ++n; }
    ~Nest() { --n; }
  };

  // Binds tighter than the binary operators: "!a == b" means (!a) == b. Repeated signs are
  // allowed, and "--5" gives two Neg nodes around 5.
  std::expected<std::uint32_t, Error> parse_unary() {
    if (tok_.kind != Tok::Not && tok_.kind != Tok::Minus) return parse_primary();
    Nest nest(nesting_);
    // Must come before the recursion. The operand's node is added only after its parsing returns,
    // so the check in add would be too late to stop a long run of '!' from using up the stack.
    if (nesting_ > kMaxDepth) return std::unexpected(too_deep());
    Op op = tok_.kind == Tok::Not ? Op::Not : Op::Neg;
    if (auto r = advance(); !r) return std::unexpected(r.error());
    auto operand = parse_unary();
    if (!operand) return operand;
    Node n{op};
    n.kids = {*operand};
    return add(std::move(n));
  }

  std::expected<std::uint32_t, Error> parse_primary() {
    // A copy, because the advance in each branch overwrites tok_.
    Token t = tok_;
    switch (t.kind) {
      case Tok::Int: {
        if (auto r = advance(); !r) return std::unexpected(r.error());
        Node n{Op::Int};
        n.integer = t.integer;
        return add(std::move(n));
      }
      case Tok::Str: {
        if (auto r = advance(); !r) return std::unexpected(r.error());
        Node n{Op::Str};
        n.text = std::move(t.text);
        return add(std::move(n));
      }
      case Tok::True:
      case Tok::False: {
        if (auto r = advance(); !r) return std::unexpected(r.error());
        Node n{Op::Bool};
        n.boolean = t.kind == Tok::True;
        return add(std::move(n));
      }
      case Tok::LParen: {
        // Parentheses create no node: "((1))" is a single node of depth 1. Without this count, add
        // would have nothing to measure and the parser's recursion would be unbounded.
        Nest nest(nesting_);
        if (nesting_ > kMaxDepth) return std::unexpected(too_deep());
        if (auto r = advance(); !r) return std::unexpected(r.error());
        auto inner = parse_or();
        if (!inner) return inner;
        if (tok_.kind != Tok::RParen) {
          if (tok_.kind == Tok::End) return std::unexpected(Error{"expected ')'" + at(tok_.pos)});
          return std::unexpected(Error{"expected ')'" + at(tok_.pos)});
        }
        if (auto r = advance(); !r) return std::unexpected(r.error());
        return inner;
      }
      case Tok::Ident: {
        if (auto r = advance(); !r) return std::unexpected(r.error());
        // A name is a call exactly when the next token is '('; blanks between the two do not
        // matter.
        if (tok_.kind != Tok::LParen) {
          Node n{Op::Var};
          n.text = std::move(t.text);
          return add(std::move(n));
        }
        Nest nest(nesting_);
        if (nesting_ > kMaxDepth) return std::unexpected(too_deep());
        if (auto r = advance(); !r) return std::unexpected(r.error());
        Node n{Op::Call};
        n.text = std::move(t.text);
        // An empty argument list skips the loop and leaves kids empty.
        if (tok_.kind != Tok::RParen) {
          while (true) {
            // Each argument is a full expression, so "f(a || b, c)" has two. After a comma another
            // argument is required, which makes "f(a,)" fail with unexpected ')'.
            auto arg = parse_or();
            if (!arg) return arg;
            n.kids.push_back(*arg);
            if (tok_.kind == Tok::Comma) {
              if (auto r = advance(); !r) return std::unexpected(r.error());
              continue;
            }
            if (tok_.kind == Tok::RParen) break;
            return std::unexpected(Error{"expected ',' or ')'" + at(tok_.pos)});
          }
        }
        if (auto r = advance(); !r) return std::unexpected(r.error());
        return add(std::move(n));
      }
      default:
        // Reached when an operand is missing: "1 +" reports the end of the expression, "* 2"
        // reports the '*'.
        return std::unexpected(unexpected_token());
    }
  }
};

// ---------------------------------------------------------------- evaluation

class Evaluator {
 public:
  // Keeps references only, so the nodes and the context must outlive the evaluator;
  // Expression::evaluate uses it as a temporary within one statement.
  Evaluator(const std::vector<Node>& nodes, const Context& context)
      : nodes_(nodes), context_(context) {}

  // Computes one node after its children, and the first error met ends the walk. Types are checked
  // here, on actual values, since the parser accepts operands of any type.
  std::expected<Value, Error> eval(std::uint32_t index) const {
    const Node& n = nodes_[index];
    switch (n.op) {
      case Op::Bool: return Value(n.boolean);
      case Op::Int: return Value(n.integer);
      case Op::Str: return Value(std::string_view(n.text));
      case Op::Var: {
        const OwnedValue* v = context_.variable(n.text);
        if (v == nullptr) return std::unexpected(Error{"unknown variable: " + n.text});
        // A stored string is passed on as a view; the other alternatives go into the Value as they
        // are.
        return std::visit(
            [](const auto& x) -> Value {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
                return Value(std::string_view(x));
              } else {
                return Value(x);
              }
            },
            *v);
      }
      case Op::Call: return call(n);
      case Op::Not: {
        auto v = eval(n.kids[0]);
        if (!v) return v;
        if (!v->is_boolean()) return std::unexpected(unary_type_error(n.op, "a boolean", *v));
        return Value(!v->as_boolean());
      }
      case Op::Neg: {
        auto v = eval(n.kids[0]);
        if (!v) return v;
        if (!v->is_integer()) return std::unexpected(unary_type_error(n.op, "an integer", *v));
        std::int64_t out;
        // The one value without a negative is INT64_MIN; the message then reads "integer overflow:
        // --9223372036854775808".
        if (__builtin_sub_overflow(std::int64_t{0}, v->as_integer(), &out)) {
          return std::unexpected(Error{"integer overflow: -" + v->display()});
        }
        return Value(out);
      }
      case Op::And:
      case Op::Or: {
        auto lhs = eval(n.kids[0]);
        if (!lhs) return lhs;
        if (!lhs->is_boolean()) {
          return std::unexpected(unary_type_error(n.op, "booleans", *lhs));
        }
        // The left side settles && when false and || when true, and the right side is then left
        // unevaluated, errors included: "false && 1" is false, while "true && 1" is a type error.
        bool decided = n.op == Op::And ? !lhs->as_boolean() : lhs->as_boolean();
        if (decided) return lhs;
        auto rhs = eval(n.kids[1]);
        if (!rhs) return rhs;
        if (!rhs->is_boolean()) {
          return std::unexpected(unary_type_error(n.op, "booleans", *rhs));
        }
        return rhs;
      }
      default: break;
    }
    // What remains are the operators with exactly two operands. Both are evaluated before their
    // types are compared, so an error inside an operand comes before a mismatch between them.
    auto lhs = eval(n.kids[0]);
    if (!lhs) return lhs;
    auto rhs = eval(n.kids[1]);
    if (!rhs) return rhs;
    return binary(n.op, *lhs, *rhs);
  }

 private:
  const std::vector<Node>& nodes_;
  const Context& context_;

  static Error unary_type_error(Op op, std::string_view what, const Value& v) {
    return Error{"type error: '" + std::string(op_text(op)) + "' expects " + std::string(what) +
                 ", got " + std::string(type_name(v.type()))};
  }
  static Error binary_type_error(Op op, std::string_view what, const Value& a, const Value& b) {
    return Error{"type error: '" + std::string(op_text(op)) + "' expects " + std::string(what) +
                 ", got " + std::string(type_name(a.type())) + " and " +
                 std::string(type_name(b.type()))};
  }

  static std::expected<Value, Error> binary(Op op, const Value& a, const Value& b) {
    switch (op) {
      case Op::Eq:
      case Op::Ne: {
        // Comparing different types is an error and not simply unequal: 1 == "1" fails, and so
        // does 1 != "1".
        if (a.type() != b.type()) {
          return std::unexpected(binary_type_error(op, "operands of one type", a, b));
        }
        bool eq = a == b;
        return Value(op == Op::Eq ? eq : !eq);
      }
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: {
        int cmp;
        if (a.is_integer() && b.is_integer()) {
          cmp = a.as_integer() < b.as_integer() ? -1 : (a.as_integer() > b.as_integer() ? 1 : 0);
        } else if (a.is_string() && b.is_string()) {
          // Strings are ordered byte by byte, not by numeric value or locale: "10" < "9" is true,
          // and "B" sorts before "a".
          int c = a.as_string().compare(b.as_string());
          cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
        } else {
          return std::unexpected(
              binary_type_error(op, "two integers or two strings", a, b));
        }
        bool r = op == Op::Lt   ? cmp < 0
                 : op == Op::Le ? cmp <= 0
                 : op == Op::Gt ? cmp > 0
                                : cmp >= 0;
        return Value(r);
      }
      default: break;
    }
    // Arithmetic takes integers alone; '+' does not join strings.
    if (!a.is_integer() || !b.is_integer()) {
      return std::unexpected(binary_type_error(op, "integers", a, b));
    }
    std::int64_t x = a.as_integer();
    std::int64_t y = b.as_integer();
    std::int64_t out = 0;
    bool overflow = false;
    switch (op) {
      case Op::Add: overflow = __builtin_add_overflow(x, y, &out); break;
      case Op::Sub: overflow = __builtin_sub_overflow(x, y, &out); break;
      case Op::Mul: overflow = __builtin_mul_overflow(x, y, &out); break;
      case Op::Div:
      case Op::Rem:
        // Has to precede the division below, which is undefined in C++ for a zero divisor.
        if (y == 0) {
          return std::unexpected(Error{op == Op::Div ? "division by zero" : "remainder by zero"});
        }
        // The quotient would be 2^63, one more than an int64 can hold, and C++ leaves both / and %
        // undefined for this pair. Both are reported as overflow.
        if (x == INT64_MIN && y == -1) {
          overflow = true;
        } else {
          // Rounds towards zero, and the remainder takes the sign of the left operand: -7 / 2 is
          // -3 and -7 % 2 is -1.
          out = op == Op::Div ? x / y : x % y;
        }
        break;
      default: break;
    }
    if (overflow) {
      return std::unexpected(Error{"integer overflow: " + std::to_string(x) + " " +
                                   std::string(op_text(op)) + " " + std::to_string(y)});
    }
    return Value(out);
  }

  std::expected<Value, Error> call(const Node& n) const {
    // Looked up before the arguments are evaluated, so an unknown function is reported ahead of
    // errors inside its arguments. The number of arguments is not checked here; the function
    // receives the span and can return an error text.
    Function f = context_.function(n.text);
    if (f == nullptr) return std::unexpected(Error{"unknown function: " + n.text});
    // Calls take few arguments; a small inline buffer avoids allocation.
    constexpr std::size_t kInline = 4;
    if (n.kids.size() <= kInline) {
      // The false entries are placeholders; the function does not see unused ones, because its
      // span covers just the arguments passed.
      Value args[kInline] = {false, false, false, false};
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        auto v = eval(n.kids[i]);
        if (!v) return v;
        args[i] = *v;
      }
      auto r = f(std::span<const Value>(args, n.kids.size()));
      if (!r) return std::unexpected(Error{std::move(r.error())});
      return *r;
    }
    // The path for five or more arguments; order of evaluation and error handling match the short
    // one.
    std::vector<Value> args;
    args.reserve(n.kids.size());
    for (auto k : n.kids) {
      auto v = eval(k);
      if (!v) return v;
      args.push_back(*v);
    }
    auto r = f(args);
    if (!r) return std::unexpected(Error{std::move(r.error())});
    return *r;
  }
};

// No value is converted to a boolean: an expression that yields 1 fails with "expected a boolean,
// got integer 1". An incoming error passes through with its text unchanged.
std::expected<bool, Error> to_boolean(std::expected<Value, Error> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_boolean()) {
    return std::unexpected(Error{"expected a boolean, got " + std::string(type_name(v->type())) +
                                 " " + v->display()});
  }
  return v->as_boolean();
}

}  // namespace

std::expected<Expression, Error> Expression::compile(std::string_view text) {
  auto tree = std::make_shared<Tree>();
  // The parser writes straight into the tree's node list through a reference, so the tree must
  // exist first. The node texts are copies, and the finished expression does not depend on the
  // source text.
  Parser parser(text, tree->nodes);
  auto root = parser.parse_all();
  if (!root) return std::unexpected(std::move(root.error()));
  tree->root = *root;
  return Expression(std::move(tree));
}

// Leaves the tree unchanged, so one compiled expression can be evaluated again with another
// context.
std::expected<Value, Error> Expression::evaluate(const Context& context) const {
  return Evaluator(tree_->nodes, context).eval(tree_->root);
}

std::expected<bool, Error> Expression::evaluate_boolean(const Context& context) const {
  return to_boolean(evaluate(context));
}

// Parses the text anew on each call, so keep a compiled Expression for repeated use. Syntax errors
// and evaluation errors come back in the same form. The result is a plain bool and does not refer
// to the local tree.
std::expected<bool, Error> evaluate_boolean(std::string_view text, const Context& context) {
  auto e = Expression::compile(text);
  if (!e) return std::unexpected(std::move(e.error()));
  return e->evaluate_boolean(context);
}

}  // namespace tw_harness::filter::expr
