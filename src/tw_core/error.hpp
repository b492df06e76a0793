#pragma once
// Errors of the protocol checks shared by the harness and the client.
#include <string>
#include <variant>

namespace tw_core::error {

// Why an event failed its NIP-01 check.
class VerificationError {
 public:
  struct InvalidEventId {
    std::string computed;  // 64 lower-case hex
    std::string received;  // as carried by the event
    bool operator==(const InvalidEventId&) const = default;
  };
  struct InvalidSignature {
    bool operator==(const InvalidSignature&) const = default;
  };
  struct Secp256k1 {
    std::string detail;  // the signature library's text
    bool operator==(const Secp256k1&) const = default;
  };
  using Value = std::variant<InvalidEventId, InvalidSignature, Secp256k1>;

  VerificationError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit on purpose
  static VerificationError invalid_event_id(std::string computed, std::string received) {
    return VerificationError(InvalidEventId{std::move(computed), std::move(received)});
  }
  static VerificationError invalid_signature() { return VerificationError(InvalidSignature{}); }
  static VerificationError secp256k1(std::string detail) {
    return VerificationError(Secp256k1{std::move(detail)});
  }

  const Value& value() const { return value_; }
  bool is_invalid_event_id() const { return std::holds_alternative<InvalidEventId>(value_); }
  bool is_invalid_signature() const { return std::holds_alternative<InvalidSignature>(value_); }

  // "invalid event id: computed {}, got {}", "invalid schnorr signature",
  // "secp256k1 error: {}".
  std::string message() const;
  bool operator==(const VerificationError&) const = default;

 private:
  Value value_;
};

}  // namespace tw_core::error
