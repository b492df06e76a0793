#pragma once
// The unsigned kind 24200 envelope of an encrypted observer frame sent from
// an agent to its owner.
#include <string_view>

#include "tw_core/builders.hpp"

namespace tw_sdk::builders {

// Frame type "telemetry" or "control"; content must have the length of a
// NIP-44 v2 payload. Tags: ["p", owner], ["agent", agent], ["frame", type],
// keys lower-cased.
SdkResult<EventTemplate> build_agent_observer_frame(std::string_view owner_pubkey,
                                                    std::string_view agent_pubkey,
                                                    std::string_view frame_type,
                                                    std::string_view content);

}  // namespace tw_sdk::builders
