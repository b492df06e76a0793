/*
 * Reads relay text frames into typed messages, sorts connection and login failures into final and
 * retryable ones, and hands events to a worker pool for verification. Two readers take event
 * frames: one builds a JSON tree and handles each message type, the other walks the text once with
 * a cursor and gives up on anything unusual, so its empty result is no verdict on the frame.
 * Rate-limit hints are read from the error text, and that one result feeds both the retry wait and
 * the choice between final and retryable. Apart from the cursor of a single read, the functions
 * here keep no state between calls.
 */
#include "tw_harness/relay/message.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event_json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/rt/rt_task.hpp"
#include "platform/utf8.hpp"
#include "tw_core/verification.hpp"

namespace tw_harness::relay {

namespace {

RelayError unexpected_whole(std::string_view text) { return RelayError::unexpected_message(std::string(text)); }

// A cursor over one frame for read_plain_event_frame. Every method returns
// false for anything the strict reader might read otherwise; the text is
// then left to it.
class PlainReader {
 public:
  // The strict reader's own bound: tags of tiny values (`[[],[],...]`)
  // past it are left to that reader, which refuses them.
  explicit PlainReader(std::string_view text) : s_(text), budget_(platform::json::tree_budget(text)) {}

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // A failed call may still have moved past white space but never past another character, so
  // callers can try one character and then a different one, as tags does with ']' and then '['.
  bool eat(char c) {
    skip_space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }

  // A JSON string, escapes decoded; control characters, invalid UTF-8 and
  // unpaired surrogates are refused as the strict reader refuses them.
  bool string(std::string& out) {
    // Each turn of the loop copies one run of ordinary bytes, then handles what ended it: the
    // closing quote, an escape, or something to refuse. On a false return, out holds a partial
    // string that must not be used.
    out.clear();
    if (!eat('"')) return false;
    for (;;) {
      const std::size_t start = i_;
      bool wide = false;
      // Eight bytes at a time while none of them ends the run (a quote, a
      // backslash or a control character); the word that holds one gives
      // the place of the first, and the bytes left at the end of the text
      // are read one by one below.
      constexpr std::uint64_t kOnes = 0x0101010101010101u;
      constexpr std::uint64_t kHighs = 0x8080808080808080u;
      while (i_ + 8 <= s_.size()) {
        std::uint64_t word;
        std::memcpy(&word, s_.data() + i_, sizeof word);
        // XOR turns a matching byte into zero, and subtracting 1 from a zero byte sets its high
        // bit. The `& ~` terms drop bytes whose high bit was already set, so UTF-8 bytes of 0x80
        // and above are not taken for terminators or control characters.
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        const std::uint64_t ends = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                    ((word - kOnes * 0x20) & ~word)) &
                                   kHighs;
        if (ends) {
          // The lowest flag is exact (a borrow only runs upwards, into the
          // bytes after it): the run ends there, and only the bytes before
          // it count for `wide`. The first byte is the lowest only on a
          // little-endian machine; elsewhere the bytes are read one by one.
          if constexpr (std::endian::native != std::endian::little) break;
          const int before = std::countr_zero(ends) / 8;
          // Masks the bytes ahead of the terminator: with before = 3 the shift is 40 and the mask
          // is 0xFFFFFF. Zero is handled apart because shifting a 64-bit value by 64 is undefined.
          const std::uint64_t kept = before == 0 ? 0 : (~std::uint64_t{0} >> (64 - 8 * before));
          wide |= (word & kHighs & kept) != 0;
          i_ += static_cast<std::size_t>(before);
          break;
        }
        wide |= (word & kHighs) != 0;
        i_ += 8;
      }
      // Reads the tail of fewer than eight bytes. If the word loop already stopped on a
      // terminator, this one ends at once without moving.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++i_;
      }
      const std::string_view run = s_.substr(start, i_ - start);
      // Pure ASCII runs skip the UTF-8 check. Checking run by run is enough, since a multi-byte
      // character cannot continue across a quote or backslash.
      if (wide && !platform::utf8::is_valid(run)) return false;
      out.append(run);
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\' || i_ >= s_.size()) return false;  // a control character or a cut escape
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is accepted only as the second half of a pair, which the next branch
          // reads itself; one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          platform::utf8::append_char(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A plain non-negative integer (no sign, fraction or exponent) that fits.
  bool unsigned_integer(std::uint64_t& out) {
    skip_space();
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    out = 0;
    // A leading zero is consumed alone, so for "01" the final check sees the 1 and refuses it, as
    // JSON forbids leading zeros.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, so out never wraps. With out at 1844674407370955161, a next
        // digit of 5 still fits and gives the largest 64-bit value, while 6 is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        out = out * 10 + digit;
        ++i_;
      }
    }
    return i_ >= s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E' && (s_[i_] < '0' || s_[i_] > '9'));
  }

