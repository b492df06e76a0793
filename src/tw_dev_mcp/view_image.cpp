/*
 * Answers each call with one fixed error result, whatever its parameters.
 */
#include "tw_dev_mcp/view_image.hpp"

namespace tw_dev_mcp::view_image {

ToolResult run(const ViewImageParams&) { return ToolResult{"view_image is not available in this build", true}; }

}  // namespace tw_dev_mcp::view_image
