// tw-dev-mcp-decode: decodes, scales and re-encodes one image for
// view_image, in a process of its own, so that a decoder fault (a crash, an
// abort, a hang, memory it should not take) ends this process and only
// fails that one call. It links libvips and nothing of the server.
//
// Started by tw-dev-mcp with its own pid as the first argument. Alone, it
// sets its limits, starts libvips, waits for one request on stdin (see
// wire.hpp), answers on stdout and exits. With "launcher" after the pid, it
// starts libvips once and then makes each decoder as a copy of itself
// (fork), at the server's request: starting libvips means linking a hundred
// libraries, which costs more CPU than decoding a large image, while a copy
// is made in a millisecond. Each process dies with the one that started it
// (a server killed outright leaves no launcher and no decoder behind).
#include "tw_dev_mcp/tools/image/wire.hpp"

#include <vips/vips8>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace wire = tw_dev_mcp::view_image::wire;

[[noreturn]] void out_of_memory() { ::_exit(wire::kExitNoMemory); }

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return ::setrlimit(resource, &value) == 0;
}

// Built with AddressSanitizer (a test tree), the process has reserved
// terabytes of address space for the sanitizer's shadow before main: an
// address-space limit would fail its every later mapping, so there the
// decoder goes without one (the CPU, file and core limits still hold).
bool set_address_space_limit() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return set_limit(RLIMIT_AS, wire::kAddressSpaceLimit, wire::kAddressSpaceLimit);
#endif
}

bool set_limits() {
  return set_address_space_limit() &&
         set_limit(RLIMIT_CPU, wire::kCpuSeconds, wire::kCpuSeconds + 1) &&
         set_limit(RLIMIT_FSIZE, wire::kFileSizeLimit, wire::kFileSizeLimit) && set_limit(RLIMIT_CORE, 0, 0);
}

// The texts libraries give when an allocation failed: the address space
// limit reached, which is the image asking for more than its budget.
bool is_memory_text(std::string_view text) {
  for (std::string_view mark : {"out of memory", "Insufficient memory", "failed to allocate", "unable to create thread",
                                "Cannot allocate memory", "memory allocation failed", "creating thread"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// GLib ends the process on a failed allocation (and a thread it cannot
// create) through its error log; every other message, libvips's warnings on
// damaged input included, is dropped: the answer says enough.
void on_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & G_LOG_LEVEL_ERROR) != 0 && message != nullptr && is_memory_text(message)) out_of_memory();
}

bool read_all(int fd, void* buffer, std::size_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string error_reply(const std::string& text) {
  std::string out;
  put(out, wire::Reply::kError);
  put(out, static_cast<std::uint32_t>(text.size()));
  return out + text;
}

std::string no_memory_reply() {
  std::string out;
  put(out, wire::Reply::kNoMemory);
  return out;
}

std::string vips_text(const vips::VError& e) {
  std::string t = e.what();
  if (t.empty()) t = vips_error_buffer();
  vips_error_clear();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty()) t = "unrecognised or damaged image data";
  return t;
}

