/*
 * Turns two texts into a unified diff, and reads such a diff back and applies it to a text. When
 * diffing, each distinct line becomes a number, a linear-space Myers search under a step budget
 * finds the script, and the script is cut into hunks and printed. If the caller knows the edits,
 * the search sees just a window of lines around them, and a search that would cost too much gives
 * way to a script built from the edits widened to whole lines. Patches go the other way: the
 * parser checks the header counts against the body, and the applier accepts a hunk only where its
 * old lines match exactly. Most intermediate results are views into the caller's texts, so those
 * must stay alive meanwhile.
 */
#include "platform/diff.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace platform::diff {

namespace {

using Seq = std::vector<std::uint32_t>;

// About 20 ms of search for any file, and a linear share on top.
constexpr std::uint64_t kWorkAllowance = std::uint64_t{1} << 24;
// Added for each line of both texts, so the budget grows with input size and not with its square.
constexpr std::uint64_t kWorkPerLine = 256;

// Furthest x reached on each diagonal k, where k = x - y may be negative. The offset maps the
// lowest index in use, -(max_d + 1), to slot 0, and the 2 * max_d + 3 slots leave room for the k -
// 1 and k + 1 neighbours read at the outermost diagonals.
class V {
 public:
  explicit V(std::int64_t max_d) : offset_(max_d + 1), v_(static_cast<std::size_t>(2 * max_d + 3), 0) {}
  std::int64_t& operator[](std::int64_t k) { return v_[static_cast<std::size_t>(k + offset_)]; }

 private:
  std::int64_t offset_;
  std::vector<std::int64_t> v_;
};

// One run of the search over two sequences of line numbers. It holds references, so both sequences
// must outlive it. The recursion appends to `ops` from left to right, and `exhausted`, once set,
// makes the collected script worthless.
struct Differ {
  const Seq& a;
  const Seq& b;
  std::vector<Op> ops;
  // Steps left to the search; once spent, the script is abandoned.
  std::uint64_t work_left = UINT64_MAX;
  bool exhausted = false;

  // Charges steps to the budget. Emptying `work_left` on failure makes each later charge of one or
  // more steps fail too, so the search cannot resume after running out.
  bool spend(std::uint64_t steps) {
    if (steps > work_left) {
      exhausted = true;
      work_left = 0;
      return false;
    }
    work_left -= steps;
    return true;
  }

  // Appends a run, or lengthens the last one when the new run has the same tag and starts where
  // that one ends: equal 0/0 of 3 followed by equal 3/3 of 2 becomes equal 0/0 of 5. Empty runs
  // are dropped, so callers need not test for them.
  void push(Op::Tag tag, std::size_t oi, std::size_t ni, std::size_t len) {
    if (len == 0) return;
    if (!ops.empty() && ops.back().tag == tag) {
      Op& last = ops.back();
      // An equal run consumes lines on both sides, so both positions must continue; a removal
      // needs to continue only in the old text and an insertion only in the new one.
      if (tag == Op::Tag::equal && last.old_index + last.len == oi && last.new_index + last.len == ni) {
        last.len += len;
        return;
      }
      if (tag == Op::Tag::remove && last.old_index + last.len == oi) {
        last.len += len;
        return;
      }
      if (tag == Op::Tag::insert && last.new_index + last.len == ni) {
        last.len += len;
        return;
      }
    }
    ops.push_back(Op{tag, oi, ni, len});
  }

  std::size_t prefix(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    std::size_t n = 0;
    while (a0 + n < a1 && b0 + n < b1 && a[a0 + n] == b[b0 + n]) ++n;
    // The comparison that ended the run counts as well, so even an empty match costs one step. The
    // result is ignored here: callers see a spent budget through `exhausted`.
    spend(n + 1);
    return n;
  }
  std::size_t suffix(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    std::size_t n = 0;
    while (a1 - n > a0 && b1 - n > b0 && a[a1 - n - 1] == b[b1 - n - 1]) ++n;
    spend(n + 1);
    return n;
  }

