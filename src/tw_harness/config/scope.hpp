#pragma once
// Session scopes: the key of one agent conversation (a whole channel, or
// one thread of a channel), and the session policy that chooses between
// them.
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "nostr/event.hpp"
#include "platform/uuid.hpp"

namespace tw_harness::scope {

// Declaration order is the order of the values in help and error texts.
enum class SessionPolicy { Channel, Thread };

// "channel" or "thread" (spelling and display form are the same).
std::string_view to_string(SessionPolicy policy);

// The prompt text with trailing white space removed, one empty line, and
// the policy's "## Session Model" section (also without its trailing white
// space).
std::string append_session_model(SessionPolicy policy, std::string_view prompt);

// The fixed section text of a policy, as stored (ends with a line break).
std::string_view session_model_section(SessionPolicy policy);

class SessionScope {
 public:
  struct Conversation {
    platform::uuid::Uuid channel_id;
    friend bool operator==(const Conversation&, const Conversation&) = default;
    friend auto operator<=>(const Conversation&, const Conversation&) = default;
  };
  struct Thread {
    platform::uuid::Uuid channel_id;
    std::string root_event_id;  // 64 lower-case hex
    friend bool operator==(const Thread&, const Thread&) = default;
    friend auto operator<=>(const Thread&, const Thread&) = default;
  };

  SessionScope(Conversation c) : value_(std::move(c)) {}  // NOLINT: implicit by design
  SessionScope(Thread t) : value_(std::move(t)) {}        // NOLINT: implicit by design

  static SessionScope conversation(const platform::uuid::Uuid& channel_id) {
    return Conversation{channel_id};
  }
  static SessionScope thread(const platform::uuid::Uuid& channel_id, std::string root_event_id) {
    return Thread{channel_id, std::move(root_event_id)};
  }

  // A direct-message channel or the channel policy gives the channel's
  // conversation; otherwise the event's thread root (its own id for a
  // top-level message), lower-cased.
  static SessionScope derive(SessionPolicy policy, const platform::uuid::Uuid& channel_id,
                             bool is_dm, const nostr::Event& event);

  bool is_thread() const { return std::holds_alternative<Thread>(value_); }
  const platform::uuid::Uuid& channel_id() const;
  // The root of a thread scope; nullptr for a conversation.
  const std::string* root_event_id() const;

  // "conversation", or "thread:" and the first 8 characters of the root.
  std::string telemetry_label() const;
  // Variant and fields by name, e.g. Thread { channel_id: ..., root_event_id: "..." }.
  std::string debug_string() const;

  const std::variant<Conversation, Thread>& value() const { return value_; }

  friend bool operator==(const SessionScope&, const SessionScope&) = default;
  friend auto operator<=>(const SessionScope&, const SessionScope&) = default;

 private:
  std::variant<Conversation, Thread> value_;
};

}  // namespace tw_harness::scope

template <>
struct std::hash<tw_harness::scope::SessionScope> {
  std::size_t operator()(const tw_harness::scope::SessionScope& scope) const noexcept;
};
