// Pictures in requests: the sizes read from base64 headers, what each
// provider counts for a picture, the refusals that name picture limits, and
// how a history is fitted to a route's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/pictures.hpp"
#include "tw_agent/types.hpp"

namespace {

using tw_agent::types::HistoryItem;
using tw_agent::types::ToolCall;
using tw_agent::types::ToolResult;
using tw_agent::types::ToolResultContent;
namespace pictures = tw_agent::pictures;

// Puts the most significant byte first, the order PNG stores sizes in: 1280 (0x0500) becomes 00 00
// 05 00. The casts are needed because a braced list refuses to narrow an integer to char.
std::string pic_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The header bytes of each format for w x h (no real pixel data: only the
// headers are read).
std::string pic_png_head(std::uint32_t w, std::uint32_t h) {
  // The lengths are given because both literals hold zero bytes, at which a plain C string would
  // end. The first 16 bytes are the 8-byte signature, the chunk length 13 and the chunk name.
  // Width, height and five more header bytes make up the 13, and four zero bytes stand where the
  // checksum goes, so the reader must not insist on a valid checksum. The whole head is 33 bytes.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + pic_be32(w) + pic_be32(h) +
         std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}
// A JPEG whose frame header follows `metadata` bytes of an APP1 segment
// (split into segments of at most 65533 bytes).
std::string pic_jpeg_head(std::uint32_t w, std::uint32_t h, std::size_t metadata) {
  std::string out("\xFF\xD8", 2);
  // With 0 bytes of metadata no segment is written and the frame header follows the start marker
  // directly. 200000 bytes take four segments: three of 65533 and one of 3401.
  while (metadata > 0) {
    const std::size_t n = std::min<std::size_t>(metadata, 65533);
    out += std::string("\xFF\xE1", 2);
    // The two length bytes count themselves but not the marker, high byte first: 3401 bytes of
    // data give 3403, written 0D 4B. This is why a segment holds at most 65533 bytes, since 65533
    // + 2 is the largest 16-bit value.
    out += static_cast<char>((n + 2) >> 8);
    out += static_cast<char>((n + 2) & 0xFF);
    out += std::string(n, 'm');
    metadata -= n;
  }
  // A baseline frame header: marker, length 17 and 8 bits per sample. JPEG puts the height before
  // the width, so swapping the pairs below would turn 640 x 480 into 480 x 640.
  out += std::string("\xFF\xC0\0\x11\x08", 5);
  out += static_cast<char>(h >> 8);
  out += static_cast<char>(h & 0xFF);
  out += static_cast<char>(w >> 8);
  out += static_cast<char>(w & 0xFF);
  // Three colour components of three bytes each complete the 17 bytes of the frame header. The
  // start-of-scan marker then ends what a size reader has to look at.
  out += std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01\xFF\xDA", 12);
  return out;
}
std::string pic_gif_head(std::uint32_t w, std::uint32_t h) {
  std::string out("GIF89a", 6);
  // GIF sizes are 16-bit with the low byte first: 300 (0x012C) is written 2C 01. The three zeros
  // finish the logical screen descriptor and announce no colour table.
  out += {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8), static_cast<char>(h & 0xFF),
          static_cast<char>(h >> 8), 0, 0, 0};
  // The image descriptor repeats the size of the logical screen at offset 0, 0, so the expected
  // size is the same whichever of the two the reader uses.
  out += {',', 0, 0, 0, 0, static_cast<char>(w & 0xFF), static_cast<char>(w >> 8), static_cast<char>(h & 0xFF),
          static_cast<char>(h >> 8), 0};
  return out;
}
std::string pic_webp_head(std::uint32_t w, std::uint32_t h) {
  // VP8L: signature 0x2F, then 14-bit width-1 and height-1.
  const std::uint32_t bits = (w - 1) | ((h - 1) << 14);
  // The four bytes after the signature hold the packed sizes, low byte first. For 2048 x 1536 the
  // value is 2047 | 1535 << 14 = 0x017FC7FF, stored as FF C7 7F 01. Sides from 1 to 16384 fit; a
  // side of 0 would wrap in the subtraction above.
  std::string chunk("\x2F", 1);
  for (int i = 0; i < 4; ++i) chunk += static_cast<char>(bits >> (8 * i));
  std::string out = "RIFF" + std::string("\0\0\0\0", 4) + "WEBPVP8L";
  // The chunk length is 5, one signature byte and four size bytes. RIFF pads a chunk of odd length
  // to an even one without counting the pad, hence the extra zero byte at the end. The RIFF size
  // itself is left at 0, so the reader must not depend on it.
  out += {static_cast<char>(chunk.size()), 0, 0, 0};
  return out + chunk + std::string(1, '\0');
}

// Encodes raw bytes the way a tool result carries them. make_image fills in width and height
// itself, so tests read the sizes from the returned part.
ToolResultContent pic_image(const std::string& bytes, const char* mime = "image/png") {
  return ToolResultContent::make_image(platform::base64::encode(bytes), mime);
}

// A picture of w x h whose base64 is `size` bytes long.
ToolResultContent pic_sized(std::uint32_t w, std::uint32_t h, std::size_t size) {
  std::string bytes = pic_png_head(w, h);
  // Three bytes encode to four characters, so `size` should be a multiple of 4 to be met exactly:
  // 2000 gives 1500 bytes and 2000 characters without padding. Below 44 the resize would cut into
  // the 33-byte PNG head and the size would become unreadable.
  bytes.resize(size / 4 * 3, 'p');
  return pic_image(bytes);
}

TEST(Pictures, SizesAreReadFromTheBase64Header) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
    std::uint32_t width, height;
  };
  // A size of 0 x 0 stands for "could not be read". The last case holds a well-formed PNG head
  // under a JPEG media type, which shows that the header is read as the declared type and not by
  // sniffing the bytes.
  const Case cases[] = {
      {"png", pic_png_head(1280, 800) + std::string(100000, 'x'), "image/png", 1280, 800},
      {"jpeg", pic_jpeg_head(640, 480, 0), "image/jpeg", 640, 480},
      // The frame header after 200 KB of metadata: the prefix read grows.
      {"jpeg after metadata", pic_jpeg_head(3000, 2000, 200000), "image/jpeg", 3000, 2000},
      {"gif", pic_gif_head(300, 200), "image/gif", 300, 200},
      {"webp", pic_webp_head(2048, 1536), "image/webp", 2048, 1536},
      {"not an image", std::string("hello there"), "image/png", 0, 0},
      {"wrong media type", pic_png_head(10, 10), "image/jpeg", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResultContent part = pic_image(c.bytes, c.mime);
    EXPECT_EQ(part.width, c.width);
    EXPECT_EQ(part.height, c.height);
  }
  // Data that is no base64 at all has no size.
  EXPECT_FALSE(tw_agent::types::declared_picture_size("%%%%", "image/png"));
}

