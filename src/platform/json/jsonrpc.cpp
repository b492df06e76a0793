/*
 * Turns incoming JSON-RPC text into typed messages, and outgoing ones into values and compact
 * text. A line is parsed into one shared tree; classification copies out the small envelope, while
 * params and result stay behind as Payloads that hold the tree alive. A separate skimmer works on
 * raw text alone, with helpers that step over strings and values by position. On the way out the
 * builders make objects, and the serialiser writes them itself, turning to nlohmann's dump for
 * numbers and when a string is not valid UTF-8.
 */
#include "platform/json/jsonrpc.hpp"

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace platform::jsonrpc {

namespace {

constexpr std::string_view kMethodNotText = "jsonrpc: method must be a string";

// Skips white space.
void skip_space(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Skips a string that starts at t[i] == '"'; false when it does not end.
bool skip_string(std::string_view t, std::size_t& i) {
  // A backslash takes the byte after it along, so in `"a\"b"` the second quote does not end the
  // string and the third does. After a false return `i` can lie past the end, so callers must stop
  // there.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Skips one value without reading it (brackets counted, strings skipped).
bool skip_value(std::string_view t, std::size_t& i) {
  // Depth is a count of open brackets, without their kind. `{"a":[1]}` goes 1, 2, 1, 0 and ends
  // there; a string or bare scalar met at depth 0 ends the loop after one turn.
  std::size_t depth = 0;
  do {
    if (i >= t.size()) return false;
    const char c = t[i];
    if (c == '"') {
      if (!skip_string(t, i)) return false;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ']' || c == '}') {
      // A closing bracket with nothing open means that the value is missing, as in `{"id":}`.
      if (depth == 0) return false;
      --depth;
      ++i;
    } else if (depth == 0) {
      // A bare scalar: up to the next delimiter.
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
             t[i] != '\n' && t[i] != '\r')
        ++i;
    } else {
      ++i;
    }
  } while (depth > 0);
  return true;
}

}  // namespace

SkimmedEnvelope skim_envelope(std::string_view t) {
  SkimmedEnvelope out;
  std::size_t i = 0;
  skip_space(t, i);
  if (i >= t.size() || t[i] != '{') return out;
  ++i;
  // Each break keeps what was found so far. The cut text `{"id":7,"params":[` still gives id 7:
  // the first member is complete, and skipping the second fails at the end of the text.
  for (;;) {
    skip_space(t, i);
    if (i >= t.size() || t[i] != '"') break;
    const std::size_t key_begin = i;
    if (!skip_string(t, i)) break;
    const std::string_view key = t.substr(key_begin, i - key_begin);
    skip_space(t, i);
    if (i >= t.size() || t[i] != ':') break;
    ++i;
    skip_space(t, i);
    const std::size_t value_begin = i;
    if (!skip_value(t, i)) break;
    const std::string_view value = t.substr(value_begin, i - value_begin);
    // Keys are compared as raw text with their quotes, so a name spelled with escapes does not
    // match.
    if (key == "\"id\"") {
      // Cleared first, so that the last "id" decides: `{"id":1,"id":[2]}` ends with no id.
      out.id.reset();
      // The value can be empty, because skip_value accepts a bare scalar of no bytes when a comma
      // follows the colon. Arrays and objects are passed over without parsing, which bounds the
      // work to a scalar.
      if (!value.empty() && value.front() != '[' && value.front() != '{') {
        if (auto v = platform::json::parse(value)) out.id = std::move(*v);
      }
    } else if (key == "\"method\"") {
      out.method = true;
    }
    skip_space(t, i);
    if (i >= t.size() || t[i] != ',') break;
    ++i;
  }
  return out;
}


// Takes the message apart: params, result and error are moved out, so a
// large message is never held twice.
Message classify(nlohmann::json&& value) {
  // `find` is asked of objects only; the other case takes `end()` so that the iterator can still
  // be compared.
  const auto version = value.is_object() ? value.find("jsonrpc") : value.end();
  // The order matters: the string type is checked before get_ref, which throws on another type.
  if (!value.is_object() || version == value.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != "2.0") {
    nlohmann::json id = nullptr;
    if (value.is_object()) {
      if (auto it = value.find("id"); it != value.end()) id = *it;
    }
    return Invalid{std::move(id), kInvalidRequest, "jsonrpc: missing or invalid version"};
  }
  const auto id = value.find("id");
  const auto method = value.find("method");
  const auto params = value.find("params");
  const bool has_id = id != value.end();
  const bool has_method = method != value.end() && method->is_string();
  if (method != value.end() && !has_method) {
    return Invalid{has_id ? *id : nlohmann::json(nullptr), kInvalidRequest, std::string(kMethodNotText)};
  }
  // Moving empties the member but leaves it in the object, so the `id` and `method` iterators stay
  // valid for the lines below.
  nlohmann::json params_value = params != value.end() ? std::move(*params) : nlohmann::json(nullptr);
  if (has_method && has_id) {
    return Request{*id, method->get<std::string>(), std::move(params_value)};
  }
  if (has_method) return Notification{method->get<std::string>(), std::move(params_value)};
  if (has_id) {
    Response r{*id, Payload(), std::nullopt};
    const auto result = value.find("result");
    const auto error = value.find("error");
    // An "error" member wins over a "result" beside it: the result then stays a null payload.
    if (result != value.end() && error == value.end()) r.result = Payload(std::move(*result));
    if (error != value.end()) r.error = std::move(*error);
    return r;
  }
  return Invalid{nullptr, kInvalidRequest, "jsonrpc: missing method and id"};
}

// Copies the whole value so that the moving overload can take the copy apart; pass an rvalue for
// large messages.
Message classify(const nlohmann::json& value) { return classify(nlohmann::json(value)); }

Payload::Payload(nlohmann::json value) : value_(std::move(value)) {}

Payload::Payload(std::shared_ptr<const platform::json::Document> document, std::string member)
    : document_(std::move(document)), member_(std::move(member)) {}

// One null tree serves every payload whose member is not found. Being static, it outlives any
// reference a callback of with_node returns.
const platform::json::Document& Payload::null_document() {
  static const platform::json::Document none = platform::json::Document::from_value(nlohmann::json());
  return none;
}

// A value payload answers from its value directly, so that with_node does not build a tree merely
// for this question.
bool Payload::is_null() const {
  if (!document_) return value_.is_null();
  return with_node([](const platform::json::Node& n, const platform::json::Document*) { return n.is_null(); });
}

nlohmann::json Payload::value() const {
  if (!document_) return value_;
  return with_node([](const platform::json::Node& n, const platform::json::Document*) {
    return platform::json::to_value(n);
  });
}

// `document` must not be null. `root` refers into the tree, which this parameter keeps alive until
// the return.
Classified classify(std::shared_ptr<const platform::json::Document> document) {
  namespace pj = platform::json;
  const auto& root = document->root();
  // Copies a member out of the tree as a value; nullopt means absent, which differs from a member
  // that is null.
  auto value_of = [&root](std::string_view key) -> std::optional<nlohmann::json> {
    if (auto found = root.find(key)) return pj::to_value(*found);
    return std::nullopt;
  };
  if (!root.is_object()) return {Invalid{nullptr, kInvalidRequest, "jsonrpc: missing or invalid version"}, {}};
  const auto version = root.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") {
    return {Invalid{value_of("id").value_or(nullptr), kInvalidRequest, "jsonrpc: missing or invalid version"}, {}};
  }
  const auto method = root.find("method");
  const bool has_method = method && method->is_string();
  // Kept as an optional so that `"id":null` still counts as an id: with a string method it makes a
  // Request, not a Notification.
  std::optional<nlohmann::json> id = value_of("id");
  if (method && !has_method) return {Invalid{id.value_or(nullptr), kInvalidRequest, std::string(kMethodNotText)}, {}};
  const bool has_params = static_cast<bool>(root.find("params"));
  // The payload shares ownership of the tree and so can outlive this call. Without params an empty
  // payload is used, which does not hold the tree.
  Payload params = has_params ? Payload(document, "params") : Payload();
  if (has_method && id) return {Request{std::move(*id), std::string(method->as_string()), nullptr}, std::move(params)};
  if (has_method) return {Notification{std::string(method->as_string()), nullptr}, std::move(params)};
  if (id) {
    Response r{std::move(*id), Payload(), std::nullopt};
    const bool has_result = static_cast<bool>(root.find("result"));
    const bool has_error = static_cast<bool>(root.find("error"));
    if (has_result && !has_error) r.result = Payload(document, "result");
    if (has_error) r.error = value_of("error");
    return {std::move(r), {}};
  }
  return {Invalid{nullptr, kInvalidRequest, "jsonrpc: missing method and id"}, {}};
}

Classified read_classified(std::string_view line) {
  auto parsed = platform::json::Document::parse(line);
  if (!parsed) return {Invalid{nullptr, kParseError, "jsonrpc: parse: " + parsed.error().message()}, {}};
  // Shared ownership starts here, since the params or result payload goes on reading from this
  // tree after the return.
  return classify(std::make_shared<const platform::json::Document>(std::move(*parsed)));
}

Message read_message(std::string_view line) {
  Classified in = read_classified(line);
  // Classification left the message's own params null; the payload beside it is turned into a
  // value here. A response needs nothing, as its result is a payload already.
  if (auto* r = std::get_if<Request>(&in.message)) r->params = in.params.value();
  if (auto* n = std::get_if<Notification>(&in.message)) n->params = in.params.value();
  return std::move(in.message);
}

nlohmann::json ok(nlohmann::json id, nlohmann::json result) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

nlohmann::json err(nlohmann::json id, std::int32_t code, std::string_view message) {
  nlohmann::json out = nlohmann::json::object();
  // Pairs that start with a string make nlohmann build an object here, not an array of arrays.
  out["error"] = {{"code", code}, {"message", std::string(message)}};
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  return out;
}

nlohmann::json request(nlohmann::json id, std::string_view method, nlohmann::json params) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::move(id);
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

nlohmann::json notification(std::string_view method, nlohmann::json params) {
  nlohmann::json out = nlohmann::json::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = std::move(params);
  return out;
}

namespace {

// Where the first byte at or after `i` that needs an escape (a control
// character, '"' or '\\') is: sixteen bytes at a time while none does (eight
// without SSE2).
std::size_t next_to_escape(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i controls = _mm_set1_epi8(0x1f), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // The bound keeps the load inside the string; fewer than sixteen remaining bytes go to the loop
  // below.
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A byte at most 0x1f saturates to zero.
    const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, controls), _mm_setzero_si128());
    const __m128i flagged =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // The mask has one bit for each byte, the lowest for the first, so its trailing zeros are the
    // offset: a quote at byte 3 gives 0b1000 and the answer i + 3. `__builtin_ctz` is undefined
    // for 0, hence the test first.
    if (const int mask = _mm_movemask_epi8(flagged); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
  for (; i < s.size(); ++i) {
    // Unsigned, because a UTF-8 byte from 0x80 up would be negative as a signed char and pass for
    // a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
#else
  for (;; ++i) {
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      // A byte's high bit comes up when it is below 0x20 or when its XOR with the sought character
      // is zero: 0x00 - 0x01 gives 0xff. The `& ~` terms keep bytes from 0x80 up from being
      // flagged. A borrow can flag a neighbour too, but only beside a real hit, so the word tells
      // whether there is one, not where; the byte test below finds the place in either byte order.
      const std::uint64_t flagged = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                    ((backslash - kOnes) & ~backslash);
      if ((flagged & kHigh) != 0) break;
      i += 8;
    }
    if (i >= s.size()) return s.size();
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
#endif
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the text not copied yet. For `a"b` the loop stops at 1, copies `a`, sets `run` to 2
  // and writes the escape; the last append adds `b`.
  std::size_t run = 0;
  for (std::size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
}

// Has to stay in step with the switch in append_escaped. A short escape puts two bytes in place of
// one, so it adds 1; the long form puts six, so it adds 5. An `x` followed by 0x1b counts 2 + 5 =
// 7.
std::size_t escaped_size(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1)) {
    switch (s[i]) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 1; break;
      default: n += 5;  // \u00XX
    }
  }
  return n;
}

