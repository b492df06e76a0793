// The POST with retries shared by every route, and the small readers of
// failed replies (attempt texts, error bodies, Retry-After).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/provider/client_detail.hpp"

namespace tw_agent::llm {

namespace http = platform::http;
namespace tlog = platform::log;
using nlohmann::json;

namespace {

// Changes A to Z only and asks no locale, so the bytes of other UTF-8 characters stay whole.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the text is lowered, so needles must be written in lower case or they cannot match: "image
// exceeds 5 mb maximum" finds "5 MB" in a reply.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  const std::string lower = lower_ascii(text);
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

std::string seconds_text(Duration d) { return platform::time::format_duration(d); }

// The whole 5xx range counts, 529 included. A failed status outside this set ends post at once.
bool retryable_status(unsigned status) { return status == 429 || status == 499 || (status >= 500 && status <= 599); }

// The error type OpenRouter names in "error" → "metadata" → "error_type".
std::optional<std::string> openrouter_error_type(std::string_view body) {
  // A missing step or a wrong type on the way down gives nothing, which post reads on a final 503
  // as no endpoint for the request.
  auto parsed = platform::json::Document::parse(body);
  if (!parsed) return std::nullopt;
  auto error = parsed->root().find("error");
  if (!error || !error->is_object()) return std::nullopt;
  auto metadata = error->find("metadata");
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto type = metadata->find("error_type");
  if (!type || !type->is_string()) return std::nullopt;
  return std::string(type->as_string());
}

// A header value of visible ASCII and tabs, without the blanks around it.
std::optional<std::string_view> header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // One byte out of range rejects the whole value, not just that byte.
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// Decimal digits; with `fraction`, an optional "." and more digits, which
// round the number up (a wait is never cut short).
std::optional<std::uint64_t> retry_after_number(std::string_view text, bool fraction) {
  // With fraction, "1500.2" gives 1501 and "1500.0" gives 1500, while "1500." and ".5" give
  // nothing. Without it a dot is just a wrong character.
  std::string_view whole = text;
  std::string_view rest;
  if (fraction) {
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
      whole = text.substr(0, dot);
      rest = text.substr(dot + 1);
      if (rest.empty()) return std::nullopt;
    }
  }
  if (whole.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number too large for 64 bits gives nothing; wrapped around, it could turn into a very
    // short wait.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  bool up = false;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    // The loop runs on after the first digit above zero, so the characters behind it are still
    // checked.
    up = up || c != '0';
  }
  if (up && __builtin_add_overflow(n, 1u, &n)) return std::nullopt;
  return n;
}

}  // namespace

// Doubles base once for each attempt that timed out; other failures do not lengthen it. The cap is
// at least base, so a base above kAttemptTimeoutCap is kept and does not grow. With a base of 100
// s and a cap of 300 s, zero, one and two failures give 100, 200 and 300 s.
Duration attempt_timeout(Duration base, unsigned timeout_failures) {
  const Duration cap = std::max<Duration>(base, kAttemptTimeoutCap);
  Duration t = base;
  for (unsigned i = 0; i < timeout_failures && t < cap; ++i) {
    // Tested before the doubling, since overflow of a signed count is undefined.
    t = t > Duration::max() / 2 ? Duration::max() : t * 2;
  }
  return std::min(t, cap);
}

// Index 0 is the first retry and doubles nothing. The loop stops once kBackoffMax is reached, so a
// large index cannot overflow.
std::chrono::milliseconds backoff_ceiling(unsigned retry_index) {
  std::chrono::milliseconds b = kBackoffBase;
  for (unsigned i = 0; i < retry_index && b < kBackoffMax; ++i) b *= 2;
  return std::min(b, kBackoffMax);
}

