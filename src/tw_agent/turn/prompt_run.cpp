/*
 * Drives one prompt from the client through rounds of model calls until a stop reason or an error
 * ends it. The conversation lives in the history vector: run appends the prompt, the replies and
 * the hook outputs to it, model_call sends it, and the recovery branches shrink it before the call
 * is made again. Steers join it at the top of a round and again when the turn is about to end.
 * Token counts gather in the run's totals and go to the client added to the session's. The free
 * functions beside the class render prompts, weigh and trim history, and combine usage counts.
 */
#include "tw_agent/turn/prompt_run.hpp"

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/tools/load_skill.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

namespace tw_agent::agent {

namespace rt = platform::rt;
namespace log = platform::log;
using nlohmann::json;

namespace {

bool blank(std::string_view s) { return platform::utf8::trim(s).empty(); }

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// Shared by the whole process, so ids built from it do not repeat between sessions running at the
// same time.
std::atomic<std::uint64_t> g_hook_counter{0};

}  // namespace

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "end_turn";
    case StopReason::Cancelled:
      return "cancelled";
    case StopReason::MaxTokens:
      return "max_tokens";
    case StopReason::MaxTurnRequests:
      return "max_turn_requests";
    case StopReason::Refusal:
      return "refusal";
  }
  return "end_turn";
}

// ---- totals -------------------------------------------------------------------

void gain(UsageTotal& total, std::uint64_t count) {
  switch (total.kind) {
    case UsageTotal::Kind::None:
      total = UsageTotal{UsageTotal::Kind::Count, count};
      break;
    case UsageTotal::Kind::Count:
      // Tests the room left before adding, since an unsigned sum would wrap silently to a small,
      // wrong total. With 5 left below the maximum, a count of 5 still fits and a count of 6 turns
      // the total to Lost.
      if (count > std::numeric_limits<std::uint64_t>::max() - total.count) {
        total = UsageTotal{UsageTotal::Kind::Lost, 0};
      } else {
        total.count += count;
      }
      break;
    case UsageTotal::Kind::Lost:
      break;
  }
}

// Lost is tested first because it must win even over a side that has no count yet. A session at
// 100 plus a run with none stays 100; 100 plus 20 goes through gain and gives 120, or Lost if the
// sum does not fit.
UsageTotal add_total(UsageTotal session, UsageTotal run) {
  using K = UsageTotal::Kind;
  if (session.kind == K::Lost || run.kind == K::Lost) return UsageTotal{K::Lost, 0};
  if (run.kind == K::None) return session;
  if (session.kind == K::None) return run;
  UsageTotal out = session;
  gain(out, run.count);
  return out;
}

Totals add_totals(const Totals& s, const Totals& r) {
  return Totals{add_total(s.input, r.input), add_total(s.output, r.output), add_total(s.cached_input, r.cached_input),
                add_total(s.cache_write, r.cache_write), add_total(s.total, r.total)};
}

// None and Lost both come out as no value, so a usage payload never shows a partial sum as if it
// were a full count.
std::optional<std::uint64_t> known(UsageTotal total) {
  if (total.kind == UsageTotal::Kind::Count) return total.count;
  return std::nullopt;
}

json usage_payload(const Totals& t, std::string_view model, const std::optional<PricingIdentity>& pricing) {
  return wire::usage_update_payload(known(t.input), known(t.output), known(t.cached_input), known(t.cache_write),
                                    known(t.total), model, pricing);
}

// ---- module functions ---------------------------------------------------------

std::expected<std::string, AgentError> prompt_to_text(const std::vector<ContentBlock>& prompt) {
  std::string out;
  bool first = true;
  for (const auto& block : prompt) {
    // The separator goes before each block but the first, so nothing trails the text. A text block
    // "look" followed by a link to a.txt gives "look", a line break, then "[resource: a.txt]".
    if (!first) out += '\n';
    first = false;
    switch (block.kind) {
      case ContentBlock::Kind::Text:
        out += block.text;
        break;
      case ContentBlock::Kind::ResourceLink:
        out += "[resource: " + block.uri + "]";
        break;
      case ContentBlock::Kind::Unsupported:
        // One unsupported block refuses the whole prompt; the text gathered so far is dropped
        // rather than sent without the part the client meant to include.
        return std::unexpected(AgentError::invalid_params(
            "prompt: unsupported content block (only text and resource_link are advertised)"));
    }
  }
  return out;
}

