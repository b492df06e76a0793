/*
 * Parks the fixture's calling thread in sigwait, which relies on both signals having been blocked
 * beforehand; left unblocked, their default action would end the process.
 */
#include "support/fixture_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

namespace tw_test {

namespace {
sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}
}  // namespace

void block_stop_signals() {
  const sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void serve_until_stopped(std::uint16_t port, bool exit_on_stdin_eof) {
  std::cout << port << std::endl;
  if (exit_on_stdin_eof) {
    // End of input or a read error becomes the SIGTERM that sigwait below collects.
    std::thread([] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  const sigset_t stop = stop_signals();
  int sig = 0;
  sigwait(&stop, &sig);
}

}  // namespace tw_test