  // Searches from both corners of the box at once, one more difference per round, until the two
  // frontiers meet, and returns the start of the matching run where they do as the split point.
  // That keeps memory linear, since just the two frontiers are stored. False means that no split
  // was found, as when the budget ran out.
  bool middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, V& vf, V& vb, std::size_t& xs,
                    std::size_t& ys) {
    const std::int64_t n = static_cast<std::int64_t>(a1 - a0);
    const std::int64_t m = static_cast<std::int64_t>(b1 - b0);
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    // Seeds round 0, which reads slot 1 for k = 0 and so starts at x = 0. Other slots may hold
    // values from an earlier box, but a round reads only what this call has already written.
    vf[1] = 0;
    vb[1] = 0;
    // Forward and backward paths share the differences, so each needs about half of n + m rounds.
    // Both frontiers were sized for the whole texts, and every smaller box fits in them.
    const std::int64_t d_max = (n + m + 1) / 2 + 1;
    for (std::int64_t d = 0; d < d_max; ++d) {
      // Charged before the round: d + 1 diagonals in each of the two directions.
      if (!spend(2 * static_cast<std::uint64_t>(d) + 2)) return false;
      for (std::int64_t k = d; k >= -d; k -= 2) {
        // Reaches diagonal k either by an insertion from k + 1, which keeps x, or by a removal
        // from k - 1, which adds one to x, whichever gets further. At the two outermost diagonals
        // just one neighbour was written in the previous round.
        std::int64_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
        std::int64_t y = x - k;
        const std::int64_t x0 = x, y0 = y;
        if (x < n && y < m) {
          x += static_cast<std::int64_t>(prefix(a0 + static_cast<std::size_t>(x), a1, b0 + static_cast<std::size_t>(y), b1));
        }
        vf[k] = x;
        // With an odd delta the paths can meet only in the forward half, against the backward
        // frontier of round d - 1. Backward x counts from the end, so the two overlap once the sum
        // reaches n.
        if (odd && std::abs(k - delta) <= d - 1 && vf[k] + vb[-(k - delta)] >= n) {
          xs = a0 + static_cast<std::size_t>(x0);
          ys = b0 + static_cast<std::size_t>(y0);
          return true;
        }
      }
      for (std::int64_t k = d; k >= -d; k -= 2) {
        // Same step as above with x and y counted back from the far corner. Backward diagonal k is
        // forward diagonal delta - k, hence the negated index in the overlap test.
        std::int64_t x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
        std::int64_t y = x - k;
        if (x < n && y < m) {
          std::size_t adv = suffix(a0, a1 - static_cast<std::size_t>(x), b0, b1 - static_cast<std::size_t>(y));
          x += static_cast<std::int64_t>(adv);
          y += static_cast<std::int64_t>(adv);
        }
        vb[k] = x;
        // For [1] against [2], delta is 0. Round 0 gets nowhere; in round 1 the backward x on
        // diagonal 1 is 1 and the forward x on diagonal -1 is 0, their sum reaches n = 1, and the
        // split is old 0, new 1.
        if (!odd && std::abs(k - delta) <= d && vb[k] + vf[-(k - delta)] >= n) {
          xs = a0 + static_cast<std::size_t>(n - x);
          ys = b0 + static_cast<std::size_t>(m - y);
          return true;
        }
      }
    }
    return false;
  }

  // Strips the common ends, emits what is trivial and splits the rest at the middle snake. The
  // order of the pushes matters: prefix, left half, right half, suffix, so that `ops` stays sorted
  // and neighbouring runs can join.
  void conquer(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, V& vf, V& vb) {
    if (exhausted) return;
    std::size_t p = prefix(a0, a1, b0, b1);
    push(Op::Tag::equal, a0, b0, p);
    a0 += p;
    b0 += p;
    std::size_t s = suffix(a0, a1, b0, b1);
    a1 -= s;
    b1 -= s;
    if (a0 == a1) {
      push(Op::Tag::insert, a0, b0, b1 - b0);
    } else if (b0 == b1) {
      push(Op::Tag::remove, a0, b0, a1 - a0);
    } else {
      std::size_t xs = 0, ys = 0;
      if (middle_snake(a0, a1, b0, b1, vf, vb, xs, ys)) {
        conquer(a0, xs, b0, ys, vf, vb);
        conquer(xs, a1, ys, b1, vf, vb);
      } else {
        // Without a split the box is written as replaced outright. The insertion sits at a1
        // because the removal has consumed the old lines by then. After a spent budget this output
        // is thrown away with the rest.
        push(Op::Tag::remove, a0, b0, a1 - a0);
        push(Op::Tag::insert, a1, b0, b1 - b0);
      }
    }
    if (exhausted) return;
    // a1 and b1 were moved back by s above, so they now point at the start of the common suffix.
    push(Op::Tag::equal, a1, b1, s);
  }
};

// Formats a 0-based start as a 1-based hunk range. Start 4 with length 3 gives "5,3" and with
// length 1 just "5". An empty range names the line before it, so start 4 with length 0 gives
// "4,0", and at the top of the file "0,0".
std::string range_text(std::size_t start, std::size_t len) {
  std::size_t beginning = start + 1;
  if (len == 1) return std::to_string(beginning);
  if (len == 0) beginning -= 1;
  return std::to_string(beginning) + "," + std::to_string(len);
}

}  // namespace

// Exact script within `work_limit` steps, or nothing if they run out; a partial script is not
// returned.
std::optional<std::vector<Op>> myers_within(const Seq& a, const Seq& b, std::uint64_t work_limit) {
  Differ d{a, b, {}};
  d.work_left = work_limit;
  std::int64_t max_d = static_cast<std::int64_t>((a.size() + b.size() + 1) / 2 + 1);
  V vf(max_d), vb(max_d);
  d.conquer(0, a.size(), 0, b.size(), vf, vb);
  if (d.exhausted) return std::nullopt;
  // Between two equal runs, removed and inserted lines are each contiguous:
  // write every change block as its removals followed by its insertions.
  std::vector<Op> out;
  out.reserve(d.ops.size());
  for (std::size_t i = 0; i < d.ops.size();) {
    if (d.ops[i].tag == Op::Tag::equal) {
      out.push_back(d.ops[i++]);
      continue;
    }
    // The first op of a block has the block's start on both sides, whichever tag it bears. For [1]
    // against [2] the search emits the insertion first; here that becomes remove at 0/0 followed
    // by insert at 1/0.
    std::size_t oi = d.ops[i].old_index, ni = d.ops[i].new_index, removed = 0, inserted = 0;
    for (; i < d.ops.size() && d.ops[i].tag != Op::Tag::equal; ++i) {
      (d.ops[i].tag == Op::Tag::remove ? removed : inserted) += d.ops[i].len;
    }
    if (removed) out.push_back(Op{Op::Tag::remove, oi, ni, removed});
    if (inserted) out.push_back(Op{Op::Tag::insert, oi + removed, ni, inserted});
  }
  return out;
}

