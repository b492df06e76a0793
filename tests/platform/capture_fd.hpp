#pragma once
// Captures what a piece of code writes to one of the process's file
// descriptors (stderr for the log), by pointing the descriptor at a private
// temporary file for the length of the call.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/rt/line_outlet.hpp"

namespace platform_test {

// Runs `body` with file descriptor `fd` redirected to a file; returns what
// was written there (the log's lines, written by its outlet, included).
template <typename F>
std::string capture_fd(int fd, F body) {
  char path[] = "/tmp/platform-capture-XXXXXX";
  const int tmp = ::mkstemp(path);
  EXPECT_GE(tmp, 0);
  std::fflush(nullptr);
  platform::rt::flush_line_outlets(std::chrono::seconds(60));
  const int saved = ::dup(fd);
  ::dup2(tmp, fd);
  body();
  std::fflush(nullptr);
  platform::rt::flush_line_outlets(std::chrono::seconds(60));
  ::dup2(saved, fd);
  ::close(saved);
  ::close(tmp);
  std::ifstream in(path);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path);
  return out;
}

}  // namespace platform_test
