/*
 * Keeps a checklist in memory and renders it as numbered text for the model. A call that carries a
 * list replaces the stored one as a whole, but only once every item has passed the checks, so a
 * refused call leaves the old list standing; a call without one just shows it. The stop and
 * compaction texts are drawn from the same list and do not change it.
 */
#include "tw_dev_mcp/tools/todo.hpp"

#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace tw_dev_mcp::todo {

namespace {

// An item fills one row of the rendered list, so line breaks, invisible characters and direction
// marks are refused; only the plain space U+0020 is left for separating words. The zero-width
// joiner U+200D falls in these ranges too, so emoji built with it are refused.
bool forbidden(char32_t c) {
  if (c <= 0x1F) return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
      c == 0x205F || c == 0x3000)
    return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  return c == 0xFEFF;
}

bool has_forbidden(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (forbidden(platform::utf8::next_char(text, pos))) return true;
  }
  return false;
}

}  // namespace

std::string render_items(const std::vector<Item>& items) {
  if (items.empty()) return "(todo list is empty)";
  std::string out;
  bool marked = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("{} {}. {}", items[i].done ? "[x]" : "[ ]", i + 1, items[i].text);
    // Only the first open item gets the arrow; with all items done there is none.
    if (!items[i].done && !marked) {
      out += "  \u2190 next";
      marked = true;
    }
    out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> TodoState::handle_todo(const TodoParams& params) {
  if (!params.todos) return render_items(items_);
  const auto& given = *params.todos;
  if (given.size() > kMaxItems) return std::unexpected(fmt::format("too many items (max {})", kMaxItems));
  std::vector<Item> next;
  next.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::string_view trimmed = platform::utf8::trim(given[i].text);
    if (trimmed.empty()) return std::unexpected(fmt::format("item {}: text is empty", i + 1));
    if (platform::utf8::count_chars(trimmed) > kMaxChars) {
      return std::unexpected(fmt::format("item {}: text exceeds {} characters", i + 1, kMaxChars));
    }
    // Tests the text as given, not the trimmed one: a forbidden character at either end also
    // refuses the item.
    if (has_forbidden(given[i].text)) return std::unexpected(fmt::format("item {}: text contains invalid characters", i + 1));
    next.push_back(Item{std::string(trimmed), given[i].done});
  }
  // Texts must be unique because the comparison with the old list below knows an item by its text
  // alone. At 50 items this is 1225 pairs at most.
  for (std::size_t i = 0; i < next.size(); ++i) {
    for (std::size_t j = i + 1; j < next.size(); ++j) {
      if (next[i].text == next[j].text) {
        return std::unexpected(fmt::format("item {}: duplicate text (matches item {})", j + 1, i + 1));
      }
    }
  }
  // Open items whose exact text is gone from the new list. A reworded item counts as removed; done
  // items may go without a warning. This must run before items_ is overwritten.
  std::vector<Item> dropped;
  for (const Item& old : items_) {
    if (old.done) continue;
    bool kept = false;
    for (const Item& n : next) kept = kept || n.text == old.text;
    if (!kept) dropped.push_back(old);
  }
  items_ = std::move(next);
  std::string out = render_items(items_);
  if (!dropped.empty()) {
    std::size_t c = dropped.size();
    out += fmt::format("\n\u26A0\uFE0F {} open item{} {} removed from the list:\n", c, c == 1 ? "" : "s",
                       c == 1 ? "was" : "were");
    for (const Item& d : dropped) out += "  - \"" + d.text + "\"\n";
    out += "If accidental, re-add them. If they are complete, prefer marking items done before removing.";
  }
  return out;
}

// An empty string means no objection: the list is empty or everything on it is done.
std::string TodoState::stop_objection() const {
  for (const Item& i : items_) {
    if (!i.done) return "You have open todo items. Keep working.\n\n" + render_items(items_);
  }
  return "";
}

std::string TodoState::post_compact() const {
  if (items_.empty()) return "";
  return "# Todo List\n" + render_items(items_);
}

}  // namespace tw_dev_mcp::todo
