#pragma once
// The base section of every turn prompt: the compiled-in platform
// orientation (base_prompt.md), or a file's text, followed by the session
// model paragraph of the configured policy.
#include <optional>
#include <string>
#include <string_view>

#include "tw_harness/config/scope.hpp"

namespace tw_harness::pool {

// The compiled-in Markdown text.
std::string_view builtin_base_prompt();

// None with --no-base-prompt (a file given as well changes nothing);
// otherwise the file's text or the built-in text, then the session model
// paragraph after one empty line.
std::optional<std::string> resolve_base_prompt(bool no_base_prompt, const std::optional<std::string>& file_text,
                                               scope::SessionPolicy policy);

}  // namespace tw_harness::pool