vips::VImage open(std::string_view bytes) {
  // Sequential: the rows are decoded as the resize takes them, so a large
  // image never sits whole in memory (nor in a temporary file) unless its
  // format is decoded whole by its library.
  return vips::VImage::new_from_buffer(
      bytes.data(), bytes.size(), "",
      vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
}

// 8-bit sRGB (three bands, or four with alpha).
vips::VImage to_srgb8(vips::VImage in) {
  if (in.interpretation() != VIPS_INTERPRETATION_sRGB) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
  if (in.format() != VIPS_FORMAT_UCHAR) in = in.cast(VIPS_FORMAT_UCHAR);
  return in;
}

struct Encoded {
  std::string bytes;
  bool png = false;
};

// Decodes `bytes` again and resizes (Lanczos, window 3) to exactly width x
// height: JPEG at quality 85 without alpha, else PNG with fast compression
// and adaptive filtering.
Encoded encode(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  vips::VImage img = open(bytes);
  const bool alpha = img.has_alpha();
  img = to_srgb8(img);
  if (alpha) img = img.premultiply();
  const double hscale = static_cast<double>(width) / img.width();
  const double vscale = static_cast<double>(height) / img.height();
  img = img.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
  if (alpha) img = img.unpremultiply().cast(VIPS_FORMAT_UCHAR);
  // Rounding inside the resize may leave a pixel more or less.
  if (img.width() > static_cast<int>(width) || img.height() > static_cast<int>(height))
    img = img.crop(0, 0, std::min<int>(img.width(), width), std::min<int>(img.height(), height));
  if (img.width() < static_cast<int>(width) || img.height() < static_cast<int>(height))
    img = img.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  void* buf = nullptr;
  size_t len = 0;
  if (alpha) {
    if (img.bands() > 4) img = img.extract_band(0, vips::VImage::option()->set("n", 4));
    img.write_to_buffer(".png", &buf, &len,
                        vips::VImage::option()
                            ->set("compression", 1)
                            ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                            ->set("strip", true));
  } else {
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 85)->set("strip", true));
  }
  Encoded out{std::string(static_cast<const char*>(buf), len), alpha};
  g_free(buf);
  return out;
}

std::string times(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + "\u00d7" + std::to_string(h);
}

std::string answer(std::string_view bytes, std::uint32_t max_dim) {
  std::uint32_t w = 0, h = 0;
  std::uint64_t need = 0;
  bool alpha = false;
  try {
    vips::VImage head = open(bytes);
    w = static_cast<std::uint32_t>(head.width());
    h = static_cast<std::uint32_t>(head.height());
    need = static_cast<std::uint64_t>(w) * h * static_cast<std::uint64_t>(head.bands()) *
           static_cast<std::uint64_t>(vips_format_sizeof(head.format()));
    alpha = head.has_alpha();
  } catch (const vips::VError& e) {
    const std::string text = vips_text(e);
    if (is_memory_text(text)) return no_memory_reply();
    return error_reply("image dimensions unreadable: " + text);
  }
  // The reader may see another size than the one the file declares (a GIF
  // frame on a larger screen): the cap holds for both.
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;
  if (pixels > wire::kPixelLimit) {
    return error_reply("image is " + times(w, h) + " = " + std::to_string(pixels) + " pixels (limit " +
                       std::to_string(wire::kPixelLimit) + " pixels)");
  }
  if (need > wire::kMemoryBudget) return no_memory_reply();
  const std::uint32_t target = std::min(max_dim, std::max(w, h));
  Encoded encoded;
  std::pair<std::uint32_t, std::uint32_t> size;
  for (int pass = 0; pass < 2; ++pass) {
    std::uint32_t edge = target;
    if (pass == 1) edge = std::max<std::uint32_t>(static_cast<std::uint32_t>(static_cast<float>(target) * 0.75f), 64);
    size = wire::resized_dims(w, h, edge);
    try {
      encoded = encode(bytes, size.first, size.second);
    } catch (const vips::VError& e) {
      const std::string text = vips_text(e);
      if (is_memory_text(text)) return no_memory_reply();
      // The whole pipeline runs in the write: a saver's error names it.
      if (text.find("save") != std::string::npos || text.find("vips2") != std::string::npos)
        return error_reply(std::string(alpha ? "png" : "jpeg") + " encode failed: " + text);
      return error_reply("image decode failed: " + text);
    }
    if (encoded.bytes.size() <= wire::kOutputLimit) break;
    if (pass == 1) {
      std::string out;
      put(out, wire::Reply::kTooLarge);
      put(out, static_cast<std::uint64_t>(encoded.bytes.size()));
      return out;
    }
  }
  std::string out;
  put(out, wire::Reply::kImage);
  put(out, size.first);
  put(out, size.second);
  put(out, w);
  put(out, h);
  put(out, static_cast<std::uint8_t>(encoded.png ? 1 : 0));
  put(out, static_cast<std::uint64_t>(encoded.bytes.size()));
  return out + encoded.bytes;
}

