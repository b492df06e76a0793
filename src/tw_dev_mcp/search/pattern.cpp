#include "tw_dev_mcp/search/pattern.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tw_dev_mcp::pattern {

namespace {

constexpr char32_t kMaxCode = 0x10FFFF;
constexpr std::size_t kDeepestClass = 64;
// Set operations redo their operands: a bound on the ranges combined keeps
// a long chain of them (which no one writes by hand) from growing as its
// square.
constexpr std::size_t kMostClassWork = 1'000'000;

constexpr std::string_view kWord = kWordClass;
constexpr std::string_view kDigit = "\\p{Nd}";

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

Ranges normalized(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1) out.back().second = std::max(out.back().second, x.second);
    else out.push_back(x);
  }
  return out;
}

Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCode) out.emplace_back(next, kMaxCode);
  return out;
}

// Sweeps both sets; `keep(in_a, in_b)` says which parts stay.
template <class Keep>
Ranges combine(const Ranges& a, const Ranges& b, Keep keep) {
  std::vector<char32_t> cuts;
  for (const auto& [lo, hi] : a) cuts.insert(cuts.end(), {lo, hi + 1});
  for (const auto& [lo, hi] : b) cuts.insert(cuts.end(), {lo, hi + 1});
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  auto holds = [](const Ranges& s, char32_t c) {
    auto it = std::upper_bound(s.begin(), s.end(), std::make_pair(c, static_cast<char32_t>(kMaxCode + 1)));
    return it != s.begin() && std::prev(it)->second >= c;
  };
  Ranges out;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k)
    if (keep(holds(a, cuts[k]), holds(b, cuts[k]))) out.emplace_back(cuts[k], cuts[k + 1] - 1);
  return normalized(std::move(out));
}

const Ranges& space_set() {
  static const Ranges s = {{0x09, 0x0d}, {0x20, 0x20}, {0x85, 0x85}, {0xa0, 0xa0}, {0x1680, 0x1680},
                           {0x2000, 0x200a}, {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000}};
  return s;
}

std::optional<Ranges> ascii_class(std::string_view name) {
  struct Entry {
    std::string_view name;
    Ranges set;
  };
  static const Entry kClasses[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7f}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1f}, {0x7f, 0x7f}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& e : kClasses)
    if (e.name == name) return e.set;
  return std::nullopt;
}

// General categories by the names ripgrep takes for them (compared without
// case, spaces, "_" and "-"), as RE2 writes them. "C" (Other) is left out:
// ripgrep's holds the unassigned code points, RE2's does not.
std::optional<std::string_view> category(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  struct Entry {
    std::string_view key, long_key, re2;
  };
  static constexpr Entry kNames[] = {
      {"l", "letter", "L"},           {"lu", "uppercaseletter", "Lu"}, {"ll", "lowercaseletter", "Ll"},
      {"lt", "titlecaseletter", "Lt"}, {"lm", "modifierletter", "Lm"}, {"lo", "otherletter", "Lo"},
      {"m", "mark", "M"},             {"mn", "nonspacingmark", "Mn"},  {"mc", "spacingmark", "Mc"},
      {"me", "enclosingmark", "Me"},  {"n", "number", "N"},            {"nd", "decimalnumber", "Nd"},
      {"nl", "letternumber", "Nl"},   {"no", "othernumber", "No"},     {"p", "punctuation", "P"},
      {"pc", "connectorpunctuation", "Pc"}, {"pd", "dashpunctuation", "Pd"}, {"ps", "openpunctuation", "Ps"},
      {"pe", "closepunctuation", "Pe"}, {"pi", "initialpunctuation", "Pi"}, {"pf", "finalpunctuation", "Pf"},
      {"po", "otherpunctuation", "Po"}, {"s", "symbol", "S"},          {"sm", "mathsymbol", "Sm"},
      {"sc", "currencysymbol", "Sc"}, {"sk", "modifiersymbol", "Sk"},  {"so", "othersymbol", "So"},
      {"z", "separator", "Z"},        {"zs", "spaceseparator", "Zs"},  {"zl", "lineseparator", "Zl"},
      {"zp", "paragraphseparator", "Zp"}, {"cc", "control", "Cc"},     {"cf", "format", "Cf"},
      {"co", "privateuse", "Co"},
  };
  for (const auto& e : kNames)
    if (key == e.key || key == e.long_key) return e.re2;
  return std::nullopt;
}

