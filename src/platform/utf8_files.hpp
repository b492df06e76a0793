#pragma once
// Text files people write, in whatever editor: where their bytes stop being
// UTF-8, and their text as the author meant it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Where the bytes of a file stop being UTF-8, at the place an editor shows:
// lines end at CRLF, CR or LF, columns count characters (a leading UTF-8
// byte-order mark takes none).
struct EncodingFault {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string detail;           // "invalid UTF-8 byte #xff", "UTF-16 byte-order mark"
  bool other_encoding = false;  // the text begins with a UTF-16 or UTF-32 byte-order mark
  // "invalid UTF-8 byte #xff at line 3 column 7"; for another encoding
  // "UTF-16 byte-order mark at line 1 column 1: save it as UTF-8".
  std::string message() const;
};

// The first fault, or nothing for UTF-8 text.
std::optional<EncodingFault> encoding_fault(std::string_view bytes);

// A text as its author meant it, whatever the editor: a leading UTF-8
// byte-order mark dropped and every CRLF and lone CR read as a line feed.
std::string as_written(std::string_view text);

}  // namespace platform::utf8
