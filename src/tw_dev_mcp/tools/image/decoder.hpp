// view_image's decodes, each in a decoder process of its own
// (tw-dev-mcp-decode, next to the program): the server itself never loads
// libvips, and whatever a decode does (crash, abort, hang, ask for too much
// memory) ends that process and fails that one call. One spare decoder is
// kept started ahead, so a call finds libvips loaded; each decode still
// uses a process of its own, made by a launcher that started libvips once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw_dev_mcp::view_image::decoder {

// The decoder program and the arguments before its own (tests: another
// program, one that aborts or kills itself). The default is
// tw-dev-mcp-decode next to the running executable (or in
// ../lib/tarnwick/ from it), started once as the launcher of every decoder;
// a program that is no launcher is started once per decode.
struct Program {
  std::string path;
  std::vector<std::string> args;
  bool launcher = false;
};
void set_program(Program program);

// Asked from another thread to end a decode: its decoder's process group is
// killed at once, and a decode not yet started does not start.
class Stop {
 public:
  virtual ~Stop() = default;
  void request();
  bool requested() const;

  // The decoding thread, around the decoder's life: false when the stop was
  // requested before (the decoder is then not used). Detached before the
  // decoder is reaped, so no other process can be hit by the kill.
  bool attach(pid_t pgid);
  void detach();

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  pid_t pgid_ = 0;
};

struct Image {
  std::string bytes;
  std::string mime;  // "image/jpeg" or "image/png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

// Decodes `bytes` and re-encodes them at `max_dim` on the longer side in a
// decoder process (blocking: run it off the io thread). The error is the
// call's whole message: the decoder's own ("image decode failed: ...",
// "image still ... after resize; ..."), "image needs more than 256 MiB to
// decode", or "image decoder ended: ..." when the process ended without an
// answer; "cancelled" once `stop` was requested.
std::expected<Image, std::string> decode(std::string_view bytes, std::uint32_t max_dim, Stop* stop = nullptr);

// Ends the spare decoder and the launcher and removes their folders (the
// server's end; a later decode starts them again).
void shut_down();

// The pids of the spare decoder and of the launcher, 0 when there is none
// (tests).
pid_t spare_pid();
pid_t launcher_pid();

// The temporary folders of decoders whose server is gone (killed before it
// could remove them): removed at the server's start. Another user's
// folders and those of a live server are left alone.
std::vector<std::string> remove_abandoned_folders();

}  // namespace tw_dev_mcp::view_image::decoder
