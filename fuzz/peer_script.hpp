// A scripted peer for the entry points that drive a whole client: the fuzz
// input is the peer's output, one message per line, handed out one block at
// a time. Each request of the client gets the lines up to and including the
// first one that answers it (what comes before: the peer's own requests and
// notifications), or every line left. A client that waits for its answer
// thus always gets one or the end of the stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_fuzz {

class PeerScript {
 public:
  explicit PeerScript(std::string_view input) {
    while (!input.empty()) {
      const std::size_t end = input.find('\n');
      lines_.emplace_back(input.substr(0, end));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
  }

  bool done() const { return next_ >= lines_.size(); }

  // The next block, newline-terminated lines; `answers` tells whether a
  // line (without its "\n" and a "\r" before it) answers the request.
  std::string block(const std::function<bool(std::string_view)>& answers) {
    std::string out;
    while (next_ < lines_.size()) {
      std::string_view line = lines_[next_++];
      out.append(line).push_back('\n');
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (answers(line)) break;
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

}  // namespace tw_fuzz
