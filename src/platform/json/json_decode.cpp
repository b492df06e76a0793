/*
 * Turns JSON text into a compact tree of cells, and tree nodes into generic values or plain C++
 * types with positioned error texts. Reading starts with a fast one-pass scanner; when that stops,
 * nlohmann's SAX parser reads the text again and supplies the fault's wording, its place and the
 * part of the tree read before it. Both passes write through TreeWriter, so they share cell layout
 * and memory budget, and a change to what one accepts must be matched in the other. Line feeds are
 * recorded after reading, because nodes hold byte offsets and lines are worked out from those when
 * an error needs them.
 */
#include "platform/json/json_decode.hpp"
#include "platform/json/json_passes.hpp"
#include "platform/json/json_positional.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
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
  // A tree built from a value in memory has no text behind it, so an error there stands without a
  // position.
  if (!position_) return detail_;
  return detail_ + " at line " + std::to_string(position_->line) + " column " + std::to_string(position_->column);
}

// The factories set the kind and the one field that belongs to it. to_string picks its field by
// kind, so a new kind needs both a factory and a case there.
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
  // A copy, so that the description does not depend on the buffer the view points into.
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
      // format_float keeps a fraction on whole values, so a float 1 prints as 1.0 and can be told
      // from the integer 1 in an error text.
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

// One or two names read as a plain phrase, three or more as a list. An empty list would leave a
// bare "one of ", which is why unknown_field and unknown_variant test for it before they call.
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

// Writes the shortest digits that read back as the same double. It takes the digits and exponent
// from to_chars, then places the decimal point itself: plain notation while the point lies within
// or near the digits, an exponent beyond that.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit instead of a comparison with zero, because -0.0 is not less than 0 and would lose its
  // sign.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  // Without a precision argument to_chars yields the shortest round-trip form; 150 comes out as
  // 1.5e+02.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over: for 1.5e+02 it is given
  // 02 and stores 2.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // k is the number of zeros between the last digit and the point; negative means that the point
  // falls inside the digits or before them. For 150 the digits are 15, kk is 3 and k is 1.
  const int k = kk - length;
  // Whole numbers of up to 16 digits: 1e15 has kk 16 and is written out with .0, while 1e16 has kk
  // 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2, which gives 12, the point
    // and 5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get up to four zeros after the point: 1e-5 has kk -4 and prints as 0.00001,
    // whereas 1e-6 has kk -5 and keeps its exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit before the point, and no point when it is the sole digit: 1e16, but 1.5e300.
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

namespace detail {

// Both blocks come from malloc or realloc (see TreeWriter and null_tree), so they must go back
// through free and not delete.
Tree::~Tree() {
  std::free(cells);
  std::free(strings);
}

// TreeWriter::close stores the number of children above the low 8 bits of the head, capped at
// kMany. Below the cap the answer is immediate; at the cap it means "at least this many", so the
// direct children are walked and counted.
std::size_t Tree::count(std::uint32_t i) const {
  const std::uint32_t stored = cells[i].head >> 8;
  if (stored != kMany) return stored;
  std::size_t n = 0;
  const bool object = kind(i) == Kind::object;
  // pair.second is the cell index just past the container's last descendant. In an object c stands
  // on a name, so the jump starts from the value behind it and a member counts once.
  for (std::uint32_t c = i + 1; c < cells[i].pair.second; c = after(object ? c + 1 : c)) ++n;
  return n;
}

// Shared by every default Node, and kept for the life of the process.
const Tree& null_tree() {
  // A function-local static is initialised once even when several threads arrive together. Since
  // it is not destroyed, nodes held by other static objects can still refer to it during shutdown.
  static const Tree* const tree = [] {
    auto* t = new Tree;
    t->cells = static_cast<Cell*>(std::malloc(sizeof(Cell)));
    if (t->cells == nullptr) throw std::bad_alloc();
    t->cells[0] = Cell{static_cast<std::uint32_t>(Kind::null), kNoOffset, {0}};
    t->size = t->capacity = 1;
    return t;
  }();
  return *tree;
}

}  // namespace detail

// Looks through the members to the end instead of stopping at a match, so the last of a repeated
// name wins, just as generic_of lets a later member overwrite an earlier one.
NodePtr Node::find(std::string_view key) const {
  std::optional<Node> found;
  for (const Member& m : members()) {
    if (m.key == key) found = m.value;
  }
  return found ? NodePtr(*found) : NodePtr();
}

