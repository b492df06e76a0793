// Result types shared by the tools: a JSON-RPC error (code and message, no
// data) or a tool result with one text content item (and, for images, an
// image item after it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tw_dev_mcp {

inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

struct ToolError {
  std::int32_t code = kInvalidParams;
  std::string message;
};

struct ImageContent {
  std::string data;  // standard base64 with padding
  std::string mime_type;
};

struct ToolResult {
  std::string text;
  bool is_error = false;
  std::optional<ImageContent> image;
};

}  // namespace tw_dev_mcp
