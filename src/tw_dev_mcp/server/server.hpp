// DevMcp: the MCP tool server object: server information, the tool table
// (descriptions and input schemas), argument decoding and the handlers.
// Includes nlohmann/json.hpp: for the server and its tests only.
#pragma once

#include "platform/json/json_decode.hpp"
#include "platform/rt/rt.hpp"
#include "tw_dev_mcp/workspace/common.hpp"
#include "tw_dev_mcp/tools/read_file.hpp"
#include "tw_dev_mcp/tools/shell.hpp"
#include "tw_dev_mcp/tools/str_replace.hpp"
#include "tw_dev_mcp/tools/todo.hpp"
#include "tw_dev_mcp/tools/view_image.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw_dev_mcp {

inline constexpr std::string_view kServerName = "tw-dev-mcp";
inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kLatestProtocolVersion = "2025-06-18";
// The protocol versions this server speaks, oldest first.
const std::vector<std::string_view>& supported_protocol_versions();

// One decoded tool call.
struct StopCall {};
struct PostCompactCall {};
using ToolCall = std::variant<shell::ShellParams, read_file::ReadFileParams, view_image::ViewImageParams,
                              str_replace::StrReplaceParams, todo::TodoParams, StopCall, PostCompactCall>;

// The id of a request whose text the reader refused (too deep, too many
// values): the top-level members are skimmed without building values, and a
// scalar "id" beside a string "method" is the id to answer. Null otherwise.
nlohmann::json refused_request_id(std::string_view line);

// The tool result JSON ({"content":[{"type":"text","text":...}],"isError":...}).
nlohmann::json tool_result_json(ToolResult r);

// Bytes of text beyond which an answer is built and serialised off the io
// thread.
inline constexpr std::size_t kLargeAnswerBytes = 64 * 1024;

// A tool call's answer as the server writes it: the result JSON, or for a
// large window of a file, the result with an empty text and the window, which
// goes into the answer's bytes as they are serialised (escaped as it is
// copied there, never held as a text of its own in between).
struct CallAnswer {
  nlohmann::json result;
  std::shared_ptr<const read_file::Window> window;
};

class DevMcp {
 public:
  explicit DevMcp(std::shared_ptr<shell::SharedState> state);

  // The initialize answer; echoes `requested` when supported, else the latest.
  nlohmann::json get_info(std::optional<std::string_view> requested) const;
  // {"tools":[...]} sorted by name.
  nlohmann::json list_tools() const;
  std::optional<nlohmann::json> get_tool(std::string_view name) const;

  // Finds the tool and decodes its arguments (null/absent = {}). `document`
  // is the parsed message the node belongs to (duplicate keys are seen).
  std::expected<ToolCall, ToolError> decode_call(std::string_view name, const platform::json::Node* arguments,
                                                 const platform::json::Document* document) const;
  // Runs a decoded call; the result JSON or a JSON-RPC error.
  platform::rt::Task<std::expected<nlohmann::json, ToolError>> call(ToolCall call,
                                                                    std::shared_ptr<shell::CancelToken> cancel);
  // The same as the server writes it (see CallAnswer).
  platform::rt::Task<std::expected<CallAnswer, ToolError>> answer(ToolCall call,
                                                                  std::shared_ptr<shell::CancelToken> cancel);

  const std::shared_ptr<shell::SharedState>& state() const { return state_; }
  todo::TodoState& todo() { return *todo_; }

  // Tests: runs in str_replace's blocking job right before it asks whether
  // it may still write (a job held there stands for a long search).
  void set_before_write(std::function<void()> hook) { before_write_ = std::move(hook); }
  // Tests: runs in the blocking job of each file access of read_file and
  // str_replace (an edit's turn, then its edit) with the path as the call
  // gave it (a job held there stands for a file system that does not answer).
  void set_before_file_access(std::function<void(const std::string& path)> hook) {
    before_file_access_ = std::move(hook);
  }
  // Tests: runs in view_image's decoding job before it decodes (a job held
  // there stands for a long decode, which ends once its stop is requested).
  void set_before_decode(view_image::DecodeHook hook) { before_decode_ = std::move(hook); }

 private:
  platform::rt::Task<std::expected<CallAnswer, ToolError>> read_file_call(read_file::ReadFileParams params,
                                                                         std::shared_ptr<shell::CancelToken> cancel);
  platform::rt::Task<std::expected<ToolResult, ToolError>> str_replace_call(str_replace::StrReplaceParams params,
                                                                           std::shared_ptr<shell::CancelToken> cancel);

  // Whose turn it is to edit each file (str_replace), keyed by the file's
  // device and inode.
  struct FileTurns;

  std::function<void(const std::string&)> before_file_access_;
  std::function<void()> before_write_;
  view_image::DecodeHook before_decode_;
  std::shared_ptr<FileTurns> turns_;
  platform::rt::Semaphore decodes_{view_image::kDecodesAtOnce};
  std::shared_ptr<shell::SharedState> state_;
  std::shared_ptr<todo::TodoState> todo_;
  std::vector<nlohmann::json> tools_;  // registration order
};

}  // namespace tw_dev_mcp
