/*
 * Finds who a message mentions with byte scans over the text. strip_code_regions blanks code, and
 * the two extractors scan whatever text they are given without calling it, so a caller that wants
 * code ignored must pass them its output. Both extractors collect through push_unique, which keeps
 * results distinct in first-seen order. Malformed input is skipped or copied as plain text instead
 * of being reported.
 */
#include "tw_core/mentions.hpp"

#include <algorithm>
#include <optional>

#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"

namespace tw_sdk::mentions {
namespace {

constexpr std::string_view kFence = "```";

// Space, tab, line feed, form feed and carriage return.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True when the part of the line before `pos` is empty or only white space.
bool line_prefix_blank(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    char c = text[pos - 1];
    if (c == '\n') return true;
    if (!is_ascii_ws(c)) return false;
    --pos;
  }
  return true;
}

// End of a fenced region that starts at `start` (the first backtick of an
// opening fence): the offset just past it, or npos when it runs to the end.
std::size_t fenced_region_end(std::string_view text, std::size_t start) {
  // The rest of the opening line is skipped, so backticks on it cannot close the block; without a
  // line break the block runs to the end of the text.
  std::size_t opening_nl = text.find('\n', start + kFence.size());
  if (opening_nl == std::string_view::npos) return std::string_view::npos;
  std::size_t pos = opening_nl + 1;
  while (true) {
    std::size_t f = text.find(kFence, pos);
    if (f == std::string_view::npos) return std::string_view::npos;
    // Only a fence with nothing but blanks before it on its line closes the block, and the
    // remainder of that closing line goes with it.
    if (line_prefix_blank(text, f)) {
      std::size_t nl = text.find('\n', f + kFence.size());
      return nl == std::string_view::npos ? std::string_view::npos : nl + 1;
    }
    pos = f + kFence.size();
  }
}

bool is_run_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool ends_name(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '!': case ')': case ',':
    case '.': case ':': case ';': case '?': case ']': case '}':
      return true;
    default:
      return false;
  }
}


void push_unique(std::vector<std::string>& out, std::string value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

}  // namespace

std::string strip_code_regions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c != '`') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (text.substr(i).starts_with(kFence) && line_prefix_blank(text, i)) {
      std::size_t end = fenced_region_end(text, i);
      // The space keeps the text on both sides apart, as the region also takes the line break
      // after its closing fence; an unclosed block drops the rest of the text.
      out.push_back(' ');
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    std::size_t close = text.find('`', i + 1);
    if (close == std::string_view::npos ||
        text.substr(i + 1, close - i - 1).find('\n') != std::string_view::npos) {
      // With no partner on the same line the backtick is ordinary text; stepping by one lets the
      // next backtick be tried afresh.
      out.push_back('`');
      ++i;
      continue;
    }
    out.push_back(' ');
    i = close + 1;
  }
  return out;
}

std::vector<std::string> extract_nostr_uris(std::string_view text) {
  constexpr std::string_view kPrefix = "nostr:npub1";
  constexpr std::size_t kScheme = 6;   // "nostr:"
  constexpr std::size_t kKeyLen = 63;  // "npub1" + 52 data + 6 checksum characters
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t f = text.find(kPrefix, pos);
    if (f == std::string_view::npos) break;
    // Moves past the prefix alone, not the whole key, so a rejected candidate cannot hide a
    // reference that starts inside those 63 characters.
    pos = f + kPrefix.size();
    // Fewer than 6 + 63 = 69 bytes from the match cannot hold a full key.
    if (text.size() - f < kScheme + kKeyLen) continue;
    std::string key(text.substr(f + kScheme, kKeyLen));
    bool alnum = std::all_of(key.begin(), key.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    });
    if (!alnum) continue;
    key = platform::utf8::to_ascii_lower(key);
    auto pubkey = nostr::nip19::decode_npub(key);
    if (!pubkey) continue;
    push_unique(out, pubkey->to_hex());
  }
  return out;
}

std::vector<std::string> extract_at_mentions_with_known(std::string_view text,
                                                        const std::vector<std::string>& known) {
  std::vector<std::string> out;
  if (text.empty() || text.find('@') == std::string_view::npos) return out;

  std::vector<std::string_view> names;
  for (const std::string& name : known) {
    if (!platform::utf8::trim(name).empty()) names.push_back(name);
  }
  // Longest first, so with Ann and Ann Lee known, "@Ann Lee" gives "ann lee"; equal lengths keep
  // the caller's order.
  std::stable_sort(names.begin(), names.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });

  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] != '@') continue;
    // An '@' inside a word, as in "a@b", is no mention.
    if (i > 0 && !is_ascii_ws(text[i - 1])) continue;
    if (i + 1 == n) continue;
    std::string_view rest = text.substr(i + 1);

    std::optional<std::string> mention;
    for (std::string_view name : names) {
      if (rest.size() < name.size()) continue;
      // The name must end on a character boundary of the text.
      if (name.size() < rest.size() && (static_cast<unsigned char>(rest[name.size()]) & 0xC0) == 0x80)
        continue;
      if (!platform::utf8::equals_ignore_ascii_case(rest.substr(0, name.size()), name)) continue;
      // A known Ann must not claim "@Annabel": the 'a' after it ends no name, so the fallback
      // below yields "annabel".
      if (name.size() < rest.size() && !ends_name(rest[name.size()])) continue;
      mention = platform::utf8::to_ascii_lower(name);
      break;
    }
    if (!mention) {
      std::size_t len = 0;
      while (len < rest.size() && is_run_char(rest[len])) ++len;
      if (len == 0) continue;
      mention = platform::utf8::to_ascii_lower(rest.substr(0, len));
    }
    push_unique(out, std::move(*mention));
  }
  return out;
}

}  // namespace tw_sdk::mentions
