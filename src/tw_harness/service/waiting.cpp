/*
 * Keeps mentions that still await handling in a private JSON file, so they can be stored and read
 * back later. Writing turns each mention into one JSON object, joins these into a versioned
 * document with an optional shutdown id, and replaces the file atomically. Reading first indexes
 * the document, checking every entry and recording its byte position, and then loads entries by
 * position and checks them again. A Reader holds a descriptor open between those two steps, so its
 * index is only good for the file it was built from. A bad entry is counted as refused and
 * skipped, while a bad document fails as a whole.
 */
#include "tw_harness/service/waiting.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/json/json_document.hpp"
#include "tw_harness/relay/message.hpp"

namespace tw_harness::waiting {

namespace {

constexpr std::string_view kFolderName = "tw-harness";

// The mask drops the file type bits and leaves at most four octal digits, which fit the buffer
// with their terminator: 0100644 becomes "0644".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// An entry's channel and event, checked: a whole signed event whose own
// channel (its `h` tag) is the one it is filed under.
std::expected<WaitingMention, std::string> check_entry(std::string_view text, const platform::json::Node& item) {
  // The node's begin and end are byte positions in `text`, so `item` must come from a document
  // parsed from exactly this text.
  auto channel_text = item.find("channel");
  auto event_node = item.find("event");
  std::optional<platform::uuid::Uuid> channel;
  if (channel_text && channel_text->is_string()) {
    if (auto parsed = platform::uuid::Uuid::parse(channel_text->as_string())) channel = *parsed;
  }
  if (!channel) return std::unexpected(std::string("no channel"));
  // The span is checked before it is used, so the substr below can neither start past the end nor
  // get a negative length that wraps round.
  if (!event_node || !event_node->is_object() || event_node->begin() >= event_node->end() ||
      event_node->end() > text.size())
    return std::unexpected(std::string("no event"));
  auto event = nostr::event_from_json(text.substr(event_node->begin(), event_node->end() - event_node->begin()));
  if (!event) return std::unexpected(std::string("not a whole event"));
  // The signature is checked before the tag comparison, so the channel is compared against signed
  // content and an entry can't be refiled by editing its outer "channel" field.
  if (!nostr::verify_event(*event)) return std::unexpected(std::string("not signed"));
  if (relay::extract_h_tag_uuid(*event) != channel) return std::unexpected(std::string("not of the channel it is filed under"));
  return WaitingMention{*channel, std::move(*event)};
}

}  // namespace

std::expected<std::filesystem::path, std::string> state_folder(const config::EnvLookup& env) {
  const auto xdg = env("XDG_STATE_HOME");
  return platform::fs::state_folder(kFolderName, xdg ? std::optional<std::string_view>(*xdg) : std::nullopt);
}

// The key is part of the name, so agents with different keys can share one folder without
// overwriting each other's file.
std::filesystem::path waiting_file(const std::filesystem::path& folder, std::string_view public_key_hex) {
  return folder / ("tw-harness-" + std::string(public_key_hex) + ".waiting.json");
}

std::string encode_entry(const WaitingMention& mention) {
  return "{\"channel\":\"" + mention.channel.to_string() + "\",\"event\":" + nostr::to_json(mention.event) + "}";
}

// Joins entries that are already encoded and inserts them as they stand, so each must be one
// complete JSON object. This lets a caller pass on stored text without decoding it.
std::string encode_entries(const std::vector<std::string>& entries, const std::optional<std::string>& shutdown_id) {
  // A size estimate to limit reallocation: each entry adds a comma and a newline, and the fixed
  // text without a shutdown id takes 29 of the 64 bytes.
  std::size_t size = 64;
  for (const auto& e : entries) size += e.size() + 2;
  std::string out;
  out.reserve(size);
  out += "{\"version\":1,";
  if (shutdown_id) {
    out += "\"shutdown\":";
    nostr::append_json_string(out, *shutdown_id);
    out += ",";
  }
  out += "\"mentions\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += '\n';
    out += entries[i];
  }
  out += "\n]}\n";
  return out;
}

