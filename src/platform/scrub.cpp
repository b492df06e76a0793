#include "platform/scrub.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::scrub {
namespace {

constexpr std::array<unsigned char, 256> make_lower() {
  std::array<unsigned char, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
  }
  return t;
}
constexpr std::array<unsigned char, 256> kLower = make_lower();

// One published set of secrets; never changed once published.
struct Needles {
  std::vector<std::string> lower;  // ASCII-lowercased, longest first
  // Bit i set: needle i starts with this byte (in either case).
  std::array<std::uint32_t, 256> first{};
  // The byte occurs in some needle (in either case).
  std::array<bool, 256> inside{};
  std::size_t shortest = 0;
  std::size_t longest = 0;
};

struct Registry {
  std::mutex mutex;
  // Every set ever published stays alive: a reader may still hold an older
  // one. Registration happens a handful of times per process.
  std::vector<std::unique_ptr<Needles>> sets;
  std::atomic<const Needles*> current{nullptr};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during static teardown
  return *r;
}

const Needles* current() { return registry().current.load(std::memory_order_acquire); }

struct Match {
  std::size_t pos;
  std::size_t len;
};

// The first secret that starts in [from, limit) of `text` (and may run past
// `limit`); `limit` is at most text.size().
std::optional<Match> find_next(const Needles& n, std::string_view text, std::size_t from, std::size_t limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (size < n.shortest) return std::nullopt;
  const std::size_t last_start = size - n.shortest;  // no secret fits after this
  const std::size_t end = std::min(limit, last_start + 1);
  const std::size_t m = n.shortest;
  for (std::size_t i = from; i < end; ++i) {
    // A byte that is in no secret rules out every start that would cover it:
    // ordinary text skips ahead by a secret's length.
    if (!n.inside[p[i + m - 1]]) {
      i += m - 1;
      continue;
    }
    std::uint32_t bits = n.first[p[i]];
    if (bits == 0) continue;
    do {
      const int j = std::countr_zero(bits);
      bits &= bits - 1;
      const std::string& needle = n.lower[static_cast<std::size_t>(j)];
      if (needle.size() > size - i) continue;
      std::size_t k = 1;
      while (k < needle.size() && kLower[p[i + k]] == static_cast<unsigned char>(needle[k])) ++k;
      if (k == needle.size()) return Match{i, needle.size()};
    } while (bits != 0);
  }
  return std::nullopt;
}

// Appends `text` up to `limit` with every secret that starts before `limit`
// masked; `first` is the first match, already found.
void build(const Needles& n, std::string_view text, std::size_t limit, Match first, std::string& out) {
  std::size_t copied = 0;
  std::optional<Match> m = first;
  while (m) {
    out.append(text.substr(copied, m->pos - copied));
    out.append(kMask);
    copied = m->pos + m->len;
    if (copied >= limit) return;
    m = find_next(n, text, copied, limit);
  }
  out.append(text.substr(copied, limit - copied));
}

// What the text from `i` to its end says about a secret starting at `i`.
struct Decision {
  std::size_t len = 0;  // a secret of this length starts here (0: none)
  bool open = false;    // the text ends inside a secret that may start here
};

// For a start near the end of the text, where a secret may run past it.
// Longest first, like find_next: an open candidate is longer than any that
// fits, so it is met before a shorter one that matches.
Decision decide_at(const Needles& n, std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t avail = text.size() - i;
  std::uint32_t bits = n.first[p[i]];
  while (bits != 0) {
    const int j = std::countr_zero(bits);
    bits &= bits - 1;
    const std::string& needle = n.lower[static_cast<std::size_t>(j)];
    const std::size_t cmp = std::min(needle.size(), avail);
    std::size_t k = 1;
    while (k < cmp && kLower[p[i + k]] == static_cast<unsigned char>(needle[k])) ++k;
    if (k < cmp) continue;
    if (needle.size() > avail) return Decision{0, true};
    return Decision{needle.size(), false};
  }
  return Decision{};
}

