#pragma once
// A peer's output as an in-memory byte source: chunks come from an rt
// channel and are handed out as asked; the input ends once every sender is
// gone. Lets ACP and JSON-RPC readers run against a scripted peer on a
// manual clock, without pipes.
#include "platform/json/jsonrpc_io.hpp"
#include "platform/rt/rt.hpp"

#include <algorithm>
#include <string>

namespace tw_test {

class ChannelSource final : public platform::jsonrpc::ByteSource {
 public:
  explicit ChannelSource(platform::rt::Receiver<std::string> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    while (pending_.empty()) {
      auto chunk = co_await rx_.recv();
      if (!chunk) co_return std::size_t{0};
      pending_ = std::move(*chunk);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.data(), n, buffer.data());
    pending_.erase(0, n);
    co_return n;
  }

 private:
  platform::rt::Receiver<std::string> rx_;
  std::string pending_;
};

}  // namespace tw_test
