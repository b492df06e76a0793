/*
 * Loads an image from an http(s) URL, a data: URL or a file and returns it as base64 with a short
 * summary, re-encoded when it exceeds the output limits. The coroutine run gets the bytes, takes a
 * decode permit and hands the rest to a separate thread pool, where the cheap checks on signature,
 * animation, declared size and JPEG scans come before the decoder. Loading and waiting for the
 * permit race against the cancel token, the decode against a time limit as well. A shared stop
 * object ends a decode whose answer is no longer wanted.
 */
#include "tw_dev_mcp/tools/view_image.hpp"

#include "nostr/blossom.hpp"
#include "nostr/keys.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tw_core/tenant.hpp"
#include "tw_dev_mcp/tools/image/header.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"
#include "tw_dev_mcp/tools/shell.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>

namespace tw_dev_mcp::view_image {

namespace {

constexpr std::string_view kLogTarget = "tw_dev_mcp::view_image";
constexpr std::string_view kTimes = "\u00d7";

// The cast matters where char is signed: 0xFF would otherwise compare as -1. The index is not
// checked, so callers test the size first.
std::uint8_t byte_at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// The recognised format's MIME type, by signature.
std::optional<std::string> sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 3 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8 && byte_at(b, 2) == 0xFF) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF is a container for other formats too, so bytes 8 to 11 decide. The size test comes first
  // because substr throws when its start lies past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string dims(std::uint32_t w, std::uint32_t h) { return fmt::format("{}{}{}", w, kTimes, h); }

// The two codes split failures: invalid for what the source itself brought about (bad URL, HTTP
// status, size, format), internal for a transport or job that broke down.
ToolError invalid(std::string message) { return ToolError{kInvalidParams, std::move(message)}; }
ToolError internal(std::string message) { return ToolError{kInternalError, std::move(message)}; }

// A variable that is set but empty gives an empty string, not nullopt, so callers that care must
// test for it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Holds source by reference across its suspensions, so the caller's string must outlive the task.
// The body is collected in memory, never beyond kSourceLimit.
platform::rt::Task<std::expected<std::string, ToolError>> fetch(const std::string& source) {
  auto url = platform::url::Url::parse(source);
  if (!url) co_return std::unexpected(invalid(fmt::format("invalid URL: {} ({})", source, url.error().message())));
  const std::optional<std::string> auth = relay_media_get_auth(*url);
  platform::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(10);
  // A signed header must never follow a redirect to another host.
  options.follow_redirects = !auth.has_value();
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = platform::http::Client::create(executor, options);
  if (!client) co_return std::unexpected(internal("http client init failed: " + client.error().chain_text()));
  platform::http::Request request = platform::http::Request::get(source);
  if (auth) {
    request.header("Authorization", *auth);
    // The tag goes out only together with the signed header. A blank value counts as unset.
    if (auto tag = env("TW_AUTH_TAG"); tag && !platform::utf8::trim(*tag).empty()) request.header("x-auth-tag", *tag);
  }
  auto response = co_await client->send(std::move(request));
  if (!response) {
    co_return std::unexpected(internal(fmt::format("fetch failed: {} ({})", source, response.error().chain_text())));
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    // The hint about the key is given only when no signed header was sent; with one, the relay has
    // refused that identity and setting a key would not help.
    if ((status == 401 || status == 403) && !auth) {
      co_return std::unexpected(invalid(fmt::format(
          "fetch {} returned HTTP {} \u2014 this relay requires authenticated media reads; set TW_PRIVATE_KEY (and "
          "TW_SERVER_URL) to a member identity",
          source, platform::http::status_text(status))));
    }
    co_return std::unexpected(
        invalid(fmt::format("fetch {} returned HTTP {}", source, platform::http::status_text(status))));
  }
  // Refuses early, before the body is downloaded. The header may be absent or wrong, so the loop
  // below counts the bytes itself.
  if (auto length = response->content_length(); length && *length > kSourceLimit) {
    co_return std::unexpected(
        invalid(fmt::format("remote image too large: Content-Length {} bytes (limit {})", *length, kSourceLimit)));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response->chunk();
    if (!chunk) co_return std::unexpected(internal("fetch read failed: " + chunk.error().chain_text()));
    // An empty optional is the end of the body; a read error was handled just above.
    if (!*chunk) break;
    // Tested before appending, so body never grows past the limit; exactly kSourceLimit bytes
    // still pass.
    if (body.size() + (*chunk)->size() > kSourceLimit) {
      co_return std::unexpected(invalid(fmt::format("remote image exceeded {} byte cap mid-stream", kSourceLimit)));
    }
    body += **chunk;
  }
  co_return body;
}

std::expected<std::pair<std::string, std::string>, ToolError> load_file(const std::filesystem::path& base,
                                                                       const std::string& source) {
  auto file = paths::read_capped_file(base, source, kSourceLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->data.size() > kSourceLimit)
    return std::unexpected(invalid(fmt::format("file {} grew past {} byte cap during read", file->shown, kSourceLimit)));
  return std::make_pair(std::move(file->data), file->shown);
}

// A cancel is answered with an ordinary result, not with a ToolError.
ToolResult cancelled_result() { return ToolResult{"cancelled", true}; }

// What `work` gives, or nothing when `cancel` comes first: the work is then
// left to end by itself, its result dropped.
template <class T>
platform::rt::Task<std::optional<T>> unless_cancelled(platform::rt::Task<T> work, shell::CancelToken* cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel == nullptr) co_return co_await std::move(work);
  // Already cancelled: the work is not awaited at all.
  if (cancel->cancelled()) co_return std::nullopt;
  auto first = co_await (std::move(work) || cancel->wait());
  // The index follows the order of the operands above: 0 is the work, 1 the cancel.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Decodes are waited for on threads of their own, as many as may decode at
// once, and never on the blocking pool: however few CPUs the server has,
// the pool keeps every thread for the small work of other calls (a read, an
// edit, an answer's serialisation) while images decode.
platform::rt::BlockingPool& decode_pool() {
  // Built at the first decode and shared by all later calls.
  static platform::rt::BlockingPool pool(kDecodesAtOnce);
  return pool;
}

}  // namespace

