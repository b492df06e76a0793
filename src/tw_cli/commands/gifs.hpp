#pragma once
// `tw gifs`: search and share through the relay's GIF proxy, found in the
// relay's information document.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::gifs {

struct GifDescriptor {
  std::string search;
  std::string share;
};
struct GifAsset {
  std::string url;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
struct GifEntry {
  std::string cdn_url;
  std::string slug;
  std::string title;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<std::string> preview_url;
};

using Rendition = std::pair<std::string_view, std::string_view>;  // size, format
inline constexpr std::array<Rendition, 4> kGifPreference{{{"md", "gif"}, {"hd", "gif"}, {"sm", "gif"}, {"xs", "gif"}}};
inline constexpr std::array<Rendition, 5> kPreviewPreference{
    {{"sm", "webp"}, {"sm", "gif"}, {"xs", "webp"}, {"xs", "gif"}, {"md", "webp"}}};

std::expected<GifDescriptor, CliError> resolve_gif_descriptor(const TwClient& client);
std::expected<GifDescriptor, CliError> parse_gif_descriptor_info(const nlohmann::json& info);
bool safe_relay_path(std::string_view path);
// SHA-256 of secret key || 0x00 || relay base URL, lower-case hex.
std::string customer_id(std::span<const std::uint8_t, 32> secret, std::string_view base_url);
// From LANG: up to the first ".", at most 5 characters, "en_US" when
// shorter than 2 bytes or unset.
std::string default_locale();
std::string locale_from_lang(const std::optional<std::string>& lang);
std::expected<std::vector<GifEntry>, CliError> normalize_gif_response(std::string_view text);
std::optional<GifAsset> first_complete_gif_asset(const nlohmann::json& file, std::span<const Rendition> preference);
// Compact JSON array of the entries.
std::string gif_entries_json(const std::vector<GifEntry>& entries);

std::expected<std::vector<GifEntry>, CliError> search_entries(const TwClient& client,
                                                              const std::optional<std::string>& query,
                                                              const std::optional<std::string>& locale);
Result cmd_share(const TwClient& client, std::string_view slug);

}  // namespace tw_cli::commands::gifs
