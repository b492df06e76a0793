/*
 * Checks how root and reply ids are read from "e" tags and resolved into one pair. Each table row
 * passes through the parser for raw tags, then resolve(), and finally through an event that holds
 * the same tags and must give equal markers. The id constants are shared by both tests and are 64
 * characters long, so a row that is passed over fails for the reason in its name.
 */
#include "tw_core/nip10.hpp"

#include <gtest/gtest.h>

namespace {

using tw_core::nip10::parse_thread_markers;
using tw_core::nip10::parse_thread_markers_from_parts;
using tw_core::nip10::ThreadMarkers;

const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string C(64, 'c');
const std::string UPPER = std::string(63, 'A') + "F";

struct MarkerCase {
  const char* name;
  std::vector<std::vector<std::string>> tags;
  std::optional<std::string> root;
  std::optional<std::string> reply;
  std::optional<std::pair<std::string, std::string>> resolved;
};

TEST(Nip10, MarkersAndResolution) {
  // The marker is read at index 3, so in {"e", A, "root"} the word sits in the wrong place and is
  // ignored. A lone reply resolves to itself twice, whereas a lone root gives no pair.
  const std::vector<MarkerCase> cases = {
      {"root and reply", {{"e", A, "", "root"}, {"e", B, "", "reply"}}, A, B, std::pair{A, B}},
      {"lone root resolves to nothing", {{"e", A, "", "root"}}, A, std::nullopt, std::nullopt},
      {"lone reply is its own root", {{"e", B, "wss://r", "reply"}}, std::nullopt, B,
       std::pair{B, B}},
      {"second reply wins", {{"e", A, "", "reply"}, {"e", C, "", "reply"}}, std::nullopt, C,
       std::pair{C, C}},
      {"three values passed over", {{"e", A, "root"}}, std::nullopt, std::nullopt, std::nullopt},
      {"63 characters passed over", {{"e", std::string(63, 'a'), "", "reply"}}, std::nullopt,
       std::nullopt, std::nullopt},
      {"mention marker and other names passed over",
       {{"e", A, "", "mention"}, {"E", B, "", "reply"}, {"q", B, "", "reply"}}, std::nullopt,
       std::nullopt, std::nullopt},
      {"upper-case id kept as written", {{"e", UPPER, "", "reply"}}, std::nullopt, UPPER,
       std::pair{UPPER, UPPER}},
      {"marker case matters", {{"e", A, "", "Reply"}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadMarkers m = parse_thread_markers_from_parts(c.tags);
    EXPECT_EQ(m.root, c.root);
    EXPECT_EQ(m.reply, c.reply);
    EXPECT_EQ(m.resolve(), c.resolved);

    // Setting the tags is enough: the event is neither signed nor given an id before parsing.
    nostr::Event event;
    event.tags = c.tags;
    EXPECT_EQ(parse_thread_markers(event), m);
  }
}

TEST(Nip10, EventIdHex) {
  EXPECT_TRUE(tw_core::nip10::is_event_id_hex(A));
  EXPECT_TRUE(tw_core::nip10::is_event_id_hex(UPPER));
  EXPECT_FALSE(tw_core::nip10::is_event_id_hex(std::string(65, 'a')));
  // The length is right and g is the first letter past the hex digits, so the character check
  // alone must refuse it.
  EXPECT_FALSE(tw_core::nip10::is_event_id_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(tw_core::nip10::is_event_id_hex(""));
}

}  // namespace
