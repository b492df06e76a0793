/*
 * Finds the pixel sizes that a PNG, JPEG, GIF or WebP file declares, working from its raw bytes
 * without decoding the picture. The entry function picks one reader by the MIME string; that
 * reader walks the format's own blocks, hands sizes to note_size and ends in finished, which
 * refuses a zero side and lets the reported size compete for the largest. The byte helpers do no
 * bounds checks, so the readers compare their offset with the input's length first. Failures come
 * back as text in the result's error.
 */
#include "platform/image_header.hpp"

#include <optional>

namespace platform::image_header {

namespace {

// The cast to an unsigned byte comes first: where plain char is signed, 0xFF would widen to
// 0xFFFFFFFF and spoil the shifts and ors built on it.
std::uint32_t octet(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return octet(b, i) << 8 | octet(b, i + 1); }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le16(std::string_view b, std::size_t i) { return octet(b, i) | octet(b, i + 1) << 8; }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | octet(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) { return le24(b, i) | octet(b, i + 3) << 24; }

using Result = std::expected<Declared, std::string>;

Result unreadable(std::string what) { return std::unexpected(std::move(what)); }

// Keeps the size with the most pixels.
void note_size(Declared& d, Size s) {
  // On a tie the size noted first stays.
  if (s.pixels() > d.largest.pixels()) d.largest = s;
}

Result finished(Declared d) {
  if (d.size.width == 0 || d.size.height == 0) return unreadable("the image has no width or no height");
  note_size(d, d.size);
  return d;
}

Result png(std::string_view b) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height.
  if (b.size() < 8 + 8 + 8 || b.substr(12, 4) != "IHDR") return unreadable("no PNG header chunk (IHDR)");
  Declared d;
  d.size = {be32(b, 16), be32(b, 20)};
  return finished(d);
}

Result jpeg(std::string_view b) {
  // Every frame header (SOFn) before the first scan: width and height.
  std::optional<Size> frame;
  Declared d;
  std::size_t pos = 2;
  while (pos + 1 < b.size()) {
    if (octet(b, pos) != 0xFF) break;
    while (pos < b.size() && octet(b, pos) == 0xFF) ++pos;
    if (pos >= b.size()) break;
    const std::uint32_t marker = octet(b, pos++);
    if (marker == 0xD9 || marker == 0xDA) break;  // the end, or the first scan
    // Restart markers and marker 01 stand alone, with no length field to read.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (pos + 2 > b.size()) break;
    const std::size_t length = be16(b, pos);
    if (length < 2) break;
    // C4, C8 and CC lie inside the SOF range but carry no frame size.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && pos + 7 <= b.size()) {
      // Two length bytes and one precision byte come first, then the height before the width.
      const Size s{be16(b, pos + 5), be16(b, pos + 3)};
      if (!frame) frame = s;
      note_size(d, s);
    }
    pos += length;
  }
  if (!frame) return unreadable("no JPEG frame header (SOF)");
  d.size = *frame;
  return finished(d);
}

Result gif(std::string_view b) {
  if (b.size() < 13) return unreadable("GIF header truncated");
  Declared d;
  d.size = {le16(b, 6), le16(b, 8)};
  // The first image descriptor: left, top, width, height.
  auto colour_table = [](std::uint32_t flags) -> std::size_t { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; };
  // A colour table holds 3-byte entries: flags 0xF7 give 3 << 8 = 768 bytes, so the blocks start
  // at 781.
  std::size_t pos = 13 + colour_table(octet(b, 10));
  std::optional<Size> frame;
  while (pos < b.size() && !frame) {
    const std::uint32_t kind = octet(b, pos);
    if (kind == ',') {
      if (pos + 10 > b.size()) break;
      const std::uint32_t left = le16(b, pos + 1), top = le16(b, pos + 3);
      frame = Size{le16(b, pos + 5), le16(b, pos + 7)};
      // The frame as placed: a reader's canvas reaches its far corner.
      note_size(d, *frame);
      // A 10 x 10 frame placed at 5000, 5000 counts as 5010 x 5010.
      note_size(d, Size{left + frame->width, top + frame->height});
    } else if (kind == '!') {
      // Steps over the introducer and label; the sub-blocks that follow end at a zero length byte.
      pos += 2;
      while (pos < b.size()) {
        const std::uint32_t len = octet(b, pos++);
        if (len == 0) break;
        pos += len;
      }
    } else {
      break;
    }
  }
  if (!frame) return unreadable("no image in the GIF");
  // A screen of 0 x 0 is drawn at the frame's size.
  if (d.size.width == 0 && d.size.height == 0) d.size = *frame;
  // A screen with just one zero side was not replaced above and is refused here.
  return finished(d);
}

Result webp(std::string_view b) {
  // RIFF chunks from offset 12: a VP8X canvas, and the frame's VP8 or VP8L
  // bitstream header.
  Declared d;
  std::optional<Size> canvas, frame;
  std::size_t pos = 12;
  while (pos + 8 <= b.size() && !frame) {
    const std::string_view fourcc = b.substr(pos, 4);
    const std::uint64_t length = le32(b, pos + 4);
    const std::size_t data = pos + 8;
    if (fourcc == "VP8X" && data + 10 <= b.size()) {
      // Canvas sides are stored minus one, so a stored 0 means 1.
      canvas = Size{le24(b, data + 4) + 1, le24(b, data + 7) + 1};
    } else if (fourcc == "VP8 " && data + 10 <= b.size()) {
      // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit sizes.
      if (b.substr(data + 3, 3) != "\x9d\x01\x2a") return unreadable("VP8 start code missing");
      frame = Size{le16(b, data + 6) & 0x3FFF, le16(b, data + 8) & 0x3FFF};
    } else if (fourcc == "VP8L" && data + 5 <= b.size()) {
      if (octet(b, data) != 0x2F) return unreadable("VP8L signature missing");
      const std::uint32_t bits = le32(b, data + 1);
      // One word packs both sides, 14 bits apiece and stored minus one.
      frame = Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    // RIFF pads odd chunks without counting the pad byte: length 5 advances 6.
    pos = data + length + (length & 1);
  }
  if (!canvas && !frame) return unreadable("no WebP image header (VP8, VP8L or VP8X)");
  if (frame) note_size(d, *frame);
  d.size = canvas ? *canvas : *frame;
  return finished(d);
}

}  // namespace

std::expected<Declared, std::string> read(std::string_view bytes, std::string_view mime) {
  if (mime == "image/png") return png(bytes);
  if (mime == "image/jpeg") return jpeg(bytes);
  if (mime == "image/gif") return gif(bytes);
  if (mime == "image/webp") return webp(bytes);
  return unreadable("unknown format");
}

}  // namespace platform::image_header
