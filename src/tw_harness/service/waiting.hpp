#pragma once
// The mentions a stop leaves waiting: admitted and not yet answered. A stop
// writes them to a file of the agent's own in the harness's state folder;
// the next start of the same agent prompts each once. The file holds the
// signed events as the relay gave them (checked again when read, each
// against the channel it is filed under), is written whole at once (a new
// file renamed over the old) with mode 0600, and goes once its mentions
// are all prompted. A start keeps only an index of the file (where each
// entry lies) and reads the entries from it as the queue takes them, so a
// large file costs little memory however long it takes to prompt.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/config.hpp"

namespace tw_harness::waiting {

struct WaitingMention {
  platform::uuid::Uuid channel;
  nostr::Event event;
};

// The most mentions one stop keeps, and the most bytes the file may hold
// when read back.
inline constexpr std::size_t kKeptMentions = 10000;
inline constexpr std::size_t kFileLimit = 64 * 1024 * 1024;

// The harness's state folder: "$XDG_STATE_HOME/tw-harness" when that
// variable names an absolute folder, else the user's own folder of the
// harness (where the agent lock lies). Made with mode 0700 where missing; a
// folder that is a link, another user's or open to others is refused.
std::expected<std::filesystem::path, std::string> state_folder(const config::EnvLookup& env);

// The agent's file in the state folder.
std::filesystem::path waiting_file(const std::filesystem::path& folder, std::string_view public_key_hex);

// One entry's text: {"channel":...,"event":...}.
std::string encode_entry(const WaitingMention& mention);
// The file's text for the entries (each as `encode_entry` gives it), and
// the id of the owner's "!shutdown" that stopped the run (the next start
// reads it again from the relay's last seconds and must not stop for it).
std::string encode_entries(const std::vector<std::string>& entries, const std::optional<std::string>& shutdown_id = {});
std::string encode(const std::vector<WaitingMention>& mentions, const std::optional<std::string>& shutdown_id = {});

// Where a sound entry lies in the file's text, with what the reader needs
// before it reads it again: its channel, its event's id and time.
struct Entry {
  platform::uuid::Uuid channel;
  std::string event_id;
  std::uint64_t created_at = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// What a file holds: its sound entries, in the file's order, and how many
// were left out: not whole signed events, or filed under a channel that
// is not their event's own (its `h` tag).
struct Index {
  std::vector<Entry> entries;
  std::size_t refused = 0;
  std::optional<std::string> shutdown_id;
};
std::expected<Index, std::string> index(std::string_view text);

// One entry's text read back (checked as `index` checks it).
std::expected<WaitingMention, std::string> decode_entry(std::string_view text);

// The whole file in memory (for small files and tests).
struct Decoded {
  std::vector<WaitingMention> mentions;
  std::size_t refused = 0;
  std::optional<std::string> shutdown_id;
};
std::expected<Decoded, std::string> decode(std::string_view text);

// An accepted file held open: its index, and its entries read from it on
// demand (blocking reads: off the loop's thread). The file may be renamed
// over meanwhile (a stop's new file); the reader keeps the one it indexed.
class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Nothing when there is no file. A link, another user's file, one open
  // to others, one too large or one that is no whole file of this version
  // is refused with a text naming the file.
  static std::expected<std::shared_ptr<Reader>, std::string> open(const std::filesystem::path& file);

  const Index& index() const { return index_; }
  // The entry's text as the file holds it.
  std::expected<std::string, std::string> text_of(const Entry& entry) const;
  // The entries read back, each or the reason it could not be.
  std::vector<std::expected<WaitingMention, std::string>> load(std::span<const Entry> entries) const;

 private:
  Reader(int fd, std::filesystem::path file, Index index) : fd_(fd), file_(std::move(file)), index_(std::move(index)) {}
  int fd_ = -1;
  std::filesystem::path file_;
  Index index_;
};

// Reads the file whole: nothing when there is none. Refused as `Reader::open` refuses.
std::expected<std::optional<Decoded>, std::string> read_waiting(const std::filesystem::path& file);

// A file that was refused is kept for whoever looks into it: renamed beside
// its place ("<name>.refused-<unix seconds>", a number added where that is
// taken), never over another file, so the next stop's file cannot replace
// it. The name it has now.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file, std::uint64_t unix_now);

// Writes the mentions over the file (at most kKeptMentions, the oldest
// first), or removes it when there are none and no shutdown to keep.
std::expected<void, std::string> write_waiting(const std::filesystem::path& file,
                                               const std::vector<WaitingMention>& mentions,
                                               const std::optional<std::string>& shutdown_id = {});
// The same with the entries already encoded, in the order they are to keep.
std::expected<void, std::string> write_entries(const std::filesystem::path& file, const std::vector<std::string>& entries,
                                               const std::optional<std::string>& shutdown_id = {});

}  // namespace tw_harness::waiting
