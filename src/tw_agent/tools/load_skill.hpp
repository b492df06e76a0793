#pragma once
// The one tool the agent answers itself: load_skill, which reads a skill's
// instructions or one of its listed supporting files on demand, never a
// file that resolves outside the skill's directory.
#include "platform/rt/rt.hpp"
#include "tw_agent/tools/guidance.hpp"
#include "tw_agent/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tw_agent::builtin {

// Every answer's text, success or error, is at most this long.
inline constexpr std::size_t kMaxSkillTextBytes = 32768;

types::ToolDef load_skill_def();

// A result with an empty call id, one text part and is_error set.
types::ToolResult error_result(std::string text);

// Runs the tool for a call's arguments; files are read on the blocking pool.
platform::rt::Task<types::ToolResult> load_skill(nlohmann::json arguments, std::vector<hints::SkillEntry> skills);
platform::rt::Task<types::ToolResult> call_load_skill(std::string name, std::vector<hints::SkillEntry> skills);
platform::rt::Task<types::ToolResult> load_supporting_file(std::string skill_name, std::string relative,
                                                           std::vector<hints::SkillEntry> skills);

// The text in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, others as \u{hex}).
std::string quoted_form(std::string_view text);
// Quoted forms separated by ", " in square brackets: the first 50 at most,
// within 4 KiB, then " and N more" for the rest.
std::string list_form(const std::vector<std::string>& items);

// A SKILL.md text without its front matter.
std::string strip_front_matter(std::string_view text);

}  // namespace tw_agent::builtin