// Walks the marker segments without decoding anything. Counting ends as soon as stop_after is
// exceeded, so the result is at most stop_after + 1, which is enough to tell that a limit is
// broken. Data that is cut short or malformed gives the scans found so far. The caller must have
// recognised the JPEG signature, as the first two bytes are skipped unread.
std::size_t count_jpeg_scans(std::string_view b, std::size_t stop_after) {
  std::size_t scans = 0;
  std::size_t pos = 2;  // after SOI
  while (pos + 1 < b.size() && scans <= stop_after) {
    if (byte_at(b, pos) != 0xFF) break;  // not at a marker: leave the rest to the decoder
    while (pos < b.size() && byte_at(b, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= b.size()) break;
    const std::uint8_t marker = byte_at(b, pos++);
    if (marker == 0xD9) break;                                     // EOI
    // Restart markers (0xD0 to 0xD7) and 0x01 stand alone; reading a length after them would take
    // the following bytes for a segment.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (pos + 2 > b.size()) break;
    // The length is big-endian and counts its own two bytes, so pos, standing on the length, lands
    // on the next marker: bytes 00 10 move it by 16. Values below 2 cannot be valid. A length
    // running past the end is caught by the loop conditions.
    const std::size_t length = (static_cast<std::size_t>(byte_at(b, pos)) << 8) | byte_at(b, pos + 1);
    if (length < 2) break;
    pos += length;
    if (marker != 0xDA) continue;
    ++scans;
    // The scan's coded data runs to the next marker other than a stuffed
    // 0xFF00 or a restart marker.
    while (pos + 1 < b.size()) {
      if (byte_at(b, pos) == 0xFF) {
        const std::uint8_t next = byte_at(b, pos + 1);
        // Within coded data a real 0xFF byte is written as FF 00, so only another follower can
        // begin a segment and end the scan.
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
        // After FF FF only one byte is skipped, since the second FF may itself begin a marker.
        pos += next == 0xFF ? 1 : 2;
      } else {
        ++pos;
      }
    }
  }
  return scans;
}

// Out-of-range requests are pulled to the nearest bound rather than refused: 0 becomes kMinMaxDim.
std::uint32_t effective_max_dim(std::optional<std::uint32_t> max_dim) {
  if (!max_dim) return kDefaultMaxDim;
  return std::clamp(*max_dim, kMinMaxDim, kMaxMaxDim);
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and 1048575, one byte short of a MiB,
// gives "1024.0 KiB".
std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.2f} MiB", static_cast<double>(n) / 1048576.0);
}

