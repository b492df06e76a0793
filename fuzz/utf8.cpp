// platform::utf8: the validity checks agree with each other and with the
// character walk, lossy decoding always gives valid text, and the control
// escapes for terminals leave no control character and no broken UTF-8.
// A file's text: its encoding fault is found exactly when it is not UTF-8,
// at a place within it, and the text as written holds no carriage return
// and a line feed for each line end.
#include <algorithm>

#include "fuzz.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace u = platform::utf8;
  const std::string_view text = tw_fuzz::as_text(data, size);
  const bool valid = u::is_valid(text);
  const std::size_t up_to = u::valid_up_to(text);
  TW_FUZZ_CHECK(valid == (up_to == text.size()), "is_valid and valid_up_to disagree");
  TW_FUZZ_CHECK(u::is_valid(text.substr(0, up_to)), "prefix up to valid_up_to is not valid");
  const std::string lossy = u::decode_lossy(text);
  TW_FUZZ_CHECK(u::is_valid(lossy), "decode_lossy gave invalid UTF-8");
  const std::string shown = u::escape_controls(text);
  TW_FUZZ_CHECK(u::is_valid(shown), "escape_controls gave invalid UTF-8");
  for (std::size_t pos = 0; pos < shown.size();) {
    const char32_t c = u::next_char(shown, pos);
    TW_FUZZ_CHECK(c >= 0x20 && (c < 0x7F || c > 0x9F), "escape_controls let a control character through");
  }
  const auto fault = u::encoding_fault(text);
  TW_FUZZ_CHECK(fault.has_value() != valid, "an encoding fault found in UTF-8 or missed outside it");
  if (fault) {
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < up_to; ++i)
      breaks += text[i] == '\n' ? (i == 0 || text[i - 1] != '\r') : text[i] == '\r';
    TW_FUZZ_CHECK(fault->other_encoding ? fault->line == 1 && fault->column == 1
                                        : fault->line == breaks + 1 && fault->column >= 1 && fault->column <= up_to + 1,
                  "an encoding fault placed outside the text");
    TW_FUZZ_CHECK(!fault->message().empty(), "an encoding fault without a message");
  }
  if (valid) {
    const std::string written = u::as_written(text);
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < size; ++i) breaks += text[i] == '\n' ? (i == 0 || text[i - 1] != '\r') : text[i] == '\r';
    TW_FUZZ_CHECK(written.find('\r') == std::string::npos, "a carriage return left in the text as written");
    TW_FUZZ_CHECK(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')) == breaks,
                  "a line end lost or made up");
    TW_FUZZ_CHECK(u::is_valid(written), "the text as written is not UTF-8");
  }
  if (valid) {
    TW_FUZZ_CHECK(lossy == text, "decode_lossy changed valid text");
    // Walking the characters and writing them back gives the text again.
    std::string rebuilt;
    std::size_t pos = 0, chars = 0;
    while (pos < text.size()) {
      u::append_char(rebuilt, u::next_char(text, pos));
      ++chars;
    }
    TW_FUZZ_CHECK(rebuilt == text, "next_char/append_char do not round-trip");
    TW_FUZZ_CHECK(chars == u::count_chars(text), "count_chars disagrees with the walk");
    const std::string_view cut = u::cut_at_boundary(text, size / 2);
    TW_FUZZ_CHECK(cut.size() <= size / 2 && u::is_valid(cut), "cut_at_boundary split a character");
    (void)u::quoted(text);
    (void)u::trim(text);
  }
  return 0;
}
