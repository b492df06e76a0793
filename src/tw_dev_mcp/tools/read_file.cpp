#include "tw_dev_mcp/tools/read_file.hpp"

#include "platform/json/jsonrpc.hpp"
#include "platform/scrub.hpp"
#include "tw_dev_mcp/workspace/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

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

// The line starting at `p` and ending before `after`, without its line feed
// and a carriage return before it.
std::string_view line_at(const char* p, const char* after) {
  std::string_view line(p, static_cast<std::size_t>(after - p));
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// The decimal digits of all the numbers from `first` to `last`.
std::size_t digits_from_to(std::size_t first, std::size_t last) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  // The numbers of `width` digits are those from `low` to `high`.
  for (std::size_t low = 1, width = 1; low <= last; low *= 10, ++width) {
    const bool widest = low > kMax / 10;
    const std::size_t high = widest ? kMax : low * 10 - 1;
    const std::size_t a = std::max(first, low), b = std::min(last, high);
    if (a <= b) n += (b - a + 1) * width;
    if (widest) break;
  }
  return n;
}

}  // namespace

Window::Window(std::string shown, std::string text, std::optional<std::size_t> offset_opt,
               std::optional<std::size_t> limit_opt)
    : text_(std::move(text)) {
  // The lines are those of split_lines, found with memchr: a whole 10 MiB
  // file needs no table of its 100,000 lines. One pass counts them and
  // finds where the range starts and ends.
  const std::size_t offset = offset_opt.value_or(0);
  const std::size_t limit = limit_opt.value_or(kDefaultLimit);
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* from = end;
  const char* to = end;
  std::size_t total = 0;
  std::size_t dropped = 0;  // the range's line feeds and the carriage returns before them
  for (const char* p = begin; p != end; ++total) {
    const bool in_range = total >= offset && total - offset < limit;
    if (total == offset) from = p;
    if (total >= offset && total - offset == limit) to = p;
    const char* after = after_line(p, end);
    if (in_range) dropped += static_cast<std::size_t>(after - p) - line_at(p, after).size();
    p = after;
  }
  if (total == 0) {
    head_ = fmt::format("{} is empty (0 lines)", shown);
    size_ = head_.size();
    return;
  }
  const std::size_t start = std::min(offset, total);
  const std::size_t count = std::min(limit, total - start);
  if (count == 0) {
    head_ = fmt::format("{} (no lines in range, file has {} lines)", shown, total);
    size_ = head_.size();
    return;
  }
  first_ = offset + 1;
  rows_ = count;
  const std::size_t last = offset + count;
  head_ = fmt::format("{} (lines {}-{} of {})\n", shown, first_, last, total);
  if (last < total) {
    foot_ = fmt::format("[showing lines {}-{} of {}; use offset={} to continue]\n", first_, last, total, last);
  }
  from_ = static_cast<std::size_t>(from - begin);
  to_ = static_cast<std::size_t>(to - begin);
  // Each line: its number, a colon, its text and a line feed.
  size_ = head_.size() + digits_from_to(first_, last) + 2 * count + (to_ - from_ - dropped) + foot_.size();
}

template <class Row>
void Window::each_row(Row&& row) const {
  const char* const to = text_.data() + to_;
  std::size_t number = first_;
  for (const char* p = text_.data() + from_; p != to; ++number) {
    const char* after = after_line(p, to);
    row(number, line_at(p, after));
    p = after;
  }
}

std::string Window::text() const {
  std::string out;
  out.reserve(size_);
  out += head_;
  char number[24];
  each_row([&](std::size_t n, std::string_view line) {
    out.append(number, std::to_chars(number, number + sizeof number, n).ptr);
    out += ':';
    out += line;
    out += '\n';
  });
  out += foot_;
  return out;
}

std::size_t Window::json_size_guess() const {
  // Line numbers and colons need no escape, a line feed takes two bytes, and
  // the lines' text is mostly one byte for one (an indenting tab takes two).
  return size_ + rows_ + size_ / 8;
}

void Window::append_json(std::string& out) const {
  platform::jsonrpc::append_escaped(out, head_);
  char number[24];
  each_row([&](std::size_t n, std::string_view line) {
    out.append(number, std::to_chars(number, number + sizeof number, n).ptr);
    out += ':';
    platform::jsonrpc::append_escaped(out, line);
    out += "\\n";
  });
  platform::jsonrpc::append_escaped(out, foot_);
}

bool Window::holds_secret() const {
  if (!platform::scrub::active()) return false;
  // The text in steps of kStep bytes, each step searched with the end of the
  // one before it: a run of a secret is kMinRun bytes or more, so one cut by
  // a step's end has kMinRun bytes in one step or the other.
  constexpr std::size_t kStep = 64 * 1024;
  constexpr std::size_t kKept = platform::scrub::kMinRun - 1;
  std::string step;
  step.reserve(kStep + 64);
  bool found = false;
  auto put = [&](std::string_view part) {
    while (!found && !part.empty()) {
      const std::size_t n = std::min(part.size(), kStep - step.size());
      step.append(part.substr(0, n));
      part.remove_prefix(n);
      if (step.size() < kStep) return;
      found = platform::scrub::contains_secret(step);
      step.erase(0, step.size() - kKept);
    }
  };
  put(head_);
  char number[24];
  each_row([&](std::size_t n, std::string_view line) {
    put(std::string_view(number, std::to_chars(number, number + sizeof number, n).ptr));
    put(":");
    put(line);
    put("\n");
  });
  put(foot_);
  return found || platform::scrub::contains_secret(step);
}

std::expected<Window, ToolError> open_in(const std::filesystem::path& base, const ReadFileParams& params) {
  auto file = paths::read_text_file_in(base, params.path);
  if (!file) return std::unexpected(std::move(file.error()));
  return Window(params.path, std::move(file->text), params.offset, params.limit);
}

std::expected<std::string, ToolError> run(const shell::SharedState& state, const ReadFileParams& params) {
  return run_in(state.base_for(params.workdir), params);
}

std::expected<std::string, ToolError> run_in(const std::filesystem::path& base, const ReadFileParams& params) {
  auto window = open_in(base, params);
  if (!window) return std::unexpected(std::move(window.error()));
  return window->text();
}

}  // namespace tw_dev_mcp::read_file
