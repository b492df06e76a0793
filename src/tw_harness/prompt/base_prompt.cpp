/*
 * Chooses the text that opens a turn prompt and hands it on with the session policy, or yields
 * nothing when the base prompt is switched off.
 */
#include "tw_harness/prompt/base_prompt.hpp"

namespace tw_embedded {
extern const std::string_view base_prompt_md;
}

namespace tw_harness::pool {

std::string_view builtin_base_prompt() { return tw_embedded::base_prompt_md; }

std::optional<std::string> resolve_base_prompt(bool no_base_prompt, const std::optional<std::string>& file_text,
                                               scope::SessionPolicy policy) {
  if (no_base_prompt) return std::nullopt;
  // An empty file text still counts as given: only an absent optional selects the built-in text.
  return scope::append_session_model(policy, file_text ? std::string_view(*file_text) : builtin_base_prompt());
}

}  // namespace tw_harness::pool
