#pragma once
// The turn engine of one prompt run: rounds of model calls with the context
// kept in bounds, steered prompts taken in between, replies shown to the
// client, tool calls executed under the client's permission, output-limit
// continuations, the "_Stop" hook and the reply reminder. A run owns the
// session's conversation for its whole length; the prompt task hands it in
// and takes it back.
#include "platform/rt/rt.hpp"
#include "tw_agent/acp/messages.hpp"
#include "tw_agent/acp/permission.hpp"
#include "tw_agent/config.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/tools/guidance.hpp"
#include "tw_agent/tools/mcp_servers.hpp"
#include "tw_agent/types.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_agent {

using config::Config;
using types::AgentError;
using types::ContentBlock;
using types::HistoryItem;
using types::PricingIdentity;
using types::ToolCall;

// Usage total of a session: none yet, a count, or lost (a run reported a
// count where an earlier one had none, or the sum overflowed).
struct UsageTotal {
  enum class Kind { None, Count, Lost };
  Kind kind = Kind::None;
  std::uint64_t count = 0;
};

}  // namespace tw_agent

namespace tw_agent::agent {

using types::LlmResponse;
using types::LlmStopReason;
using types::ToolDef;
using types::ToolResult;

inline constexpr std::string_view kLogTarget = "tw_agent::agent";

inline constexpr std::uint64_t kMaxPromptBytes = config::kMaxPromptBytes;
inline constexpr std::size_t kMaxToolCallsPerReply = 64;
inline constexpr std::uint32_t kMaxReminders = 2;
// How often a sign of life goes out while a model call is pending or a tool
// call runs: well below the idle limits a client sets on a turn (seconds to
// minutes), so a turn still at work is never taken for a silent one.
inline constexpr std::chrono::seconds kKeepalivePeriod{5};
inline constexpr std::size_t kToolResultTotalBudget = 8388608;
inline constexpr std::chrono::seconds kCancelDrain{5};

inline constexpr std::string_view kContinuationText =
    "Your previous response reached the model's output token limit and was truncated. Any incomplete tool calls "
    "were discarded and were not run. Stop prolonged internal reasoning now. Use the available tools immediately: "
    "write a script or artifact to a file and run it in small, verifiable steps instead of emitting the entire "
    "solution inline. Continue the task concisely from the preserved text.";
inline constexpr std::string_view kReminderText =
    "You are about to end this turn without calling `tw messages send`. Your assistant text and reasoning are never "
    "shown to anyone \u2014 if you did work, found an answer, or hit a blocker that someone is waiting on, it exists "
    "only if you publish it. If you already posted, or if silence is genuinely correct for this turn, ignore this "
    "and end your turn.";
inline constexpr std::string_view kBlankPromptText = "prompt: no text (empty or only white space)";
inline constexpr std::string_view kReflectSuffix =
    "\n\n[Reflect] Before retrying, identify the cause and change your approach.";
inline constexpr std::string_view kImageRemovedText =
    "The current model does not support image input. The image was removed from conversation history so this turn "
    "can continue. Use a text-based inspection tool or ask the user for a textual description instead.";

// The successful outcome of a run.
enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };
// "end_turn", "cancelled", "max_tokens", "max_turn_requests", "refusal".
std::string_view to_string(StopReason reason);

// ---- token totals -----------------------------------------------------------

struct Totals {
  UsageTotal input, output, cached_input, cache_write, total;
};

// A reply's count added to a total: none yet becomes it, a count grows
// (lost on overflow), lost stays lost.
void gain(UsageTotal& total, std::uint64_t count);
// A run's total added to the session's: lost wins, none yet leaves the
// other side, two counts add (lost on overflow).
UsageTotal add_total(UsageTotal session, UsageTotal run);
Totals add_totals(const Totals& session, const Totals& run);
// The count when the total is one.
std::optional<std::uint64_t> known(UsageTotal total);
// The usage payload of `totals` for `model`.
nlohmann::json usage_payload(const Totals& totals, std::string_view model,
                             const std::optional<PricingIdentity>& pricing);

// The run's pricing identity: not yet decided, or decided (possibly none).
struct PricingState {
  bool decided = false;
  std::optional<PricingIdentity> identity;
};

// A hook output: (server name, text).
using HookOutput = std::pair<std::string, std::string>;

enum class HandoffOutcome { Done, FallBack, Cancelled };
enum class RecoveryOutcome { Retry, Cancelled, GiveUp };
enum class CallsOutcome { Continue, Cancelled };

// What one call task ends with: the tool's result or a failure text.
struct InvokeOutcome {
  std::optional<ToolResult> result;
  std::string failure;
};

class RunCtx {
 public:
  RunCtx(std::shared_ptr<const Config> config, llm::Llm llm, std::shared_ptr<mcp::McpRegistry> mcp,
         std::shared_ptr<permission::PermissionBroker> broker, wire::Sender outbound,
         platform::rt::WatchReceiver<bool> cancel, platform::rt::Receiver<std::vector<ContentBlock>> steers);