TEST(Pictures, EachProviderCountsByItsOwnFormula) {
  struct Case {
    pictures::Counting counting;
    std::uint32_t width, height;
    std::uint64_t tokens;
  };
  using C = pictures::Counting;
  // Expected values round up: 1280 x 800 / 750 is 1365.3, so 1366, and 200 x 200 gives 53.3, so
  // 54. Small pictures are not enlarged for OpenAI: 100 x 100 is one tile. Either takes the higher
  // of the two counts: 1366 against 1105 for the screenshot, and 1534 against 1445 when the size
  // is unknown.
  const Case cases[] = {
      // OpenAI: 1024 x 1024 -> 768 x 768, four tiles.
      {C::OpenAi, 1024, 1024, 765},
      // 2048 x 4096 -> 1024 x 2048 -> 768 x 1536: two by three tiles.
      {C::OpenAi, 2048, 4096, 85 + 170 * 6},
      // A 1280 x 800 screenshot: 1228 x 768, three by two tiles.
      {C::OpenAi, 1280, 800, 85 + 170 * 6},
      {C::OpenAi, 100, 100, 85 + 170},
      // Anthropic: 1000 x 1000 costs 1,000,000 / 750.
      {C::Anthropic, 1000, 1000, 1334},
      {C::Anthropic, 1280, 800, 1366},
      {C::Anthropic, 200, 200, 54},
      // Large pictures are fitted to about 1.15 megapixels first.
      {C::Anthropic, 4000, 4000, 1533},
      {C::Anthropic, 2048, 2048, 1533},
      // Unreadable: the most each can count.
      {C::Anthropic, 0, 0, 1534},
      {C::OpenAi, 0, 0, 85 + 170 * 8},
      {C::Either, 1280, 800, 1366},
      {C::Either, 0, 0, 1534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(pictures::picture_tokens(c.counting, c.width, c.height), c.tokens);
  }
}

TEST(Pictures, RoutesFollowTheirServicesRules) {
  using P = tw_agent::config::Provider;
  struct Case {
    P provider;
    const char* model;
    pictures::Counting counting;
    std::size_t max_pictures;
  };
  // On OpenRouter the model name decides, not the provider: the same provider appears with all
  // three ways of counting. A model of neither family gets the higher count of tokens and the
  // lower limit of 100 pictures.
  const Case cases[] = {
      {P::Anthropic, "claude-sonnet-4", pictures::Counting::Anthropic, 100},
      {P::OpenRouter, "anthropic/claude-sonnet-4", pictures::Counting::Anthropic, 100},
      {P::Databricks, "databricks-claude-sonnet-4", pictures::Counting::Anthropic, 100},
      {P::DatabricksV2, "databricks-claude-opus-4", pictures::Counting::Anthropic, 100},
      {P::OpenAi, "gpt-5", pictures::Counting::OpenAi, 500},
      {P::OpenRouter, "openai/gpt-5", pictures::Counting::OpenAi, 500},
      {P::OpenAi, "o3", pictures::Counting::OpenAi, 500},
      {P::OpenRouter, "google/gemini-2.5-pro", pictures::Counting::Either, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const pictures::Rules rules = pictures::rules_for(c.provider, c.model);
    EXPECT_EQ(rules.counting, c.counting);
    EXPECT_EQ(rules.max_pictures, c.max_pictures);
  }
}

TEST(Pictures, RefusalsOfPicturesOrSizeAreRecognised) {
  struct Case {
    const char* text;
    bool size;
  };
  // Through OpenRouter the upstream refusal arrives as escaped JSON inside a string, so it has to
  // be recognised there as well. A prompt with too many tokens is deliberately not a size refusal,
  // although its wording also has the form "X > Y maximum".
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"Too much media: 0 document pages + 104 images > 100"}})",
       true},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.3.content.0.tool_result: At least one of the image dimensions exceed max allowed size for many-image requests: 2000 pixels"}})",
       true},
      {R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})", true},
      {R"({"error":{"code":400,"message":"Provider returned error","metadata":{"raw":"{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"Too much media: 0 document pages + 101 images > 100\"}}"}}})",
       true},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.content.0.image.source.base64: image exceeds 5 MB maximum: 5316876 bytes > 5242880 bytes"}})",
       true},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
       false},
      {R"({"error":{"message":"Invalid image.","type":"invalid_request_error"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tw_agent::llm::is_request_size_error(c.text), c.size);
  }
  // A picture whose data does not decode, in each service's words; a refused
  // size or an unsupported input is no such refusal.
  const std::pair<const char*, bool> unreadable[] = {
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.3.content.0.content.1.image.source.base64: Could not process image"}})",
       true},
      {R"({"error":{"message":"You uploaded an unsupported image. Please make sure your image is valid.","type":"invalid_request_error","param":null,"code":"image_parse_error"}})",
       true},
      {R"({"error":{"message":"The image data you provided does not represent a valid image. Please check your input and try again with one of the supported image formats: ['image/jpeg', 'image/png', 'image/gif', 'image/webp'].","type":"invalid_request_error","param":"input","code":"invalid_value"}})",
       true},
      {R"({"error":{"code":400,"message":"Provider returned error","metadata":{"raw":"{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"messages.1.content.0.image.source.base64: Could not process image\"}}"}}})",
       true},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"Too much media: 0 document pages + 104 images > 100"}})",
       false},
      {R"({"error":{"message":"No endpoints found that support image input","code":404}})", false},
  };
  for (const auto& [text, expected] : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tw_agent::llm::is_unreadable_image_error(text), expected);
  }
}

