#pragma once
// The shared ending of the fixture programs (tw-fake-relay, tw-fake-llm):
// announce the port, then serve until a stop signal or, when asked, until
// standard input is closed.
#include <cstdint>

namespace tw_test {

// Blocks SIGTERM and SIGINT in every thread started afterwards; call first.
void block_stop_signals();
// Prints `port` as one line on stdout and waits for SIGTERM or SIGINT (or the
// end of stdin with `exit_on_stdin_eof`).
void serve_until_stopped(std::uint16_t port, bool exit_on_stdin_eof);

}  // namespace tw_test
