// `tw upload file` and `tw media get`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"
#include "tw_cli/commands/families.hpp"

namespace tw_cli::commands::upload {

Result dispatch(UploadCmd cmd, TwClient& client) {
  const auto& file = std::get<UploadCmd::File>(cmd.cmd);
  auto descriptor = client.upload_file(file.file);
  if (!descriptor) return std::unexpected(descriptor.error());
  print_line(client::blob_descriptor_json(*descriptor, 2));
  return {};
}

Result dispatch_media(MediaCmd cmd, TwClient& client) {
  const auto& get = std::get<MediaCmd::Get>(cmd.cmd);
  auto bytes = client.download_media(get.input);
  if (!bytes) return std::unexpected(bytes.error());
  if (!get.output || *get.output == "-") {
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0)
      return std::unexpected(CliError::other("could not write stdout: " + std::string(std::strerror(errno))));
    return {};
  }
  // A temporary file beside the target, renamed into place: a failed
  // download or write never leaves a half-written file under the name.
  platform::fs::AtomicWriteOptions options;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  options.mode = 0666 & ~mask;
  if (auto written = platform::fs::atomic_write(*get.output, *bytes, options); !written)
    return std::unexpected(CliError::other("could not write " + *get.output + ": " + written.error().message()));
  return {};
}

}  // namespace tw_cli::commands::upload