// A budget of UINT64_MAX steps cannot be used up in practice, so the optional holds a script and
// is dereferenced without a test.
std::vector<Op> myers(const Seq& a, const Seq& b) { return *myers_within(a, b, UINT64_MAX); }

// For 1000 old and 1000 new lines: 16,777,216 + 256 * 2000 = 17,289,216 steps.
std::uint64_t default_work_limit(std::size_t old_lines, std::size_t new_lines) {
  return kWorkAllowance + kWorkPerLine * (static_cast<std::uint64_t>(old_lines) + new_lines);
}

// Each piece keeps its line feed, so joining the pieces gives back the text, and a last line
// without one differs from the same line with one. "a\nb" yields "a\n" and "b"; "a\n" yields one
// piece and an empty text none. The pieces are views into `text`.
std::vector<std::string_view> split_keep_newlines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j + 1 - i));
    i = j + 1;
  }
  return out;
}

// Cuts a script into hunks with up to n equal lines around the changes. Equal runs at the two ends
// of the script are trimmed first, to their last and first n lines.
std::vector<std::vector<Op>> group_hunks(std::vector<Op> ops, std::size_t n) {
  std::vector<std::vector<Op>> out;
  if (ops.empty()) return out;
  if (ops.front().tag == Op::Tag::equal) {
    Op& f = ops.front();
    std::size_t off = f.len > n ? f.len - n : 0;
    f.old_index += off;
    f.new_index += off;
    f.len -= off;
  }
  if (ops.back().tag == Op::Tag::equal) {
    Op& l = ops.back();
    l.len -= l.len > n ? l.len - n : 0;
  }
  std::vector<Op> pending;
  for (const Op& op : ops) {
    if (op.tag == Op::Tag::equal && op.len > n * 2) {
      pending.push_back(Op{Op::Tag::equal, op.old_index, op.new_index, n});
      out.push_back(std::move(pending));
      std::size_t off = op.len - n;
      pending = {Op{Op::Tag::equal, op.old_index + off, op.new_index + off, op.len - off}};
      continue;
    }
    pending.push_back(op);
  }
  // What remains may be a lone equal run, as for identical texts; it holds no change and makes no
  // hunk.
  if (!(pending.empty() || (pending.size() == 1 && pending.front().tag == Op::Tag::equal))) {
    out.push_back(std::move(pending));
  }
  return out;
}

namespace {

// Offsets where each line starts.
std::vector<std::size_t> line_starts(const std::vector<std::string_view>& lines) {
  std::vector<std::size_t> out;
  out.reserve(lines.size());
  std::size_t at = 0;
  for (auto l : lines) {
    out.push_back(at);
    at += l.size();
  }
  return out;
}

// Index of the line that starts at `offset`, or the line count at the end.
std::size_t line_index(const std::vector<std::size_t>& starts, std::size_t offset) {
  return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), offset) - starts.begin());
}

// A changed block as half-open byte ranges, one in each text.
struct Region {
  std::size_t old_begin, old_end, new_begin, new_end;  // bytes, on line boundaries of both texts
};

bool at_line_end(std::string_view text, std::size_t at) { return at == 0 || at == text.size() || text[at - 1] == '\n'; }

