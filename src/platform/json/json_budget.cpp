/*
 * Adds up, cell by cell, the heap that a generic value built from a finished tree would take, and
 * finds the cell that breaks a given bound. It reads the tree alone, so the check can run before a
 * value is built. The reader's own budget for a text is also exposed.
 */
#include "platform/json/json_budget.hpp"

namespace platform::json {

namespace detail {

std::size_t value_overflow(const Tree& tree, std::size_t budget) {
  constexpr auto block = [](std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); };
  constexpr auto heap = [block](std::size_t length) -> std::size_t { return length < 16 ? 0 : block(length + 1); };
  std::size_t used = 0;
  for (std::size_t i = 0; i < tree.size; ++i) {
    const detail::Cell& c = tree.cells[i];
    const auto kind = static_cast<Kind>(c.head & 7);
    std::size_t cost;
    if ((c.head & TreeWriter::kKey) != 0) {
      cost = block(4 * sizeof(void*) + 48) + heap(c.pair.second);
    } else {
      // A member's value lives in its member's node; an item takes a slot.
      const bool member_value = i > 0 && (tree.cells[i - 1].head & TreeWriter::kKey) != 0;
      cost = member_value ? 0 : 2 * 16;
      if (kind == Kind::string) cost += block(32) + heap(c.pair.second);
      if (kind == Kind::array) cost += block(24);
      if (kind == Kind::object) cost += block(48);
    }
    // Capping used at the budget keeps the subtraction from wrapping, so a crossed bound cannot
    // look like plenty of room.
    if (cost > budget - std::min(budget, used)) return i;
    used += cost;
  }
  return static_cast<std::size_t>(-1);
}

}  // namespace detail

std::size_t tree_budget(std::string_view text, const ParseOptions& options) {
  return TreeWriter::budget_of(text, options.memory_per_text_byte, options.memory_allowance);
}

}  // namespace platform::json