  // The session's totals when the prompt started (read only).
  Totals session_totals;
  std::string run_id;
  std::shared_ptr<const Config> config;
  std::string model;
  std::string session_id;
  std::shared_ptr<const std::string> system_prompt;
  llm::Llm llm;
  std::shared_ptr<mcp::McpRegistry> mcp;
  std::shared_ptr<permission::PermissionBroker> broker;
  std::uint32_t protocol_version = 2;
  std::vector<hints::SkillEntry> skills;
  wire::Sender outbound;
  platform::rt::WatchReceiver<bool> cancel;
  platform::rt::Receiver<std::vector<ContentBlock>> steers;
  std::vector<HistoryItem> history;
  // The request being answered: the latest prompt or steered prompt with
  // text (never a continuation note, a reminder or a summary). A handoff
  // summarises toward it and the history goes on from it.
  std::optional<std::string> task;
  std::uint64_t handoffs = 0;
  std::optional<std::uint64_t> last_input_tokens;
  std::optional<std::uint64_t> history_bytes_at_report;
  Totals totals;
  PricingState pricing_identity;
  // Keepalives, tool timeouts and the cancel drain run on this clock.
  platform::rt::Clock* clock = &platform::rt::real_clock();

  // Working counters of the current run.
  std::uint32_t rounds = 0;
  std::uint64_t handoff_attempts = 0;
  std::uint32_t stop_rejections = 0;
  std::uint32_t reminders = 0;
  std::uint32_t context_recoveries = 0;
  std::uint32_t token_recoveries = 0;
  bool published = false;

  // The whole run for one prompt.
  platform::rt::Task<std::expected<StopReason, AgentError>> run(std::vector<ContentBlock> prompt);

  // Moves every steered prompt that is waiting into the history; the number
  // of prompts it added.
  std::size_t drain_steers();
  // At the end of the turn: takes in the prompts steered while the last
  // model call ran (true: the turn goes on with them); else closes the steer
  // queue, so a steer arriving from here on is refused rather than
  // acknowledged and left for a run that makes no further call.
  bool steered_at_end();
  platform::rt::Task<void> emit_usage_update();
  // One ToolResult item per call, in call order ("[Reflect]" after errors).
  void append_results(const std::vector<ToolCall>& calls, std::vector<std::optional<ToolResult>> slots);

  // Reply handling step 1: the report point of the context projection, then
  // add_usage.
  void count_usage(const LlmResponse& reply);
  // A model call's token counts into the run's totals and its model into the
  // pricing identity: every call the client is billed for, summaries too.
  void add_usage(const LlmResponse& reply);

  // The tools offered this round: the registry's offered tools, then
  // load_skill when the session has skills.
  std::vector<ToolDef> round_tools() const;

  // ---- tool execution
  platform::rt::Task<CallsOutcome> execute_calls(std::vector<ToolCall> calls);

  // ---- context handoff
  // The history's size under the context measure (S).
  std::uint64_t history_pressure() const;
  // The projected input of the next request (P).
  std::uint64_t projected_input() const;
  bool should_handoff() const;
  // The preflight before a model call; true when a handoff was cancelled.
  platform::rt::Task<bool> maybe_handoff();
  platform::rt::Task<HandoffOutcome> handoff(std::optional<std::uint64_t> budget);
  platform::rt::Task<RecoveryOutcome> recover_from_context_overflow();
  platform::rt::Task<HandoffOutcome> forced_handoff(std::uint64_t budget);
  std::string build_handoff_prompt(std::optional<std::uint64_t> budget) const;

 private:
  // The model call raced against the cancel signal, with keepalives;
  // nothing when the run was cancelled.
  platform::rt::Task<std::optional<std::expected<LlmResponse, AgentError>>> model_call(std::vector<ToolDef> tools);
  platform::rt::Task<void> execute_parallel(const std::vector<ToolCall>& calls, const std::vector<std::size_t>& deferred,
                                            std::vector<std::optional<ToolResult>>& slots);
  // One keepalive notification to the client (`what` is the debug log line).
  platform::rt::Task<void> send_keepalive(std::string_view what);
};

// ---- module functions -------------------------------------------------------

std::expected<std::string, AgentError> prompt_to_text(const std::vector<ContentBlock>& prompt);
// The text a prompt puts into the history, or why it cannot be sent: a
// block that is not offered, more than kMaxPromptBytes, or no text at all.
// session/prompt and steers are held to the same rules.
std::expected<std::string, AgentError> checked_prompt_text(const std::vector<ContentBlock>& prompt);
bool is_tw_reply_call(const ToolCall& call, const mcp::McpRegistry& registry);
// Drops the oldest whole exchanges while the history weighs more than
// `budget` (estimated bytes); the first User item stays when it is the only one.
void truncate_history(std::vector<HistoryItem>& history, std::uint64_t budget);
std::size_t replace_unsupported_images(std::vector<HistoryItem>& history);
void push_hook_outputs_as_tool_results(std::vector<HistoryItem>& history, std::string_view hook_name,
                                       const std::vector<HookOutput>& outputs);
ToolResult synthetic_tool_result(const ToolCall& call, std::string text);
void warn_if_silent_turn(bool published, bool blank, std::optional<std::uint64_t> output_tokens,
                         LlmStopReason stop);
// The next value of the process-wide hook call counter.
std::uint64_t unique_nonce();
std::uint64_t history_size(const std::vector<HistoryItem>& history, types::PartMeasure measure);

// ---- tool-call notifications --------------------------------------------------

platform::rt::Task<void> emit_pending(wire::Sender tx, std::string session_id, ToolCall call);
platform::rt::Task<void> emit_in_progress(wire::Sender tx, std::string session_id, std::string call_id);
platform::rt::Task<void> emit_completed(wire::Sender tx, std::string session_id, std::string call_id,
                                        ToolResult result);
platform::rt::Task<void> emit_failed(wire::Sender tx, std::string session_id, std::string call_id,
                                     std::string text);

// "tool: timeout after {}s. The command took too long. Try a faster approach."
std::string tool_timeout_text(std::uint64_t seconds);

}  // namespace tw_agent::agent
