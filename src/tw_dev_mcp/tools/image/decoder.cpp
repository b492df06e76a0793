#include "tw_dev_mcp/tools/image/decoder.hpp"

#include "platform/fs.hpp"
#include "platform/rt/process.hpp"
#include "tw_dev_mcp/tools/image/wire.hpp"
#include "tw_dev_mcp/tools/view_image.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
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
    if (::access(candidate.c_str(), X_OK) == 0) return Program{candidate.string(), {}};
  }
  return std::unexpected(std::string("cannot find the image decoder ") + kProgramName + " next to " + exe.string());
}

// A decoder process and its temporary folder, removed once the process is
// gone (the child member goes first).
struct Decoder {
  platform::fs::LockedTempDir folder;
  process::Child child;
};

std::expected<Decoder, std::string> start() {
  auto prog = program();
  if (!prog) return std::unexpected(prog.error());
  auto folder = platform::fs::create_locked_temp_dir(kFolderPrefix, kLockName);
  if (!folder) {
    return std::unexpected("cannot create the image decoder's folder under " + platform::fs::describe_temp_parent() +
                           ": " + folder.error().message());
  }
  process::Command cmd;
  cmd.program = prog->path;
  cmd.args = prog->args;
  cmd.args.push_back(std::to_string(::getpid()));
  // Nothing of the server's environment (its keys included) reaches a
  // process that parses hostile files: only where its temporary files go,
  // and where its libraries are when the system is told so.
  cmd.env_mode = process::EnvMode::Clear;
  cmd.env.emplace_back("TMPDIR", folder->dir.path().string());
  // libvips looks for its loadable modules (ImageMagick, poppler, HEIF, ...)
  // under VIPSHOME: a folder without them keeps them out, with the time
  // they take to load (most of libvips's start) and the formats they would
  // open. The four formats view_image reads are built into libvips.
  cmd.env.emplace_back("VIPSHOME", folder->dir.path().string());
  if (const char* libs = std::getenv("LD_LIBRARY_PATH")) cmd.env.emplace_back("LD_LIBRARY_PATH", libs);
  cmd.cwd = folder->dir.path().string();
  cmd.stdin_mode = process::Stdio::Piped;
  cmd.stdout_mode = process::Stdio::Piped;
  cmd.stderr_mode = process::Stdio::Null;
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected("cannot start the image decoder: " + child.error().message());
  return Decoder{std::move(*folder), std::move(*child)};
}

std::mutex spare_mutex;
std::optional<Decoder> spare;

// The spare when it is still running (ready, or getting ready), else a new
// decoder.
std::expected<Decoder, std::string> take() {
  std::optional<Decoder> taken;
  {
    std::lock_guard lock(spare_mutex);
    taken = std::move(spare);
    spare.reset();
  }
  if (taken) {
    auto status = taken->child.try_wait();
    if (status && !*status) return std::move(*taken);
  }
  return start();
}

// A spare for the next call, started while this one decodes.
void replenish() {
  {
    std::lock_guard lock(spare_mutex);
    if (spare) return;
  }
  auto next = start();
  if (!next) return;  // the next call starts its own, and says why it cannot
  std::optional<Decoder> extra;
  std::lock_guard lock(spare_mutex);
  if (spare) extra = std::move(*next);  // another call was quicker
  else spare = std::move(*next);
}

bool write_whole(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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

const std::string kNoMemory = fmt::format("image needs more than {} MiB to decode", wire::kMemoryBudget >> 20);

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
      return std::unexpected(kNoMemory);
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
    if (*code == wire::kExitNoMemory) return kNoMemory;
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
  if (stop != nullptr && !stop->attach(d.child.pgid())) return std::unexpected(cancelled);
  std::string request;
  const std::uint64_t size = bytes.size();
  request.append(reinterpret_cast<const char*>(&wire::kRequestMagic), sizeof wire::kRequestMagic);
  request.append(reinterpret_cast<const char*>(&max_dim), sizeof max_dim);
  request.append(reinterpret_cast<const char*>(&size), sizeof size);
  {
    process::Fd in = d.child.take_stdin();
    // A decoder that died meanwhile fails the write (EPIPE): its end says why.
    (void)(write_whole(in.get(), request.data(), request.size()) && write_whole(in.get(), bytes.data(), bytes.size()));
  }
  if (stop == nullptr || !stop->requested()) replenish();
  process::Fd out = d.child.take_stdout();
  const std::string reply = read_reply(out.get());
  out.reset();
  if (stop != nullptr) stop->detach();
  // Whatever the decoder still does after its answer (or without one), it
  // ends now, and is reaped here.
  (void)d.child.kill_group();
  auto status = d.child.wait_blocking();
  if (stop != nullptr && stop->requested()) return std::unexpected(cancelled);
  if (auto answer = parse(reply)) return std::move(*answer);
  return std::unexpected(ended(status ? std::optional(*status) : std::nullopt));
}

void shut_down() {
  std::optional<Decoder> ended;
  {
    std::lock_guard lock(spare_mutex);
    ended = std::move(spare);
    spare.reset();
  }
  if (ended) {
    (void)ended->child.kill_group();
    (void)ended->child.wait_blocking();
  }
}

pid_t spare_pid() {
  std::lock_guard lock(spare_mutex);
  return spare ? spare->child.pid() : 0;
}

std::vector<std::string> remove_abandoned_folders() {
  std::vector<std::string> out;
  for (const auto& p : platform::fs::remove_abandoned_temp_dirs(kFolderPrefix, kLockName)) out.push_back(p.string());
  return out;
}

}  // namespace tw_dev_mcp::view_image::decoder