// How a text that starts right after a released beginning of `needle`
// (`begun` bytes of it) goes on.
enum class GoesOn { no, open, whole };

GoesOn goes_on(const std::string& needle, std::size_t begun, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t rest = needle.size() - begun;
  const std::size_t cmp = std::min(rest, text.size());
  for (std::size_t k = 0; k < cmp; ++k) {
    if (kLower[p[k]] != static_cast<unsigned char>(needle[begun + k])) return GoesOn::no;
  }
  return cmp < rest ? GoesOn::open : GoesOn::whole;
}

}  // namespace

std::string StreamScrubber::push(std::string_view piece) {
  const Needles* n = current();
  if (begun_set_ != n) {
    begun_.clear();
    begun_set_ = n;
    held_continues_ = false;
  }
  // Nothing new is held: the text starts right where released text ended.
  const bool after_release = held_.empty() || held_continues_;
  held_continues_ = false;
  std::string joined;
  std::string_view text = piece;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(piece);
    text = joined;
  }
  if (n == nullptr) return joined.empty() ? std::string(piece) : joined;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  if (after_release && !begun_.empty() && !text.empty()) {
    // The rest of a secret whose beginning went out is masked, and held
    // while the text could still be it.
    std::size_t rest = 0;
    for (const Begun& b : begun_) {
      const std::string& needle = n->lower[b.index];
      const GoesOn on = goes_on(needle, b.length, text);
      if (on == GoesOn::open) {
        held_.assign(text);
        held_continues_ = true;
        return out;
      }
      if (on == GoesOn::whole) rest = std::max(rest, needle.size() - b.length);
    }
    if (rest > 0) {
      std::erase_if(begun_, [&](const Begun& b) { return goes_on(n->lower[b.index], b.length, text) == GoesOn::whole; });
      out.append(kMask);
      copied = i = rest;
    }
  }
  const std::size_t size = text.size();
  // A secret that starts before `settled` fits in the text whatever comes
  // next, so the ordinary scan decides there; only the tail needs a look at
  // secrets that could run past the end.
  const std::size_t settled = size >= n->longest ? size - n->longest + 1 : 0;
  while (i < settled) {
    auto m = find_next(*n, text, i, settled);
    if (!m) {
      i = settled;
      break;
    }
    out.append(text.substr(copied, m->pos - copied));
    out.append(kMask);
    copied = i = m->pos + m->len;
  }
  while (i < size) {
    const Decision d = decide_at(*n, text, i);
    if (d.open) {
      out.append(text.substr(copied, i - copied));
      held_.assign(text.substr(i));
      return out;
    }
    if (d.len == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(kMask);
    copied = i = i + d.len;
  }
  out.append(text.substr(copied));
  return out;
}

