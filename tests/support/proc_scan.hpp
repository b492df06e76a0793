#pragma once
// Reading /proc in tests that look for processes (a command's sleep, a
// server's children). Any process on the machine may end while the scan
// runs: what vanishes reads as gone, never as an error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace tw_test {

// The text of /proc/<pid>/<name>, or "" once that process is gone. Any
// process may end between the scan that found it and this read: the open
// then fails, or the read does (ESRCH); both mean "gone", never an error.
inline std::string proc_text(long pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

// The pids listed in /proc now. Processes come and go while it is read;
// one that is gone by the time a caller reads it reads as "" (proc_text).
inline std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(std::string(name))));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace tw_test