// Scalars carry their value into the error text; containers are named by sort alone, so a message
// does not grow with their contents.
Unexpected Node::unexpected() const {
  switch (kind()) {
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

// The result keeps a pointer to names, not a copy, so the vector must outlive the node. Anything
// but an array gives the default node.
Node object_of_items(const Node& array, const std::vector<std::string_view>& names) {
  if (!array.is_array()) return Node();
  Node out = array;
  out.names_ = &names;
  return out;
}

// Returns a changed view of the same cells; the tree itself is untouched. skip_ has room for one
// cell, so just the first member of that name is marked, and a mark already on the node is
// replaced when another name is found.
Node detail_without_member(const Node& n, std::string_view key) {
  if (!n.is_object() || n.names_ != nullptr) return n;
  Node out = n;
  for (std::uint32_t i = n.index_ + 1; i < n.cell().pair.second; i = n.tree_->after(i + 1)) {
    if (n.tree_->string(i) == key) {
      out.skip_ = i;
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------- parsing

namespace {

bool is_json_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Deliberately loose about order: it serves to tell whether the byte the lexer read last still
// belongs to a number, not whether the number is well formed.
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
  // The count sits behind a pointer because the parser copies its iterators; in this way the
  // copies advance one counter, which the handler reads during its events.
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
  // The wording is recovered from the exception's message, which names a context after the marker
  // and a detail after " - ". The results therefore depend on nlohmann's texts, and a change of
  // that library can alter them; what is not recognised becomes "expected value".
  std::string what = ex.what();
  // This is the library's id for a number too large for a double. Its message lacks the syntax
  // marker, so without this test first it would end as "expected value".
  if (what.find("out_of_range.406") != std::string::npos) return "number out of range";
  static constexpr std::string_view marker = "syntax error while parsing ";
  std::size_t m = what.find(marker);
  if (m == std::string::npos) return "expected value";
  std::string rest = what.substr(m + marker.size());
  std::size_t dash = rest.find(" - ");
  std::string context = rest.substr(0, dash);
  std::string detail = dash == std::string::npos ? std::string() : rest.substr(dash + 3);
  const bool unexpected_token = detail.rfind("unexpected ", 0) == 0;
  // End of input also begins with "unexpected ", so both flags are set for it and the branches
  // below must ask for at_eof first.
  const bool at_eof = detail.rfind("unexpected end of input", 0) == 0;
  const bool expected_end = detail.find("; expected end of input") != std::string::npos;
  char before = previous_significant(text, token_start);

  // For faults of the lexer itself, where the detail describes a broken token and not a misplaced
  // one. The specific string faults are tested before the general "invalid string", which would
  // otherwise swallow them.
  auto lexer_text = [&]() -> std::string {
    if (detail.rfind("invalid string: missing closing quote", 0) == 0) return "EOF while parsing a string";
    if (detail.rfind("invalid string: control character", 0) == 0)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (detail.rfind("invalid string: forbidden character after backslash", 0) == 0 ||
        detail.rfind("invalid string: '\\u' must be followed", 0) == 0)
      return "invalid escape";
    if (detail.rfind("invalid string", 0) == 0) return "invalid unicode code point";
    if (detail.rfind("invalid number", 0) == 0) return "invalid number";
    if (detail.rfind("invalid BOM", 0) == 0) return "expected value";
    if (detail.rfind("invalid literal", 0) == 0) {
      char first = token_start < text.size() ? text[token_start] : 0;
      // A misspelt literal such as tru is told from a stray word such as xyz by its first letter.
      return (first == 't' || first == 'f' || first == 'n') ? "expected ident" : "expected value";
    }
    return "expected value";
  };

  if (expected_end) return "trailing characters";
  if (context == "value") {
    if (at_eof) {
      // The last significant byte decides: "[" ends inside a list, while "[1," ends where a value
      // is due.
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
      // A text ending in "{" lacks the rest of the object; one ending in a comma, such as {"a":1,
      // is worded as lacking a value.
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

// The offset counts bytes consumed up to and including the faulty one, the form that position_at
// expects.
struct SyntaxFault {
  std::string text;
  std::size_t offset;
};

// The fault's text and where it is reported: faults of structure at the
// first byte of the offending token, end of input at the end, faults
// inside a token where the reader stopped.
SyntaxFault syntax_fault(std::string_view text, std::size_t position, std::size_t token_start,
                         const nlohmann::json::exception& ex) {
  // The library's position may lie past the last byte, so it is capped at the text's size.
  SyntaxFault f{syntax_text_only(text, token_start, ex), std::min(position, text.size())};
  static const std::string_view structural[] = {"trailing characters", "trailing comma", "key must be a string",
                                                "expected `:`", "expected `,` or `]`", "expected `,` or `}`"};
  const bool unexpected_token = std::string_view(ex.what()).find(" - unexpected ") != std::string_view::npos;
  if (f.text.starts_with("EOF while")) {
    f.offset = text.size();
  } else if (std::find(std::begin(structural), std::end(structural), f.text) != std::end(structural) ||
             (unexpected_token && f.text == "expected value")) {
    // One past the token's start, so that its first byte is the last one consumed: in [1 2] the
    // stray 2 starts at offset 3, the fault is at 4 and the column is 4.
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
      : text_(text), options_(options) {}

  std::size_t consumed() const { return consumed_; }
  std::size_t* counter() { return &consumed_; }

  // End offset of a number token: the lexer reads one byte past it.
  std::size_t number_end() const {
    // For "12," the lexer has consumed 3 bytes and the comma is taken off, leaving 2. At the end
    // of the text there was no further byte to read, the last one belongs to the number and
    // nothing is taken off.
    std::size_t end = consumed_;
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    return end;
  }
  std::size_t after_space(std::size_t offset) const {
    while (offset < text_.size() && is_json_space(text_[offset])) ++offset;
    return offset;
  }

  bool enter() {
    // max_depth containers may be open at once and the next one fails. FastReader tests the same
    // limit against the writer's depth, and the two must agree.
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
    // In [1,] the value ended at 2, the comma is stepped over and the bracket at 3 is the token.
    // In [,] the last event opened a container, so the comma itself is the token.
    if (!last_opened_ && i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = after_space(i + 1);
    return i;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::json::exception& ex) {
    // The first fault recorded stands; a later report by the parser must not replace it.
    if (!failed_) {
      SyntaxFault f = syntax_fault(text_, position, next_token(), ex);
      fail(f.offset, std::move(f.text));
    }
    return false;
  }
  // Required by the SAX interface; JSON text has no binary values.
  bool binary(nlohmann::json::binary_t&) { return true; }

  void fail(std::size_t offset, std::string detail) {
    failed_ = true;
    error_offset_ = offset;
    error_detail_ = std::move(detail);
  }
  bool failed() const { return failed_; }
  DecodeError error() const { return DecodeError(error_detail_, position_at(text_, error_offset_)); }

 protected:
  std::string_view text_;
  ParseOptions options_;
  // Advanced by CountingIterator through counter(), not by this class.
  std::size_t consumed_ = 0;
  std::size_t last_end_ = 0;
  // True before the first event, so a comma or colon at the start of the text counts as the faulty
  // token and not as a separator.
  bool last_opened_ = true;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_detail_;
};

// Feeds the text to the handler and succeeds only when the parser reached the end and no fault was
// recorded. On failure the handler is left with a fault, so its error() has a text.
template <class Handler>
bool run_sax(std::string_view text, Handler& handler, const ParseOptions& options) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  // nlohmann's parser skips a byte order mark by itself, so refusing one has to happen before it
  // starts.
  if (!options.allow_bom && text.substr(0, 3) == bom) {
    handler.fail(1, "expected value");
    return false;
  }
  CountingIterator first(text.data(), handler.counter());
  CountingIterator last(text.data() + text.size(), handler.counter());
  bool ok = nlohmann::json::sax_parse(first, last, &handler);
  // Covers a stop for which neither the parser nor an event recorded a reason.
  if (!ok && !handler.failed()) handler.fail(handler.consumed(), "expected value");
  return ok && !handler.failed();
}

}  // namespace

// Writes the cells of a tree in document order and charges them against the
// reader's budget. Both readers below (the fast scanner and the exact pass
// over nlohmann's parser) write through it, so they charge alike.
class TreeWriter {
 public:
  // `cells` is what the text may need at most; the cells are reserved
  // once, as the strings' buffer is, so neither moves while the text is
  // read (pages not written are not resident).
  TreeWriter(std::size_t text_size, std::size_t cells, std::size_t budget)
      : tree_(std::make_unique<detail::Tree>()), budget_(budget) {
    reserve_strings(text_size + 1);
    grow_cells(std::min(cells, max_cells(text_size)));
  }

  // Every value but the first follows a comma, a colon or an opening
  // bracket (a member's name too), so these bound the cells of a long text;
  // a short one starts from a guess and grows (its copies are small).
  static std::size_t cell_bound(std::string_view text) {
    // Below 1 MiB the estimate is one cell per 32 bytes and 8 more; from there on, a pass over the
    // text buys a true upper bound.
    if (text.size() < (std::size_t{1} << 20)) return text.size() / 32 + 8;
    static constexpr std::array<std::uint8_t, 256> separator = [] {
      std::array<std::uint8_t, 256> t{};
      for (const unsigned char c : {',', ':', '[', '{'}) t[c] = 1;
      return t;
    }();
    std::size_t n = 1;
    for (const char c : text) n += separator[static_cast<unsigned char>(c)];
    // Separators inside strings are counted as well, so the bound can be too high but not too low.
    // [1,2] gives 1 + 2 separators = 3 cells, plus the one spare.
    return n + 1;
  }

  // Budget of a text: `per_byte` bytes a byte of text plus the allowance,
  // less what its line table takes.
  static std::size_t budget_of(std::string_view text, std::size_t per_byte, std::size_t allowance) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    // Dividing on the other side tests for overflow before the product is formed, and the budget
    // then saturates instead of wrapping to a small number. A zero factor skips the division.
    std::size_t budget = per_byte != 0 && text.size() > (most - allowance) / per_byte ? most
                                                                                        : text.size() * per_byte + allowance;
    // An empty text may have no buffer at all, which memchr may not be given.
    if (!text.empty() && std::memchr(text.data(), '\n', text.size()) != nullptr) {
      budget -= std::min(budget, line_table_bytes(text.size()));
    }
    return budget;
  }
  // One bit for a byte of text, in 8-byte words: 65 bytes of text need two words, or 16 bytes.
  // note_lines allocates by the same rule, and the two must stay in step.
  static std::size_t line_table_bytes(std::size_t size) { return (size + 63) / 64 * 8; }

  std::size_t depth() const { return stack_.size(); }
  // Needs an open container, since it reads the top of the stack.
  bool top_is_object() const { return tree_->kind(stack_.back().index) == Kind::object; }
  bool awaiting_value() const { return awaiting_value_; }
  bool root_placed() const { return tree_->size > 0; }

  bool null_value(std::size_t end) { return value(static_cast<std::uint32_t>(Kind::null), end, 0); }
  bool bool_value(bool v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::boolean) | (v ? detail::kTrue : 0), end, 0);
  }
  bool unsigned_value(std::uint64_t v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::unsigned_integer), end, v);
  }
  // Signed and floating values travel as their 64 bits, because a cell has a single payload field.
  bool signed_value(std::int64_t v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::signed_integer), end, static_cast<std::uint64_t>(v));
  }
  bool float_value(double v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::floating), end, std::bit_cast<std::uint64_t>(v));
  }

  // Room for a string of at most `most` bytes; the caller writes it there
  // and hands its length to string_value or key.
  char* string_room(std::size_t most) {
    // Doubling matters for from_value, which starts with one byte of room. The block may move
    // here, so a pointer from an earlier call must not be kept, and the bytes written do not count
    // until take_string accepts their length.
    if (tree_->strings_size + most > tree_->strings_capacity) reserve_strings(2 * (tree_->strings_size + most));
    return tree_->strings + tree_->strings_size;
  }
  bool string_value(std::size_t length, std::size_t end) {
    // The cell must be written before take_string, because its payload records strings_size as the
    // start of this string and take_string moves that on.
    return value(static_cast<std::uint32_t>(Kind::string), end, string_payload(length)) && take_string(length);
  }
  // A member's name; `end` is past the white space behind it.
  bool key(std::size_t length, std::size_t end) {
    // Members are counted by their names; value() therefore leaves the count alone inside an
    // object, or a member would count twice.
    ++stack_.back().count;
    if (!push(static_cast<std::uint32_t>(Kind::string) | kKey, end, string_payload(length)) || !take_string(length))
      return false;
    awaiting_value_ = true;
    return true;
  }

  bool open(Kind kind, std::size_t begin) {
    // While a container is open its payload holds just the offset of its bracket and its end is
    // unknown; close fills in both the end and the index past its contents.
    if (!value(static_cast<std::uint32_t>(kind), detail::kNoOffset, stored(begin))) return false;
    stack_.push_back({static_cast<std::uint32_t>(tree_->size - 1), 0});
    return true;
  }
  void close(std::size_t end) {
    const Open o = stack_.back();
    stack_.pop_back();
    // The reference is taken afresh from the index, because cells may have moved since the
    // container was opened.
    detail::Cell& c = tree_->cells[o.index];
    c.end = offset_of(end);
    // The size at this moment is one past the last descendant, which lets a walk jump over the
    // whole container.
    c.pair.second = static_cast<std::uint32_t>(tree_->size);
    // The low 8 bits hold kind and flags. The count is or-ed into bits that are still zero, so a
    // container must be closed once only.
    c.head |= std::min(o.count, detail::kMany) << 8;
  }

  // After a syntax fault: everything still open was cut short, and so is a
  // member's value that was due but never came.
  void cut_short(std::size_t consumed) {
    if (!root_placed()) {
      // Written without a charge: the budget may be the very thing that ran out, and the tree
      // still needs a root cell.
      push_unchecked(static_cast<std::uint32_t>(Kind::null) | detail::kCutShort, detail::kNoOffset, 0);
      return;
    }
    // awaiting_value_ is true between a finished name and its value; the null cell pushed here
    // fills the missing value's place, so stepping from the name to its value finds something.
    if (!stack_.empty() && awaiting_value_ && top_is_object()) {
      push_unchecked(static_cast<std::uint32_t>(Kind::null) | detail::kCutShort, offset_of(consumed), 0);
    }
    // An open container's end stays just past its opening bracket.
    while (!stack_.empty()) {
      // Copied first, since close pops the entry and the cell is marked afterwards.
      const std::uint32_t index = stack_.back().index;
      const std::uint32_t begin = tree_->cells[index].pair.first;
      close(begin == detail::kNoOffset ? begin : begin + 1);
      tree_->cells[index].head |= detail::kCutShort;
    }
  }

  std::unique_ptr<detail::Tree> take() {
    detail::Tree& t = *tree_;
    // Give back what was reserved and not used.
    if (t.size < t.capacity) resize_cells(std::max<std::size_t>(t.size, 1));
    if (t.strings_size + 1 < t.strings_capacity) resize_strings(t.strings_size + 1);
    // The writer is left without a tree, so nothing may be written through it after this.
    return std::move(tree_);
  }
  std::size_t used() const { return used_; }

  static constexpr std::uint32_t kKey = 1u << 5;

  template <class BasicJson>
  static Result<BasicJson> parse_generic(std::string_view text, const ParseOptions& options);
  static std::optional<Document> fast_only(std::string_view text, const ParseOptions& options);
  static Document exact_only(std::string_view text, const ParseOptions& options);

 private:
  struct Open {
    // An index and not a pointer, because growing the cells moves them.
    std::uint32_t index;
    std::uint32_t count;
  };
  static std::uint32_t offset_of(std::size_t offset) {
    // Cells store 32-bit offsets. Whatever does not fit becomes kNoOffset, and so does the "no
    // position" that write_value passes.
    return offset >= detail::kNoOffset ? detail::kNoOffset : static_cast<std::uint32_t>(offset);
  }
  static std::uint64_t stored(std::size_t begin) { return offset_of(begin); }
  // Every value takes at least a byte and a separator but the last (and
  // one more cell marks a value cut short).
  static std::size_t max_cells(std::size_t text_size) { return text_size / 2 + 3; }
  std::uint64_t string_payload(std::size_t length) const {
    // Start in the low half, length in the high half; on a little-endian machine these are
    // pair.first and pair.second, the names under which readers fetch them.
    return tree_->strings_size | (std::uint64_t{static_cast<std::uint32_t>(length)} << 32);
  }
  bool take_string(std::size_t length) {
    // Subtracting from the budget avoids the sum used_ + length, which could wrap, and the min
    // keeps the difference from going below zero.
    if (length > budget_ - std::min(budget_, used_)) return false;
    used_ += length;
    tree_->strings_size += length;
    return true;
  }

  // A value where one is due: the root, an item or a member's value.
  bool value(std::uint32_t head, std::size_t end, std::uint64_t payload) {
    if (!stack_.empty() && !top_is_object()) ++stack_.back().count;
    awaiting_value_ = false;
    return push(head, offset_of(end), payload);
  }
  bool push(std::uint32_t head, std::size_t end, std::uint64_t payload) {
    // Charged before writing, so a refused value leaves no cell behind.
    if (sizeof(detail::Cell) > budget_ - std::min(budget_, used_)) return false;
    used_ += sizeof(detail::Cell);
    push_unchecked(head, static_cast<std::uint32_t>(end), payload);
    return true;
  }
  void push_unchecked(std::uint32_t head, std::uint32_t end, std::uint64_t payload) {
    detail::Tree& t = *tree_;
    // Reached where the first reservation was a guess; doubling keeps the number of copies low.
    if (t.size == t.capacity) grow_cells(std::max<std::size_t>(16, t.capacity * 2));
    detail::Cell& c = t.cells[t.size++];
    c.head = head;
    c.end = end;
    c.unsigned_value = payload;
  }
  void grow_cells(std::size_t capacity) { resize_cells(std::max(capacity, tree_->size + 1)); }
  void resize_cells(std::size_t capacity) {
    void* p = std::realloc(tree_->cells, capacity * sizeof(detail::Cell));
    // A failed realloc leaves the old block valid and still owned by the tree, whose destructor
    // frees it. The same holds for the strings below.
    if (p == nullptr) throw std::bad_alloc();
    tree_->cells = static_cast<detail::Cell*>(p);
    tree_->capacity = capacity;
  }
  void reserve_strings(std::size_t capacity) { resize_strings(std::max(capacity, tree_->strings_size + 1)); }
  void resize_strings(std::size_t capacity) {
    void* p = std::realloc(tree_->strings, capacity);
    if (p == nullptr) throw std::bad_alloc();
    tree_->strings = static_cast<char*>(p);
    tree_->strings_capacity = capacity;
  }

  std::unique_ptr<detail::Tree> tree_;
  std::vector<Open> stack_;
  bool awaiting_value_ = false;
  std::size_t budget_;
  std::size_t used_ = 0;
};