// The edits widened to whole lines, touching ones joined. Outside the
// regions the texts are equal, so a region's ends move by the same number
// of bytes in both texts.
std::vector<Region> line_regions(std::string_view old_text, std::string_view new_text, std::span<const Edit> edits) {
  std::vector<Region> out;
  std::size_t i = 0;
  while (i < edits.size()) {
    const Edit& e = edits[i++];
    // Searching from old_pos - 1 lets a line feed directly before the edit count, so an edit at a
    // line start is not widened backwards. Position 0 is handled apart because the subtraction
    // would wrap.
    std::size_t line_start = e.old_pos == 0 ? std::string_view::npos : old_text.rfind('\n', e.old_pos - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::size_t back = e.old_pos - line_start;
    Region r{e.old_pos - back, e.old_pos + e.old_len, e.new_pos - back, e.new_pos + e.new_len};
    // Two edits on one line, or on adjoining lines, must share a region; otherwise the same line
    // would be emitted twice. The earlier region is taken back and its start kept.
    if (!out.empty() && r.old_begin <= out.back().old_end) {
      r.old_begin = out.back().old_begin;
      r.new_begin = out.back().new_begin;
      out.pop_back();
    }
    // Grows the end until it is a line boundary in both texts. For "ab\n" becoming "aXb\n" the
    // ends start at 1 and 2; the next line feed in the old text moves both by 2, to 3 and 4.
    while (!(at_line_end(old_text, r.old_end) && at_line_end(new_text, r.new_end))) {
      std::size_t nl = old_text.find('\n', r.old_end);
      std::size_t stop = nl == std::string_view::npos ? old_text.size() : nl + 1;
      if (stop == r.old_end) {  // edits that do not fit the texts: end the block with both texts
        r.new_end = new_text.size();
        break;
      }
      // The next edit begins before that line ends, so the bytes up to it are not all equal in
      // both texts. Jump to the end of that edit and look for a boundary again from there.
      if (i < edits.size() && edits[i].old_pos < stop) {
        r.old_end = edits[i].old_pos + edits[i].old_len;
        r.new_end = edits[i].new_pos + edits[i].new_len;
        ++i;
        continue;
      }
      r.new_end += stop - r.old_end;
      r.old_end = stop;
    }
    out.push_back(r);
  }
  return out;
}

// The script of whole-region blocks: equal lines between regions, and in
// each region (less its common leading and trailing lines) the removed
// lines followed by the inserted ones.
std::vector<Op> region_script(std::string_view old_text, std::string_view new_text,
                              const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines, std::span<const Edit> edits) {
  const Edit whole{0, old_text.size(), 0, new_text.size()};
  // With no edits given, the whole text counts as one. The span points at the local `whole`, which
  // lives until the function returns.
  if (edits.empty()) edits = std::span<const Edit>(&whole, 1);
  const auto old_starts = line_starts(old_lines);
  const auto new_starts = line_starts(new_lines);
  std::vector<Op> ops;
  std::size_t oi = 0, ni = 0;
  // Emits at the cursors oi and ni and moves them on: a removal advances just the old one, an
  // insertion just the new one.
  auto push = [&](Op::Tag tag, std::size_t len) {
    if (len == 0) return;
    ops.push_back(Op{tag, oi, ni, len});
    if (tag != Op::Tag::insert) oi += len;
    if (tag != Op::Tag::remove) ni += len;
  };
  for (const Region& r : line_regions(old_text, new_text, edits)) {
    std::size_t o0 = line_index(old_starts, r.old_begin), o1 = line_index(old_starts, r.old_end);
    std::size_t n0 = line_index(new_starts, r.new_begin), n1 = line_index(new_starts, r.new_end);
    while (o0 < o1 && n0 < n1 && old_lines[o0] == new_lines[n0]) ++o0, ++n0;
    while (o0 < o1 && n0 < n1 && old_lines[o1 - 1] == new_lines[n1 - 1]) --o1, --n1;
    // Covers the lines since the previous region plus this region's common leading lines. Common
    // trailing lines are left to the next equal run, or to the final one after the loop.
    push(Op::Tag::equal, o0 - oi);
    push(Op::Tag::remove, o1 - o0);
    push(Op::Tag::insert, n1 - n0);
  }
  push(Op::Tag::equal, old_lines.size() - oi);
  return ops;
}

// The search's cost for known edits, roughly: the lines from the first edit
// to the last times the lines the edits touch (which bound the differences).
std::uint64_t search_cost(std::string_view old_text, std::string_view new_text, std::span<const Edit> edits) {
  // A range without a line feed still touches one line, hence the added one.
  auto lines_in = [](std::string_view text, std::size_t from, std::size_t to) -> std::uint64_t {
    return static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                                                 text.begin() + static_cast<std::ptrdiff_t>(to), '\n')) + 1;
  };
  std::uint64_t touched = 0;
  for (const Edit& e : edits) {
    touched += lines_in(old_text, e.old_pos, e.old_pos + e.old_len) + lines_in(new_text, e.new_pos, e.new_pos + e.new_len);
  }
  // Needs at least one edit, in text order; the caller handles the empty list before calling.
  const Edit& first = edits.front();
  const Edit& last = edits.back();
  const std::uint64_t span = lines_in(old_text, first.old_pos, last.old_pos + last.old_len) +
                             lines_in(new_text, first.new_pos, last.new_pos + last.new_len);
  // Two one-line edits 1000 lines apart touch 4 lines, old and new together, and span 1001 lines
  // on each side: 2002 * 4 = 8008.
  return span * touched;
}

}  // namespace

// Adds an edit, joining it to the last one when fewer than two line feeds lie between them, that
// is, when no whole unchanged line separates them. Edits must come in ascending order without
// overlap, because the gap's length is found by subtraction.
void append_edit(std::vector<Edit>& edits, std::string_view old_text, const Edit& edit) {
  if (!edits.empty()) {
    Edit& last = edits.back();
    const std::size_t gap_begin = last.old_pos + last.old_len;
    const std::string_view gap = old_text.substr(gap_begin, edit.old_pos - gap_begin);
    const std::size_t nl = gap.find('\n');
    if (nl == std::string_view::npos || gap.find('\n', nl + 1) == std::string_view::npos) {
      // The joined edit also covers the gap. Old bytes 10 to 12 joined with 20 to 21 become one
      // edit at 10 of length 21 - 10 = 11.
      last.old_len = edit.old_pos + edit.old_len - last.old_pos;
      last.new_len = edit.new_pos + edit.new_len - last.new_pos;
      return;
    }
  }
  edits.push_back(edit);
}

