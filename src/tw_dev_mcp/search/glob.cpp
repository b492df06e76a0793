/*
 * Decides whether paths are included or excluded by a list of gitignore-style globs. GlobSet::make
 * passes each glob to read_line, which strips the markers for negation, anchoring and folders and
 * hands the rest to Translator; the resulting regex is compiled with RE2 and stored in the given
 * order. GlobSet::match then tries the entries from last to first. to_regex takes the same route
 * but stops at the regex text. Everything works on bytes, from the escapes put_byte writes to the
 * Latin-1 matching.
 */
#include "tw_dev_mcp/search/glob.hpp"

#include <re2/re2.h>

#include <optional>
#include <utility>

namespace tw_dev_mcp::glob {

namespace {

// One -g value once read as a gitignore line.
struct Line {
  bool skip = false;      // a comment or a blank line: no glob
  bool exclude = false;   // "!" in front
  bool only_dir = false;  // "/" at the end
  std::string regex;
};

// Writes a byte so that it can only match itself: letters and digits as they are, anything else as
// a four-character escape, "." becoming \x2e. star() relies on that fixed length when it removes a
// "/".
void put_byte(std::string& re, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    re += static_cast<char>(c);
    return;
  }
  re += "\\x";
  re += kHex[c >> 4];
  re += kHex[c & 15];
}

// The glob syntax after the gitignore rules, into RE2 syntax over bytes.
class Translator {
 public:
  explicit Translator(std::string_view glob) : g_(glob) {}

  // One pass over the glob, with i_ always just past the character in hand. The (?s) prefix lets
  // "." match line feeds, which file names may contain.
  std::expected<std::string, std::string> run() {
    // "**" alone matches everything.
    if (g_ == "**") return std::string("(?s).*");
    std::string out = "(?s)";
    while (i_ < g_.size()) {
      const char c = g_[i_++];
      switch (c) {
        case '?':
          token(kAny);
          break;
        case '*':
          star();
          break;
        case '[':
          if (auto e = cls(); !e) return std::unexpected(e.error());
          break;
        case '{':
          if (in_alt_) return std::unexpected(std::string("nested alternate groups are not allowed"));
          in_alt_ = true;
          alts_.clear();
          // A group starts with one empty alternative, and each comma opens another. Until the
          // closing brace, target() sends all output to the newest one.
          alts_.emplace_back();
          break;
        case '}':
          if (!in_alt_) return std::unexpected(std::string("unopened alternate group; missing '{'"));
          close_alt();
          break;
        case ',':
          if (in_alt_) alts_.emplace_back();
          else literal(',');
          break;
        case '\\':
          if (i_ >= g_.size()) return std::unexpected(std::string("dangling '\\'"));
          literal(static_cast<unsigned char>(g_[i_++]));
          break;
        default:
          literal(static_cast<unsigned char>(c));
      }
    }
    if (in_alt_) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
    return out + re_;
  }

 private:
  static constexpr std::string_view kAny = "[^/]";
  static constexpr std::string_view kMany = "[^/]*";

  std::string& target() { return in_alt_ ? alts_.back().re : re_; }
  bool have_tokens() const { return in_alt_ ? !alts_.back().re.empty() : !re_.empty(); }
  void token(std::string_view t) {
    target() += t;
    (in_alt_ ? alts_.back().last_slash : last_slash_) = false;
  }
  // last_slash is true only while the output ends in an escaped "/", which is what allows star()
  // to cut four characters off.
  void literal(unsigned char c) {
    put_byte(target(), c);
    (in_alt_ ? alts_.back().last_slash : last_slash_) = c == '/';
  }
  bool last_is_slash() const { return in_alt_ ? alts_.back().last_slash : last_slash_; }

  void close_alt() {
    // Leaving the group first makes token() write to the main regex: "{a,b}" becomes (?:a|b), and
    // "{}" adds nothing.
    in_alt_ = false;
    std::string joined;
    for (const auto& a : alts_) {
      if (a.re.empty()) continue;  // an empty alternative matches nothing
      if (!joined.empty()) joined += '|';
      joined += a.re;
    }
    if (!joined.empty()) token("(?:" + joined + ")");
  }

  // "*", or "**" where it stands for whole folders: at the start before "/"
  // or the end, and between "/" and "/" or the end; elsewhere two "*".
  void star() {
    if (i_ >= g_.size() || g_[i_] != '*') {
      token(kMany);
      return;
    }
    ++i_;
    if (!have_tokens()) {
      if (i_ < g_.size() && g_[i_] != '/') {
        token(kMany);
        token(kMany);
      } else {
        if (i_ < g_.size()) ++i_;  // the "/"
        token("(?:/?|.*/)");
      }
      return;
    }
    if (!last_is_slash()) {
      token(kMany);
      token(kMany);
      return;
    }
    const bool at_end = i_ >= g_.size();
    if (!at_end && g_[i_] != '/') {
      token(kMany);
      token(kMany);
      return;
    }
    // Drop the "/" just written: the folder form brings its own.
    std::string& t = target();
    t.resize(t.size() - 4);  // "\x2f"
    if (at_end) {
      token("/.*");
    } else {
      ++i_;
      token("(?:/|/.*/)");
    }
  }

