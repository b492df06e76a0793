#pragma once
// The image header reader lives in platform (the agent weighs pictures by
// it too); view_image knows it by its old name.
#include "platform/image_header.hpp"

namespace tw_dev_mcp::view_image {
namespace header = platform::image_header;
}  // namespace tw_dev_mcp::view_image
