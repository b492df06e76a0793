// A provider's failure answer as the LLM client reads it: the first line of
// the input is a "retry-after" header value (also tried as "retry-after-ms"),
// the rest the error body. The header gives a wait of 1 ms..60 s or none (a
// plain positive number n of seconds gives min(n, 60) s); a status waits as
// the header says on 429, 503 and 529 and never otherwise; the body's
// classification never crashes.
#include "fuzz.hpp"
#include "platform/net/http.hpp"
#include "tw_agent/provider/client.hpp"

#include <algorithm>
#include <chrono>

namespace {

namespace llm = tw_agent::llm;

// The plain form of the header: optional blanks, digits, optional blanks.
std::optional<std::uint64_t> plain_number(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);
  const std::size_t end = text.find('\n');
  const std::string_view header = text.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

  // A fixed moment, so that a date reads the same on every run.
  const auto now = std::chrono::sys_days(std::chrono::year(2015) / 10 / 21) + std::chrono::hours(7);
  platform::http::Headers headers = {{"content-type", "application/json"}, {"Retry-After", std::string(header)}};
  const auto wait = llm::parse_retry_after_header(headers, now);
  const platform::http::Headers ms_headers = {{"retry-after-ms", std::string(header)}};
  for (const auto& w : {wait, llm::parse_retry_after_header(ms_headers, now)}) {
    if (w) TW_FUZZ_CHECK(w->count() >= 1 && *w <= std::chrono::seconds(60), "retry-after wait out of range");
  }
  if (auto n = plain_number(header)) {
    if (*n == 0) TW_FUZZ_CHECK(!wait, "a zero retry-after gives a wait");
    else TW_FUZZ_CHECK(wait && static_cast<std::uint64_t>(wait->count()) == std::min<std::uint64_t>(*n, 60) * 1000,
                       "a plain retry-after gives another wait");
  }

  for (unsigned status : {400u, 404u, 429u, 500u, 502u, 503u, 529u}) {
    const auto r = llm::retry_wait(status, wait);
    const bool busy = status == 429 || status == 503 || status == 529;
    TW_FUZZ_CHECK(busy ? r == wait : !r, "a status does not wait as its header and class say");
  }
  (void)llm::is_context_length_error(body);
  (void)llm::is_unsupported_image_input_error(body);
  (void)llm::is_request_size_error(body);
  return 0;
}
