#pragma once
// The error of every ACP client operation.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw_harness::acp {

class AcpError {
 public:
  enum class Kind {
    Io,
    Json,
    ProcessExited,
    IdleTimeout,
    HardTimeout,
    CancelTimeout,
    RequestTimeout,
    WriteTimeout,
    Protocol,
    AgentReported,
  };
  using Duration = std::chrono::nanoseconds;

  static AcpError io(std::string text) { return AcpError(Kind::Io, std::move(text)); }
  static AcpError json(std::string text) { return AcpError(Kind::Json, std::move(text)); }
  static AcpError process_exited() { return AcpError(Kind::ProcessExited, std::string()); }
  static AcpError idle_timeout(Duration d) { return AcpError(Kind::IdleTimeout, d); }
  static AcpError hard_timeout(Duration silence) { return AcpError(Kind::HardTimeout, silence); }
  static AcpError cancel_timeout(Duration d) { return AcpError(Kind::CancelTimeout, d); }
  static AcpError request_timeout(Duration d) { return AcpError(Kind::RequestTimeout, d); }
  static AcpError write_timeout(Duration d) { return AcpError(Kind::WriteTimeout, d); }
  static AcpError protocol(std::string text) { return AcpError(Kind::Protocol, std::move(text)); }
  static AcpError agent_reported(std::string message, std::int64_t code) {
    AcpError e(Kind::AgentReported, std::move(message));
    e.code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  // The I/O, JSON or protocol text, or the agent's message.
  const std::string& text() const { return text_; }
  Duration duration() const { return duration_; }
  std::int64_t code() const { return code_; }

  // "IO error: {}", "JSON error: {}", "Agent process exited unexpectedly",
  // "Idle timeout: no agent activity for {}", "Hard turn timeout exceeded
  // (silence {})", "Agent did not stop within {} after cancellation",
  // "Request timeout: agent did not respond within {}", "Write timeout: agent
  // stopped reading stdin (blocked for {})", "Protocol error: {}", "Agent
  // reported error (code {}): {}"; durations in the compact form (30s, 1.5s).
  std::string message() const;
  // The case name ("IdleTimeout", ...).
  std::string_view kind_name() const;

  friend bool operator==(const AcpError&, const AcpError&) = default;

 private:
  AcpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  AcpError(Kind kind, Duration d) : kind_(kind), duration_(d) {}
  Kind kind_;
  std::string text_;
  Duration duration_{0};
  std::int64_t code_ = 0;
};

}  // namespace tw_harness::acp