// A history of `rounds` tool rounds, each with `per_round` pictures from
// `make`; the last round has no reply yet when `unseen` is set.
std::vector<HistoryItem> pic_history(std::size_t rounds, std::size_t per_round,
                                         const std::function<ToolResultContent(std::size_t)>& make, bool unseen) {
  // The layout is one user item, then for each round an assistant item with the calls, one result
  // per call and possibly a reply. With an unanswered single round, index 2 is therefore the first
  // picture; tests below index the history on that basis.
  std::vector<HistoryItem> out;
  out.push_back(HistoryItem::user("look"));
  std::size_t n = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    std::vector<ToolCall> calls;
    // n does not move in this loop, only in the one that adds the results, so the call ids
    // announced here match the ids of the results that follow.
    for (std::size_t i = 0; i < per_round; ++i) calls.push_back(ToolCall{"c" + std::to_string(n + i), "dev__view_image"});
    out.push_back(HistoryItem::assistant("", calls));
    for (std::size_t i = 0; i < per_round; ++i, ++n) {
      out.push_back(HistoryItem::tool_result(ToolResult{"c" + std::to_string(n), {make(n)}, false}));
    }
    // Every round but the last gets a reply, which marks its pictures as seen by the model. The
    // last round gets one only when `unseen` is false.
    if (r + 1 < rounds || !unseen) out.push_back(HistoryItem::assistant("seen"));
  }
  return out;
}