namespace {

constexpr std::string_view kTooMany = "too many values for the size of the text";

// ---- the fast reader: one pass over the text, straight into the cells.
// It accepts exactly what the exact pass accepts and builds the same tree;
// on anything it would refuse it stops, and the exact pass reads the text
// again for the fault's text and place and the tree read before it.

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlainByte = [] {
  // Covers 0x20 to 0x7F without the quote and the backslash. Control bytes and bytes from 0x80 up
  // stay false and drop out of the quick scan in FastReader::string.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Walks the text as a small state machine whose nesting lives in the writer's stack, so deep input
// costs no call stack. A false result gives no reason and leaves the writer partly filled;
// read_fast then discards that writer.
class FastReader {
 public:
  FastReader(std::string_view text, const ParseOptions& options, TreeWriter& out)
      : s_(text.data()), p_(text.data()), e_(text.data() + text.size()), options_(options), out_(out) {}

  bool run() {
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (std::string_view(p_, static_cast<std::size_t>(e_ - p_)).starts_with(bom)) {
      if (!options_.allow_bom) return false;
      // Offsets are still measured from the start of the text, so the three bytes of the mark stay
      // part of each position.
      p_ += 3;
    }
    space();
    // value: a value must come next. key: a member's name must come next. after: a value has just
    // ended, so a comma, the closing bracket or the end of the text must follow.
    enum class Step { value, key, after } step = Step::value;
    for (;;) {
      switch (step) {
        case Step::value:
          if (p_ == e_) return false;
          switch (*p_) {
            case '[':
            case '{': {
              const bool object = *p_ == '{';
              if (out_.depth() >= options_.max_depth) return false;
              if (!out_.open(object ? Kind::object : Kind::array, here())) return false;
              ++p_;
              space();
              // A closing bracket directly behind the opening one is accepted here alone. After a
              // comma the next step demands a value or a name, so [1,] and {"a":1,} are refused.
              if (p_ < e_ && *p_ == (object ? '}' : ']')) {
                ++p_;
                out_.close(here());
                step = Step::after;
              } else {
                step = object ? Step::key : Step::value;
              }
              continue;
            }
            case '"': {
              ++p_;
              std::size_t length = 0;
              if (!string(length) || !out_.string_value(length, here())) return false;
              break;
            }
            case 't':
              if (!literal("true") || !out_.bool_value(true, here())) return false;
              break;
            case 'f':
              if (!literal("false") || !out_.bool_value(false, here())) return false;
              break;
            case 'n':
              if (!literal("null") || !out_.null_value(here())) return false;
              break;
            default:
              // Whatever is left is tried as a number, which refuses a byte that cannot start one.
              if (!number()) return false;
              break;
          }
          step = Step::after;
          continue;
        case Step::key: {
          if (p_ == e_ || *p_ != '"') return false;
          ++p_;
          std::size_t length = 0;
          if (!string(length)) return false;
          // White space is skipped before the name is recorded, because a name's end offset lies
          // past it; ExactReader::key gets the same offset through after_space.
          space();
          if (!out_.key(length, here())) return false;
          if (p_ == e_ || *p_ != ':') return false;
          ++p_;
          space();
          step = Step::value;
          continue;
        }
        case Step::after:
          space();
          // The root is complete, so anything but white space behind it makes the read fail.
          if (out_.depth() == 0) return p_ == e_;
          if (p_ == e_) return false;
          if (*p_ == ',') {
            ++p_;
            space();
            step = out_.top_is_object() ? Step::key : Step::value;
            continue;
          }
          if (*p_ == (out_.top_is_object() ? '}' : ']')) {
            ++p_;
            out_.close(here());
            // The step stays at after: the container just closed is itself a finished value for
            // the one around it.
            continue;
          }
          return false;
      }
    }
  }

 private:
  std::size_t here() const { return static_cast<std::size_t>(p_ - s_); }
  void space() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    // Compares the word only. For "truex" it succeeds, and the following step stops on the x.
    if (static_cast<std::size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar byte by byte, then stores the token as unsigned, as signed when
  // negative, or as a float when it has a fraction or exponent or does not fit 64 bits. The caller
  // has made sure that there is a first byte.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == e_) return false;
    if (*p_ == '0') {
      // No further digits are taken after a leading zero, so 01 leaves the 1 behind and the next
      // step refuses it.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < e_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    const char* digits_end = p_;
    bool fraction = false;
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ == e_ || !digit(*p_)) return false;
      while (p_ < e_ && digit(*p_)) ++p_;
      // Marks the token as a float by its spelling, even when its value is whole, as in 1.0.
      fraction = true;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_ || !digit(*p_)) return false;
      while (p_ < e_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (!fraction) {
      std::uint64_t v = 0;
      // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits; a longer token
      // goes straight to the float reading.
      bool fits = digits_end - start - (negative ? 1 : 0) <= 20;
      for (const char* d = start + (negative ? 1 : 0); fits && d < digits_end; ++d) {
        const auto digit_value = static_cast<std::uint64_t>(*d - '0');
        // Tests before multiplying. For 18446744073709551616 the last step has v =
        // 1844674407370955161 and digit 6, the limit is 1844674407370955160, and the number is
        // read as a float instead.
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit_value) / 10) fits = false;
        v = v * 10 + digit_value;
      }
      if (fits && !negative) return out_.unsigned_value(v, here());
      // "-0" reads as a float, as the exact pass reads it.
      if (fits && negative && v != 0 && v <= std::uint64_t{1} << 63) {
        // The magnitude may be 2^63, which has no positive signed form. Subtracting in unsigned
        // arithmetic and converting afterwards yields the smallest int64 without signed overflow.
        return out_.signed_value(static_cast<std::int64_t>(0 - v), here());
      }
    }
    // As the exact pass: the C library's reading of the token.
    char small[64];
    std::string large;
    const auto length = static_cast<std::size_t>(p_ - start);
    const char* token = small;
    // strtod needs a terminated string and the text does not end at the token, so the token is
    // copied: to the stack when it and its terminator fit 64 bytes, to the heap otherwise.
    if (length < sizeof small) {
      std::memcpy(small, start, length);
      small[length] = '\0';
    } else {
      large.assign(start, length);
      token = large.c_str();
    }
    const double v = std::strtod(token, nullptr);
    // 1e999 becomes infinity and stops the scanner, and the exact pass then words the fault.
    // 1e-999 becomes zero and is accepted.
    if (!std::isfinite(v)) return false;
    return out_.float_value(v, here());
  }

