#pragma once
// What reading a text may cost, inside the JSON reader (not for callers).
//
// The budget of a text is a multiple of its size plus an allowance
// (ParseOptions). `TreeWriter` writes a tree's cells and strings and
// charges each against that budget as it is read, so a text of tiny values
// is refused ("too many values for the size of the text") before its tree
// outgrows the bound; `value_overflow` charges what `parse` would build
// from a finished tree as the allocator counts it. Use:
//
//   TreeWriter out(text.size(), TreeWriter::cell_bound(text),
//                  TreeWriter::budget_of(text, 4, 2 << 20));
//   if (!out.unsigned_value(1, 1)) ...   // over the budget: refuse the text
//   std::unique_ptr<detail::Tree> tree = out.take();
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/json/json_document.hpp"

namespace platform::json {

namespace detail {
inline constexpr std::string_view kTooMany = "too many values for the size of the text";

// What `parse` and `parse_ordered` would build from a tree, as the
// allocator counts it: a value slot in its array (with the slack of a
// growing vector), a container's own block, a member's node in a sorted
// object (or its slot in an ordered one) and strings that leave their
// object. The cell where the bound is crossed, or npos.
std::size_t value_overflow(const Tree& tree, std::size_t budget);
}  // namespace detail

// Writes the cells of a tree in document order and charges them against the
// reader's budget. Both passes (the one-pass scanner and the exact pass
// over nlohmann's parser) write through it, so they charge alike.
class TreeWriter {
 public:
  // `cells` is what the text may need at most; the cells are reserved
  // once, as the strings' buffer is, so neither moves while the text is
  // read (pages not written are not resident).
  TreeWriter(std::size_t text_size, std::size_t cells, std::size_t budget)
      : tree_(std::make_unique<detail::Tree>()), budget_(budget) {
    reserve_strings(text_size + 1);
    grow_cells(std::min(cells, max_cells(text_size)));
  }

  // Every value but the first follows a comma, a colon or an opening
  // bracket (a member's name too), so these bound the cells of a long text;
  // a short one starts from a guess and grows (its copies are small).
  static std::size_t cell_bound(std::string_view text) {
    if (text.size() < (std::size_t{1} << 20)) return text.size() / 32 + 8;
    static constexpr std::array<std::uint8_t, 256> separator = [] {
      std::array<std::uint8_t, 256> t{};
      for (const unsigned char c : {',', ':', '[', '{'}) t[c] = 1;
      return t;
    }();
    std::size_t n = 1;
    for (const char c : text) n += separator[static_cast<unsigned char>(c)];
    return n + 1;
  }

  // Budget of a text: `per_byte` bytes a byte of text plus the allowance,
  // less what its line table takes.
  static std::size_t budget_of(std::string_view text, std::size_t per_byte, std::size_t allowance) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    std::size_t budget = per_byte != 0 && text.size() > (most - allowance) / per_byte ? most
                                                                                        : text.size() * per_byte + allowance;
    // An empty text may have no buffer at all, which memchr may not be given.
    if (!text.empty() && std::memchr(text.data(), '\n', text.size()) != nullptr) {
      budget -= std::min(budget, line_table_bytes(text.size()));
    }
    return budget;
  }
  static std::size_t line_table_bytes(std::size_t size) { return (size + 63) / 64 * 8; }

  std::size_t depth() const { return stack_.size(); }
  bool top_is_object() const { return tree_->kind(stack_.back().index) == Kind::object; }
  bool awaiting_value() const { return awaiting_value_; }
  bool root_placed() const { return tree_->size > 0; }