// Splits at the first comma: in data:image/png;base64,AAAA the header is image/png;base64 and the
// payload AAAA. The declared type only has to begin with image/; the real format is found later
// from the bytes.
std::expected<std::string, std::string> decode_data_url(std::string_view source) {
  if (!source.starts_with("data:")) return std::unexpected(std::string("not a data: URL"));
  std::string_view rest = source.substr(5);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("malformed data: URL (no comma)"));
  std::string_view header = rest.substr(0, comma);
  std::string_view payload = rest.substr(comma + 1);
  const std::size_t semi = header.find(';');
  std::string_view media_type = header.substr(0, semi);
  if (!media_type.starts_with("image/"))
    return std::unexpected(fmt::format("data: URL is not an image (got `{}`)", media_type));
  bool base64 = false;
  // Steps from semicolon to semicolon, so base64 is found at any place among the parameters.
  // Without a semicolon semi is npos and the loop does not run.
  for (std::size_t at = semi; at != std::string_view::npos;) {
    std::size_t next = header.find(';', at + 1);
    std::string_view field = header.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (platform::utf8::equals_ignore_ascii_case(field, "base64")) base64 = true;
    at = next;
  }
  if (!base64) {
    return std::unexpected(std::string(
        "data: URL must be base64-encoded (non-base64 / percent-encoded forms are not supported)"));
  }
  payload = platform::utf8::trim(payload);
  // The encoded length is tested before decoding, so an oversized payload costs no second buffer.
  // The limit is approximate; run tests the decoded size exactly.
  if (payload.size() > kDataUrlPayloadLimit) {
    return std::unexpected(fmt::format("data: URL payload is {} base64 chars (limit ~{} = {} raw bytes)",
                                       payload.size(), kDataUrlPayloadLimit, kSourceLimit));
  }
  auto bytes = platform::base64::decode_to_string(payload);
  if (!bytes) return std::unexpected("data: URL base64 decode failed: " + bytes.error().message());
  return std::move(*bytes);
}

// The flags byte of a VP8X chunk sits at 20, after the 12-byte RIFF header and the 8-byte chunk
// header; bit 0x02 marks animation. A file whose first chunk is not VP8X has no such flag and
// counts as still.
bool is_animated_webp(std::string_view b) {
  return b.size() >= 21 && b.substr(12, 4) == "VP8X" && (byte_at(b, 20) & 0x02) != 0;
}

// Walks the blocks and answers true at the second image descriptor, without decoding any pixels.
// An animation extension alone does not count. Truncated or unknown data gives false.
bool is_animated_gif(std::string_view b) {
  // The 6-byte signature and the 7-byte screen descriptor come first; the descriptor's flags are
  // at byte 10.
  std::size_t pos = 13;
  if (b.size() < 13) return false;
  auto colour_table = [&](std::uint8_t flags) -> std::size_t {
    // Bit 0x80 says a table follows; the low three bits n give 2^(n+1) colours of three bytes.
    // Flags 0xF7 have n = 7, so 256 colours and 768 bytes.
    return (flags & 0x80) ? 3u * (1u << ((flags & 7) + 1)) : 0u;
  };
  // Skips data sub-blocks up to the zero terminator; false when they run out.
  auto skip_blocks = [&]() {
    while (pos < b.size()) {
      const std::uint8_t len = byte_at(b, pos++);
      if (len == 0) return true;
      // May step past the end; the loop condition then ends the walk with false.
      pos += len;
    }
    return false;
  };
  pos += colour_table(byte_at(b, 10));
  bool seen_image = false;
  while (pos < b.size()) {
    const std::uint8_t kind = byte_at(b, pos);
    if (kind == ',') {
      if (seen_image) return true;
      // An image descriptor is 10 bytes with its comma, the flags being the last of them.
      if (pos + 10 > b.size()) return false;
      const std::uint8_t flags = byte_at(b, pos + 9);
      pos += 10 + colour_table(flags);
      if (pos >= b.size()) return false;
      ++pos;  // LZW minimum code size
      if (!skip_blocks()) return false;
      seen_image = true;
    } else if (kind == '!') {
      // Skips the '!' and the label byte; what follows is in sub-blocks whatever the extension is.
      pos += 2;
      if (!skip_blocks()) return false;
    } else {
      return false;
    }
  }
  return false;
}

