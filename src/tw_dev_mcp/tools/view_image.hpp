// The view_image tool: loads an image from a file, an http(s) URL (signing
// a media read authorization for the agent's own relay) or a data: URL,
// refuses what it should not decode, passes small images through and scales
// and re-encodes the rest, and answers with a text block and an image block.
#pragma once

#include "platform/rt/rt.hpp"
#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/tools/image/decoder.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {
class Url;
}
namespace nostr {
class SecretKey;
}

namespace tw_dev_mcp::shell {
class SharedState;
class CancelToken;
}

namespace tw_dev_mcp::view_image {

inline constexpr std::uint32_t kDefaultMaxDim = 1568;
inline constexpr std::uint32_t kMinMaxDim = 64;
inline constexpr std::uint32_t kMaxMaxDim = 2048;
inline constexpr std::uint64_t kSourceLimit = 20'971'520;
inline constexpr std::size_t kDataUrlPayloadLimit = 27'962'032;
inline constexpr std::uint64_t kPixelLimit = 67'108'864;
inline constexpr std::uint64_t kOutputLimit = 3'145'728;
inline constexpr std::uint64_t kDecoderMemoryLimit = 268'435'456;
// A decode that has not answered by then is ended (its CPU time is bounded
// apart, in the decoder).
inline constexpr std::chrono::seconds kDecodeTimeout{120};
// Scans a JPEG may have to be decoded: each is a pass over the whole image
// (at the pixel limit about 0.15 s), and ordinary progressive files have
// about 10.
inline constexpr std::size_t kMaxJpegScans = 32;

struct ViewImageParams {
  std::string source;
  std::optional<std::uint32_t> max_dim;
  std::optional<std::string> workdir;
};

struct PreparedImage {
  std::string bytes;
  std::string mime;
  std::string summary;
};

// 64..2048, 1568 when absent.
std::uint32_t effective_max_dim(std::optional<std::uint32_t> max_dim);
// "512 B", "195.3 KiB", "3.00 MiB".
std::string human_bytes(std::uint64_t n);
// The bytes of a base64 data: URL of an image type.
std::expected<std::string, std::string> decode_data_url(std::string_view source);
// Whether a GIF has a second image or a WebP its animation flag.
bool is_animated_gif(std::string_view bytes);
bool is_animated_webp(std::string_view bytes);
// The scans (SOS segments) of a JPEG, counted up to `stop_after` + 1.
std::size_t count_jpeg_scans(std::string_view bytes, std::size_t stop_after);
// Checks, then passes through or scales and re-encodes in a decoder
// process (blocking). Once `stop` is requested the decoder is ended and the
// error is "cancelled".
std::expected<PreparedImage, std::string> prepare(std::string bytes, std::uint32_t max_dim,
                                                  decoder::Stop* stop = nullptr);

// The media read authorization for an image URL on the agent's relay
// (TW_SERVER_URL, TW_PRIVATE_KEY): same scheme family, host and port, path
// under /media/. None otherwise, or when the key is unusable (logged).
std::optional<std::string> relay_media_get_auth(const platform::url::Url& url);
// "Nostr " + the signed kind 24242 "get" event for `authority`.
std::expected<std::string, std::string> sign_media_get_auth(const nostr::SecretKey& key, std::string_view authority);

// Decodes that may run at once: each decoder process may take a few hundred
// MB, so the count, not the core count, bounds the memory of a round of
// calls. Each is waited for on a thread of its own, not on the blocking pool.
inline constexpr std::size_t kDecodesAtOnce = 2;

// Tests: runs in the decoding job before it decodes, given the job's stop:
// a job held there stands for a long decode, which ends once the stop is
// requested.
using DecodeHook = std::function<void(const decoder::Stop&)>;

// The tool call. With `decodes`, the decoding waits for one of its permits.
// A call cancelled while it loads its source or waits for a permit is
// answered "cancelled" at once; one cancelled while it decodes kills its
// decoder, and is answered "cancelled" and gives its permit back once the
// decoder is gone. A decode that outlasts kDecodeTimeout on the state's
// clock is ended the same way and fails.
platform::rt::Task<std::expected<ToolResult, ToolError>> run(const shell::SharedState& state, ViewImageParams params,
                                                             platform::rt::Semaphore* decodes = nullptr,
                                                             std::shared_ptr<shell::CancelToken> cancel = nullptr,
                                                             DecodeHook before_decode = {});

}  // namespace tw_dev_mcp::view_image
