// Session titles: cleaning the configured title and composing per-session
// titles within a character budget.
#include "platform/utf8.hpp"
#include "tw_harness/config/config.hpp"

namespace tw_harness::config {

namespace {

constexpr std::string_view kSeparator = " \u00b7 ";  // space, middle dot, space
// Counted in characters, not bytes: the middle dot takes two bytes in UTF-8, so the separator's
// size() would be 4.
constexpr std::size_t kSeparatorChars = 3;

bool is_removed_control(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f);
}

// The first `n` characters of `text`.
std::string_view take_chars(std::string_view text, std::size_t n) {
  return text.substr(0, platform::utf8::byte_offset_of_char(text, n));
}

std::size_t chars(std::string_view text) { return platform::utf8::count_chars(text); }

}  // namespace

// Joins the words of the text with single spaces, drops control characters and cuts the result to
// kSessionTitleLimit characters. Returns nullopt when nothing is left.
std::optional<std::string> sanitize_session_title(std::string_view text) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = platform::utf8::next_char(text, pos);
    // White space is tested first because tab and newline are also below 0x20; dropping them as
    // controls would join the words around them. Other controls vanish without splitting a word.
    if (platform::utf8::is_white_space(c)) {
      flush();
    } else if (!is_removed_control(c)) {
      platform::utf8::append_char(word, c);
    }
  }
  flush();
  // The cut can land just after a space, hence the trim afterwards.
  std::string_view cut = platform::utf8::trim_end(take_chars(joined, kSessionTitleLimit));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// Only the label gives way to the limit; base is never shortened here.
std::string compose_session_title_with_limit(std::string_view base,
                                             std::optional<std::string_view> label,
                                             std::size_t limit) {
  if (!label) return std::string(base);
  auto clean = sanitize_session_title(*label);
  if (!clean) return std::string(base);
  // The extra 1 is for '#'. With a limit of 20 and a base of 10 characters, 14 are used and the
  // label gets 6.
  std::size_t used = chars(base) + kSeparatorChars + 1;
  // Both sides are unsigned, so the comparison prevents a wrap to a huge budget when base already
  // fills the limit.
  std::size_t budget = limit > used ? limit - used : 0;
  std::string_view rest = platform::utf8::trim_end(take_chars(*clean, budget));
  if (rest.empty()) return std::string(base);
  std::string out(base);
  out += kSeparator;
  out += '#';
  out += rest;
  return out;
}

std::string compose_scoped_session_title(std::string_view base,
                                         std::optional<std::string_view> label,
                                         std::optional<std::string_view> scope_key) {
  if (!scope_key || scope_key->empty()) {
    return compose_session_title_with_limit(base, label, kSessionTitleLimit);
  }
  // The suffix is measured first and the head is fitted into what remains, so a long base or label
  // cannot push out the scope key. With a key of 8 or more characters the suffix takes 11.
  std::string suffix(kSeparator);
  suffix += take_chars(*scope_key, 8);
  std::size_t suffix_chars = chars(suffix);
  std::size_t head_budget = kSessionTitleLimit > suffix_chars ? kSessionTitleLimit - suffix_chars : 0;
  std::string_view head_base = platform::utf8::trim_end(take_chars(base, head_budget));
  std::string out = compose_session_title_with_limit(head_base, label, head_budget);
  out += suffix;
  return out;
}

}  // namespace tw_harness::config
