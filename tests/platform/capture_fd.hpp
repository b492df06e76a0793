#pragma once
// Captures what a piece of code writes to one of the process's file
// descriptors (stderr for the log), by pointing the descriptor at a private
// temporary file for the length of the call.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace platform_test {

// Runs `body` with file descriptor `fd` redirected to a file; returns what
// was written there.
template <typename F>
std::string capture_fd(int fd, F body) {
  char path[] = "/tmp/platform-capture-XXXXXX";
  const int tmp = ::mkstemp(path);
  EXPECT_GE(tmp, 0);
  std::fflush(nullptr);
  const int saved = ::dup(fd);
  ::dup2(tmp, fd);
  body();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  ::close(tmp);
  std::ifstream in(path);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path);
  return out;
}

}  // namespace platform_test
