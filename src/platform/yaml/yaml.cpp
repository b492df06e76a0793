#include "platform/yaml/yaml.hpp"

#include "platform/utf8.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <map>
#include <streambuf>
#include <unordered_set>
#include <utility>

namespace platform::yaml {
namespace {

constexpr std::string_view kCore = "tag:yaml.org,2002:";

std::optional<Mark> mark_of(const YAML::Mark& m) {
  if (m.is_null() || m.line < 0 || m.column < 0) return std::nullopt;
  return Mark{static_cast<std::size_t>(m.line) + 1, static_cast<std::size_t>(m.column) + 1};
}

// Builds the tree from the parser's events. An anchored node is not kept
// aside: the table records where it sits in the tree being built (its
// index in its parent, and the parent's own place), so a document full of
// nested anchors costs no more than the same document without them. Only
// an alias copies, and its copy counts against the node budget before it
// is made. The parser's exceptions and ours (limits) end the reading.
struct Stop {
  Error error;
};

constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);

class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(const Options& options) : options_(options) {}

  std::optional<Node> root;
  std::size_t documents = 0;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents > 1)
      throw Stop{Error("deserializing from YAML containing more than one document is not supported", mark_of(mark))};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n;
    n.kind = Kind::null;
    place(n, mark);
    finish(std::move(n), anchor, mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Stop{Error("alias refers to a node that is not complete", mark_of(mark))};
    const Anchored a = it->second;
    // The copy's size and depth are known before it is made.
    if (stack_.size() + a.height > options_.max_depth) throw Stop{Error("recursion limit exceeded", mark_of(mark))};
    expanded_ += a.nodes;
    check(mark);
    Node copy = locate(a.place);
    attach(std::move(copy), a.nodes, a.height);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n;
    n.kind = Kind::scalar;
    // "?" marks a plain scalar, "!" a quoted or block one; an explicit tag
    // decides the type itself.
    n.style = tag == "!" ? Style::quoted : Style::plain;
    if (tag != "?" && tag != "!") n.tag = tag;
    n.text = value;
    place(n, mark);
    finish(std::move(n), anchor, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Kind::sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Kind::mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Node node;
    std::optional<Node> key;
    std::size_t nodes = 1;
    std::size_t height = 1;  // levels of collections, this one included
    std::size_t index = 0;   // position in the parent (see `next_index`)
    std::size_t place = kNoPlace;
    YAML::anchor_t anchor = 0;
  };
  // A node's position: `index` in the node at `parent` (kNoPlace for the
  // root). Places are made only for anchored nodes and their ancestors.
  struct Place {
    std::size_t parent = kNoPlace;
    std::size_t index = 0;
  };
  struct Anchored {
    std::size_t place = kNoPlace;
    std::size_t nodes = 0;
    std::size_t height = 0;
  };

  void place(Node& n, const YAML::Mark& mark) {
    if (auto m = mark_of(mark)) n.mark = *m;
  }
  void check(const YAML::Mark& mark) const {
    const std::size_t total = written_ + expanded_;
    if (total <= options_.max_nodes) return;
    const std::string limit = std::to_string(options_.max_nodes);
    // Aliases are named only when their copies are what crossed the line.
    if (written_ > options_.max_nodes)
      throw Stop{Error("document has more than " + limit + " nodes", mark_of(mark))};
    throw Stop{Error("document expands to more than " + limit + " nodes (through aliases)", mark_of(mark))};
  }
  // The index the next child of `f` gets: an item's position, or 2m for the
  // key and 2m + 1 for the value of member m.
  static std::size_t next_index(const Frame& f) {
    if (f.node.kind == Kind::sequence) return f.node.items.size();
    return 2 * f.node.members.size() + (f.key ? 1 : 0);
  }
  std::size_t place_of_frame(std::size_t level) {
    Frame& f = stack_[level];
    if (f.place == kNoPlace) {
      const std::size_t parent = level == 0 ? kNoPlace : place_of_frame(level - 1);
      places_.push_back(Place{parent, f.index});
      f.place = places_.size() - 1;
    }
    return f.place;
  }
  // A copy of the complete node at `at`, found from the root down: while
  // the path runs through unfinished collections it follows the stack.
  Node locate(std::size_t at) {
    std::vector<std::size_t> path;
    for (std::size_t p = at; p != kNoPlace; p = places_[p].parent) path.push_back(places_[p].index);
    if (stack_.empty() || path.empty()) throw Stop{Error("alias refers to a node that is not complete")};
    path.pop_back();  // the root's own index
    const Node* cur = &stack_[0].node;
    std::size_t level = 0;
    bool on_stack = true;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const std::size_t i = *it;
      const Node& n = *cur;
      const std::size_t attached = n.kind == Kind::sequence ? n.items.size() : 2 * n.members.size();
      if (!on_stack || i < attached) {
        cur = n.kind == Kind::sequence ? &n.items[i] : i % 2 ? &n.members[i / 2].value : &n.members[i / 2].key;
        on_stack = false;
      } else if (i == attached && n.kind == Kind::mapping && stack_[level].key) {
        cur = &*stack_[level].key;
        on_stack = false;
      } else if (level + 1 < stack_.size()) {
        cur = &stack_[++level].node;
      } else {
        throw Stop{Error("alias refers to a node that is not complete")};
      }
    }
    return *cur;
  }
  void open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    if (stack_.size() >= options_.max_depth) throw Stop{Error("recursion limit exceeded", mark_of(mark))};
    ++written_;
    check(mark);
    Frame f;
    f.node.kind = kind;
    if (tag != "?" && tag != "!") f.node.tag = tag;
    place(f.node, mark);
    f.anchor = anchor;
    if (!stack_.empty()) f.index = next_index(stack_.back());
    stack_.push_back(std::move(f));
  }
  void close() {
    if (stack_.back().anchor)
      anchors_[stack_.back().anchor] = {place_of_frame(stack_.size() - 1), stack_.back().nodes, stack_.back().height};
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    attach(std::move(f.node), f.nodes, f.height);
  }
  // A finished scalar or null.
  void finish(Node n, YAML::anchor_t anchor, const YAML::Mark& mark) {
    ++written_;
    check(mark);
    if (anchor) {
      const std::size_t parent = stack_.empty() ? kNoPlace : place_of_frame(stack_.size() - 1);
      places_.push_back(Place{parent, stack_.empty() ? 0 : next_index(stack_.back())});
      anchors_[anchor] = {places_.size() - 1, 1, 0};
    }
    attach(std::move(n), 1, 0);
  }
  void attach(Node n, std::size_t nodes, std::size_t height) {
    if (stack_.empty()) {
      root = std::move(n);
      return;
    }
    Frame& parent = stack_.back();
    parent.nodes += nodes;
    parent.height = std::max(parent.height, height + 1);
    if (parent.node.kind == Kind::sequence) {
      parent.node.items.push_back(std::move(n));
    } else if (!parent.key) {
      parent.key = std::move(n);
    } else {
      parent.node.members.push_back(Pair{std::move(*parent.key), std::move(n)});
      parent.key.reset();
    }
  }

  const Options& options_;
  std::vector<Frame> stack_;
  std::vector<Place> places_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t written_ = 0;   // nodes as the text writes them
  std::size_t expanded_ = 0;  // nodes added by alias copies
};