// Recognises a reply by the text of a shell command, without parsing it: the tool must be
// registered, not be a hook, end in "__shell" and carry a string "command" containing one of the
// two phrases. Arguments of any other shape give false instead of throwing, since the model
// chooses them.
bool is_tw_reply_call(const ToolCall& call, const mcp::McpRegistry& registry) {
  if (registry.tools().empty() || !registry.tools().contains(call.name)) return false;
  if (registry.is_hook(call.name) || !call.name.ends_with("__shell")) return false;
  if (!call.arguments.is_object()) return false;
  auto command = call.arguments.find("command");
  if (command == call.arguments.end() || !command->is_string()) return false;
  const auto& text = command->get_ref<const std::string&>();
  return text.find("messages send") != std::string::npos || text.find("reactions add") != std::string::npos;
}

// The sum saturates at the largest 64-bit value instead of wrapping, so an enormous history can
// never look small enough to fit a budget.
std::uint64_t history_size(const std::vector<HistoryItem>& history, types::PartMeasure measure) {
  std::uint64_t total = 0;
  for (const auto& item : history) {
    std::uint64_t s = item.size_with(measure);
    total = s > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + s;
  }
  return total;
}

void truncate_history(std::vector<HistoryItem>& history, std::uint64_t budget) {
  const std::size_t before = history.size();
  // Pictures are bounded by the route's picture limits before every request
  // (their oldest give way to their note); here they weigh as much as they
  // can weigh against the context, so their bytes never cut the text.
  constexpr types::PartMeasure kMeasure = &types::ToolResultContent::context_pressure_bytes;
  std::uint64_t total = history_size(history, kMeasure);
  bool removed = false;
  // Each pass cuts up to the next user item, so a tool result is not left behind without the call
  // it answers. With user 10, assistant 50, user 10, assistant 20 and a budget of 40, the total of
  // 90 drops by 60 to 30 and the second exchange remains. When no later user item exists the loop
  // ends, even if the total is still above the budget.
  while (total > budget) {
    if (history.size() < 2) break;
    std::size_t cut = 0;
    for (std::size_t i = 1; i < history.size(); ++i) {
      if (history[i].as_user()) {
        cut = i;
        break;
      }
    }
    if (cut == 0) break;
    for (std::size_t i = 0; i < cut; ++i) {
      std::uint64_t s = history[i].size_with(kMeasure);
      // Clamped at zero because the starting total may have been saturated or the subtraction
      // could otherwise wrap to a huge value and keep the loop cutting.
      total = s > total ? 0 : total - s;
    }
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(cut));
    removed = true;
  }
  if (removed) {
    log::info(kLogTarget, fmt::format("history truncated {} -> {} items ({} bytes)", before, history.size(), total));
  }
}

// Strips images from tool results and leaves their text parts in place. A result that lost three
// images gets one note, not three, and is marked as an error; results without images are
// untouched. The return value counts images, so zero tells the caller that sending the history
// again would change nothing.
std::size_t replace_unsupported_images(std::vector<HistoryItem>& history) {
  std::size_t removed_total = 0;
  for (auto& item : history) {
    auto* result = std::get_if<ToolResult>(&item.value);
    if (!result) continue;
    std::size_t before = result->content.size();
    std::erase_if(result->content, [](const types::ToolResultContent& c) { return c.is_image(); });
    std::size_t removed = before - result->content.size();
    if (removed == 0) continue;
    removed_total += removed;
    result->is_error = true;
    result->content.push_back(types::ToolResultContent::make_text(std::string(kImageRemovedText)));
  }
  return removed_total;
}

// Relaxed ordering is enough: the atomic increment alone makes the values distinct, and no other
// data is published through the counter.
std::uint64_t unique_nonce() { return g_hook_counter.fetch_add(1, std::memory_order_relaxed); }

