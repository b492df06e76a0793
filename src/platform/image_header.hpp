// The sizes an image file declares, read from its headers without decoding
// it: what view_image shows for an image it passes through and what its
// pixel cap counts, and what the agent weighs a picture by. A reader draws a
// GIF frame on the GIF's logical screen, a WebP on its canvas: each declared
// size counts, the frame's and the canvas's alike, so a tiny frame on a huge
// screen is no small image.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::image_header {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return static_cast<std::uint64_t>(width) * height; }
  bool operator==(const Size&) const = default;
};

struct Declared {
  Size size;     // the image as readers show it: the canvas, else the frame
  Size largest;  // of every size declared, the one with the most pixels
};

// `mime` is the format recognised by its signature ("image/png",
// "image/jpeg", "image/gif", "image/webp"). The error says what is missing
// or unreadable.
std::expected<Declared, std::string> read(std::string_view bytes, std::string_view mime);

}  // namespace platform::image_header