// The encodings yaml-cpp reads, told apart as it tells them: a byte-order
// mark, else the zero bytes of a first character below U+0100.
enum class Encoding : std::uint8_t { utf8, utf16be, utf16le, utf32be, utf32le };

struct Detected {
  Encoding encoding = Encoding::utf8;
  std::size_t mark_bytes = 0;  // the byte-order mark's, skipped
};

Detected detect(std::string_view t) {
  using E = Encoding;
  if (t.starts_with(std::string_view("\0\0\xFE\xFF", 4))) return {E::utf32be, 4};
  if (t.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return {E::utf32le, 4};
  if (t.starts_with("\xFE\xFF")) return {E::utf16be, 2};
  if (t.starts_with("\xFF\xFE")) return {E::utf16le, 2};
  if (t.starts_with("\xEF\xBB\xBF")) return {E::utf8, 3};
  if (t.size() >= 4 && t[0] == '\0' && t[1] == '\0' && t[2] == '\0' && t[3] != '\0') return {E::utf32be, 0};
  if (t.size() >= 4 && t[0] != '\0' && t[1] == '\0' && t[2] == '\0' && t[3] == '\0') return {E::utf32le, 0};
  if (t.size() >= 2 && t[0] == '\0' && t[1] != '\0') return {E::utf16be, 0};
  if (t.size() >= 2 && t[0] != '\0' && t[1] == '\0') return {E::utf16le, 0};
  return {};
}

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::utf8: break;
    case Encoding::utf16be:
    case Encoding::utf16le: return "UTF-16";
    case Encoding::utf32be:
    case Encoding::utf32le: return "UTF-32";
  }
  return "UTF-8";
}