// Spreads the wait over the upper half of the ceiling: for 8000 ms, half is 4000 and the wait lies
// between 4000 and 7999 ms. Callers that failed together then do not all return together. Without
// a random number the full ceiling is used.
std::chrono::milliseconds backoff_wait(unsigned retry_index, std::optional<std::uint64_t> random) {
  const auto b = backoff_ceiling(retry_index);
  if (!random) return b;
  const auto half = static_cast<std::uint64_t>(b.count() / 2);
  // The remainder needs half above zero, so kBackoffBase and kBackoffMax must stay at 2 ms or
  // more.
  return std::chrono::milliseconds(half + *random % half);
}

// Packs eight random bytes into one number. When none can be had, random stays empty and the other
// overload waits the full ceiling instead of failing the call.
std::chrono::milliseconds backoff_wait(unsigned retry_index) {
  std::array<std::uint8_t, 8> bytes{};
  std::optional<std::uint64_t> random;
  if (platform::crypto::random_bytes(bytes)) {
    std::uint64_t v = 0;
    for (auto b : bytes) v = (v << 8) | b;
    random = v;
  }
  return backoff_wait(retry_index, random);
}

// retry-after-ms is tried first; when it is missing, malformed or zero, retry-after decides, as a
// count of seconds or as a date. Each wait is cut at kRetryAfterCap. Nothing means that the caller
// falls back on its own backoff.
std::optional<std::chrono::milliseconds> parse_retry_after_header(const http::Headers& headers,
                                                                  std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  if (auto ms = http::find_header(headers, "retry-after-ms")) {
    if (auto v = header_value(*ms)) {
      // A value of "0.4" rounds up to 1 ms and counts; "0" does not, and the other header is
      // tried.
      if (auto n = retry_after_number(*v, true); n && *n > 0) {
        const auto cap = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(kRetryAfterCap).count());
        return milliseconds(std::min<std::uint64_t>(*n, cap));
      }
    }
  }
  auto raw = http::find_header(headers, "retry-after");
  if (!raw) return std::nullopt;
  auto v = header_value(*raw);
  if (!v) return std::nullopt;
  // A leading digit or plus settles on the number form, so "12abc" gives nothing and is not tried
  // as a date. HTTP dates begin with the name of a weekday, so none is lost here.
  if (!v->empty() && ((v->front() >= '0' && v->front() <= '9') || v->front() == '+')) {
    std::string_view digits = *v;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto n = retry_after_number(digits, false);
    if (!n || *n == 0) return std::nullopt;
    // Cut to the cap while still a plain 64-bit number, before it becomes a duration.
    return std::chrono::seconds(std::min<std::uint64_t>(*n, kRetryAfterCap.count()));
  }
  auto date = http::parse_http_date(*v);
  // Compared in whole seconds first: a date centuries ahead does not fit the
  // clock's nanoseconds.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (!date || *date < now_seconds) return std::nullopt;
  if (*date - now_seconds > kRetryAfterCap) return kRetryAfterCap;
  // A date in the current second passes the test above yet may be over: now 10.4 s, date 10 s.
  if (*date <= now) return std::nullopt;
  // Rounded up so the wait does not end before the date: from 10.4 s to 12 s is 1.6 s and gives 2
  // s.
  return std::min<milliseconds>(std::chrono::ceil<std::chrono::seconds>(*date - now), kRetryAfterCap);
}

// The connect case must come first: it is a timeout as well, and would otherwise get the read text
// with the attempt's limit in place of kConnectTimeout.
std::string classify_transport_error(const http::Error& error, Duration attempt_timeout) {
  if (error.is_timeout() && error.is_connect()) {
    return fmt::format("connect timeout: no connection established within {}", seconds_text(kConnectTimeout));
  }
  if (error.is_timeout()) {
    return fmt::format(
        "read timeout: no response bytes received within {} (consider raising TW_AGENT_LLM_TIMEOUT_SECS)",
        seconds_text(attempt_timeout));
  }
  return "transport: " + error.chain_text();
}