  // [[string, ...], ...]
  bool tags(nostr::Tags& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      // Room is charged before the element is added, so a frame over budget is refused before the
      // vector grows.
      if (!eat('[') || !room_for_one_more(out)) return false;
      nostr::Tag& tag = out.emplace_back();
      // In a do-while, continue jumps to the condition, so after an empty tag the next comma is
      // still looked for.
      if (eat(']')) continue;
      do {
        if (!room_for_one_more(tag) || !string(tag.emplace_back())) return false;
        // Long strings are charged for their own block, including the terminator. Those under 16
        // bytes are counted as part of their slot in the vector, which was charged already.
        if (tag.back().size() >= 16 && !charge(tag.back().capacity() + 1)) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    } while (eat(','));
    return eat(']');
  }

  // The event object with its seven members, each exactly once.
  bool event(nostr::Event& ev) {
    if (!eat('{')) return false;
    unsigned seen = 0;
    std::string key;
    do {
      if (!string(key) || !eat(':')) return false;
      unsigned bit = 0;
      bool ok = false;
      if (key == "id") {
        bit = 1, ok = string(ev.id);
      } else if (key == "pubkey") {
        bit = 2, ok = string(ev.pubkey);
      } else if (key == "created_at") {
        bit = 4, ok = unsigned_integer(ev.created_at);
      } else if (key == "kind") {
        std::uint64_t kind = 0;
        bit = 8, ok = unsigned_integer(kind) && kind <= 65535;
        // The cast may cut a kind above 65535, but ok is then false and the event is refused
        // below.
        ev.kind = static_cast<std::uint16_t>(kind);
      } else if (key == "tags") {
        bit = 16, ok = tags(ev.tags);
      } else if (key == "content") {
        bit = 32, ok = string(ev.content);
      } else if (key == "sig") {
        bit = 64, ok = string(ev.sig);
      }
      if (!ok || (seen & bit)) return false;
      seen |= bit;
    } while (eat(','));
    return eat('}') && seen == 127;
  }

 private:
  bool charge(std::size_t bytes) {
    // Compares with what is left instead of adding first, so a huge request cannot wrap around. A
    // refused charge leaves used_ unchanged.
    if (bytes > budget_ - std::min(used_, budget_)) return false;
    used_ += bytes;
    return true;
  }
  // Grows `v` as it would grow itself, charging the new block.
  template <class Vector>
  bool room_for_one_more(Vector& v) {
    if (v.size() < v.capacity()) return true;
    // Capacity goes 1, 2, 4, 8, and each new block is charged in full with no credit for the old
    // one: a vector that reaches five elements has paid for 1 + 2 + 4 + 8 = 15 slots.
    const std::size_t next = v.capacity() == 0 ? 1 : 2 * v.capacity();
    if (!charge(next * sizeof(typename Vector::value_type))) return false;
    v.reserve(next);
    return true;
  }

