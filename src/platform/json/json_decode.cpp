#include "platform/json/json_decode.hpp"
#include "platform/json/json_positional.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <unordered_set>

#include "platform/utf8.hpp"

namespace platform::json {

// ---------------------------------------------------------------- errors and texts

std::string DecodeError::message() const {
  if (!position_) return detail_;
  return detail_ + " at line " + std::to_string(position_->line) + " column " + std::to_string(position_->column);
}

Unexpected Unexpected::of_bool(bool v) {
  Unexpected u;
  u.kind = Kind::boolean;
  u.boolean = v;
  return u;
}
Unexpected Unexpected::of_unsigned(std::uint64_t v) {
  Unexpected u;
  u.kind = Kind::unsigned_integer;
  u.unsigned_value = v;
  return u;
}
Unexpected Unexpected::of_signed(std::int64_t v) {
  Unexpected u;
  u.kind = Kind::signed_integer;
  u.signed_value = v;
  return u;
}
Unexpected Unexpected::of_float(double v) {
  Unexpected u;
  u.kind = Kind::floating;
  u.float_value = v;
  return u;
}
Unexpected Unexpected::of_string(std::string_view v) {
  Unexpected u;
  u.kind = Kind::string;
  u.string = std::string(v);
  return u;
}
Unexpected Unexpected::sequence() {
  Unexpected u;
  u.kind = Kind::sequence;
  return u;
}
Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::map;
  return u;
}

std::string Unexpected::to_string() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::signed_integer:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::floating:
      return "floating point `" + text::format_float(float_value) + "`";
    case Kind::string:
      return "string " + platform::utf8::quoted(string);
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
  }
  return "null";
}