// For a reply whose status had already come. Time ran out within the body, so the text speaks of a
// response that did not complete, not of one without bytes.
std::string classify_body_read_error(const http::Error& error, Duration attempt_timeout) {
  if (error.is_timeout() && error.is_connect()) {
    return fmt::format("connect timeout: no connection established within {}", seconds_text(kConnectTimeout));
  }
  if (error.is_timeout()) {
    return fmt::format(
        "request timed out: response did not complete within {} (consider raising TW_AGENT_LLM_TIMEOUT_SECS)",
        seconds_text(attempt_timeout));
  }
  return "body read: " + error.chain_text();
}

// The last error of a call, with the total time and the attempts put behind the message. From
// kStallWarning on, a warning is logged too. The message can hold a provider's words, so the log
// gets it through peer_text while the error takes it unchanged.
AgentError terminal_llm_error(Duration elapsed, unsigned attempts, std::string_view message) {
  if (elapsed >= kStallWarning) {
    tlog::warn(detail::kLogTarget,
               fmt::format("llm: cumulative stall {} across {} attempts ({})", seconds_text(elapsed), attempts,
                           tlog::peer_text(message)),
               {{"cumulative_stall", seconds_text(elapsed)}, {"attempts", std::to_string(attempts)}});
  }
  return AgentError::llm(fmt::format("{} (cumulative {}, {} attempt{})", message, seconds_text(elapsed), attempts,
                                     attempts == 1 ? "" : "s"));
}

// The server's wait counts only for these three statuses. A 500 with a Retry-After header gives
// nothing here, and post uses its own backoff.
std::optional<std::chrono::milliseconds> retry_wait(unsigned status,
                                                  std::optional<std::chrono::milliseconds> retry_after) {
  if (status == 429 || status == 503 || status == 529) return retry_after;
  return std::nullopt;
}

// post asks this on a 400 only, and after is_request_size_error, so a text that fits both is
// reported as a request too large.
bool is_context_length_error(std::string_view text) {
  return contains_any(text, {"context_length_exceeded", "maximum context length", "context window",
                             "prompt is too long", "input length and `max_tokens` exceed context limit"});
}

