/*
 * Answers load_skill calls from a skill list handed in with the call. dispatch checks the JSON
 * arguments and splits the name at its first slash; call_load_skill then returns a skill's
 * instructions plus a list of its files, or load_supporting_file returns one of those files. File
 * reads run on the blocking pool, and a failed read comes back as an error result. A supporting
 * file must pass three checks in this order: it is a recorded file, its resolved path lies in the
 * resolved folder, and the opened descriptor is still that path.
 */
#include "tw_agent/tools/load_skill.hpp"

#include "platform/rt/process.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <expected>
#include <filesystem>
#include <optional>

namespace tw_agent::builtin {

namespace fs = std::filesystem;
namespace rt = platform::rt;
using nlohmann::json;
using types::ToolResult;

namespace {

constexpr std::string_view kPrefix = "load_skill: ";

std::string os_error(int code) { return platform::process::Error{code, {}}.message(); }

std::string path_text(const fs::path& p) { return platform::utf8::decode_lossy(p.native()); }

std::optional<std::string> relative_text(const fs::path& file, const fs::path& dir);

// Lists name at most this many items and bytes (an error about a skill of
// thousands of files stays readable).
constexpr std::size_t kMaxListedItems = 50;
constexpr std::size_t kMaxListedBytes = 4096;
// The "Supporting Files" lines of a loaded skill take at most this much of
// its answer; the instructions get the rest.
constexpr std::size_t kMaxFileListBytes = 8192;

// `text` within `room` bytes; a longer text is cut on a character boundary
// and says so, with the bytes shown and the whole size.
std::string fit(std::string text, std::size_t room) {
  if (text.size() <= room) return text;
  const std::size_t total = text.size();
  // The mark's own size, with the widest numbers it can hold.
  const std::size_t mark_room = fmt::format("\n\n[cut here: {} of {} bytes shown]", total, total).size();
  // With room 32768 and a text of 40000 bytes the mark takes 40 bytes, so 32728 are kept and the
  // result fills the room exactly.
  const std::size_t keep = room > mark_room ? room - mark_room : 0;
  text.resize(platform::utf8::cut_at_boundary(text, keep).size());
  // The resize has to come first: text.size() is read here as the number of bytes shown, which may
  // be a little under `keep` when the cut fell inside a character.
  text += fmt::format("\n\n[cut here: {} of {} bytes shown]", text.size(), total);
  return text;
}

// A body with nothing to read still says something: providers refuse a text
// block that holds only white space.
std::string not_blank(std::string body) {
  // The trimmed form serves just for the test; the body goes back with its own leading and
  // trailing white space.
  if (!platform::utf8::trim(body).empty()) return body;
  return "(This skill's SKILL.md holds no instructions.)";
}

// The "Supporting Files" section of a skill, its lines within
// kMaxFileListBytes.
std::string files_section(const hints::SkillEntry& skill, const fs::path& dir) {
  std::string out = "\n\n## Supporting Files\n\n";
  std::size_t used = 0;
  std::size_t left_out = 0;
  for (const auto& file : skill.supporting_files) {
    auto rel = relative_text(file, dir);
    if (!rel) continue;
    std::string line = fmt::format("- {} (load_skill(name: \"{}/{}\"))\n", *rel, skill.name, *rel);
    // Once one line did not fit, later ones are left out too, even shorter ones, so the lines
    // shown are an unbroken start of the sorted list and the count below covers the remainder.
    if (left_out > 0 || used + line.size() > kMaxFileListBytes) {
      ++left_out;
      continue;
    }
    used += line.size();
    out += line;
  }
  if (left_out > 0) out += fmt::format("- ... and {} more files\n", left_out);
  if (skill.files_cut) {
    out += fmt::format("- ... the listing stopped after {} entries of the skill's folder; there may be more files\n",
                       hints::kMaxSkillWalkEntries);
  }
  return out;
}

ToolResult text_result(std::string text) {
  ToolResult r;
  r.content.push_back(types::ToolResultContent::make_text(std::move(text)));
  return r;
}

// Everything an open descriptor of a regular file holds, as UTF-8 text.
std::expected<std::string, std::string> read_descriptor(int fd) {
  struct stat st{};
  // The checks look at the open descriptor, not at the path, so the file examined is the one that
  // is read.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  // A FIFO or device could block a pool thread for good.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a character of several bytes may be split between two reads
  // of the buffer.
  if (!platform::utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::string, std::string> read_text(const fs::path& path, int extra_flags) {
  // O_NONBLOCK matters for the open itself: opening a FIFO without a writer would otherwise wait,
  // before read_descriptor could turn it down.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto text = read_descriptor(fd);
  ::close(fd);
  return text;
}

// Reads the file at `canonical` (already verified to lie in the skill's
// directory) through one descriptor, and checks that the descriptor is still
// that file: a component swapped for a link in between is refused.
std::expected<std::string, std::string> read_verified(const fs::path& canonical) {
  // O_NOFOLLOW refuses a link in the last component only; a parent directory swapped for a link is
  // caught by the comparison with the descriptor's own path below.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_error(errno));
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  // readlink writes no terminating zero, so the text is bounded by n. A path cut off at the
  // buffer's size, or one the kernel marks as deleted, differs from `canonical` and is refused as
  // well.
  if (n < 0 || std::string_view(link, static_cast<std::size_t>(n)) != canonical.native()) {
    ::close(fd);
    return std::unexpected(std::string("file changed while it was being opened"));
  }
  auto text = read_descriptor(fd);
  ::close(fd);
  return text;
}

// Blocking jobs are built in plain functions, never inside a coroutine frame.
rt::Task<std::expected<std::expected<std::string, std::string>, rt::JoinError>> read_on_pool(fs::path path) {
  // Two layers of failure: the outer one says the pool job itself did not finish, the inner one
  // that the file could not be read. The job owns its path, so it does not depend on the
  // coroutine's frame.
  return rt::spawn_blocking([path = std::move(path)] { return read_text(path, 0); });
}
rt::Task<std::expected<std::expected<std::string, std::string>, rt::JoinError>> read_verified_on_pool(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)] { return read_verified(path); });
}
rt::Task<std::expected<std::expected<fs::path, std::string>, rt::JoinError>> canonical_on_pool(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)]() -> std::expected<fs::path, std::string> {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return out;
  });
}