  // After the opening quote: checks the string, writes its contents to the
  // tree's buffer and leaves p_ after the closing quote.
  bool string(std::size_t& length) {
    const char* start = p_;
    while (p_ < e_ && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ < e_ && *p_ == '"') {
      length = static_cast<std::size_t>(p_ - start);
      // A string of plain bytes needs no decoding and is copied in one piece.
      std::memcpy(out_.string_room(length), start, length);
      ++p_;
      return true;
    }
    // Escapes or wide characters: decode into the room reserved.
    char* room = out_.string_room(static_cast<std::size_t>(e_ - start));
    // w cannot overrun the room: decoding does not lengthen a string, and the room covers the rest
    // of the text.
    char* w = room;
    std::memcpy(w, start, static_cast<std::size_t>(p_ - start));
    w += p_ - start;
    for (;;) {
      if (p_ == e_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (kPlainByte[c]) {
        *w++ = static_cast<char>(c);
        ++p_;
      } else if (c == '"') {
        ++p_;
        length = static_cast<std::size_t>(w - room);
        return true;
      } else if (c == '\\') {
        if (!escape(w)) return false;
      } else if (c >= 0x80) {
        const std::size_t n = wide(reinterpret_cast<const unsigned char*>(p_));
        // Ill-formed UTF-8 is refused, not repaired.
        if (n == 0) return false;
        std::memcpy(w, p_, n);
        w += n;
        p_ += n;
      } else {
        return false;  // a control character
      }
    }
  }

  // Length of the well-formed UTF-8 sequence at `u`, or 0.
  std::size_t wide(const unsigned char* u) const {
    const auto left = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(e_) - u);
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      // The length test comes first, so a sequence cut off by the end of the text reads nothing
      // beyond it.
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    const unsigned c = u[0];
    // The narrowed second bytes carry the rules: from A0 after E0 and from 90 after F0 keep out
    // overlong forms, up to 9F after ED keeps out surrogates, and up to 8F after F4 keeps out
    // values above U+10FFFF. C0, C1 and F5 upwards match no line and give 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  int hex4() {
    // -1 cannot be mistaken for a value, since four digits give 0 to 0xFFFF. A bad digit leaves p_
    // moved; trailing_surrogate puts it back and escape gives up.
    if (e_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // At `\uXXXX` naming a trailing surrogate: its value, with p_ past it;
  // otherwise -1, with p_ left where it was.
  int trailing_surrogate() {
    if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    const char* at = p_;
    p_ += 2;
    const int low = hex4();
    if (low >= 0xDC00 && low <= 0xDFFF) return low;
    p_ = at;
    return -1;
  }

  bool escape(char*& w) {
    // Moves both p_ and the caller's write position; w is a reference for that reason.
    ++p_;  // the backslash
    if (p_ == e_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': *w++ = '"'; return true;
      case '\\': *w++ = '\\'; return true;
      case '/': *w++ = '/'; return true;
      case 'b': *w++ = '\b'; return true;
      case 'f': *w++ = '\f'; return true;
      case 'n': *w++ = '\n'; return true;
      case 'r': *w++ = '\r'; return true;
      case 't': *w++ = '\t'; return true;
      case 'u': break;
      default: return false;
    }
    const int code = hex4();
    if (code < 0) return false;
    std::uint32_t point = static_cast<std::uint32_t>(code);
    if (point >= 0xD800 && point <= 0xDFFF) {
      // Only a leading surrogate escape followed at once by a trailing one
      // is a pair; any other surrogate escape is a lone one and reads as
      // U+FFFD (what follows it is read on its own).
      const int low = point <= 0xDBFF ? trailing_surrogate() : -1;
      point = low < 0 ? 0xFFFD : 0x10000 + ((point - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
    }
    if (point < 0x80) {
      *w++ = static_cast<char>(point);
    } else if (point < 0x800) {
      *w++ = static_cast<char>(0xC0 | (point >> 6));
      *w++ = static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (point >> 12));
      *w++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (point & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (point >> 18));
      *w++ = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (point & 0x3F));
    }
    return true;
  }

  // Start of the text, next byte to read and end of the text. Offsets are p_ - s_, and p_ is not
  // read once it equals e_.
  const char* s_;
  const char* p_;
  const char* e_;
  // Options and writer are held by reference and must outlive the reader.
  const ParseOptions& options_;
  TreeWriter& out_;
};

// ---- the exact pass: nlohmann's parser, for the texts the fast reader stops on.
class ExactReader : public SaxBase {
 public:
  ExactReader(std::string_view text, const ParseOptions& options, TreeWriter& out)
      : SaxBase(text, options), out_(out) {}

  bool null() { return placed(out_.null_value(consumed_), consumed_); }
  bool boolean(bool v) { return placed(out_.bool_value(v, consumed_), consumed_); }
  bool number_integer(std::int64_t v) {
    std::size_t end = number_end();
    // The library reports -0 as the integer 0, which would lose the sign. The byte before the
    // single digit shows the minus, and the value is stored as a float, as in FastReader::number.
    if (v == 0 && end >= 2 && text_[end - 2] == '-') return placed(out_.float_value(-0.0, end), end);
    return placed(out_.signed_value(v, end), end);
  }
  bool number_unsigned(std::uint64_t v) { return placed(out_.unsigned_value(v, number_end()), number_end()); }
  bool number_float(double v, const std::string&) { return placed(out_.float_value(v, number_end()), number_end()); }
  bool string(std::string& v) {
    std::memcpy(out_.string_room(v.size()), v.data(), v.size());
    return placed(out_.string_value(v.size(), consumed_), consumed_);
  }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(std::string& k) {
    std::memcpy(out_.string_room(k.size()), k.data(), k.size());
    // The writer gets the end past the white space, while note gets the bare end, because
    // next_token skips white space by itself.
    if (!out_.key(k.size(), after_space(consumed_))) return refuse();
    note(consumed_, false);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }

 private:
  bool refuse() {
    // Reached when the writer returns false, which means that the budget is spent; the depth limit
    // records its own fault in enter.
    fail(consumed_, std::string(kTooMany));
    return false;
  }
  bool placed(bool ok, std::size_t end) {
    if (!ok) return refuse();
    note(end, false);
    return true;
  }
  bool open(Kind kind) {
    if (!enter()) return false;
    // The bracket has already been consumed, so it began one byte earlier.
    if (!out_.open(kind, consumed_ - 1)) return refuse();
    note(consumed_, true);
    return true;
  }
  bool close() {
    out_.close(consumed_);
    leave();
    note(consumed_, false);
    return true;
  }
  TreeWriter& out_;
};

// What `parse` and `parse_ordered` would build from a tree, as the
// allocator counts it: a value slot in its array (with the slack of a
// growing vector), a container's own block, a member's node in a sorted
// object (or its slot in an ordered one) and strings that leave their
// object. The cell where the bound is crossed, or npos.
std::size_t value_overflow(const detail::Tree& tree, std::size_t budget) {
  // An allocation counts as its size plus 8, rounded up to a multiple of 16 and at least 32: 24
  // bytes cost 32, and 48 bytes cost 64.
  constexpr auto block = [](std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); };
  // Strings under 16 bytes are taken to fit inside the string object and cost nothing extra;
  // longer ones cost a block with room for the terminator.
  constexpr auto heap = [block](std::size_t length) -> std::size_t { return length < 16 ? 0 : block(length + 1); };
  std::size_t used = 0;
  for (std::size_t i = 0; i < tree.size; ++i) {
    const detail::Cell& c = tree.cells[i];
    const auto kind = static_cast<Kind>(c.head & 7);
    std::size_t cost;
    if ((c.head & TreeWriter::kKey) != 0) {
      // With 8-byte pointers this is a block of 80 bytes, counted as 96, plus the name's own block
      // when it is long.
      cost = block(4 * sizeof(void*) + 48) + heap(c.pair.second);
    } else {
      // A member's value lives in its member's node; an item takes a slot.
      const bool member_value = i > 0 && (tree.cells[i - 1].head & TreeWriter::kKey) != 0;
      // The slot is doubled to allow for the unused half of a vector that has just grown. The root
      // has no name before it, so it is charged like an item.
      cost = member_value ? 0 : 2 * 16;
      if (kind == Kind::string) cost += block(32) + heap(c.pair.second);
      if (kind == Kind::array) cost += block(24);
      if (kind == Kind::object) cost += block(48);
    }
    if (cost > budget - std::min(budget, used)) return i;
    used += cost;
  }
  // Equal to Node::npos, against which parse_generic compares it.
  return static_cast<std::size_t>(-1);
}

}  // namespace

