#include "tw_dev_mcp/search/matcher.hpp"

#include "platform/utf8.hpp"
#include "tw_dev_mcp/search/find.hpp"
#include "tw_dev_mcp/search/pattern.hpp"

#include <re2/re2.h>

#include <immintrin.h>
#include <sys/platform/x86.h>

#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tw_dev_mcp::matcher {

namespace {

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// How common a byte is in source and prose (higher: more common), for
// picking the byte a scan looks for. Only the order matters.
int commonness(unsigned char c) {
  static constexpr std::string_view kLetters = "zqjxkvbpygfwmucldrhsnioate";  // rarest first
  if (c == ' ') return 1000;
  if (c == '_') return 560;  // as common as a vowel in code
  if (c >= 'A' && c <= 'Z') return 450 + static_cast<int>(kLetters.find(static_cast<char>(c | 0x20)));
  if (is_ascii_letter(c)) return 500 + static_cast<int>(kLetters.find(static_cast<char>(c)));
  if (c >= '0' && c <= '9') return 480;
  if (c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '*' || c == '=') return 490;
  return 400;
}

// The first byte equal to `a` or `b` in [p, end), or nullptr.
const char* find_either(const char* p, const char* end, char a, char b) {
  if (a == b) return static_cast<const char*>(std::memchr(p, a, static_cast<std::size_t>(end - p)));
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  while (end - p >= 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i hx = _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb));
    const __m128i hy = _mm_or_si128(_mm_cmpeq_epi8(y, va), _mm_cmpeq_epi8(y, vb));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hx)) |
                          (static_cast<unsigned>(_mm_movemask_epi8(hy)) << 16);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  for (; p < end; ++p)
    if (*p == a || *p == b) return p;
  return nullptr;
}

std::size_t line_start(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  const void* nl = memrchr(text.data(), '\n', at);
  return nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

std::size_t line_end(std::string_view text, std::size_t at) {
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
}

// Characters outside ASCII whose simple case folding reaches an ASCII
// letter: KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
bool holds_ascii_fold_partner(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // One pass for both lead bytes: plain ASCII text is passed at scan speed.
  while ((p = find_either(p, end, '\xe2', '\xc5')) != nullptr) {
    if (*p == '\xe2' ? end - p >= 3 && p[1] == '\x84' && p[2] == '\xaa' : end - p >= 2 && p[1] == '\xbf') return true;
    ++p;
  }
  return false;
}

bool has_meta(std::string_view pattern) {
  return pattern.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos;
}

}  // namespace

struct Matcher::Impl {
  enum class Kind { literal, fold_ascii, regex } kind = Kind::literal;
  bool exact = false;  // fold_ascii's scan for a literal with case (no folding)
  std::string needle;  // literal; fold_ascii: lower-cased
  // fold_ascii: the scanned byte (both cases) and its offset in the needle,
  // and a second one checked beside it, so that few places need a look.
  std::size_t scan_at = 0;
  char scan_lo = 0, scan_up = 0;
  std::optional<std::size_t> pair_at;
  char pair_lo = 0, pair_up = 0;
  bool fold_partners = false;  // the needle holds k or s
  std::optional<RE2> re;       // regex, and fold_ascii with fold_partners
  // A pattern testing \b: `re` finds the lines that may match, `marked` is
  // run over each with a mark at its word boundaries.
  std::optional<RE2> marked;
  std::optional<RE2> word_char;
  mutable std::unordered_map<char32_t, bool> word_cache;
  mutable std::string scratch;

