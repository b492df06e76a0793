/*
 * Turns two texts into a unified diff. unified_diff splits both into lines, gives equal lines
 * equal numbers so that the comparison works on integers, and passes the sequences to myers, whose
 * operations group_hunks cuts into printable hunks. Inside myers one Differ splits the problem
 * recursively and collects operations from left to right, with two V arrays shared by the whole
 * recursion. Lines are views into the input texts, which must outlive them.
 */
#include "tw_dev_mcp/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tw_dev_mcp::diff {

namespace {

using Seq = std::vector<std::uint32_t>;

// The furthest x reached on each diagonal k = x - y, where k may be negative. Indices run from
// -(max_d + 1) to max_d + 1, so reading the neighbours of the outermost diagonal stays in bounds:
// max_d 2 gives offset 3 and 7 slots, k from -3 to 3.
class V {
 public:
  explicit V(std::int64_t max_d) : offset_(max_d + 1), v_(static_cast<std::size_t>(2 * max_d + 3), 0) {}
  std::int64_t& operator[](std::int64_t k) { return v_[static_cast<std::size_t>(k + offset_)]; }

 private:
  std::int64_t offset_;
  std::vector<std::int64_t> v_;
};

struct Differ {
  const Seq& a;
  const Seq& b;
  std::vector<Op> ops;

  // Appends an operation, or extends the last one when it has the same tag and the new run starts
  // where that one ends. Equal runs must continue on both sides; removals need only the old side,
  // insertions only the new. Zero lengths are dropped, so callers need not test for empty runs.
  void push(Op::Tag tag, std::size_t oi, std::size_t ni, std::size_t len) {
    if (len == 0) return;
    if (!ops.empty() && ops.back().tag == tag) {
      Op& last = ops.back();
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

  std::size_t prefix(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) const {
    std::size_t n = 0;
    while (a0 + n < a1 && b0 + n < b1 && a[a0 + n] == b[b0 + n]) ++n;
    return n;
  }
  std::size_t suffix(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) const {
    std::size_t n = 0;
    while (a1 - n > a0 && b1 - n > b0 && a[a1 - n - 1] == b[b1 - n - 1]) ++n;
    return n;
  }

  // Searches from both corners at once, one more edit per round, until the two paths overlap on a
  // diagonal. The result (xs, ys) is where the matching run at the meeting point begins, so the
  // second conquer call consumes that run as its prefix. Values left in vf and vb by earlier calls
  // do no harm: each round reads only what the previous round of this call wrote, starting from
  // the two seeds at index 1.
  bool middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, V& vf, V& vb, std::size_t& xs,
                    std::size_t& ys) const {
    const std::int64_t n = static_cast<std::int64_t>(a1 - a0);
    const std::int64_t m = static_cast<std::int64_t>(b1 - b0);
    const std::int64_t delta = n - m;
    // The edit count has the parity of delta, so an odd delta can only meet in the forward pass
    // and an even one in the backward pass.
    const bool odd = (delta & 1) != 0;
    vf[1] = 0;
    vb[1] = 0;
    const std::int64_t d_max = (n + m + 1) / 2 + 1;
    for (std::int64_t d = 0; d < d_max; ++d) {
      for (std::int64_t k = d; k >= -d; k -= 2) {
        // Extends the neighbour that reached further: from k + 1 by an insertion (x stays), from k
        // - 1 by a removal (x + 1). The tests on k = -d and k = d keep it from reading a diagonal
        // not yet reached.
        std::int64_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
        std::int64_t y = x - k;
        const std::int64_t x0 = x, y0 = y;
        if (x < n && y < m) {
          x += static_cast<std::int64_t>(prefix(a0 + static_cast<std::size_t>(x), a1, b0 + static_cast<std::size_t>(y), b1));
        }
        vf[k] = x;
        if (odd && std::abs(k - delta) <= d - 1 && vf[k] + vb[-(k - delta)] >= n) {
          xs = a0 + static_cast<std::size_t>(x0);
          ys = b0 + static_cast<std::size_t>(y0);
          return true;
        }
      }
      for (std::int64_t k = d; k >= -d; k -= 2) {
        std::int64_t x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
        std::int64_t y = x - k;
        if (x < n && y < m) {
          std::size_t adv = suffix(a0, a1 - static_cast<std::size_t>(x), b0, b1 - static_cast<std::size_t>(y));
          x += static_cast<std::int64_t>(adv);
          y += static_cast<std::int64_t>(adv);
        }
        vb[k] = x;
        if (!odd && std::abs(k - delta) <= d && vb[k] + vf[-(k - delta)] >= n) {
          // Backward x and y count from the far corner, so they are turned into forward positions
          // here. They already include the matching run, which puts the point at the run's start.
          xs = a0 + static_cast<std::size_t>(n - x);
          ys = b0 + static_cast<std::size_t>(m - y);
          return true;
        }
      }
    }
    return false;
  }

  void conquer(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, V& vf, V& vb) {
    std::size_t p = prefix(a0, a1, b0, b1);
    push(Op::Tag::equal, a0, b0, p);
    a0 += p;
    b0 += p;
    // The suffix is measured after the prefix is cut off, so the two cannot overlap. It is pushed
    // last, which keeps ops in text order. With both ends stripped, round 0 of the search cannot
    // meet and every split follows at least one edit.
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
        // With no meeting point the whole range is replaced; the insertion's old index is a1
        // because the removal has used up the old lines.
        push(Op::Tag::remove, a0, b0, a1 - a0);
        push(Op::Tag::insert, a1, b0, b1 - b0);
      }
    }
    push(Op::Tag::equal, a1, b1, s);
  }
};

