/*
 * Wraps text that the caller has already encrypted into a kind 24200 template, stopping at the
 * first bad argument: frame type, content, owner key, then agent key.
 */
#include "tw_core/builders_observer.hpp"

#include "tw_core/observer.hpp"

namespace tw_sdk::builders {

SdkResult<EventTemplate> build_agent_observer_frame(std::string_view owner_pubkey,
                                                    std::string_view agent_pubkey,
                                                    std::string_view frame_type,
                                                    std::string_view content) {
  if (frame_type != "telemetry" && frame_type != "control") {
    return std::unexpected(
        SdkError::invalid_input("observer frame must be \"telemetry\" or \"control\""));
  }
  // Looks at the form of the text only; nothing is decrypted here.
  if (!tw_core::observer::content_looks_like_nip44(content)) {
    return std::unexpected(
        SdkError::invalid_input("observer frame content must be NIP-44 v2 ciphertext"));
  }
  // Errors call the owner "recipient_pubkey" because that key goes into the "p" tag. The tags use
  // the returned keys, which are lower-cased, not the arguments.
  auto owner = check_pubkey_hex(owner_pubkey, "recipient_pubkey");
  if (!owner) return std::unexpected(owner.error());
  auto agent = check_pubkey_hex(agent_pubkey, "agent_pubkey");
  if (!agent) return std::unexpected(agent.error());
  return EventTemplate{.kind = 24200,
                       .content = std::string(content),
                       .tags = {{"p", *owner}, {"agent", *agent}, {"frame", std::string(frame_type)}}};
}

}  // namespace tw_sdk::builders