// Encodes every mention given; the limit of kKeptMentions is applied in write_waiting, not here.
std::string encode(const std::vector<WaitingMention>& mentions, const std::optional<std::string>& shutdown_id) {
  std::vector<std::string> entries;
  entries.reserve(mentions.size());
  for (const auto& m : mentions) entries.push_back(encode_entry(m));
  return encode_entries(entries, shutdown_id);
}

// Builds the list of usable entries without keeping the events themselves. Offsets count bytes
// from the start of `text`, so they match file positions only when `text` is the whole file.
std::expected<Index, std::string> index(std::string_view text) {
  auto document = platform::json::Document::parse(text);
  if (!document) return std::unexpected(document.error().message());
  const platform::json::Node root = document->root();
  auto version = root.find("version");
  if (!root.is_object() || !version || version->as_unsigned() != 1) return std::unexpected(std::string("not a file of this version"));
  auto list = root.find("mentions");
  if (!list || !list->is_array()) return std::unexpected(std::string("no list of mentions"));
  Index out;
  // An id that is not a string of 64 characters is treated as absent and does not fail the
  // document.
  if (auto shutdown = root.find("shutdown"); shutdown && shutdown->is_string() && shutdown->as_string().size() == 64)
    out.shutdown_id = std::string(shutdown->as_string());
  for (const platform::json::Node& item : list->items()) {
    if (!item.is_object() || item.begin() >= item.end() || item.end() > text.size()) {
      ++out.refused;
      continue;
    }
    auto checked = check_entry(text, item);
    if (!checked) {
      ++out.refused;
      continue;
    }
    out.entries.push_back(Entry{checked->channel, std::move(checked->event.id), checked->event.created_at, item.begin(),
                                item.end() - item.begin()});
  }
  return out;
}

// Takes the text of a single entry, as cut out by an index position, and applies the same checks
// as indexing did.
std::expected<WaitingMention, std::string> decode_entry(std::string_view text) {
  auto document = platform::json::Document::parse(text);
  if (!document) return std::unexpected(document.error().message());
  if (!document->root().is_object()) return std::unexpected(std::string("not an entry"));
  return check_entry(text, document->root());
}

std::expected<Decoded, std::string> decode(std::string_view text) {
  auto indexed = index(text);
  if (!indexed) return std::unexpected(indexed.error());
  Decoded out;
  out.refused = indexed->refused;
  out.shutdown_id = indexed->shutdown_id;
  for (const Entry& e : indexed->entries) {
    auto m = decode_entry(text.substr(e.offset, e.length));
    if (!m) {
      ++out.refused;
      continue;
    }
    out.mentions.push_back(std::move(*m));
  }
  return out;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

// Success with a null pointer means there is no file, so callers must test the pointer as well as
// the result.
std::expected<std::shared_ptr<Reader>, std::string> Reader::open(const std::filesystem::path& file) {
  platform::fs::SecretReadOptions options;
  options.max_bytes = kFileLimit;
  options.accepted_modes = {0600};
  auto text = platform::fs::read_secret_file(file, options);
  if (!text) {
    const auto& e = text.error();
    switch (e.kind) {
      case platform::fs::SecretFailure::not_found: return std::shared_ptr<Reader>();
      case platform::fs::SecretFailure::owner:
        return std::unexpected(file.string() + ": belongs to another user (uid " + std::to_string(e.owner) + ")");
      case platform::fs::SecretFailure::mode:
        return std::unexpected(file.string() + ": open to other users (mode " + octal_mode(e.mode) + ")");
      case platform::fs::SecretFailure::too_large:
        return std::unexpected(file.string() + ": larger than " + std::to_string(kFileLimit) + " bytes");
      default: return std::unexpected(file.string() + ": " + e.message());
    }
  }
  auto indexed = waiting::index(*text);
  if (!indexed) return std::unexpected(file.string() + ": " + indexed.error());
  // The entries are read again later through a descriptor of the same file:
  // one that changed between the two opens is not the file that was checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(file.string() + ": " + system_text(errno));
  struct stat st{};
  // Compares type, owner, mode and size, not content; load checks the content of each entry when
  // it is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      static_cast<std::uint64_t>(st.st_size) != text->size()) {
    ::close(fd);
    return std::unexpected(file.string() + ": changed while it was read");
  }
  return std::shared_ptr<Reader>(new Reader(fd, file, std::move(*indexed)));
}