namespace text {

std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string duplicate_member(std::string_view key) {
  return "duplicate object member name: " + platform::utf8::quoted(key);
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(value) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + one_of(expected);
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return "invalid type: " + found.to_string() + ", expected " + std::string(expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return "invalid value: " + found.to_string() + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace text

// ---------------------------------------------------------------- nodes

const std::string& Node::no_string() {
  static const std::string empty;
  return empty;
}
const std::vector<Node>& Node::no_items() {
  static const std::vector<Node> empty;
  return empty;
}
const std::vector<Member>& Node::no_members() {
  static const std::vector<Member> empty;
  return empty;
}

void Node::reset(Kind kind) {
  switch (kind_) {
    case Kind::string:
      slot_.string.~basic_string();
      break;
    case Kind::array:
      slot_.items.~vector();
      break;
    case Kind::object:
      slot_.members.~vector();
      break;
    default:
      break;
  }
  kind_ = kind;
  boolean_ = false;
  switch (kind) {
    case Kind::string:
      new (&slot_.string) std::string();
      break;
    case Kind::array:
      new (&slot_.items) std::vector<Node>();
      break;
    case Kind::object:
      new (&slot_.members) std::vector<Member>();
      break;
    default:
      slot_.unsigned_value = 0;
      break;
  }
}

Node::Node(const Node& other) : Node() { *this = other; }

Node::Node(Node&& other) noexcept : Node() { *this = std::move(other); }

// Copy and move assignment alike: `Source` is `const Node&` or `Node&&`.
template <class Source>
void Node::assign(Node& to, Source&& from) {
  to.reset(from.kind_);
  switch (from.kind_) {
    case Kind::string:
      to.slot_.string = std::forward<Source>(from).slot_.string;
      break;
    case Kind::array:
      to.slot_.items = std::forward<Source>(from).slot_.items;
      break;
    case Kind::object:
      to.slot_.members = std::forward<Source>(from).slot_.members;
      break;
    default:
      to.slot_.unsigned_value = from.slot_.unsigned_value;
      break;
  }
  to.boolean_ = from.boolean_;
  to.begin_ = from.begin_;
  to.end_ = from.end_;
  to.incomplete_ = from.incomplete_;
}

Node& Node::operator=(const Node& other) {
  if (this != &other) assign(*this, other);
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) assign(*this, std::move(other));
  return *this;
}

Node::~Node() { reset(Kind::null); }

const Node* Node::find(std::string_view key) const {
  const std::vector<Member>& members_ = members();
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Unexpected Node::unexpected() const {
  switch (kind_) {
    case Kind::null:
      return Unexpected::null();
    case Kind::boolean:
      return Unexpected::of_bool(as_bool());
    case Kind::unsigned_integer:
      return Unexpected::of_unsigned(as_unsigned());
    case Kind::signed_integer:
      return Unexpected::of_signed(as_signed());
    case Kind::floating:
      return Unexpected::of_float(as_float());
    case Kind::string:
      return Unexpected::of_string(as_string());
    case Kind::array:
      return Unexpected::sequence();
    case Kind::object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

// ---------------------------------------------------------------- parsing

namespace {

bool is_json_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

bool is_number_char(char ch) {
  return (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-';
}

// Iterator over the text that counts the bytes the lexer has taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* count) : p_(p), count_(count) {}
  // The reader takes a NUL byte for the end of input; any raw control
  // character is as invalid in JSON text, so it sees another one instead.
  reference operator*() const { return *p_ == '\0' ? '\x01' : *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*count_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* count_ = nullptr;
};

// The significant character before `offset` (skipping white space), or 0.
char previous_significant(std::string_view text, std::size_t offset) {
  std::size_t i = std::min(offset, text.size());
  while (i > 0) {
    --i;
    if (!is_json_space(text[i])) return text[i];
  }
  return 0;
}

// Rewords the reader's fault in the customary decoder texts.
std::string syntax_text_only(std::string_view text, std::size_t token_start, const nlohmann::json::exception& ex) {
  std::string what = ex.what();
  if (what.find("out_of_range.406") != std::string::npos) return "number out of range";
  static constexpr std::string_view marker = "syntax error while parsing ";
  std::size_t m = what.find(marker);
  if (m == std::string::npos) return "expected value";
  std::string rest = what.substr(m + marker.size());
  std::size_t dash = rest.find(" - ");
  std::string context = rest.substr(0, dash);
  std::string detail = dash == std::string::npos ? std::string() : rest.substr(dash + 3);
  const bool unexpected_token = detail.rfind("unexpected ", 0) == 0;
  const bool at_eof = detail.rfind("unexpected end of input", 0) == 0;
  const bool expected_end = detail.find("; expected end of input") != std::string::npos;
  char before = previous_significant(text, token_start);

  auto lexer_text = [&]() -> std::string {
    if (detail.rfind("invalid string: missing closing quote", 0) == 0) return "EOF while parsing a string";
    if (detail.rfind("invalid string: control character", 0) == 0)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (detail.rfind("invalid string: forbidden character after backslash", 0) == 0 ||
        detail.rfind("invalid string: '\\u' must be followed", 0) == 0)
      return "invalid escape";
    if (detail.rfind("invalid string: surrogate U+D800", 0) == 0) return "lone leading surrogate in hex escape";
    if (detail.rfind("invalid string", 0) == 0) return "invalid unicode code point";
    if (detail.rfind("invalid number", 0) == 0) return "invalid number";
    if (detail.rfind("invalid BOM", 0) == 0) return "expected value";
    if (detail.rfind("invalid literal", 0) == 0) {
      char first = token_start < text.size() ? text[token_start] : 0;
      return (first == 't' || first == 'f' || first == 'n') ? "expected ident" : "expected value";
    }
    return "expected value";
  };

  if (expected_end) return "trailing characters";
  if (context == "value") {
    if (at_eof) {
      return previous_significant(text, text.size()) == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
    }
    if (unexpected_token) {
      if (token_start < text.size() && text[token_start] == ']' && before == ',') return "trailing comma";
      return "expected value";
    }
    return lexer_text();
  }
  if (context == "object key") {
    if (at_eof) {
      return previous_significant(text, text.size()) == ',' ? "EOF while parsing a value" : "EOF while parsing an object";
    }
    if (unexpected_token) {
      if (token_start < text.size() && text[token_start] == '}' && before == ',') return "trailing comma";
      return "key must be a string";
    }
    if (detail.rfind("invalid string", 0) == 0) return lexer_text();
    return "key must be a string";
  }
  if (context == "object separator") return at_eof ? "EOF while parsing an object" : "expected `:`";
  if (context == "array") return at_eof ? "EOF while parsing a list" : "expected `,` or `]`";
  if (context == "object") return at_eof ? "EOF while parsing an object" : "expected `,` or `}`";
  return "expected value";
}

struct SyntaxFault {
  std::string text;
  std::size_t offset;
};

// The fault's text and where it is reported: faults of structure at the
// first byte of the offending token, end of input at the end, faults
// inside a token where the reader stopped.
SyntaxFault syntax_fault(std::string_view text, std::size_t position, std::size_t token_start,
                         const nlohmann::json::exception& ex) {
  SyntaxFault f{syntax_text_only(text, token_start, ex), std::min(position, text.size())};
  static const std::string_view structural[] = {"trailing characters", "trailing comma", "key must be a string",
                                                "expected `:`", "expected `,` or `]`", "expected `,` or `}`"};
  const bool unexpected_token = std::string_view(ex.what()).find(" - unexpected ") != std::string_view::npos;
  if (f.text.starts_with("EOF while")) {
    f.offset = text.size();
  } else if (std::find(std::begin(structural), std::end(structural), f.text) != std::end(structural) ||
             (unexpected_token && f.text == "expected value")) {
    f.offset = std::min(token_start + 1, text.size());
  }
  return f;
}

// The line holding the last byte consumed (a line feed ends its own line)
// and the bytes consumed on it.
Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return Position{line, offset - start};
}

// Common SAX plumbing: positions, depth limit and fault texts.
class SaxBase {
 public:
  SaxBase(std::string_view text, const ParseOptions& options)
      : text_(text), options_(options), budget_(budget_of(text.size(), options)) {}

  static std::size_t budget_of(std::size_t size, const ParseOptions& options) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    if (options.memory_per_text_byte != 0 && size > (most - options.memory_allowance) / options.memory_per_text_byte)
      return most;
    return size * options.memory_per_text_byte + options.memory_allowance;
  }

  std::size_t consumed() const { return consumed_; }
  std::size_t* counter() { return &consumed_; }

  // End offset of a number token: the lexer reads one byte past it.
  std::size_t number_end() const {
    std::size_t end = consumed_;
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    return end;
  }
  std::size_t after_space(std::size_t offset) const {
    while (offset < text_.size() && is_json_space(text_[offset])) ++offset;
    return offset;
  }

  bool enter() {
    if (++depth_ > options_.max_depth) {
      fail(consumed_, "recursion limit exceeded");
      return false;
    }
    return true;
  }
  void leave() { --depth_; }

  // Every event notes where its token ended; the token after it (past white
  // space and one separator, which follows a value or key but never an
  // opening bracket) is where a fault of structure lies.
  void note(std::size_t end, bool opened) {
    last_end_ = end;
    last_opened_ = opened;
  }
  std::size_t next_token() const {
    std::size_t i = after_space(last_end_);
    if (!last_opened_ && i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = after_space(i + 1);
    return i;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::json::exception& ex) {
    if (!failed_) {
      SyntaxFault f = syntax_fault(text_, position, next_token(), ex);
      fail(f.offset, std::move(f.text));
    }
    return false;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }

  void fail(std::size_t offset, std::string detail) {
    failed_ = true;
    error_offset_ = offset;
    error_detail_ = std::move(detail);
  }
  bool failed() const { return failed_; }
  DecodeError error() const { return DecodeError(error_detail_, position_at(text_, error_offset_)); }

  // ---- the value budget (ParseOptions::memory_per_text_byte)

  // What the allocator takes for a block of `n` bytes (its header, rounded).
  static constexpr std::size_t block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }
  // The heap block of a string, none while it fits in the string itself.
  static std::size_t heap_of(const std::string& s) { return s.size() < 16 ? 0 : block(s.capacity() + 1); }

  bool charge(std::size_t bytes) {
    if (bytes > budget_ - std::min(used_, budget_)) {
      fail(consumed_, "too many values for the size of the text");
      return false;
    }
    used_ += bytes;
    return true;
  }
  // Makes room for one more element as the vector itself would (doubling),
  // charging the new block while the old one is still held.
  template <class Vector>
  bool grow(Vector& v) {
    if (v.size() < v.capacity()) return true;
    constexpr std::size_t element = sizeof(typename Vector::value_type);
    const std::size_t old_block = v.capacity() == 0 ? 0 : block(v.capacity() * element);
    const std::size_t next = v.capacity() == 0 ? 1 : 2 * v.capacity();
    if (!charge(block(next * element))) return false;
    used_ -= old_block;
    v.reserve(next);
    return true;
  }

 protected:
  std::string_view text_;
  ParseOptions options_;
  std::size_t consumed_ = 0;
  std::size_t last_end_ = 0;
  bool last_opened_ = true;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_detail_;
  std::size_t budget_;
  std::size_t used_ = 0;
};

template <class Handler>
bool run_sax(std::string_view text, Handler& handler, const ParseOptions& options) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (!options.allow_bom && text.substr(0, 3) == bom) {
    handler.fail(1, "expected value");
    return false;
  }
  CountingIterator first(text.data(), handler.counter());
  CountingIterator last(text.data() + text.size(), handler.counter());
  bool ok = nlohmann::json::sax_parse(first, last, &handler);
  if (!ok && !handler.failed()) handler.fail(handler.consumed(), "expected value");
  return ok && !handler.failed();
}

}  // namespace

// Builds the Node tree.
class TreeBuilder : public SaxBase {
 public:
  using SaxBase::SaxBase;

  bool null() {
    Node* n = place(consumed_);
    return n != nullptr;
  }
  bool boolean(bool v) {
    Node* n = place(consumed_);
    if (n == nullptr) return false;
    n->set_bool(v);
    return true;
  }
  bool number_integer(std::int64_t v) {
    std::size_t end = number_end();
    Node* n = place(end);
    if (n == nullptr) return false;
    if (v == 0 && end >= 2 && text_[end - 2] == '-') {
      n->set_float(-0.0);  // "-0" reads as a float
      return true;
    }
    n->set_signed(v);
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    Node* n = place(number_end());
    if (n == nullptr) return false;
    n->set_unsigned(v);
    return true;
  }
  bool number_float(double v, const std::string&) {
    Node* n = place(number_end());
    if (n == nullptr) return false;
    n->set_float(v);
    return true;
  }
  bool string(std::string& v) {
    if (!charge(heap_of(v))) return false;
    Node* n = place(consumed_);
    if (n == nullptr) return false;
    n->reset(Kind::string);
    n->string_ref() = std::move(v);
    return true;
  }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(std::string& k) {
    std::vector<Member>& members = stack_.back()->members_ref();
    if (!charge(heap_of(k)) || !grow(members)) return false;
    Member& m = members.emplace_back();
    m.key = std::move(k);
    m.key_end = after_space(consumed_);
    note(consumed_, false);
    awaiting_value_ = true;
    return true;
  }

  // After a syntax fault: everything still open was cut short, and so is a
  // value that was due but never came.
  void mark_cut_short() {
    if (!root_placed_) root_.incomplete_ = true;
    for (Node* n : stack_) n->incomplete_ = true;
    if (!stack_.empty()) {
      Node* top = stack_.back();
      if (top->kind_ == Kind::object && awaiting_value_) {
        Node& v = top->members_ref().back().value;
        v.incomplete_ = true;
        v.end_ = consumed_;
      }
    }
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }

  Node take_root() { return std::move(root_); }

  // A tree without positions from a generic value.
  static Node object_of_items(const Node& array, const std::vector<std::string_view>& names) {
    Node out;
    out.reset(Kind::object);
    out.begin_ = array.begin_;
    out.end_ = array.end_;
    out.incomplete_ = array.incomplete_;
    const std::vector<Node>& items = array.items();
    const std::size_t count = std::min(items.size(), names.size());
    out.members_ref().reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      out.members_ref().push_back(Member{std::string(names[i]), items[i].end_, items[i]});
    }
    return out;
  }

  static void fill(Node& n, const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        n.reset(Kind::null);
        break;
      case nlohmann::json::value_t::boolean:
        n.set_bool(v.get<bool>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        n.set_unsigned(v.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_integer:
        if (v.get<std::int64_t>() >= 0) {
          n.set_unsigned(static_cast<std::uint64_t>(v.get<std::int64_t>()));
        } else {
          n.set_signed(v.get<std::int64_t>());
        }
        break;
      case nlohmann::json::value_t::number_float:
        n.set_float(v.get<double>());
        break;
      case nlohmann::json::value_t::string:
        n.reset(Kind::string);
        n.string_ref() = v.get_ref<const std::string&>();
        break;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::array:
        n.reset(Kind::array);
        if (v.is_array()) {
          n.items_ref().resize(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) fill(n.items_ref()[i], v[i]);
        }
        break;
      case nlohmann::json::value_t::object:
        n.reset(Kind::object);
        for (const auto& [key, value] : v.items()) {
          Member m;
          m.key = key;
          fill(m.value, value);
          n.members_ref().push_back(std::move(m));
        }
        break;
    }
  }

  static Node copy_without(const Node& n, std::string_view key) {
    Node out;
    out.reset(n.kind_);
    out.begin_ = n.begin_;
    out.end_ = n.end_;
    for (const Member& m : n.members()) {
      if (m.key != key) out.members_ref().push_back(m);
    }
    return out;
  }

 private:
  bool open(Kind kind) {
    if (!enter()) return false;
    Node* n = place(consumed_);
    if (n == nullptr) return false;
    n->reset(kind);
    n->begin_ = consumed_ - 1;
    note(consumed_, true);
    stack_.push_back(n);
    return true;
  }
  // The slot of the value that begins: the root, a new item of the open
  // array or the value of the member whose key came last.
  Node* place(std::size_t end) {
    Node* n;
    note(end, false);
    awaiting_value_ = false;
    if (stack_.empty()) {
      root_placed_ = true;
      n = &root_;
    } else if (stack_.back()->kind_ == Kind::array) {
      std::vector<Node>& items = stack_.back()->items_ref();
      if (!grow(items)) return nullptr;
      n = &items.emplace_back();
    } else {
      n = &stack_.back()->members_ref().back().value;
    }
    n->begin_ = end;  // scalars: set properly below where it matters
    n->end_ = end;
    return n;
  }
  bool close() {
    note(consumed_, false);
    stack_.back()->end_ = consumed_;
    stack_.pop_back();
    leave();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  bool awaiting_value_ = false;
  bool root_placed_ = false;
};

namespace {

// Builds a generic value; a repeated key keeps its last value.
template <class BasicJson>
class ValueBuilder : public SaxBase {
 public:
  using SaxBase::SaxBase;

  bool null() { return put(BasicJson(nullptr), consumed_); }
  bool boolean(bool v) { return put(BasicJson(v), consumed_); }
  bool number_integer(std::int64_t v) {
    std::size_t end = number_end();
    if (v == 0 && end >= 2 && text_[end - 2] == '-') return put(BasicJson(-0.0), end);
    return put(BasicJson(v), end);
  }
  bool number_unsigned(std::uint64_t v) { return put(BasicJson(v), number_end()); }
  bool number_float(double v, const std::string&) { return put(BasicJson(v), number_end()); }
  bool string(std::string& v) {
    if (!charge(block(sizeof(std::string)) + heap_of(v))) return false;
    return put(BasicJson(std::move(v)), consumed_);
  }
  bool start_object(std::size_t) {
    if (!enter() || !charge(block(sizeof(typename BasicJson::object_t)))) return false;
    BasicJson* object = slot(BasicJson::object());
    if (object == nullptr) return false;
    stack_.push_back(object);
    if (options_.refuse_duplicate_keys) names_.emplace_back();
    note(consumed_, true);
    return true;
  }
  bool key(std::string& k) {
    // A member of a sorted object is a tree node; of an ordered one, an
    // element of its vector (charged as it grows).
    std::size_t cost = heap_of(k);
    if constexpr (!kOrderedObjects) cost += block(kTreeNodeHeader + sizeof(typename BasicJson::object_t::value_type));
    if (options_.refuse_duplicate_keys) cost += block(sizeof(std::string) + 2 * sizeof(void*)) + heap_of(k) + sizeof(void*);
    if (!charge(cost)) return false;
    if constexpr (kOrderedObjects) {
      if (!grow(stack_.back()->template get_ref<typename BasicJson::object_t&>())) return false;
    }
    // The first repeated name is kept and reported once the text has parsed.
    if (options_.refuse_duplicate_keys && !duplicate_ && !names_.back().insert(k).second) {
      duplicate_ = Duplicate{k, after_space(consumed_)};
    }
    keys_.push_back(std::move(k));
    note(consumed_, false);
    return true;
  }
  bool end_object() {
    if (options_.refuse_duplicate_keys) names_.pop_back();
    return close();
  }

  // After a successful parse: fails with the first repeated name, if any.
  bool check_duplicates() {
    if (!duplicate_) return true;
    fail(duplicate_->offset, text::duplicate_member(duplicate_->key));
    return false;
  }
  bool start_array(std::size_t) {
    if (!enter() || !charge(block(sizeof(typename BasicJson::array_t)))) return false;
    BasicJson* array = slot(BasicJson::array());
    if (array == nullptr) return false;
    stack_.push_back(array);
    note(consumed_, true);
    return true;
  }
  bool end_array() { return close(); }

  BasicJson take_root() { return std::move(root_); }

 private:
  static constexpr bool kOrderedObjects = requires(typename BasicJson::object_t& o) { o.capacity(); };
  // The links and colour of a node of a sorted object's tree.
  static constexpr std::size_t kTreeNodeHeader = 4 * sizeof(void*);

  bool put(BasicJson v, std::size_t end) {
    if (slot(std::move(v)) == nullptr) return false;
    note(end, false);
    return true;
  }
  bool close() {
    stack_.pop_back();
    leave();
    note(consumed_, false);
    return true;
  }
  // Places a value that begins; null when the budget is spent.
  BasicJson* slot(BasicJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    BasicJson& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.template get_ref<typename BasicJson::array_t&>();
      if (!grow(items)) return nullptr;
      items.push_back(std::move(v));
      return &items.back();
    }
    std::string k = std::move(keys_.back());
    keys_.pop_back();
    BasicJson& target = parent[k];
    target = std::move(v);
    return &target;
  }

  struct Duplicate {
    std::string key;
    std::size_t offset;
  };
  BasicJson root_;
  std::vector<BasicJson*> stack_;
  std::vector<std::string> keys_;
  std::vector<std::unordered_set<std::string>> names_;  // of each open object
  std::optional<Duplicate> duplicate_;
};

template <class BasicJson>
Result<BasicJson> parse_generic(std::string_view text, const ParseOptions& options) {
  ValueBuilder<BasicJson> builder(text, options);
  if (!run_sax(text, builder, options) || !builder.check_duplicates()) return std::unexpected(builder.error());
  return builder.take_root();
}

}  // namespace

Document::Document() : root_(std::make_unique<Node>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(text, options);
  if (!run_sax(text, builder, options)) return std::unexpected(builder.error());
  Document d;
  *d.root_ = builder.take_root();
  d.note_lines(text);
  if (options.refuse_duplicate_keys) {
    if (const Member* dup = find_duplicate(*d.root_)) {
      return std::unexpected(DecodeError(text::duplicate_member(dup->key), d.position(dup->key_end)));
    }
  }
  return d;
}

Document Document::parse_partial(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(text, options);
  Document d;
  if (!run_sax(text, builder, options)) {
    builder.mark_cut_short();
    d.fault_ = builder.error();
  }
  *d.root_ = builder.take_root();
  d.note_lines(text);
  return d;
}

Document Document::from_value(const nlohmann::json& value) {
  Document d;
  TreeBuilder::fill(*d.root_, value);
  return d;
}

void Document::note_lines(std::string_view text) {
  text_size_ = text.size();
  line_feeds_.assign((text.size() + 63) / 64, 0);
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
       ++p) {
    const auto i = static_cast<std::size_t>(p - text.data());
    line_feeds_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  positions_ = true;
}

std::optional<Position> Document::position(std::size_t offset) const {
  if (!positions_ || offset == Node::npos) return std::nullopt;
  // As position_at: the line feeds before `offset` count the line, the
  // last of them starts it.
  offset = std::min(offset, text_size_);
  std::size_t line = 1;
  std::size_t start = 0;
  const std::size_t whole = offset / 64;
  for (std::size_t w = 0; w < whole; ++w) {
    if (line_feeds_[w] == 0) continue;
    line += static_cast<std::size_t>(std::popcount(line_feeds_[w]));
    start = w * 64 + (63 - static_cast<std::size_t>(std::countl_zero(line_feeds_[w]))) + 1;
  }
  if (const std::size_t rest = offset % 64; rest != 0) {
    const std::uint64_t bits = line_feeds_[whole] & ((std::uint64_t{1} << rest) - 1);
    if (bits != 0) {
      line += static_cast<std::size_t>(std::popcount(bits));
      start = whole * 64 + (63 - static_cast<std::size_t>(std::countl_zero(bits))) + 1;
    }
  }
  return Position{line, offset - start};
}

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
  return parse_generic<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options) {
  return parse_generic<nlohmann::ordered_json>(text, options);
}

Node object_of_items(const Node& array, const std::vector<std::string_view>& names) {
  return TreeBuilder::object_of_items(array, names);
}

nlohmann::json to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return node.as_bool();
    case Kind::unsigned_integer:
      return node.as_unsigned();
    case Kind::signed_integer:
      return node.as_signed();
    case Kind::floating:
      return node.as_float();
    case Kind::string:
      return node.as_string();
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& item : node.items()) out.push_back(to_value(item));
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& m : node.members()) out[m.key] = to_value(m.value);
      return out;
    }
  }
  return nullptr;
}