void push_hook_outputs_as_tool_results(std::vector<HistoryItem>& history, std::string_view hook_name,
                                       const std::vector<HookOutput>& outputs) {
  for (const auto& [server, text] : outputs) {
    // The same hook of the same server can answer several times in one conversation, so the nonce
    // keeps the call ids apart. For server "s1", hook "_Stop" and nonce 7 the id is
    // "tw_hook__Stop_s1_7" and the call name "s1___Stop".
    std::string id = fmt::format("tw_hook_{}_{}_{}", hook_name, server, unique_nonce());
    ToolCall call;
    call.id = id;
    call.name = server + "__" + std::string(hook_name);
    // Hook text enters the history as a made-up tool call with its result directly behind it. Both
    // carry the same id, and the call must come first, as providers pair a result with an earlier
    // call.
    history.push_back(HistoryItem::assistant("", {std::move(call)}, std::nullopt));
    ToolResult result;
    result.call_id = std::move(id);
    json body = {{"hook", std::string(hook_name)}, {"server", server}, {"text", text}};
    result.content.push_back(types::ToolResultContent::make_text(body.dump()));
    history.push_back(HistoryItem::tool_result(std::move(result)));
  }
}

ToolResult synthetic_tool_result(const ToolCall& call, std::string text) {
  ToolResult r;
  r.call_id = call.id;
  r.content.push_back(types::ToolResultContent::make_text(std::move(text)));
  r.is_error = true;
  return r;
}

// Only logs; the turn's outcome does not depend on it. It stays quiet after a publish attempt or
// when the reply has visible text. A blank reply with 12 output tokens is reported, one with 13 is
// not, and a missing count gets its own message because the size cannot be judged.
void warn_if_silent_turn(bool published, bool blank_text, std::optional<std::uint64_t> output_tokens,
                         LlmStopReason stop) {
  if (published || !blank_text) return;
  std::string stop_name(types::to_string(stop));
  if (!output_tokens) {
    log::warn("tw_agent::agent",
              "agent: turn ended with no publish attempt and no usage reported \u2014 cannot confirm output size",
              {{"stop", stop_name}});
  } else if (*output_tokens <= 12) {
    log::warn("tw_agent::agent",
              "agent: turn ended with no publish attempt and near-zero output tokens \u2014 possible silent "
              "model/gateway early-stop",
              {{"stop", stop_name}, {"output_tokens", std::to_string(*output_tokens)}});
  }
}

// ---- RunCtx -------------------------------------------------------------------

RunCtx::RunCtx(std::shared_ptr<const Config> config_, llm::Llm llm_, std::shared_ptr<mcp::McpRegistry> mcp_,
               std::shared_ptr<permission::PermissionBroker> broker_, wire::Sender outbound_,
               rt::WatchReceiver<bool> cancel_, rt::Receiver<std::vector<ContentBlock>> steers_)
    : config(std::move(config_)),
      llm(std::move(llm_)),
      mcp(std::move(mcp_)),
      broker(std::move(broker_)),
      outbound(std::move(outbound_)),
      cancel(std::move(cancel_)),
      steers(std::move(steers_)) {}

// Takes waiting steers without suspending, until the queue yields none. Unrenderable and blank
// ones are dropped with a log line and not counted, so a non-zero result means the history gained
// user items the model has not seen.
std::size_t RunCtx::drain_steers() {
  std::size_t added = 0;
  if (!steers) return added;
  for (;;) {
    auto next = steers.try_recv();
    if (!next) return added;
    auto text = prompt_to_text(*next);
    if (!text) {
      log::warn(kLogTarget, "dropping unrenderable steer message: " + text.error().message());
    } else if (blank(*text)) {
      log::debug(kLogTarget, "dropping empty steer message");
    } else {
      // Copied before the text is moved into the history; the newest steer thereby replaces the
      // original prompt as the task a later handoff works toward.
      task = *text;
      history.push_back(HistoryItem::user(std::move(*text)));
      ++added;
    }
  }
}

