// Media upload and download through the relay client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/sniff.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"

namespace tw_cli::client {
namespace {

// Uploads a local file to the relay as a blob and downloads blobs, with both paths running through
// the client's retry ladder. An upload opens the file, works out its type from the leading bytes,
// checks the size against that type's cap, reads the rest and hashes it. The bytes then go out as
// a signed PUT, and a second endpoint is tried if the first answers 404 or 405. Each attempt signs
// its own authorization, while the content stays in one shared buffer.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `limit` bytes from the current position, appending to `out`.
// Returns errno on failure.
int read_up_to(int fd, std::string& out, std::size_t limit) {
  // Appending lets a second call continue where the first stopped: after a 100-byte head, start is
  // 100 and new bytes land behind it. A result shorter than the limit without an error means end
  // of file.
  const std::size_t start = out.size();
  out.resize(start + limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + start + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because the resize below may change it.
      int e = errno;
      out.resize(start + got);
      return e;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(start + got);
  return 0;
}

CliError too_large(std::uint64_t bytes, std::uint64_t cap) {
  return CliError::user("file too large: " + std::to_string(bytes) + " bytes (max " + std::to_string(cap) + ")");
}

CliError decode_failure(const std::string& url, std::string why) {
  return CliError::network(error::NetError::from(platform::http::Error::make_decode(url, std::move(why))));
}

}  // namespace

std::expected<BlobDescriptor, CliError> TwClient::upload_pass(const std::string& url,
                                                              const std::shared_ptr<const std::string>& content,
                                                              const std::string& mime,
                                                              const std::string& digest) const {
  // with_retry_body may run this up to three times, so the authorization is made here and not once
  // outside.
  auto attempt = [&]() -> std::expected<HttpResponse, CliError> {
    auto auth = sign_blossom_upload(keys(), digest, mime, base_url());
    if (!auth) return std::unexpected(auth.error());
    HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.headers = {{"Authorization", std::move(*auth)}, {"Content-Type", mime}, {"X-SHA-256", digest}};
    with_auth_tag(req.headers);
    req.shared_body = content;
    req.timeout = upload_time_limit(mime);
    return send(req);
  };
  auto respond = [&](HttpResponse& r) -> std::expected<BlobDescriptor, CliError> {
    // A refusal whose body was lost keeps its status with an empty message.
    if (r.status < 200 || r.status > 299)
      return std::unexpected(CliError::http(static_cast<std::uint16_t>(r.status), platform::log::peer_text(r.body)));
    // A 2xx without a readable descriptor is reported as a network failure, not as success, since
    // the caller needs the descriptor.
    if (r.body_lost) return std::unexpected(decode_failure(url, r.body_lost->chain_text()));
    auto d = parse_blob_descriptor(r.body);
    if (!d) return std::unexpected(decode_failure(url, d.error()));
    return std::move(*d);
  };
  return with_retry_body<BlobDescriptor>(attempt, respond);
}

std::expected<BlobDescriptor, CliError> TwClient::upload_file(const std::filesystem::path& path) const {
  const std::string shown = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(CliError::other("cannot access " + shown + ": " + std::strerror(errno)));
  // stat follows symbolic links, so a link to a regular file passes. Checking before the open also
  // matters for a FIFO, whose open would wait for a writer.
  if (!S_ISREG(st.st_mode)) return std::unexpected(CliError::user(shown + " is not a file"));
  auto read_failed = [&](int e) { return CliError::other("failed to read " + shown + ": " + std::strerror(e)); };

  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(read_failed(errno));
  // Size and content come from the same open file.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(read_failed(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The class, and so the cap, come from the leading bytes; a file over its
  // cap is refused before the rest is read.
  auto data = std::make_shared<std::string>();
  if (int e = read_up_to(file.fd, *data, platform::sniff::kSniffBytes)) return std::unexpected(read_failed(e));
  const std::string mime(platform::sniff::mime_type(*data));
  auto generic = classify_upload(mime);
  if (!generic) return std::unexpected(generic.error());
  const std::uint64_t cap = upload_cap(mime, *generic);
  if (size > cap) return std::unexpected(too_large(size, cap));
  // Bounded by the cap: a file that grew meanwhile is refused, not read whole.
  if (data->size() == platform::sniff::kSniffBytes) {
    // One byte past the cap is requested so that growth shows: with a cap of 1000 and a head of
    // 100 this asks for 901, and 1001 bytes in hand prove the file too large.
    if (int e = read_up_to(file.fd, *data, static_cast<std::size_t>(cap + 1 - data->size())))
      return std::unexpected(read_failed(e));
  }
  if (data->size() > cap) {
    struct stat now {};
    // Reading stopped just past the cap, so the current size gives a truer figure. If fstat fails
    // or the file has shrunk again, the count read still exceeds the cap.
    std::uint64_t grown = data->size();
    if (::fstat(file.fd, &now) == 0) grown = std::max<std::uint64_t>(grown, static_cast<std::uint64_t>(now.st_size));
    return std::unexpected(too_large(grown, cap));
  }
  // Hashed from the bytes in memory that are sent, so digest and body agree even if the file
  // changes on disk.
  const std::string digest = platform::crypto::sha256_hex(*data);
  std::shared_ptr<const std::string> content = std::move(data);

  std::optional<std::string> filename;
  if (*generic && path.has_filename()) filename = platform::utf8::decode_lossy(path.filename().string());

  auto result = upload_pass(base_url() + "/upload", content, mime, digest);
  // Only these two statuses lead to the second endpoint; any other failure is returned as it is.
  // The second pass has a retry count of its own, so one upload can make up to six requests.
  if (!result && result.error().kind() == CliError::Kind::Http &&
      (result.error().status() == 404 || result.error().status() == 405))
    result = upload_pass(base_url() + "/media/upload", content, mime, digest);
  if (!result) return result;
  // The descriptor's name is replaced in every case, and is left unset unless the upload is
  // generic and the path has a file name.
  result->filename = std::move(filename);
  return result;
}

std::expected<std::string, CliError> TwClient::download_media(std::string_view input) const {
  auto url = media_url_from_input(base_url(), input);
  if (!url) return std::unexpected(url.error());
  auto attempt = [&]() -> std::expected<HttpResponse, CliError> {
    auto auth = sign_blossom_get(keys(), *url);
    if (!auth) return std::unexpected(auth.error());
    HttpRequest req;
    req.url = *url;
    req.headers.emplace_back("Authorization", std::move(*auth));
    with_auth_tag(req.headers);
    req.timeout = kDownloadTimeout;
    // A 3xx answer therefore reaches respond as it came and ends as an Http error with that
    // status.
    req.follow_redirects = false;
    // No blob the relay takes from us is larger than a video.
    req.max_response_bytes = kMaxVideoBytes;
    return send(req);
  };
  auto respond = [](HttpResponse& r) -> std::expected<std::string, CliError> {
    if (r.status >= 200 && r.status <= 299) {
      // A partial blob is never returned: a lost body fails the attempt even though the status was
      // a success.
      if (r.body_lost) return std::unexpected(CliError::network(*r.body_lost));
      return std::move(r.body);
    }
    return std::unexpected(CliError::http(static_cast<std::uint16_t>(r.status), platform::log::peer_text(r.body)));
  };
  return with_retry_body<std::string>(attempt, respond);
}

}  // namespace tw_cli::client
