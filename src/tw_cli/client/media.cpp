/*
 * Handles the client side of relay media: it reads and writes the JSON that describes a stored
 * blob, decides which MIME types may be uploaded and within what limits, and signs the
 * authorization headers for uploads and reads. classify_upload comes before upload_cap, whose
 * `generic` argument is its result. A read starts with media_url_from_input, which holds the
 * origin check; sign_blossom_get signs for whatever authority its URL names. After an upload, the
 * parsed descriptor supplies the items of build_imeta_tag.
 */
#include "tw_cli/client/media.hpp"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "nostr/blossom.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tw_core/builders.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_core/tenant.hpp"

namespace tw_cli::client {
namespace pj = platform::json;

namespace {

// Built on the first call and shared by later ones. The names given here are JSON keys and must
// stay equal to those blob_descriptor_json writes, or its output no longer reads back.
const pj::Struct<BlobDescriptor>& descriptor_decoder() {
  static const auto d = pj::Struct<BlobDescriptor>("BlobDescriptor")
                            .field("url", &BlobDescriptor::url)
                            .field("sha256", &BlobDescriptor::sha256)
                            .field("size", &BlobDescriptor::size)
                            .field("type", &BlobDescriptor::type)
                            .field("uploaded", &BlobDescriptor::uploaded)
                            .field("dim", &BlobDescriptor::dim)
                            .field("blurhash", &BlobDescriptor::blurhash)
                            .field("thumb", &BlobDescriptor::thumb)
                            .field("duration", &BlobDescriptor::duration)
                            .field("filename", &BlobDescriptor::filename);
  return d;
}

// Compared byte for byte, so callers pass a bare lower-case type: "image/png" matches, "image/png;
// q=1" does not.
constexpr std::array<std::string_view, 5> kSupportedMedia = {"image/jpeg", "image/png", "image/gif", "image/webp",
                                                            "video/mp4"};
// Executables and content a browser would run; HTML counts as active
// content just like SVG.
constexpr std::array<std::string_view, 14> kRejected = {
    "image/svg+xml",
    "text/javascript",
    "application/javascript",
    "application/xhtml+xml",
    "text/html",
    "application/x-executable",
    "application/x-elf",
    "application/x-sharedlib",
    "application/x-mach-binary",
    "application/x-msdownload",
    "application/vnd.microsoft.portable-executable",
    "application/x-msi",
    "application/vnd.android.package-archive",
    "application/x-apple-diskimage",
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

std::uint64_t unix_now() { return tw_sdk::builders::unix_now(); }

}  // namespace

std::expected<BlobDescriptor, std::string> parse_blob_descriptor(std::string_view text) {
  auto d = pj::decode_text(text, descriptor_decoder());
  if (!d) return std::unexpected(d.error().message());
  return std::move(*d);
}

std::string blob_descriptor_json(const BlobDescriptor& d, int indent) {
  // ordered_json keeps insertion order; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["url"] = d.url;
  j["sha256"] = d.sha256;
  j["size"] = d.size;
  j["type"] = d.type;
  j["uploaded"] = d.uploaded;
  if (d.dim) j["dim"] = *d.dim;
  if (d.blurhash) j["blurhash"] = *d.blurhash;
  if (d.thumb) j["thumb"] = *d.thumb;
  if (d.duration) j["duration"] = *d.duration;
  if (d.filename) j["filename"] = *d.filename;
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw here.
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<bool, CliError> classify_upload(std::string_view mime) {
  if (one_of(kSupportedMedia, mime)) return false;
  // Tested before the media prefixes below, so that image/svg+xml is refused as active content and
  // not as an unsupported image format.
  if (one_of(kRejected, mime))
    return std::unexpected(CliError::user("unsupported file type: " + std::string(mime) +
                                          " (executables and active web content are rejected)"));
  // Without this test a type such as audio/mpeg or image/tiff would reach the last line and be
  // classed as a generic file.
  if (mime.starts_with("image/") || mime.starts_with("video/") || mime.starts_with("audio/"))
    return std::unexpected(CliError::user("unsupported media type: " + std::string(mime) +
                                          " (images: jpeg/png/gif/webp, video: mp4)"));
  return true;
}

// `generic` is tested first, and the type no longer matters once it is set. application/pdf as
// generic gets 104857600 bytes, video/mp4 gets 524288000 and image/png 52428800.
std::uint64_t upload_cap(std::string_view mime, bool generic) {
  if (generic) return kMaxGenericBytes;
  return mime.starts_with("video/") ? kMaxVideoBytes : kMaxImageBytes;
}

std::chrono::seconds upload_time_limit(std::string_view mime) {
  return mime.starts_with("video/") ? kVideoUploadTimeout : kUploadTimeout;
}

std::expected<std::string, CliError> sign_blossom_upload(const nostr::SecretKey& keys, std::string_view sha256_hex,
                                                         std::string_view mime, std::string_view base_url) {
  // One clock reading serves both the expiry and the event, so they cannot drift apart: with now =
  // 1000 a video authorization expires at 4600, another one at 1600.
  const std::uint64_t now = unix_now();
  nostr::blossom::Authorization auth;
  auth.content = "Upload file";
  auth.verb = "upload";
  auth.sha256 = std::string(sha256_hex);
  // The lifetimes are longer than the limits of upload_time_limit (3600 s against 600 s for video,
  // 600 s against 120 s otherwise), so an upload started soon after signing ends before its
  // authorization does.
  auth.expiration = now + (mime.starts_with("video/") ? kVideoUploadExpirySecs : kUploadExpirySecs);
  // A base URL without an authority leaves the server unset and the upload is still signed;
  // sign_blossom_get fails in the same case.
  if (auto authority = tw_core::tenant::relay_url_authority(base_url); !authority.empty())
    auth.server = std::move(authority);
  return nostr::blossom::encode_header(nostr::sign_event(nostr::blossom::build(auth, now), keys));
}

std::expected<std::string, CliError> sign_blossom_get(const nostr::SecretKey& keys, std::string_view media_url) {
  const std::uint64_t now = unix_now();
  auto authority = tw_core::tenant::relay_url_authority(media_url);
  if (authority.empty()) return std::unexpected(CliError::user("invalid media URL: " + std::string(media_url)));
  // No blob hash is set for a read: the server and the expiry are what bound this authorization,
  // which is why the authority is required above.
  nostr::blossom::Authorization auth;
  auth.content = "Get media";
  auth.verb = "get";
  auth.expiration = now + kGetExpirySecs;
  auth.server = std::move(authority);
  return nostr::blossom::encode_header(nostr::sign_event(nostr::blossom::build(auth, now), keys));
}

// to_chars without a precision picks the shortest text that round-trips, in fixed or scientific
// form, so 1e22 becomes "1e+22". That text fits well within the 64 bytes, and the fallback is
// there only for a reported error.
std::string shortest_decimal(double value) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf.data(), end);
}

// Each item after the first is one string holding key, space and value, so a size of 2048 becomes
// "size 2048" and not two items.
std::vector<std::string> build_imeta_tag(const BlobDescriptor& d) {
  std::vector<std::string> tag = {"imeta", "url " + d.url, "m " + d.type, "x " + d.sha256,
                                  "size " + std::to_string(d.size)};
  if (d.dim) tag.push_back("dim " + *d.dim);
  if (d.blurhash) tag.push_back("blurhash " + *d.blurhash);
  if (d.thumb) tag.push_back("thumb " + *d.thumb);
  // std::to_string may pad the number, turning 12.5 into "12.500000".
  if (d.duration) tag.push_back("duration " + shortest_decimal(*d.duration));
  if (d.filename) tag.push_back("filename " + *d.filename);
  return tag;
}

// Splits at every dot and judges the shape by the number of parts. The accepted characters are
// lower-case letters, digits and the separating dots, so a segment that passes holds no slash,
// percent sign or empty part and can be put into a URL path without escaping.
bool is_safe_media_path_segment(std::string_view segment) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Pushes the text before each dot and then the rest, so there is at least one part even for
  // empty input, and parts[0] exists. A trailing dot yields an empty last part, which the
  // extension check refuses.
  for (;;) {
    auto dot = segment.find('.', start);
    parts.push_back(segment.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 3 || !tw_cli::is_lower_hex_sha256(parts[0])) return false;
  if (parts.size() == 1) return true;
  // Three parts have one accepted form: hash.thumb.jpg passes, hash.tar.gz does not.
  if (parts.size() == 3) return parts[1] == "thumb" && parts[2] == "jpg";
  const auto ext = parts[1];
  if (ext.empty() || ext.size() > 8) return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::expected<std::string, CliError> media_url_from_input(std::string_view base_url, std::string_view input) {
  const std::string_view text = platform::utf8::trim(input);
  if (text.starts_with("http://") || text.starts_with("https://")) {
    auto url = platform::url::Url::parse(text);
    if (!url) return std::unexpected(CliError::user("invalid media URL: " + url.error().description));
    constexpr std::string_view kMedia = "/media/";
    if (!url->path().starts_with(kMedia))
      return std::unexpected(CliError::user("media URL must point at a /media/ path"));
    if (!is_safe_media_path_segment(std::string_view(url->path()).substr(kMedia.size())))
      return std::unexpected(CliError::user("media path must be sha256, sha256.ext, or sha256.thumb.jpg"));
    auto relay = platform::url::Url::parse(base_url);
    if (!relay) return std::unexpected(CliError::user("invalid relay URL: " + relay.error().description));
    // The URL is about to be fetched with a header signed by the user's key. Without this test a
    // pasted link to another host would get such a header too.
    if (!url->same_origin(*relay))
      return std::unexpected(CliError::user("refusing to sign media GET for a non-relay origin"));
    // The trimmed input is returned as typed, not rebuilt from the parsed URL.
    return std::string(text);
  }
  // Such input would fail the segment check anyway, since it holds a colon and slashes; testing
  // here gives an error about the scheme.
  if (text.find("://") != std::string_view::npos)
    return std::unexpected(CliError::user("media URL must use http:// or https://"));
  // "/media/" is 7 bytes long and is removed as often as it is repeated. Blank input and a lone
  // "/media/" both leave nothing and share the next error.
  std::string_view rest = text;
  while (rest.starts_with("/media/")) rest.remove_prefix(7);
  if (rest.empty()) return std::unexpected(CliError::user("media input must be a URL or sha256[.ext]"));
  if (!is_safe_media_path_segment(rest))
    return std::unexpected(CliError::user("media input must be sha256, sha256.ext, or sha256.thumb.jpg"));
  // A base that ends in slashes would otherwise give "//media/". Here the base is used without
  // being parsed, unlike in the full URL branch, so it must already be a usable relay URL.
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/media/" + std::string(rest);
}

}  // namespace tw_cli::client