namespace {

// Serves both the hunk grouping and the window cut in unified_diff. The window must hold at least
// as many context lines as a hunk shows, or hunks would differ from those of the whole texts.
constexpr std::size_t kContextLines = 3;

// Lines of `text` as split_keep_newlines counts them, without splitting.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;  // an empty view may hold no pointer, which memchr must not get
  std::size_t n = 0;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++n;
  }
  // A last line without a line feed counts too: "a\nb" and "a\nb\n" both have 2 lines.
  return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The diff of `old_text` and `new_text` (whole lines of two larger texts
// when `line_offset`, the lines before them, is not 0) after the header.
void write_hunks(std::string& out, std::string_view old_text, std::string_view new_text, std::span<const Edit> edits,
                 std::size_t limit, std::uint64_t work_limit, std::size_t line_offset) {
  auto old_lines = split_keep_newlines(old_text);
  auto new_lines = split_keep_newlines(new_text);
  std::optional<std::vector<Op>> ops;
  // With known edits the cost is estimated first, so a hopeless search is not even begun. Without
  // edits there is nothing to estimate from, and the budget alone stops the search.
  if (edits.empty() || search_cost(old_text, new_text, edits) <= work_limit) {
    // One table for both sides, so equal lines get equal numbers and the search compares integers
    // instead of strings. Numbers follow first appearance: "a", "b", "a" becomes 0, 1, 0.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    auto intern = [&](const std::vector<std::string_view>& lines) {
      Seq s;
      s.reserve(lines.size());
      for (auto l : lines) s.push_back(ids.try_emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
      return s;
    };
    Seq a = intern(old_lines);
    Seq b = intern(new_lines);
    ops = myers_within(a, b, work_limit);
  }
  // Reached with no script when the search was skipped or ran out of steps. The result is still a
  // correct diff, though perhaps a longer one.
  if (!ops) ops = region_script(old_text, new_text, old_lines, new_lines, edits);
  auto hunks = group_hunks(std::move(*ops), kContextLines);
  for (const auto& hunk : hunks) {
    std::size_t os = hunk.front().old_index, ns = hunk.front().new_index;
    const Op& last = hunk.back();
    // A final insertion consumes no old lines, so its old_index is already the end; a final
    // removal likewise on the new side.
    std::size_t oe = last.tag == Op::Tag::insert ? last.old_index : last.old_index + last.len;
    std::size_t ne = last.tag == Op::Tag::remove ? last.new_index : last.new_index + last.len;
    // The same offset serves both sides because the lines before the window are equal in both
    // texts.
    std::string text = "@@ -" + range_text(line_offset + os, oe - os) + " +" + range_text(line_offset + ns, ne - ns) +
                       " @@\n";
    // A hunk that cannot fit is not written out in full.
    const std::size_t room = limit > out.size() ? limit - out.size() : 0;
    auto emit = [&](char tag, std::string_view line) {
      text += tag;
      text += line;
      // The line is ended here so that the marker stands on a line of its own, which is where
      // parse_patch looks for it.
      if (line.empty() || line.back() != '\n') text += "\n\\ No newline at end of file\n";
    };
    for (const Op& op : hunk) {
      for (std::size_t i = 0; i < op.len && text.size() <= room; ++i) {
        switch (op.tag) {
          case Op::Tag::equal: emit(' ', old_lines[op.old_index + i]); break;
          case Op::Tag::remove: emit('-', old_lines[op.old_index + i]); break;
          case Op::Tag::insert: emit('+', new_lines[op.new_index + i]); break;
        }
      }
    }
    // The hunk is dropped whole, so the output does not break off inside one, and later hunks are
    // not tried. The limit counts the file header but not the marker.
    if (text.size() > room) {
      out += kTruncatedMarker;
      break;
    }
    out += text;
  }
}

// Unlike at_line_end, the end of a text whose last line has no line feed does not qualify.
bool at_line_start(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; }

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                         const DiffOptions& options) {
  // Written even when the texts are equal, in which case these two lines are the whole result.
  std::string out = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  const auto& edits = options.edits;
  // The shortcut relies on the edits' positions, so they must fit the texts: equal lengths before
  // the first edit, ends inside both texts, and equal lengths after the last. Otherwise the whole
  // texts go to the search.
  const bool windowed = !edits.empty() && edits.front().old_pos == edits.front().new_pos &&
                        edits.back().old_pos + edits.back().old_len <= old_text.size() &&
                        edits.back().new_pos + edits.back().new_len <= new_text.size() &&
                        old_text.size() - (edits.back().old_pos + edits.back().old_len) ==
                            new_text.size() - (edits.back().new_pos + edits.back().new_len);
  if (!windowed) {
    const std::uint64_t work_limit = options.work_limit
                                         ? *options.work_limit
                                         : default_work_limit(count_lines(old_text), count_lines(new_text));
    write_hunks(out, old_text, new_text, edits, options.limit, work_limit, 0);
    return out;
  }
  // Known edits: before the first one and after the last one the texts are
  // equal. The exact diff's first step strips the lines the two texts share
  // at their start and at their end; found here by comparing bytes outward
  // from the edits, they are not split, hashed or compared as lines, so a
  // one-line edit of a large file costs little more than the count of its
  // lines. Only the differing middle, with the context around it, goes to
  // the search.
  const std::size_t shorter = std::min(old_text.size(), new_text.size());
  std::size_t same = edits.front().old_pos;
  while (same < shorter && old_text[same] == new_text[same]) ++same;
  // The shared leading lines end after the last line feed both share.
  const std::size_t nl_before = same == 0 ? std::string_view::npos : old_text.rfind('\n', same - 1);
  const std::size_t prefix_end = nl_before == std::string_view::npos ? 0 : nl_before + 1;
  // Capped so that prefix and tail do not overlap in the shorter text. Take "x\nx\n" losing its
  // first line: the prefix grows to 2 bytes, all of the new text, so the 2 equal bytes after the
  // edit must count as 0 here.
  std::size_t tail = std::min(old_text.size() - (edits.back().old_pos + edits.back().old_len), shorter - prefix_end);
  while (tail < shorter - prefix_end && old_text[old_text.size() - 1 - tail] == new_text[new_text.size() - 1 - tail]) {
    ++tail;
  }
  // The shared trailing lines start at a line start of both texts.
  std::size_t old_end = old_text.size() - tail;
  std::size_t new_end = new_text.size() - tail;
  // The tail may begin inside a line in either text. Both ends then move past the next line feed,
  // by the same number of bytes, since the tails are equal.
  if (!(at_line_start(old_text, old_end) && at_line_start(new_text, new_end))) {
    const std::size_t nl = old_text.find('\n', old_end);
    const std::size_t stop = nl == std::string_view::npos ? old_text.size() : nl + 1;
    new_end += stop - old_end;
    old_end = stop;
  }
  std::size_t begin = prefix_end;
  for (std::size_t k = 0; k < kContextLines && begin > 0; ++k) {
    // Steps onto the line feed that ends the previous line; the loop below then walks back to that
    // line's start.
    --begin;
    while (!at_line_start(old_text, begin)) --begin;
  }
  for (std::size_t k = 0; k < kContextLines && old_end < old_text.size(); ++k) {
    const std::size_t nl = old_text.find('\n', old_end);
    const std::size_t stop = nl == std::string_view::npos ? old_text.size() : nl + 1;
    new_end += stop - old_end;
    old_end = stop;
  }
  // An edit outside (one that put back what it took) leaves the whole texts
  // to the general path.
  if (edits.front().old_pos < begin || edits.back().old_pos + edits.back().old_len > old_end ||
      edits.back().new_pos + edits.back().new_len > new_end) {
    const std::uint64_t work_limit = options.work_limit
                                         ? *options.work_limit
                                         : default_work_limit(count_lines(old_text), count_lines(new_text));
    write_hunks(out, old_text, new_text, edits, options.limit, work_limit, 0);
    return out;
  }
  // `begin` is valid for both texts because all bytes before it are equal.
  const std::string_view old_window = old_text.substr(begin, old_end - begin);
  const std::string_view new_window = new_text.substr(begin, new_end - begin);
  // A copy, as the caller's edits are const and the window needs positions relative to its own
  // start.
  std::vector<Edit> shifted(edits.begin(), edits.end());
  for (Edit& e : shifted) {
    e.old_pos -= begin;
    e.new_pos -= begin;
  }
  std::uint64_t work_limit = 0;
  if (options.work_limit) {
    work_limit = *options.work_limit;
  } else {
    const std::size_t old_lines = count_lines(old_text);
    // The budget is that of the whole texts, so the window does not change when the search gives
    // up. Lines outside it are equal in number on both sides: 10,000 old lines with windows of 7
    // and 8 lines mean 10,001 new ones, without counting the new text.
    work_limit = default_work_limit(old_lines, old_lines - count_lines(old_window) + count_lines(new_window));
  }
  write_hunks(out, old_window, new_window, shifted, options.limit, work_limit, count_lines(old_text.substr(0, begin)));
  return out;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                         std::size_t limit) {
  // No edits are passed on, so this form compares the whole texts.
  DiffOptions options;
  options.limit = limit;
  return unified_diff(old_text, new_text, path, options);
}

