// The session checklist (todo tool) and the _Stop / _PostCompact hooks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tw_dev_mcp::todo {

struct Item {
  std::string text;
  bool done = false;
  friend bool operator==(const Item&, const Item&) = default;
};

struct TodoParams {
  std::optional<std::vector<Item>> todos;
};

struct HookParams {};

inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::size_t kMaxChars = 200;

std::string render_items(const std::vector<Item>& items);

class TodoState {
 public:
  // The text for the model, or the error message (shown after "Error: ").
  std::expected<std::string, std::string> handle_todo(const TodoParams& params);
  std::string post_compact() const;
  std::string stop_objection() const;
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

}  // namespace tw_dev_mcp::todo