// Folds both layers into one, so callers test once and have a single error text to quote.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, rt::JoinError> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// The path below `dir`, component by component; nothing when it is not below.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  // Comparing whole components keeps /s/foo-bar from counting as below /s/foo, which a plain text
  // prefix would allow. The test is purely lexical: links and ".." are not resolved, so a check of
  // where a file really lies needs canonical paths on both sides. A path equal to `dir` gives an
  // empty rest, not nullopt.
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

bool within(const fs::path& path, const fs::path& dir) { return strip_prefix(path, dir).has_value(); }

// This is the form in which files are both shown and asked for. It serves for display and
// comparison; opening a file goes through the recorded path, as the text may differ from the name
// on disk.
std::optional<std::string> relative_text(const fs::path& file, const fs::path& dir) {
  auto rest = strip_prefix(file, dir);
  if (!rest) return std::nullopt;
  std::string text = path_text(*rest);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

fs::path skill_dir(const hints::SkillEntry& skill) {
  return skill.path.has_parent_path() ? skill.path.parent_path() : skill.path;
}

// The pointer leads into `skills` and lives no longer than that vector. The coroutines below take
// the vector by value, which keeps the pointer good across their co_awaits.
const hints::SkillEntry* find_skill(const std::vector<hints::SkillEntry>& skills, std::string_view name) {
  for (const auto& s : skills)
    if (s.name == name) return &s;
  return nullptr;
}

ToolResult not_found(std::string_view name, const std::vector<hints::SkillEntry>& skills) {
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.name);
  return error_result(fmt::format("{}skill {} not found. Available: {}", kPrefix, quoted_form(name), list_form(names)));
}

}  // namespace

