#pragma once
// The one error type of the event builders, their validators and the owner
// attestation reader. The case says which kind of check failed; message()
// is the text callers show.
#include <cstdint>
#include <string>
#include <string_view>

namespace tw_sdk {

class SdkError {
 public:
  enum class Kind {
    ContentTooLarge,
    InvalidTag,
    EmojiTooLong,
    TooManyMentions,
    InvalidDiffMetadata,
    InvalidInput,
  };

  static SdkError content_too_large(std::uint64_t max, std::uint64_t got);
  static SdkError invalid_tag(std::string text);
  static SdkError emoji_too_long();
  static SdkError too_many_mentions();
  static SdkError invalid_diff_metadata(std::string text);
  static SdkError invalid_input(std::string text);

  Kind kind() const { return kind_; }
  // The carried text of InvalidTag, InvalidDiffMetadata and InvalidInput
  // (empty for the other cases).
  const std::string& text() const { return text_; }
  // ContentTooLarge only.
  std::uint64_t max() const { return max_; }
  std::uint64_t got() const { return got_; }

  // Display text, e.g. "invalid input: status must be ...".
  std::string message() const;

  bool operator==(const SdkError&) const = default;

 private:
  SdkError(Kind kind, std::string text, std::uint64_t max, std::uint64_t got)
      : kind_(kind), text_(std::move(text)), max_(max), got_(got) {}
  Kind kind_;
  std::string text_;
  std::uint64_t max_ = 0;
  std::uint64_t got_ = 0;
};

}  // namespace tw_sdk