const Member* find_duplicate(const Node& node) {
  // Depth is bounded by the parser's limit, so recursion is safe here.
  if (node.is_array()) {
    for (const Node& item : node.items()) {
      if (const Member* dup = find_duplicate(item)) return dup;
    }
    return nullptr;
  }
  if (!node.is_object()) return nullptr;
  std::unordered_set<std::string_view> names;
  names.reserve(node.members().size());
  for (const Member& m : node.members()) {
    if (!names.insert(m.key).second) return &m;
    if (const Member* dup = find_duplicate(m.value)) return dup;
  }
  return nullptr;
}

// ---------------------------------------------------------------- context

DecodeError Context::error_at(std::size_t offset, std::string detail) const {
  if (!has_positions()) return DecodeError(std::move(detail));
  return DecodeError(std::move(detail), document_->position(offset));
}

DecodeError Context::invalid_type(const Node& node, std::string_view expected) const {
  std::size_t at = (node.is_array() || node.is_object()) ? node.begin() : node.end();
  return error_at(at, text::invalid_type(node.unexpected(), expected));
}

DecodeError Context::invalid_value(const Node& node, const Unexpected& found, std::string_view expected) const {
  return error_at(node.end(), text::invalid_value(found, expected));
}

DecodeError Context::fault() const {
  if (document_ != nullptr && document_->fault()) return *document_->fault();
  return DecodeError("EOF while parsing a value");
}