// Reading and applying one-file unified diffs.

std::vector<std::string_view> Hunk::preimage() const {
  // The views point into this hunk's own lines and are valid only while those stay unchanged.
  std::vector<std::string_view> out;
  for (const auto& l : lines)
    if (l.kind != PatchLine::Kind::insert) out.push_back(l.text);
  return out;
}

std::vector<std::string_view> Hunk::postimage() const {
  std::vector<std::string_view> out;
  for (const auto& l : lines)
    if (l.kind != PatchLine::Kind::remove) out.push_back(l.text);
  return out;
}

std::string PatchError::message() const {
  if (offset) return "error parsing patch at byte " + std::to_string(*offset) + ": " + reason;
  return "error parsing patch: " + reason;
}

namespace {

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

// The returned value converts to std::expected of any value type, so all the parsing functions can
// share it.
std::unexpected<PatchError> patch_error(std::optional<std::size_t> offset, std::string reason) {
  return std::unexpected(PatchError{offset, std::move(reason)});
}

// The cast keeps bytes from 0x80 up, as in UTF-8 names, from being negative where char is signed
// and so passing for control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A file name after "--- " or "+++ ": plain up to a tab (a time stamp may
// follow), or quoted with C escapes. `at` is the offset of `rest`.
std::expected<std::string, PatchError> parse_file_name(std::string_view rest, std::size_t at) {
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  if (rest.empty()) return patch_error(at, "unable to parse filename");
  std::string name;
  if (rest.front() != '"') {
    std::string_view plain = rest.substr(0, rest.find('\t'));
    if (plain.empty()) return patch_error(at, "unable to parse filename");
    for (std::size_t i = 0; i < plain.size(); ++i)
      if (is_control(plain[i])) return patch_error(at + i, "invalid char in unquoted filename");
    return std::string(plain);
  }
  std::size_t i = 1;
  for (;;) {
    if (i >= rest.size()) return patch_error(at + i, "filename unterminated");
    const char c = rest[i];
    if (c == '"') {
      ++i;
      break;
    }
    if (is_control(c)) return patch_error(at + i, "invalid unescaped character");
    if (c != '\\') {
      name += c;
      ++i;
      continue;
    }
    if (i + 1 >= rest.size()) return patch_error(at + i, "expected escaped character");
    const char e = rest[i + 1];
    switch (e) {
      case '\\': name += '\\'; break;
      case '"': name += '"'; break;
      case 'a': name += '\a'; break;
      case 'b': name += '\b'; break;
      case 'f': name += '\f'; break;
      case 'n': name += '\n'; break;
      case 'r': name += '\r'; break;
      case 't': name += '\t'; break;
      case 'v': name += '\v'; break;
      default: {
        // Three octal digits: one byte (git writes non-ASCII names so).
        auto octal = [](char d) { return d >= '0' && d <= '7'; };
        // The first digit may be at most 3, as \377 is 255, the largest byte. The name bytes
        // \303\251 give 195 and 169, which is é in UTF-8.
        if (i + 3 >= rest.size() || !octal(e) || !octal(rest[i + 2]) || !octal(rest[i + 3]) || e > '3')
          return patch_error(at + i, "invalid escaped character");
        name += static_cast<char>((e - '0') * 64 + (rest[i + 2] - '0') * 8 + (rest[i + 3] - '0'));
        // Together with the 2 added after the switch this skips all four characters of the escape.
        i += 2;
      }
    }
    i += 2;
  }
  if (i < rest.size() && rest[i] != '\t') return patch_error(at + i, "unable to parse filename");
  return name;
}

// "-start[,len]" or "+start[,len]" (len 1 when left out).
bool parse_range(std::string_view token, char sign, std::uint64_t& start, std::uint64_t& len) {
  if (token.size() < 2 || token.front() != sign) return false;
  token.remove_prefix(1);
  // Checking the digits first rejects empty fields and signs; a number too large for 64 bits is
  // reported by from_chars and fails as well.
  auto number = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
  };
  const std::size_t comma = token.find(',');
  if (comma == std::string_view::npos) {
    // "-3" means start 3 and length 1, "-3,7" start 3 and length 7.
    len = 1;
    return number(token, start);
  }
  return number(token.substr(0, comma), start) && number(token.substr(comma + 1), len);
}