// Starts with an empty tree object in place, which the readers replace. After a move the source
// holds no tree and must be assigned before it is used again.
Document::Document() : tree_(std::make_unique<detail::Tree>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// tree is assigned on success alone; after a failure the caller still has what it had, and the
// partly written cells are freed on return.
bool read_fast(std::string_view text, const ParseOptions& options, std::size_t budget,
               std::unique_ptr<detail::Tree>& tree) {
  TreeWriter out(text.size(), TreeWriter::cell_bound(text), budget);
  FastReader fast(text, options, out);
  if (!fast.run()) return false;
  tree = out.take();
  return true;
}
std::optional<DecodeError> read_exact(std::string_view text, const ParseOptions& options, std::size_t budget,
                                      std::unique_ptr<detail::Tree>& tree);

// Reads `text` into `tree`: the fast reader, and the exact pass for the
// fault's text and place (and the tree read before it) when it stops.
std::optional<DecodeError> read_into(std::string_view text, const ParseOptions& options,
                                     std::unique_ptr<detail::Tree>& tree) {
  const std::size_t budget = TreeWriter::budget_of(text, options.memory_per_text_byte, options.memory_allowance);
  if (text.size() >= detail::kNoOffset) {
    // Cells could not hold the offsets of so long a text, so it is refused unread. The document
    // still gets a root: cut_short writes its null cell without a charge, so a budget of zero is
    // enough.
    TreeWriter out(0, 1, 0);
    out.cut_short(0);
    tree = out.take();
    return DecodeError(std::string(kTooMany), Position{1, 0});
  }
  if (read_fast(text, options, budget, tree)) return std::nullopt;
  return read_exact(text, options, budget, tree);
}

}  // namespace

