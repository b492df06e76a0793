// The read_file tool: a window of a text file as numbered lines.
#pragma once

#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::read_file {

struct ReadFileParams {
  std::string path;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> limit;
  std::optional<std::string> workdir;
};

inline constexpr std::size_t kDefaultLimit = 2000;
// The most bytes a window's text takes inside an answer, as the characters
// of a JSON string (escapes counted): an MCP client takes messages of up to
// 10 MiB, and a whole answer stays well under that.
inline constexpr std::size_t kAnswerBudget = 4 * 1024 * 1024;

// Lines split at "\n" with a "\r" before it dropped; a final "\n" starts no
// extra line.
std::vector<std::string_view> split_lines(std::string_view text);

// The window of a file the tool shows: a header line, then each line of the
// range as its number, ":" and the line, then a line telling where to go on
// when lines follow (only the header for an empty file or range). The range
// ends early where the next line would take its JSON form past `budget`
// bytes; a first line that alone would is shown cut at a character
// boundary. The last line then tells which lines were shown, the cut and
// where to go on. It keeps the file's text and where the range lies in it,
// so that the text is written out once, where it is needed: as a text, or
// straight into an answer as JSON.
class Window {
 public:
  // `shown` is the path as the caller wrote it.
  Window(std::string shown, std::string text, std::optional<std::size_t> offset, std::optional<std::size_t> limit,
         std::size_t budget = kAnswerBudget);

  // Its bytes, as text() gives them.
  std::size_t size() const { return size_; }
  std::string text() const;
  // Appends the text as the characters of a JSON string (its escapes,
  // without the quotes): what serialising text() writes between them.
  void append_json(std::string& out) const;
  // The bytes append_json appends: at most the budget given.
  std::size_t json_size() const { return json_size_; }
  // Whether the text holds a run of a registered secret, which the answer
  // must mask (platform::scrub).
  bool holds_secret() const;

 private:
  // Calls `row(number, line)` for each line of the range.
  template <class Row>
  void each_row(Row&& row) const;

  std::string text_;
  std::string head_;  // the header, with its line feed when rows follow
  std::string foot_;  // the line telling where to go on, if any
  std::size_t from_ = 0, to_ = 0;  // the range's bytes in text_
  std::size_t first_ = 0;          // the number of its first line
  // The bytes shown of the range's only line when it is cut.
  std::optional<std::size_t> cut_;
  std::size_t size_ = 0, json_size_ = 0;
};

// The window a call asks for, read from its file (relative paths taken from `base`).
std::expected<Window, ToolError> open_in(const std::filesystem::path& base, const ReadFileParams& params);

std::expected<std::string, ToolError> run(const shell::SharedState& state, const ReadFileParams& params);
// The same with an explicit base directory for relative paths (no shared state: runs on any thread).
std::expected<std::string, ToolError> run_in(const std::filesystem::path& base, const ReadFileParams& params);

}  // namespace tw_dev_mcp::read_file