std::string StreamScrubber::release() {
  if (held_.empty()) return {};
  std::string text = std::move(held_);
  held_.clear();
  const bool continues = held_continues_;
  held_continues_ = false;
  const Needles* n = current();
  if (n == nullptr || begun_set_ != n) {
    // The secrets changed since the text was held: mask it as it stands.
    begun_.clear();
    begun_set_ = n;
    scrub(text);
    return text;
  }
  // Every secret the released text ends a beginning of, and the longest
  // such beginning that covers the whole text.
  std::vector<Begun> now;
  std::size_t longest = 0;
  if (continues) {
    for (const Begun& b : begun_) {
      if (goes_on(n->lower[b.index], b.length, text) != GoesOn::open) continue;
      const std::size_t length = b.length + text.size();
      now.push_back(Begun{b.index, static_cast<std::uint32_t>(length)});
      longest = std::max(longest, length);
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::uint32_t bits = n->first[p[at]];
    const std::size_t avail = text.size() - at;
    while (bits != 0) {
      const int j = std::countr_zero(bits);
      bits &= bits - 1;
      const std::string& needle = n->lower[static_cast<std::size_t>(j)];
      if (needle.size() <= avail) continue;  // a whole secret was masked by push
      std::size_t k = 1;
      while (k < avail && kLower[p[at + k]] == static_cast<unsigned char>(needle[k])) ++k;
      if (k < avail) continue;
      now.push_back(Begun{static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(avail)});
      if (at == 0) longest = std::max(longest, avail);
    }
  }
  // Beginnings given out earlier stay: the text they began may go on later,
  // after other text. Each (secret, length) is kept once, which bounds them.
  for (const Begun& b : now) {
    if (std::find(begun_.begin(), begun_.end(), b) == begun_.end()) begun_.push_back(b);
  }
  if (longest >= kReleasedPrefixMask) return std::string(kMask);
  return text;
}

bool add_secret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const Needles* old = r.current.load(std::memory_order_relaxed);
  std::string lowered(secret);
  for (char& c : lowered) c = static_cast<char>(kLower[static_cast<unsigned char>(c)]);
  std::vector<std::string> all = old ? old->lower : std::vector<std::string>{};
  if (std::find(all.begin(), all.end(), lowered) != all.end()) return true;
  if (all.size() >= kMaxSecrets) return false;
  all.push_back(std::move(lowered));
  // Longest first: where two secrets start at one place the longer is masked.
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto next = std::make_unique<Needles>();
  next->lower = std::move(all);
  next->shortest = next->lower.back().size();
  next->longest = next->lower.front().size();
  for (std::size_t i = 0; i < next->lower.size(); ++i) {
    const auto c = static_cast<unsigned char>(next->lower[i][0]);
    const std::uint32_t bit = std::uint32_t{1} << i;
    next->first[c] |= bit;
    if (c >= 'a' && c <= 'z') next->first[c - 'a' + 'A'] |= bit;
    for (char ch : next->lower[i]) {
      const auto u = static_cast<unsigned char>(ch);
      next->inside[u] = true;
      if (u >= 'a' && u <= 'z') next->inside[u - 'a' + 'A'] = true;
    }
  }
  r.current.store(next.get(), std::memory_order_release);
  r.sets.push_back(std::move(next));
  return true;
}

void clear_secrets() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.current.store(nullptr, std::memory_order_release);
}

bool active() { return current() != nullptr; }

std::size_t longest_secret() {
  const Needles* n = current();
  return n ? n->longest : 0;
}

bool scrub(std::string& text) {
  const Needles* n = current();
  if (n == nullptr) return false;
  auto m = find_next(*n, text, 0, text.size());
  if (!m) return false;
  std::string out;
  out.reserve(text.size());
  build(*n, text, text.size(), *m, out);
  text = std::move(out);
  return true;
}

std::string scrubbed(std::string_view text) {
  std::string out(text);
  scrub(out);
  return out;
}

bool contains_secret(std::string_view text) {
  const Needles* n = current();
  return n != nullptr && find_next(*n, text, 0, text.size()).has_value();
}

std::string scrubbed_prefix(std::string_view text, std::size_t limit) {
  limit = std::min(limit, text.size());
  const Needles* n = current();
  std::optional<Match> m;
  if (n != nullptr) m = find_next(*n, text, 0, limit);
  if (!m) return std::string(text.substr(0, limit));
  std::string out;
  out.reserve(limit);
  build(*n, text, limit, *m, out);
  return out;
}

std::string LineScrubber::push(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      line_.append(bytes);
      if (line_.size() > max_line_) {
        out += long_.push(line_);
        line_.clear();
        long_line_ = true;
      }
      return out;
    }
    line_.append(bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    if (long_line_) {
      out += long_.push(line_);
      out += long_.release();
      long_line_ = false;
    } else {
      scrub(line_);
      out += line_;
    }
    line_.clear();
  }
  return out;
}

std::string LineScrubber::finish() {
  std::string out;
  if (long_line_) {
    out = long_.push(line_);
    out += long_.release();
    long_line_ = false;
  } else {
    scrub(line_);
    out = std::move(line_);
  }
  line_.clear();
  return out;
}

}  // namespace platform::scrub
