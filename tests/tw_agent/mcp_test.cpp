// The MCP client's arithmetic and conversions: restart delays, names, the
// schema cap and result content under budgets.
#include "tw_agent/tools/mcp_servers.hpp"

#include "platform/log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tw_agent::mcp::backoff;
using tw_agent::mcp::Entropy;
using tw_agent::types::ToolResultContent;

// Builds an entropy source that fills the whole span with one byte and reports success, so the
// jitter of a delay is fixed by the test.
Entropy fixed_byte(std::uint8_t b) {
  return [b](std::span<std::uint8_t> out) {
    for (auto& x : out) x = b;
    return true;
  };
}

// With a base of 500 ms the delay doubles from attempt 2 on and attempts 0 and 1 share the base.
// Attempt 7 would give 500 * 64 = 32000, which is cut to 30000. Jitter comes after that cut, so
// the result may pass the maximum: 30000 plus 20 % is 36000.
TEST(McpBackoff, RangesAndJitter) {
  struct Case {
    std::uint32_t attempt;
    std::int64_t low, mid, high;  // bytes 0, 20 and 40 give -20 %, 0 and +20 %
  };
  // UINT32_MAX guards the shift: an exponent taken straight from the attempt number would be far
  // out of range.
  const std::vector<Case> cases = {
      {0, 400, 500, 600},      {1, 400, 500, 600},         {2, 800, 1000, 1200},
      {3, 1600, 2000, 2400},   {7, 24000, 30000, 36000},   {30, 24000, 30000, 36000},
      {UINT32_MAX, 24000, 30000, 36000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(backoff(c.attempt, 500ms, 30000ms, fixed_byte(0)).count(), c.low);
    EXPECT_EQ(backoff(c.attempt, 500ms, 30000ms, fixed_byte(20)).count(), c.mid);
    EXPECT_EQ(backoff(c.attempt, 500ms, 30000ms, fixed_byte(40)).count(), c.high);
    // 41 wraps to 0: the byte is taken modulo 41.
    EXPECT_EQ(backoff(c.attempt, 500ms, 30000ms, fixed_byte(41)).count(), c.low);
    // A failing entropy source gives the lowest jitter.
    EXPECT_EQ(backoff(c.attempt, 500ms, 30000ms, [](std::span<std::uint8_t> out) {
                // The bytes are filled with 40 before the failure is reported. If backoff ignored
                // the return value, the result would be c.high instead of c.low.
                for (auto& x : out) x = 40;
                return false;
              }).count(),
              c.low);
  }
  // Every draw stays within the band.
  for (int b = 0; b < 256; ++b) {
    // One step of the byte is one percent, here 5 ms, so 41 residues spread from 400 to 600 and
    // both ends can occur.
    auto d = backoff(1, 500ms, 30000ms, fixed_byte(static_cast<std::uint8_t>(b))).count();
    EXPECT_GE(d, 400);
    EXPECT_LE(d, 600);
  }
  // The exponent stops at 20; an overflowing product counts as the maximum.
  EXPECT_EQ(backoff(40, 1ms, std::chrono::milliseconds::max(), fixed_byte(20)).count(), 1 << 20);
  // Attempt 21 gives the exponent 20, and half the largest count times 2^20 cannot be represented.
  // Byte 20 adds no jitter, so the maximum comes back exactly.
  EXPECT_EQ(backoff(21, std::chrono::milliseconds::max() / 2, std::chrono::milliseconds::max() / 2, fixed_byte(20)).count(),
            (std::chrono::milliseconds::max() / 2).count());
}

// The length limit is inclusive at 128 bytes. Single underscores and dashes pass, but a double
// underscore is refused anywhere, even though its characters are allowed singly.
TEST(McpNames, ValidAndInvalid) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"Dev_tools-2", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a__b", false},
      {"__", false},
      {"a.b", false},
      {"a b", false},
      {" ", false},
      {"é", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(tw_agent::mcp::valid_name(name), ok) << name;
}

// The limit applies to the dumped JSON, not to the text inside it, and 4096 itself still passes.
TEST(McpSchema, CapAt4096Bytes) {
  // {"d":"..."} is 8 bytes around the text.
  json kept = {{"d", std::string(4096 - 8, 'x')}};
  // One byte over the cap, the smallest schema that must be replaced.
  json over = {{"d", std::string(4097 - 8, 'x')}};
  ASSERT_EQ(kept.dump().size(), 4096u);
  // Must exist before the first cap_schema call, so that the empty check below really covers the
  // schema that fits.
  platform::log::CaptureGuard capture;
  EXPECT_EQ(tw_agent::mcp::cap_schema("s__t", kept), kept);
  EXPECT_TRUE(capture.records().empty());
  // An oversized schema is replaced as a whole, not shortened, since a cut JSON text would no
  // longer parse.
  EXPECT_EQ(tw_agent::mcp::cap_schema("s__t", over), json::object());
  auto records = capture.records();
  // ASSERT stops the test here, because records[0] is read next.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::warn);
  EXPECT_EQ(records[0].target, "tw_agent::mcp");
  EXPECT_EQ(records[0].message, "tool s__t schema is 4097 bytes (>4096); replacing with empty object");
}

TEST(McpTimeoutMsg, Text) { EXPECT_EQ(tw_agent::mcp::timeout_msg("init", "dev", 30), "init dev: timeout after 30s"); }

ToolResultContent text(std::string t) { return ToolResultContent::make_text(std::move(t)); }
ToolResultContent image(std::string d, std::string m) { return ToolResultContent::make_image(std::move(d), std::move(m)); }

// Text has its own budget inside the total, while an image counts its data and its media type
// against the total. Neighbouring texts and notes join with a newline into one part; a kept image
// separates them.
TEST(McpResultContent, Budgets) {
  const std::string big(100000, 'a');
  const std::string img1000(1000, 'I');
  const std::string img20000(20000, 'I');
  // A long text gives up 128 bytes of its budget for the marker and splits the rest: (16384 - 128)
  // / 2 = 8128 bytes for each end, so 83744 of 100000 bytes are elided.
  const std::string marker16384 = "\n[... " + std::to_string(100000 - 2 * 8128) + " of 100000 bytes elided from tool result ...]\n";
  struct Case {
    const char* name;
    json items;
    std::size_t total, text_budget;
    std::vector<ToolResultContent> expected;
  };
  // Sums at the edge: "hello" is 5 bytes and the image 4 + 9, so a total of 18 just fits and 16
  // does not. In the last row the text shrinks to 11 + 52 + 11 = 74 bytes, and with the image's
  // 101 that is exactly 175.
  const std::vector<Case> cases = {
      {"texts merge", json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), 16384, 16384, {text("a\nb")}},
      {"small image kept, text after it separate",
       json::array({{{"type", "text"}, {"text", "before"}}, {{"type", "image"}, {"data", img1000}, {"mimeType", "image/png"}},
                    {{"type", "text"}, {"text", "after"}}}),
       16384, 16384, {text("before"), image(img1000, "image/png"), text("after")}},
      {"large image elided into the text",
       json::array({{{"type", "text"}, {"text", "x"}}, {{"type", "image"}, {"data", img20000}, {"mimeType", "image/png"}}}),
       16384, 16384, {text("x\n[image elided: image/png, 20000 base64 bytes exceeds remaining tool-result budget]")}},
      {"notes for resources and audio",
       json::parse(R"([{"type":"resource","resource":{"uri":"file:///a","text":"t"}},
                       {"type":"resource_link","uri":"file:///b","name":"b"},
                       {"type":"audio","data":"AAAA","mimeType":"audio/wav"},
                       {"type":"unknown"}])"),
       16384, 16384, {text("[resource elided]\n[resource: file:///b]\n[audio elided: audio/wav, 4 bytes]")}},
      {"long text head and tail", json::array({{{"type", "text"}, {"text", big}}}), 16384, 16384,
       {text(std::string(8128, 'a') + marker16384 + std::string(8128, 'a'))}},
      {"tiny budget keeps a prefix", json::array({{{"type", "text"}, {"text", big}}}), 100, 100, {text(std::string(100, 'a'))}},
      {"image counts against the total only", json::array({{{"type", "image"}, {"data", img1000}, {"mimeType", "m"}},
                                                            {{"type", "text"}, {"text", std::string(200, 'b')}}}),
       1101, 16384, {image(img1000, "m"), text(std::string(100, 'b'))}},
      {"empty", json::array(), 16384, 16384, {}},
      // An image is weighed against the total together with the text before it.
      {"text then an image over the total with it",
       json::parse(R"([{"type":"text","text":"hello"},{"type":"image","data":"AAAA","mimeType":"image/png"}])"), 16, 16,
       {text("hello\n[image eli")}},
      {"text then an image that fits beside it",
       json::parse(R"([{"type":"text","text":"hello"},{"type":"image","data":"AAAA","mimeType":"image/png"}])"), 18, 16,
       {text("hello"), image("AAAA", "image/png")}},
      {"text cut to its budget leaves room for the image",
       json::array({{{"type", "text"}, {"text", std::string(300, 'c')}},
                     {{"type", "image"}, {"data", std::string(100, 'I')}, {"mimeType", "m"}}}),
       175, 150,
       {text(std::string(11, 'c') + "\n[... 278 of 300 bytes elided from tool result ...]\n" + std::string(11, 'c')),
        image(std::string(100, 'I'), "m")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tw_agent::mcp::tool_result_content(c.items, c.total, c.text_budget), c.expected);
  }
}

