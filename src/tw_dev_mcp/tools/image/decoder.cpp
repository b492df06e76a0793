#include "tw_dev_mcp/tools/image/decoder.hpp"

#include "platform/fs.hpp"
#include "platform/rt/process.hpp"
#include "tw_dev_mcp/tools/image/wire.hpp"
#include "tw_dev_mcp/tools/view_image.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tw_dev_mcp::view_image::decoder {

namespace {

namespace process = platform::process;

// The decoder keeps the tool's limits.
static_assert(wire::kPixelLimit == kPixelLimit && wire::kMemoryBudget == kDecoderMemoryLimit &&
              wire::kOutputLimit == kOutputLimit && wire::kSourceLimit == kSourceLimit);

constexpr const char* kProgramName = "tw-dev-mcp-decode";
constexpr std::string_view kFolderPrefix = "tw-dev-mcp-decode-";
constexpr std::string_view kLockName = ".lock";

std::mutex program_mutex;
std::optional<Program> program_override;

std::expected<Program, std::string> program() {
  {
    std::lock_guard lock(program_mutex);
    if (program_override) return *program_override;
  }
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot locate the image decoder: " + ec.message());
  for (const auto& candidate :
       {exe.parent_path() / kProgramName, exe.parent_path().parent_path() / "lib" / "tarnwick" / kProgramName}) {
    if (::access(candidate.c_str(), X_OK) == 0) return Program{candidate.string(), {}, true};
  }
  return std::unexpected(std::string("cannot find the image decoder ") + kProgramName + " next to " + exe.string());
}

std::expected<platform::fs::LockedTempDir, std::string> make_folder() {
  auto folder = platform::fs::create_locked_temp_dir(kFolderPrefix, kLockName);
  if (!folder) {
    return std::unexpected("cannot create the image decoder's folder under " + platform::fs::describe_temp_parent() +
                           ": " + folder.error().message());
  }
  return std::move(*folder);
}

// The decoder program started as a process of ours, in `folder`, with
// `extra` after the server's pid.
std::expected<process::Child, std::string> spawn(const Program& prog, const std::filesystem::path& folder,
                                                 std::optional<std::string> extra, process::Stdio in,
                                                 process::Stdio out) {
  process::Command cmd;
  cmd.program = prog.path;
  cmd.args = prog.args;
  cmd.args.push_back(std::to_string(::getpid()));
  if (extra) cmd.args.push_back(std::move(*extra));
  // Nothing of the server's environment (its keys included) reaches a
  // process that parses hostile files: only where its temporary files go,
  // and where its libraries are when the system is told so.
  cmd.env_mode = process::EnvMode::Clear;
  cmd.env.emplace_back("TMPDIR", folder.string());
  // libvips looks for its loadable modules (ImageMagick, poppler, HEIF, ...)
  // under VIPSHOME: a folder without them keeps them out, with the time
  // they take to load and the formats they would open. The four formats
  // view_image reads are built into libvips.
  cmd.env.emplace_back("VIPSHOME", folder.string());
  if (const char* libs = std::getenv("LD_LIBRARY_PATH")) cmd.env.emplace_back("LD_LIBRARY_PATH", libs);
  cmd.cwd = folder.string();
  cmd.stdin_mode = in;
  cmd.stdout_mode = out;
  cmd.stderr_mode = process::Stdio::Null;
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected("cannot start the image decoder: " + child.error().message());
  return std::move(*child);
}

// How long the launcher may take to answer: it only forks and reaps
// decoders already killed, so only a launcher that stopped takes longer.
constexpr int kLauncherAnswerSeconds = 10;

// The launcher: the decoder program started once, with libvips started,
// making each decoder as a copy of itself (see decoder_main.cpp). One at a
// time speaks to it.
struct Launcher {
  platform::fs::LockedTempDir folder;
  process::Child child;
  process::Fd socket;
};
std::mutex launcher_mutex;
std::optional<Launcher> launcher;

void end_launcher(std::optional<Launcher>& l) {
  if (!l) return;
  l->socket.reset();  // it ends by itself when it reads the end
  (void)l->child.kill_group();
  (void)l->child.wait_blocking();
  l.reset();
}

// One request and its answer; nothing when the launcher is gone or stuck
// (it is then ended, and the next request starts another).
std::optional<std::int64_t> ask(const std::string& packet, const int* fds, std::size_t nfds) {
  if (!launcher) return std::nullopt;
  iovec iov{const_cast<char*>(packet.data()), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (nfds > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
  }
  const int sock = launcher->socket.get();
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  std::int64_t answer = 0;
  if (n == static_cast<ssize_t>(packet.size())) {
    do {
      n = ::recv(sock, &answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof answer)) return answer;
  }
  end_launcher(launcher);
  return std::nullopt;
}

std::expected<void, std::string> ensure_launcher(const Program& prog) {
  if (launcher && launcher->child.try_wait().value_or(std::nullopt)) end_launcher(launcher);
  if (launcher) return {};
  auto folder = make_folder();
  if (!folder) return std::unexpected(folder.error());
  auto child = spawn(prog, folder->dir.path(), "launcher", process::Stdio::Socket, process::Stdio::Null);
  if (!child) return std::unexpected(child.error());
  process::Fd socket = child->take_stdin();
  const timeval limit{kLauncherAnswerSeconds, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  launcher.emplace(Launcher{std::move(*folder), std::move(*child), std::move(socket)});
  return {};
}

// Its raw wait status; nothing when the launcher is gone (and the decoder
// with it).
std::optional<process::ExitStatus> reap_forked(pid_t pid) {
  std::string packet(1, static_cast<char>(wire::Launch::kReap));
  const std::int32_t id = pid;
  packet.append(reinterpret_cast<const char*>(&id), sizeof id);
  std::lock_guard lock(launcher_mutex);
  auto answer = ask(packet, nullptr, 0);
  if (!answer || *answer < 0) return std::nullopt;
  return process::ExitStatus(static_cast<int>(*answer));
}

// A decoder process and its temporary folder, removed once the process is
// gone. Made by the launcher (`pid`), or, for a stand-in program, started
// as a process of ours (`child`).
class Decoder {
 public:
  Decoder(platform::fs::LockedTempDir folder, process::Child child)
      : folder_(std::move(folder)), pid_(child.pid()), child_(std::move(child)) {
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  Decoder(platform::fs::LockedTempDir folder, pid_t pid, process::Fd in, process::Fd out)
      : folder_(std::move(folder)), pid_(pid), in_(std::move(in)), out_(std::move(out)) {}
  Decoder(Decoder&& o) noexcept
      : folder_(std::move(o.folder_)),
        pid_(std::exchange(o.pid_, 0)),
        child_(std::move(o.child_)),
        in_(std::move(o.in_)),
        out_(std::move(o.out_)) {
    o.child_.reset();
  }
  Decoder& operator=(Decoder&&) = delete;
  ~Decoder() {
    if (pid_ > 0) (void)end();
  }

  pid_t pid() const { return pid_; }
  process::Fd take_stdin() { return std::move(in_); }
  process::Fd take_stdout() { return std::move(out_); }

  // Still there to take a request: its stdout is open at its end, and the
  // launcher that made it (whose end is its own) still runs.
  bool alive() {
    if (child_) {
      auto status = child_->try_wait();
      return status && !*status;
    }
    pollfd p{out_.get(), POLLIN, 0};
    if (!out_.valid() || ::poll(&p, 1, 0) != 0) return false;
    std::lock_guard lock(launcher_mutex);
    if (launcher && !launcher->child.try_wait().value_or(std::nullopt)) return true;
    end_launcher(launcher);
    return false;
  }

  // Ends its process group, whatever it still does, and reaps it.
  std::optional<process::ExitStatus> end() {
    const pid_t pid = std::exchange(pid_, 0);
    if (pid <= 0) return std::nullopt;
    in_.reset();
    out_.reset();
    if (child_) {
      (void)child_->kill_group();
      auto status = child_->wait_blocking();
      return status ? std::optional(*status) : std::nullopt;
    }
    (void)process::signal_group(pid, SIGKILL);
    return reap_forked(pid);
  }

 private:
  platform::fs::LockedTempDir folder_;  // removed after the process is gone (the destructor ran end())
  pid_t pid_ = 0;
  std::optional<process::Child> child_;
  process::Fd in_, out_;
};

std::expected<Decoder, std::string> start() {
  auto prog = program();
  if (!prog) return std::unexpected(prog.error());
  auto folder = make_folder();
  if (!folder) return std::unexpected(folder.error());
  if (!prog->launcher) {
    auto child = spawn(*prog, folder->dir.path(), std::nullopt, process::Stdio::Piped, process::Stdio::Piped);
    if (!child) return std::unexpected(child.error());
    return Decoder(std::move(*folder), std::move(*child));
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot start the image decoder: ") + std::strerror(errno));
  process::Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot start the image decoder: ") + std::strerror(errno));
  process::Fd out_read(out[0]), out_write(out[1]);
  const std::string path = folder->dir.path().string();
  if (path.size() + 1 > wire::kLaunchRequestLimit) return std::unexpected("the image decoder's folder name is too long: " + path);
  const std::string packet = std::string(1, static_cast<char>(wire::Launch::kStart)) + path;
  const int fds[2] = {in_read.get(), out_write.get()};
  std::lock_guard lock(launcher_mutex);
  // A launcher that ended (killed, or stuck and ended here) is replaced once.
  std::optional<std::int64_t> pid;
  for (int attempt = 0; attempt < 2 && !pid; ++attempt) {
    if (auto ready = ensure_launcher(*prog); !ready) return std::unexpected(ready.error());
    pid = ask(packet, fds, 2);
  }
  if (!pid) return std::unexpected(std::string("cannot start the image decoder: its launcher ended"));
  if (*pid <= 0) {
    return std::unexpected(std::string("cannot start the image decoder: ") + std::strerror(static_cast<int>(-*pid)));
  }
  return Decoder(std::move(*folder), static_cast<pid_t>(*pid), std::move(in_write), std::move(out_read));
}

std::mutex spare_mutex;
std::optional<Decoder> spare;

// The spare when it is still running (ready, or getting ready), else a new
// decoder.
std::expected<Decoder, std::string> take() {
  std::optional<Decoder> taken;
  {
    std::lock_guard lock(spare_mutex);
    if (spare) taken.emplace(std::move(*spare));
    spare.reset();
  }
  if (taken && taken->alive()) return std::move(*taken);
  taken.reset();
  return start();
}

// A spare for the next call, made once this call's decode is over, so that
// it takes no CPU from that decode.
void replenish() {
  {
    std::lock_guard lock(spare_mutex);
    if (spare) return;
  }
  auto next = start();
  if (!next) return;  // the next call starts its own, and says why it cannot
  std::optional<Decoder> extra;
  std::lock_guard lock(spare_mutex);
  if (spare) extra.emplace(std::move(*next));  // another call was quicker
  else spare.emplace(std::move(*next));
}

// The decoder's whole answer: at most an image at the output cap and its
// framing (what comes beyond is no answer of ours).
constexpr std::size_t kReplyLimit = wire::kOutputLimit + 4096;

std::string read_reply(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kReplyLimit) return std::string();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Cursor {
  std::string_view rest;
  template <class T>
  bool get(T& out) {
    if (rest.size() < sizeof out) return false;
    std::memcpy(&out, rest.data(), sizeof out);
    rest.remove_prefix(sizeof out);
    return true;
  }
};

// Made when needed: a text formatted at start-up would cost every start of
// the program (`tw` runs from it too) the formatter's pages.
std::string no_memory() { return fmt::format("image needs more than {} MiB to decode", wire::kMemoryBudget >> 20); }

// The answer in a whole reply; nothing when it is not one.
std::optional<std::expected<Image, std::string>> parse(std::string_view reply) {
  Cursor c{reply};
  wire::Reply kind{};
  if (!c.get(kind)) return std::nullopt;
  switch (kind) {
    case wire::Reply::kImage: {
      Image img;
      std::uint8_t png = 0;
      std::uint64_t size = 0;
      if (!c.get(img.width) || !c.get(img.height) || !c.get(img.source_width) || !c.get(img.source_height) ||
          !c.get(png) || !c.get(size) || c.rest.size() != size)
        return std::nullopt;
      img.bytes = std::string(c.rest);
      img.mime = png != 0 ? "image/png" : "image/jpeg";
      return img;
    }
    case wire::Reply::kError: {
      std::uint32_t size = 0;
      if (!c.get(size) || c.rest.size() != size) return std::nullopt;
      return std::unexpected(std::string(c.rest));
    }
    case wire::Reply::kNoMemory:
      if (!c.rest.empty()) return std::nullopt;
      return std::unexpected(no_memory());
    case wire::Reply::kTooLarge: {
      std::uint64_t size = 0;
      if (!c.get(size) || !c.rest.empty()) return std::nullopt;
      return std::unexpected(fmt::format("image still {} after resize; max allowed is {}", human_bytes(size),
                                         human_bytes(wire::kOutputLimit)));
    }
  }
  return std::nullopt;
}

// Why a decoder ended without an answer.
std::string ended(const std::optional<process::ExitStatus>& status) {
  if (!status) return "image decoder ended: its end could not be read";
  if (auto code = status->code()) {
    if (*code == wire::kExitNoMemory) return no_memory();
    return fmt::format("image decoder ended: exit status {} without an answer", *code);
  }
  const int sig = status->signal().value_or(0);
  if (sig == SIGXCPU) return fmt::format("image decoder ended: used more than {} s of CPU time", wire::kCpuSeconds);
  if (sig == SIGXFSZ) {
    return fmt::format("image decoder ended: wrote more than {} MiB of temporary files", wire::kFileSizeLimit >> 20);
  }
  const char* name = ::strsignal(sig);
  return fmt::format("image decoder ended: killed by signal {} ({})", sig, name != nullptr ? name : "unknown");
}

}  // namespace

void set_program(Program p) {
  {
    std::lock_guard lock(program_mutex);
    program_override = std::move(p);
  }
  shut_down();  // a spare of the old program would answer the next call
}

void Stop::request() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  if (pgid_ > 0) (void)process::signal_group(pgid_, SIGKILL);
}

bool Stop::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool Stop::attach(pid_t pgid) {
  std::lock_guard lock(mutex_);
  if (requested_) return false;
  pgid_ = pgid;
  return true;
}

void Stop::detach() {
  std::lock_guard lock(mutex_);
  pgid_ = 0;
}

std::expected<Image, std::string> decode(std::string_view bytes, std::uint32_t max_dim, Stop* stop) {
  const std::string cancelled = "cancelled";
  if (stop != nullptr && stop->requested()) return std::unexpected(cancelled);
  auto taken = take();
  if (!taken) return std::unexpected("image decode failed: " + taken.error());
  Decoder d = std::move(*taken);
  if (stop != nullptr && !stop->attach(d.pid())) return std::unexpected(cancelled);
  std::string request;
  const std::uint64_t size = bytes.size();
  request.append(reinterpret_cast<const char*>(&wire::kRequestMagic), sizeof wire::kRequestMagic);
  request.append(reinterpret_cast<const char*>(&max_dim), sizeof max_dim);
  request.append(reinterpret_cast<const char*>(&size), sizeof size);
  {
    process::Fd in = d.take_stdin();
    // A decoder that died meanwhile fails the write (EPIPE): its end says why.
    (void)(wire::write_all(in.get(), request.data(), request.size()) && wire::write_all(in.get(), bytes.data(), bytes.size()));
  }
  process::Fd out = d.take_stdout();
  const std::string reply = read_reply(out.get());
  out.reset();
  if (stop != nullptr) stop->detach();
  // Whatever the decoder still does after its answer (or without one), it
  // ends now, and is reaped here.
  auto status = d.end();
  if (stop == nullptr || !stop->requested()) replenish();
  if (stop != nullptr && stop->requested()) return std::unexpected(cancelled);
  if (auto answer = parse(reply)) return std::move(*answer);
  return std::unexpected(ended(status));
}

void shut_down() {
  std::optional<Decoder> ended;
  {
    std::lock_guard lock(spare_mutex);
    if (spare) ended.emplace(std::move(*spare));
    spare.reset();
  }
  ended.reset();
  std::lock_guard lock(launcher_mutex);
  end_launcher(launcher);
}

pid_t spare_pid() {
  std::lock_guard lock(spare_mutex);
  return spare ? spare->pid() : 0;
}

pid_t launcher_pid() {
  std::lock_guard lock(launcher_mutex);
  return launcher ? launcher->child.pid() : 0;
}

std::vector<std::string> remove_abandoned_folders() {
  std::vector<std::string> out;
  for (const auto& p : platform::fs::remove_abandoned_temp_dirs(kFolderPrefix, kLockName)) out.push_back(p.string());
  return out;
}

}  // namespace tw_dev_mcp::view_image::decoder
