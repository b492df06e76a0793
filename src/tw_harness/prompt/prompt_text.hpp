#pragma once
// The text of a turn prompt: one block per triggering event, the context
// section with the channel's description, project home and reply
// instruction, the earlier messages, the standing sections, and the whole
// list of prompt blocks of a channel batch.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/prompt/event_queue.hpp"

namespace tw_harness::queue {

// What a kind-0 profile says about one public key.
struct PromptProfile {
  std::optional<std::string> display_name;
  std::optional<std::string> nip05;
  bool is_agent = false;
  bool operator==(const PromptProfile&) const = default;
};
// Keyed by the public key as 64 lower-case hex.
using ProfileLookup = std::map<std::string, PromptProfile>;

struct ContextMessage {
  std::string id;  // may be empty
  std::string pubkey;
  std::string created_at;  // display text
  std::string content;
  bool operator==(const ContextMessage&) const = default;
};

struct ThreadContext {
  bool root_included = false;
  bool truncated = false;
  std::uint64_t total = 0;
  std::vector<ContextMessage> messages;
  bool operator==(const ThreadContext&) const = default;
};

struct DmContext {
  bool truncated = false;
  std::uint64_t total = 0;
  std::vector<ContextMessage> messages;
  bool operator==(const DmContext&) const = default;
};

using ConversationContext = std::variant<ThreadContext, DmContext>;

struct PromptProjectInfo {
  std::string name;
  std::string slug;
  std::string owner;
  std::string coordinate;
  std::string default_repo_owner;
  std::string default_repo_id;
  bool operator==(const PromptProjectInfo&) const = default;
};

struct PromptChannelInfo {
  std::string name;
  std::string channel_type;  // "dm", "private", "stream" or "unknown"
  std::optional<std::string> description;
  std::optional<PromptProjectInfo> project;
  bool operator==(const PromptChannelInfo&) const = default;
};

struct StandingContext {
  std::optional<std::string> base;
  std::optional<std::string> agent_instructions;
  std::optional<std::string> team_instructions;
  std::optional<std::string> core_memory;
  std::optional<std::string> huddle_instructions;
  std::optional<std::string> channel_canvas;

  // The present texts as sections: base, agent-instructions,
  // team-instructions, core-memory, huddle-instructions, channel-canvas.
  std::vector<std::string> sections() const;
};

struct PromptInputs {
  StandingContext standing;
  const PromptChannelInfo* channel_info = nullptr;
  const ConversationContext* conversation = nullptr;
  const ProfileLookup* profiles = nullptr;
  bool earlier_context_delivered = false;
  bool standing_in_system_prompt = false;
  bool standing_already_delivered = false;
};

// ---- one event

// The label a profile gives a key (display name, else NIP-05; at most 64
// characters).
std::optional<std::string> resolve_prompt_label(std::string_view pubkey, const ProfileLookup* profiles);
// "label (key)" or the key as passed.
std::string format_prompt_actor(std::string_view pubkey, const ProfileLookup* profiles);
// Event ID, Channel, Kind, From, Time, Content, Tags and (when any) Parsed lines.
std::string format_event_block(const platform::uuid::Uuid& channel, std::optional<std::string_view> channel_name,
                               const nostr::Event& event, const ProfileLookup* profiles);
// The text's non-empty trimmed lines joined by spaces, cut to `max`
// characters plus "…"; absent when nothing is left.
std::optional<std::string> collapse_prompt_line(std::string_view text, std::size_t max);
// False only when the author and every mentioned key are known agents.
bool turn_is_human_facing(std::string_view author, std::span<const std::string> mentions,
                          const ProfileLookup* profiles);
// A slash command at the start of a lone event (after mentions), to pass
// to the agent verbatim.
std::optional<std::string> slash_command_for_batch(const FlushBatch& batch, std::span<const std::string> known_names);

// ---- context lines

void append_channel_description(std::string& context, const PromptChannelInfo* info);
void append_project_home(std::string& context, const PromptChannelInfo* info, const platform::uuid::Uuid& channel);
void append_reply_instruction(std::string& context, std::string_view reply_target);
void append_new_thread_reply_instruction(std::string& context, std::string_view reply_target);

// ---- the prompt

std::vector<std::string> format_prompt(const FlushBatch& batch, const PromptInputs& inputs);

}  // namespace tw_harness::queue

namespace tw_harness::prompt_project {

// The untrimmed second element of the first ["name", string, ...] tag.
std::optional<std::string> first_tag_value(const nlohmann::json& event, std::string_view name);
// The channel's one qualifying project (with a default repository of this
// channel owned or maintained by the project owner); none when there is no
// candidate or more than one.
std::optional<queue::PromptProjectInfo> pick_authoritative_project_home(std::span<const nlohmann::json> projects,
                                                                        std::span<const nlohmann::json> repositories,
                                                                        std::string_view channel_id);

}  // namespace tw_harness::prompt_project
