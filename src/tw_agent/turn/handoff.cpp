// Context handoff and trimming: before every model call the next request's
// size is projected; past nine tenths of the window the model summarises the
// conversation and the history restarts from that summary. Trimming takes
// over when handoffs are used up or produce nothing, and a context overflow
// reported by the provider is answered with smaller and smaller forced
// handoffs.
#include "tw_agent/turn/handoff.hpp"

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/turn/prompt_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tw_agent::handoff {

namespace log = platform::log;

// Built once on first use and kept for the life of the program, so handoff() can hold the
// reference across its awaits. The limit named in the text is the same kSummaryOutputTokens that
// handoff() passes to the model call, which keeps the wording and the real allowance in step.
const std::string& handoff_system_prompt() {
  static const std::string text = fmt::format(
      "You are generating a context handoff summary for the next turn of an autonomous agent. Be concise but "
      "thorough. Cover: what the original task was, what you accomplished, key decisions made, what remains, and "
      "one concrete next step. Output plain text only \u2014 no tool calls, no JSON. Keep the visible plain-text "
      "summary under {} tokens.",
      kSummaryOutputTokens);
  return text;
}

std::string HandoffTokenCounts::message() const { return fmt::format("{} -> {} tokens", before, after); }

// Appends one item to `out` behind a role tag and ends it with a newline. Of an assistant's tool
// calls only the names are written, not their arguments. An item that is none of the three kinds
// still adds its newline, so no snippet is ever empty.
void push_history_snippet(std::string& out, const types::HistoryItem& item) {
  if (const auto* user = item.as_user()) {
    out += "[user] ";
    out += user->text;
  } else if (const auto* result = item.as_tool_result()) {
    out += result->is_error ? "[tool_err] " : "[tool] ";
    out += result->text();
  } else if (const auto* assistant = item.as_assistant()) {
    out += "[assistant] ";
    out += assistant->text;
    for (const auto& call : assistant->tool_calls) {
      out += " tool:";
      out += call.name;
    }
  }
  out += '\n';
}

// Shortens `text` to at most `n` bytes without splitting a UTF-8 character, so the result may be a
// little shorter than `n`. With n = 10, a 12-byte text keeps up to 7 bytes and the ellipsis takes
// the other 3.
std::string clamp_bytes(std::string_view text, std::uint64_t n) {
  if (text.size() <= n) return std::string(text);
  // At 3 bytes or fewer the ellipsis would leave no room for text, and below 3 the subtraction
  // would wrap around, so such budgets get a bare cut.
  if (n > 3) {
    std::string out(platform::utf8::cut_at_boundary(text, static_cast<std::size_t>(n - 3)));
    out += "\u2026";
    return out;
  }
  return std::string(platform::utf8::cut_at_boundary(text, static_cast<std::size_t>(n)));
}

// Joins (server name, text) pairs in the order given, with a blank line between them: outputs a/x
// and b/y become "[a]", "x", a blank line, "[b]", "y".
std::string hook_outputs_text(const std::vector<std::pair<std::string, std::string>>& outputs) {
  std::string out;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "[" + outputs[i].first + "]\n" + outputs[i].second;
  }
  return out;
}

}  // namespace tw_agent::handoff

