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
// The skills list of the system prompt stops before this many bytes, so that
// a session opens however many skills there are; the rest stay loadable by
// name.
inline constexpr std::size_t kMaxSkillListBytes = 65536;
// Listing one skill's files looks at no more directory entries than this (a
// skill folder may link to a large tree such as /usr).
inline constexpr std::size_t kMaxSkillWalkEntries = 10000;

struct SkillEntry {
  std::string name;         // trimmed, unique within one list
  std::string description;  // trimmed; empty when absent or not a string
  std::filesystem::path path;  // the skill's SKILL.md
  std::vector<std::filesystem::path> supporting_files;  // every other file of the skill, sorted
  bool files_cut = false;  // the listing stopped at kMaxSkillWalkEntries: there may be more files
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

// A SKILL.md's text as its author meant it (byte-order mark dropped, CRLF and
// CR read as LF); nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_skill_file(const std::filesystem::path& path);

// Appends the regular files below `dir` (links followed, each directory once,
// nested skills and SKILL.md itself left out), in listing order per directory,
// looking at no more than `entries_left` entries; false when it stopped there.
bool collect_supporting_files_impl(const std::filesystem::path& dir,
                                   std::vector<std::filesystem::path>& files,
                                   std::set<std::filesystem::path>& visited, std::size_t& entries_left);

}  // namespace tw_agent::hints