namespace {

// The decimal number at text[begin, end), when it is one that fits.
std::optional<std::uint64_t> refusal_number(std::string_view text, std::size_t begin, std::size_t end) {
  // Nineteen digits stay below 10^19 and fit 64 bits, so the loop needs no overflow check. The
  // range must hold digits only, which both callers make sure of. Zero counts as no number.
  if (begin >= end || end - begin > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (value == 0) return std::nullopt;
  return value;
}

bool refusal_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Looks for the allowed limit in two known wordings and gives nothing for any other. A phrase
// found in the wrong surroundings does not end the search; the next place it occurs is tried.
std::optional<std::uint64_t> output_limit_from_refusal(std::string_view text) {
  // Anthropic: "max_tokens: 65536 > 64000, which is the maximum allowed ...".
  constexpr std::string_view kAnthropicTail = ", which is the maximum allowed number of output tokens";
  for (std::size_t at = text.find(kAnthropicTail); at != std::string_view::npos;
       at = text.find(kAnthropicTail, at + 1)) {
    // Read backwards from the fixed tail: over the digits 64000 to the "> " before them. So the
    // limit is taken and not the 65536 that was asked for.
    std::size_t begin = at;
    while (begin > 0 && refusal_digit(text[begin - 1])) --begin;
    // The test of begin keeps the substr in range. A place that fits ends the search, even when
    // refusal_number then finds no usable number.
    if (begin < at && begin >= 2 && text.substr(begin - 2, 2) == "> ") return refusal_number(text, begin, at);
  }
  // OpenAI: "... This model supports at most 32768 completion tokens, ...".
  constexpr std::string_view kOpenAiHead = "supports at most ";
  for (std::size_t at = text.find(kOpenAiHead); at != std::string_view::npos; at = text.find(kOpenAiHead, at + 1)) {
    // Here the number follows the fixed words and is read forwards. The unit after it must be
    // tokens: "supports at most 5 images" is passed over.
    const std::size_t begin = at + kOpenAiHead.size();
    std::size_t end = begin;
    while (end < text.size() && refusal_digit(text[end])) ++end;
    const std::string_view rest = text.substr(end);
    if (rest.starts_with(" completion tokens") || rest.starts_with(" output tokens")) {
      return refusal_number(text, begin, end);
    }
  }
  return std::nullopt;
}

// Limits on bytes, on the number of images and on their dimensions alike. post needs these words
// on a 400 only, as a 413 says it by its status.
bool is_request_size_error(std::string_view text) {
  return contains_any(text, {"too much media", "image dimensions exceed max allowed size", "request_too_large",
                             "request exceeds the maximum size", "too many images in request",
                             "image exceeds 5 mb maximum"});
}

// post asks this on a 404 and on a 400. On a 404 it has to come before the general reading, which
// would report the model as not found.
bool is_unsupported_image_input_error(std::string_view text) {
  return contains_any(text, {"no endpoints found that support image input", "is not a multimodal model"});
}

// The needle that ends in 'image/ leaves the type open, so it matches whichever image type the
// refusal lists first.
bool is_unreadable_image_error(std::string_view text) {
  // Anthropic's words (also relayed by OpenRouter and Databricks), then
  // OpenAI's on Chat Completions and on Responses; then the refusals of a
  // picture's format: Anthropic's for a media type it does not take or one
  // the bytes are not, OpenAI's, Gemini's.
  return contains_any(text, {"could not process image", "image_parse_error", "make sure your image is valid",
                             "does not represent a valid image", "media_type: input should be 'image/",
                             "does not match the provided media type", "invalid_image_format",
                             "unsupported mime type"});
}

namespace detail {

// A read that fails midway ends the body without an error: the status is known by then, and
// whatever text arrived is still of use.
boost::asio::awaitable<std::string> read_error_body(http::Response& response) {
  std::string collected;
  while (collected.size() < kMaxErrorBodyBytes) {
    auto chunk = co_await response.chunk();
    if (!chunk || !*chunk) break;
    collected += **chunk;
  }
  // The last chunk may overshoot the limit. The cut can split a UTF-8 character, so decode_lossy
  // has to come after it.
  if (collected.size() > kMaxErrorBodyBytes) collected.resize(kMaxErrorBodyBytes);
  co_return platform::utf8::decode_lossy(collected);
}

// Takes off every trailing slash, so a path that starts with one can be appended: "/v1//" ends as
// "/v1".
std::string base_url(const Config& config) {
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// retry_index counts from 0, which is why post passes attempt - 1.
boost::asio::awaitable<void> backoff_with_jitter(platform::rt::Clock& clock, unsigned retry_index) {
  co_await clock.sleep_for(backoff_wait(retry_index));
}

// Tries up to kMaxAttempts times and returns the first reply that parses. Each pass either returns
// or waits and continues; timeouts, failed connects and sends, malformed JSON and retryable
// statuses do the latter until the last attempt. client, clock and body are references and must
// live until the coroutine ends.
boost::asio::awaitable<Result<platform::json::Document>> post(http::Client& client, platform::rt::Clock& clock,
                                                             LoopKind kind, std::string url, const json& body,
                                                             Duration base_timeout, http::Headers auth_headers) {
  const bool openrouter = kind == LoopKind::OpenRouter;
  std::string bytes;
  try {
    // Serialized once, so all attempts send the same bytes. A string that is not valid UTF-8
    // throws here, before anything is sent.
    bytes = body.dump();
  } catch (const json::exception& e) {
    co_return std::unexpected(AgentError::llm(std::string("serialize: ") + e.what()));
  }
  // Taken once before the first attempt, so the elapsed time includes the waits between attempts.
  const auto start = clock.now();
  // Lives across attempts: each timeout, in sending or in reading the body, lengthens the limit of
  // the next attempt.
  unsigned timeout_failures = 0;
  auto elapsed = [&] { return std::chrono::duration_cast<Duration>(clock.now() - start); };
  auto fields = [](unsigned attempt) {
    return std::vector<tlog::Field>{{"attempt", std::to_string(attempt)},
                                    {"max_attempts", std::to_string(kMaxAttempts)}};
  };

  for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const bool last = attempt == kMaxAttempts;
    const Duration timeout = attempt_timeout(base_timeout, timeout_failures);
    // Built again for each attempt, because send takes the request by move.
    http::Request request = http::Request::post(url, bytes);
    request.header("content-type", "application/json");
    for (const auto& [name, value] : auth_headers) request.header(name, value);
    request.with_timeout(std::chrono::ceil<std::chrono::milliseconds>(timeout));

    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      const http::Error& e = sent.error();
      if (e.is_timeout()) ++timeout_failures;
      // Other transport errors end the call at once. On the last attempt these three do too.
      if (!last && (e.is_timeout() || e.is_connect() || e.is_send())) {
        auto f = fields(attempt);
        f.push_back({"error", e.chain_text()});
        f.push_back({"is_timeout", e.is_timeout() ? "true" : "false"});
        f.push_back({"timeout_failures", std::to_string(timeout_failures)});
        tlog::warn(kLogTarget, openrouter ? "llm: openrouter transport error, retrying" : "llm: transport error, retrying",
                   std::move(f));
        co_await backoff_with_jitter(clock, attempt - 1);
        continue;
      }
      co_return std::unexpected(terminal_llm_error(elapsed(), attempt, classify_transport_error(e, timeout)));
    }

    http::Response response = std::move(*sent);
    const unsigned status = response.status();
    if (status >= 200 && status <= 299) {
      // A declared length over the limit is refused before any of the body is read.
      if (auto declared = response.content_length(); declared && *declared > kMaxResponseBytes) {
        co_return std::unexpected(
            AgentError::llm(fmt::format("response too large: {} > {}", *declared, kMaxResponseBytes)));
      }
      std::string collected;
      std::optional<http::Error> read_error;
      while (true) {
        auto chunk = co_await response.chunk();
        if (!chunk) {
          read_error = std::move(chunk.error());
          break;
        }
        // An empty chunk value is the end of the body; a failed read was handled above.
        if (!*chunk) break;
        // A reply need not declare its length, so the sum is checked as well, before the chunk is
        // added.
        if (collected.size() + (*chunk)->size() > kMaxResponseBytes) {
          co_return std::unexpected(AgentError::llm(fmt::format("response exceeded {} bytes", kMaxResponseBytes)));
        }
        collected += **chunk;
      }
      if (read_error) {
        // Only a timeout is retried here. A body that breaks off for another reason ends the call.
        if (read_error->is_timeout() && !last) {
          ++timeout_failures;
          auto f = fields(attempt);
          f.push_back({"is_timeout", "true"});
          f.push_back({"timeout_failures", std::to_string(timeout_failures)});
          f.push_back({"error", tlog::peer_text(read_error->chain_text())});
          tlog::warn(kLogTarget,
                     openrouter ? "llm: openrouter body-read timeout, retrying with escalated budget"
                                : "llm: body-read timeout, retrying with escalated budget",
                     std::move(f));
          co_await backoff_with_jitter(clock, attempt - 1);
          continue;
        }
        co_return std::unexpected(
            terminal_llm_error(elapsed(), attempt, classify_body_read_error(*read_error, timeout)));
      }
      // The reply becomes one tree; the text goes as soon as it is read.
      auto parsed = platform::json::Document::parse(collected);
      // The swap frees the buffer; clear could keep its memory through the backoff wait below.
      std::string().swap(collected);
      if (!parsed) {
        // A success status with malformed JSON is tried again, but does not count as a timeout, so
        // the next limit stays the same.
        if (!last) {
          auto f = fields(attempt);
          f.push_back({"error", tlog::peer_text(parsed.error().message())});
          tlog::warn(kLogTarget,
                     openrouter ? "llm: openrouter malformed response body, retrying"
                                : "llm: malformed response body, retrying",
                     std::move(f));
          co_await backoff_with_jitter(clock, attempt - 1);
          continue;
        }
        co_return std::unexpected(terminal_llm_error(elapsed(), attempt, "json: " + parsed.error().message()));
      }
      co_return std::move(*parsed);
    }

    const std::string status_text = http::status_text(status);
    // Answered before the body is read, since the message does not use it.
    if (openrouter && status == 402) {
      co_return std::unexpected(
          AgentError::llm(fmt::format("OpenRouter credits exhausted — check {}", kOpenRouterCreditsUrl)));
    }
    const std::string error_body = co_await read_error_body(response);
    const std::string joined = status_text + ": " + error_body;
    // The wall clock is needed here because the header may hold a date; elapsed runs on
    // clock.now().
    const auto retry_after = parse_retry_after_header(response.headers(), clock.system_now());

    // A 403 from OpenRouter is not taken for a login failure and ends as the plain error at the
    // bottom.
    if (status == 401 || (status == 403 && !openrouter)) co_return std::unexpected(AgentError::llm_auth(error_body));
    // Too large a request is refused alike on every attempt: it is answered
    // by sending less, never by sending the same again.
    if (status == 413 || (status == 400 && is_request_size_error(error_body))) {
      co_return std::unexpected(AgentError::llm_request_too_large(joined));
    }
    // A 404 has several meanings, tried from the narrowest: no image input, then OpenRouter
    // without an endpoint for the parameters, and only then an unknown model.
    if (status == 404) {
      if (is_unsupported_image_input_error(error_body)) {
        co_return std::unexpected(AgentError::unsupported_image_input(error_body));
      }
      if (openrouter && error_body.find("No endpoints found that can handle the requested parameters") !=
                            std::string::npos) {
        co_return std::unexpected(AgentError::llm(std::string(kOpenRouterNoEndpoint) + error_body));
      }
      co_return std::unexpected(AgentError::llm_model_not_found(joined));
    }
    if (retryable_status(status)) {
      if (!last) {
        // A busy provider's own wait beats our guess on every route.
        const auto asked = retry_wait(status, retry_after);
        if (!openrouter) {
          auto f = fields(attempt);
          f.push_back({"status", std::to_string(status)});
          if (asked) f.push_back({"retry_after", seconds_text(*asked)});
          tlog::warn(kLogTarget, "llm: retryable status, retrying", std::move(f));
        }
        // The server's wait replaces the backoff and gets no jitter.
        if (asked) {
          co_await clock.sleep_for(*asked);
        } else {
          co_await backoff_with_jitter(clock, attempt - 1);
        }
        continue;
      }
      if (openrouter && status == 429) {
        co_return std::unexpected(terminal_llm_error(elapsed(), attempt, "rate limited: " + error_body));
      }
      // Reached on the last attempt only. A 503 that names an error_type falls through to the
      // exhausted-retries text; one without it is reported as no endpoint.
      if (openrouter && status == 503 && !openrouter_error_type(error_body)) {
        co_return std::unexpected(AgentError::llm(std::string(kOpenRouterNoEndpoint) + error_body));
      }
      co_return std::unexpected(terminal_llm_error(elapsed(), attempt, "exhausted retries: " + joined));
    }
    if (status == 400) {
      // The first match wins, so a text about context length is not looked at for images.
      if (is_context_length_error(error_body)) co_return std::unexpected(AgentError::llm_context_exceeded(joined));
      if (is_unsupported_image_input_error(error_body)) {
        co_return std::unexpected(AgentError::unsupported_image_input(error_body));
      }
      if (is_unreadable_image_error(error_body)) co_return std::unexpected(AgentError::unreadable_image(joined));
    }
    // What no branch above claimed, such as a 422, fails here at the first attempt with status and
    // body.
    co_return std::unexpected(AgentError::llm(joined));
  }
  // Not reached: the last attempt always returns.
  co_return std::unexpected(AgentError::llm("exhausted retries"));
}

}  // namespace detail
}  // namespace tw_agent::llm
