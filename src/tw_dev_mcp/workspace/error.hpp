// The error handed back to the program entry (printed after "Error: ").
#pragma once

#include <string>
#include <system_error>

namespace tw_dev_mcp {

struct IoError {
  std::string context;    // what was being done
  std::error_code code;   // the system error, if any
  std::string detail;     // extra text when there is no system error
  // The debug rendering printed by the entry, e.g.
  // IoError { context: "create the shim directory", code: 13, message: "Permission denied" }
  std::string debug() const;
};

}  // namespace tw_dev_mcp
