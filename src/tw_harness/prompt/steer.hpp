#pragma once
// Steering a running turn: the request the pool hands to the turn's read loop
// and the acknowledgement that comes back.
#include "platform/rt/rt_channel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw_harness::pool {

struct SteerError {
  enum class Kind { AgentError, Transport, ExpectedRunIdMissing, OutcomeRejected, PromptCompleted };
  Kind kind = Kind::Transport;
  std::int64_t code = 0;  // AgentError
  std::string text;       // AgentError message, Transport text, OutcomeRejected outcome

  static SteerError agent_error(std::int64_t code, std::string message) {
    return {Kind::AgentError, code, std::move(message)};
  }
  static SteerError transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
  static SteerError expected_run_id_missing() { return {Kind::ExpectedRunIdMissing, 0, {}}; }
  static SteerError outcome_rejected(std::string outcome) { return {Kind::OutcomeRejected, 0, std::move(outcome)}; }
  static SteerError prompt_completed() { return {Kind::PromptCompleted, 0, {}}; }
  friend bool operator==(const SteerError&, const SteerError&) = default;
};

struct SteerAck {
  enum class Kind { Success, Err, PromptCompletedNeutral };
  Kind kind = Kind::PromptCompletedNeutral;
  std::string session_id;  // Success: the session the steer went into
  SteerError error;        // Err

  static SteerAck success(std::string session_id) { return {Kind::Success, std::move(session_id), {}}; }
  static SteerAck err(SteerError e) { return {Kind::Err, {}, std::move(e)}; }
  static SteerAck prompt_completed_neutral() { return {Kind::PromptCompletedNeutral, {}, {}}; }
  friend bool operator==(const SteerAck&, const SteerAck&) = default;
};

struct SteerRequest {
  std::vector<std::string> texts;  // prompt texts to inject, in order
  std::optional<platform::rt::OneshotSender<SteerAck>> ack;
};

}  // namespace tw_harness::pool