// One request read from stdin, its answer written to stdout: the exit code.
int serve_one() {
  std::uint32_t magic = 0, max_dim = 0;
  std::uint64_t size = 0;
  if (!read_all(0, &magic, sizeof magic) || magic != wire::kRequestMagic || !read_all(0, &max_dim, sizeof max_dim) ||
      !read_all(0, &size, sizeof size) || size > wire::kSourceLimit)
    return 5;
  std::string bytes(size, '\0');
  if (!read_all(0, bytes.data(), size)) return 5;
  std::string reply;
  try {
    reply = answer(bytes, max_dim);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    reply = is_memory_text(text) ? no_memory_reply() : error_reply("image decode failed: " + text);
  }
  const bool sent = wire::write_all(1, reply.data(), reply.size());
  // The server reads the answer to its end: closed here, the end reaches it
  // now, not after this process has given back all its memory on exit.
  ::close(1);
  return sent ? 0 : 6;
}

// An 8x8 sRGB JPEG, for get_ready().
constexpr unsigned char kTinyJpeg[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x05, 0x03, 0x04, 0x04, 0x04, 0x03, 0x05, 0x04, 0x04, 0x04, 0x05, 0x05,
    0x05, 0x06, 0x07, 0x0c, 0x08, 0x07, 0x07, 0x07, 0x07, 0x0f, 0x0b, 0x0b, 0x09, 0x0c, 0x11, 0x0f, 0x12, 0x12, 0x11,
    0x0f, 0x11, 0x11, 0x13, 0x16, 0x1c, 0x17, 0x13, 0x14, 0x1a, 0x15, 0x11, 0x11, 0x18, 0x21, 0x18, 0x1a, 0x1d, 0x1d,
    0x1f, 0x1f, 0x1f, 0x13, 0x17, 0x22, 0x24, 0x22, 0x1e, 0x24, 0x1c, 0x1e, 0x1f, 0x1e, 0xff, 0xdb, 0x00, 0x43, 0x01,
    0x05, 0x05, 0x05, 0x07, 0x06, 0x07, 0x0e, 0x08, 0x08, 0x0e, 0x1e, 0x14, 0x11, 0x14, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e,
    0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e,
    0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e,
    0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0x1e, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00,
    0x08, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0xff, 0xc4, 0x00, 0x14,
    0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
    0xc4, 0x00, 0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00,
    0x8c, 0x80, 0x07, 0xff, 0xd9};

// The heap a decoder grows ahead (see get_ready()): what a decode of a few
// megapixels works in, below the size malloc maps apart (main()).
constexpr std::size_t kReadyHeap = 16u << 20;

