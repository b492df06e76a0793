#include "tw_dev_mcp/tools/read_file.hpp"

#include "platform/json/jsonrpc.hpp"
#include "platform/scrub.hpp"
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

// The decimal digits of `n`.
std::size_t decimal_digits(std::size_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// How many bytes from the start of `line` take at most `room` bytes as the
// characters of a JSON string, ending at a character boundary.
std::size_t fitting_prefix(std::string_view line, std::size_t room) {
  std::size_t used = 0, i = 0;
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    std::size_t cost = 1;
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      cost = 2;
    } else if (c < 0x20) {
      cost = 6;  // \u00XX
    }
    if (used + cost > room) break;
    used += cost;
  }
  while (i > 0 && i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

Window::Window(std::string shown, std::string text, std::optional<std::size_t> offset_opt,
               std::optional<std::size_t> limit_opt, std::size_t budget)
    : text_(std::move(text)) {
  // The lines are those of split_lines, found with memchr: a whole 10 MiB
  // file needs no table of its 100,000 lines. One pass counts them, finds
  // where the range starts and ends, and what its rows take as JSON.
  const std::size_t offset = offset_opt.value_or(0);
  const std::size_t limit = limit_opt.value_or(kDefaultLimit);
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  // The rows get the budget less the header and the last line at their
  // longest: the path, words and numbers of up to 20 digits.
  const std::size_t frame = platform::jsonrpc::escaped_size(shown) + 512;
  const std::size_t room = budget > frame ? budget - frame : 0;
  const char* from = end;
  const char* to = end;
  std::size_t total = 0;
  std::size_t count = 0;                // the rows
  std::size_t rows = 0, rows_json = 0;  // their bytes as text and as JSON
  std::size_t cut_from = 0;             // the bytes of the line cut
  bool open = limit > 0;                // the range takes the next line
  bool over_budget = false;             // a line was left out for the budget
  for (const char* p = begin; p != end; ++total) {
    const char* after = after_line(p, end);
    if (open && total >= offset) {
      if (total == offset) from = p;
      const std::string_view line = line_at(p, after);
      const std::size_t lead = decimal_digits(total + 1) + 1;  // the number and ':'
      const std::size_t cost = lead + platform::jsonrpc::escaped_size(line) + 2;
      if (rows_json + cost <= room) {
        rows_json += cost;
        rows += lead + line.size() + 1;
        open = ++count < limit;
        if (!open) to = after;
      } else if (count == 0) {
        // The first line alone is too large: its start.
        const std::size_t keep = fitting_prefix(line, room > lead + 2 ? room - lead - 2 : 0);
        cut_ = keep;
        cut_from = line.size();
        rows_json += lead + platform::jsonrpc::escaped_size(line.substr(0, keep)) + 2;
        rows += lead + keep + 1;
        count = 1;
        open = false;
        over_budget = true;
        to = after;
      } else {
        open = false;
        over_budget = true;
        to = p;
      }
    }
    p = after;
  }
  if (total == 0) {
    head_ = fmt::format("{} is empty (0 lines)", shown);
    size_ = head_.size();
    json_size_ = platform::jsonrpc::escaped_size(head_);
    return;
  }
  if (count == 0) {
    head_ = fmt::format("{} (no lines in range, file has {} lines)", shown, total);
    size_ = head_.size();
    json_size_ = platform::jsonrpc::escaped_size(head_);
    return;
  }
  first_ = offset + 1;
  const std::size_t last = offset + count;
  head_ = fmt::format("{} (lines {}-{} of {})\n", shown, first_, last, total);
  if (cut_) {
    foot_ = fmt::format("[showing lines {}-{} of {}; line {} cut after {} of {} bytes (answer limit {} bytes)", first_,
                        last, total, last, *cut_, cut_from, budget);
    if (last < total) foot_ += fmt::format("; use offset={} to continue", last);
    foot_ += "]\n";
  } else if (last < total && over_budget) {
    foot_ = fmt::format("[showing lines {}-{} of {} (answer limit {} bytes); use offset={} to continue]\n", first_,
                        last, total, budget, last);
  } else if (last < total) {
    foot_ = fmt::format("[showing lines {}-{} of {}; use offset={} to continue]\n", first_, last, total, last);
  }
  from_ = static_cast<std::size_t>(from - begin);
  to_ = static_cast<std::size_t>(to - begin);
  size_ = head_.size() + rows + foot_.size();
  json_size_ = platform::jsonrpc::escaped_size(head_) + rows_json + platform::jsonrpc::escaped_size(foot_);
}

template <class Row>
void Window::each_row(Row&& row) const {
  const char* const to = text_.data() + to_;
  std::size_t number = first_;
  for (const char* p = text_.data() + from_; p != to; ++number) {
    const char* after = after_line(p, to);
    const std::string_view line = line_at(p, after);
    // A line cut is the range's only one.
    row(number, cut_ ? line.substr(0, *cut_) : line);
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
