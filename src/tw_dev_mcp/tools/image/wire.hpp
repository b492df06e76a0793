// What tw-dev-mcp and its image decoder (the program tw-dev-mcp-decode, one
// process per decode) say to each other over the decoder's stdin and stdout,
// and the limits they share. Both sides are built from this one header on
// the same machine, so numbers travel in the machine's own byte order.
//
// Request, on the decoder's stdin: kRequestMagic, the longest-edge cap
// (u32), the byte count (u64), the encoded image.
// Reply, on its stdout, one of:
//   kImage: width, height, source width, source height (u32 each), 1 for PNG
//           or 0 for JPEG (u8), byte count (u64), the encoded bytes;
//   kError: byte count (u32), the whole error message the call answers;
//   kNoMemory: nothing more (the image needs more than the memory budget);
//   kTooLarge: the byte count (u64) of the smaller of the two encodings,
//              both over the output cap.
// A decoder that runs out of memory where it cannot answer (an allocation
// deep inside a library) exits with kExitNoMemory instead.
//
// The launcher (the decoder program started with "launcher") takes
// requests on a Unix packet socket at its stdin, one packet each, and
// answers each with an i64:
//   kStart, the decoder's folder (the rest of the packet), with two
//     descriptors attached: the decoder's stdin and stdout. Answer: the new
//     decoder's pid, which is also its process group, or -errno.
//   kReap, the pid (i32): waits for that decoder to end. Answer: its raw
//     wait status, or a negative number when it is no decoder of this
//     launcher.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tw_dev_mcp::view_image::wire {

inline constexpr std::uint32_t kRequestMagic = 0x31445754;  // "TWD1"

enum class Reply : std::uint8_t { kImage = 0, kError = 1, kNoMemory = 2, kTooLarge = 3 };

inline constexpr int kExitNoMemory = 86;

enum class Launch : std::uint8_t { kStart = 1, kReap = 2 };
// The largest request packet (a folder's path and its tag).
inline constexpr std::size_t kLaunchRequestLimit = 4096 + 1;

// Pixels: width x height read from the image header.
inline constexpr std::uint64_t kPixelLimit = 67'108'864;
// Memory the decoding may take for the image's pixels.
inline constexpr std::uint64_t kMemoryBudget = 268'435'456;
// The decoder's whole address space: the budget plus a fixed margin for
// what the program itself maps (libvips and its libraries, about 150 MiB
// with one malloc arena and no loadable modules), its working rows, and
// what a decoding library keeps beside the pixels: a progressive JPEG
// without chroma subsampling at the pixel cap holds 384 MiB of
// coefficients while it reads its scans, the largest honest source there is.
inline constexpr std::uint64_t kAddressSpaceLimit = kMemoryBudget + 448ull * 1024 * 1024;
// Temporary files the decoder may write (libvips keeps large images on disk
// only when told to; the decoder is not).
inline constexpr std::uint64_t kFileSizeLimit = 64ull * 1024 * 1024;
// CPU seconds of one decode, all its threads together: the largest image
// allowed takes a few.
inline constexpr std::uint64_t kCpuSeconds = 60;
// Encoded bytes of an answer (the tool's output cap) and of a request (its
// source cap), each with room for its framing.
inline constexpr std::uint64_t kOutputLimit = 3'145'728;
inline constexpr std::uint64_t kSourceLimit = 20'971'520;
// The decoder's worker threads: more buy little for one image and each
// reserves a stack inside the address space limit.
inline constexpr int kDecoderThreads = 2;

// The size of a resize to `target` on the longer side: the shorter side
// scaled down in proportion, never below one pixel.
inline std::pair<std::uint32_t, std::uint32_t> resized_dims(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t target) {
  auto scaled = [&](std::uint64_t side, std::uint64_t longer) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, side * target / std::max<std::uint64_t>(longer, 1)));
  };
  if (width >= height) return {target, scaled(height, width)};
  return {scaled(width, height), target};
}

// Writes all of `data` to the blocking descriptor `fd` (a pipe to or from
// a decoder); false when it failed or the reader went away.
inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tw_dev_mcp::view_image::wire
