// The view_image tool's parameters. The loader itself is not part of this
// build yet: a call reports that as a tool error.
#pragma once

#include "tw_dev_mcp/common.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tw_dev_mcp::view_image {

struct ViewImageParams {
  std::string source;
  std::optional<std::uint32_t> max_dim;
  std::optional<std::string> workdir;
};

ToolResult run(const ViewImageParams& params);

}  // namespace tw_dev_mcp::view_image
