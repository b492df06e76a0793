// The size the agent reads from a picture's base64 data (a tool's result):
// the first line of the input is the media type, the rest the data. A size
// read is never empty, and when the header reader finds a size in all of the
// decoded data (of at most a mebibyte of base64), the agent reads that size:
// reading only the leading part changes nothing.
#include "fuzz.hpp"
#include "platform/base64.hpp"
#include "platform/image_header.hpp"
#include "tw_agent/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  const std::size_t line = text.find('\n');
  const std::string_view mime = line == std::string_view::npos ? std::string_view("image/png") : text.substr(0, line);
  const std::string_view payload = line == std::string_view::npos ? text : text.substr(line + 1);
  auto read = tw_agent::types::declared_picture_size(payload, mime);
  if (read) TW_FUZZ_CHECK(read->width > 0 && read->height > 0, "an empty size was read");
  auto whole = platform::base64::decode_to_string(payload);
  if (whole && payload.size() <= 1048576) {
    if (auto declared = platform::image_header::read(*whole, mime)) {
      TW_FUZZ_CHECK(read.has_value(), "the leading part gives no size");
      TW_FUZZ_CHECK(read->width == declared->size.width && read->height == declared->size.height,
                    "the leading part gives another size");
    }
  }
  return 0;
}
