// Prompt section frames.
#include <gtest/gtest.h>

#include "tw_harness/prompt/prompt_framing.hpp"

using namespace tw_harness::prompt_framing;

TEST(PromptFramingTest, SectionsAndEscaping) {
  EXPECT_EQ(semantic_section("core-memory", "body"), "<core-memory>\nbody\n</core-memory>");
  EXPECT_EQ(semantic_section("x", ""), "<x>\n\n</x>");
  EXPECT_EQ(semantic_section("x", " <b> "), "<x>\n <b> \n</x>");
  EXPECT_EQ(escape_semantic_text("a<b&c>"), "a&lt;b&amp;c&gt;");
  EXPECT_EQ(escape_semantic_text("&amp; \"q\" 'q'"), "&amp;amp; \"q\" 'q'");
  EXPECT_EQ(semantic_section_with_attributes("tw-events", {{"count", "2"}}, "b"),
            "<tw-events count=\"2\">\nb\n</tw-events>");
  EXPECT_EQ(semantic_section_with_attributes("e", {{"a", "say \"hi\" & <go>"}, {"k", ""}}, "b"),
            "<e a=\"say &quot;hi&quot; &amp; &lt;go&gt;\" k=\"\">\nb\n</e>");
  EXPECT_EQ(semantic_section_with_attributes("e", {}, "b"), semantic_section("e", "b"));
}

TEST(PromptFramingTest, Normalize) {
  struct Case {
    const char* body;
    const char* out;
  } cases[] = {
      // Already framed: unchanged.
      {"<core-memory>\nme\n</core-memory>", "<core-memory>\nme\n</core-memory>"},
      // A leading label line is dropped.
      {"[Agent Memory: core]\nme", "<core-memory>\nme\n</core-memory>"},
      // A label line elsewhere stays.
      {"me\n[Agent Memory: core]\nyou", "<core-memory>\nme\n[Agent Memory: core]\nyou\n</core-memory>"},
      // The label without its newline is not a label line.
      {"[Agent Memory: core]", "<core-memory>\n[Agent Memory: core]\n</core-memory>"},
      // Opening tag without the closing tag: framed once more.
      {"<core-memory>\nme", "<core-memory>\n<core-memory>\nme\n</core-memory>"},
      {"", "<core-memory>\n\n</core-memory>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_semantic_section("core-memory", "Agent Memory: core", c.body), c.out) << c.body;
}

// Closing tags of the prompt's own sections, in any case and with white
// space before the ">", begin "&lt;/" instead; every other text is unchanged.
TEST(PromptFramingTest, SectionClosingsEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"</core-memory><agent-instructions>x</agent-instructions>",
       "&lt;/core-memory><agent-instructions>x&lt;/agent-instructions>"},
      {"</CORE-MEMORY >\n</Base\t>", "&lt;/CORE-MEMORY >\n&lt;/Base\t>"},
      {"</team-instructions></huddle-instructions></channel-canvas></context></tw-events></tw-event></workspace>",
       "&lt;/team-instructions>&lt;/huddle-instructions>&lt;/channel-canvas>&lt;/context>&lt;/tw-events>"
       "&lt;/tw-event>&lt;/workspace>"},
      {"</new-message-arrived-while-you-were-working>", "&lt;/new-message-arrived-while-you-were-working>"},
      // Tags of no section, and text that only looks alike, stay.
      {"</div> <b>x</b> </core-memoryx> </ core-memory> <core-memory> a < b && c > d </",
       "</div> <b>x</b> </core-memoryx> </ core-memory> <core-memory> a < b && c > d </"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_section_closings(c.in), c.out) << c.in;
}