  // Shifts digits into the value already in out, so the caller must set it to zero first.
  bool hex4(char32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      out = (out << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  // A view only: the frame's text must outlive the reader. Decoded strings are copied out of it.
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t budget_ = 0;
  // Only grows, and covers the whole frame, not a single tag.
  std::size_t used_ = 0;
};

}  // namespace

std::expected<RelayMessage, RelayError> parse_relay_message(std::string_view text) {
  // A member name given twice (in an event above all: its signature covers
  // only one of them) is refused rather than read as its last value. The
  // frame is read once, as the reader's tree; an event is taken from it
  // without a generic copy.
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::Document::parse(text, options);
  if (!parsed) return std::unexpected(RelayError::json(parsed.error().message()));
  const auto& root = parsed->root();
  if (!root.is_array())
    return std::unexpected(RelayError::json(platform::json::text::invalid_type(root.unexpected(), "a sequence")));
  std::vector<platform::json::Node> arr;
  for (const platform::json::Node& item : root.items()) {
    if (arr.size() == 4) break;  // no message reads past its fourth element
    arr.push_back(item);
  }
  // The first element names the message type, so an empty array or a first element that is not a
  // string cannot be dispatched.
  if (arr.empty() || !arr[0].is_string()) return std::unexpected(unexpected_whole(text));
  const std::string type(arr[0].as_string());
  // Gives nothing both for a missing element and for one of another type; each message type below
  // decides whether that is an error or an empty text.
  auto str_at = [&](std::size_t i) -> std::optional<std::string> {
    if (arr.size() <= i || !arr[i].is_string()) return std::nullopt;
    return std::string(arr[i].as_string());
  };

  if (type == "EVENT") {
    auto sub = str_at(1);
    if (!sub || arr.size() < 3) return std::unexpected(unexpected_whole(text));
    auto event = nostr::event_from_node(arr[2]);
    if (!event) return std::unexpected(RelayError::json(event.error().message()));
    return RelayMessage{RelayMessage::Event{std::move(*sub), std::move(*event)}};
  }
  if (type == "OK") {
    auto id = str_at(1);
    if (!id) return std::unexpected(unexpected_whole(text));
    // Only a literal true counts as accepted. A missing third element, or one such as 1 or "true",
    // reads as a rejection and not as a bad frame.
    bool accepted = arr.size() > 2 && arr[2].kind() == platform::json::Kind::boolean && arr[2].as_bool();
    auto msg = str_at(3);
    return RelayMessage{RelayMessage::Ok{std::move(*id), accepted, msg ? std::move(*msg) : std::string()}};
  }
  if (type == "EOSE") {
    auto sub = str_at(1);
    if (!sub) return std::unexpected(unexpected_whole(text));
    return RelayMessage{RelayMessage::Eose{std::move(*sub)}};
  }
  if (type == "CLOSED") {
    auto sub = str_at(1);
    if (!sub) return std::unexpected(unexpected_whole(text));
    auto msg = str_at(2);
    return RelayMessage{RelayMessage::Closed{std::move(*sub), msg ? std::move(*msg) : std::string()}};
  }
  if (type == "NOTICE") {
    // Unlike the other types, a notice has no required field, so `["NOTICE"]` yields an empty
    // message.
    auto msg = str_at(1);
    return RelayMessage{RelayMessage::Notice{msg ? std::move(*msg) : std::string()}};
  }
  if (type == "AUTH") {
    auto challenge = str_at(1);
    if (!challenge) return std::unexpected(unexpected_whole(text));
    return RelayMessage{RelayMessage::Auth{std::move(*challenge)}};
  }
  return std::unexpected(RelayError::unexpected_message("unknown message type: " + type));
}

// Takes exactly three elements and nothing but white space after the array. A frame with a fourth
// element gives nullopt here, though parse_relay_message would ignore the extra one. The checks
// run left to right and each moves the cursor, so their order is the frame's grammar.
std::optional<RelayMessage::Event> read_plain_event_frame(std::string_view text) {
  PlainReader r(text);
  RelayMessage::Event out;
  std::string type;
  if (!r.eat('[') || !r.string(type) || type != "EVENT" || !r.eat(',') || !r.string(out.subscription_id) ||
      !r.eat(',') || !r.event(out.event) || !r.eat(']') || !r.at_end())
    return std::nullopt;
  return out;
}

std::optional<platform::uuid::Uuid> channel_id_from_sub_id(std::string_view subscription_id) {
  if (!subscription_id.starts_with("ch-")) return std::nullopt;
  auto id = platform::uuid::Uuid::parse(subscription_id.substr(3));
  if (!id) return std::nullopt;
  return *id;
}

// The first "h" tag whose value parses wins; one with a bad value is skipped and the search goes
// on.
std::optional<platform::uuid::Uuid> extract_h_tag_uuid(const nostr::Event& event) {
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "h") continue;
    if (auto id = platform::uuid::Uuid::parse(tag[1])) return *id;
  }
  return std::nullopt;
}

// Goes by the wording of the message, since resolvers on different systems phrase the same failure
// differently. The match is case-sensitive.
bool is_dns_error(const RelayError& error) {
  const std::string text = error.message();
  static constexpr std::array<std::string_view, 4> kMarkers = {
      "nodename nor servname", "Name or service not known", "No such host", "failed to lookup address"};
  for (auto m : kMarkers)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

// Reads the number after the first hint only: "retry in 30s" gives 30, while "retry in a while"
// and a number too large for 64 bits give nullopt. Counting digits keeps a real 0 apart from no
// number at all.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view message) {
  constexpr std::string_view kHint = "retry in ";
  auto pos = message.find(kHint);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(pos + kHint.size());
  // The text after the hint ends at the next hint; digits never contain one, so reading
  // the leading digits of the rest is the same.
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The outer optional says whether this is a rate limit at all, the inner one whether it named a
// usable wait. Callers must test both levels before reading the seconds.
std::optional<std::optional<std::chrono::seconds>> login_rate_limit(const RelayError& error) {
  if (error.kind() != RelayError::Kind::AuthFailed) return std::nullopt;
  std::string_view t = error.text();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r' ||
                        t.front() == '\f' || t.front() == '\v'))
    t.remove_prefix(1);
  if (!t.starts_with("rate-limited:")) return std::nullopt;
  auto secs = parse_rate_limit_retry_secs(t);
  // A day is more than any relay means; a larger number is read as a day.
  constexpr std::uint64_t kLongest = 24 * 60 * 60;
  // The inner type is spelled out because a bare nullopt would empty the outer optional and report
  // no rate limit.
  if (!secs) return std::optional<std::chrono::seconds>();
  return std::optional<std::chrono::seconds>(std::chrono::seconds(std::min(*secs, kLongest)));
}

