#include "tw_harness/service/waiting.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/json/json_document.hpp"

namespace tw_harness::waiting {

namespace {

constexpr std::string_view kFolderName = "tw-harness";

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> state_folder(const config::EnvLookup& env) {
  const auto xdg = env("XDG_STATE_HOME");
  return platform::fs::state_folder(kFolderName, xdg ? std::optional<std::string_view>(*xdg) : std::nullopt);
}

std::filesystem::path waiting_file(const std::filesystem::path& folder, std::string_view public_key_hex) {
  return folder / ("tw-harness-" + std::string(public_key_hex) + ".waiting.json");
}

std::string encode(const std::vector<WaitingMention>& mentions, const std::optional<std::string>& shutdown_id) {
  std::string out = "{\"version\":1,";
  if (shutdown_id) {
    out += "\"shutdown\":";
    nostr::append_json_string(out, *shutdown_id);
    out += ",";
  }
  out += "\"mentions\":[";
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    if (i > 0) out += ',';
    out += "\n{\"channel\":\"" + mentions[i].channel.to_string() + "\",\"event\":" + nostr::to_json(mentions[i].event) + "}";
  }
  out += "\n]}\n";
  return out;
}

std::expected<Decoded, std::string> decode(std::string_view text) {
  auto document = platform::json::Document::parse(text);
  if (!document) return std::unexpected(document.error().message());
  const platform::json::Node root = document->root();
  auto version = root.find("version");
  if (!root.is_object() || !version || version->as_unsigned() != 1) return std::unexpected(std::string("not a file of this version"));
  auto list = root.find("mentions");
  if (!list || !list->is_array()) return std::unexpected(std::string("no list of mentions"));
  Decoded out;
  if (auto shutdown = root.find("shutdown"); shutdown && shutdown->is_string() && shutdown->as_string().size() == 64)
    out.shutdown_id = std::string(shutdown->as_string());
  for (const platform::json::Node& item : list->items()) {
    if (out.mentions.size() >= kKeptMentions) {
      ++out.refused;
      continue;
    }
    auto channel_text = item.find("channel");
    auto event_node = item.find("event");
    std::optional<platform::uuid::Uuid> channel;
    if (channel_text && channel_text->is_string()) {
      if (auto parsed = platform::uuid::Uuid::parse(channel_text->as_string())) channel = *parsed;
    }
    if (!channel || !event_node || !event_node->is_object() || event_node->begin() >= event_node->end() ||
        event_node->end() > text.size()) {
      ++out.refused;
      continue;
    }
    auto event = nostr::event_from_json(text.substr(event_node->begin(), event_node->end() - event_node->begin()));
    if (!event || !nostr::verify_event(*event)) {
      ++out.refused;
      continue;
    }
    out.mentions.push_back({*channel, std::move(*event)});
  }
  return out;
}

std::expected<std::optional<Decoded>, std::string> read_waiting(const std::filesystem::path& file) {
  platform::fs::SecretReadOptions options;
  options.max_bytes = kFileLimit;
  options.accepted_modes = {0600};
  auto text = platform::fs::read_secret_file(file, options);
  if (!text) {
    const auto& e = text.error();
    switch (e.kind) {
      case platform::fs::SecretFailure::not_found: return std::nullopt;
      case platform::fs::SecretFailure::owner:
        return std::unexpected(file.string() + ": belongs to another user (uid " + std::to_string(e.owner) + ")");
      case platform::fs::SecretFailure::mode:
        return std::unexpected(file.string() + ": open to other users (mode " + octal_mode(e.mode) + ")");
      case platform::fs::SecretFailure::too_large:
        return std::unexpected(file.string() + ": larger than " + std::to_string(kFileLimit) + " bytes");
      default: return std::unexpected(file.string() + ": " + e.message());
    }
  }
  auto decoded = decode(*text);
  if (!decoded) return std::unexpected(file.string() + ": " + decoded.error());
  return std::optional<Decoded>(std::move(*decoded));
}

std::expected<void, std::string> write_waiting(const std::filesystem::path& file,
                                               const std::vector<WaitingMention>& mentions,
                                               const std::optional<std::string>& shutdown_id) {
  if (mentions.empty() && !shutdown_id) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    return {};
  }
  const std::size_t kept = std::min(mentions.size(), kKeptMentions);
  const std::vector<WaitingMention> first(mentions.begin(), mentions.begin() + static_cast<std::ptrdiff_t>(kept));
  platform::fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.sync_directory = true;
  if (auto written = platform::fs::atomic_write(file, encode(first, shutdown_id), options); !written)
    return std::unexpected(file.string() + ": " + written.error().message());
  return {};
}

}  // namespace tw_harness::waiting
