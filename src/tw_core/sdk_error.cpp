/*
 * Builds SdkError values through one factory per kind and turns them into display text. The
 * factories store only the raw detail or the two sizes, and message() adds the wording, so callers
 * pass text without the "invalid input: " style prefix.
 */
#include "tw_core/sdk_error.hpp"

#include <utility>

namespace tw_sdk {

SdkError SdkError::content_too_large(std::uint64_t max, std::uint64_t got) {
  return SdkError(Kind::ContentTooLarge, {}, max, got);
}
SdkError SdkError::invalid_tag(std::string text) {
  return SdkError(Kind::InvalidTag, std::move(text), 0, 0);
}
SdkError SdkError::emoji_too_long() { return SdkError(Kind::EmojiTooLong, {}, 0, 0); }
SdkError SdkError::too_many_mentions() { return SdkError(Kind::TooManyMentions, {}, 0, 0); }
SdkError SdkError::invalid_diff_metadata(std::string text) {
  return SdkError(Kind::InvalidDiffMetadata, std::move(text), 0, 0);
}
SdkError SdkError::invalid_input(std::string text) {
  return SdkError(Kind::InvalidInput, std::move(text), 0, 0);
}

std::string SdkError::message() const {
  switch (kind_) {
    case Kind::ContentTooLarge:
      return "content exceeds maximum size of " + std::to_string(max_) + " bytes (got " +
             std::to_string(got_) + ")";
    case Kind::InvalidTag:
      return "invalid tag: " + text_;
    // The limits 64 and 50 are fixed in these texts, not carried in the error, so they must be
    // kept in step with the checks that raise them.
    case Kind::EmojiTooLong:
      return "emoji exceeds maximum length of 64 characters";
    case Kind::TooManyMentions:
      return "too many mentions (max 50)";
    case Kind::InvalidDiffMetadata:
      return "invalid diff metadata: " + text_;
    case Kind::InvalidInput:
      return "invalid input: " + text_;
  }
  return {};
}

}  // namespace tw_sdk
