#pragma once
// Small picture files for tests: a whole PNG (one-bit grey, a diagonal
// line) of any size, padded with a private chunk, and a JPEG whose segments
// read through to its EOI; and the ways such a file is broken while its
// header still reads (cut short, a byte of its data changed).
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tw_test::picture_bytes {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// A PNG of w x h (its diagonal line shifted by `seed`), grown to `size`
// bytes with a private chunk of noise when it is smaller, as a screenshot or
// a photo is large.
inline std::string png(std::uint32_t w, std::uint32_t h, std::size_t size = 0, std::uint32_t seed = 0) {
  const std::size_t row = (w + 7) / 8;
  std::string raw;
  raw.reserve((row + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::string line(row + 1, '\0');
    const std::uint32_t x = (y + seed) % w;
    line[1 + x / 8] = static_cast<char>(0x80 >> (x % 8));
    raw += line;
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) +
                    png_chunk("IHDR", be32(w) + be32(h) + std::string("\x01\x00\x00\x00\x00", 5)) +
                    png_chunk("IDAT", packed);
  if (out.size() + 24 < size) {
    std::string noise(size - out.size() - 24, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : noise) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    out += png_chunk("twNo", noise);
  }
  return out + png_chunk("IEND", "");
}

// A baseline JPEG of w x h, three components: its frame and scan headers,
// entropy-coded bytes (a stuffed 0xFF among them and a restart marker), EOI.
inline std::string jpeg(std::uint16_t w, std::uint16_t h) {
  auto be16 = [](std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xC0", 2) + be16(17) + '\x08' + be16(h) + be16(w) + '\x03' +
         std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
  out += std::string("\xFF\xDA", 2) + be16(12) + '\x03' + std::string("\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 9);
  out += std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78\x9A", 9);
  return out + std::string("\xFF\xD9", 2);
}

// The first `keep` of `bytes` (a file cut short).
inline std::string cut(std::string bytes, std::size_t keep) { return bytes.substr(0, keep); }

// `bytes` with the byte at `at` inverted.
inline std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(~bytes[at]);
  return bytes;
}

}  // namespace tw_test::picture_bytes