  bool null_value(std::size_t end) { return value(static_cast<std::uint32_t>(Kind::null), end, 0); }
  bool bool_value(bool v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::boolean) | (v ? detail::kTrue : 0), end, 0);
  }
  bool unsigned_value(std::uint64_t v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::unsigned_integer), end, v);
  }
  bool signed_value(std::int64_t v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::signed_integer), end, static_cast<std::uint64_t>(v));
  }
  bool float_value(double v, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::floating), end, std::bit_cast<std::uint64_t>(v));
  }

  // Room for a string of at most `most` bytes; the caller writes it there
  // and hands its length to string_value or key.
  char* string_room(std::size_t most) {
    if (tree_->strings_size + most > tree_->strings_capacity) reserve_strings(2 * (tree_->strings_size + most));
    return tree_->strings + tree_->strings_size;
  }
  bool string_value(std::size_t length, std::size_t end) {
    return value(static_cast<std::uint32_t>(Kind::string), end, string_payload(length)) && take_string(length);
  }
  // A member's name; `end` is past the white space behind it.
  bool key(std::size_t length, std::size_t end) {
    ++stack_.back().count;
    if (!push(static_cast<std::uint32_t>(Kind::string) | kKey, end, string_payload(length)) || !take_string(length))
      return false;
    awaiting_value_ = true;
    return true;
  }

  bool open(Kind kind, std::size_t begin) {
    if (!value(static_cast<std::uint32_t>(kind), detail::kNoOffset, stored(begin))) return false;
    stack_.push_back({static_cast<std::uint32_t>(tree_->size - 1), 0});
    return true;
  }
  void close(std::size_t end) {
    const Open o = stack_.back();
    stack_.pop_back();
    detail::Cell& c = tree_->cells[o.index];
    c.end = offset_of(end);
    c.pair.second = static_cast<std::uint32_t>(tree_->size);
    c.head |= std::min(o.count, detail::kMany) << 8;
  }

  // After a syntax fault: everything still open was cut short, and so is a
  // member's value that was due but never came.
  void cut_short(std::size_t consumed) {
    if (!root_placed()) {
      push_unchecked(static_cast<std::uint32_t>(Kind::null) | detail::kCutShort, detail::kNoOffset, 0);
      return;
    }
    if (!stack_.empty() && awaiting_value_ && top_is_object()) {
      push_unchecked(static_cast<std::uint32_t>(Kind::null) | detail::kCutShort, offset_of(consumed), 0);
    }
    // An open container's end stays just past its opening bracket.
    while (!stack_.empty()) {
      const std::uint32_t index = stack_.back().index;
      const std::uint32_t begin = tree_->cells[index].pair.first;
      close(begin == detail::kNoOffset ? begin : begin + 1);
      tree_->cells[index].head |= detail::kCutShort;
    }
  }

  std::unique_ptr<detail::Tree> take() {
    detail::Tree& t = *tree_;
    // Give back what was reserved and not used.
    if (t.size < t.capacity) resize_cells(std::max<std::size_t>(t.size, 1));
    if (t.strings_size + 1 < t.strings_capacity) resize_strings(t.strings_size + 1);
    return std::move(tree_);
  }
  std::size_t used() const { return used_; }

  static constexpr std::uint32_t kKey = 1u << 5;

  template <class BasicJson>
  static Result<BasicJson> parse_generic(std::string_view text, const ParseOptions& options);
  static std::optional<Document> fast_only(std::string_view text, const ParseOptions& options);
  static Document exact_only(std::string_view text, const ParseOptions& options);

 private:
  struct Open {
    std::uint32_t index;
    std::uint32_t count;
  };
  static std::uint32_t offset_of(std::size_t offset) {
    return offset >= detail::kNoOffset ? detail::kNoOffset : static_cast<std::uint32_t>(offset);
  }
  static std::uint64_t stored(std::size_t begin) { return offset_of(begin); }
  // Every value takes at least a byte and a separator but the last (and
  // one more cell marks a value cut short).
  static std::size_t max_cells(std::size_t text_size) { return text_size / 2 + 3; }
  std::uint64_t string_payload(std::size_t length) const {
    return tree_->strings_size | (std::uint64_t{static_cast<std::uint32_t>(length)} << 32);
  }
  bool take_string(std::size_t length) {
    if (length > budget_ - std::min(budget_, used_)) return false;
    used_ += length;
    tree_->strings_size += length;
    return true;
  }

  // A value where one is due: the root, an item or a member's value.
  bool value(std::uint32_t head, std::size_t end, std::uint64_t payload) {
    if (!stack_.empty() && !top_is_object()) ++stack_.back().count;
    awaiting_value_ = false;
    return push(head, offset_of(end), payload);
  }
  bool push(std::uint32_t head, std::size_t end, std::uint64_t payload) {
    if (sizeof(detail::Cell) > budget_ - std::min(budget_, used_)) return false;
    used_ += sizeof(detail::Cell);
    push_unchecked(head, static_cast<std::uint32_t>(end), payload);
    return true;
  }
  void push_unchecked(std::uint32_t head, std::uint32_t end, std::uint64_t payload) {
    detail::Tree& t = *tree_;
    if (t.size == t.capacity) grow_cells(std::max<std::size_t>(16, t.capacity * 2));
    detail::Cell& c = t.cells[t.size++];
    c.head = head;
    c.end = end;
    c.unsigned_value = payload;
  }
  void grow_cells(std::size_t capacity) { resize_cells(std::max(capacity, tree_->size + 1)); }
  void resize_cells(std::size_t capacity) {
    void* p = std::realloc(tree_->cells, capacity * sizeof(detail::Cell));
    if (p == nullptr) throw std::bad_alloc();
    tree_->cells = static_cast<detail::Cell*>(p);
    tree_->capacity = capacity;
  }
  void reserve_strings(std::size_t capacity) { resize_strings(std::max(capacity, tree_->strings_size + 1)); }
  void resize_strings(std::size_t capacity) {
    void* p = std::realloc(tree_->strings, capacity);
    if (p == nullptr) throw std::bad_alloc();
    tree_->strings = static_cast<char*>(p);
    tree_->strings_capacity = capacity;
  }

  std::unique_ptr<detail::Tree> tree_;
  std::vector<Open> stack_;
  bool awaiting_value_ = false;
  std::size_t budget_;
  std::size_t used_ = 0;
};

}  // namespace platform::json
