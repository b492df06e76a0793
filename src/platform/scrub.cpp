#include "platform/scrub.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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

// Eight bytes with ASCII upper case letters made lower case, at once.
std::uint64_t lower8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t low7 = x & (0x7f * ones);
  const std::uint64_t from_a = low7 + (0x80 - 'A') * ones;      // top bit: byte >= 'A'
  const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;  // top bit: byte > 'Z'
  const std::uint64_t upper = from_a & ~past_z & ~x & (0x80 * ones);
  return x | (upper >> 2);
}

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Where a window or a character occurs: character `at` of form `form`.
struct Place {
  std::uint32_t form;
  std::uint32_t at;
};

// A kMinRun-byte window of a form, lowercased, and where it occurs.
struct WindowSlot {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint32_t first = 0;  // into Needles::places
  std::uint32_t count = 0;  // 0: an empty slot
};

static_assert(kMinRun == 2 * sizeof(std::uint64_t), "a window is two words");

std::size_t window_hash(std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^ b * 0xc2b2ae3d27d4eb4full;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// One published set of secrets; never changed once published.
struct Needles {
  std::vector<std::string> lower;  // ASCII-lowercased, in registration order
  std::size_t longest = 0;
  // Bit (the two bytes read as one 16-bit number) set: the two bytes follow
  // each other in some form, in any case. A run holds none but such pairs.
  std::array<std::uint64_t, 1024> pairs{};
  // Every window of every form (open addressing, a power of two in size).
  std::vector<WindowSlot> windows;
  std::vector<Place> places;
  // Where each (lowercase) byte occurs in the forms.
  std::array<std::vector<Place>, 256> at_char;
  // Set for a byte that occurs in some form, in any case.
  std::array<unsigned char, 256> in_form{};

  // Entry set (see quad_hash): some four bytes in a row of a form hash to
  // it. Four bytes of a text that follow each other in a form, in any case,
  // find their entry set (and now and then four that do not). One byte per
  // entry: a probe is a load, a multiply, a shift and a load.
  static constexpr unsigned kQuadBits = 15;
  std::array<unsigned char, std::size_t{1} << kQuadBits> quads{};

  static unsigned quad_hash(const unsigned char* p) {
    std::uint32_t x;
    std::memcpy(&x, p, sizeof x);
    // The 0x20 bit set folds upper case letters onto lower case (and a few
    // other bytes with them, which only lets more text through).
    return ((x | 0x20202020u) * 0x9e3779b1u) >> (32 - kQuadBits);
  }
  unsigned quad(const unsigned char* p) const { return quads[quad_hash(p)]; }
  unsigned pair(const unsigned char* p) const {
    std::uint16_t index;
    std::memcpy(&index, p, sizeof index);
    return pair_index(index);
  }
  // The same for the bytes `first`, `second`.
  unsigned pair_of(unsigned first, unsigned second) const {
    std::uint16_t index;
    const unsigned char two[2] = {static_cast<unsigned char>(first), static_cast<unsigned char>(second)};
    std::memcpy(&index, two, sizeof index);
    return pair_index(index);
  }
  unsigned pair_index(std::uint16_t index) const {
    return static_cast<unsigned>(pairs[index >> 6] >> (index & 63)) & 1;
  }
  const WindowSlot* window(const unsigned char* p) const {
    const std::uint64_t a = lower8(load8(p));
    const std::uint64_t b = lower8(load8(p + 8));
    const std::size_t mask = windows.size() - 1;
    for (std::size_t i = window_hash(a, b) & mask;; i = (i + 1) & mask) {
      const WindowSlot& slot = windows[i];
      if (slot.count == 0) return nullptr;
      if (slot.a == a && slot.b == b) return &slot;
    }
  }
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

std::unique_ptr<Needles> build_needles(std::vector<std::string> forms) {
  auto n = std::make_unique<Needles>();
  n->lower = std::move(forms);
  std::vector<std::pair<std::array<std::uint64_t, 2>, Place>> all;
  for (std::uint32_t f = 0; f < n->lower.size(); ++f) {
    const std::string& form = n->lower[f];
    const auto* p = reinterpret_cast<const unsigned char*>(form.data());
    n->longest = std::max(n->longest, form.size());
    for (std::uint32_t at = 0; at < form.size(); ++at) {
      n->at_char[p[at]].push_back(Place{f, at});
      if (at + 1 < form.size()) {
        // Every case of the pair.
        for (int v = 0; v < 4; ++v) {
          unsigned x = p[at];
          unsigned y = p[at + 1];
          if ((v & 1) && x >= 'a' && x <= 'z') x -= 'a' - 'A';
          if ((v & 2) && y >= 'a' && y <= 'z') y -= 'a' - 'A';
          // Read as the scan reads it.
          const unsigned char two[2] = {static_cast<unsigned char>(x), static_cast<unsigned char>(y)};
          std::uint16_t index;
          std::memcpy(&index, two, sizeof index);
          n->pairs[index >> 6] |= std::uint64_t{1} << (index & 63);
        }
      }
      if (at + 4 <= form.size()) {
        n->quads[Needles::quad_hash(p + at)] = 1;
      }
      if (at + kMinRun <= form.size()) all.push_back({{load8(p + at), load8(p + at + 8)}, Place{f, at}});
    }
  }
  for (std::size_t c = 0; c < 256; ++c) n->in_form[c] = n->at_char[kLower[c]].empty() ? 0 : 1;
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t size = 16;
  while (size < 2 * all.size()) size *= 2;
  n->windows.assign(size, WindowSlot{});
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    const auto first = static_cast<std::uint32_t>(n->places.size());
    while (j < all.size() && all[j].first == all[i].first) n->places.push_back(all[j++].second);
    const auto [a, b] = all[i].first;
    std::size_t slot = window_hash(a, b) & (size - 1);
    while (n->windows[slot].count != 0) slot = (slot + 1) & (size - 1);
    n->windows[slot] = WindowSlot{a, b, first, static_cast<std::uint32_t>(j - i)};
    i = j;
  }
  return n;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Calls `on_run(begin, end)` for every run of kMinRun or more characters of
// a form in p[0, size), each once, in the order of their beginnings (runs of
// different forms or places may overlap); stops when it returns false.
template <typename OnRun>
void find_runs(const Needles& n, const unsigned char* p, std::size_t size, OnRun&& on_run) {
  if (size < kMinRun) return;
  const std::size_t last = size - kMinRun;
  // A run already found, by form and place in it, so the windows that follow
  // along it are not taken for a new one.
  struct Found {
    std::uint32_t form;
    std::ptrdiff_t shift;  // text position minus form position
    std::size_t end;
  };
  std::vector<Found> found;
  std::size_t i = 0;      // the first window not yet looked at
  std::size_t known = 0;  // the pairs starting in [i, known) follow in a form
  // Looks at the windows from i to `upto`, or a little past it.
  auto look = [&](std::size_t upto) {
    known = std::max(known, i);
    while (i <= upto) {
      // The window's pairs, last first: a pair that follows in no form rules
      // out every window across it, so the next window starts after it.
      std::size_t j = i + kMinRun - 1;
      bool ruled_out = false;
      while (j > known) {
        --j;
        if (!n.pair(p + j)) {
          ruled_out = true;
          break;
        }
      }
      known = i + kMinRun - 1;
      if (ruled_out) {
        i = j + 1;
        continue;
      }
      if (const WindowSlot* slot = n.window(p + i)) {
        std::erase_if(found, [&](const Found& f) { return f.end < i + kMinRun; });
        for (std::uint32_t k = 0; k < slot->count; ++k) {
          const Place place = n.places[slot->first + k];
          const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(place.at);
          if (std::any_of(found.begin(), found.end(),
                          [&](const Found& f) { return f.form == place.form && f.shift == shift; })) {
            continue;
          }
          const std::string& form = n.lower[place.form];
          std::size_t begin = i;
          std::size_t at = place.at;
          while (begin > 0 && at > 0 && kLower[p[begin - 1]] == static_cast<unsigned char>(form[at - 1])) {
            --begin;
            --at;
          }
          std::size_t end = i + kMinRun;
          at = place.at + kMinRun;
          while (end < size && at < form.size() && kLower[p[end]] == static_cast<unsigned char>(form[at])) {
            ++end;
            ++at;
          }
          found.push_back(Found{place.form, shift, end});
          if (!on_run(begin, end)) return false;
        }
      }
      ++i;
    }
    return true;
  };
  // Every window holds a whole four bytes starting at a multiple of
  // kMinRun - 3 (less one): when those four follow in no form, none of the
  // windows across them can be a run. The probes do not depend on each
  // other, and in ordinary text almost none passes, so it goes by at a few
  // instructions and no mispredicted branch per kMinRun - 3 bytes.
  constexpr std::size_t stride = kMinRun - 3;
  auto at = [&](std::size_t j) {
    // A window across bytes j to j + 3 also holds the four before them, or
    // else the four after them.
    if (!(j >= 4 && n.quad(p + j - 4)) && !(j + 8 <= size && n.quad(p + j + 4))) return true;
    // The windows that hold bytes j to j + 3.
    i = std::max(i, j + 4 > kMinRun ? j + 4 - kMinRun : 0);
    return look(std::min(j, last));
  };
  std::size_t j = stride - 1;
  // Eight at a time, one branch for the eight; on a hit they are taken again
  // one by one.
  constexpr std::size_t group = 8;
  const unsigned char* const text = p;
  for (; j + (group - 1) * stride + 4 <= size; j += group * stride) {
    const unsigned char* q = text + j;
    const unsigned any = n.quad(q) | n.quad(q + stride) | n.quad(q + 2 * stride) | n.quad(q + 3 * stride) |
                         n.quad(q + 4 * stride) | n.quad(q + 5 * stride) | n.quad(q + 6 * stride) |
                         n.quad(q + 7 * stride);
    if (any == 0) continue;
    for (std::size_t k = 0; k < group; ++k) {
      if (n.quad(q + k * stride) && !at(j + k * stride)) return;
    }
  }
  for (; j + 4 <= size; j += stride) {
    if (n.quad(p + j) && !at(j)) return;
  }
}

// Sorts and joins overlapping spans.
void join_spans(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (out > 0 && spans[i].begin < spans[out - 1].end) {
      spans[out - 1].end = std::max(spans[out - 1].end, spans[i].end);
    } else {
      spans[out++] = spans[i];
    }
  }
  spans.resize(out);
}

// The runs of p[0, size), overlapping ones joined, in order.
std::vector<Span> masked_spans(const Needles& n, const unsigned char* p, std::size_t size) {
  std::vector<Span> spans;
  find_runs(n, p, size, [&](std::size_t begin, std::size_t end) {
    spans.push_back(Span{begin, end});
    return true;
  });
  if (spans.size() > 1) join_spans(spans);
  return spans;
}

// `text` up to `limit` with each span that begins before it masked; a span
// across `limit` ends the text.
std::string masked_text(std::string_view text, const std::vector<Span>& spans, std::size_t limit) {
  std::string out;
  out.reserve(limit);
  std::size_t copied = 0;
  for (const Span& s : spans) {
    if (s.begin >= limit) break;
    out.append(text.substr(copied, s.begin - copied));
    out.append(kMask);
    copied = s.end;
    if (copied >= limit) return out;
  }
  out.append(text.substr(copied, limit - copied));
  return out;
}

// The length of the longest end of p[0, size) that is a piece of a form,
// counted up to `limit` (at most kMinRun; the caller may know that no longer
// piece ends there).
std::size_t piece_at_end(const Needles& n, const unsigned char* p, std::size_t size, std::size_t limit = kMinRun) {
  if (size == 0) return 0;
  // The last pair follows in no form: at most the last character.
  if (size == 1 || !n.pair(p + size - 2)) return n.at_char[kLower[p[size - 1]]].empty() ? 0 : 1;
  std::size_t best = 0;
  for (const Place& place : n.at_char[kLower[p[size - 1]]]) {
    const std::string& form = n.lower[place.form];
    std::size_t k = 1;
    while (k < limit && k < size && k <= place.at &&
           kLower[p[size - 1 - k]] == static_cast<unsigned char>(form[place.at - k])) {
      ++k;
    }
    best = std::max(best, k);
    if (best >= limit) break;
  }
  return best;
}

// How many characters of p[0, size) follow `form` from character `from` on.
std::size_t follows(const std::string& form, std::size_t from, const unsigned char* p, std::size_t size) {
  std::size_t k = 0;
  while (k < size && from + k < form.size() && kLower[p[k]] == static_cast<unsigned char>(form[from + k])) ++k;
  return k;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = kLower[c];
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The ASCII character a `\u00XX` escape at `p` stands for, if it is one.
std::optional<unsigned char> escaped_char(const unsigned char* p, std::size_t avail) {
  if (avail < 6 || p[0] != '\\' || p[1] != 'u' || p[2] != '0' || p[3] != '0') return std::nullopt;
  const int hi = hex_digit(p[4]);
  const int lo = hex_digit(p[5]);
  if (hi < 0 || hi > 7 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// A piece up to this long has its pairs counted one by one on the way in.
constexpr std::size_t kSmallPiece = 64;

}  // namespace

std::string StreamScrubber::push(std::string_view piece) {
  const Needles* n = current();
  if (begun_set_ != n) {
    compact();
    begun_.clear();
    recent_.erase(0, given_);
    given_ = 0;
    tail_masked_ = false;
    begun_set_ = n;
    held_continues_ = false;
    // Pairs counted against other secrets say nothing: the next pair
    // that follows in a form is taken for a run's end.
    chain_ = kMinRun;
  }
  // Nothing new is held: the text starts right where given-out text ended.
  const bool after_release = held() == 0 || held_continues_;
  held_continues_ = false;
  if (n == nullptr) {
    compact();
    std::string out = recent_.substr(given_);
    out.append(piece);
    recent_.clear();
    given_ = 0;
    chain_ = 0;
    return out;
  }
  // The last characters given out, then what is new: a run that began in
  // them is found whole. What was given out before the last kMinRun - 1 characters is dropped
  // from the front now and then, not on every push.
  if (skip_ >= kCompactAt) compact();
  const std::size_t old_size = recent_.size() - skip_;
  recent_.append(piece);
  const std::size_t given = given_;
  const std::string_view text = std::string_view(recent_).substr(skip_);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // A run is kMinRun characters each of which follows the one before in
  // some form; count how many do up to each new character. Where no count
  // reaches kMinRun, no run ends in the new text, and the window lookup is
  // not needed. (None ends in the held text either: the push that held it
  // saw the same characters and would have masked it; after the secrets
  // changed, fewer than kMinRun characters are left.)
  std::size_t chain = chain_;
  bool hot = false;  // a run may end at a new character
  if (piece.size() > kSmallPiece) {
    // A long piece is scanned faster by the window lookup, which skips
    // ordinary text many bytes at a time; only the count at the end is kept.
    hot = true;
    chain = size > 0 && n->in_form[p[size - 1]] ? 1 : 0;
    while (chain > 0 && chain < kMinRun && chain < size && n->pair(p + size - 1 - chain)) ++chain;
  } else if (!piece.empty()) {
    // Read from the piece, the character before kept at hand: the bytes
    // just appended are not read back while the copy is in flight.
    const auto* q = reinterpret_cast<const unsigned char*>(piece.data());
    std::size_t i = 0;
    unsigned before = 0;
    if (old_size == 0) {
      chain = n->in_form[q[0]];
      before = q[0];
      i = 1;
    } else {
      before = p[old_size - 1];
    }
    for (; i < piece.size(); ++i) {
      // A pair that follows in a form holds two characters of a form.
      // Without branches: in hex text the pairs pass and fail at random.
      const unsigned c = q[i];
      const std::size_t pair = n->pair_of(before, c);
      chain = chain * pair + (pair | n->in_form[c]);
      hot |= chain >= kMinRun;
      before = c;
    }
  }
  chain = std::min(chain, kMinRun);
  chain_ = static_cast<std::uint32_t>(chain);
  const bool rest_check = after_release && !begun_.empty() && size > given;
  if (!hot && !rest_check) {
    // Nothing is masked: only what could still become a run is held.
    std::size_t keep = size;
    if (size > 0) {
      // No piece of a form longer than the count ends there, and a count
      // of two is a pair that follows in a form, so a piece of two.
      const std::size_t end_piece = chain <= 2 ? chain : piece_at_end(*n, p, size, chain);
      if (end_piece < kMinRun) keep = std::max(size - end_piece, given);
    }
    std::string out(text.data() + given, keep - given);
    if (keep > given) {
      tail_masked_ = false;
      const std::size_t drop = keep > kMinRun - 1 ? keep - (kMinRun - 1) : 0;
      skip_ += drop;
      given_ = keep - drop;
    }
    return out;
  }
  std::vector<Span> spans = masked_spans(*n, p, size);
  bool continues = false;
  if (rest_check) {
    // The rest of a run given out in released text, whatever came between.
    bool rest_found = false;
    std::erase_if(begun_, [&](const Begun& b) {
      const std::string& form = n->lower[b.index];
      const std::size_t k = follows(form, b.next, p + given, size - given);
      if (k > 0 && b.next + k == form.size() && b.length + k >= kMinRun) {
        spans.push_back(Span{given, given + k});
        rest_found = true;
        return true;
      }
      if (k == size - given) continues = true;
      return false;
    });
    if (rest_found) join_spans(spans);
  }
  // Held: the end that is a piece of a form too short to mask, after what
  // went out and what is masked.
  std::size_t keep = size;
  const std::size_t masked_end = spans.empty() ? 0 : spans.back().end;
  if (masked_end < size) {
    const std::size_t end_piece = piece_at_end(*n, p, size);
    if (end_piece < kMinRun) keep = std::max({size - end_piece, given, masked_end});
  }
  held_continues_ = continues && keep == given && keep < size;
  std::string out;
  std::size_t copied = given;
  bool last_masked = false;
  for (const Span& s : spans) {
    if (s.end <= given) continue;
    const std::size_t begin = std::max(s.begin, given);
    out.append(text.substr(copied, begin - copied));
    // A run that goes on from masked text given out is the same mask.
    if (!(s.begin < given && tail_masked_)) out.append(kMask);
    copied = s.end;
    last_masked = true;
  }
  out.append(text.substr(copied, keep - copied));
  if (keep > given) {
    tail_masked_ = last_masked && copied == keep;
    // Keep the last kMinRun - 1 characters given out.
    const std::size_t drop = keep > kMinRun - 1 ? keep - (kMinRun - 1) : 0;
    skip_ += drop;
    given_ = keep - drop;
  }
  return out;
}

void StreamScrubber::compact() {
  recent_.erase(0, skip_);
  skip_ = 0;
}

std::string StreamScrubber::release() {
  compact();
  std::string text = recent_.substr(given_);
  const bool continues = held_continues_;
  held_continues_ = false;
  const Needles* n = current();
  if (n == nullptr || begun_set_ != n) {
    // The secrets changed since the text was held: mask it as it stands.
    begun_.clear();
    recent_.clear();
    given_ = 0;
    tail_masked_ = false;
    begun_set_ = n;
    chain_ = 0;
    scrub(text);
    return text;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<Begun> now;
  bool mask = false;
  if (continues) {
    for (const Begun& b : begun_) {
      if (follows(n->lower[b.index], b.next, p, text.size()) != text.size()) continue;
      const auto length = static_cast<std::uint32_t>(b.length + text.size());
      if (length >= kMinRun) mask = true;
      now.push_back(Begun{b.index, static_cast<std::uint32_t>(b.next + text.size()), length});
    }
  }
  // All of it is given out now.
  if (recent_.size() > kMinRun - 1) recent_.erase(0, recent_.size() - (kMinRun - 1));
  given_ = recent_.size();
  // Every run the given-out text now ends, by where it would go on.
  const auto* t = reinterpret_cast<const unsigned char*>(recent_.data());
  const std::size_t size = recent_.size();
  if (size > 0) {
    for (const Place& place : n->at_char[kLower[t[size - 1]]]) {
      const std::string& form = n->lower[place.form];
      std::size_t k = 1;
      while (k < size && k <= place.at && kLower[t[size - 1 - k]] == static_cast<unsigned char>(form[place.at - k])) {
        ++k;
      }
      now.push_back(Begun{place.form, place.at + 1, static_cast<std::uint32_t>(k)});
    }
  }
  // Runs given out earlier stay: the text they are part of may go on later,
  // after other text. One length per secret and place bounds them.
  for (const Begun& b : now) {
    const std::size_t form_size = n->lower[b.index].size();
    if (b.next >= form_size || b.length + (form_size - b.next) < kMinRun) continue;
    auto same = std::find_if(begun_.begin(), begun_.end(),
                             [&](const Begun& e) { return e.index == b.index && e.next == b.next; });
    if (same == begun_.end()) begun_.push_back(b);
    else same->length = std::max(same->length, b.length);
  }
  // What follows is a new output: a run that goes on in it is masked anew,
  // with a mask of its own.
  tail_masked_ = false;
  if (mask) return std::string(kMask);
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
  auto next = build_needles(std::move(all));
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
  const std::vector<Span> spans = masked_spans(*n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (spans.empty()) return false;
  text = masked_text(text, spans, text.size());
  return true;
}

std::string scrubbed(std::string_view text) {
  std::string out(text);
  scrub(out);
  return out;
}

bool scrub_json(std::string& text) {
  const Needles* n = current();
  if (n == nullptr) return false;
  if (text.find("\\u") == std::string::npos) return scrub(text);
  // The text as the characters it stands for, and where each begins.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string chars;
  std::vector<std::size_t> starts;
  chars.reserve(text.size());
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    if (auto c = escaped_char(p + i, text.size() - i)) {
      chars.push_back(static_cast<char>(*c));
      i += 6;
    } else {
      chars.push_back(static_cast<char>(p[i]));
      ++i;
    }
  }
  starts.push_back(text.size());
  std::vector<Span> spans = masked_spans(*n, reinterpret_cast<const unsigned char*>(chars.data()), chars.size());
  if (spans.empty()) return false;
  for (Span& s : spans) s = Span{starts[s.begin], starts[s.end]};
  text = masked_text(text, spans, text.size());
  return true;
}

std::string scrubbed_json(std::string_view text) {
  std::string out(text);
  scrub_json(out);
  return out;
}

bool contains_secret(std::string_view text) {
  const Needles* n = current();
  if (n == nullptr) return false;
  bool any = false;
  find_runs(*n, reinterpret_cast<const unsigned char*>(text.data()), text.size(), [&](std::size_t, std::size_t) {
    any = true;
    return false;
  });
  return any;
}

std::string scrubbed_prefix(std::string_view text, std::size_t limit) {
  limit = std::min(limit, text.size());
  const Needles* n = current();
  if (n == nullptr) return std::string(text.substr(0, limit));
  // A run that begins before the limit ends within a form's length of it.
  const std::size_t seen = std::min(text.size(), limit + n->longest);
  const std::vector<Span> spans = masked_spans(*n, reinterpret_cast<const unsigned char*>(text.data()), seen);
  if (spans.empty() || spans.front().begin >= limit) return std::string(text.substr(0, limit));
  return masked_text(text, spans, limit);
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
