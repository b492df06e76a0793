#pragma once
// `tw messages`: the command line of the family and the send path with its
// lookups (reply target, channel recipients, mentions).
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw_cli/error.hpp"
#include "platform/args.hpp"
#include "tw_core/builders_message.hpp"
#include "tw_core/recipients.hpp"

namespace tw_cli {
namespace args = platform::args;

namespace client {
class TwClient;
}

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

// The whole send; prints one line on success.
std::expected<void, CliError> cmd_send_message(client::TwClient& client, const SendMessageParams& params);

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
  std::variant<commands::messages::SendMessageParams> command;
  static void define(args::CommandDef& family);
  static std::expected<MessagesCmd, CliError> from_matches(const args::Matches& family);
};

}  // namespace tw_cli