// The scanner alone, with no second pass behind it; an empty result says that it stopped, not why.
std::optional<Document> TreeWriter::fast_only(std::string_view text, const ParseOptions& options) {
  Document d;
  const std::size_t budget = budget_of(text, options.memory_per_text_byte, options.memory_allowance);
  if (text.size() >= detail::kNoOffset || !read_fast(text, options, budget, d.tree_)) return std::nullopt;
  d.note_lines(text);
  return d;
}

// The SAX pass alone, also for texts the scanner would accept. A fault is kept inside the document
// next to the part read before it.
Document TreeWriter::exact_only(std::string_view text, const ParseOptions& options) {
  Document d;
  const std::size_t budget = budget_of(text, options.memory_per_text_byte, options.memory_allowance);
  d.fault_ = read_exact(text, options, budget, d.tree_);
  d.note_lines(text);
  return d;
}

std::optional<Document> passes::fast(std::string_view text, const ParseOptions& options) {
  return TreeWriter::fast_only(text, options);
}
Document passes::exact(std::string_view text, const ParseOptions& options) {
  return TreeWriter::exact_only(text, options);
}

namespace {

// The value of the four hex digits at `at`, or -1.
int hex_digits_at(std::string_view text, std::size_t at) {
  // Testing the start first keeps the subtraction from wrapping and substr from throwing when the
  // text ends inside an escape.
  if (at > text.size() || text.size() - at < 4) return -1;
  int v = 0;
  for (const char c : text.substr(at, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// nlohmann's parser refuses a lone surrogate escape, which the reader takes
// for U+FFFD (as the scanner does): each such escape is rewritten as
// `\ufffd`, of the same length so that every offset stays, in a copy made
// only when there is one. Strings are followed as the parser follows them
// up to its first fault, past which nothing it reads matters.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  // Without a backslash there can be no escape, so the text is not walked at all.
  if (text.empty() || std::memchr(text.data(), '\\', text.size()) == nullptr) return std::nullopt;
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || c == '"') {
      in_string = !in_string && c == '"';
      continue;
    }
    if (c != '\\') continue;
    // Steps onto the escaped character, so that an escaped quote does not end the string and an
    // escaped backslash does not start another escape.
    if (++i == text.size() || text[i] != 'u') continue;
    const int code = hex_digits_at(text, i + 1);
    if (code < 0xD800 || code > 0xDFFF) continue;
    // i stands on the u and its digits are i + 1 to i + 4, so a second escape would begin at i + 5
    // and have its digits from i + 7.
    if (code <= 0xDBFF && text.substr(i + 5, 2) == "\\u") {
      const int low = hex_digits_at(text, i + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Lands on the last digit of the second escape; the loop's own step then moves past the
        // pair.
        i += 10;
        continue;
      }
    }
    // The copy is made at the first lone surrogate; later ones are written into the same copy.
    // Reading goes on in the original, whose offsets are the same.
    if (!out) out.emplace(text);
    out->replace(i + 1, 4, "fffd");
    i += 4;
  }
  return out;
}

std::optional<DecodeError> read_exact(std::string_view original, const ParseOptions& options, std::size_t budget,
                                      std::unique_ptr<detail::Tree>& tree) {
  const std::optional<std::string> replaced = lone_surrogates_replaced(original);
  // text may be a view into replaced, which therefore has to live until the reader has produced
  // its error. Equal lengths make the offsets valid for the original too.
  const std::string_view text = replaced ? std::string_view(*replaced) : original;
  TreeWriter out(text.size(), TreeWriter::cell_bound(text), budget);
  ExactReader exact(text, options, out);
  std::optional<DecodeError> fault;
  if (!run_sax(text, exact, options)) {
    // Closes what was open at the fault and marks it, so that the tree taken below can be walked
    // like a complete one.
    out.cut_short(exact.consumed());
    fault = exact.error();
  }
  tree = out.take();
  return fault;
}

}  // namespace

