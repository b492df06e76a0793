#pragma once
// Relay media: the blob descriptor of an upload, upload classes and caps,
// Blossom authorizations for uploads and reads, imeta tags, and the media
// URLs a user may name.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/keys.hpp"
#include "tw_cli/client/error.hpp"

namespace tw_cli::client {

using error::CliError;

inline constexpr std::uint64_t kMaxGenericBytes = 104857600;   // 100 MiB
inline constexpr std::uint64_t kMaxVideoBytes = 524288000;     // 500 MiB
inline constexpr std::uint64_t kMaxImageBytes = 52428800;      // 50 MiB
inline constexpr std::uint64_t kUploadExpirySecs = 600;
inline constexpr std::uint64_t kVideoUploadExpirySecs = 3600;
inline constexpr std::uint64_t kGetExpirySecs = 600;
inline constexpr std::chrono::seconds kUploadTimeout{120};
inline constexpr std::chrono::seconds kVideoUploadTimeout{600};
inline constexpr std::chrono::seconds kDownloadTimeout{120};

// The relay's answer to an upload.
struct BlobDescriptor {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string type;
  std::int64_t uploaded = 0;
  std::optional<std::string> dim;
  std::optional<std::string> blurhash;
  std::optional<std::string> thumb;
  std::optional<double> duration;
  std::optional<std::string> filename;
  bool operator==(const BlobDescriptor&) const = default;
};

// The five required keys once each; optional ones absent or null; other
// keys ignored. The error is the decoder's text.
std::expected<BlobDescriptor, std::string> parse_blob_descriptor(std::string_view text);
// Required keys, then each optional key with a value, in declared order.
// indent < 0: compact.
std::string blob_descriptor_json(const BlobDescriptor& d, int indent = -1);

// True for a generic file, false for supported media; a User error for
// executables, active web content and unsupported media.
std::expected<bool, CliError> classify_upload(std::string_view mime);
std::uint64_t upload_cap(std::string_view mime, bool generic);
std::chrono::seconds upload_time_limit(std::string_view mime);

// "Nostr " + URL-safe unpadded base64 of a kind 24242 upload authorization.
std::expected<std::string, CliError> sign_blossom_upload(const nostr::SecretKey& keys, std::string_view sha256_hex,
                                                         std::string_view mime, std::string_view base_url);
// The same for a read of `media_url` (tags t, expiration, server).
std::expected<std::string, CliError> sign_blossom_get(const nostr::SecretKey& keys, std::string_view media_url);

// ["imeta", "url ...", "m ...", "x ...", "size ...", then dim, blurhash,
// thumb, duration, filename when present].
std::vector<std::string> build_imeta_tag(const BlobDescriptor& d);
// Shortest decimal text that reads back as the same double ("12.5", "3").
std::string shortest_decimal(double value);

// hash (tw_cli::is_lower_hex_sha256) | hash "." ext (1-8 of a-z0-9) | hash ".thumb.jpg"
bool is_safe_media_path_segment(std::string_view segment);
// The media URL to fetch for what the user typed (a full URL on the relay's
// origin, or a hash form); every failure is a User error.
std::expected<std::string, CliError> media_url_from_input(std::string_view base_url, std::string_view input);

}  // namespace tw_cli::client