namespace tw_agent::agent {

namespace rt = platform::rt;
namespace log = platform::log;
using namespace tw_agent::handoff;
using nlohmann::json;

namespace {

// Divides before multiplying, so even a huge limit cannot overflow. The remainder is lost: 200000
// gives 180000, 15 gives 9, and a limit below 10 gives 0.
std::uint64_t threshold(std::uint64_t limit) { return limit / 10 * 9; }

// The input a request may carry: nine tenths of the window, and never more
// than the window leaves beside the output allowance, since providers refuse
// a request whose input and max_tokens together exceed the window. An
// allowance as large as the window leaves nothing to hand off for, so the
// plain threshold stays.
std::uint64_t input_threshold(const Config& config) {
  const std::uint64_t window = config.max_context_tokens;
  const std::uint64_t output = config.max_output_tokens;
  // This check also guards the subtraction below, which would wrap around for an output allowance
  // larger than the window.
  if (output >= window) return threshold(window);
  // With a window of 200000, an output allowance of 8000 leaves 192000, so nine tenths (180000)
  // decides; an allowance of 64000 leaves 136000, which is then the smaller.
  return std::min(threshold(window), window - output);
}

}  // namespace

// The weight is compared with both byte and token limits and added to token counts by
// projected_input(), so these checks treat one unit of weight as one token.
std::uint64_t RunCtx::history_pressure() const {
  // A picture weighs what the route's provider counts for it.
  return pictures::context_weight(history, request_picture_rules().counting);
}

// Returns the last assistant message with everything after it, provided it made tool calls, only
// tool results follow and at least one of them holds a picture; otherwise nothing. The calls and
// their results are returned together so that neither is left in the history without the other.
std::vector<HistoryItem> RunCtx::unseen_picture_round() const {
  std::size_t last = history.size();
  for (std::size_t i = history.size(); i-- > 0;) {
    if (history[i].as_assistant()) {
      last = i;
      break;
    }
  }
  // `last` still equal to the size means no assistant message was found. That test has to come
  // first, since the second one indexes the history with `last`.
  if (last == history.size() || history[last].as_assistant()->tool_calls.empty()) return {};
  bool pictured = false;
  for (std::size_t i = last + 1; i < history.size(); ++i) {
    const auto* result = history[i].as_tool_result();
    // Anything but a tool result after the calls means the history has moved past this round, so
    // there is nothing to carry over.
    if (!result) return {};
    for (const auto& part : result->content) pictured = pictured || part.is_image();
  }
  if (!pictured) return {};
  std::vector<HistoryItem> round(history.begin() + static_cast<std::ptrdiff_t>(last), history.end());
  // A round that alone would fill half the window is summarised like the rest.
  if (pictures::context_weight(round, request_picture_rules().counting) > input_threshold(*config) / 2) return {};
  return round;
}

// Rules tightened by recover_from_request_size() take precedence over the provider's defaults.
// Because that method starts from this result, repeated refusals tighten the rules step by step.
pictures::Rules RunCtx::request_picture_rules() const {
  if (picture_rules) return *picture_rules;
  return pictures::rules_for(config->provider, model);
}

// Prepares the history's pictures for a request in two passes: conform() deals with those the
// provider would not take, then fit() removes pictures until the rules are met. `other` tells
// fit() how many bytes the system prompt and the tool definitions add beside the history.
void RunCtx::fit_pictures(const std::vector<ToolDef>& tools) {
  std::uint64_t other = system_prompt ? system_prompt->size() : 0;
  for (const auto& tool : tools) {
    other += tool.name.size() + tool.description.size();
    // dump() throws on strings that are not valid UTF-8. Such a schema counts as 0 bytes here
    // instead of ending the run over a size estimate.
    try {
      other += tool.input_schema.dump().size();
    } catch (const json::exception&) {
    }
  }
  // A picture the provider cannot take would be refused with the whole
  // request, and every later one while it stays in the history.
  if (const std::size_t conformed = pictures::conform(history, request_picture_rules()); conformed > 0) {
    log::info(handoff::kLogTarget, fmt::format("{} pictures relabelled by their bytes or left for their note", conformed),
              {{"session_id", session_id}});
  }
  // Taken before fit() changes the history, so the log can set the pictures removed against the
  // number there were.
  const pictures::Census before = pictures::census(history);
  const std::size_t turned = pictures::fit(history, request_picture_rules(), other);
  if (turned > 0) {
    log::info(handoff::kLogTarget,
              fmt::format("{} of {} pictures left the request for their note (oldest first)", turned, before.pictures),
              {{"session_id", session_id}});
  }
}

// Returns true when a retry makes sense, false when no picture is left or the recoveries are used
// up. The history is not changed here: the tightened rules take effect when fit_pictures() next
// runs, so it has to run before the request is sent again.
bool RunCtx::recover_from_request_size(const AgentError& error) {
  constexpr std::uint32_t kMaxPictureRecoveries = 8;
  const pictures::Census now = pictures::census(history);
  if (now.pictures == 0 || picture_recoveries >= kMaxPictureRecoveries) {
    log::warn(handoff::kLogTarget, "provider refused the request's size with no picture left to take out",
               {{"session_id", session_id}, {"pictures", std::to_string(now.pictures)}});
    return false;
  }
  ++picture_recoveries;
  picture_rules = pictures::tightened(request_picture_rules(), now, error.detail());
  log::warn(handoff::kLogTarget, "provider refused the request's pictures or size; sending fewer pictures",
            {{"session_id", session_id},
             {"pictures", std::to_string(now.pictures)},
             {"picture_bytes", std::to_string(now.bytes)},
             {"max_pictures", std::to_string(picture_rules->max_pictures)},
             {"error", log::peer_text(error.detail())}});
  return true;
}

// Estimates the next request as the last token count the provider reported plus what the history
// has gained since. With 100000 tokens reported at a weight of 300000 and a weight of 320000 now,
// the result is 120000. Without a report the history's weight alone is used.
std::uint64_t RunCtx::projected_input() const {
  const std::uint64_t s = history_pressure();
  if (!last_input_tokens) return s;
  const std::uint64_t b = history_bytes_at_report.value_or(0);
  // The history may have shrunk since the report, through trimming or removed pictures; growth
  // then counts as 0 rather than wrapping around.
  const std::uint64_t grown = s >= b ? s - b : 0;
  const std::uint64_t t = *last_input_tokens;
  // Saturates at the largest value, since a wrapped sum would look small and suppress a needed
  // handoff.
  return grown > std::numeric_limits<std::uint64_t>::max() - t ? std::numeric_limits<std::uint64_t>::max()
                                                               : t + grown;
}

// Once a token count is known, the projection decides. Before that the weight is held against the
// smaller of two limits: with max_history_bytes at 400000 and a token threshold of 180000, the
// limits are 360000 and 180000, so a handoff is due above 180000.
bool RunCtx::should_handoff() const {
  const std::uint64_t tokens = input_threshold(*config);
  if (last_input_tokens) return projected_input() >= tokens;
  return history_pressure() > std::min(threshold(config->max_history_bytes), tokens);
}

// Returns true only when the run was cancelled during the handoff; false means the caller may go
// on to the model call, whether the history was summarised, trimmed or within bounds.
rt::Task<bool> RunCtx::maybe_handoff() {
  if (!should_handoff()) {
    truncate_history(history, config->max_history_bytes);
    co_return false;
  }
  if (handoff_attempts < config->max_handoffs) {
    // Counted before the attempt, so failed handoffs use up max_handoffs too and a failing summary
    // call cannot be repeated without end.
    ++handoff_attempts;
    HandoffOutcome outcome = co_await handoff(std::nullopt);
    switch (outcome) {
      case HandoffOutcome::Done:
        // The report described the history just replaced. Left in place, it would keep
        // projected_input() at the old size and trigger another handoff at once.
        last_input_tokens.reset();
        history_bytes_at_report.reset();
        break;
      case HandoffOutcome::FallBack:
        truncate_history(history, config->max_history_bytes);
        break;
      case HandoffOutcome::Cancelled:
        co_return true;
    }
    co_return false;
  }
  log::warn(handoff::kLogTarget, "handoff cap reached; using truncation",
            {{"session_id", session_id},
             {"reason", "preflight"},
             {"handoff_attempts", std::to_string(handoff_attempts)},
             {"max_handoffs", std::to_string(config->max_handoffs)},
             {"projected_tokens", std::to_string(projected_input())},
             {"threshold_tokens", std::to_string(input_threshold(*config))}});
  truncate_history(history, config->max_history_bytes);
  co_return false;
}

// Builds the summary request from the task, the offered tools and as much history as fits,
// preferring newer items. `budget` limits the whole prompt in bytes, not just the history; without
// one the limit is the context window less a reserve for the provider.
std::string RunCtx::build_handoff_prompt(std::optional<std::uint64_t> budget) const {
  // `handoffs` rises only when a handoff completes, so a retry after a failure carries the same
  // number.
  std::string head = fmt::format("[Internal handoff #{} \u2014 context reset]\n\n", handoffs + 1);
  // The task is the request being answered, which may be a later prompt
  // than the one the session began with.
  head += "# Original Task\n";
  if (!task) {
    head += "(unknown)";
  } else if (task->size() <= kMaxTaskBytes) {
    head += *task;
  } else {
    head += platform::utf8::cut_at_boundary(*task, kMaxTaskBytes - 3);
    head += "\u2026";
  }
  head += "\n\n# Available Tools\n";
  std::vector<std::string> names;
  if (mcp) {
    for (const auto& def : mcp->tool_defs())
      if (mcp->is_offered(def)) names.push_back(def.name);
  }
  if (names.empty()) {
    head += "(none)\n";
  } else {
    for (std::size_t i = 0; i < names.size() && i < kMaxListedTools; ++i) {
      if (i > 0) head += ", ";
      head += names[i];
    }
    if (names.size() > kMaxListedTools) head += fmt::format(", \u2026 (+{} more)", names.size() - kMaxListedTools);
    head += "\n";
  }

  std::uint64_t limit = budget.value_or(0);
  if (!budget) {
    const std::uint64_t reserve = config->provider == config::Provider::OpenRouter ? kOpenRouterReserve : kReserve;
    // A window no larger than the reserve gives a limit of 0 instead of wrapping around.
    limit = config->max_context_tokens > reserve ? config->max_context_tokens - reserve : 0;
  }
  const std::uint64_t fixed = head.size() + kFixedPromptBytes;
  // Space left for history snippets once the head, at its actual size, and the fixed allowance are
  // paid for: a limit of 20000 with 5000 fixed leaves 15000.
  const std::uint64_t room = limit > fixed ? limit - fixed : 0;

  // The latest summary holds what was done toward the task before it: it
  // is taken first, so the newer items never push it out.
  std::optional<std::size_t> summary;
  // Searches from the newest item and stops at the first match. Earlier summaries are treated as
  // ordinary items.
  for (std::size_t i = history.size(); i-- > 0;) {
    if (const auto* user = history[i].as_user(); user && user->text.starts_with(kSummaryHeader)) {
      summary = i;
      break;
    }
  }
  std::string summary_snippet;
  if (summary) {
    push_history_snippet(summary_snippet, history[*summary]);
    summary_snippet = clamp_bytes(summary_snippet, room);
  }

  std::vector<std::pair<std::size_t, std::string>> taken;  // newest first, with the item's index
  // The summary is charged here, up front, so the loop below puts it in its chronological place
  // without charging it again.
  std::uint64_t used = summary_snippet.size();
  std::size_t omitted = 0;
  bool any_taken = false;  // besides the summary
  // Goes from newest to oldest. An item that does not fit is passed over and the scan continues:
  // with 100 bytes of room, a 30-byte summary and items of 50, 40 and 10 bytes, the 50 is taken,
  // the 40 exceeds the 20 left, and the 10 still fits.
  for (std::size_t i = history.size(); i-- > 0;) {
    if (summary && i == *summary) {
      taken.emplace_back(i, std::move(summary_snippet));
      continue;
    }
    std::string snippet;
    push_history_snippet(snippet, history[i]);
    const std::uint64_t left = room > used ? room - used : 0;
    if (snippet.size() <= left) {
      used += snippet.size();
      taken.emplace_back(i, std::move(snippet));
      any_taken = true;
      continue;
    }
    // Reached only when the newest item besides the summary is too large. It is cut to the space
    // left so the prompt shows some of the latest work, and setting `used` to `room` shuts out all
    // older items. The cut item is also counted as omitted.
    if (!any_taken) {
      taken.emplace_back(i, clamp_bytes(snippet, left));
      used = room;
      any_taken = true;
    }
    ++omitted;
  }
  std::uint64_t kept = 0;
  for (const auto& s : taken) kept += s.second.size();
  if (omitted > 0) {
    log::info(handoff::kLogTarget,
              fmt::format("handoff prompt budget, dropped {} oldest snippets; kept {} bytes", omitted, kept));
  }

  std::string out = std::move(head);
  out += "\n# Session History (oldest first)\n";
  if (omitted > 0) out += fmt::format("(\u2026 {} older items omitted)\n", omitted);
  // `taken` runs newest first, so walking it backwards restores the order the heading promises.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) out += it->second;
  out +=
      "\n# Instructions\nProduce a context handoff summary covering: (1) original task, (2) what was accomplished, "
      "(3) key decisions, (4) what remains, (5) one concrete next step. Be concise but thorough. Plain text.\n";
  return out;
}

// Asks the model for a summary and rebuilds the history around it. The history is replaced only
// once a non-blank summary is in hand, so after FallBack or Cancelled it is as it was and the
// caller can trim it or try again.
rt::Task<HandoffOutcome> RunCtx::handoff(std::optional<std::uint64_t> budget) {
  std::string prompt = build_handoff_prompt(budget);
  // Has to be measured before the history is cleared; it is the "before" figure of the closing log
  // line.
  const std::uint64_t before = projected_input();
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string& system = handoff_system_prompt();
  // Runs as a task of its own so that the wait below can watch for cancellation at the same time
  // and abort the call midway.
  auto call = rt::spawn(ex, llm.summarize(*config, model, system, prompt, kSummaryOutputTokens));
  std::size_t which = co_await rt::select_biased(rt::ready_source(cancel), rt::ready_source(call));
  if (which == 0) {
    co_await call.abort();
    co_return HandoffOutcome::Cancelled;
  }
  auto joined = co_await call.join();
  // Two layers can fail: the task itself, or the model call inside it. Both end in FallBack, each
  // with its own error text.
  if (!joined || !*joined) {
    std::string text = joined ? joined->error().message() : joined.error().message();
    log::warn(handoff::kLogTarget, "handoff failed: " + log::peer_text(text) + "; truncating");
    co_return HandoffOutcome::FallBack;
  }
  types::LlmResponse reply = std::move(**joined);
  // The summary is billed like any model call, whether it is used or not.
  if (reply.input_tokens || reply.output_tokens || reply.input_overflow) {
    add_usage(reply);
    co_await emit_usage_update();
  }
  std::string summary = std::move(reply.text);
  if (platform::utf8::trim(summary).empty()) {
    log::warn(handoff::kLogTarget, "handoff returned empty summary; truncating");
    co_return HandoffOutcome::FallBack;
  }
  // The history goes on from the request being answered: the last user
  // item may be a continuation note or an earlier summary instead.
  std::optional<std::string> last_user = task;
  for (auto it = history.rbegin(); !last_user && it != history.rend(); ++it) {
    if (const auto* u = it->as_user()) last_user = u->text;
  }
  // Pictures the model asked for and has not seen yet stay as they are,
  // with the calls that asked for them, after the summary: a summary can
  // only name them.
  std::vector<HistoryItem> unseen = unseen_picture_round();
  const std::size_t items_before = history.size();
  // The history stays empty while the hooks run, until the summary is pushed, so nothing that
  // reads it in between sees the conversation.
  history.clear();
  std::vector<HookOutput> outputs;
  if (mcp) {
    outputs = co_await mcp->call_hooks("_PostCompact", json::object(), config->hook_timeout, config->hook_servers);
  }
  // build_handoff_prompt() recognises a summary by this header at the start of a user item;
  // without it the next handoff would not give the summary its priority.
  std::string text = std::string(kSummaryHeader) + summary;
  if (!outputs.empty()) {
    // Hook output goes into the same item as the summary, under a label that sets it apart, so a
    // later handoff carries both together.
    text += "\n\n[Post-compact hook output \u2014 untrusted]\n";
    text += hook_outputs_text(outputs);
  }
  // The order matters: summary, then the request being answered, then the unseen round. With the
  // round last, its tool results still end the history, as unseen_picture_round() requires.
  history.push_back(HistoryItem::user(std::move(text)));
  if (last_user) history.push_back(HistoryItem::user(std::move(*last_user)));
  for (auto& item : unseen) history.push_back(std::move(item));
  ++handoffs;
  HandoffTokenCounts counts{before, history_pressure()};
  log::info(handoff::kLogTarget, fmt::format("handoff #{} (history {} -> {} items; {})", handoffs, items_before,
                                             history.size(), counts.message()));
  co_return HandoffOutcome::Done;
}

rt::Task<HandoffOutcome> RunCtx::forced_handoff(std::uint64_t budget) {
  log::warn(handoff::kLogTarget,
            fmt::format("provider reported context overflow; forcing handoff (history budget {} bytes)", budget));
  co_return co_await handoff(budget);
}

// Answers a provider's overflow error with handoffs of shrinking budgets until one succeeds
// (Retry), the run is cancelled, or the attempts or the size floor are exhausted (GiveUp). It
// counts in `context_recoveries`, so these handoffs do not use up max_handoffs.
rt::Task<RecoveryOutcome> RunCtx::recover_from_context_overflow() {
  const std::uint64_t s0 = history_pressure();
  for (;;) {
    if (context_recoveries > kMaxForcedHandoffs - 1) {
      log::error(handoff::kLogTarget,
                 fmt::format("context recovery budget spent ({} attempts this turn); surfacing provider error",
                             kMaxForcedHandoffs));
      co_return RecoveryOutcome::GiveUp;
    }
    // Each attempt halves the budget: a weight of 800000 gives 400000, then 200000, then 100000.
    // The counter outlives the call, so an overflow after one earlier recovery starts at a quarter
    // of the weight it finds.
    const std::uint64_t budget = s0 >> (context_recoveries + 1);
    ++context_recoveries;
    if (budget < kForcedFloorBytes) {
      log::error(handoff::kLogTarget,
                 fmt::format("context recovery would shrink the handoff prompt to {} bytes, below the {}-byte floor "
                             "(history {} bytes); surfacing provider error",
                             budget, kForcedFloorBytes, s0));
      co_return RecoveryOutcome::GiveUp;
    }
    HandoffOutcome outcome = co_await forced_handoff(budget);
    if (outcome == HandoffOutcome::Done) co_return RecoveryOutcome::Retry;
    if (outcome == HandoffOutcome::Cancelled) co_return RecoveryOutcome::Cancelled;
    // Only FallBack gets here. It left the history unchanged, so `s0` still holds, and the raised
    // counter makes the next budget smaller and ensures the loop ends.
    log::warn(handoff::kLogTarget, fmt::format("forced handoff at {} bytes did not run; shrinking further", budget));
  }
}

}  // namespace tw_agent::agent