void put_code(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    out += static_cast<char>(c);
    return;
  }
  std::string hex;
  for (char32_t v = c;; v >>= 4) {
    hex.insert(hex.begin(), kHex[v & 15]);
    if (v < 16) break;
  }
  out += "\\x{" + hex + "}";
}

void put_ranges(std::string& out, const Ranges& r) {
  for (const auto& [lo, hi] : r) {
    put_code(out, lo);
    if (hi != lo) {
      out += '-';
      put_code(out, hi);
    }
  }
}

// A class's value: exact code point ranges, items RE2 knows by name
// (positive), and negated items, each matched as a branch of its own.
struct ClassVal {
  Ranges exact;
  std::string named;
  std::vector<std::string> negated;  // RE2 item texts whose complement belongs
  bool closed = false;                // exact is closed under case folding already
  bool pure() const { return named.empty() && negated.empty(); }
};

// The simple case folding of a set of ASCII characters (K and S reach the
// Kelvin sign and the long s); nullopt when it holds anything else.
std::optional<Ranges> fold_ascii(const Ranges& r) {
  Ranges out = r;
  for (const auto& [lo, hi] : r) {
    if (hi > 0x7f) return std::nullopt;
    for (char32_t c = lo; c <= hi; ++c) {
      if (c >= 'a' && c <= 'z') out.emplace_back(c - 32, c - 32);
      if (c >= 'A' && c <= 'Z') out.emplace_back(c + 32, c + 32);
      if (c == 'k' || c == 'K') out.emplace_back(0x212a, 0x212a);
      if (c == 's' || c == 'S') out.emplace_back(0x17f, 0x17f);
    }
  }
  return normalized(std::move(out));
}

// The marks: at a word boundary, elsewhere; either one may lie before a
// character consumed (twice over: two assertions may test one place).
constexpr std::string_view kBoundary = "\\x{e000}";
constexpr std::string_view kNotBoundary = "\\x{e001}";
constexpr std::string_view kMarks = "\\x{e000}\\x{e001}";
constexpr std::string_view kSkipMarks = "[\\x{e000}\\x{e001}]{0,2}";

class Translator {
 public:
  // `marked`: the form read over a line holding kBoundaryMark at each word
  // boundary: every character consumed may follow a mark, none is one, and
  // \b is the mark itself. Otherwise \b is left out (a form every matching
  // line matches too).
  Translator(std::string_view p, bool ignore_case, bool marked) : p_(p), marked_(marked) { ci_.push_back(ignore_case); }

  bool saw_boundary() const { return saw_boundary_; }