// A hook's full text and an image beside it: the image gives way to its
// note and the whole result stays within the total budget.
TEST(McpResultContent, TextAndImageStayWithinTheTotal) {
  // The text alone fills the total, so nothing is left for the image's 16009 bytes.
  const json items = json::array({{{"type", "text"}, {"text", std::string(16384, 't')}},
                                  {{"type", "image"}, {"data", std::string(16000, 'I')}, {"mimeType", "image/png"}}});
  const auto parts = tw_agent::mcp::tool_result_content(items, 16384, 16384);
  std::size_t used = 0;
  for (const auto& p : parts) {
    EXPECT_TRUE(p.is_text());
    // Adds up every field that carries payload, so an image kept by mistake would show up in the
    // sum as well.
    used += p.text.size() + p.data.size() + p.mime_type.size();
  }
  EXPECT_LE(used, 16384u);
  ASSERT_EQ(parts.size(), 1u);
  // The note is joined to the text before the cut. It survives because it lies at the very end,
  // inside the tail that the cut keeps.
  EXPECT_TRUE(parts[0].text.ends_with("[image elided: image/png, 16000 base64 bytes exceeds remaining tool-result budget]"))
      << parts[0].text.substr(parts[0].text.size() - 100);
}

// The euro sign takes three bytes, so a cut at an arbitrary byte would mostly leave invalid UTF-8.
TEST(McpResultContent, CutsOnCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xe2\x82\xac";  // 3000 bytes
  json items = json::array({{{"type", "text"}, {"text", euros}}});
  // allowed 1001: head wants 437 bytes (cut back to 435), tail 436 (moved on to 435).
  auto parts = tw_agent::mcp::tool_result_content(items, 1001, 1001);
  ASSERT_EQ(parts.size(), 1u);
  const std::string& t = parts[0].text;
  // 1001 - 128 = 873 bytes remain for both ends, and 3000 - 2 * 435 = 2130 are elided. The tail
  // can be written as a prefix because the text repeats one character.
  EXPECT_EQ(t, euros.substr(0, 435) + "\n[... 2130 of 3000 bytes elided from tool result ...]\n" + euros.substr(0, 435));
  // Below the marker's room: a prefix cut back to a character start.
  auto small = tw_agent::mcp::tool_result_content(items, 100, 100);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].text, euros.substr(0, 99));
  // A media type is cut to 256 bytes in the elision note.
  json img = json::array({{{"type", "image"}, {"data", std::string(1000, 'A')}, {"mimeType", std::string(300, 'm')}}});
  // The 700 bytes are too few for the image's 1300 but enough for its note of 328 bytes, so the
  // note itself is not cut.
  auto note = tw_agent::mcp::tool_result_content(img, 700, 16384);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].text, "[image elided: " + std::string(256, 'm') + ", 1000 base64 bytes exceeds remaining tool-result budget]");
}

}  // namespace