// The character at `at` and its length in bytes; a length of 0 when the
// bytes there are no character of the encoding. Surrogates decode (ED A0..BF
// in UTF-8, an unpaired one in UTF-16), and so do UTF-32 values past
// U+10FFFF, so that they are named by their code.
std::pair<char32_t, std::size_t> decode_at(std::string_view t, std::size_t at, Encoding e) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(t[at + i]); };
  const std::size_t left = t.size() - at;
  switch (e) {
    case Encoding::utf8: break;
    case Encoding::utf16be:
    case Encoding::utf16le: {
      const bool be = e == Encoding::utf16be;
      const auto unit = [&](std::size_t i) -> char32_t {
        return be ? (byte(i) << 8) | byte(i + 1) : (byte(i + 1) << 8) | byte(i);
      };
      if (left < 2) return {0, 0};
      const char32_t u = unit(0);
      if (u >= 0xD800 && u <= 0xDBFF && left >= 4) {
        const char32_t low = unit(2);
        if (low >= 0xDC00 && low <= 0xDFFF) return {0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), 4};
      }
      return {u, 2};
    }
    case Encoding::utf32be:
    case Encoding::utf32le: {
      if (left < 4) return {0, 0};
      const bool be = e == Encoding::utf32be;
      char32_t c = 0;
      for (std::size_t i = 0; i < 4; ++i) c = (c << 8) | byte(be ? i : 3 - i);
      return {c, 4};
    }
  }
  const unsigned char b = byte(0);
  if (b < 0x80) return {b, 1};
  std::size_t len = 0;
  char32_t c = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (left < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char n = byte(i);
    if (n < (i == 1 ? low : 0x80) || n > (i == 1 ? high : 0xBF)) return {0, 0};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

// What YAML allows in a text: tab, the line breaks and the printable
// characters, which leaves out the other C0 controls, DEL, the C1 controls
// but NEL, the surrogates, U+FFFE and U+FFFF.
bool acceptable(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  if (c < 0x7F) return true;
  if (c <= 0x9F) return c == 0x85;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// "#x007f": lower-case hex, at least `digits` of them.
std::string hex_code(char32_t c, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char32_t v = c; v != 0 || out.size() < digits; v >>= 4) out.insert(out.begin(), kHex[v & 0xF]);
  return "#x" + out;
}

// The text as yaml-cpp is given it: UTF-8 whatever the encoding, every line
// break a line feed. yaml-cpp reads a character YAML does not allow as it
// finds it (after a NUL the next letter may turn into a line break, a DEL
// vanishes), so a value would hold text nobody wrote: such a character is
// refused here, before parsing, with its code and place, as PyYAML refuses
// it, and so are bytes that are no character. YAML's line breaks are CRLF,
// CR and LF, and a scalar's content reads each as a line feed, but yaml-cpp
// knows only the first and the last, so a lone CR (the end of a frontmatter
// cut before its closing line's LF, or a text whose final LF a shell
// removed) would stay in a value. Places count lines broken that way and
// characters within a line (a byte-order mark takes no column).
std::expected<std::string, Error> prepare(std::string_view text) {
  const Detected detected = detect(text);
  std::string out;
  out.reserve(text.size());
  std::size_t line = 1, column = 1;
  bool after_cr = false;
  for (std::size_t i = detected.mark_bytes; i < text.size();) {
    const auto [c, len] = decode_at(text, i, detected.encoding);
    if (len == 0) {
      return std::unexpected(Error("invalid " + std::string(encoding_name(detected.encoding)) + " byte " +
                                       hex_code(static_cast<unsigned char>(text[i]), 2),
                                   Mark{line, column}));
    }
    const bool crlf_end = after_cr && c == '\n';
    after_cr = c == '\r';
    if (c == '\n' || c == '\r') {
      if (!crlf_end) {
        out += '\n';
        ++line;
        column = 1;
      }
    } else if (!acceptable(c)) {
      return std::unexpected(Error("unacceptable character " + hex_code(c, 4), Mark{line, column}));
    } else {
      if (detected.encoding == Encoding::utf8) {
        out.append(text.substr(i, len));
      } else {
        platform::utf8::append_char(out, c);
      }
      ++column;
    }
    i += len;
  }
  return out;
}

// The parser reads from a stream; this one reads the text in place rather
// than a second copy of it.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

bool all_in(std::string_view v, bool (*pred)(char)) {
  if (v.empty()) return false;
  for (char c : v)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_float_form(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < v.size() && is_dec(v[i])) ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_dec(v[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < v.size() && is_dec(v[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == v.size();
}

// For a float form out of a double's range: whether its magnitude is past
// the largest double rather than below the smallest. The decimal exponent of
// its first significant digit tells: far above zero or far below it.
bool beyond_largest(std::string_view v) {
  std::int64_t lead = 0;  // the decimal exponent of the first significant digit
  bool found = false, after_point = false;
  std::size_t i = 0;
  for (; i < v.size() && v[i] != 'e' && v[i] != 'E'; ++i) {
    if (v[i] == '.') {
      after_point = true;
    } else if (!found && v[i] != '0') {
      found = true;
      if (after_point) --lead;
    } else if (!found && after_point) {
      --lead;
    } else if (found && !after_point) {
      ++lead;
    }
  }
  std::int64_t exponent = 0;
  if (i < v.size()) {
    std::string_view e = v.substr(i + 1);
    const bool minus = e.starts_with('-');
    if (minus || e.starts_with('+')) e.remove_prefix(1);
    for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (minus) exponent = -exponent;
  }
  return lead + exponent > 0;
}

std::optional<double> read_float(std::string_view v) {
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return -std::numeric_limits<double>::infinity();
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!is_float_form(v)) return std::nullopt;
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` as it was: the value is past the largest double
    // (an infinity, as every YAML reader makes it) or below the smallest
    // (a zero), with the text's sign.
    const bool negative = digits.starts_with('-');
    d = beyond_largest(negative ? digits.substr(1) : digits) ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  return d;
}

// Integer forms: decimal with a sign, 0o octal, 0x hexadecimal.
bool read_integer(std::string_view v, Scalar& out) {
  int base = 10;
  bool negative = false;
  std::string_view digits = v;
  if (v.starts_with("0o") && all_in(v.substr(2), is_oct)) {
    base = 8;
    digits = v.substr(2);
  } else if (v.starts_with("0x") && all_in(v.substr(2), is_hex)) {
    base = 16;
    digits = v.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_in(digits, is_dec)) return false;
  }
  std::uint64_t value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    // Too large for 64 bits: a float (decimal), else not an integer.
    if (base != 10) return false;
    auto f = read_float(v);
    if (!f) return false;
    out.type = Scalar::Type::floating;
    out.float_value = *f;
    return true;
  }
  if (negative && value != 0) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      auto f = read_float(v);
      if (!f) return false;
      out.type = Scalar::Type::floating;
      out.float_value = *f;
      return true;
    }
    out.type = Scalar::Type::signed_integer;
    out.signed_value = static_cast<std::int64_t>(0 - value);
    return true;
  }
  out.type = Scalar::Type::unsigned_integer;
  out.unsigned_value = value;
  return true;
}

bool is_null_word(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }
std::optional<bool> bool_word(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// A canonical text of a key for duplicate detection.
void key_text(const Node& n, std::string& out) {
  switch (n.kind) {
    case Kind::null:
      out += 'n';
      return;
    case Kind::scalar: {
      Scalar s = n.resolve();
      switch (s.type) {
        case Scalar::Type::null: out += 'n'; break;
        case Scalar::Type::boolean: out += s.boolean ? "b1" : "b0"; break;
        case Scalar::Type::unsigned_integer: out += 'u' + std::to_string(s.unsigned_value); break;
        case Scalar::Type::signed_integer: out += 'i' + std::to_string(s.signed_value); break;
        case Scalar::Type::floating: {
          std::uint64_t bits = 0;
          double d = std::isnan(s.float_value) ? std::numeric_limits<double>::quiet_NaN() : s.float_value;
          if (d == 0) d = 0;  // -0 and 0 are one key
          std::memcpy(&bits, &d, sizeof bits);
          out += 'f' + std::to_string(bits);
          break;
        }
        case Scalar::Type::string:
          out += 's' + std::to_string(s.text.size()) + ':' + s.text;
          break;
      }
      if (n.has_custom_tag()) out += "!" + std::to_string(n.tag.size()) + ':' + n.tag;
      return;
    }
    case Kind::sequence:
      out += '[';
      for (const auto& i : n.items) key_text(i, out), out += ',';
      out += ']';
      return;
    case Kind::mapping:
      out += '{';
      for (const auto& p : n.members) key_text(p.key, out), out += ':', key_text(p.value, out), out += ',';
      out += '}';
      return;
  }
}

const Pair* find_duplicate_in(const Node& n) {
  if (n.kind == Kind::sequence) {
    for (const auto& i : n.items)
      if (auto* d = find_duplicate_in(i)) return d;
    return nullptr;
  }
  if (n.kind != Kind::mapping) return nullptr;
  std::unordered_set<std::string> seen;
  for (const auto& p : n.members) {
    std::string k;
    key_text(p.key, k);
    if (!seen.insert(std::move(k)).second) return &p;
  }
  for (const auto& p : n.members) {
    if (auto* d = find_duplicate_in(p.key)) return d;
    if (auto* d = find_duplicate_in(p.value)) return d;
  }
  return nullptr;
}

// Merge keys: a plain "<<" key in a mapping takes the entries of the
// mapping it names, or of each mapping in a sequence, as PyYAML and
// ruamel.yaml take them: the mapping's own keys win over merged ones, and
// an earlier mapping in the sequence wins over a later one. Merged mappings
// are expanded first, so a merge of a mapping with its own merge key takes
// that one's entries too. The entries move: the copies an alias made are
// already counted, and nothing grows. A "<<" given twice in one mapping, or
// naming anything but mappings, is refused at the merge key.
bool is_merge_key(const Node& key) {
  return key.kind == Kind::scalar && key.style == Style::plain && key.text == "<<" &&
         (key.tag.empty() || key.tag == std::string(kCore) + "merge");
}

std::optional<Error> expand_merges(Node& n) {
  for (Node& item : n.items)
    if (auto e = expand_merges(item)) return e;
  for (Pair& p : n.members) {
    if (auto e = expand_merges(p.key)) return e;
    if (auto e = expand_merges(p.value)) return e;
  }
  if (n.kind != Kind::mapping) return std::nullopt;
  Pair* merge = nullptr;
  for (Pair& p : n.members) {
    if (!is_merge_key(p.key)) continue;
    if (merge) return duplicate_error(p);
    merge = &p;
  }
  if (!merge) return std::nullopt;
  const auto refused = [&] {
    return Error("merge key `<<` needs a mapping or a sequence of mappings", merge->key.mark);
  };
  std::vector<Node*> sources;
  Node& value = merge->value;
  if (value.kind == Kind::mapping) {
    sources.push_back(&value);
  } else if (value.kind == Kind::sequence) {
    for (Node& item : value.items) {
      if (item.kind != Kind::mapping) return refused();
      sources.push_back(&item);
    }
  } else {
    return refused();
  }
  std::unordered_set<std::string> own;
  for (const Pair& p : n.members) {
    if (&p == merge) continue;
    std::string k;
    key_text(p.key, k);
    own.insert(std::move(k));
  }
  std::unordered_set<std::string> taken;
  std::vector<Pair> members;
  for (Node* source : sources) {
    std::unordered_set<std::string> in_source;
    for (Pair& p : source->members) {
      std::string k;
      key_text(p.key, k);
      // A key repeated within one merged mapping is as wrong there as anywhere.
      if (!in_source.insert(k).second) return duplicate_error(p);
      if (own.contains(k) || !taken.insert(std::move(k)).second) continue;
      members.push_back(std::move(p));
    }
  }
  for (Pair& p : n.members)
    if (&p != merge) members.push_back(std::move(p));
  n.members = std::move(members);
  return std::nullopt;
}

}  // namespace

std::string Error::message() const {
  if (!mark_) return detail_;
  return detail_ + " at line " + std::to_string(mark_->line) + " column " + std::to_string(mark_->column);
}

Scalar Node::resolve() const {
  Scalar s;
  s.text = text;
  if (kind != Kind::scalar) return s;
  if (style == Style::quoted || tag == std::string(kCore) + "str") {
    s.type = Scalar::Type::string;
    return s;
  }
  std::string_view v = text;
  if (tag == std::string(kCore) + "null") return s;
  if (tag == std::string(kCore) + "bool") {
    if (auto b = bool_word(v)) {
      s.type = Scalar::Type::boolean;
      s.boolean = *b;
      return s;
    }
    s.type = Scalar::Type::string;
    return s;
  }
  if (tag == std::string(kCore) + "int") {
    if (!read_integer(v, s)) s.type = Scalar::Type::string;
    return s;
  }
  if (tag == std::string(kCore) + "float") {
    Scalar i;
    if (read_integer(v, i)) {
      s.type = Scalar::Type::floating;
      s.float_value = i.type == Scalar::Type::unsigned_integer  ? static_cast<double>(i.unsigned_value)
                      : i.type == Scalar::Type::signed_integer ? static_cast<double>(i.signed_value)
                                                               : i.float_value;
    } else if (auto f = read_float(v)) {
      s.type = Scalar::Type::floating;
      s.float_value = *f;
    } else {
      s.type = Scalar::Type::string;
    }
    return s;
  }
  if (is_null_word(v)) return s;
  if (auto b = bool_word(v)) {
    s.type = Scalar::Type::boolean;
    s.boolean = *b;
    return s;
  }
  if (read_integer(v, s)) return s;
  if (auto f = read_float(v)) {
    s.type = Scalar::Type::floating;
    s.float_value = *f;
    return s;
  }
  s.type = Scalar::Type::string;
  return s;
}

bool Node::has_custom_tag() const { return !tag.empty() && !tag.starts_with(kCore); }

std::expected<Node, Error> parse(std::string_view text, const Options& options) {
  TreeBuilder builder(options);
  auto prepared = prepare(text);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  try {
    TextBuffer buffer(*prepared);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    // One document is read, then the parser is asked once more so that a
    // second document is refused (the builder throws at its start).
    while (builder.documents < 2 && parser.HandleNextDocument(builder)) {
    }
  } catch (const Stop& stop) {
    return std::unexpected(stop.error);
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(e.msg, mark_of(e.mark)));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (!builder.root) return std::unexpected(Error("EOF while parsing a value"));
  if (auto e = expand_merges(*builder.root)) return std::unexpected(std::move(*e));
  return std::move(*builder.root);
}

std::optional<Error> character_error(std::string_view text) {
  auto prepared = prepare(text);
  if (prepared) return std::nullopt;
  return std::move(prepared.error());
}

bool same_key(const Node& a, const Node& b) {
  std::string x, y;
  key_text(a, x);
  key_text(b, y);
  return x == y;
}

const Pair* find_duplicate(const Node& node) { return find_duplicate_in(node); }

Error duplicate_error(const Pair& pair) {
  std::string shown = pair.key.kind == Kind::scalar ? pair.key.text : pair.key.kind == Kind::null ? "null" : "collection";
  std::string quoted = "\"";
  for (char c : shown) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return Error("duplicate entry with key " + quoted, pair.key.mark);
}

}  // namespace platform::yaml
