#pragma once
// The permission broker: asks the ACP client, one request per tool call,
// whether the call may run. It bounds the requests outstanding across the
// process, numbers them "perm-0", "perm-1", ..., routes each answer the read
// loop hands it back to the waiting call, and ends every request at one
// overall deadline.
#include "platform/rt/rt.hpp"
#include "tw_agent/acp/messages.hpp"
#include "tw_agent/types.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw_agent::permission {

using types::ToolCall;

inline constexpr std::string_view kDenied = "permission denied: the tool call was not authorized";
inline constexpr std::string_view kTimedOut = "permission request timed out: the tool call was not authorized";
inline constexpr std::string_view kUndeliverable =
    "permission request undeliverable: the tool call was not authorized";

struct Outcome {
  enum class Kind { Allowed, Refused, Cancelled };
  Kind kind = Kind::Refused;
  std::string reason;  // Refused: one of the three texts above

  static Outcome allowed() { return {Kind::Allowed, {}}; }
  static Outcome refused(std::string_view why) { return {Kind::Refused, std::string(why)}; }
  static Outcome cancelled() { return {Kind::Cancelled, {}}; }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Allowed exactly when result.outcome.outcome is "selected" and
// result.outcome.optionId is "allow_once".
Outcome evaluate(const nlohmann::json& result);

// "perm-N" with N in canonical decimal (no sign, no leading zero), else nothing.
std::optional<std::uint64_t> parse_request_id(const nlohmann::json& id);

class PermissionBroker;

// One outstanding request. Destroying it removes its entry and frees its slot.
class PendingPermission {
 public:
  PendingPermission(PendingPermission&&) noexcept = default;
  PendingPermission& operator=(PendingPermission&&) noexcept = default;
  ~PendingPermission();

  const nlohmann::json& request_id() const { return request_id_; }
  std::uint64_t number() const { return number_; }
  platform::rt::OneshotReceiver<nlohmann::json>& answer() { return answer_; }

 private:
  friend class PermissionBroker;
  struct State;
  PendingPermission() = default;
  nlohmann::json request_id_;
  std::shared_ptr<State> state_;
  std::uint64_t number_ = 0;
  platform::rt::OneshotReceiver<nlohmann::json> answer_;
  bool holds_slot_ = false;
};

class PermissionBroker {
 public:
  // A maximum of 0 counts as 1. The clock measures the deadline (the real
  // clock when null).
  PermissionBroker(std::uint64_t max_pending, std::chrono::nanoseconds timeout,
                   platform::rt::Clock* clock = nullptr);

  // One request for `call`; arguments are taken by value (the task may
  // outlive the caller's temporaries).
  boost::asio::awaitable<Outcome> request_permission(wire::Sender tx, std::string session_id,
                                                     std::uint32_t protocol_version, ToolCall call,
                                                     platform::rt::WatchReceiver<bool> cancel);

  // Every JSON-RPC response the client sends: its id and its result (null
  // for an error response). Never waits.
  void deliver(const nlohmann::json& id, nlohmann::json result);

  std::size_t pending_count() const;
  std::size_t free_slots() const;

 private:
  PendingPermission register_request();
  std::shared_ptr<PendingPermission::State> state_;
  std::chrono::nanoseconds timeout_;
  platform::rt::Clock* clock_;
};

}  // namespace tw_agent::permission
