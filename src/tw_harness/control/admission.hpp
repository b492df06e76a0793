#pragma once
// Admission of an event that passed the author gate and matched a rule: it
// is queued on its scope, marked seen with "👀", and, when its scope already
// has a turn running, handed to that turn as configured: left waiting,
// steered into the running turn, or made to interrupt it so that the old and
// the new events are prompted again together. Also how the main loop applies
// the answer to a native steer. Everything here runs on the main loop.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "nostr/event.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/pool/turn.hpp"
#include "tw_harness/prompt/event_queue.hpp"
#include "tw_harness/relay/state.hpp"

namespace tw_harness {

inline constexpr std::string_view kSteerSectionTag = "new-message-arrived-while-you-were-working";
inline constexpr std::string_view kSteerNote =
    "Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new "
    "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.";

// An event on its way into the queue.
struct QueuedNormalListenerEvent {
  std::string author;    // effective author, 64 lower-case hex
  std::string event_id;  // 64 lower-case hex
  nostr::Event event;
  std::string prompt_tag;
  scope::SessionScope scope;
  bool queued = false;
  std::optional<std::string> reply_thread;

  // Starts the "👀" reaction when the queue took the event; never waits.
  void mark_seen(pool::SeenMarks& marks) const;
  // The multiple-event handling for an event whose scope has a turn in
  // flight; the steer acknowledgement waiter runs on `executor`.
  void steer_or_interrupt(const platform::rt::asio::any_io_executor& executor, config::MultipleEventHandling mode, const std::optional<std::string>& owner,
                          pool::AgentPool& pool, queue::EventQueue& queue,
                          const platform::rt::Sender<pool::SteerAckEvent>& acks) &&;
};

struct NormalListenerIngress {
  relay::TwEvent event;
  std::string author;      // effective author as the gate decided
  std::string prompt_tag;  // the matched rule's tag
  // The thread its answer belongs in, when its session serves several
  // threads (see `reply_thread_of`); batches keep to one thread.
  std::optional<std::string> reply_thread;

  // Queues the event (received now on `clock`) and says whether the queue took it.
  QueuedNormalListenerEvent push(scope::SessionScope scope, queue::EventQueue& queue,
                                 platform::rt::Clock& clock = platform::rt::real_clock()) &&;
};

// The thread an event's answer belongs in when one session serves a whole
// channel (the channel session policy, outside direct messages): its thread's
// root; none for a message at the channel's top level, and none elsewhere.
std::optional<std::string> reply_thread_of(config::SessionPolicy policy, bool is_dm, const nostr::Event& event);

// The text a native steer hands to the running turn: the empty
// "new-message-arrived-while-you-were-working" section, the event's
// "tw-event" section, and the note, separated by blank lines.
std::string native_steer_text(const platform::uuid::Uuid& channel, const nostr::Event& event,
                              std::string_view prompt_tag);

// What a steer acknowledgement does to the withheld event.
struct SteerAckFlags {
  bool release_withheld = false;
  bool drop_withheld = false;
  bool signal_fallback = false;
};
SteerAckFlags steer_ack_flags(const std::optional<pool::SteerAck>& ack);
// "Success { session_id: \"s\" }", "PromptCompletedNeutral", "Err(AgentError { code: -32601, message: \"m\" })",
// "dropped" (no answer came).
std::string steer_ack_debug(const std::optional<pool::SteerAck>& ack);

// Applies one acknowledgement: on success the event leaves the queue for
// good, the scope's in-flight deadline moves out and the event's "👀" is
// removed; otherwise the event is released back into its queue, and the
// running turn is cancelled and re-prompted when the steer cannot work
// (unless `fall_back` is false: at a stop no merged prompt would follow). The
// caller dispatches afterwards.
void apply_steer_ack(pool::SteerAckEvent ack, queue::EventQueue& queue, pool::AgentPool& pool,
                     std::uint64_t max_turn_duration, const platform::rt::asio::any_io_executor& executor,
                     const pool::PromptContext& context, bool fall_back = true);

}  // namespace tw_harness
