// The image module seen from tw-dev-mcp: loaded with dlopen on first use
// (next to the executable), so that the other modes never map libvips.
#pragma once

#include <atomic>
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

// Given up on from another thread (the call was cancelled): a decode given
// it, and every encode of what it decoded, stops at its next step and fails.
class Stop {
 public:
  virtual ~Stop() = default;
  void request() { requested_.store(true, std::memory_order_relaxed); }
  // Asked by the decoding thread and libvips's own at each step: for every
  // read of the encoded bytes and every finished tile.
  virtual bool requested() const { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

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
// `stop`, when given, must outlive the decoded image.
std::expected<Decoded, std::string> decode(std::string_view bytes, std::uint64_t max_bytes,
                                           const Stop* stop = nullptr);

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
