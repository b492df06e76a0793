#include "tw_dev_mcp/tools/read_file.hpp"

#include "tw_dev_mcp/workspace/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tw_dev_mcp::read_file {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = j + 1;
  }
  return lines;
}

namespace {

// Where the line after the one starting at `p` starts (`end` for the last).
const char* after_line(const char* p, const char* end) {
  const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return nl == nullptr ? end : static_cast<const char*>(nl) + 1;
}

}  // namespace

std::string render_window(std::string_view shown, std::string_view text, std::optional<std::size_t> offset_opt,
                          std::optional<std::size_t> limit_opt) {
  // The lines are those of split_lines, found with memchr as the window is
  // written: a whole 10 MiB file needs no table of its 100,000 lines.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t total = 0;
  for (const char* p = begin; p != end; p = after_line(p, end)) ++total;
  if (total == 0) return fmt::format("{} is empty (0 lines)", shown);
  std::size_t offset = offset_opt.value_or(0);
  std::size_t limit = limit_opt.value_or(kDefaultLimit);
  std::size_t start = std::min(offset, total);
  std::size_t count = std::min(limit, total - start);
  if (count == 0) return fmt::format("{} (no lines in range, file has {} lines)", shown, total);
  std::size_t first = offset + 1;
  std::size_t last = offset + count;
  std::string out = fmt::format("{} (lines {}-{} of {})\n", shown, first, last, total);
  const char* from = begin;
  for (std::size_t k = 0; k < start; ++k) from = after_line(from, end);
  const char* to = from;
  for (std::size_t k = 0; k < count; ++k) to = after_line(to, end);
  // One allocation for the whole window: its text, and a number, a colon
  // and a line feed per line.
  out.reserve(out.size() + static_cast<std::size_t>(to - from) + count * (std::to_string(last).size() + 2) + 128);
  char number[24];
  std::size_t index = start;
  for (const char* p = from; p != to;) {
    const char* after = after_line(p, to);
    std::string_view line(p, static_cast<std::size_t>(after - p));
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const auto digits = std::to_chars(number, number + sizeof number, ++index).ptr;
    out.append(number, digits);
    out += ':';
    out += line;
    out += '\n';
    p = after;
  }
  if (last < total) {
    out += fmt::format("[showing lines {}-{} of {}; use offset={} to continue]\n", first, last, total, last);
  }
  return out;
}

std::expected<std::string, ToolError> run(const shell::SharedState& state, const ReadFileParams& params) {
  return run_in(state.base_for(params.workdir), params);
}

std::expected<std::string, ToolError> run_in(const std::filesystem::path& base, const ReadFileParams& params) {
  auto file = paths::read_text_file_in(base, params.path);
  if (!file) return std::unexpected(std::move(file.error()));
  return render_window(params.path, file->text, params.offset, params.limit);
}

}  // namespace tw_dev_mcp::read_file