bool RunCtx::steered_at_end() {
  if (!steers) return false;
  // The queue is drained before it is closed. If that added something the queue stays open,
  // because the run goes on and can still take further steers.
  if (drain_steers() > 0) return true;
  steers.close();
  return false;
}

std::vector<ToolDef> RunCtx::round_tools() const {
  std::vector<ToolDef> tools;
  if (mcp) tools = mcp->offered_tools();
  if (!skills.empty()) tools.push_back(builtin::load_skill_def());
  return tools;
}

rt::Task<void> RunCtx::emit_usage_update() {
  // The session's totals are those from the start of the prompt, so adding the run's running
  // totals gives a cumulative figure without counting earlier rounds twice. With 1000 before and
  // rounds of 50 and 30, the updates show 1050 and then 1080.
  Totals sum = add_totals(session_totals, totals);
  std::optional<PricingIdentity> pricing;
  if (pricing_identity.decided) pricing = pricing_identity.identity;
  json payload = usage_payload(sum, model, pricing);
  json note = wire::goose_session_update(session_id, std::move(payload));
  co_await wire::send(outbound, std::move(note));
}

// Walks the calls, not the slots, so a call whose slot is empty or beyond the end of the vector
// still gets a result, an internal error under its own id. Without it the history would hold an
// unanswered call, which providers reject on the next request.
void RunCtx::append_results(const std::vector<ToolCall>& calls, std::vector<std::optional<ToolResult>> slots) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::optional<ToolResult> slot = i < slots.size() ? std::move(slots[i]) : std::nullopt;
    bool missing = !slot;
    ToolResult result;
    if (missing) {
      result.call_id = calls[i].id;
      result.content.push_back(types::ToolResultContent::make_text("internal error: missing result"));
      result.is_error = true;
    } else {
      result = std::move(*slot);
    }
    if (result.is_error || missing) {
      result.content.push_back(types::ToolResultContent::make_text(std::string(kReflectSuffix)));
    }
    history.push_back(HistoryItem::tool_result(std::move(result)));
  }
}

// Must run before the reply is added to the history: the reported input tokens are stored together
// with the history size that produced them, and the two only make sense as a pair. A reply without
// a usable input count leaves the previous pair in place.
void RunCtx::count_usage(const LlmResponse& r) {
  if (!r.input_overflow && r.input_tokens) {
    last_input_tokens = *r.input_tokens;
    history_bytes_at_report = history_pressure();
  }
  add_usage(r);
}

void RunCtx::add_usage(const LlmResponse& r) {
  if (r.input_overflow) {
    totals.input = UsageTotal{UsageTotal::Kind::Lost, 0};
  } else if (r.input_tokens) {
    gain(totals.input, *r.input_tokens);
  }
  if (r.output_tokens) gain(totals.output, *r.output_tokens);
  // Unlike input and output, where a missing count is skipped, these totals become Lost as soon as
  // one reply leaves them out, and gain never revives them. A total of 100, then a reply without
  // one, then 50 ends as Lost, not 150.
  auto gain_or_lose = [](UsageTotal& t, std::optional<std::uint64_t> c) {
    if (c) {
      gain(t, *c);
    } else {
      t = UsageTotal{UsageTotal::Kind::Lost, 0};
    }
  };
  gain_or_lose(totals.total, r.total_tokens);
  gain_or_lose(totals.cached_input, r.cached_input_tokens);
  gain_or_lose(totals.cache_write, r.cache_write_tokens);

  std::optional<PricingIdentity> candidate;
  if (r.model) {
    if (auto authority = config::pricing_authority(config->base_url)) {
      candidate = PricingIdentity{*authority, *r.model, std::nullopt};
    }
  }
  // The first counted reply settles the identity, even if it settles on none. A later reply from
  // another model or without a candidate clears it, and since it stays decided, no identity
  // returns within this run; a run that mixed models is thus not priced as a single one.
  if (!pricing_identity.decided) {
    pricing_identity.decided = true;
    pricing_identity.identity = std::move(candidate);
  } else if (pricing_identity.identity) {
    const PricingIdentity& p = *pricing_identity.identity;
    if (!candidate || candidate->authority != p.authority || candidate->model != p.model || p.cache_class) {
      pricing_identity.identity.reset();
    }
  }
}

