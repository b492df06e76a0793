#include "tw_agent/tools/guidance.hpp"

#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"
#include "platform/yaml/yaml.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tw_agent::hints {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstructionFile = "AGENTS.md";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kGitMarker = ".git";
constexpr std::string_view kSeparator = "\n\n";

// The whole content of a regular file (links followed) when it is valid
// UTF-8. Anything else (missing, a directory or a FIFO, a read error) is
// nothing: opening without blocking keeps a FIFO from stalling the scan.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (ok && platform::utf8::is_valid(text)) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// Drops trailing separators so that "/a/b/" and "/a/b" are the same directory
// when walking up.
fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::optional<fs::path> find_git_root(const fs::path& cwd) {
  fs::path dir = cwd;
  for (;;) {
    std::error_code ec;
    if (fs::exists(dir / kGitMarker, ec)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

std::vector<fs::path> instruction_dirs(const fs::path& cwd, const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  if (auto root = find_git_root(cwd)) {
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
      dirs.push_back(dir);
      if (dir == *root || dir.parent_path() == dir) break;
    }
    std::reverse(dirs.begin(), dirs.end());
  } else {
    dirs.push_back(cwd);
  }
  if (home && std::find(dirs.begin(), dirs.end(), *home) == dirs.end()) dirs.insert(dirs.begin(), *home);
  return dirs;
}

// The first bytes of `text` that fit `room`, ending where a character begins.
std::string_view cut_to_room(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text;
  std::size_t m = room;
  while (m > 0 && (static_cast<unsigned char>(text[m]) & 0xC0) == 0x80) --m;
  return text.substr(0, m);
}

std::string collect_instructions(const std::vector<fs::path>& dirs) {
  std::string collected;
  for (const auto& dir : dirs) {
    auto text = read_utf8_file(dir / kInstructionFile);
    if (!text) continue;
    if (collected.empty()) {
      if (text->size() <= kMaxInstructionBytes) {
        collected = std::move(*text);
        continue;
      }
      collected = cut_to_room(*text, kMaxInstructionBytes);
      break;
    }
    if (collected.size() >= kMaxInstructionBytes - kSeparator.size()) {
      if (collected.size() + kSeparator.size() <= kMaxInstructionBytes) collected += kSeparator;
      break;
    }
    collected += kSeparator;
    std::size_t room = kMaxInstructionBytes - collected.size();
    if (text->size() <= room) {
      collected += *text;
    } else {
      collected += cut_to_room(*text, room);
      break;
    }
  }
  return collected;
}

// The text of a scalar that is a string, looking through a tag; nothing for
// numbers, booleans, nulls, sequences and mappings.
std::optional<std::string> string_value(const platform::yaml::Node* node) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (node == nullptr || !node->is_scalar()) return std::nullopt;
  // Another core tag (!!int, !!bool, ...) is never text.
  if (node->tag.starts_with(kCore) && node->tag != std::string(kCore) + "str") return std::nullopt;
  if (node->resolve().type != platform::yaml::Scalar::Type::string) return std::nullopt;
  return node->text;
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool has_line_break(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_line_break(platform::utf8::next_char(text, pos))) return true;
  return false;
}

// The text on one line: each line break (CR LF counting as one) is a space,
// so that a description can neither start a line of its own in the list nor
// end the list's own line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::utf8::next_char(text, pos);
    if (!is_line_break(c)) {
      platform::utf8::append_char(out, c);
      continue;
    }
    if (c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    out += ' ';
  }
  return out;
}

// A name load_skill can be asked for exactly as it is listed: it takes what
// follows a "/" as a file of the skill, and a line break would end the
// name's line in the list.
bool loadable_name(std::string_view name) { return name.find('/') == std::string_view::npos && !has_line_break(name); }

// The front matter is read by the one YAML reader, so that a skill's name
// and description hold only what was written: a character YAML does not
// allow leaves the skill out. A key given twice counts where first given.
std::optional<std::pair<std::string, std::string>> read_front_matter(const std::string& text) {
  constexpr std::string_view kOpen = "---\n";
  if (!std::string_view(text).starts_with(kOpen)) return std::nullopt;
  auto end = text.find("\n---", kOpen.size());
  if (end == std::string::npos) return std::nullopt;
  auto doc = platform::yaml::parse(std::string_view(text).substr(kOpen.size(), end - kOpen.size()));
  if (!doc || !doc->is_mapping()) return std::nullopt;
  const platform::yaml::Node* name_node = nullptr;
  const platform::yaml::Node* description_node = nullptr;
  for (const auto& member : doc->members) {
    if (!member.key.is_scalar()) continue;
    if (member.key.text == "name" && name_node == nullptr) name_node = &member.value;
    if (member.key.text == "description" && description_node == nullptr) description_node = &member.value;
  }
  std::optional<std::string> name = string_value(name_node);
  std::optional<std::string> description = string_value(description_node);
  if (!name) return std::nullopt;
  std::string trimmed(platform::utf8::trim(*name));
  if (trimmed.empty() || !loadable_name(trimmed)) return std::nullopt;
  std::string desc = description ? one_line(platform::utf8::trim(*description)) : std::string();
  return std::pair{std::move(trimmed), std::move(desc)};
}

