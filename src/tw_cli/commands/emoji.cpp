// `tw emoji`: list the palette; set, rm, export and import the own set.
#include "tw_cli/commands/emoji.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/client/standing.hpp"
#include "tw_cli/client/validate.hpp"

namespace tw_cli::commands::emoji {
namespace {

using nlohmann::json;

// Used for shortcodes typed on the command line. parse_import calls the builder directly instead,
// so that its errors can name the entry and count as user errors.
std::expected<std::string, CliError> normalized_shortcode(std::string_view shortcode) {
  auto code = tw_sdk::builders::normalize_custom_emoji_shortcode(shortcode);
  if (!code) return std::unexpected(CliError::other("invalid shortcode: " + code.error().message()));
  return std::move(*code);
}

std::vector<EmojiEntry> as_entries(std::span<const tw_sdk::CustomEmoji> set) {
  std::vector<EmojiEntry> out;
  for (const auto& e : set) out.push_back({e.shortcode, e.url});
  return out;
}

std::string errno_text(int e) { return validate::os_error_text(e); }

}  // namespace

// Reads the caller's set from the relay on every call, with no caching. The filter pins author,
// kind and "d" value, and asks for a single event.
std::expected<OwnEmojiSet, CliError> fetch_own_emoji(const TwClient& client) {
  const json filter = {{"#d", {std::string(kEmojiSetD)}}, {"authors", {client.pubkey_hex()}}, {"kinds", {30030}}, {"limit", 1}};
  auto body = client.query_multi(std::span<const json>(&filter, 1));
  if (!body) return std::unexpected(body.error());
  auto events = platform::json::decode_text_as<std::vector<json>>(*body);
  if (!events) return std::unexpected(CliError::other("failed to parse own emoji set: " + events.error().message()));
  OwnEmojiSet out;
  // No stored set is not an error: the entries are empty and created_at stays unset.
  if (events->empty()) return out;
  const json& stored = events->back();
  // A created_at that is missing or not an unsigned integer is left unset rather than guessed.
  if (auto at = stored.find("created_at"); at != stored.end() && at->is_number_unsigned())
    out.created_at = at->get<std::uint64_t>();
  // emoji_tags_of normalises shortcodes and drops repeats, so each shortcode occurs once in the
  // entries.
  for (auto& e : emoji_tags_of(stored)) out.entries.push_back({std::move(e.shortcode), std::move(e.url)});
  return out;
}

// The read happens inside `build`, so a repeated attempt starts from the set as it is then.
// `change` may therefore run more than once and must not use up what it captures.
Result publish_own_set(const TwClient& client, const EmojiChange& change) {
  tw_cli::client::RecordWrite write;
  write.lost = "emoji set changed concurrently; retry";
  write.build = [&]() -> std::expected<tw_cli::client::NextVersion, CliError> {
    auto own = fetch_own_emoji(client);
    if (!own) return std::unexpected(own.error());
    auto event = tw_sdk::builders::build_custom_emoji_set(change(std::move(own->entries)));
    if (!event) return std::unexpected(CliError::other("build_custom_emoji_set failed: " + event.error().message()));
    // Hands over the timestamp of the set just read, so that the new version can be dated after
    // it.
    return tw_cli::client::NextVersion{std::move(*event), own->created_at};
  };
  auto stood = tw_cli::client::write_record_standing(client, write);
  if (!stood) return std::unexpected(stood.error());
  print_line(normalize_write_response(stood->answer));
  return {};
}

std::string emoji_document(std::span<const EmojiEntry> entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back({{"shortcode", e.shortcode}, {"url", e.url}});
  // An empty list gives {"emojis":[]}, which parse_import accepts. Invalid UTF-8 is replaced, as
  // the default handler would throw.
  return json{{"emojis", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An empty file is returned as empty text and fails later as invalid JSON, while empty standard
// input gets a hint about how to supply data.
std::expected<std::string, CliError> read_source(const std::optional<std::string>& path) {
  if (path) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(CliError::other("failed to read file '" + *path + "': " + validate::os_error_text(errno)));
    auto text = validate::read_all(fd);
    ::close(fd);
    if (!text) return std::unexpected(CliError::other("failed to read file '" + *path + "': " + text.error()));
    return std::move(*text);
  }
  auto read = validate::read_up_to(0, kMaxImportStdinBytes);
  if (!read) return std::unexpected(CliError::other("stdin read failed: " + read.error()));
  std::string text = std::move(*read);
  // Empty text is valid UTF-8, so it passes this test and reaches the more helpful message below.
  if (!platform::utf8::is_valid(text))
    return std::unexpected(CliError::other("stdin read failed: stream did not contain valid UTF-8"));
  if (text.empty()) return std::unexpected(CliError::user("no input: provide --file or pipe JSON to stdin"));
  return text;
}

std::expected<void, CliError> write_output(std::string_view text, const std::optional<std::string>& path) {
  if (!path) {
    print_line(text);
    return {};
  }
  auto fail = [&](int e) { return std::unexpected(CliError::other("failed to write file '" + *path + "': " + errno_text(e))); };
  // O_TRUNC matters when the old file is longer, as its tail would otherwise follow the new text.
  // The process umask narrows mode 0666.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  // write may take fewer bytes than offered. If 4 of 10 are taken, the next round offers the
  // remaining 6 from offset 4.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal interrupted the call before anything was written, so the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close can overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

// All or nothing: the first bad entry fails the whole import, and no partial list is returned.
std::expected<std::vector<tw_sdk::CustomEmoji>, CliError> parse_import(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::unexpected(CliError::user("invalid JSON: " + doc.error().message()));
  if (!doc->is_object() || !doc->contains("emojis") || !(*doc)["emojis"].is_array())
    return std::unexpected(CliError::user("input must be a JSON object with an \"emojis\" array"));
  std::vector<tw_sdk::CustomEmoji> out;
  std::set<std::string> seen;
  std::size_t index = 0;
  for (const auto& item : (*doc)["emojis"]) {
    // The index starts at 0 and advances for duplicates too, so it matches the entry's place in
    // the input array.
    const std::string at = "emojis[" + std::to_string(index++) + "]: ";
    if (!item.is_object() || !item.contains("shortcode") || !item["shortcode"].is_string())
      return std::unexpected(CliError::user(at + "missing \"shortcode\" field"));
    if (!item.contains("url") || !item["url"].is_string())
      return std::unexpected(CliError::user(at + "missing \"url\" field"));
    auto code = tw_sdk::builders::normalize_custom_emoji_shortcode(item["shortcode"].get_ref<const std::string&>());
    if (!code) return std::unexpected(CliError::user(at + "invalid shortcode: " + code.error().message()));
    // Duplicates are found after normalising, so two spellings with the same normal form count as
    // one. The later one is dropped without an error.
    if (seen.insert(*code).second) out.push_back({std::move(*code), item["url"].get<std::string>()});
  }
  return out;
}

// The caller's own entries win and keep their places. Own a=1 merged with input a=2, b=3 gives
// a=1, b=3. `present` is not updated while appending, so the input must already be free of
// duplicates, as parse_import leaves it.
std::vector<tw_sdk::CustomEmoji> merge_import(std::vector<tw_sdk::CustomEmoji> own,
                                              const std::vector<tw_sdk::CustomEmoji>& input) {
  std::set<std::string> present;
  for (const auto& e : own) present.insert(e.shortcode);
  for (const auto& e : input)
    if (!present.contains(e.shortcode)) own.push_back(e);
  return own;
}

Result cmd_list(const TwClient& client) {
  auto palette = fetch_workspace_palette(client);
  if (!palette) return std::unexpected(palette.error());
  print_line(emoji_document(*palette));
  return {};
}

Result cmd_set(const TwClient& client, std::string_view shortcode, std::string_view url) {
  auto code = normalized_shortcode(shortcode);
  if (!code) return std::unexpected(code.error());
  // Removing before appending keeps the shortcode unique and moves a changed emoji to the end:
  // setting b in a, b, c gives a, c, b. The captured values are copied, so the change can run
  // again.
  return publish_own_set(client, [&](std::vector<tw_sdk::CustomEmoji> own) {
    std::erase_if(own, [&](const tw_sdk::CustomEmoji& e) { return e.shortcode == *code; });
    own.push_back({*code, std::string(url)});
    return own;
  });
}

Result cmd_rm(const TwClient& client, std::string_view shortcode) {
  auto code = normalized_shortcode(shortcode);
  if (!code) return std::unexpected(code.error());
  auto own = fetch_own_emoji(client);
  if (!own) return std::unexpected(own.error());
  auto named = [&](const tw_sdk::CustomEmoji& e) { return e.shortcode == *code; };
  // This first read only decides whether there is anything to remove. When there is not, the
  // command reports success and publishes nothing.
  if (std::none_of(own->entries.begin(), own->entries.end(), named)) {
    print_line(R"({"accepted":true,"message":"not present"})");
    return {};
  }
  // Works on a newer read than the check above; if the emoji has gone meanwhile, erase_if simply
  // removes nothing.
  return publish_own_set(client, [&](std::vector<tw_sdk::CustomEmoji> current) {
    std::erase_if(current, named);
    return current;
  });
}

Result cmd_export(const TwClient& client, const std::optional<std::string>& file, EmojiExportScope scope) {
  std::vector<EmojiEntry> entries;
  if (scope == EmojiExportScope::Own) {
    auto own = fetch_own_emoji(client);
    if (!own) return std::unexpected(own.error());
    entries = as_entries(own->entries);
    // The palette already arrives sorted by shortcode, so sorting the own set gives both scopes
    // the same order.
    std::sort(entries.begin(), entries.end(), [](const EmojiEntry& a, const EmojiEntry& b) {
      return a.shortcode != b.shortcode ? a.shortcode < b.shortcode : a.url < b.url;
    });
  } else {
    auto palette = fetch_workspace_palette(client);
    if (!palette) return std::unexpected(palette.error());
    entries = std::move(*palette);
  }
  return write_output(emoji_document(entries), file);
}

Result cmd_import(const TwClient& client, const std::optional<std::string>& file, bool replace, bool dry_run) {
  auto text = read_source(file);
  if (!text) return std::unexpected(text.error());
  // The input is fully parsed before the relay is contacted, so a malformed document changes
  // nothing.
  auto input = parse_import(*text);
  if (!input) return std::unexpected(input.error());
  auto change = [&](std::vector<tw_sdk::CustomEmoji> own) {
    // `*input` is copied, not moved, because publish_own_set may call this again.
    return replace ? *input : merge_import(std::move(own), *input);
  };
  if (dry_run) {
    std::vector<tw_sdk::CustomEmoji> next;
    // Replacing ignores the present set, so this preview needs no query.
    if (replace) {
      next = *input;
    } else {
      auto own = fetch_own_emoji(client);
      if (!own) return std::unexpected(own.error());
      next = change(std::move(own->entries));
    }
    print_line(emoji_document(as_entries(next)));
    // Goes to standard error, leaving standard output a plain JSON document that can be piped on.
    std::cerr << "(dry run: not published)\n" << std::flush;
    return {};
  }
  return publish_own_set(client, change);
}

Result dispatch(EmojiCmd cmd, TwClient& client) {
  return std::visit(
      [&](auto& c) -> Result {
        using T = std::decay_t<decltype(c)>;
        // The final else serves Import, so a new alternative needs its own branch before it.
        if constexpr (std::is_same_v<T, EmojiCmd::List>) return cmd_list(client);
        else if constexpr (std::is_same_v<T, EmojiCmd::Set>) return cmd_set(client, c.shortcode, c.url);
        else if constexpr (std::is_same_v<T, EmojiCmd::Rm>) return cmd_rm(client, c.shortcode);
        else if constexpr (std::is_same_v<T, EmojiCmd::Export>) return cmd_export(client, c.file, c.scope);
        else return cmd_import(client, c.file, c.replace, c.dry_run);
      },
      cmd.cmd);
}

}  // namespace tw_cli::commands::emoji
