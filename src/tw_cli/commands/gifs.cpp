// `tw gifs search` and `tw gifs share`.
#include "tw_cli/commands/gifs.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"

namespace tw_cli::commands::gifs {
namespace {

using nlohmann::json;

// Finds the relay's GIF proxy and talks to it. Both commands first fetch the relay's information
// document, take the search and share paths from its descriptor, and then post a signed-in JSON
// body to one of them. The body carries an id derived from the user's key and the relay's URL.
// Search answers are reduced to the entries that have all the needed parts and printed as JSON,
// while a share prints a fixed line. JSON from the relay is type-checked before use, so an odd
// shape gives an error or a skipped item and not an exception.
std::string string_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes signed and unsigned integers from zero up. Negative numbers, strings and floats give
// nullopt, even a float with a whole value such as 480.0.
std::optional<std::uint64_t> whole_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

CliError gif_error(std::string message) { return CliError::other(std::move(message)); }

}  // namespace

// Accepts a path with exactly one leading slash, because "//host/x" would be read as another host.
// "/gif/search" passes and "/gif/../x" fails; "/a..b" passes, as only a whole piece of "." or ".."
// counts.
bool safe_relay_path(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.starts_with("//")) return false;
  // A percent sign could hide dots or slashes from the piece check below, and "?" or "#" would end
  // the path early.
  if (path.find_first_of("\\%?#") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<GifDescriptor, CliError> parse_gif_descriptor_info(const json& info) {
  bool offered = false;
  if (info.is_object() && info.contains("supported_extensions") && info["supported_extensions"].is_array())
    for (const auto& e : info["supported_extensions"]) offered = offered || (e.is_string() && e == "tw-gif");
  // Past this point info is known to be an object, which the lookups below rely on.
  if (!offered)
    return std::unexpected(gif_error("this relay does not support GIF search (missing \"tw-gif\" in supported_extensions)"));
  // Reading an absent key through a const json is undefined behaviour, so presence is tested
  // before info["gif"].
  if (!info.contains("gif")) return std::unexpected(gif_error("relay advertises tw-gif but has no \"gif\" descriptor"));
  const json& gif = info["gif"];
  // A "gif" value that is not an object yields an empty provider and ends in the error below.
  std::string provider = string_or_empty(gif, "provider");
  if (provider != "klipy")
    return std::unexpected(gif_error("unsupported GIF provider \"" + provider + "\" (only \"klipy\" is supported)"));
  // A missing path becomes an empty string, which safe_relay_path rejects.
  GifDescriptor d{string_or_empty(gif, "search"), string_or_empty(gif, "share")};
  if (!safe_relay_path(d.search))
    return std::unexpected(gif_error("relay gif descriptor search path is not a safe relay-relative path: " +
                                     platform::utf8::quoted(d.search)));
  if (!safe_relay_path(d.share))
    return std::unexpected(gif_error("relay gif descriptor share path is not a safe relay-relative path: " +
                                     platform::utf8::quoted(d.share)));
  return d;
}

std::expected<GifDescriptor, CliError> resolve_gif_descriptor(const TwClient& client) {
  auto body = client.get_public("/info");
  if (!body) return std::unexpected(body.error());
  auto info = platform::json::parse(*body);
  if (!info) return std::unexpected(gif_error("invalid NIP-11 response: " + info.error().message()));
  return parse_gif_descriptor_info(*info);
}

// The same key and URL always give the same id, and another relay URL gives a different one. The
// zero byte marks where the key ends and the URL begins.
std::string customer_id(std::span<const std::uint8_t, 32> secret, std::string_view base_url) {
  std::string material(reinterpret_cast<const char*>(secret.data()), secret.size());
  material.push_back('\0');
  material.append(base_url);
  std::string out = platform::crypto::sha256_hex(material);
  platform::crypto::secure_wipe(material);
  return out;
}

// "de_DE.UTF-8" gives "de_DE", and "de_DE@euro" is cut to the same five characters. "C.UTF-8"
// leaves only "C", which is too short, so it becomes "en_US".
std::string locale_from_lang(const std::optional<std::string>& lang) {
  if (!lang || !platform::utf8::is_valid(*lang)) return "en_US";
  std::string_view head = std::string_view(*lang).substr(0, lang->find('.'));
  // The cut is made at a character boundary, so no multi-byte character is split; that is why
  // invalid UTF-8 was turned away above.
  head = head.substr(0, platform::utf8::byte_offset_of_char(head, 5));
  return head.size() >= 2 ? std::string(head) : std::string("en_US");
}

std::string default_locale() {
  const char* lang = std::getenv("LANG");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return locale_from_lang(lang ? std::optional<std::string>(lang) : std::nullopt);
}

// The order of preference decides, not the order in the file. A rendition without a URL or with an
// unusable width or height is passed over: if md/gif lacks its width, hd/gif is tried next.
std::optional<GifAsset> first_complete_gif_asset(const json& file, std::span<const Rendition> preference) {
  if (!file.is_object()) return std::nullopt;
  for (const auto& [size, format] : preference) {
    auto s = file.find(std::string(size));
    if (s == file.end() || !s->is_object()) continue;
    auto f = s->find(std::string(format));
    if (f == s->end() || !f->is_object()) continue;
    std::string url = string_or_empty(*f, "url");
    auto w = f->find("width");
    auto h = f->find("height");
    if (url.empty() || w == f->end() || h == f->end()) continue;
    auto width = whole_number(*w), height = whole_number(*h);
    if (!width || !height) continue;
    return GifAsset{std::move(url), *width, *height};
  }
  return std::nullopt;
}

std::expected<std::vector<GifEntry>, CliError> normalize_gif_response(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::unexpected(gif_error("invalid GIF search response: " + doc.error().message()));
  const json* items = nullptr;
  // The list sits two levels deep, under data.data. Each level is tested before it is indexed,
  // since operator[] throws on a value of the wrong type.
  if (doc->is_object() && doc->contains("data") && (*doc)["data"].is_object() && (*doc)["data"].contains("data") &&
      (*doc)["data"]["data"].is_array())
    items = &(*doc)["data"]["data"];
  if (!items) return std::unexpected(gif_error("GIF search response missing expected envelope data.data array"));
  std::vector<GifEntry> out;
  for (const auto& item : *items) {
    // Unsuitable items are dropped one by one and do not fail the search, so the result may be
    // shorter than the relay's list, or empty.
    if (!item.is_object() || string_or_empty(item, "type") != "gif") continue;
    std::string slug = string_or_empty(item, "slug");
    if (slug.empty() || !item.contains("file")) continue;
    auto gif = first_complete_gif_asset(item["file"], kGifPreference);
    if (!gif) continue;
    // A missing preview does not drop the entry, unlike a missing GIF asset.
    auto preview = first_complete_gif_asset(item["file"], kPreviewPreference);
    std::string title(platform::utf8::trim(string_or_empty(item, "title")));
    if (title.empty()) title = "GIF";
    out.push_back({gif->url, std::move(slug), std::move(title), gif->width, gif->height,
                   preview ? std::optional<std::string>(preview->url) : std::nullopt});
  }
  return out;
}

std::string gif_entries_json(const std::vector<GifEntry>& entries) {
  // ordered_json keeps the keys in the order they are set here; plain json would sort them by
  // name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["cdn_url"] = e.cdn_url;
    o["slug"] = e.slug;
    o["title"] = e.title;
    o["width"] = e.width;
    o["height"] = e.height;
    if (e.preview_url) o["preview_url"] = *e.preview_url;
    list.push_back(std::move(o));
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing query is sent as an empty string. A given locale goes out as typed; only the LANG
// default is shortened.
std::expected<std::vector<GifEntry>, CliError> search_entries(const TwClient& client,
                                                              const std::optional<std::string>& query,
                                                              const std::optional<std::string>& locale) {
  auto descriptor = resolve_gif_descriptor(client);
  if (!descriptor) return std::unexpected(descriptor.error());
  json body = {{"customer_id", customer_id(client.keys().bytes(), client.base_url())},
               {"locale", locale ? *locale : default_locale()},
               {"query", query.value_or("")}};
  auto answer = client.post_json_authed(descriptor->search, body);
  if (!answer) return std::unexpected(answer.error());
  return normalize_gif_response(*answer);
}

Result cmd_share(const TwClient& client, std::string_view slug) {
  auto descriptor = resolve_gif_descriptor(client);
  if (!descriptor) return std::unexpected(descriptor.error());
  json body = {{"customer_id", customer_id(client.keys().bytes(), client.base_url())}, {"slug", std::string(slug)}};
  auto answer = client.post_json_authed(descriptor->share, body);
  if (!answer) return std::unexpected(answer.error());
  // The relay's answer body is not looked at: a post that succeeds counts as accepted.
  print_line(R"({"accepted":true})");
  return {};
}

Result dispatch(GifsCmd cmd, TwClient& client) {
  if (auto* share = std::get_if<GifsCmd::Share>(&cmd.cmd)) return cmd_share(client, share->slug);
  // from here the command must hold a Search; std::get throws for any other alternative.
  const auto& search = std::get<GifsCmd::Search>(cmd.cmd);
  auto entries = search_entries(client, search.query, search.locale);
  if (!entries) return std::unexpected(entries.error());
  print_line(gif_entries_json(*entries));
  return {};
}

}  // namespace tw_cli::commands::gifs
