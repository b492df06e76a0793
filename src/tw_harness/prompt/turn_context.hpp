#pragma once
// What a turn asks the relay for besides its own events, and how the answers
// become prompt context: the thread or direct-message messages (with the
// message limit, the agent's own latest reply kept in view and what the
// session already saw removed), the thread total from /count, and the
// authors' profiles.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw_harness/prompt/prompt_text.hpp"

namespace tw_harness::pool {

using queue::ContextMessage;
using queue::ConversationContext;
using queue::ProfileLookup;

struct ContextTarget {
  enum class Kind { Thread, Conversation, None };
  Kind kind = Kind::None;
  std::string root;  // lower-case, for a thread
  bool operator==(const ContextTarget&) const = default;
};

struct ParsedThreadContext {
  std::optional<ConversationContext> context;
  bool root_found = false;
  bool hit_limit = false;  // more replies than the effective limit: the total needs /count
};

ContextTarget resolve_context_target(const queue::FlushBatch& batch, bool is_dm_channel);
std::optional<ContextMessage> json_to_context_message(const nlohmann::json& event);
// The limit, doubled (saturating) when the root was delivered before.
std::uint32_t effective_context_limit(std::uint32_t limit, bool root_seen_before);
ParsedThreadContext parse_nostr_thread_response_with_meta(const nlohmann::json& answer, std::string_view root_id,
                                                          std::uint32_t limit, std::string_view agent_pubkey,
                                                          bool root_seen_before, std::uint32_t effective_limit,
                                                          const std::set<std::string>& seen_ids);
std::optional<ConversationContext> parse_nostr_dm_response(const nlohmann::json& answer, std::uint32_t limit);
// Raises a context's total from a /count answer ({"count": N}: N + 1 with a
// thread's root); any other answer changes nothing. A relay may cap an
// answer below what was asked, without a word: a count above what the
// answer held marks the context truncated.
void apply_context_count(ConversationContext& context, const nlohmann::json& answer, bool root_found);
std::optional<ConversationContext> conversation_context_delta(std::optional<ConversationContext> context,
                                                              const std::set<std::string>& seen_ids,
                                                              const std::set<std::string>& batch_ids);
std::set<std::string> conversation_context_event_ids(const std::optional<ConversationContext>& context);
// Authors and valid mentions of the turn's own events and the context's
// authors, 64 lower-case hex, sorted, once each.
std::vector<std::string> collect_prompt_pubkeys(const std::vector<queue::BatchEvent>& events,
                                                const std::optional<ConversationContext>& context);
std::optional<ProfileLookup> parse_kind0_profile_lookup(const nlohmann::json& answer);

}  // namespace tw_harness::pool
