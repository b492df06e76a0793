#pragma once
// Standing sections: the parts of a prompt that do not depend on the
// triggering events (base prompt, workspace, persona and team instructions,
// core memory, huddle instructions, canvas notice), composed into a system
// prompt or put in front of the user prompt, and the canvas and huddle
// sections built from the relay's answers.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nostr/keys.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/prompt/prompt_text.hpp"

namespace tw_harness::pool {

// "<workspace>\nCurrent working directory: {cwd}\n</workspace>"
std::string workspace_section(std::string_view working_directory);
// base + workspace + agent-instructions (the workspace only with a base).
std::optional<std::string> framed_system_prompt(std::string_view working_directory,
                                                const std::optional<std::string>& base,
                                                const std::optional<std::string>& agent_instructions);
std::optional<std::string> with_team(std::optional<std::string> so_far, const std::optional<std::string>& team);
std::optional<std::string> with_core(std::optional<std::string> so_far, const std::optional<std::string>& core);
std::optional<std::string> with_huddle_instructions(std::optional<std::string> so_far,
                                                    const std::optional<std::string>& huddle);
std::optional<std::string> with_canvas(std::optional<std::string> so_far, const std::optional<std::string>& canvas);

// For an agent without a system prompt: the standing sections, a blank
// line, then the prompt text.
std::string prepend_standing_for_legacy(bool has_system_prompt_support, const queue::StandingContext& standing,
                                        std::string prompt);

// The canvas notice for the channel from the first element of the canvas
// answer (nullptr: none); every refusal is logged under "canvas::fetch".
std::optional<std::string> canvas_section_from_query_response(const nlohmann::json* first,
                                                              std::string_view channel_id);
std::string render_canvas_section(std::string_view event_id, std::string_view last_modified,
                                  std::string_view channel_id);
// The owner's huddle instructions for the channel (trimmed), when the first
// element of the answer is a verified kind 48106 event of the owner.
std::optional<std::string> huddle_instructions_from_query_response(const nlohmann::json* first,
                                                                   const platform::uuid::Uuid& channel,
                                                                   const nostr::PublicKey& owner);

}  // namespace tw_harness::pool