Result<Document> Document::parse(std::string_view text, const ParseOptions& options) {
  Document d;
  // All or nothing: a fault discards the tree, where parse_partial would keep it.
  if (auto fault = read_into(text, options, d.tree_)) return std::unexpected(std::move(*fault));
  // Must run before the search for repeated names, whose error needs position().
  d.note_lines(text);
  if (options.refuse_duplicate_keys) {
    if (auto dup = find_duplicate(d.root())) {
      return std::unexpected(DecodeError(text::duplicate_member(dup->key), d.position(dup->key_end)));
    }
  }
  return d;
}

// Keeps what was read before a fault and stores the fault beside it; Context::fault hands it out
// when a decoder meets an unfinished node. Repeated names are not looked for here, whatever the
// options say.
Document Document::parse_partial(std::string_view text, const ParseOptions& options) {
  Document d;
  d.fault_ = read_into(text, options, d.tree_);
  d.note_lines(text);
  return d;
}

namespace {
// Results of the writer's calls are not tested, because from_value gives it a budget that does not
// run out. There is no text, so offsets are passed as none.
void write_value(TreeWriter& out, const nlohmann::json& v) {
  constexpr std::size_t none = Node::npos;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.null_value(none);
      break;
    case nlohmann::json::value_t::boolean:
      out.bool_value(v.get<bool>(), none);
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.unsigned_value(v.get<std::uint64_t>(), none);
      break;
    case nlohmann::json::value_t::number_integer:
      // Non-negative integers are stored as unsigned, as the text readers store them, so a number
      // has the same kind whether it was read or built.
      if (v.get<std::int64_t>() >= 0) {
        out.unsigned_value(static_cast<std::uint64_t>(v.get<std::int64_t>()), none);
      } else {
        out.signed_value(v.get<std::int64_t>(), none);
      }
      break;
    case nlohmann::json::value_t::number_float:
      out.float_value(v.get<double>(), none);
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::memcpy(out.string_room(s.size()), s.data(), s.size());
      out.string_value(s.size(), none);
      break;
    }
    case nlohmann::json::value_t::binary:
      // JSON has no form for binary data; an empty array stands in its place.
      out.open(Kind::array, none);
      out.close(none);
      break;
    case nlohmann::json::value_t::array:
      out.open(Kind::array, none);
      for (const auto& item : v) write_value(out, item);
      out.close(none);
      break;
    case nlohmann::json::value_t::object:
      out.open(Kind::object, none);
      for (const auto& [key, value] : v.items()) {
        std::memcpy(out.string_room(key.size()), key.data(), key.size());
        out.key(key.size(), none);
        write_value(out, value);
      }
      out.close(none);
      break;
  }
}
}  // namespace

Document Document::from_value(const nlohmann::json& value) {
  Document d;
  // With a text size of 0 the writer reserves three cells, whatever the 16 asks for, and grows
  // from there.
  TreeWriter out(0, 16, std::numeric_limits<std::size_t>::max());
  write_value(out, value);
  d.tree_ = out.take();
  return d;
}

std::size_t Document::bytes() const {
  // Counts cells, string bytes and the line bitmap in use, without the allocator's overhead.
  return tree_->size * sizeof(detail::Cell) + tree_->strings_size + line_feeds_.size() * sizeof(std::uint64_t);
}