// An empty outer optional means the run was cancelled; otherwise the inner value is the reply or
// the error. The tool list is taken by value so that it lives in this coroutine's frame for as
// long as the call refers to it.
rt::Task<std::optional<std::expected<LlmResponse, AgentError>>> RunCtx::model_call(std::vector<ToolDef> tools) {
  using Reply = std::expected<LlmResponse, AgentError>;
  auto ex = co_await boost::asio::this_coro::executor;
  // The task reads these through references until it has ended.
  auto call = rt::spawn(ex, llm.complete(*config, *system_prompt, history, tools, model));
  // The first tick comes a full period after the start, so a call that is answered within five
  // seconds sends no keepalive.
  rt::Interval keepalive(*clock, kKeepalivePeriod, rt::FirstTick::AfterPeriod, rt::MissedTick::Delay);
  for (;;) {
    std::size_t which =
        co_await rt::select_biased(rt::ready_source(cancel), rt::ready_source(call), rt::tick_source(keepalive));
    if (which == 0) {
      // The abort is awaited, not just requested: the task holds references to the history and to
      // the local tool list, and must have ended before this frame goes away or the history
      // changes.
      co_await call.abort();
      co_return std::nullopt;
    }
    if (which == 1) {
      auto joined = co_await call.join();
      // A failed join means the task itself did not deliver a reply. It is turned into an ordinary
      // model error so run handles it like one; errors reported by the provider arrive inside the
      // joined value.
      if (!joined) {
        Reply failed = std::unexpected(AgentError::llm("model call failed: " + joined.error().message()));
        co_return failed;
      }
      co_return std::move(*joined);
    }
    keepalive.try_tick();
    co_await send_keepalive("llm keepalive tick");
  }
}

rt::Task<void> RunCtx::send_keepalive(std::string_view what) {
  log::debug(kLogTarget, std::string(what), {{"session_id", session_id}});
  json note = wire::keepalive(session_id);
  co_await wire::send(outbound, std::move(note));
}

std::expected<std::string, AgentError> checked_prompt_text(const std::vector<ContentBlock>& prompt) {
  auto text = prompt_to_text(prompt);
  if (!text) return text;
  // The limit applies to the rendered text, including the line breaks between blocks and the
  // brackets around links. A prompt of exactly the limit is accepted.
  if (text->size() > kMaxPromptBytes) {
    return std::unexpected(AgentError::invalid_params(fmt::format("prompt: exceeds {} bytes", kMaxPromptBytes)));
  }
  // A blank prompt would put an empty text block into the history, which
  // providers refuse on every later request of the session: refuse it now,
  // before the history changes, so the session goes on.
  if (blank(*text)) return std::unexpected(AgentError::invalid_params(std::string(kBlankPromptText)));
  return text;
}

