// A bounded end for programs whose io_context waits for blocking work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform::rt {

// How long the work still on a program's io_context may take once its main
// task has ended. Blocking-pool jobs are short CPU or file work, so a job
// still running after this is stuck (a system call that never returns).
inline constexpr std::chrono::milliseconds kExitGrace{2000};

// A program's io_context runs until no work is left, and every blocking job
// keeps work on it until its result is back; the thread that serves an
// unpollable stdin is joined when the stream closes. A job stuck in a system
// call would therefore keep the program from ending. The watch bounds that
// wait: once the main task has ended, the remaining work gets `grace`; then
// the process ends with the main task's status, its output flushed, without
// the destructors that would wait for the stuck job.
class ExitWatch {
 public:
  explicit ExitWatch(std::chrono::milliseconds grace = kExitGrace);
  // The run ended in time: the watch stops (also when it never started).
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // The main task has ended (its result is stored). `status` is called only
  // when the watch ends the process, on the watch's own thread: it prints
  // what the program prints at its end and gives the exit status. Later
  // calls are ignored.
  void main_done(std::function<int()> status);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Flushes the standard streams and ends the process with `status` at once:
// no destructors, no exit handlers.
[[noreturn]] void end_process_now(int status);

}  // namespace platform::rt