// Turns raw bytes into an image within the output limits. The order counts: everything that can be
// told from the headers is refused before the decoder allocates and works on pixels. An image that
// already fits is returned byte for byte and skips the decoder.
std::expected<PreparedImage, std::string> prepare(std::string bytes, std::uint32_t max_dim, decoder::Stop* stop) {
  if (bytes.empty()) return std::unexpected(std::string("empty image payload"));
  auto mime = sniff(bytes);
  if (!mime) return std::unexpected(std::string("unsupported image format (recognised: png, jpeg, gif, webp)"));
  if ((*mime == "image/webp" && is_animated_webp(bytes)) || (*mime == "image/gif" && is_animated_gif(bytes)))
    return std::unexpected(std::string("animated images not supported; provide a still frame"));
  // The sizes the file declares: a reader's canvas counts as well as the
  // frame it draws there.
  auto declared = header::read(bytes, *mime);
  if (!declared) return std::unexpected("image dimensions unreadable: " + declared.error());
  // The pixel limit is held against the largest declared size, while the pass-through test and its
  // summary below use the image's own size.
  const header::Size largest = declared->largest;
  if (largest.pixels() > kPixelLimit) {
    return std::unexpected(fmt::format("image is {} = {} pixels (limit {} pixels)", dims(largest.width, largest.height),
                                       largest.pixels(), kPixelLimit));
  }
  const std::uint32_t w = declared->size.width, h = declared->size.height;
  if (bytes.size() <= kOutputLimit && std::max(w, h) <= max_dim) {
    // Must be built before bytes is moved from in the next statement.
    std::string summary = fmt::format("{}, {}", dims(w, h), human_bytes(bytes.size()));
    return PreparedImage{std::move(bytes), std::move(*mime), std::move(summary)};
  }
  // Each scan of a progressive JPEG is one more pass over the whole image:
  // thousands of them cost minutes of decoding for a small file.
  if (*mime == "image/jpeg" && count_jpeg_scans(bytes, kMaxJpegScans) > kMaxJpegScans)
    return std::unexpected(fmt::format("JPEG has more than {} scans (limit {} scans)", kMaxJpegScans, kMaxJpegScans));
  // Also reached by an image whose sides fit but whose bytes exceed kOutputLimit, so the sizes
  // before and after may be equal.
  auto encoded = decoder::decode(bytes, max_dim, stop);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::string summary = fmt::format("{}, {} (resized from {})", dims(encoded->width, encoded->height),
                                    human_bytes(encoded->bytes.size()),
                                    dims(encoded->source_width, encoded->source_height));
  return PreparedImage{std::move(encoded->bytes), std::move(encoded->mime), std::move(summary)};
}

