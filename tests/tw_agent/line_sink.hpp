#pragma once
// A writer sink for the server-side tests: collects every written line and
// can be told to fail its writes.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/jsonrpc_io.hpp"

namespace tw_agent_test {

class LineSink : public platform::jsonrpc::ByteSink {
 public:
  boost::asio::awaitable<std::error_code> write_all(std::string_view data) override {
    if (fail) co_return std::make_error_code(std::errc::broken_pipe);
    lines.emplace_back(data.substr(0, data.size() - 1));
    co_return std::error_code{};
  }
  std::vector<std::string> lines;
  bool fail = false;
};

}  // namespace tw_agent_test