// "@@ -a[,b] +c[,d] @@" with an optional section text after a space.
std::expected<Hunk, PatchError> parse_hunk_header(std::string_view line, std::size_t at) {
  if (!line.starts_with("@@ ")) return patch_error(at, "unable to parse hunk header");
  const std::size_t close = line.find(" @@", 2);
  if (close == std::string_view::npos) return patch_error(at, "hunk header unterminated");
  std::string_view after = line.substr(close + 3);
  if (after.ends_with('\r')) after.remove_suffix(1);
  if (!after.empty() && after.front() != ' ') return patch_error(at, "unable to parse hunk header");
  const std::string_view ranges = line.substr(3, close - 3);
  const std::size_t space = ranges.find(' ');
  // Demands exactly one space between the two ranges. In "@@ -3,2 +3,4 @@" the ranges are "-3,2
  // +3,4", the space is at 4, and the plus sign right after it at byte 4 + space of the line.
  if (space == std::string_view::npos || space + 1 >= ranges.size() ||
      ranges.find(' ', space + 1) != std::string_view::npos || !ranges.starts_with('-') || ranges[space + 1] != '+')
    return patch_error(at, "unable to parse hunk header");
  Hunk h;
  if (!parse_range(ranges.substr(0, space), '-', h.old_start, h.old_len)) return patch_error(at + 3, "can't parse range");
  if (!parse_range(ranges.substr(space + 1), '+', h.new_start, h.new_len))
    return patch_error(at + 4 + space, "can't parse range");
  return h;
}

// Header numbers can be anything up to 64 bits; a wrapped sum would let an overlapping hunk pass
// the order check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

