/*
 * Reads JSON text in one forward pass, without recursion, and hands what it reads to a
 * `TreeWriter` together with byte offsets into the text. The writer keeps the nesting: the loop in
 * `run` asks it for the depth and for the kind of the innermost open container to decide what may
 * come next. The helpers for strings, numbers and literals move one shared cursor. A false result
 * may mean refused text, too much depth or a refusal by the writer, and the writer may by then
 * hold part of a tree.
 */
#include "platform/json/json_scanner.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/json/json_budget.hpp"

namespace platform::json {

namespace {

// ---- the fast reader: one pass over the text, straight into the cells.
// It accepts exactly what the exact pass accepts and builds the same tree;
// on anything it would refuse it stops, and the exact pass reads the text
// again for the fault's text and place and the tree read before it.

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlainByte = [] {
  // Control characters, the quote, the backslash and bytes from 0x80 up stay false and need a
  // closer look; 0x7F counts as plain.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Good for one run, since the cursor is not set back. The text, options and writer are referred
// to, not copied, and must outlive the reader.
class FastReader {
 public:
  FastReader(std::string_view text, const ParseOptions& options, TreeWriter& out)
      : s_(text.data()), p_(text.data()), e_(text.data() + text.size()), options_(options), out_(out) {}

  // For `[1]`, the value step opens the array and then reads 1, the after step closes the array,
  // and the after step runs again at depth 0, where the text must end.
  bool run() {
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    // The mark is skipped but still counted: offsets run from the start of the text, so a value
    // right after it starts at 3.
    if (std::string_view(p_, static_cast<std::size_t>(e_ - p_)).starts_with(bom)) {
      if (!options_.allow_bom) return false;
      p_ += 3;
    }
    space();
    enum class Step { value, key, after } step = Step::value;
    for (;;) {
      switch (step) {
        case Step::value:
          if (p_ == e_) return false;
          switch (*p_) {
            case '[':
            case '{': {
              const bool object = *p_ == '{';
              // Tested before opening: with a limit of 1, `[` passes at depth 0 and a second `[`
              // inside it stops.
              if (out_.depth() >= options_.max_depth) return false;
              if (!out_.open(object ? Kind::object : Kind::array, here())) return false;
              ++p_;
              space();
              // An empty container is closed here and nowhere else. After a comma the loop goes to
              // the key or value step, neither of which takes a closing bracket, so `[1,]` stops.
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
              // Any other byte lands here, closing brackets included; `number` refuses what starts
              // with neither a minus nor a digit.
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
          space();
          // The key's offset is taken past the white space after it, as the exact pass does, so
          // that both trees agree.
          if (!out_.key(length, here())) return false;
          if (p_ == e_ || *p_ != ':') return false;
          ++p_;
          space();
          step = Step::value;
          continue;
        }
        case Step::after:
          space();
          // The outermost value is complete, so anything but white space after it, as in `1 2`, is
          // refused.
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
            // The step stays as it is, so a run of closing brackets is taken one by one.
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
    // The length is compared first, so `memcmp` stays inside the text. In `truex` the word matches
    // and the after step refuses the x.
    if (static_cast<std::size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Needs at least one byte at the cursor. Checks the JSON grammar first, then stores an integer
  // if there is no fraction or exponent and it fits 64 bits, otherwise a double.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == e_) return false;
    // A leading zero ends the integer part: in `012` the cursor stops at 1, which the after step
    // refuses.
    if (*p_ == '0') {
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
      // The largest 64-bit value has 20 digits, so longer tokens go straight to the double.
      bool fits = digits_end - start - (negative ? 1 : 0) <= 20;
      for (const char* d = start + (negative ? 1 : 0); fits && d < digits_end; ++d) {
        const auto digit_value = static_cast<std::uint64_t>(*d - '0');
        // Tested before multiplying, as the product could wrap. For 18446744073709551616 the last
        // step has v = 1844674407370955161 against a bound of 1844674407370955160, so the token is
        // read as a double.
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit_value) / 10) fits = false;
        v = v * 10 + digit_value;
      }
      if (fits && !negative) return out_.unsigned_value(v, here());
      // "-0" reads as a float, as the exact pass reads it.
      if (fits && negative && v != 0 && v <= std::uint64_t{1} << 63) {
        // Negating while unsigned also works for 2^63, whose positive value has no signed 64-bit
        // form.
        return out_.signed_value(static_cast<std::int64_t>(0 - v), here());
      }
    }
    // As the exact pass: the C library's reading of the token.
    char small[64];
    std::string large;
    const auto length = static_cast<std::size_t>(p_ - start);
    const char* token = small;
    // `strtod` needs a terminated string, which a view does not promise; tokens of up to 63 bytes
    // are copied to the stack with room for the NUL.
    if (length < sizeof small) {
      std::memcpy(small, start, length);
      small[length] = '\0';
    } else {
      large.assign(start, length);
      token = large.c_str();
    }
    const double v = std::strtod(token, nullptr);
    // A token such as `1e999` overflows to infinity and stops the reader; one too small for a
    // double is still finite and is kept.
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
      std::memcpy(out_.string_room(length), start, length);
      ++p_;
      return true;
    }
    // Escapes or wide characters: decode into the room reserved.
    char* room = out_.string_room(static_cast<std::size_t>(e_ - start));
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
        // Counts decoded bytes, not source bytes: `a\n` takes three in the text and gives 2.
        length = static_cast<std::size_t>(w - room);
        return true;
      } else if (c == '\\') {
        if (!escape(w)) return false;
      } else if (c >= 0x80) {
        const std::size_t n = wide(reinterpret_cast<const unsigned char*>(p_));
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
    // True if byte i exists and lies in the range; the bound is tested before the byte is read.
    // Narrowed ranges for the second byte shut out overlong forms (after E0 and F0), surrogates
    // (ED) and points above U+10FFFF (F4).
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    const unsigned c = u[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Once four bytes are there, the cursor moves past them even if they are not hex digits, so a
  // caller getting a negative value must stop or put it back.
  int hex4() {
    if (e_ - p_ < 4) return -1;
    const int v = detail::hex4_value(p_);
    p_ += 4;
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

  // Takes `w` by reference so that the caller goes on writing after the decoded bytes.
  bool escape(char*& w) {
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
    // Written as UTF-8 in one to four bytes by size: U+00E9 becomes C3 A9.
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

  // Start, cursor and end of the text, with s_ <= p_ <= e_ throughout; the end is not readable, so
  // reads through the cursor are preceded by a bound check.
  const char* s_;
  const char* p_;
  const char* e_;
  const ParseOptions& options_;
  TreeWriter& out_;
};

}  // namespace

bool detail::fast_pass(std::string_view text, const ParseOptions& options, TreeWriter& out) {
  return FastReader(text, options, out).run();
}

}  // namespace platform::json