DecodeError Context::place(DecodeError error, std::size_t end_offset) const {
  if (error.position() || !has_positions()) return error;
  return DecodeError(error.detail(), document_->position(end_offset));
}

// ---------------------------------------------------------------- decoders

Result<bool> Decode<bool>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() != Kind::boolean) return std::unexpected(c.invalid_type(n, "a boolean"));
  return n.as_bool();
}

Result<std::string> Decode<std::string>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (!n.is_string()) return std::unexpected(c.invalid_type(n, "a string"));
  return n.as_string();
}

Result<double> Decode<double>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  switch (n.kind()) {
    case Kind::unsigned_integer:
      return static_cast<double>(n.as_unsigned());
    case Kind::signed_integer:
      return static_cast<double>(n.as_signed());
    case Kind::floating:
      return n.as_float();
    default:
      return std::unexpected(c.invalid_type(n, "f64"));
  }
}

Result<nlohmann::json> Decode<nlohmann::json>::decode(const Node& n, const Context& c) {
  if (n.incomplete()) return std::unexpected(c.fault());
  return to_value(n);
}

namespace detail {

Result<std::uint64_t> decode_unsigned(const Node& n, const Context& c, std::uint64_t max, std::string_view name) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() == Kind::unsigned_integer) {
    if (n.as_unsigned() > max) return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return n.as_unsigned();
  }
  if (n.kind() == Kind::signed_integer) {
    if (n.as_signed() < 0 || static_cast<std::uint64_t>(n.as_signed()) > max)
      return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return static_cast<std::uint64_t>(n.as_signed());
  }
  return std::unexpected(c.invalid_type(n, name));
}

Result<std::int64_t> decode_signed(const Node& n, const Context& c, std::int64_t min, std::int64_t max,
                                   std::string_view name) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() == Kind::signed_integer) {
    if (n.as_signed() < min || n.as_signed() > max) return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return n.as_signed();
  }
  if (n.kind() == Kind::unsigned_integer) {
    if (n.as_unsigned() > static_cast<std::uint64_t>(max))
      return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return static_cast<std::int64_t>(n.as_unsigned());
  }
  return std::unexpected(c.invalid_type(n, name));
}

Node copy_without_member(const Node& n, std::string_view key) { return TreeBuilder::copy_without(n, key); }

}  // namespace detail

}  // namespace platform::json
