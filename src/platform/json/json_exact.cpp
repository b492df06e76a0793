#include "platform/json/json_exact.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/json/json_budget.hpp"
#include "platform/json/json_scanner.hpp"

namespace platform::json {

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
      : text_(text), options_(options) {}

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

// ---- the exact pass: nlohmann's parser, for the texts the fast reader stops on.
class ExactReader : public SaxBase {
 public:
  ExactReader(std::string_view text, const ParseOptions& options, TreeWriter& out)
      : SaxBase(text, options), out_(out) {}

  bool null() { return placed(out_.null_value(consumed_), consumed_); }
  bool boolean(bool v) { return placed(out_.bool_value(v, consumed_), consumed_); }
  bool number_integer(std::int64_t v) {
    std::size_t end = number_end();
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
    if (!out_.key(k.size(), after_space(consumed_))) return refuse();
    note(consumed_, false);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }

 private:
  bool refuse() {
    fail(consumed_, std::string(detail::kTooMany));
    return false;
  }
  bool placed(bool ok, std::size_t end) {
    if (!ok) return refuse();
    note(end, false);
    return true;
  }
  bool open(Kind kind) {
    if (!enter()) return false;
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

// The value of the four hex digits at `at`, or -1.
int hex_digits_at(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < 4) return -1;
  return detail::hex4_value(text.data() + at);
}

// nlohmann's parser refuses a lone surrogate escape, which the reader takes
// for U+FFFD (as the scanner does): each such escape is rewritten as
// `\ufffd`, of the same length so that every offset stays, in a copy made
// only when there is one. Strings are followed as the parser follows them
// up to its first fault, past which nothing it reads matters.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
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
    if (++i == text.size() || text[i] != 'u') continue;
    const int code = hex_digits_at(text, i + 1);
    if (code < 0xD800 || code > 0xDFFF) continue;
    if (code <= 0xDBFF && text.substr(i + 5, 2) == "\\u") {
      const int low = hex_digits_at(text, i + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 10;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 1, 4, "fffd");
    i += 4;
  }
  return out;
}

}  // namespace

std::optional<DecodeError> detail::exact_pass(std::string_view original, const ParseOptions& options,
                                              TreeWriter& out) {
  const std::optional<std::string> replaced = lone_surrogates_replaced(original);
  const std::string_view text = replaced ? std::string_view(*replaced) : original;
  ExactReader exact(text, options, out);
  if (run_sax(text, exact, options)) return std::nullopt;
  out.cut_short(exact.consumed());
  return exact.error();
}

}  // namespace platform::json