// Which pictures (by their order) are still pictures.
std::vector<std::size_t> pic_kept(const std::vector<HistoryItem>& history) {
  std::vector<std::size_t> out;
  std::size_t n = 0;
  for (const auto& item : history) {
    const auto* r = item.as_tool_result();
    if (!r) continue;
    for (const auto& part : r->content) {
      if (part.is_image()) out.push_back(n);
      // A note left in a picture's place still counts as a position, so the numbers stay those of
      // the original order: two notes followed by a picture give {2}. This relies on the notes
      // beginning with "[image: "; with another beginning, later pictures would be numbered too
      // low.
      if (part.is_image() || part.text.starts_with("[image: ")) ++n;
    }
  }
  return out;
}

// Half-open like an iterator range: (20, 23) gives 20, 21, 22, and an empty list comes back when
// `from` is not below `to`.
std::vector<std::size_t> pic_range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(Pictures, OldestPicturesGiveWayToTheirNote) {
  const auto small = [](std::size_t) { return pic_sized(640, 400, 2000); };
  struct Case {
    const char* name;
    std::size_t rounds, per_round;
    std::function<ToolResultContent(std::size_t)> make;
    bool unseen;
    pictures::Rules rules;
    std::vector<std::size_t> kept;
  };
  pictures::Rules anthropic = pictures::kAnthropicRules;
  pictures::Rules small_request = anthropic;
  small_request.max_request_bytes = 16 * 4096;  // a sixteenth of it is the margin
  // The order of `kept` is the order of the history, oldest first. In the count case 6 x 20 = 120
  // pictures meet a limit of 100, so 0 to 19 go. In the byte case 20 pictures of 5000 bytes come
  // to 100000 against a request of 65536; the nine oldest go and eleven, 55000 bytes, stay. The
  // oversized picture has 5242884 bytes, the next multiple of four above 5 MB, and goes although
  // it is new and one of only three.
  const Case cases[] = {
      {"within the count", 5, 20, small, true, anthropic, pic_range(0, 100)},
      {"over the count: the oldest go", 6, 20, small, true, anthropic, pic_range(20, 120)},
      {"OpenAI takes more", 6, 20, small, true, pictures::kOpenAiRules, pic_range(0, 120)},
      // A large old picture goes when the request holds more than 20.
      {"old large picture among many", 3, 10,
       [](std::size_t n) { return n == 3 ? pic_sized(2048, 1536, 2000) : pic_sized(640, 400, 2000); }, true,
       anthropic, [] {
         auto v = pic_range(0, 30);
         v.erase(v.begin() + 3);
         return v;
       }()},
      // An unreadable size may be any size.
      {"old unreadable picture among many", 3, 10,
       [](std::size_t n) {
         // This text is passed on as it is, not through pic_image: it is valid base64 but decodes
         // to bytes without a PNG signature, so the part has no known size.
         return n == 0 ? ToolResultContent::make_image(std::string(2000, 'A'), "image/png")
                       : pic_sized(640, 400, 2000);
       },
       true, anthropic, pic_range(1, 30)},
      // A large new picture is kept: the request is made one of few.
      {"new large picture among many", 3, 10,
       [](std::size_t n) { return n == 29 ? pic_sized(2048, 1536, 2000) : pic_sized(640, 400, 2000); }, true,
       anthropic, pic_range(10, 30)},
      {"large pictures among few", 2, 10, [](std::size_t) { return pic_sized(2048, 1536, 2000); }, true, anthropic,
       pic_range(0, 20)},
      // Bytes: the request keeps what fits, newest last to go.
      {"request bytes", 2, 10, [](std::size_t) { return pic_sized(640, 400, 5000); }, true, small_request,
       pic_range(9, 20)},
      {"a picture over 5 MB never goes out", 1, 3,
       [](std::size_t n) { return n == 1 ? pic_sized(640, 400, 5242884) : pic_sized(640, 400, 2000); }, true,
       anthropic, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = pic_history(c.rounds, c.per_round, c.make, c.unseen);
    // The count is taken before fitting because fit changes the history in place. Its return value
    // must equal the number of pictures that became notes.
    const std::size_t before = pic_kept(history).size();
    const std::size_t turned = pictures::fit(history, c.rules, 1000);
    EXPECT_EQ(pic_kept(history), c.kept);
    EXPECT_EQ(turned, before - c.kept.size());
  }
}

// A picture the provider could not read: the round not yet seen gives way,
// the pictures read before stay; with no unseen round, all go.
TEST(Pictures, UnreadablePicturesGiveWayToTheirNote) {
  const auto small = [](std::size_t) { return pic_sized(640, 400, 2000); };
  struct Case {
    const char* name;
    bool unseen;
    std::vector<std::size_t> kept;
  } cases[] = {{"a new round", true, pic_range(0, 6)}, {"every round seen", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = pic_history(3, 3, small, c.unseen);
    // Three rounds of three make nine pictures. With a new round only its three are replaced and 0
    // to 5 stay; with every round seen all nine go, since nothing tells which one was refused.
    EXPECT_EQ(pictures::note_unreadable(history), 9 - c.kept.size());
    EXPECT_EQ(pic_kept(history), c.kept);
    // When every round has been seen the history ends with the assistant's reply, so the last tool
    // result is one place further back.
    const auto* last = history[c.unseen ? history.size() - 1 : history.size() - 2].as_tool_result();
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->content[0].text.starts_with("[image: image/png, ")) << last->content[0].text;
    EXPECT_TRUE(last->content[0].text.ends_with("(the provider could not read this picture)"));
  }
  std::vector<HistoryItem> none{HistoryItem::user("hi")};
  EXPECT_EQ(pictures::note_unreadable(none), 0u);
}

TEST(Pictures, FittingKeepsTheRequestBytesAndTheUnseenRound) {
  // 3 MB pictures (4 MB of base64): a 32 MB request takes seven.
  auto history = pic_history(1, 12, [](std::size_t) { return pic_sized(1500, 1000, 4000000); }, true);
  // Twelve pictures of 4000000 bytes are too many, and so are eight: 32000000 is below 33554432,
  // but not below the 31457280 left once a sixteenth is held back as margin. Seven remain, so the
  // five oldest go even though the whole round is unseen.
  pictures::fit(history, pictures::kAnthropicRules, 20000);
  EXPECT_EQ(pic_kept(history), pic_range(5, 12));
  const pictures::Census left = pictures::census(history);
  EXPECT_EQ(left.pictures, 7u);
  EXPECT_LT(left.bytes, 33554432u);
  // The notes say what each picture was.
  const auto* first = history[2].as_tool_result();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->content[0].text, "[image: image/png, 4000000 base64 bytes]");

  // Seen pictures go before unseen ones, whatever their age in the round.
  auto two = pic_history(2, 10, [](std::size_t) { return pic_sized(640, 400, 2000); }, true);
  pictures::Rules few = pictures::kAnthropicRules;
  // Twenty pictures against a limit of 12 means eight must go. All eight come from the answered
  // round, leaving its last two and the ten unseen ones.
  few.max_pictures = 12;
  pictures::fit(two, few, 0);
  EXPECT_EQ(pic_kept(two), pic_range(8, 20));
}

