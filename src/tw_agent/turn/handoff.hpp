#pragma once
// Context handoff and trimming: the pieces of the summary request. The steps
// that act on a run (preflight, handoff, overflow recovery) are members of
// agent::RunCtx and live in handoff.cpp.
#include "tw_agent/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_agent::handoff {

inline constexpr std::string_view kLogTarget = "tw_agent::handoff";
inline constexpr std::uint32_t kSummaryOutputTokens = 8192;
inline constexpr std::uint64_t kOpenRouterReserve = 16384;
inline constexpr std::uint64_t kReserve = 8192;
inline constexpr std::size_t kMaxTaskBytes = 16384;
inline constexpr std::size_t kMaxListedTools = 20;
inline constexpr std::uint64_t kFixedPromptBytes = 242;
inline constexpr std::uint64_t kForcedFloorBytes = 4096;
inline constexpr std::uint32_t kMaxForcedHandoffs = 3;
// How the user item that holds a summary begins.
inline constexpr std::string_view kSummaryHeader = "[Context Handoff]\n";

// The system prompt of the summary call.
const std::string& handoff_system_prompt();

// "{before} -> {after} tokens"
struct HandoffTokenCounts {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::string message() const;
};

// Appends one history item as one line of the summary request.
void push_history_snippet(std::string& out, const types::HistoryItem& item);
// At most `n` bytes on a character boundary, ending in "…" when cut (from 4 bytes).
std::string clamp_bytes(std::string_view text, std::uint64_t n);
// "[server]\ntext" per output, joined by a blank line.
std::string hook_outputs_text(const std::vector<std::pair<std::string, std::string>>& outputs);

}  // namespace tw_agent::handoff