types::ToolDef load_skill_def() {
  types::ToolDef def;
  def.name = "load_skill";
  def.description =
      "Load the full content of a skill by name. Call this before using a skill \u2014 the system prompt lists skill "
      "names and descriptions only; the full instructions are loaded on demand. To load a supporting file within a "
      "skill, use the form \"skill-name/relative/path\" (e.g. \"my-skill/references/foo.md\").";
  json name = {{"type", "string"},
               {"description",
                "The skill name as listed in the Available Skills section, or \"skill-name/relative/path\" to load a "
                "supporting file."}};
  // In this initializer form a list of name and value pairs becomes an object, while {"name"}
  // alone becomes an array of one string, as "required" needs.
  def.input_schema = {{"type", "object"}, {"properties", {{"name", std::move(name)}}}, {"required", {"name"}}};
  return def;
}

ToolResult error_result(std::string text) {
  ToolResult r = text_result(std::move(text));
  r.is_error = true;
  return r;
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Walks by character, not by byte: the bytes 0x80 to 0x9f also occur inside longer UTF-8
    // characters and would be mistaken for the control characters U+0080 to U+009F. next_char
    // moves `pos` on.
    char32_t c = platform::utf8::next_char(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          platform::utf8::append_char(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  std::size_t i = 0;
  for (; i < items.size() && i < kMaxListedItems; ++i) {
    std::string item = quoted_form(items[i]);
    // The 2 stands for the separator. A first item too long for the limit leaves the brackets
    // empty, and the count after them still tells how many there are.
    if (out.size() + item.size() + 2 > kMaxListedBytes) break;
    if (i > 0) out += ", ";
    out += item;
  }
  out += "]";
  // `i` is the index of the first item not shown: of 60 short items 50 are listed and " and 10
  // more" follows.
  if (i < items.size()) out += fmt::format(" and {} more", items.size() - i);
  return out;
}

// Expects the dashes at the very first byte and LF line ends; a text without an opening or a
// closing mark comes back whole.
std::string strip_front_matter(std::string_view text) {
  if (text.size() <= 3 || !text.starts_with("---\n")) return std::string(text);
  std::string_view rest = text.substr(4);
  auto end = rest.find("\n---");
  if (end == std::string_view::npos) return std::string(text);
  // For "---\nname: a\n---\nGo" the rest is "name: a\n---\nGo", the mark is found at 7, and the
  // body from 11 is "\nGo"; dropping that one newline leaves "Go".
  std::string_view body = rest.substr(end + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return std::string(body);
}

namespace {

rt::Task<ToolResult> dispatch(json arguments, std::vector<hints::SkillEntry> skills) {
  auto name = arguments.is_object() ? arguments.find("name") : arguments.end();
  // The object test is repeated first because `name` means something only for an object; the short
  // circuit keeps it from being dereferenced otherwise.
  if (!arguments.is_object() || name == arguments.end() || !name->is_string()) {
    co_return error_result(std::string(kPrefix) + "missing required argument \"name\"");
  }
  std::string given = name->get<std::string>();
  auto slash = given.find('/');
  if (slash == std::string::npos) co_return co_await call_load_skill(std::move(given), std::move(skills));
  // Only the first slash splits: "my-skill/references/foo.md" asks skill "my-skill" for
  // "references/foo.md".
  co_return co_await load_supporting_file(given.substr(0, slash), given.substr(slash + 1), std::move(skills));
}

}  // namespace

// Every answer, success or error, within one bound: an error quotes names it
// was given, which can be as long as the model makes them.
rt::Task<ToolResult> load_skill(json arguments, std::vector<hints::SkillEntry> skills) {
  ToolResult r = co_await dispatch(std::move(arguments), std::move(skills));
  // Answers already cut to this bound pass unchanged; the step matters for errors, which are built
  // without a limit.
  for (auto& part : r.content)
    if (part.is_text()) part.text = fit(std::move(part.text), kMaxSkillTextBytes);
  co_return r;
}

rt::Task<ToolResult> call_load_skill(std::string name, std::vector<hints::SkillEntry> skills) {
  const hints::SkillEntry* skill = find_skill(skills, name);
  if (!skill) co_return not_found(name, skills);
  auto read = flatten(co_await read_on_pool(skill->path));
  if (!read) {
    co_return error_result(
        fmt::format("{}could not read {}: {}", kPrefix, quoted_form(path_text(skill->path)), read.error()));
  }
  // not_blank comes last, because a file made up of front matter alone turns blank only once that
  // is removed.
  std::string body = not_blank(strip_front_matter(platform::utf8::as_written(*read)));
  // The files are listed whole (within their own bound) after instructions
  // cut to the room left, so a long skill still says which files it holds.
  std::string files;
  if (!skill->supporting_files.empty() || skill->files_cut) files = files_section(*skill, skill_dir(*skill));
  // With 2000 bytes of file list the instructions get 30768. The list's lines stop at
  // kMaxFileListBytes and its heading and closing notes are short, so the subtraction stays far
  // above zero.
  co_return text_result(fit(std::move(body), kMaxSkillTextBytes - files.size()) + files);
}

rt::Task<ToolResult> load_supporting_file(std::string skill_name, std::string relative,
                                          std::vector<hints::SkillEntry> skills) {
  // relative_text applies the same change to the recorded files, so "references\foo.md" finds
  // "references/foo.md".
  for (char& c : relative)
    if (c == '\\') c = '/';
  const hints::SkillEntry* skill = find_skill(skills, skill_name);
  if (!skill) co_return not_found(skill_name, skills);
  const std::string quoted_name = quoted_form(skill->name);
  if (!skill->path.has_parent_path()) {
    co_return error_result(fmt::format("{}could not determine skill directory for {}", kPrefix, quoted_name));
  }
  const fs::path dir = skill->path.parent_path();
  std::vector<std::string> available;
  const fs::path* recorded = nullptr;
  for (const auto& file : skill->supporting_files) {
    auto rel = relative_text(file, dir);
    if (!rel) continue;
    // The caller's text is compared, not joined to the directory: what gets opened comes from the
    // recorded list. If two files have the same text form, the first one counts.
    if (!recorded && *rel == relative) recorded = &file;
    available.push_back(std::move(*rel));
  }
  if (!recorded) {
    if (available.empty()) {
      co_return error_result(fmt::format("{}skill {} has no supporting files.", kPrefix, quoted_name));
    }
    co_return error_result(fmt::format("{}file {} not found in skill {}. Available: {}", kPrefix,
                                       quoted_form(relative), quoted_name, list_form(available)));
  }
  std::error_code ec;
  // The folder is resolved too, since it may itself be reached through a link: with skills/foo
  // leading to /opt/foo, a file resolves to /opt/foo/a.md and would not lie below the unresolved
  // name.
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) {
    co_return error_result(fmt::format("{}could not canonicalize skill directory for {}: {}", kPrefix, quoted_name,
                                       os_error(ec.value())));
  }
  auto resolved = flatten(co_await canonical_on_pool(*recorded));
  if (!resolved) {
    co_return error_result(
        fmt::format("{}could not resolve {}/{}: {}", kPrefix, quoted_name, relative, resolved.error()));
  }
  // Recorded files may be links, as the listing follows them; one that leads out of the folder is
  // listed but refused here.
  if (!within(*resolved, canonical_dir)) {
    co_return error_result(fmt::format("{}refusing to load {}/{}: resolves outside the skill directory", kPrefix,
                                       quoted_name, relative));
  }
  // Reads the resolved path that was just checked, not the recorded one, whose links would be
  // followed anew.
  auto read = flatten(co_await read_verified_on_pool(*resolved));
  if (!read) {
    co_return error_result(fmt::format("{}could not read {}/{}: {}", kPrefix, quoted_name, relative, read.error()));
  }
  // The cut applies to heading, file and closing line together, so a file too long for the bound
  // loses the closing line and ends in the cut mark.
  co_return text_result(
      fit(fmt::format("# Loaded: {}/{}\n\n{}\n\n---\nFile loaded into context.", skill->name, relative, *read),
          kMaxSkillTextBytes));
}

}  // namespace tw_agent::builtin