  // A class: "!" or "^" negates, "]" first is literal, "-" makes a range
  // (literal first or last); no escapes inside.
  std::expected<void, std::string> cls() {
    bool negated = false;
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
      negated = true;
      ++i_;
    }
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
    bool first = true, in_range = false;
    for (;;) {
      if (i_ >= g_.size()) return std::unexpected(std::string("unclosed character class; missing ']'"));
      const unsigned char c = static_cast<unsigned char>(g_[i_++]);
      // Matching goes byte by byte, so a character of several bytes could not be one member of a
      // class.
      if (c >= 0x80) return std::unexpected(std::string("a character class holding a character outside ASCII"));
      if (c == ']' && !first) break;
      // After the first position, "-" either opens a range or, right after another "-", is its
      // upper end. The first member is always stored as a pair, so ranges is not empty here. For
      // "[a-c]" the pair (a,a) becomes (a,c).
      if (c == '-' && !first) {
        if (in_range) {
          if (ranges.back().first > '-') return std::unexpected(std::string("invalid range in a character class"));
          ranges.back().second = '-';
          in_range = false;
        } else {
          in_range = true;
        }
      } else if (in_range) {
        if (ranges.back().first > c) return std::unexpected(std::string("invalid range in a character class"));
        ranges.back().second = c;
        in_range = false;
      } else {
        ranges.emplace_back(c, c);
      }
      first = false;
    }
    // A range still open at the "]" means the "-" came last and stands for itself, as in "[a-]".
    if (in_range) ranges.emplace_back('-', '-');
    std::string re = negated ? "[^" : "[";
    for (auto [lo, hi] : ranges) {
      put_byte(re, lo);
      if (hi != lo) {
        re += '-';
        put_byte(re, hi);
      }
    }
    re += ']';
    token(re);
    return {};
  }

  struct Alt {
    std::string re;
    bool last_slash = false;
  };
  std::string_view g_;
  std::size_t i_ = 0;
  std::string re_;
  bool last_slash_ = false;
  bool in_alt_ = false;
  std::vector<Alt> alts_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::expected<Line, std::string> read_line(std::string_view line) {
  Line out;
  if (line.starts_with('#')) {
    out.skip = true;
    return out;
  }
  // A glob ending in an escaped space is not trimmed, so the translator still sees the escape and
  // matches a literal space.
  if (!line.ends_with("\\ "))
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  if (line.empty()) {
    out.skip = true;
    return out;
  }
  bool anchored = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
    anchored = line.starts_with('/');
  } else {
    if (line.starts_with('!')) {
      out.exclude = true;
      line.remove_prefix(1);
    }
    if (line.starts_with('/')) {
      line.remove_prefix(1);
      anchored = true;
    }
  }
  // The trailing "/" goes before the search for a "/" below, so "build/" still counts as a bare
  // name and matches at any depth. A backslash that escaped it goes too, or it would be left
  // dangling.
  if (line.ends_with('/')) {
    out.only_dir = true;
    line.remove_suffix(1);
    if (line.ends_with('\\')) line.remove_suffix(1);
  }
  // Reached by "/" or "!" alone, which name nothing.
  if (line.empty()) return std::unexpected(std::string("an empty glob"));
  std::string actual(line);
  // Without a "/" the glob matches a name at any depth.
  if (!anchored && actual.find('/') == std::string::npos && !actual.starts_with("**/") && actual != "**")
    actual = "**/" + actual;
  // "dir/**" matches what is inside the folder, not the folder itself.
  if (actual.ends_with("/**")) actual += "/*";
  // "**" inside braces follows rules of its own there; not taken.
  if (const auto open = actual.find('{'); open != std::string::npos && actual.find("**", open) != std::string::npos)
    return std::unexpected(std::string("'**' inside '{...}'"));
  auto re = Translator(actual).run();
  if (!re) return std::unexpected(re.error());
  out.regex = std::move(*re);
  return out;
}

}  // namespace

struct GlobSet::Impl {
  struct Entry {
    bool exclude;
    bool only_dir;
    std::unique_ptr<RE2> re;
  };
  std::vector<Entry> entries;
  // True once a glob without "!" has been kept; comments and blank lines do not count.
  bool includes = false;
};

GlobSet::GlobSet() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because Impl is complete only in this file. A moved-from set has no Impl, so it
// must not be queried.
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

std::expected<GlobSet, std::string> GlobSet::make(const std::vector<std::string>& globs) {
  GlobSet set;
  RE2::Options options;
  // Each byte counts as one character, so \xNN escapes mean bytes and names that are not valid
  // UTF-8 can still match.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  for (const auto& g : globs) {
    auto line = read_line(g);
    // The first bad glob fails the whole set, and the message quotes it.
    if (!line) return std::unexpected("glob '" + g + "': " + line.error());
    if (line->skip) continue;
    auto re = std::make_unique<RE2>(line->regex, options);
    if (!re->ok()) return std::unexpected("glob '" + g + "': " + re->error());
    set.impl_->includes = set.impl_->includes || !line->exclude;
    set.impl_->entries.push_back({line->exclude, line->only_dir, std::move(re)});
  }
  return set;
}

bool GlobSet::empty() const { return impl_->entries.empty(); }
bool GlobSet::has_includes() const { return impl_->includes; }

// The whole path must match, so it has to be relative, with "/" between names and no leading "./".
// Parent folders are not considered: "!build/" excludes the folder "build" but gives none for
// "build/x". With "*.txt" then "!a.txt", "a.txt" is excluded and "b.txt" included.
Verdict GlobSet::match(std::string_view path, bool is_dir) const {
  // The last glob given decides.
  for (auto it = impl_->entries.rbegin(); it != impl_->entries.rend(); ++it) {
    if (it->only_dir && !is_dir) continue;
    if (RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *it->re))
      return it->exclude ? Verdict::exclude : Verdict::include;
  }
  return Verdict::none;
}

std::expected<std::string, std::string> to_regex(std::string_view glob) {
  auto line = read_line(glob);
  if (!line) return std::unexpected(line.error());
  // The flags are dropped, so "!a" and "a" give the same regex, and a comment or blank line gives
  // an empty string.
  return line->regex;
}

}  // namespace tw_dev_mcp::glob