// The header expires 600 seconds after signing, so it is made anew for each fetch. An exception
// from the signing is turned into an error text here, which lets the caller go on without a
// header.
std::expected<std::string, std::string> sign_media_get_auth(const nostr::SecretKey& key, std::string_view authority) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  nostr::blossom::Authorization auth;
  auth.content = "Get tw-media";
  auth.verb = "get";
  auth.expiration = now + 600;
  auth.server = std::string(authority);
  try {
    return nostr::blossom::sign_header(key, auth, now);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Gives a signed header only when the URL lies under /media/ on the configured relay, with
// matching scheme, host and port. Any other outcome is nullopt, which means the fetch goes out
// unsigned rather than fails.
std::optional<std::string> relay_media_get_auth(const platform::url::Url& url) {
  auto server_text = env("TW_SERVER_URL");
  if (!server_text) return std::nullopt;
  auto server = platform::url::Url::parse(*server_text);
  if (!server) return std::nullopt;
  if (url.scheme() != "https" && url.scheme() != "http") return std::nullopt;
  // The header goes only where the relay itself is reached: over TLS when
  // the relay is, so it never travels in the clear.
  const std::string& rs = server->scheme();
  // A relay is usually configured by its WebSocket address while media is read over HTTP, so wss
  // stands for https and ws for http. Any other scheme gives an empty string, which matches
  // neither.
  const std::string relay_http = (rs == "wss" || rs == "https") ? "https" : (rs == "ws" || rs == "http") ? "http" : "";
  if (url.scheme() != relay_http) return std::nullopt;
  if (!url.path().starts_with("/media/")) return std::nullopt;
  if (!url.has_host() || url.host() != server->host()) return std::nullopt;
  if (url.port_or_default() != server->port_or_default()) return std::nullopt;
  // The key is read only after the URL has matched, so an invalid key causes no warning for
  // fetches from elsewhere.
  auto key_text = env("TW_PRIVATE_KEY");
  if (!key_text) return std::nullopt;
  auto key = nostr::SecretKey::parse(*key_text);
  if (!key) {
    platform::log::warn(kLogTarget, "TW_PRIVATE_KEY invalid; fetching relay media unauthenticated: " +
                                        key.error().message());
    return std::nullopt;
  }
  // The signature is bound to the authority of the URL being fetched.
  const std::string authority = tw_core::tenant::relay_url_authority(url.text());
  if (authority.empty()) return std::nullopt;
  auto header = sign_media_get_auth(*key, authority);
  if (!header) {
    platform::log::warn(kLogTarget, "media get auth signing failed; fetching unauthenticated: " + header.error());
    return std::nullopt;
  }
  return std::move(*header);
}

// Both state and decodes are used after suspensions, so they must outlive the task. A null decodes
// means no limit on parallel decodes, a null cancel a call that cannot be cancelled. The hook runs
// on the decoding thread right before the work and is given the stop object.
platform::rt::Task<std::expected<ToolResult, ToolError>> run(const shell::SharedState& state, ViewImageParams params,
                                                             platform::rt::Semaphore* decodes,
                                                             std::shared_ptr<shell::CancelToken> cancel,
                                                             DecodeHook before_decode) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::uint32_t max_dim = effective_max_dim(params.max_dim);
  std::string source(platform::utf8::trim(params.source));
  // The bytes of a fetched or read source and the label they are shown by;
  // a data: URL is decoded in the decoding job.
  std::string loaded;
  std::string label;
  if (source.starts_with("http://") || source.starts_with("https://")) {
    auto got = co_await unless_cancelled(fetch(source), cancel.get());
    if (!got) co_return cancelled_result();
    if (!*got) co_return std::unexpected(std::move(got->error()));
    loaded = std::move(**got);
    label = source;
  } else if (!source.starts_with("data:")) {
    if (source.find("://") != std::string::npos)
      co_return std::unexpected(invalid("unsupported URL scheme in `source`: " + source));
    // Read on the blocking pool, before the permit is taken: a read that
    // never returns (a stalled mount) holds that one thread, and no permit.
    auto job = [base = state.base_for(params.workdir), source] { return load_file(base, source); };
    auto got = co_await unless_cancelled(platform::rt::spawn_blocking(std::move(job)), cancel.get());
    // Three layers to unwrap in order: nothing means cancelled, then a failure of the job itself,
    // then the error load_file reports.
    if (!got) co_return cancelled_result();
    if (!*got) co_return std::unexpected(internal("view_image failed: " + got->error().message()));
    if (!**got) co_return std::unexpected(std::move((**got).error()));
    loaded = std::move((**got)->first);
    label = std::move((**got)->second);
  }
  // The permit is given back here, on the io thread, once the decoding has
  // ended or stopped.
  std::optional<platform::rt::Semaphore::Permit> permit;
  if (decodes != nullptr) {
    auto got = co_await unless_cancelled(decodes->acquire(), cancel.get());
    if (!got) co_return cancelled_result();
    if (!*got) co_return std::unexpected(internal("view_image failed: " + platform::rt::message(got->error())));
    permit.emplace(std::move(**got));
  }
  // Shared, because the job on the decoding thread and this coroutine both use it and either may
  // finish first.
  auto stop = std::make_shared<decoder::Stop>();
  // Decoding, scaling and encoding take seconds on large images: they run on
  // the decoding threads while the io thread and the blocking pool serve
  // other calls.
  auto job = [source = std::move(source), loaded = std::move(loaded), label = std::move(label), max_dim, stop,
              hook = std::move(before_decode)]() mutable -> std::expected<ToolResult, ToolError> {
    if (hook) hook(*stop);
    std::string bytes = std::move(loaded);
    if (source.starts_with("data:")) {
      auto decoded = decode_data_url(source);
      if (!decoded) return std::unexpected(invalid(decoded.error()));
      // The limit on the encoded text is only approximate, so the exact one is applied to the
      // decoded bytes.
      if (decoded->size() > kSourceLimit) {
        return std::unexpected(
            invalid(fmt::format("data: URL decoded to {} bytes (limit {} bytes)", decoded->size(), kSourceLimit)));
      }
      bytes = std::move(*decoded);
      // A short fixed label, so the summary does not repeat the whole payload.
      label = "data:URL";
    }
    auto prepared = prepare(std::move(bytes), max_dim, stop.get());
    if (!prepared) return std::unexpected(invalid(prepared.error()));
    ToolResult result;
    result.text = fmt::format("{} ({} from {})", prepared->summary, prepared->mime, label);
    result.image = ImageContent{platform::base64::encode(prepared->bytes), prepared->mime};
    return result;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned as a task of its own, so that losing the race below ends only the waiting; the same
  // handle is joined again afterwards.
  auto handle = platform::rt::spawn(ex, decode_pool().run(std::move(job)));
  // A call ended before its decoding (the server stopping) stops it too.
  struct StopOnExit {
    std::shared_ptr<decoder::Stop> stop;
    // Runs on every way out, also after a finished decode, when nothing is left to stop.
    ~StopOnExit() { stop->request(); }
  } on_exit{stop};
  // Unwraps the join's failure and then the pool's, both internal errors; what remains is the
  // job's own answer, which may still be an invalid-input error.
  auto answer = [](auto& done) -> std::expected<ToolResult, ToolError> {
    if (!done) return std::unexpected(internal("view_image failed: " + done.error().message()));
    if (!*done) return std::unexpected(internal("view_image failed: " + done->error().message()));
    return std::move(**done);
  };
  // The decode ends by itself, by a cancel, or at its time limit.
  bool timed_out = false;
  // If the cancel has already come, the race is skipped and the decode stopped at once; timed_out
  // stays false, so the answer is the cancelled one.
  if (!cancel || !cancel->cancelled()) {
    // Set up once the permit is held, so waiting for a permit does not use up the decode's time.
    auto limit = state.clock().sleep_for(kDecodeTimeout);
    if (cancel) {
      auto first = co_await (handle.join() || cancel->wait() || std::move(limit));
      // Index 0 is the finished job, 1 the cancel, 2 the time limit, in the order of the operands.
      if (first.index() == 0) co_return answer(std::get<0>(first));
      timed_out = first.index() == 2;
    } else {
      auto first = co_await (handle.join() || std::move(limit));
      if (first.index() == 0) co_return answer(std::get<0>(first));
      timed_out = true;
    }
  }
  // Only a request: the decoder has to notice it, so the join that follows may still take a while.
  stop->request();
  // The permit stays taken until the decoder is gone: a decode started
  // meanwhile would run beside it.
  (void)co_await handle.join();
  // Running out of time is laid to the image and reported as invalid input, unlike a cancel, which
  // is no error of the source.
  if (timed_out) {
    co_return std::unexpected(
        invalid(fmt::format("image decoder ended: no answer within {} s", kDecodeTimeout.count())));
  }
  co_return cancelled_result();
}

}  // namespace tw_dev_mcp::view_image