  bool is_word(std::string_view ch, char32_t c) const {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c | 0x20) - 'a' < 26u || c == '_';
    auto it = word_cache.find(c);
    if (it != word_cache.end()) return it->second;
    const bool w = RE2::FullMatch(re2::StringPiece(ch.data(), ch.size()), *word_char);
    if (word_cache.size() < 4096) word_cache.emplace(c, w);
    return w;
  }

  // The line with kBoundaryMark (twice) at each place where a word character
  // meets a character that is not one (or the line's ends) and
  // kNotBoundaryMark (twice) at every other place; a byte that is not UTF-8
  // is no word character. U+E000 and U+E001 in the line itself are read as
  // U+E002.
  bool marked_matches(std::string_view line) const {
    std::string& t = scratch;
    t.clear();
    bool prev = false;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t at = i;
      const bool valid = platform::utf8::valid_up_to(line.substr(at, std::min<std::size_t>(4, line.size() - at))) > 0;
      const char32_t c = platform::utf8::next_char(line, i);
      const std::string_view ch = line.substr(at, i - at);
      const bool w = valid && is_word(ch, c);
      const std::string_view mark = w != prev ? pattern::kBoundaryMark : pattern::kNotBoundaryMark;
      t += mark;
      t += mark;
      if (valid && (c == 0xe000 || c == 0xe001)) t += "\xee\x80\x82";
      else t.append(ch);
      prev = w;
    }
    const std::string_view mark = prev ? pattern::kBoundaryMark : pattern::kNotBoundaryMark;
    t += mark;
    t += mark;
    return marked->Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED, nullptr, 0);
  }

  bool fold_equal(const char* w) const {
    if (exact) return std::memcmp(w, needle.data(), needle.size()) == 0;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      const unsigned char n = static_cast<unsigned char>(needle[i]);
      const unsigned char t = static_cast<unsigned char>(w[i]);
      if (is_ascii_letter(n) ? (is_ascii_letter(t) && (t | 0x20) == n) : t == n) continue;
      return false;
    }
    return true;
  }

  std::size_t fold_first(std::string_view text) const {
    if (pair_at) return fold_first_pair(text);
    const char* base = text.data();
    const char* end = base + text.size();
    const char* p = base + scan_at;
    while (p < end) {
      p = find_either(p, end, scan_lo, scan_up);
      if (p == nullptr) return npos;
      const char* w = p - scan_at;
      if (static_cast<std::size_t>(end - w) >= needle.size() && fold_equal(w))
        return line_start(text, static_cast<std::size_t>(w - base));
      ++p;
    }
    return npos;
  }

  // Sixteen places at a time: the two chosen bytes of the needle must both
  // be there (in either case) before the whole needle is compared.
  // The same over thirty-two places at a time, where the CPU has AVX2:
  // returns the place found (or nullptr) and where the narrower scan goes on.
  __attribute__((target("avx2"))) std::pair<const char*, const char*> pair_scan_wide(const char* s,
                                                                                      const char* last) const {
    const __m256i lo1 = _mm256_set1_epi8(scan_lo), up1 = _mm256_set1_epi8(scan_up);
    const __m256i lo2 = _mm256_set1_epi8(pair_lo), up2 = _mm256_set1_epi8(pair_up);
    for (; last - s >= 31; s += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + scan_at));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + *pair_at));
      unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, lo1), _mm256_cmpeq_epi8(a, up1)),
                           _mm256_or_si256(_mm256_cmpeq_epi8(b, lo2), _mm256_cmpeq_epi8(b, up2)))));
      while (mask != 0) {
        const char* w = s + __builtin_ctz(mask);
        if (fold_equal(w)) return {w, s};
        mask &= mask - 1;
      }
    }
    return {nullptr, s};
  }

  std::size_t fold_first_pair(std::string_view text) const {
    const std::size_t n = needle.size();
    if (text.size() < n) return npos;
    const char* base = text.data();
    const char* last = base + (text.size() - n);  // the last place the needle fits
    // From the features the C library found at start: __builtin_cpu_supports
    // would make every program linking this (tw among them) ask the CPU
    // again before main, a trap to the hypervisor per question in a VM.
    static const bool wide = CPU_FEATURE_ACTIVE(AVX2);
    const char* s = base;
    if (wide) {
      auto [found, rest] = pair_scan_wide(s, last);
      if (found != nullptr) return line_start(text, static_cast<std::size_t>(found - base));
      s = rest;
    }
    const __m128i lo1 = _mm_set1_epi8(scan_lo), up1 = _mm_set1_epi8(scan_up);
    const __m128i lo2 = _mm_set1_epi8(pair_lo), up2 = _mm_set1_epi8(pair_up);
    // Loads end at s + 15 + offset <= last + n - 1, inside the text.
    for (; last - s >= 15; s += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + scan_at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + *pair_at));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lo1), _mm_cmpeq_epi8(a, up1)),
                        _mm_or_si128(_mm_cmpeq_epi8(b, lo2), _mm_cmpeq_epi8(b, up2)))));
      while (mask != 0) {
        const char* w = s + __builtin_ctz(mask);
        if (fold_equal(w)) return line_start(text, static_cast<std::size_t>(w - base));
        mask &= mask - 1;
      }
    }
    for (; s <= last; ++s)
      if (fold_equal(s)) return line_start(text, static_cast<std::size_t>(s - base));
    return npos;
  }

  std::size_t regex_first(std::string_view text) const {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      re2::StringPiece m;
      if (!re->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1))
        return npos;
      const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
      // After the last line break there is no line left.
      if (at == text.size() && at > 0 && text.back() == '\n') return npos;
      const std::size_t start = line_start(text, at);
      const std::size_t end = line_end(text, at);
      if (marked) {
        // The line may hold a match: its marked form decides.
        if (marked_matches(text.substr(start, end - start))) return start;
        pos = end + 1;
        continue;
      }
      if (at + m.size() <= end) return start;
      // The match ran over a line break: the line may still hold one.
      if (regex_matches(text.substr(start, end - start))) return start;
      pos = end + 1;
    }
    return npos;
  }

  bool regex_matches(std::string_view line) const {
    if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, nullptr, 0))
      return false;
    return !marked || marked_matches(line);
  }
};