TEST(Pictures, RefusalsTightenTheLimits) {
  // The census says what the refused request held: 40 pictures and 800000 bytes. The new limits
  // are half of these, 20 and 400000, and not the 30 named in the refusal.
  const pictures::Census census{40, 800000};
  const pictures::Rules count =
      pictures::tightened(pictures::kAnthropicRules, census, "Too much media: 0 document pages + 40 images > 30");
  EXPECT_EQ(count.max_pictures, 20u);
  EXPECT_EQ(count.max_total_picture_bytes, 400000u);
  // A refusal over the sides of pictures says nothing about bytes, so only the count is halved and
  // the byte limit keeps its earlier value.
  const pictures::Rules sides = pictures::tightened(
      pictures::kAnthropicRules, census,
      "At least one of the image dimensions exceed max allowed size for many-image requests: 2000 pixels");
  EXPECT_EQ(sides.max_pictures, 20u);
  EXPECT_EQ(sides.max_total_picture_bytes, pictures::kAnthropicRules.max_total_picture_bytes);
  const pictures::Rules size =
      pictures::tightened(pictures::kAnthropicRules, pictures::Census{7, 28000000}, "request_too_large");
  // The halving is integer division, so seven pictures become three.
  EXPECT_EQ(size.max_pictures, 3u);
  EXPECT_EQ(size.max_total_picture_bytes, 14000000u);
}

TEST(Pictures, ContextWeightCountsPicturesAsTheProviderDoes) {
  std::vector<HistoryItem> history{HistoryItem::user("look"),
                                   HistoryItem::tool_result(ToolResult{"c1", {pic_sized(1280, 800, 20000)}, false})};
  // The 4 and 2 are the lengths of "look" and "c1", and 9 is that of "image/png". The picture adds
  // its token count and not its 20000 bytes of base64, which would otherwise dwarf the text.
  EXPECT_EQ(pictures::context_weight(history, pictures::Counting::Anthropic), 4u + 2u + 9u + 1366u);
  EXPECT_EQ(pictures::context_weight(history, pictures::Counting::OpenAi), 4u + 2u + 9u + 1105u);
}

}  // namespace
