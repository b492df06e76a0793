#pragma once
// `tw messages`: the command line of the family, the send path with its
// lookups (reply target, channel recipients, mentions), reading (get,
// search, thread) and the other writes (edit, delete, vote, send-diff).
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/uuid.hpp"
#include "tw_cli/client/error.hpp"
#include "platform/args.hpp"
#include "tw_core/builders_message.hpp"
#include "tw_core/recipients.hpp"

namespace tw_cli {
namespace args = platform::args;

namespace client {
class TwClient;
struct BlobDescriptor;
}  // namespace client

enum class OutputFormat;

namespace commands::messages {

inline constexpr std::size_t kMaxMentions = 50;

struct SendMessageParams {
  std::string channel;
  std::string content;
  std::vector<std::string> files;
  std::vector<std::string> mentions;
  std::optional<std::string> reply_to;
  std::optional<std::uint16_t> kind;
  bool broadcast = false;
};

struct SendDiffParams {
  std::string channel;
  std::string diff;
  std::string repo;
  std::string commit;
  std::optional<std::string> file;
  std::optional<std::string> parent_commit;
  std::optional<std::string> source_branch;
  std::optional<std::string> target_branch;
  std::optional<std::uint32_t> pr;
  std::optional<std::string> lang;
  std::optional<std::string> description;
  std::optional<std::string> reply_to;
};

struct EditParams {
  std::string event;
  std::string content;
};

struct DeleteParams {
  std::string event;
  std::optional<platform::uuid::Uuid> action_id;
  std::optional<std::string> reason_code;
  std::optional<std::string> public_reason;
};

struct GetParams {
  std::string channel;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> since;
  std::optional<std::string> kinds;
};

struct ThreadParams {
  std::optional<std::string> channel;
  std::optional<std::string> event;
  std::optional<std::string> link;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> depth_limit;
};

struct SearchParams {
  std::optional<std::string> query;
  std::optional<std::string> author;
  std::optional<std::int64_t> since;
  std::optional<std::uint32_t> limit;
};

struct VoteParams {
  std::string event;
  std::string direction;
};

// The whole send; prints one line on success.
std::expected<void, CliError> cmd_send_message(client::TwClient& client, const SendMessageParams& params);
// The markdown line appended to the content for one uploaded file.
std::string attachment_markdown(const client::BlobDescriptor& blob);

// Signs and submits a built event, prints the write answer; a builder
// failure is a general error "{builder} failed: {text}".
std::expected<void, CliError> publish(client::TwClient& client, const tw_sdk::SdkResult<tw_sdk::EventTemplate>& built,
                                      std::string_view builder);

// Writes addressing an existing message; each prints the write answer.
std::expected<void, CliError> cmd_edit_message(client::TwClient& client, const EditParams& params);
std::expected<void, CliError> cmd_delete_message(client::TwClient& client, const DeleteParams& params);
std::expected<void, CliError> cmd_vote_on_post(client::TwClient& client, const VoteParams& params);
std::expected<void, CliError> cmd_send_diff_message(client::TwClient& client, const SendDiffParams& params);
// Alt text of a diff message: "Diff", "Diff: file" or "Diff: file: description".
std::string diff_alt_text(const std::optional<std::string>& file, const std::optional<std::string>& description);

// Reading; each prints one JSON array.
std::expected<void, CliError> cmd_get_messages(client::TwClient& client, const GetParams& params, OutputFormat format);
std::expected<void, CliError> cmd_search(client::TwClient& client, const SearchParams& params, OutputFormat format);
std::expected<void, CliError> cmd_get_thread(client::TwClient& client, const ThreadParams& params, OutputFormat format);

// The kinds of a `--kinds` text: numbers in order, pieces that are no
// number skipped; empty when none is left.
std::vector<std::uint64_t> parse_kinds(std::string_view text);
// The events in print order: oldest first, or newest first; ties keep the
// relay's order, an event without a non-negative integer time counts as
// time `missing`.
void sort_by_created_at(std::vector<nlohmann::json>& events, bool newest_first, std::int64_t missing = 0);
// The printed form of normalised events: unchanged for json, rows of
// content, created_at and id for compact.
std::string format_events(std::string_view normalized, OutputFormat format);

struct ProfileMatch {
  std::string pubkey;
  std::string label;
  auto operator<=>(const ProfileMatch&) const = default;
};
// Profiles whose display name, else name, equals `name` (ASCII case folded);
// sorted and distinct.
std::vector<ProfileMatch> match_profiles_by_name(const std::vector<nlohmann::json>& profiles, std::string_view name);

// The channel of a message, from its first "h" tag.
std::expected<platform::uuid::Uuid, CliError> channel_id_from_event(std::string_view id, const nlohmann::json& event);
std::expected<platform::uuid::Uuid, CliError> resolve_channel_id(const client::TwClient& client, std::string_view id);
// The thread root (64 lower-case hex) of a message that must belong to `channel`.
std::expected<std::string, CliError> resolve_thread_target(const platform::uuid::Uuid& channel, std::string_view id,
                                                           const std::optional<std::string>& link_root,
                                                           const nlohmann::json& event);

// Reply targets.
std::expected<nlohmann::json, CliError> fetch_event(const client::TwClient& client, std::string_view id);
std::expected<tw_sdk::ThreadRef, CliError> thread_ref_from_event(std::string_view id, const nlohmann::json& event);
std::expected<tw_sdk::ThreadRef, CliError> resolve_thread_ref(const client::TwClient& client, std::string_view id);

// Mentions.
std::expected<std::vector<std::string>, CliError> normalize_explicit_mentions(const std::vector<std::string>& values);
// Pubkeys of the @names in `content` that name exactly one member; with
// `tolerate` set, unknown and ambiguous names are skipped.
std::expected<std::vector<std::string>, CliError> resolve_content_mentions(const client::TwClient& client,
                                                                           const std::vector<std::string>& members,
                                                                           std::string_view content, bool tolerate);
struct NameMap {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;  // lower-cased name -> pubkeys
  std::vector<std::string> known;                                        // names as written
  void add(const std::string& name, const std::string& pubkey);
  const std::vector<std::string>* find(std::string_view lower) const;
};
NameMap name_map_of_profiles(const std::vector<nlohmann::json>& profiles);
std::expected<std::vector<std::string>, CliError> resolve_names_to_pubkeys(const std::vector<std::string>& names,
                                                                           const NameMap& map, bool tolerate);
std::expected<std::vector<std::string>, CliError> merge_message_mentions(const std::vector<std::string>& explicit_,
                                                                         const std::vector<std::string>& uris,
                                                                         const std::vector<std::string>& names);
std::vector<std::string> missing_members(const std::vector<std::string>& mentions,
                                         const std::vector<std::string>& members);

// Channel recipients snapshot.
std::expected<tw_sdk::recipients::ChannelRecipients, CliError> load_channel_recipients(const client::TwClient& client,
                                                                                       std::string_view channel);

}  // namespace commands::messages

struct MessagesCmd {
  std::variant<commands::messages::SendMessageParams, commands::messages::SendDiffParams,
               commands::messages::EditParams, commands::messages::DeleteParams, commands::messages::GetParams,
               commands::messages::ThreadParams, commands::messages::SearchParams, commands::messages::VoteParams>
      command;
  static void define(args::CommandDef& family);
  static std::expected<MessagesCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
