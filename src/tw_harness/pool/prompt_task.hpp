#pragma once
// One prompt turn of one agent, from the dispatcher's hand-over to the one
// result that hands the agent back: the turn's marks and guards, the
// channel's facts and project, the standing sections of a new session, the
// session itself and the optional initial message, the context the session
// has not seen yet, the prompt, and its delivery and outcome.
#include <memory>
#include <optional>
#include <string>

#include "tw_harness/pool/delivery.hpp"

namespace tw_harness::pool {

// A channel turn has a batch; a heartbeat has a prompt text instead. Always
// sends exactly one result on `results`, except when the task is aborted
// (the guards still clear the marks, stop the ticker and report the end).
platform::rt::Task<void> run_prompt_task(OwnedAgent agent,
                                         std::optional<platform::rt::OneshotReceiver<ControlSignal>> control,
                                         std::string turn_id, std::optional<queue::FlushBatch> batch,
                                         std::optional<std::string> prompt_text,
                                         std::shared_ptr<const PromptContext> context,
                                         platform::rt::Sender<PromptResult> results);

}  // namespace tw_harness::pool