std::expected<Patch, PatchError> parse_patch(std::string_view text) {
  Patch patch;
  std::size_t pos = 0;
  // The line at `pos` without its line feed; `pos` moves past it.
  std::size_t line_at = 0;
  // `line_at` keeps the start of the line just read for error offsets. A missing final line feed
  // is accepted only for the no-newline marker.
  auto next_line = [&](bool newline_optional = false) -> std::expected<std::string_view, PatchError> {
    line_at = pos;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (!newline_optional) return patch_error(pos, "missing newline");
      pos = text.size();
      return text.substr(line_at);
    }
    pos = nl + 1;
    return text.substr(line_at, nl - line_at);
  };
  auto peek = [&]() -> std::string_view {
    const std::size_t nl = text.find('\n', pos);
    return text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  };

  // Header: the two file names, in either order, each at most once.
  while (pos < text.size()) {
    // Looks before reading, so that the first line that is not a file name stays for the hunk
    // loop. Either name, or both, may be absent.
    const std::string_view ahead = peek();
    const bool old_line = ahead.starts_with("--- ");
    if (!old_line && !ahead.starts_with("+++ ")) break;
    auto line = next_line();
    if (!line) return std::unexpected(line.error());
    std::optional<std::string>& slot = old_line ? patch.old_name : patch.new_name;
    if (slot) return patch_error(line_at, old_line ? "multiple '---' lines" : "multiple '+++' lines");
    auto name = parse_file_name(line->substr(4), line_at + 4);
    if (!name) return std::unexpected(name.error());
    slot = std::move(*name);
  }

  // Hunks. A line marked "no newline" ends its side of the file: nothing of
  // that side may follow it.
  bool old_closed = false, new_closed = false;
  while (pos < text.size()) {
    // Blank lines after the last hunk (as editors and shells leave them) end it.
    if (text.find_first_not_of("\r\n", pos) == std::string_view::npos) break;
    auto header_line = next_line();
    if (!header_line) return std::unexpected(header_line.error());
    const std::size_t header_at = line_at;
    auto hunk = parse_hunk_header(*header_line, header_at);
    if (!hunk) return std::unexpected(hunk.error());
    if (!patch.hunks.empty()) {
      const Hunk& prev = patch.hunks.back();
      // After a hunk "-3,2" the next must start at 5 or later; after "-3,0", which covers no old
      // lines, at 4 or later.
      if (hunk->old_start < saturating_add(prev.old_start, std::max<std::uint64_t>(prev.old_len, 1)))
        return patch_error(header_at, "hunks not in order or overlap");
    }
    // The header's counts alone decide where the body ends. A body line "--- x" is therefore the
    // removal of "-- x" and not a new file header.
    std::uint64_t old_left = hunk->old_len, new_left = hunk->new_len;
    while (old_left > 0 || new_left > 0) {
      if (pos >= text.size()) return patch_error(std::nullopt, "unexpected EOF");
      auto line = next_line();
      if (!line) return std::unexpected(line.error());
      // An empty line has no tag and ends in the last error branch; a blank context line must
      // carry its leading space.
      const char tag = line->empty() ? '\0' : line->front();
      PatchLine::Kind kind;
      if (tag == ' ') {
        if (old_left == 0 || new_left == 0) return patch_error(line_at, "hunk header does not match hunk");
        kind = PatchLine::Kind::context;
      } else if (tag == '-') {
        if (old_left == 0) return patch_error(line_at, "expected no more deleted lines");
        kind = PatchLine::Kind::remove;
      } else if (tag == '+') {
        if (new_left == 0) return patch_error(line_at, "expected no more inserted lines");
        kind = PatchLine::Kind::insert;
      } else if (*line == kNoNewlineMarker) {
        // A marker that follows a body line is consumed with that line below, so one seen here
        // comes first in the hunk or directly after another marker.
        return patch_error(line_at, "unexpected 'No newline at end of file' line");
      } else if (line->starts_with("@@")) {
        return patch_error(line_at, "hunk header does not match hunk");
      } else {
        return patch_error(line_at, "unexpected line in hunk body");
      }
      const bool on_old = kind != PatchLine::Kind::insert, on_new = kind != PatchLine::Kind::remove;
      // The flags outlive the hunk. After a marked removal an insertion may still follow, since
      // only the old side is closed; a marked context line closes both.
      if ((on_old && old_closed) || (on_new && new_closed)) return patch_error(line_at, "expected end of hunk");
      if (on_old) --old_left;
      if (on_new) --new_left;
      // The line feed is put back unless the marker follows, so the text has the same form as a
      // piece from split_keep_newlines and can be compared with it byte for byte.
      std::string body(line->substr(1));
      if (pos < text.size() && peek() == kNoNewlineMarker) {
        (void)next_line(true);
        old_closed = old_closed || on_old;
        new_closed = new_closed || on_new;
      } else {
        body += '\n';
      }
      hunk->lines.push_back(PatchLine{kind, std::move(body)});
    }
    // The counts are used up, so a further body line means that the header understates the hunk.
    // It is reported here, before the loop would try it as a hunk header.
    if (pos < text.size()) {
      const std::string_view ahead = peek();
      if (ahead.starts_with(' ') || ahead.starts_with('-') || ahead.starts_with('+'))
        return patch_error(pos, "expected end of hunk");
      if (ahead == kNoNewlineMarker) return patch_error(pos, "unexpected 'No newline at end of file' line");
    }
    patch.hunks.push_back(std::move(*hunk));
  }
  return patch;
}

// Returns the patched text, or the index of the first hunk that does not match. Hunks are tried
// only at their stated old position; the new-side numbers and the file names are not consulted.
std::expected<std::string, std::size_t> apply_exact(std::string_view text, const Patch& patch) {
  const auto lines = split_keep_newlines(text);
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;  // first line not yet copied
  for (std::size_t k = 0; k < patch.hunks.size(); ++k) {
    const Hunk& h = patch.hunks[k];
    const auto pre = h.preimage();
    // Where the preimage starts, 0-based; an empty one goes after line old_start.
    if (!pre.empty() && h.old_start == 0) return std::unexpected(k);
    const std::uint64_t at = pre.empty() ? h.old_start : h.old_start - 1;
    // The order of the tests matters: `at` must be known not to exceed the line count before it is
    // subtracted from it. The first test refuses a hunk that reaches back into lines already
    // copied.
    if (at < next || at > lines.size() || pre.size() > lines.size() - at) return std::unexpected(k);
    for (std::size_t j = 0; j < pre.size(); ++j)
      if (lines[at + j] != pre[j]) return std::unexpected(k);
    // Copies the untouched lines before the hunk and leaves `next` equal to `at`, so adding the
    // preimage's length below skips exactly the lines replaced.
    for (; next < at; ++next) out += lines[next];
    for (const auto& l : h.lines)
      if (l.kind != PatchLine::Kind::remove) out += l.text;
    next += pre.size();
  }
  for (; next < lines.size(); ++next) out += lines[next];
  return out;
}

}  // namespace platform::diff
