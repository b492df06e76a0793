// Image sources of view_image: base64 data: URLs, the animation checks on
// GIF and WebP bytes, the JPEG scan count and the sizes a file declares. A
// data: URL that decodes gives the same bytes when built again from them;
// the checks read inside the bytes only, the scan count stops one past its
// bound, and a size read is never empty and never larger than the largest
// size declared.
#include "fuzz.hpp"
#include "platform/base64.hpp"
#include "tw_dev_mcp/tools/image/header.hpp"
#include "tw_dev_mcp/tools/view_image.hpp"

namespace vi = tw_dev_mcp::view_image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  if (auto bytes = vi::decode_data_url(text)) {
    auto again = vi::decode_data_url("data:image/png;base64," + platform::base64::encode(*bytes));
    TW_FUZZ_CHECK(again && *again == *bytes, "data: URL does not rebuild");
  }
  (void)vi::is_animated_gif(text);
  (void)vi::is_animated_webp(text);
  TW_FUZZ_CHECK(vi::count_jpeg_scans(text, 3) <= 4, "the scan count ran past its bound");
  for (const char* mime : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    auto declared = vi::header::read(text, mime);
    if (!declared) continue;
    TW_FUZZ_CHECK(declared->size.width > 0 && declared->size.height > 0, "an empty size was read");
    TW_FUZZ_CHECK(declared->largest.pixels() >= declared->size.pixels(), "the largest size is not the largest");
  }
  return 0;
}