std::expected<std::string, std::string> Reader::text_of(const Entry& entry) const {
  std::string out(entry.length, '\0');
  std::size_t done = 0;
  while (done < entry.length) {
    // pread leaves the descriptor's own position alone. A short read continues where it stopped:
    // for offset 100 and length 50, a first read of 30 bytes is followed by one of 20 at offset
    // 130.
    const ssize_t n = ::pread(fd_, out.data() + done, entry.length - done, static_cast<off_t>(entry.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_.string() + ": " + system_text(errno));
    // End of file before the entry is complete means the file was cut short; without this return
    // the loop would never finish.
    if (n == 0) return std::unexpected(file_.string() + ": shorter than when it was read");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// Returns one result per requested entry in the same order, so a caller can match them by
// position. A failed entry does not stop the others.
std::vector<std::expected<WaitingMention, std::string>> Reader::load(std::span<const Entry> entries) const {
  std::vector<std::expected<WaitingMention, std::string>> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    auto text = text_of(e);
    if (!text) {
      out.push_back(std::unexpected(text.error()));
      continue;
    }
    auto m = decode_entry(*text);
    // The same entry as indexed, or none.
    if (m && m->event.id != e.event_id) m = std::unexpected(std::string("not the entry indexed"));
    out.push_back(std::move(m));
  }
  return out;
}

// Three outcomes: an error when the file can't be used, an empty optional when there is none, and
// otherwise the mentions, with `refused` counting failures from both indexing and loading.
std::expected<std::optional<Decoded>, std::string> read_waiting(const std::filesystem::path& file) {
  auto reader = Reader::open(file);
  if (!reader) return std::unexpected(reader.error());
  if (!*reader) return std::nullopt;
  Decoded out;
  out.refused = (*reader)->index().refused;
  out.shutdown_id = (*reader)->index().shutdown_id;
  for (auto& m : (*reader)->load((*reader)->index().entries)) {
    if (!m) {
      ++out.refused;
      continue;
    }
    out.mentions.push_back(std::move(*m));
  }
  return std::optional<Decoded>(std::move(out));
}

std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file, std::uint64_t unix_now) {
  const std::string base = file.string() + ".refused-" + std::to_string(unix_now);
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so an earlier
    // refused file is not overwritten. A taken name leads to the next: the base, then "-1" up to
    // "-99".
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return std::unexpected(file.string() + ": cannot be moved aside: " + system_text(errno));
  }
  return std::unexpected(file.string() + ": cannot be moved aside: every name beside it is taken");
}

std::expected<void, std::string> write_entries(const std::filesystem::path& file, const std::vector<std::string>& entries,
                                               const std::optional<std::string>& shutdown_id) {
  // With nothing to store the file is removed, and a file already missing is no error. A shutdown
  // id alone still gets a file with an empty list.
  if (entries.empty() && !shutdown_id) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    return {};
  }
  platform::fs::AtomicWriteOptions options;
  // Reader::open accepts mode 0600 only, so a file written with another mode could not be read
  // back.
  options.mode = 0600;
  options.sync_directory = true;
  if (auto written = platform::fs::atomic_write(file, encode_entries(entries, shutdown_id), options); !written)
    return std::unexpected(file.string() + ": " + written.error().message());
  return {};
}

std::expected<void, std::string> write_waiting(const std::filesystem::path& file,
                                               const std::vector<WaitingMention>& mentions,
                                               const std::optional<std::string>& shutdown_id) {
  // Mentions past the limit are left out without an error, and those at the front are kept, so the
  // caller's order decides which survive.
  const std::size_t kept = std::min(mentions.size(), kKeptMentions);
  std::vector<std::string> entries;
  entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) entries.push_back(encode_entry(mentions[i]));
  return write_entries(file, entries, shutdown_id);
}

}  // namespace tw_harness::waiting
