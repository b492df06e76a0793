#pragma once
// Guidance gathered for a session's system prompt: project instructions from
// AGENTS.md files (home, git root down to the working directory) and skills
// (directories holding a SKILL.md with a name and a description in its front
// matter). Read once when a session is created; nothing here fails: whatever
// cannot be read is left out.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw_agent::hints {

inline constexpr std::size_t kMaxInstructionBytes = 131072;

struct SkillEntry {
  std::string name;         // trimmed, unique within one list
  std::string description;  // trimmed; empty when absent or not a string
  std::filesystem::path path;  // the skill's SKILL.md
  std::vector<std::filesystem::path> supporting_files;  // every other file of the skill, sorted
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

struct HintsSection {
  std::string text;  // empty when there is nothing to add
  std::vector<SkillEntry> skills;
};

// Scans `cwd` (absolute) and HOME (the environment's, when set and valid
// UTF-8).
HintsSection build_hints_section(const std::filesystem::path& cwd);
// The same with the home directory given.
HintsSection build_hints_section(const std::filesystem::path& cwd,
                                 const std::optional<std::filesystem::path>& home);

// Appends the skills of one skills directory whose names are not in `seen`.
void scan_skill_dir(const std::filesystem::path& dir, std::set<std::string>& seen,
                    std::vector<SkillEntry>& skills);

// Appends the regular files below `dir` (links followed, each directory once,
// nested skills and SKILL.md itself left out), in listing order per directory.
void collect_supporting_files_impl(const std::filesystem::path& dir,
                                   std::vector<std::filesystem::path>& files,
                                   std::set<std::filesystem::path>& visited);

}  // namespace tw_agent::hints
