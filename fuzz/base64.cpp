// platform::base64: the vector and the scalar code agree on every text
// (the same bytes, or the same error), an accepted text is the one encoding
// of its bytes, and any bytes encode alike on both paths and decode back.
// The first byte picks the alphabet (even: standard, odd: URL-safe).
#include "fuzz.hpp"
#include "platform/base64.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = platform::base64::detail;
  if (size == 0) return 0;
  const bool url = data[0] % 2 == 1;
  const std::string_view text = tw_fuzz::as_text(data + 1, size - 1);
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  std::vector<detail::Path> paths{detail::Path::Scalar};
  if (detail::simd_available()) paths.push_back(detail::Path::Simd);

  const auto scalar = detail::decode(text, url, detail::Path::Scalar);
  const std::string scalar_encoding = detail::encode(bytes, url, detail::Path::Scalar);
  for (auto path : paths) {
    const auto decoded = detail::decode(text, url, path);
    TW_FUZZ_CHECK(decoded.has_value() == scalar.has_value(), "paths disagree on accepting: " + std::string(text));
    if (decoded) {
      TW_FUZZ_CHECK(*decoded == *scalar, "paths decode to different bytes: " + std::string(text));
      TW_FUZZ_CHECK(detail::encode(*decoded, url, path) == text, "accepted text is not its bytes' encoding");
    } else {
      TW_FUZZ_CHECK(decoded.error().message() == scalar.error().message(),
                    "paths refuse differently: " + decoded.error().message() + " / " + scalar.error().message());
    }
    const std::string encoding = detail::encode(bytes, url, path);
    TW_FUZZ_CHECK(encoding == scalar_encoding, "paths encode differently");
    const auto back = detail::decode(encoding, url, path);
    TW_FUZZ_CHECK(back.has_value() && *back == bytes, "encoding does not decode back: " + encoding);
  }
  return 0;
}