// The ladder wait is a floor: with a ladder of 10 s, a hint of 30 s waits 30 s and a hint of 5 s
// still waits 10 s.
platform::rt::Clock::duration login_retry_wait(const RelayError& error, platform::rt::Clock::duration ladder_wait) {
  auto limited = login_rate_limit(error);
  if (!limited || !*limited) return ladder_wait;
  const auto asked = std::chrono::duration_cast<platform::rt::Clock::duration>(**limited);
  return std::max(asked, ladder_wait);
}

// True means the error is treated as final, false that it may pass on another try.
bool is_terminal_connect_error(const RelayError& error) {
  using K = RelayError::Kind;
  switch (error.kind()) {
    case K::Json:
    case K::Http:
    case K::UnexpectedMessage: return true;
    case K::NoAuthChallenge:
    case K::ConnectionClosed:
    case K::Timeout: return false;
    case K::AuthFailed: {
      // Must come before the prefix test below: a "rate-limited:" text does not start with
      // "error:" and would otherwise count as final.
      if (login_rate_limit(error)) return false;
      std::string_view t = error.text();
      std::size_t i = 0;
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f' ||
                              t[i] == '\v'))
        ++i;
      // Among the remaining login failures, only those the relay marks "error:" may be retried;
      // any other text, even an empty one, is final.
      return !t.substr(i).starts_with("error:");
    }
    case K::WebSocket: break;
  }
  // Without details of the WebSocket failure there is nothing to judge it by, so it counts as
  // final.
  if (!error.ws_error()) return true;
  const auto& e = *error.ws_error();
  using WK = platform::ws::Error::Kind;
  using platform::ws::TlsCause;
  switch (e.kind()) {
    case WK::connection_closed:
    case WK::already_closed:
    case WK::write_buffer_full:
    case WK::timeout: return false;
    case WK::io:
      // An I/O error can carry a TLS cause. Certificate and compatibility problems are final,
      // while a plain I/O failure is retryable.
      switch (e.tls_cause()) {
        case TlsCause::no_certificates_presented:
        case TlsCause::unsupported_name_type:
        case TlsCause::peer_incompatible:
        case TlsCause::invalid_certificate:
        case TlsCause::invalid_certificate_revocation_list: return true;
        case TlsCause::none:
        case TlsCause::other: return false;
      }
      return false;
    case WK::tls:
    case WK::capacity:
    case WK::utf8:
    case WK::attack_attempt:
    case WK::url:
    case WK::http_format: return true;
    case WK::protocol: {
      // Only a connection lost during the handshake or reset without a closing one is retryable;
      // other protocol violations are final.
      auto v = e.protocol_violation();
      return !(v == platform::ws::ProtocolViolation::handshake_not_finished ||
               v == platform::ws::ProtocolViolation::reset_without_closing_handshake);
    }
    case WK::http: {
      auto s = e.http_status();
      if (!s) return true;
      // Timeout, too many requests and server errors may clear up, so 503 is retryable while 401
      // or 404 is final.
      return !(*s == 408 || *s == 429 || (*s >= 500 && *s <= 599));
    }
  }
  return true;
}

// Takes its variation from the clock's position within the current second, not from a random
// generator, so equal clock readings give equal results.
std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds nominal, const platform::rt::Clock& clock) {
  double factor = 0.8;
  const auto since_epoch = clock.system_now().time_since_epoch();
  // A clock set before 1970 would give a negative remainder and push the factor below 0.8, so it
  // keeps the plain 0.8.
  if (since_epoch >= std::chrono::system_clock::duration::zero()) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count();
    factor = 0.8 + 0.4 * static_cast<double>(sub) / 4294967295.0;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(nominal.count()) * factor));
}

std::chrono::nanoseconds jittered_duration(std::uint64_t seconds, std::uint32_t nanos,
                                           const platform::rt::Clock& clock) {
  return jittered_duration(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos), clock);
}

// Takes the event by value and gives the same one back on success, so a caller can only get it
// back through a passed check.
std::expected<nostr::Event, tw_core::error::VerificationError> verification_job(nostr::Event event) {
  if (auto ok = tw_core::verification::verify_event(event); !ok) return std::unexpected(ok.error());
  return event;
}

boost::asio::awaitable<
    std::expected<std::expected<nostr::Event, tw_core::error::VerificationError>, platform::rt::JoinError>>
verify_on_pool(nostr::Event event, platform::rt::BlockingPool* pool) {
  auto& p = pool ? *pool : platform::rt::default_blocking_pool();
  // Built apart from the co_await: g++ 12 mishandles temporaries inside one.
  auto job = [ev = std::move(event)]() mutable { return verification_job(std::move(ev)); };
  auto result = co_await p.run(std::move(job));
  co_return result;
}

}  // namespace tw_harness::relay