std::string range_text(std::size_t start, std::size_t len) {
  // Line numbers start at 1, and a length of 1 is left out: start 4 gives "5" for one line and
  // "5,3" for three. An empty range names the line before it, so start 0 gives "0,0".
  std::size_t beginning = start + 1;
  if (len == 1) return std::to_string(beginning);
  if (len == 0) beginning -= 1;
  return std::to_string(beginning) + "," + std::to_string(len);
}

}  // namespace

std::vector<Op> myers(const Seq& a, const Seq& b) {
  Differ d{a, b, {}};
  std::int64_t max_d = static_cast<std::int64_t>((a.size() + b.size() + 1) / 2 + 1);
  V vf(max_d), vb(max_d);
  d.conquer(0, a.size(), 0, b.size(), vf, vb);
  // Between two equal runs, removed and inserted lines are each contiguous:
  // write every change block as its removals followed by its insertions.
  std::vector<Op> out;
  out.reserve(d.ops.size());
  for (std::size_t i = 0; i < d.ops.size();) {
    if (d.ops[i].tag == Op::Tag::equal) {
      out.push_back(d.ops[i++]);
      continue;
    }
    // The first operation of a block carries its start on both sides, whichever kind it is. For
    // {1,2} against {1,3} the block arrives as insert (old 1, new 1), remove (old 1, new 2) and
    // leaves as remove (1, 1), insert (2, 1).
    std::size_t oi = d.ops[i].old_index, ni = d.ops[i].new_index, removed = 0, inserted = 0;
    for (; i < d.ops.size() && d.ops[i].tag != Op::Tag::equal; ++i) {
      (d.ops[i].tag == Op::Tag::remove ? removed : inserted) += d.ops[i].len;
    }
    if (removed) out.push_back(Op{Op::Tag::remove, oi, ni, removed});
    if (inserted) out.push_back(Op{Op::Tag::insert, oi + removed, ni, inserted});
  }
  return out;
}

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

std::vector<std::vector<Op>> group_hunks(std::vector<Op> ops, std::size_t n) {
  std::vector<std::vector<Op>> out;
  if (ops.empty()) return out;
  // Leading context keeps its last n lines and trailing context its first n: with n = 3, a leading
  // run of 10 moves both indices on by 7.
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
    // A longer equal run ends one hunk and starts the next: with n = 3, a run of 10 gives its
    // first 3 lines to one and its last 3 to the other. A run of 6 stays whole, since the two
    // contexts would touch.
    if (op.tag == Op::Tag::equal && op.len > n * 2) {
      pending.push_back(Op{Op::Tag::equal, op.old_index, op.new_index, n});
      out.push_back(std::move(pending));
      std::size_t off = op.len - n;
      pending = {Op{Op::Tag::equal, op.old_index + off, op.new_index + off, op.len - off}};
      continue;
    }
    pending.push_back(op);
  }
  // An equal run alone is context without a change, as for identical texts, and makes no hunk.
  if (!(pending.empty() || (pending.size() == 1 && pending.front().tag == Op::Tag::equal))) {
    out.push_back(std::move(pending));
  }
  return out;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                         std::size_t limit) {
  std::string out = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  auto old_lines = split_keep_newlines(old_text);
  auto new_lines = split_keep_newlines(new_text);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    Seq s;
    s.reserve(lines.size());
    // The map is shared by both texts, and the size is read before the insertion, so new lines get
    // 0, 1, 2 and so on. Line feeds are part of the key: a last line "a" differs from "a\n" and
    // shows as changed.
    for (auto l : lines) s.push_back(ids.try_emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    return s;
  };
  Seq a = intern(old_lines);
  Seq b = intern(new_lines);
  auto hunks = group_hunks(myers(a, b), 3);
  for (const auto& hunk : hunks) {
    std::size_t os = hunk.front().old_index, ns = hunk.front().new_index;
    const Op& last = hunk.back();
    // An insertion takes no old lines and a removal no new ones, so on that side the last
    // operation's index is already the end.
    std::size_t oe = last.tag == Op::Tag::insert ? last.old_index : last.old_index + last.len;
    std::size_t ne = last.tag == Op::Tag::remove ? last.new_index : last.new_index + last.len;
    std::string text = "@@ -" + range_text(os, oe - os) + " +" + range_text(ns, ne - ns) + " @@\n";
    auto emit = [&](char tag, std::string_view line) {
      text += tag;
      text += line;
      if (line.empty() || line.back() != '\n') text += "\n\\ No newline at end of file\n";
    };
    for (const Op& op : hunk) {
      for (std::size_t i = 0; i < op.len; ++i) {
        switch (op.tag) {
          case Op::Tag::equal: emit(' ', old_lines[op.old_index + i]); break;
          case Op::Tag::remove: emit('-', old_lines[op.old_index + i]); break;
          case Op::Tag::insert: emit('+', new_lines[op.new_index + i]); break;
        }
      }
    }
    // Hunks are kept whole or left out, and the first that does not fit ends the output. The
    // marker's own length is not counted against the limit.
    if (out.size() + text.size() > limit) {
      out += kTruncatedMarker;
      break;
    }
    out += text;
  }
  return out;
}

}  // namespace tw_dev_mcp::diff
