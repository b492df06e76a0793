#pragma once
// Internal to the HTTP client: the curl pieces shared by the async and the
// blocking transports (request set-up, header parsing, error classes).
#include "platform/net/http.hpp"

#include <curl/curl.h>

namespace platform::http::curl {

void global_init();

// Response side of one transfer as the header callback sees it.
struct TransferState {
  explicit TransferState(std::string u) : url(u), effective_url(std::move(u)) {}
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;

  std::string url;
  std::string effective_url;
  CURL* easy = nullptr;
  bool follow = true;
  unsigned status = 0;
  Headers headers;
  bool headers_done = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Requests curl began on this transfer, whether the latest one got any
  // answer, and whether a second one was refused (curl resending by itself).
  unsigned requests_begun = 0;
  bool answered = false;
  bool resend_refused = false;
  // A request with a credential or a body goes to its own origin only
  // (scheme, host and port of `url`): a redirect elsewhere is refused
  // before anything is sent there, and named by its status and target.
  bool guarded = false;
  unsigned refused_redirect_status = 0;
  std::string refused_redirect_target;
  bool redirect_refused() const { return refused_redirect_status != 0; }
  // The request's gate (see Request::may_send), and whether it held one back.
  std::function<bool()> may_send;
  bool withheld = false;
  // PEM file trusted on top of the common store (tests).
  std::optional<std::string> extra_ca_file;

  // Feeds one raw header line (CRLF included). True when it completed the
  // header block of the final response (not 1xx, not a redirect curl follows).
  bool on_header_line(std::string_view line);
};

// Sets up `easy` for `request`; a build error when the request cannot be made.
// `list` receives the header list (freed by the caller after the transfer).
std::optional<Error> configure(CURL* easy, const Request& request, const ClientOptions& options,
                               TransferState& state, curl_slist*& list);

// The failure of a transfer; one after the answer's headers keeps its status.
Error classify(CURLcode rc, CURL* easy, const TransferState& state, const char* errbuf);
// `e` with the answer's status when the headers were in.
Error after_answer(Error e, const TransferState& state);

std::optional<std::uint64_t> parse_content_length(const Headers& headers);

// The target of a redirect from `base` to `location` when it leaves the
// origin of `base` (another scheme, host or port), as it would be followed;
// nullopt when it stays.
std::optional<std::string> cross_origin_target(std::string_view base, std::string_view location);

}  // namespace platform::http::curl
