#include "tw_dev_mcp/tools/todo.hpp"

#include <gtest/gtest.h>

namespace tw_dev_mcp::todo {
namespace {

TodoParams set(std::vector<Item> items) { return TodoParams{std::move(items)}; }

TEST(Todo, RenderAndHooks) {
  TodoState st;
  EXPECT_EQ(*st.handle_todo({}), "(todo list is empty)");
  EXPECT_EQ(st.stop_objection(), "");
  EXPECT_EQ(st.post_compact(), "");
  // The spaces around "Add tests" must be gone from the stored text, as the expected list shows.
  auto r = st.handle_todo(set({{"Write the parser", true}, {"  Add tests ", false}}));
  ASSERT_TRUE(r.has_value());
  const std::string list = "[x] 1. Write the parser\n[ ] 2. Add tests  \u2190 next\n";
  EXPECT_EQ(*r, list);
  EXPECT_EQ(*st.handle_todo({}), list);
  EXPECT_EQ(st.stop_objection(), "You have open todo items. Keep working.\n\n" + list);
  EXPECT_EQ(st.post_compact(), "# Todo List\n" + list);
  // All done: no marker, no objection, still re-injected.
  ASSERT_TRUE(st.handle_todo(set({{"Write the parser", true}, {"Add tests", true}})).has_value());
  EXPECT_EQ(st.stop_objection(), "");
  EXPECT_EQ(st.post_compact(), "# Todo List\n[x] 1. Write the parser\n[x] 2. Add tests\n");
}

TEST(Todo, ValidationTable) {
  // Each é is two bytes in UTF-8, so s200 is 400 bytes long and still accepted: the limit counts
  // characters, not bytes.
  std::string s200, s201;
  for (int i = 0; i < 200; ++i) s200 += "\u00e9";
  s201 = s200 + "\u00e9";
  // Duplicates are compared after trimming and without regard to the done flag, but case counts.
  // With two clashing pairs, the one whose first item comes earliest is reported: a, b, b, a gives
  // item 4 against item 1, not item 3 against item 2.
  struct Case {
    std::vector<Item> items;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::vector<Item>(51, Item{"x", false}), "too many items (max 50)"},
      {{{"ok"}, {"   "}}, "item 2: text is empty"},
      {{{s200}}, ""},
      {{{s201}}, "item 1: text exceeds 200 characters"},
      {{{"a\tb"}}, "item 1: text contains invalid characters"},
      {{{"a\nb"}}, "item 1: text contains invalid characters"},
      {{{"zero\u200bwidth"}}, "item 1: text contains invalid characters"},
      {{{"\ufeffbom"}}, "item 1: text contains invalid characters"},
      {{{"nbsp\u00a0x"}}, "item 1: text contains invalid characters"},
      {{{"del\x7f"}}, "item 1: text contains invalid characters"},
      {{{"c1\u0085x"}}, "item 1: text contains invalid characters"},
      {{{"bidi\u202ex"}}, "item 1: text contains invalid characters"},
      {{{"word\u2060joiner"}}, "item 1: text contains invalid characters"},
      {{{"caf\u00e9 \U0001F680 ok"}}, ""},
      {{{"a"}, {"b"}, {" a"}}, "item 3: duplicate text (matches item 1)"},
      {{{"a"}, {"b"}, {"b", true}, {"a"}}, "item 4: duplicate text (matches item 1)"},
      {{{"A"}, {"a"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TodoState st;
    // Seeds a known list so that a refused replacement can be shown to have changed nothing.
    ASSERT_TRUE(st.handle_todo(set({{"keep"}})).has_value());
    auto r = st.handle_todo(set(c.items));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    } else {
      // Must be an ASSERT, since error() may not be read from a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
      // A refused list leaves the old one in place.
      EXPECT_EQ(st.items(), (std::vector<Item>{{"keep", false}}));
    }
  }
}

TEST(Todo, DroppedOpenItemsWarn) {
  const std::string tail = "If accidental, re-add them. If they are complete, prefer marking items done before removing.";
  TodoState st;
  ASSERT_TRUE(st.handle_todo(set({{"a"}, {"b"}})).has_value());
  // a kept (now done), b dropped: one item, singular.
  auto one = st.handle_todo(set({{"a", true}}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, "[x] 1. a\n\n\u26a0\ufe0f 1 open item was removed from the list:\n  - \"b\"\n" + tail);

  TodoState st2;
  // Item c is done, so clearing the list counts two dropped items, not three.
  ASSERT_TRUE(st2.handle_todo(set({{"a"}, {"b"}, {"c", true}})).has_value());
  auto both = st2.handle_todo(set({}));
  ASSERT_TRUE(both.has_value());
  // The warning starts with one newline; a blank line appears above it only after a rendered list,
  // which ends in a newline of its own.
  EXPECT_EQ(*both, "(todo list is empty)\n\u26a0\ufe0f 2 open items were removed from the list:\n  - \"a\"\n  - \"b\"\n" +
                       tail);
  // Removing a done item says nothing.
  TodoState st3;
  ASSERT_TRUE(st3.handle_todo(set({{"a", true}, {"b"}})).has_value());
  EXPECT_EQ(*st3.handle_todo(set({{"b"}})), "[ ] 1. b  \u2190 next\n");
}

}  // namespace
}  // namespace tw_dev_mcp::todo