// A decoder made ahead of its call spends its wait getting ready, so the
// call finds what a process that had decoded before would have, and a new
// process lacks: a heap already grown, its pages touched (a decode in a
// fresh heap takes a page fault for each page of its buffers, a third of
// its time for a 2048x2048 JPEG), and libvips's classes and the code it
// compiles at run time set up, by a JPEG decode and resize built on a tiny
// image and never run. None of this is done in the launcher: a pipeline run
// there would start threads (a fork copies their locks, held, into each
// decoder), and the code compiled for a resize lives in a shared mapping
// that every copy would write into. Nor does anything here start a thread:
// until its request comes the decoder is one thread.
void get_ready() {
  if (void* heap = std::malloc(kReadyHeap)) {
    // In huge pages where the system allows them: a few faults instead of
    // thousands.
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto start = (reinterpret_cast<std::uintptr_t>(heap) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(heap) + kReadyHeap) & ~(kHuge - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    auto* bytes = static_cast<volatile char*>(heap);
    for (std::size_t at = 0; at < kReadyHeap; at += 4096) bytes[at] = 0;
    std::free(heap);
  }
  try {
    vips::VImage img = to_srgb8(open(std::string_view(reinterpret_cast<const char*>(kTinyJpeg), sizeof kTinyJpeg)));
    img = img.resize(0.75, vips::VImage::option()->set("vscale", 0.75)->set("kernel", VIPS_KERNEL_LANCZOS3));
  } catch (const vips::VError&) {
    vips_error_clear();
  }
}

// A decoder made by the launcher: a process group of its own (so the server
// can end it whole), gone with the launcher, the server's pipes as stdin and
// stdout and nothing else open, in its own folder, under its limits.
[[noreturn]] void run_decoder(int in, int out, const std::string& folder, pid_t launcher) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != launcher) ::_exit(2);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(5);
  ::close_range(3, ~0U, 0);
  if (::chdir(folder.c_str()) != 0 || ::setenv("TMPDIR", folder.c_str(), 1) != 0) ::_exit(3);
  if (!set_limits()) ::_exit(3);
  get_ready();
  ::_exit(serve_one());
}

template <class T>
bool send_reply(T value) {
  for (;;) {
    const ssize_t n = ::send(0, &value, sizeof value, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof value);
  }
}

// The launcher's loop over the server's requests on the socket at stdin (see
// wire.hpp), until the server closes it. Its decoders stay unreaped until
// the server asks, so their process group ids are never reused while the
// server may still kill them.
int launch() {
  const pid_t self = ::getpid();
  for (;;) {
    char data[wire::kLaunchRequestLimit];
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t k = 0; k < count; ++k) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    const auto op = static_cast<wire::Launch>(data[0]);
    if (op == wire::Launch::kStart && fds.size() == 2 && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && n > 1) {
      const std::string folder(data + 1, static_cast<std::size_t>(n - 1));
      const pid_t pid = ::fork();
      if (pid == 0) run_decoder(fds[0], fds[1], folder, self);
      const int error = errno;
      // Its own group before the server hears of it, whichever of the two
      // runs first.
      if (pid > 0) ::setpgid(pid, pid);
      for (int fd : fds) ::close(fd);
      if (!send_reply(static_cast<std::int64_t>(pid > 0 ? pid : -error))) return 0;
      continue;
    }
    for (int fd : fds) ::close(fd);
    if (op == wire::Launch::kReap && fds.empty() && n == 1 + static_cast<ssize_t>(sizeof(std::int32_t))) {
      std::int32_t pid = 0;
      std::memcpy(&pid, data + 1, sizeof pid);
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (!send_reply(static_cast<std::int64_t>(r == pid ? status : -1))) return 0;
      continue;
    }
    if (!send_reply(static_cast<std::int64_t>(-EINVAL))) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Gone with the server's thread that started it, and never outliving a
  // server that died before this line.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2 || std::to_string(::getppid()) != argv[1]) return 2;
  const bool launcher = argc > 2 && std::string_view(argv[2]) == "launcher";
  // A decoder alone takes its limits before it starts libvips; the launcher
  // gives them to each decoder it makes (its own CPU time grows with them).
  if (!(launcher ? set_limit(RLIMIT_CORE, 0, 0) : set_limits())) return 3;
  // One malloc arena: each further one reserves 64 MiB of address space.
  ::mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds, where malloc would otherwise move them as blocks are
  // freed: blocks below 32 MiB come from the heap, and up to 64 MiB freed at
  // its top stays there, so a heap grown ahead is kept for the decode.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::set_new_handler(out_of_memory);
  g_log_set_default_handler(on_log, nullptr);
  if (VIPS_INIT("tw-dev-mcp-decode") != 0) return 4;
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_concurrency_set(wire::kDecoderThreads);
  return launcher ? launch() : serve_one();
}