  std::expected<std::string, std::string> run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      const std::size_t start = out_.size();
      if (c == '*' || c == '+' || c == '?') {
        ++i_;
        if (auto e = quantifier(std::string(1, c)); !e) return std::unexpected(e.error());
        continue;
      }
      if (c == '{') {
        auto q = counted();
        if (!q) return std::unexpected(q.error());
        if (auto e = quantifier(*q); !e) return std::unexpected(e.error());
        continue;
      }
      quantified_ = false;
      boundary_last_ = false;
      atom_ = start;
      if (c == '\\') {
        const char e1 = i_ + 1 < p_.size() ? p_[i_ + 1] : '\0';
        if (auto e = escape(); !e) return std::unexpected(e.error());
        if (e1 == 'A' || e1 == 'z' || e1 == 'b' || e1 == 'B') atom_ = kNone;
        boundary_last_ = e1 == 'b' || e1 == 'B';
      } else if (c == '[') {
        ++i_;
        auto v = bracket(0);
        if (!v) return std::unexpected(v.error());
        out_ += *v;
      } else if (c == '(') {
        opened_ = false;
        if (auto e = group(); !e) return std::unexpected(e.error());
        if (opened_) groups_.push_back(start);
        atom_ = kNone;
      } else if (c == ')') {
        if (ci_.size() > 1) ci_.pop_back();
        out_ += c;
        ++i_;
        atom_ = groups_.empty() ? kNone : groups_.back();
        if (!groups_.empty()) groups_.pop_back();
      } else {
        if (c == '|' || c == '^' || c == '$') atom_ = kNone;
        // Whole UTF-8 characters pass as they are.
        std::size_t at = i_;
        const char32_t ch = platform::utf8::next_char(p_, at);
        const std::string_view text = p_.substr(i_, at - i_);
        i_ = at;
        if (!marked_ || c == '|' || c == '^') {
          out_.append(text);
        } else if (c == '$') {
          out_ += std::string(kSkipMarks) + "$";
        } else if (c == '.') {
          consumed("[^\\n" + std::string(kMarks) + "]");
        } else {
          if (ch == 0xe000 || ch == 0xe001)
            return unsupported("\\b or \\B beside the private-use characters U+E000 and U+E001");
          consumed(std::string(text));
        }
      }
    }
    work_ += out_.size();
    if (opens_.empty()) return out_;
    std::sort(opens_.begin(), opens_.end());
    std::string out;
    out.reserve(out_.size() + 3 * opens_.size());
    std::size_t from = 0;
    for (std::size_t at : opens_) {
      out.append(out_, from, at - from);
      out += "(?:";
      from = at;
    }
    out.append(out_, from, std::string::npos);
    work_ += out.size();
    return out;
  }

  std::size_t work() const { return work_; }

 private:
  static std::unexpected<std::string> refuse(std::string what) { return std::unexpected(std::move(what)); }
  // A construct ripgrep takes that the built-in search cannot read alike.
  static std::unexpected<std::string> unsupported(std::string what) {
    return std::unexpected("the built-in search does not take " + what);
  }

  bool ci() const { return ci_.back(); }

  // A repetition after an atom. ripgrep repeats a repeated atom again
  // ("\\d++" is "(?:\\d+)+"); RE2 wants the group written out. A "?"
  // right after a repetition makes it lazy.
  std::expected<void, std::string> quantifier(const std::string& q) {
    if (boundary_last_) return unsupported("a repeated \\b or \\B");
    if (q == "?" && quantified_ && !lazy_) {
      out_ += q;
      lazy_ = true;
      return {};
    }
    if (quantified_ && atom_ != kNone) {
      // The "(?:" goes in once the whole text is written: inserting each
      // at once would move the rest of the text every time.
      opens_.push_back(atom_);
      out_ += ')';
    }
    out_ += q;
    quantified_ = true;
    lazy_ = false;
    return {};
  }

  std::expected<void, std::string> group() {
    ++i_;
    if (i_ >= p_.size() || p_[i_] != '?') {
      ci_.push_back(ci());
      out_ += '(';
      opened_ = true;
      return {};
    }
    ++i_;
    if (p_.substr(i_).starts_with("P<")) {
      // The name goes as written (RE2 checks it).
      const std::size_t close = p_.find('>', i_);
      if (close == std::string_view::npos) return refuse("regex parse error: unclosed group name");
      if (!names_.insert(std::string(p_.substr(i_ + 2, close - i_ - 2))).second)
        return refuse("regex parse error: duplicate capture group name");
      ci_.push_back(ci());
      out_ += "(?";
      out_.append(p_.substr(i_, close + 1 - i_));
      i_ = close + 1;
      opened_ = true;
      return {};
    }
    if (p_.substr(i_).starts_with("<")) return unsupported("a group named with (?<...>): ripgrep names groups with (?P<...>)");
    // Flags: (?flags) for the rest of the group, (?flags:...) for a new one.
    bool on = true, case_fold = ci();
    std::string kept;
    std::size_t flags = 0;
    for (;; ++i_) {
      if (i_ >= p_.size()) return refuse("regex parse error: unclosed group");
      const char f = p_[i_];
      if (f == ')' || f == ':') break;
      ++flags;
      if (f == '-') {
        on = false;
        kept += f;
        continue;
      }
      if (f == 'i') case_fold = on;
      else if (f == 'x') return unsupported("the x flag (spaces and comments in a pattern)");
      else if (f == 'u' && !on) return unsupported("the flag -u (matching bytes rather than characters)");
      else if (f == 'm' && !on) return unsupported("the flag -m (^ and $ at the start and end of the text)");
      else if (f != 'm' && f != 's' && f != 'U' && f != 'u')
        return refuse(std::string("regex parse error: unrecognized flag '") + f + "' in a group");
      if (f != 'u') kept += f;
    }
    const bool scoped = p_[i_] == ':';
    if (flags == 0 && !scoped) return refuse("regex parse error: empty flag group");
    ++i_;
    if (!kept.empty() && kept.back() == '-') kept.pop_back();
    if (scoped) {
      ci_.push_back(case_fold);
      out_ += kept.empty() ? "(?:" : "(?" + kept + ":";
      opened_ = true;
    } else {
      ci_.back() = case_fold;
      if (!kept.empty()) out_ += "(?" + kept + ")";
    }
    return {};
  }

  // "{n}", "{n,}" or "{n,m}"; anything else is an error to ripgrep.
  std::expected<std::string, std::string> counted() {
    std::size_t j = i_ + 1;
    auto digits = [&] {
      const std::size_t s = j;
      while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
      return j > s;
    };
    bool ok = digits();
    if (ok && j < p_.size() && p_[j] == ',') {
      ++j;
      digits();
    }
    if (!ok || j >= p_.size() || p_[j] != '}') return refuse("regex parse error: unclosed or invalid counted repetition");
    std::string q(p_.substr(i_, j + 1 - i_));
    i_ = j + 1;
    return q;
  }

  // A hexadecimal code point after \x, \u or \U: `fixed` digits, or braces.
  std::expected<char32_t, std::string> hex_code(std::size_t fixed) {
    auto value = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    std::uint64_t v = 0;
    std::size_t n = 0;
    if (i_ < p_.size() && p_[i_] == '{') {
      ++i_;
      while (i_ < p_.size() && p_[i_] != '}') {
        const int d = value(p_[i_]);
        if (d < 0 || ++n > 8) return refuse("regex parse error: invalid hexadecimal escape");
        v = v * 16 + static_cast<std::uint64_t>(d);
        ++i_;
      }
      if (i_ >= p_.size() || n == 0) return refuse("regex parse error: invalid hexadecimal escape");
      ++i_;
    } else {
      for (; n < fixed; ++n, ++i_) {
        const int d = i_ < p_.size() ? value(p_[i_]) : -1;
        if (d < 0) return refuse("regex parse error: invalid hexadecimal escape");
        v = v * 16 + static_cast<std::uint64_t>(d);
      }
    }
    if (v > kMaxCode || (v >= 0xd800 && v <= 0xdfff)) return refuse("regex parse error: invalid Unicode code point in an escape");
    return static_cast<char32_t>(v);
  }

  // What one escape stands for, outside or inside a class.
  struct Escaped {
    enum class Kind { code, word, not_word, digit, not_digit, space, not_space, property, not_property, text_start,
                      text_end, boundary, not_boundary } kind;
    char32_t code = 0;
    std::string name;  // property, in RE2's spelling
  };

  std::expected<Escaped, std::string> read_escape() {
    using K = Escaped::Kind;
    ++i_;  // the "\"
    if (i_ >= p_.size()) return refuse("regex parse error: incomplete escape sequence");
    const char e = p_[i_++];
    switch (e) {
      case 'w': return Escaped{K::word};
      case 'W': return Escaped{K::not_word};
      case 'd': return Escaped{K::digit};
      case 'D': return Escaped{K::not_digit};
      case 's': return Escaped{K::space};
      case 'S': return Escaped{K::not_space};
      case 'A': return Escaped{K::text_start};
      case 'z': return Escaped{K::text_end};
      case 'b': return Escaped{K::boundary};
      case 'B': return Escaped{K::not_boundary};
      case 'a': return Escaped{K::code, 0x07};
      case 'f': return Escaped{K::code, 0x0c};
      case 't': return Escaped{K::code, 0x09};
      case 'n': return Escaped{K::code, 0x0a};
      case 'r': return Escaped{K::code, 0x0d};
      case 'v': return Escaped{K::code, 0x0b};
      case 'x': {
        auto c = hex_code(2);
        if (!c) return std::unexpected(c.error());
        return Escaped{K::code, *c};
      }
      case 'u': {
        auto c = hex_code(4);
        if (!c) return std::unexpected(c.error());
        return Escaped{K::code, *c};
      }
      case 'U': {
        auto c = hex_code(8);
        if (!c) return std::unexpected(c.error());
        return Escaped{K::code, *c};
      }
      case 'p':
      case 'P': {
        std::string_view name;
        if (i_ < p_.size() && p_[i_] == '{') {
          const std::size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) return refuse("regex parse error: unclosed Unicode class name");
          name = p_.substr(i_ + 1, close - i_ - 1);
          i_ = close + 1;
        } else if (i_ < p_.size()) {
          std::size_t at = i_;
          platform::utf8::next_char(p_, at);
          name = p_.substr(i_, at - i_);
          i_ = at;
        } else {
          return refuse("regex parse error: incomplete Unicode class");
        }
        auto cat = category(name);
        if (!cat)
          return unsupported("the Unicode class \\" + std::string(1, e) + "{" + std::string(name) +
                             "} (general categories only)");
        return Escaped{e == 'p' ? K::property : K::not_property, 0, std::string(*cat)};
      }
      default:
        break;
    }
    if (e >= '0' && e <= '9') return refuse(std::string("regex parse error: backreferences are not supported: \\") + e);
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
    if (kMeta.find(e) != std::string_view::npos) return Escaped{K::code, static_cast<unsigned char>(e)};
    std::size_t at = i_ - 1;
    platform::utf8::next_char(p_, at);
    return refuse("regex parse error: unrecognized escape sequence \\" + std::string(p_.substr(i_ - 1, at - i_ + 1)));
  }

  // One character consumed: in the marked form it may follow a mark.
  void consumed(const std::string& atom) {
    if (marked_) out_ += "(?:" + std::string(kSkipMarks) + atom + ")";
    else out_ += atom;
  }
  // A negated item: in the marked form it never matches a mark.
  std::string negated_item(const std::string& items) const {
    return "[^" + items + (marked_ ? std::string(kMarks) : std::string()) + "]";
  }

  std::expected<void, std::string> escape() {
    using K = Escaped::Kind;
    auto e = read_escape();
    if (!e) return std::unexpected(e.error());
    switch (e->kind) {
      case K::code: {
        if (e->code == '\n') return refuse("the literal '\"\\n\"' is not allowed in a regex");
        if (marked_ && (e->code == 0xe000 || e->code == 0xe001))
          return unsupported("\\b or \\B beside the private-use characters U+E000 and U+E001");
        std::string c;
        put_code(c, e->code);
        consumed(c);
        return {};
      }
      case K::word: consumed("[" + std::string(kWord) + "]"); return {};
      case K::not_word: consumed(negated_item(std::string(kWord))); return {};
      case K::digit: consumed(std::string(kDigit)); return {};
      case K::not_digit: consumed(negated_item(std::string(kDigit))); return {};
      case K::space:
      case K::not_space: {
        std::string set;
        put_ranges(set, space_set());
        consumed(e->kind == K::space ? "[" + set + "]" : negated_item(set));
        return {};
      }
      case K::property:
        if (marked_ && e->name == "Co") return unsupported("\\b with \\p{Co}");
        consumed("\\p{" + e->name + "}");
        return {};
      case K::not_property: consumed(negated_item("\\p{" + e->name + "}")); return {};
      // ripgrep searches line by line: the text is the line.
      case K::text_start: out_ += "(?m:^)"; return {};
      case K::text_end:
        if (marked_) out_ += kSkipMarks;
        out_ += "(?m:$)";
        return {};
      case K::boundary:
      case K::not_boundary: {
        saw_boundary_ = true;
        if (!marked_) return {};
        // The same test twice at one place is one test.
        const bool boundary = e->kind == K::boundary;
        if (mark_end_ == out_.size() && last_mark_boundary_ == boundary) return {};
        out_ += boundary ? kBoundary : kNotBoundary;
        mark_end_ = out_.size();
        last_mark_boundary_ = boundary;
        return {};
      }
    }
    return {};
  }

  // One class from just after its "[" to just after its "]": nested
  // classes, ASCII classes, set operations. A class without nesting or
  // operations goes to RE2 much as written (RE2 folds it under -i, as
  // ripgrep does); one with them is worked out here.
  std::expected<std::string, std::string> bracket(std::size_t depth) {
    bool structured = false;
    auto v = class_value(depth, structured);
    if (!v) return std::unexpected(v.error());
    if (marked_) {
      if (v->named.find("\\p{Co}") != std::string::npos) return unsupported("\\b with \\p{Co}");
      v->exact = combine(v->exact, {{0xe000, 0xe001}}, [](bool x, bool y) { return x && !y; });
    }
    std::string out;
    std::string positive;
    if (!v->exact.empty() || !v->named.empty() || v->negated.empty()) {
      positive = "[";
      if (v->exact.empty() && v->named.empty()) positive = "[^\\x{0}-\\x{10ffff}";  // matches nothing
      put_ranges(positive, v->exact);
      positive += v->named + "]";
    }
    if (v->negated.empty()) return marked_ ? "(?:" + std::string(kSkipMarks) + positive + ")" : positive;
    out = marked_ ? "(?:" + std::string(kSkipMarks) + "(?:" : "(?:";
    bool first = true;
    if (!positive.empty()) {
      out += positive;
      first = false;
    }
    for (const auto& n : v->negated) {
      if (!first) out += '|';
      out += negated_item(n);
      first = false;
    }
    return out + (marked_ ? "))" : ")");
  }

  // Reads a class body (after "[") up to and past its "]".
  std::expected<ClassVal, std::string> class_value(std::size_t depth, bool& structured) {
    if (depth >= kDeepestClass) return unsupported("classes nested more than 64 deep");
    bool negate = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negate = true;
      ++i_;
    }
    const bool fold = ci();
    std::optional<ClassVal> lhs;  // before a set operation
    char op = 0;
    ClassVal cur;
    bool first = true;
    auto apply = [&]() -> std::expected<void, std::string> {
      if (!lhs) return {};
      cur.exact = normalized(std::move(cur.exact));
      if (!lhs->pure() || !cur.pure())
        return unsupported("a class set operation (&&, --, ~~) on \\w, \\d or \\p classes");
      auto a = folded(*lhs, fold);
      auto b = folded(cur, fold);
      if (!a || !b) return unsupported("-i with a class set operation on characters outside ASCII");
      work_ += a->size() + b->size();
      if (work_ > kMostClassWork) return unsupported("a class whose set operations hold this many ranges");
      ClassVal r;
      r.closed = fold;
      if (op == '&') r.exact = combine(*a, *b, [](bool x, bool y) { return x && y; });
      else if (op == '-') r.exact = combine(*a, *b, [](bool x, bool y) { return x && !y; });
      else r.exact = combine(*a, *b, [](bool x, bool y) { return x != y; });
      cur = std::move(r);
      lhs.reset();
      return {};
    };
    for (;;) {
      if (i_ >= p_.size()) return refuse("regex parse error: unclosed character class");
      const char c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const std::string_view rest = p_.substr(i_);
      if (rest.starts_with("&&") || rest.starts_with("--") || rest.starts_with("~~")) {
        structured = true;
        if (auto e = apply(); !e) return std::unexpected(e.error());
        cur.exact = normalized(std::move(cur.exact));
        lhs = std::move(cur);
        cur = ClassVal{};
        op = c;
        i_ += 2;
        continue;
      }
      if (c == '[') {
        if (rest.starts_with("[:")) {
          const std::size_t close = rest.find(":]");
          std::string_view name = close == std::string_view::npos ? std::string_view() : rest.substr(2, close - 2);
          const bool neg = name.starts_with('^');
          if (neg) name.remove_prefix(1);
          if (auto set = ascii_class(name)) {
            i_ += close + 2;
            // Folded before it is negated, as ripgrep does.
            add(cur, neg ? complement(fold ? *fold_ascii(*set) : *set) : *set);
            continue;
          }
        }
        structured = true;
        ++i_;
        auto inner = class_value(depth + 1, structured);
        if (!inner) return std::unexpected(inner.error());
        merge(cur, std::move(*inner));
        continue;
      }
      const std::size_t atom_at = i_;
      auto lo = class_atom(cur);
      if (!lo) return std::unexpected(lo.error());
      if (!*lo) continue;  // a class escape, already added
      char32_t low = **lo;
      // A range "a-b" (a "-" before "]" is literal).
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']' && p_[i_ + 1] != '-') {
        ++i_;
        auto hi = class_atom(cur);
        if (!hi) return std::unexpected(hi.error());
        if (!*hi || **hi < low)
          return refuse("regex parse error: invalid character class range: " +
                        std::string(p_.substr(atom_at, i_ - atom_at)));
        add(cur, {{low, **hi}});
      } else {
        add(cur, {{low, low}});
      }
    }
    if (lhs) {
      if (auto e = apply(); !e) return std::unexpected(e.error());
    }
    cur.exact = normalized(std::move(cur.exact));
    if (!negate) return cur;
    // A negated class: exact sets are complemented here (after folding, as
    // ripgrep folds before it negates); named items become one negated
    // branch.
    if (!cur.negated.empty()) {
      if (cur.exact.empty() && cur.named.empty() && cur.negated.size() == 1) {
        ClassVal r;
        r.named = std::move(cur.negated.front());
        return r;
      }
      return unsupported("a negated class holding a negated class or \\W, \\D, \\S, \\P");
    }
    if (!cur.named.empty() || !structured) {
      // RE2 negates it, folding first under -i.
      std::string text;
      put_ranges(text, cur.exact);
      ClassVal r;
      r.negated.push_back(text + cur.named);
      return r;
    }
    auto f = folded(cur, fold);
    if (!f) return unsupported("-i with a negated nested class holding characters outside ASCII");
    ClassVal r;
    r.exact = complement(*f);
    r.closed = fold;
    return r;
  }

  static std::optional<Ranges> folded(const ClassVal& v, bool fold) {
    if (!fold || v.closed) return v.exact;
    return fold_ascii(v.exact);
  }

  // Appends; the ranges are put in order once the class is read, not at
  // every character.
  static void add(ClassVal& v, const Ranges& r) {
    v.exact.insert(v.exact.end(), r.begin(), r.end());
    v.closed = false;
  }

  static void merge(ClassVal& into, ClassVal&& v) {
    const bool both_closed = (into.exact.empty() || into.closed) && (v.exact.empty() || v.closed);
    add(into, v.exact);
    into.closed = both_closed && !into.exact.empty();
    into.named += v.named;
    for (auto& n : v.negated) into.negated.push_back(std::move(n));
  }

  // One character of a class (nullopt after a class escape such as \w,
  // which is added to `v` here).
  std::expected<std::optional<char32_t>, std::string> class_atom(ClassVal& v) {
    using K = Escaped::Kind;
    if (p_[i_] != '\\') {
      const std::size_t at = i_;
      const char32_t c = platform::utf8::next_char(p_, i_);
      (void)at;
      return std::optional<char32_t>(c);
    }
    auto e = read_escape();
    if (!e) return std::unexpected(e.error());
    switch (e->kind) {
      case K::code: return std::optional<char32_t>(e->code);
      case K::word: v.named += kWord; break;
      case K::not_word: v.negated.emplace_back(kWord); break;
      case K::digit: v.named += kDigit; break;
      case K::not_digit: v.negated.emplace_back(kDigit); break;
      case K::space: add(v, space_set()); break;
      case K::not_space: add(v, complement(space_set())); break;
      case K::property: v.named += "\\p{" + e->name + "}"; break;
      case K::not_property: v.negated.push_back("\\p{" + e->name + "}"); break;
      case K::text_start:
      case K::text_end:
      case K::boundary:
      case K::not_boundary: return refuse("regex parse error: unrecognized escape sequence in a class");
    }
    return std::optional<char32_t>();
  }

  static constexpr std::size_t kNone = std::string::npos;
  std::string_view p_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<bool> ci_;             // case folding in each open group
  std::vector<std::size_t> groups_;  // where each open group starts in out_
  std::size_t atom_ = kNone;         // where the last atom starts in out_
  bool quantified_ = false;          // the last atom is repeated
  bool boundary_last_ = false;       // the last item is \\b
  bool lazy_ = false;                // ... lazily
  bool opened_ = false;              // the last "(" opened a group
  bool marked_ = false;
  bool saw_boundary_ = false;
  std::size_t mark_end_ = kNone;     // where the last mark ends in out_
  bool last_mark_boundary_ = false;
  std::vector<std::size_t> opens_;   // where a "(?:" goes, in out_
  std::set<std::string> names_;      // of the named groups
  std::size_t work_ = 0;             // bytes written and set entries combined
};

}  // namespace

std::expected<Translated, std::string> translate(std::string_view pattern, bool ignore_case, std::size_t& work) {
  Translator plain(pattern, ignore_case, false);
  auto text = plain.run();
  work += plain.work();
  if (!text) return std::unexpected(text.error());
  Translated out;
  out.text = std::move(*text);
  if (!plain.saw_boundary()) return out;
  Translator marked(pattern, ignore_case, true);
  auto m = marked.run();
  work += marked.work();
  if (!m) return std::unexpected(m.error());
  out.marked = std::move(*m);
  return out;
}

std::expected<Translated, std::string> translate(std::string_view pattern, bool ignore_case) {
  std::size_t work = 0;
  return translate(pattern, ignore_case, work);
}

}  // namespace tw_dev_mcp::pattern
