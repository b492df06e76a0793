// Image sources of view_image: base64 data: URLs, the animation checks on
// GIF and WebP bytes and the JPEG scan count. A data: URL that decodes gives
// the same bytes when built again from them; the checks read inside the
// bytes only, and the scan count stops one past its bound.
#include "fuzz.hpp"
#include "platform/base64.hpp"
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
  return 0;
}
