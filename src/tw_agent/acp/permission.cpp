/*
 * Asks the client whether a tool call may run and matches each reply to the call that waits for
 * it. request_permission waits for a slot, registers a numbered entry, sends the request and waits
 * for the answer, with cancellation and one deadline racing each wait. deliver finds the entry by
 * the number in the id and passes the result to its one-shot sender. Both sides meet in the shared
 * State, and the handle's destructor gives back entry and slot however the request ends.
 */
#include "tw_agent/acp/permission.hpp"

#include "platform/log.hpp"

#include <algorithm>
#include <charconv>

namespace tw_agent::permission {

namespace rt = platform::rt;
using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "permission";
constexpr std::string_view kPrefix = "perm-";
}  // namespace

// Shared by the broker and every handle: the answer senders by number and
// the slot count (a select source: ready while a slot is free).
struct PendingPermission::State {
  std::uint64_t next = 0;
  std::size_t free = 1;
  std::map<std::uint64_t, rt::OneshotSender<json>> pending;
  rt::detail::WaitList slot_waiters;
  bool ready() const { return free > 0; }
  rt::detail::WaitList& wait_list() { return slot_waiters; }
};

PendingPermission::~PendingPermission() {
  // A move leaves state_ null but only copies number_ and holds_slot_, so this test is what keeps
  // a moved-from handle from releasing the slot twice.
  if (!state_) return;
  // Does nothing when deliver has already taken the entry out; the slot stays held until this
  // point either way.
  state_->pending.erase(number_);
  if (holds_slot_) {
    ++state_->free;
    state_->slot_waiters.notify_all();
  }
}

Outcome evaluate(const json& result) {
  if (!result.is_object()) return Outcome::refused(kDenied);
  auto outcome = result.find("outcome");
  if (outcome == result.end() || !outcome->is_object()) return Outcome::refused(kDenied);
  auto kind = outcome->find("outcome");
  auto option = outcome->find("optionId");
  // A JSON value of another type compares unequal to the text, so a number or null here ends in
  // refusal.
  if (kind != outcome->end() && *kind == "selected" && option != outcome->end() && *option == "allow_once") {
    return Outcome::allowed();
  }
  return Outcome::refused(kDenied);
}

std::optional<std::uint64_t> parse_request_id(const json& id) {
  if (!id.is_string()) return std::nullopt;
  const auto& text = id.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits(text.data() + kPrefix.size(), text.size() - kPrefix.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check turns away trailing characters, as in "perm-7x"; "perm-" with no digits already
  // fails in from_chars.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (std::to_string(n) != digits) return std::nullopt;  // "+7", "07"
  return n;
}

PermissionBroker::PermissionBroker(std::uint64_t max_pending, std::chrono::nanoseconds timeout, rt::Clock* clock)
    : state_(std::make_shared<PendingPermission::State>()), timeout_(timeout), clock_(clock ? clock : &rt::real_clock()) {
  state_->free = static_cast<std::size_t>(std::max<std::uint64_t>(max_pending, 1));
}

PendingPermission PermissionBroker::register_request() {
  PendingPermission handle;
  handle.state_ = state_;
  handle.number_ = state_->next++;
  handle.request_id_ = std::string(kPrefix) + std::to_string(handle.number_);
  auto [tx, rx] = rt::oneshot<json>();
  state_->pending.insert_or_assign(handle.number_, std::move(tx));
  handle.answer_ = std::move(rx);
  // The counter is unsigned and would wrap below zero, so the caller must have seen a free slot
  // with no co_await in between.
  --state_->free;
  handle.holds_slot_ = true;
  return handle;
}

void PermissionBroker::deliver(const json& id, json result) {
  auto number = parse_request_id(id);
  if (!number) {
    platform::log::debug(kLogTarget, "ignoring response with unrecognized id " + platform::log::peer_text(id.dump()));
    return;
  }
  auto it = state_->pending.find(*number);
  if (it == state_->pending.end()) {
    platform::log::debug(kLogTarget, "ignoring unknown/late permission id " + platform::log::peer_text(id.dump()));
    return;
  }
  // Taking the entry out before sending means a second response with the same id finds nothing and
  // is only logged.
  auto tx = std::move(it->second);
  state_->pending.erase(it);
  (void)tx.send(std::move(result));
}

std::size_t PermissionBroker::pending_count() const { return state_->pending.size(); }
std::size_t PermissionBroker::free_slots() const { return state_->free; }

boost::asio::awaitable<Outcome> PermissionBroker::request_permission(wire::Sender tx, std::string session_id,
                                                                    std::uint32_t protocol_version, ToolCall call,
                                                                    rt::WatchReceiver<bool> cancel) {
  auto state = state_;
  rt::Clock& clock = *clock_;
  // Fixed once, before the wait for a slot: with a 330 s timeout, 300 s spent queueing leaves 30 s
  // for sending and answering.
  const auto deadline = clock.now() + std::chrono::duration_cast<rt::Clock::duration>(timeout_);
  if (cancel.borrow()) co_return Outcome::cancelled();

  // A slot.
  while (!state->ready()) {
    // A released slot wakes all waiters and another may take it first, so index 2 only leads back
    // to the loop test.
    auto which = co_await rt::select_biased(rt::ready_source(cancel), rt::deadline_source(clock, deadline),
                                            rt::ready_source(*state));
    if (which == 0) co_return Outcome::cancelled();
    if (which == 1) co_return Outcome::refused(kTimedOut);
  }
  // Registered before the request is sent, so that even an immediate answer finds its entry.
  PendingPermission pending = register_request();

  auto params = wire::request_permission_params(protocol_version, session_id, call.id, call.name, call.arguments);
  auto message = wire::request_permission(pending.request_id(), std::move(params));
  auto ex = co_await boost::asio::this_coro::executor;
  // The send runs as its own task so that cancellation or the deadline can interrupt a send that
  // is stuck.
  auto sending = rt::spawn(ex, wire::send_checked(tx, std::move(message)));
  auto which = co_await rt::select_biased(rt::ready_source(cancel), rt::deadline_source(clock, deadline),
                                          rt::ready_source(sending));
  if (which != 2) {
    co_await sending.abort();
    co_return which == 0 ? Outcome::cancelled() : Outcome::refused(kTimedOut);
  }
  auto sent = co_await sending.join();
  // The first test covers a task that did not complete, the second a send that reported failure.
  if (!sent || !*sent) co_return Outcome::refused(kUndeliverable);

  if (cancel.borrow()) co_return Outcome::cancelled();
  // An answer ready together with the deadline wins.
  which = co_await rt::select_biased(rt::ready_source(cancel), rt::ready_source(pending.answer()),
                                     rt::deadline_source(clock, deadline));
  if (which == 0) co_return Outcome::cancelled();
  if (which == 2) co_return Outcome::refused(kTimedOut);
  auto value = pending.answer().try_recv();
  if (!value) co_return Outcome::refused(kDenied);
  co_return evaluate(*value);
}

}  // namespace tw_agent::permission