rt::Task<std::expected<StopReason, AgentError>> RunCtx::run(std::vector<ContentBlock> prompt) {
  using Out = std::expected<StopReason, AgentError>;
  auto text = checked_prompt_text(prompt);
  if (!text) co_return std::unexpected(std::move(text.error()));
  task = *text;
  history.push_back(HistoryItem::user(std::move(*text)));
  // Counters and totals start anew for each prompt. The history, the handoff count and the last
  // input report are not reset here, so they carry over whatever the caller left in them.
  totals = Totals{};
  pricing_identity = PricingState{};
  rounds = 0;
  handoff_attempts = 0;
  stop_rejections = 0;
  reminders = 0;
  context_recoveries = 0;
  token_recoveries = 0;
  picture_recoveries = 0;
  picture_rules.reset();
  published = false;

  for (;;) {
    // A limit of zero means no limit. With a limit of 2, two rounds that end in tool calls are
    // followed by a stop here, before a third model call is made.
    if (config->max_rounds != 0 && rounds >= config->max_rounds) co_return Out(StopReason::MaxTurnRequests);
    if (cancel.borrow()) co_return Out(StopReason::Cancelled);
    // Steers are taken in before the handoff check, so their size counts when it decides whether
    // the context still fits.
    drain_steers();
    if (co_await maybe_handoff()) co_return Out(StopReason::Cancelled);
    std::vector<ToolDef> tools = round_tools();
    fit_pictures(tools);
    rounds = saturating_inc(rounds);

    auto called = co_await model_call(std::move(tools));
    if (!called) co_return Out(StopReason::Cancelled);
    if (!*called) {
      AgentError error = std::move(called->error());
      // Too large a request sheds pictures first; one without pictures is
      // made smaller as an overfull context is.
      if (error.kind() == AgentError::Kind::LlmRequestTooLarge && recover_from_request_size(error)) {
        // The failed call produced no reply, so its round is given back and the retry does not use
        // up the round limit.
        if (rounds > 0) --rounds;
        continue;
      }
      if (error.kind() == AgentError::Kind::LlmContextExceeded ||
          error.kind() == AgentError::Kind::LlmRequestTooLarge) {
        // Reached for an overfull context, and also for an oversized request that the picture step
        // above could not help. Giving up returns the provider's own error rather than a new one.
        RecoveryOutcome recovery = co_await recover_from_context_overflow();
        if (recovery == RecoveryOutcome::Cancelled) co_return Out(StopReason::Cancelled);
        if (recovery == RecoveryOutcome::GiveUp) co_return std::unexpected(std::move(error));
        if (rounds > 0) --rounds;
        // The stored token report describes the history before recovery. Kept, it would make the
        // next handoff check judge the smaller history by the old figure.
        last_input_tokens.reset();
        history_bytes_at_report.reset();
        continue;
      }
      // A picture the provider cannot read gives way to its note; each
      // recovery turns at least one, so they end.
      if (error.kind() == AgentError::Kind::UnreadableImage) {
        const std::size_t n = pictures::note_unreadable(history);
        if (n == 0) co_return std::unexpected(std::move(error));
        log::warn(kLogTarget, "provider could not read a picture; the new pictures left the history for their note",
                  {{"model", model}, {"noted_images", std::to_string(n)}, {"error", log::peer_text(error.detail())}});
        if (rounds > 0) --rounds;
        continue;
      }
      if (error.kind() == AgentError::Kind::UnsupportedImageInput) {
        std::size_t n = replace_unsupported_images(history);
        // Nothing was removed, so another attempt would send the same history and fail the same
        // way; the error ends the run instead of looping.
        if (n == 0) co_return std::unexpected(std::move(error));
        log::warn(kLogTarget, "provider rejected image input; removed images from history and continuing turn",
                  {{"model", model}, {"removed_images", std::to_string(n)}});
        continue;
      }
      co_return std::unexpected(std::move(error));
    }
    LlmResponse r = std::move(**called);

    // 1. Token counts.
    if (r.input_tokens || r.output_tokens || r.input_overflow) {
      // Counted before the reply joins the history below, as count_usage requires.
      count_usage(r);
      co_await emit_usage_update();
    }

    // 2.-4. Thought and message chunks.
    const std::string number = std::to_string(rounds);
    if (!r.thinking.empty()) {
      json content = {{"type", "text"}, {"text", r.thinking}};
      json update = {{"sessionUpdate", "agent_thought_chunk"},
                     {"messageId", run_id + "-thought-" + number},
                     {"content", std::move(content)}};
      json note = wire::session_update(session_id, std::move(update));
      co_await wire::send(outbound, std::move(note));
    }
    if (!r.text.empty()) {
      json content = {{"type", "text"}, {"text", r.text}};
      json update = {{"sessionUpdate", "agent_message_chunk"},
                     {"messageId", run_id + "-message-" + number},
                     {"content", std::move(content)}};
      json note = wire::session_update(session_id, std::move(update));
      co_await wire::send(outbound, std::move(note));
    }

    // 5. Cut by the output limit.
    if (r.stop == LlmStopReason::MaxTokens) {
      // The partial text is kept but any tool calls are dropped, as the continuation text tells
      // the model. Storing them would leave calls in the history that never get a result.
      history.push_back(HistoryItem::assistant(r.text, {}, r.reasoning_details));
      const std::string max_recoveries = std::to_string(config->max_token_recoveries);
      // With a budget of 2, the first two cut replies are continued and the third ends the run.
      // The count covers the whole run and is not reset by a complete reply in between.
      if (token_recoveries >= config->max_token_recoveries) {
        log::warn(kLogTarget, "provider repeatedly hit output token limit; recovery budget exhausted",
                  {{"recoveries", std::to_string(token_recoveries)}, {"max_recoveries", max_recoveries}});
        co_return Out(StopReason::MaxTokens);
      }
      ++token_recoveries;
      log::warn(kLogTarget, "provider hit output token limit; asking model to continue in smaller steps",
                {{"recovery", std::to_string(token_recoveries)}, {"max_recoveries", max_recoveries}});
      history.push_back(HistoryItem::user(std::string(kContinuationText)));
      continue;
    }

    // 6. Tool calls.
    if (!r.tool_calls.empty()) {
      std::vector<ToolCall> calls = std::move(r.tool_calls);
      // Capped before the reply is stored, so the history and the execution see the same calls. Of
      // 70 calls the first 64 remain and the last 6 are never shown to the model again.
      if (calls.size() > kMaxToolCallsPerReply) {
        log::warn(kLogTarget, fmt::format("capping tool_calls {} -> {}", calls.size(), kMaxToolCallsPerReply));
        calls.resize(kMaxToolCallsPerReply);
      }
      if (!published && mcp) {
        for (const auto& c : calls) {
          if (is_tw_reply_call(c, *mcp)) {
            // Set before the calls run, so it records an attempt to publish whether or not the
            // command succeeds.
            published = true;
            break;
          }
        }
      }
      // Stored before execution because results are appended at the end of the history and have to
      // follow the item that names their calls. The calls are copied here, as execute_calls takes
      // over the originals.
      history.push_back(HistoryItem::assistant(r.text, calls, r.reasoning_details));
      CallsOutcome outcome = co_await execute_calls(std::move(calls));
      if (outcome == CallsOutcome::Cancelled) co_return Out(StopReason::Cancelled);
      continue;
    }

    // 7. No tool calls.
    if (r.stop == LlmStopReason::ToolUse) {
      co_return std::unexpected(AgentError::llm("provider: stop=tool_use but zero tool_calls"));
    }
    history.push_back(HistoryItem::assistant(r.text, {}, r.reasoning_details));
    StopReason reason = r.stop == LlmStopReason::Refusal ? StopReason::Refusal : StopReason::EndTurn;
    warn_if_silent_turn(published, blank(r.text), r.output_tokens, r.stop);
    // A steer acknowledged for this run is answered in it: the model sees it
    // after the reply it was sent during, before the turn can end.
    if (drain_steers() > 0) continue;
    // A refusal, or a used-up rejection allowance, ends the turn without asking the hooks. With an
    // allowance of 2, hooks can send the model back twice; the third attempt to finish is
    // accepted, which keeps a stubborn hook from holding the turn open forever.
    if (reason == StopReason::Refusal || stop_rejections >= config->stop_max_rejections) {
      if (steered_at_end()) continue;
      co_return Out(reason);
    }
    std::vector<HookOutput> outputs;
    if (mcp) {
      outputs = co_await mcp->call_hooks("_Stop", json::object(), config->hook_timeout, config->hook_servers);
    }
    if (config->require_reply && !published && reminders < kMaxReminders) {
      // The reminder travels as one more hook output, so it also uses up a stop rejection; a low
      // rejection allowance can therefore end the turn before both reminders are spent.
      ++reminders;
      outputs.emplace_back("tw-agent", std::string(kReminderText));
    }
    if (outputs.empty()) {
      // Steered while the hooks were asked.
      if (steered_at_end()) continue;
      co_return Out(StopReason::EndTurn);
    }
    stop_rejections = saturating_inc(stop_rejections);
    // The outputs become the newest history items, and the loop goes round so the model answers
    // them before it may finish.
    push_hook_outputs_as_tool_results(history, "_Stop", outputs);
  }
}

}  // namespace tw_agent::agent