Matcher::Matcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

std::expected<Matcher, std::string> Matcher::make(std::string_view pattern, bool fixed, bool ignore_case) {
  using Kind = Impl::Kind;
  if (std::size_t valid = platform::utf8::valid_up_to(pattern); valid < pattern.size())
    return std::unexpected("found invalid UTF-8 in pattern at byte offset " + std::to_string(valid));
  // Lines never hold a line break, and ripgrep refuses such a pattern
  // rather than finding nothing.
  if (pattern.find('\n') != std::string_view::npos)
    return std::unexpected(std::string("the literal '\"\\n\"' is not allowed in a regex"));
  auto impl = std::make_unique<Impl>();
  const bool literal = fixed || !has_meta(pattern);
  if (literal && !ignore_case) {
    impl->kind = Kind::literal;
    impl->needle = pattern;
    if (pattern.size() >= 2) {
      // Two of its rarer bytes at fixed distance rule out most places
      // faster than memmem's shift table.
      std::size_t best = 0, second = 1;
      auto rank = [&](std::size_t i) { return commonness(static_cast<unsigned char>(pattern[i])); };
      if (rank(second) < rank(best)) std::swap(best, second);
      for (std::size_t i = 2; i < pattern.size(); ++i) {
        if (rank(i) < rank(best)) {
          second = best;
          best = i;
        } else if (rank(i) < rank(second)) {
          second = i;
        }
      }
      impl->kind = Kind::fold_ascii;
      impl->exact = true;
      impl->scan_at = best;
      impl->scan_lo = impl->scan_up = pattern[best];
      impl->pair_at = second;
      impl->pair_lo = impl->pair_up = pattern[second];
    }
    return Matcher(std::move(impl));
  }
  if (literal && !pattern.empty()) {
    bool ascii = true;
    std::optional<std::size_t> best, second;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(pattern[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      const char lower = static_cast<char>(is_ascii_letter(c) ? (c | 0x20) : c);
      impl->needle += lower;
      if (lower == 'k' || lower == 's') {
        impl->fold_partners = true;
        continue;
      }
      auto rarer = [&](const std::optional<std::size_t>& than) {
        // Both cases are looked for: ranked as the lower case.
        return !than || commonness(static_cast<unsigned char>(lower)) <
                            commonness(static_cast<unsigned char>(impl->needle[*than]));
      };
      if (rarer(best)) {
        second = best;
        best = i;
      } else if (rarer(second)) {
        second = i;
      }
    }
    if (ascii && best) {
      impl->kind = Kind::fold_ascii;
      impl->scan_at = *best;
      impl->scan_lo = impl->needle[*best];
      impl->scan_up = is_ascii_letter(static_cast<unsigned char>(impl->scan_lo))
                          ? static_cast<char>(impl->scan_lo & ~0x20)
                          : impl->scan_lo;
      if (second) {
        auto both_cases = [](char c) {
          return is_ascii_letter(static_cast<unsigned char>(c)) ? static_cast<char>(c & ~0x20) : c;
        };
        impl->pair_at = *second;
        impl->pair_lo = impl->needle[*second];
        impl->pair_up = both_cases(impl->pair_lo);
      }
    }
  }
  if (impl->kind != Kind::fold_ascii) impl->needle.clear();
  if (impl->kind == Kind::literal) impl->kind = Kind::regex;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  options.set_literal(literal);
  std::string translated;
  std::string marked;
  if (!literal) {
    auto t = pattern::translate(pattern, ignore_case);
    if (!t) return std::unexpected(t.error());
    translated = std::move(t->text);
    marked = std::move(t->marked);
  }
  // "^" and "$" at every line's ends, as in a search line by line.
  const std::string text = literal ? std::string(pattern) : "(?m)" + translated;
  if (impl->kind == Kind::regex || impl->fold_partners) {
    impl->re.emplace(text, options);
    if (!impl->re->ok()) {
      // Reported for the pattern as written, without the line-mode prefix.
      RE2 as_written(translated, options);
      return std::unexpected("regex parse error: " + (as_written.ok() ? impl->re->error() : as_written.error()));
    }
    if (!marked.empty()) {
      impl->marked.emplace("(?m)" + marked, options);
      if (!impl->marked->ok()) return std::unexpected("regex parse error: " + impl->marked->error());
      RE2::Options utf8;
      utf8.set_log_errors(false);
      impl->word_char.emplace("[" + std::string(pattern::kWordClass) + "]", utf8);
    }
  }
  return Matcher(std::move(impl));
}

std::size_t Matcher::first_line(std::string_view lines) const {
  using Kind = Impl::Kind;
  const Impl& m = *impl_;
  switch (m.kind) {
    case Kind::literal: {
      if (m.needle.empty()) return lines.empty() ? npos : 0;
      const std::size_t hit = find::first(lines, m.needle);
      return hit == find::npos ? npos : line_start(lines, hit);
    }
    case Kind::fold_ascii:
      if (m.fold_partners && holds_ascii_fold_partner(lines)) return m.regex_first(lines);
      return m.fold_first(lines);
    case Kind::regex:
      if (lines.empty()) return npos;
      return m.regex_first(lines);
  }
  return npos;
}

bool Matcher::matches(std::string_view line) const {
  using Kind = Impl::Kind;
  const Impl& m = *impl_;
  switch (m.kind) {
    case Kind::literal:
      return find::first(line, m.needle) != find::npos;
    case Kind::fold_ascii:
      if (m.fold_partners && holds_ascii_fold_partner(line)) return m.regex_matches(line);
      return m.fold_first(line) != npos;
    case Kind::regex:
      return m.regex_matches(line);
  }
  return false;
}

}  // namespace tw_dev_mcp::matcher
