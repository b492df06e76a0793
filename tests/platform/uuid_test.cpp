/*
 * Checks that UUID text parses, prints and generates consistently. Text goes through Uuid::parse,
 * which gives either a value, whose printed forms are compared, or an error, whose exact message
 * is compared. Generated values go back through the same parser, so printing and parsing must
 * agree.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using platform::uuid::Uuid;

TEST(Uuid, AcceptedFormsGiveCanonicalText) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* inputs[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* in : inputs) {
    auto parsed = Uuid::parse(in);
    // Stops the test before the dereferences below; the streamed error() is evaluated only when
    // parsing failed.
    ASSERT_TRUE(parsed.has_value()) << in << ": " << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), canonical) << in;
    EXPECT_EQ(parsed->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
  }
  EXPECT_EQ(platform::uuid::canonicalize("00000000000000000000000000000000").value(),
            "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RejectedFormsExplainWhy) {
  struct Case {
    const char* input;
    const char* description;
  };
  // Positions count bytes from 1, so the 'z' ending 32 digits is at 32. A bad character is
  // reported ahead of a wrong length: the last-but-one input has 37 bytes, yet its message names
  // byte 0xc3 at 36. Group lengths matter once the total is 36.
  const Case cases[] = {
      {"", "empty UUID"},
      {"67e55044", "invalid length: expected 32 or 36 characters, found 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32 or 36 characters, found 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid length: expected 32 or 36 characters, found 37"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character 'g' at 36"},
      {"67e5504410b1426f9247bb680e5fe0cz", "invalid character 'z' at 32"},
      {"67e550441-0b1-426f-9247-bb680e5fe0c8", "invalid length of group 1: expected 8, found 9"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid length of group 4: expected 4, found 16"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character 'U' at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid braced UUID: expected '{' 36 characters '}'"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
       "invalid length: expected 36 characters after \"urn:uuid:\", found 32"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character ' ' at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9", "invalid character byte 0xc3 at 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9", "invalid character byte 0xc3 at 35"},
  };
  for (const auto& c : cases) {
    auto parsed = Uuid::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.description) << c.input;
  }
}

TEST(Uuid, V4IsRandomWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    // The top two bits must be 10, so this byte lies in 0x80 to 0xBF.
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    const std::string text = u.to_string();
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: the version digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text).value(), u);
    seen.insert(text);
  }
  // The set drops duplicates, so a repeated value would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(Uuid().is_nil());
}
