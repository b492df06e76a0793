/*
 * Turns a session policy and an event into the key of a conversation, and supplies the prompt
 * section that tells the agent which kind of session it is in. Derivation reads the event's thread
 * tags and settles on either a channel-wide conversation or a thread with a lower-cased root. The
 * accessors, labels and hash then work from whichever alternative the variant holds and need
 * neither the policy nor the event again.
 */
#include "tw_harness/config/scope.hpp"

#include "platform/utf8.hpp"
#include "tw_harness/config/queue.hpp"

namespace tw_harness::scope {

namespace {

constexpr std::string_view kChannelSessionModel =
    "## Session Model\n"
    "\n"
    "You are one per-channel session of your agent identity: not the only copy. Each channel "
    "gets its own independent conversation context, and multiple sessions of the same agent may "
    "be active in different channels at the same time. Threads within a channel share that "
    "channel's session. DMs stay one conversation. Sessions share your core memory, your "
    "workspace on disk, relay access, and channel authorization. They do NOT share conversation "
    "context, in-progress reasoning, or in-context task state.\n"
    "\n"
    "When a human references work \"you\" are doing in another channel, that work belongs to a "
    "different session of you. Unless the human asks you to take it over or coordinate it from "
    "this channel, leave execution with the owning session: answer from what you can verify "
    "(core memory, workspace files, relay messages) and assume the owning session has it "
    "handled.\n";

constexpr std::string_view kThreadSessionModel =
    "## Session Model\n"
    "\n"
    "You are one session of your agent identity: not the only copy. In channels, each thread "
    "gets its own independent conversation context, including a new thread rooted at a "
    "top-level mention. DMs stay one conversation, not separate sessions per thread. Multiple "
    "sessions of the same agent may be active in different channels or different threads in "
    "the same channel at the same time. Sessions share your core memory, your workspace on "
    "disk, relay access, and channel authorization. They do NOT share conversation context, "
    "in-progress reasoning, or in-context task state.\n"
    "\n"
    "When a human references work \"you\" are doing in another channel or a sibling channel "
    "thread, that work belongs to a different session of you. Unless the human asks you to take "
    "it over or coordinate it from this session, leave execution with the owning session: "
    "answer from what you can verify (core memory, workspace files, relay messages) and assume "
    "the owning session has it handled.\n";

}  // namespace

std::string_view to_string(SessionPolicy policy) {
  return policy == SessionPolicy::Thread ? "thread" : "channel";
}

std::string_view session_model_section(SessionPolicy policy) {
  return policy == SessionPolicy::Thread ? kThreadSessionModel : kChannelSessionModel;
}

// Trimming both parts fixes the gap whatever the prompt's ending: "Hi\n\n\n" becomes "Hi", one
// empty line, then the section. An empty prompt still leaves the two line breaks in front.
std::string append_session_model(SessionPolicy policy, std::string_view prompt) {
  std::string out(platform::utf8::trim_end(prompt));
  out += "\n\n";
  out += platform::utf8::trim_end(session_model_section(policy));
  return out;
}

SessionScope SessionScope::derive(SessionPolicy policy, const platform::uuid::Uuid& channel_id,
                                  bool is_dm, const nostr::Event& event) {
  if (is_dm || policy == SessionPolicy::Channel) return conversation(channel_id);
  auto tags = queue::parse_thread_tags(event);
  // A message without a resolved root starts a thread under its own id, so a later reply naming
  // that id as its root lands on the same key.
  std::string root = tags.root ? std::move(*tags.root) : event.id;
  // Scopes compare roots byte by byte, so a root written "AB..." in one event and "ab..." in
  // another must fold to one spelling or the thread would split into two sessions.
  return thread(channel_id, platform::utf8::to_ascii_lower(root));
}

const platform::uuid::Uuid& SessionScope::channel_id() const {
  // The spelled-out reference return type matters: a deduced one would return a copy, and the
  // caller would hold a reference to a dead temporary.
  return std::visit([](const auto& v) -> const platform::uuid::Uuid& { return v.channel_id; },
                    value_);
}

// The pointer looks into this scope, so it must not outlive the scope or an assignment to it.
const std::string* SessionScope::root_event_id() const {
  if (const auto* t = std::get_if<Thread>(&value_)) return &t->root_event_id;
  return nullptr;
}

std::string SessionScope::telemetry_label() const {
  const auto* t = std::get_if<Thread>(&value_);
  if (t == nullptr) return "conversation";
  std::string_view root = t->root_event_id;
  // The cut is found by character, not byte, because a root taken from a tag need not be hex and a
  // multi-byte character must not be split.
  return "thread:" + std::string(root.substr(0, platform::utf8::byte_offset_of_char(root, 8)));
}

std::string SessionScope::debug_string() const {
  if (const auto* t = std::get_if<Thread>(&value_)) {
    return "Thread { channel_id: " + t->channel_id.to_string() +
           ", root_event_id: " + platform::utf8::quoted(t->root_event_id) + " }";
  }
  return "Conversation { channel_id: " + channel_id().to_string() + " }";
}

}  // namespace tw_harness::scope

std::size_t std::hash<tw_harness::scope::SessionScope>::operator()(
    const tw_harness::scope::SessionScope& scope) const noexcept {
  // Channel and root are the fields that equality compares, so equal scopes hash alike. The two
  // branches mix differently to keep a channel's conversation apart from its threads.
  std::size_t h = std::hash<platform::uuid::Uuid>{}(scope.channel_id());
  if (const auto* root = scope.root_event_id()) {
    h ^= std::hash<std::string>{}(*root) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  } else {
    h ^= 0x51ed270b27ce1f3dULL;
  }
  return h;
}