// The entries of `dir` sorted by path; nothing when it cannot be listed.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

std::optional<std::string> read_skill_file(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  return platform::utf8::as_written(*text);
}

bool collect_supporting_files_impl(const fs::path& dir, std::vector<fs::path>& files, std::set<fs::path>& visited,
                                   std::size_t& entries_left) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return true;
  if (!visited.insert(canonical).second) return true;
  // Listed up to the entries left, so that a huge directory is not read whole.
  std::vector<fs::path> entries;
  bool whole = true;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (entries_left == 0) {
      whole = false;
      break;
    }
    --entries_left;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    auto st = fs::status(entry, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      if (entry.filename() != kSkillFile) files.push_back(entry);
    } else if (fs::is_directory(st)) {
      if (is_regular(entry / kSkillFile)) continue;  // a nested skill of its own
      if (!collect_supporting_files_impl(entry, files, visited, entries_left)) return false;
    }
  }
  return whole;
}

void scan_skill_dir(const fs::path& dir, std::set<std::string>& seen, std::vector<SkillEntry>& skills) {
  std::vector<fs::path> skill_dirs;
  for (const auto& entry : sorted_entries(dir)) {
    std::error_code ec;
    auto st = fs::status(entry, ec);
    if (!ec && fs::is_directory(st)) skill_dirs.push_back(entry);
  }
  for (const auto& d : skill_dirs) {
    fs::path skill_file = d / kSkillFile;
    auto text = read_skill_file(skill_file);
    if (!text) continue;
    auto front = read_front_matter(*text);
    if (!front) continue;
    if (!seen.insert(front->first).second) continue;
    SkillEntry skill{std::move(front->first), std::move(front->second), skill_file, {}, false};
    std::set<fs::path> visited;
    std::size_t entries_left = kMaxSkillWalkEntries;
    skill.files_cut = !collect_supporting_files_impl(d, skill.supporting_files, visited, entries_left);
    std::sort(skill.supporting_files.begin(), skill.supporting_files.end());
    skills.push_back(std::move(skill));
  }
}

HintsSection build_hints_section(const fs::path& cwd_in, const std::optional<fs::path>& home_in) {
  fs::path cwd = without_trailing_separator(cwd_in);
  std::optional<fs::path> home;
  if (home_in) home = without_trailing_separator(*home_in);

  std::string instructions = collect_instructions(instruction_dirs(cwd, home));

  HintsSection out;
  std::set<std::string> seen;
  for (const char* sub : {".agents/skills", ".goose/skills", ".claude/skills"}) scan_skill_dir(cwd / sub, seen, out.skills);
  if (home) scan_skill_dir(*home / ".agents/skills", seen, out.skills);

  if (instructions.empty() && out.skills.empty()) return out;
  out.text = "# Additional Instructions\n";
  if (!instructions.empty()) {
    out.text += "\n## Project Hints\n";
    out.text += instructions;
    out.text += "\n";
  }
  if (!out.skills.empty()) {
    out.text += "\n## Available Skills\n";
    std::size_t used = 0;
    std::size_t listed = 0;
    for (const auto& s : out.skills) {
      std::string line = "- " + s.name + ": " + s.description + "\n";
      if (used + line.size() > kMaxSkillListBytes) break;
      used += line.size();
      out.text += line;
      ++listed;
    }
    if (listed < out.skills.size()) {
      out.text += fmt::format(
          "\n{} more skills are not listed here, to keep this prompt short. Any of them can be loaded by its name "
          "with `load_skill` (name: the skill's name).\n",
          out.skills.size() - listed);
    }
    out.text += "\nUse the `load_skill` tool to read the full content of a skill before using it.\n";
  }
  return out;
}

HintsSection build_hints_section(const fs::path& cwd) {
  std::optional<fs::path> home;
  // An empty HOME names no directory (it would resolve against our own working
  // directory), so it counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h && platform::utf8::is_valid(h)) home = fs::path(h);
  return build_hints_section(cwd, home);
}

}  // namespace tw_agent::hints
