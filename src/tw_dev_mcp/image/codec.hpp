// The image module seen from tw-dev-mcp: loaded with dlopen on first use
// (next to the executable), so that the other modes never map libvips.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct tw_image;

namespace tw_dev_mcp::view_image::codec {

// Where to load the module from instead of next to the executable (tests).
void set_module_path(std::filesystem::path path);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Header dimensions; the error is the whole message ("image header read
// failed: ..." when the module cannot be loaded, else "image dimensions
// unreadable: ...").
std::expected<Dimensions, std::string> header(std::string_view bytes);

// A decoded image.
class Decoded {
 public:
  explicit Decoded(tw_image* image);
  ~Decoded();
  Decoded(Decoded&&) noexcept;
  Decoded& operator=(Decoded&&) = delete;
  tw_image* get() const { return image_; }

 private:
  tw_image* image_;
};

// Decodes within `max_bytes` of pixel memory; the error is the decoder's text.
std::expected<Decoded, std::string> decode(std::string_view bytes, std::uint64_t max_bytes);

struct Encoded {
  std::string bytes;
  std::string mime;  // "image/jpeg" or "image/png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Resizes to exactly width x height and encodes; the error is the whole
// message ("jpeg encode failed: ..." or "png encode failed: ...").
std::expected<Encoded, std::string> encode(const Decoded& image, std::uint32_t width, std::uint32_t height);

}  // namespace tw_dev_mcp::view_image::codec