namespace {

// nlohmann's compact dump escapes a string one byte at a time through a
// UTF-8 decoder: a large text (a 10 MiB file read, a big tool result) spent
// most of its answer's time there. This writer gives the same bytes, copying
// the runs that need no escape whole; false when a string is not valid UTF-8
// (the caller lets nlohmann report it, with its own error text).
bool append_string(std::string& out, const std::string& s) {
  // Checked before anything is appended, since append_escaped relies on valid UTF-8.
  if (platform::utf8::valid_up_to(s) != s.size()) return false;
  // Leaves a sixteenth for escapes and two bytes for the quotes: a string of 8000 bytes asks for
  // 8502 more.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  append_escaped(out, s);
  out += '"';
  return true;
}

// False passes straight up through the recursion and leaves `out` half written, so the caller must
// drop it.
bool append_value(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.cbegin(); it != j.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        // Member names go through the same UTF-8 check and escapes as string values.
        if (!append_string(out, it.key())) return false;
        out += ':';
        if (!append_value(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::string:
      return append_string(out, j.get_ref<const std::string&>());
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return true;
    default:
      // Numbers (and binary values) in nlohmann's own notation.
      out += j.dump();
      return true;
  }
}

}  // namespace

std::optional<std::string> serialize(const nlohmann::json& message, std::string* error) {
  std::string out;
  if (append_value(out, message)) return out;
  // The partial text is given up and nlohmann writes the message again; its dump throws on invalid
  // UTF-8, and that text becomes `error`.
  try {
    return message.dump();
  } catch (const nlohmann::json::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

bool is_blank(std::string_view line) { return platform::utf8::trim(line).empty(); }

}  // namespace platform::jsonrpc