void Document::note_lines(std::string_view text) {
  text_size_ = text.size();
  // Set before the early returns below, so that empty and single-line texts can give positions as
  // well.
  positions_ = true;
  if (text.empty()) return;
  const char* first = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
  if (first == nullptr) return;
  // Allocated only when there is a line feed, the same condition under which budget_of sets the
  // space aside.
  line_feeds_.assign((text.size() + 63) / 64, 0);
  for (const char* p = first; (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
       ++p) {
    const auto i = static_cast<std::size_t>(p - text.data());
    // A line feed at offset 70 sets bit 6 of word 1. When it was the last byte, p steps to the end
    // and a search over zero bytes finishes the loop.
    line_feeds_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

std::optional<Position> Document::position(std::size_t offset) const {
  if (!positions_ || offset == Node::npos) return std::nullopt;
  offset = std::min(offset, text_size_);
  if (line_feeds_.empty()) return Position{1, offset};
  // As position_at: the line feeds before `offset` count the line, the
  // last of them starts it.
  std::size_t line = 1;
  std::size_t start = 0;
  const std::size_t whole = offset / 64;
  for (std::size_t w = 0; w < whole; ++w) {
    if (line_feeds_[w] == 0) continue;
    line += static_cast<std::size_t>(std::popcount(line_feeds_[w]));
    // The highest set bit is the word's last line feed, and the line starts one past it: with just
    // bit 6 set in word 1, 63 - 57 = 6 and the start is 64 + 6 + 1 = 71.
    start = w * 64 + (63 - static_cast<std::size_t>(std::countl_zero(line_feeds_[w]))) + 1;
  }
  // The mask drops line feeds at or after the offset. Testing rest also guards the index: for a
  // text of 64 bytes and offset 64, whole is 1 while the bitmap has a single word.
  if (const std::size_t rest = offset % 64; rest != 0) {
    const std::uint64_t bits = line_feeds_[whole] & ((std::uint64_t{1} << rest) - 1);
    if (bits != 0) {
      line += static_cast<std::size_t>(std::popcount(bits));
      start = whole * 64 + (63 - static_cast<std::size_t>(std::countl_zero(bits))) + 1;
    }
  }
  return Position{line, offset - start};
}

namespace {

// Recurses once per level of nesting, so for a parsed tree max_depth also bounds the call stack.
template <class BasicJson>
BasicJson generic_of(const Node& node) {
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
      return std::string(node.as_string());
    case Kind::array: {
      BasicJson out = BasicJson::array();
      auto& items = out.template get_ref<typename BasicJson::array_t&>();
      items.reserve(node.items().size());
      for (const Node& item : node.items()) items.push_back(generic_of<BasicJson>(item));
      return out;
    }
    case Kind::object: {
      BasicJson out = BasicJson::object();
      // Assigning through the name makes a repeated one overwrite the earlier value; in an ordered
      // object it keeps the earlier place.
      for (const Member& m : node.members()) out[std::string(m.key)] = generic_of<BasicJson>(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// Reads the text as a tree, then builds the generic value within its own bound.
template <class BasicJson>
Result<BasicJson> TreeWriter::parse_generic(std::string_view text, const ParseOptions& options) {
  auto d = Document::parse(text, options);
  if (!d) return std::unexpected(std::move(d.error()));
  const detail::Tree& tree = *d->tree_;
  // A second bound with its own factor, because a generic value can take far more memory than the
  // cells. It is checked on the tree before generic_of allocates.
  const std::size_t budget = budget_of(text, options.value_memory_per_text_byte, options.memory_allowance);
  if (const std::size_t at = value_overflow(tree, budget); at != Node::npos) {
    // A container is reported just past its opening bracket and a scalar or name at its end, much
    // as the exact pass places a budget fault while reading.
    const std::size_t where = tree.is_container(static_cast<std::uint32_t>(at))
                                  ? detail::Tree::offset(tree.cells[at].pair.first) + 1
                                  : detail::Tree::offset(tree.cells[at].end);
    return std::unexpected(DecodeError(std::string(kTooMany), d->position(where)));
  }
  return generic_of<BasicJson>(d->root());
}

// The same sum that read_into works with, for callers who want the limit without reading the text.
std::size_t tree_budget(std::string_view text, const ParseOptions& options) {
  return TreeWriter::budget_of(text, options.memory_per_text_byte, options.memory_allowance);
}

Result<nlohmann::json> parse(std::string_view text, const ParseOptions& options) {
  return TreeWriter::parse_generic<nlohmann::json>(text, options);
}

// Members keep the order of the text here, while parse gives an object sorted by name.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ParseOptions& options) {
  return TreeWriter::parse_generic<nlohmann::ordered_json>(text, options);
}

nlohmann::json to_value(const Node& node) { return generic_of<nlohmann::json>(node); }

std::optional<Member> find_duplicate(const Node& node) {
  // Depth is bounded by the parser's limit, so recursion is safe here.
  if (node.is_array()) {
    for (const Node& item : node.items()) {
      if (auto dup = find_duplicate(item)) return dup;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;
  std::unordered_set<std::string_view> names;
  names.reserve(node.members().size());
  for (const Member& m : node.members()) {
    // Returns the later of the two, which is where the error is placed. The walk goes depth first,
    // so a repeat inside an earlier member's value is found before one further on at this level.
    if (!names.insert(m.key).second) return m;
    if (auto dup = find_duplicate(m.value)) return dup;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- context

DecodeError Context::error_at(std::size_t offset, std::string detail) const {
  if (!has_positions()) return DecodeError(std::move(detail));
  return DecodeError(std::move(detail), document_->position(offset));
}

DecodeError Context::invalid_type(const Node& node, std::string_view expected) const {
  // A container is reported where it opens, because its end may be many lines further on; a scalar
  // is reported where its token ends.
  std::size_t at = (node.is_array() || node.is_object()) ? node.begin() : node.end();
  return error_at(at, text::invalid_type(node.unexpected(), expected));
}

// found is passed apart from the node, so a caller can describe something other than the node's
// own value and still report the node's place.
DecodeError Context::invalid_value(const Node& node, const Unexpected& found, std::string_view expected) const {
  return error_at(node.end(), text::invalid_value(found, expected));
}

DecodeError Context::fault() const {
  if (document_ != nullptr && document_->fault()) return *document_->fault();
  // Serves a context without a document, or a document in which no fault was recorded.
  return DecodeError("EOF while parsing a value");
}

DecodeError Context::place(DecodeError error, std::size_t end_offset) const {
  // An error that already has a position keeps it; the offset given here serves those that have
  // none.
  if (error.position() || !has_positions()) return error;
  return DecodeError(error.detail(), document_->position(end_offset));
}

// ---------------------------------------------------------------- decoders

Result<bool> Decode<bool>::decode(const Node& n, const Context& c) {
  // Asked before the kind in these decoders: a value that never came is stored as null, and would
  // otherwise be reported as a wrong type instead of as the fault that cut it off.
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() != Kind::boolean) return std::unexpected(c.invalid_type(n, "a boolean"));
  return n.as_bool();
}

Result<std::string> Decode<std::string>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (!n.is_string()) return std::unexpected(c.invalid_type(n, "a string"));
  return std::string(n.as_string());
}

Result<double> Decode<double>::decode(const Node& n, const Context& c) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  switch (n.kind()) {
    case Kind::unsigned_integer:
      // Integers are accepted too, but above 2^53 they may round: 9007199254740993 becomes
      // 9007199254740992.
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
  // A generic value has no mark for missing parts, so an unfinished node yields the recorded fault
  // rather than a value that looks whole.
  if (n.incomplete()) return std::unexpected(c.fault());
  return to_value(n);
}

namespace detail {

// Accepts both integer kinds and checks the range before returning; name is the text that follows
// "expected" in the error, so callers pass the name of their own type.
Result<std::uint64_t> decode_unsigned(const Node& n, const Context& c, std::uint64_t max, std::string_view name) {
  if (auto f = c.cut_short(n)) return std::unexpected(std::move(*f));
  if (n.kind() == Kind::unsigned_integer) {
    if (n.as_unsigned() > max) return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return n.as_unsigned();
  }
  if (n.kind() == Kind::signed_integer) {
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and pass
    // when max is that large.
    if (n.as_signed() < 0 || static_cast<std::uint64_t>(n.as_signed()) > max)
      return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return static_cast<std::uint64_t>(n.as_signed());
  }
  // Kinds count, not values: 1.0 was stored as a float and is refused here even though it is
  // whole.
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
    // max must not be negative, or the cast would make it huge. min is not tested in this branch,
    // which is right as long as min is not above zero.
    if (n.as_unsigned() > static_cast<std::uint64_t>(max))
      return std::unexpected(c.invalid_value(n, n.unexpected(), name));
    return static_cast<std::int64_t>(n.as_unsigned());
  }
  return std::unexpected(c.invalid_type(n, name));
}


}  // namespace detail

}  // namespace platform::json
