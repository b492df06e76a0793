/*
 * Answers git's credential requests with a signed NIP-98 event in place of a password. run reads
 * the request, picks the method out of the server's Nostr challenge, loads the key, builds the URL
 * to sign and writes the finished credential. A process serves one request and keeps nothing, so
 * the count of tokens given in a row travels through git as a state line: state_value writes it
 * and tokens_in_a_row reads it back on the next call. The URL compared there must therefore be
 * spelled exactly as the one signed.
 */
#include "git_nostr/credential.hpp"

#include "git_nostr/config.hpp"
#include "nostr/event.hpp"
#include "nostr/nip98.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace git_credential_nostr {

namespace {

// Returns the exit status, so a caller can report and leave in one statement. The text goes to
// stderr because stdout carries the answer to git.
int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

// One line of the request, or nothing at the end of input. `budget` is what
// is left of the request's size limit; reading a byte past it sets `over`
// and stops, so an endless stream is never held in memory.
std::optional<std::string> read_line(std::FILE* in, std::size_t& budget, bool& over) {
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    // Tested only once a further byte has been read, so a request of exactly the limit followed by
    // the end of input is accepted.
    if (budget == 0) {
      over = true;
      return std::nullopt;
    }
    --budget;
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // Tells the end of input from an empty line: a lone newline gives "", which ends the request,
  // while no byte at all gives nothing. A last line without its newline is still returned.
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Reads until a blank line, the end of input or a line that is not UTF-8, and keeps what came
// before. A repeated protocol, host or path replaces the earlier one, whereas the first Nostr
// challenge stays. Unknown lines are skipped.
std::expected<CredRequest, std::string> read_request(std::FILE* in) {
  CredRequest r;
  std::size_t budget = kMaxRequest;
  bool over = false;
  while (auto line = read_line(in, budget, over)) {
    if (line->empty() || !platform::utf8::is_valid(*line)) break;
    std::string_view l = *line;
    if (l == "capability[]=authtype") r.authtype = true;
    else if (l == "capability[]=state") r.state = true;
    else if (l.starts_with("state[]=") && l.substr(8).starts_with(kStatePrefix))
      r.previous = std::string(l.substr(8 + kStatePrefix.size()));
    else if (l.starts_with("protocol=")) r.protocol = std::string(l.substr(9));
    else if (l.starts_with("host=")) r.host = std::string(l.substr(5));
    else if (l.starts_with("path=")) r.path = std::string(l.substr(5));
    else if (l.starts_with("wwwauth[]=") && l.substr(10).starts_with("Nostr ") && !r.challenge)
      r.challenge = std::string(l.substr(10));
  }
  // read_line gives nothing both at the end and past the limit, so only this flag tells a complete
  // request from one cut short.
  if (over) return std::unexpected("credential request exceeds " + std::to_string(kMaxRequest) + "-byte size limit");
  return r;
}

// Splits the challenge at commas and takes the first method parameter. From Nostr realm="x",
// method="GET" the second piece, trimmed, is method="GET"; cutting 8 characters leaves GET" and
// the text up to the quote is the result. The match is exact, so "get" gives nothing, and a first
// method that is not listed ends the search.
std::optional<std::string> challenge_method(std::string_view challenge) {
  if (!challenge.starts_with("Nostr ")) return std::nullopt;
  std::string_view rest = challenge.substr(6);
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t comma = rest.find(',', start);
    std::string_view piece = platform::utf8::trim(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.starts_with("method=\"")) {
      std::string_view value = piece.substr(8);
      std::size_t quote = value.find('"');
      if (quote == std::string_view::npos) return std::nullopt;
      std::string method(value.substr(0, quote));
      if (method == "GET" || method == "POST" || method == "PUT" || method == "PATCH") return method;
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

// Reduces the paths of git's different requests to that of the repository:
// team/repo.git/info/refs?service=git-upload-pack and team/repo.git/git-upload-pack both become
// team/repo.git. The first form is cut at the marker, which drops the query too; the others must
// stand at the end.
std::string trim_path(std::string_view path) {
  if (std::size_t at = path.find("/info/refs"); at != std::string_view::npos) return std::string(path.substr(0, at));
  for (std::string_view service : {"/git-upload-pack", "/git-receive-pack"})
    if (path.ends_with(service)) return std::string(path.substr(0, path.size() - service.size()));
  return std::string(path);
}

std::string git_request_path(std::string_view decoded) {
  return platform::url::percent_encode_if(
      decoded, [](unsigned char c) {
        static constexpr std::string_view kEscaped = "\"#%<>?`{}";
        // True for printable ASCII outside the list; a space, control characters, 0x7F and bytes
        // from 0x80 up are false. Brackets and "|" are not in the list, so they count with the
        // ordinary characters.
        return c > 0x20 && c < 0x7F && kEscaped.find(static_cast<char>(c)) == std::string_view::npos;
      });
}

std::string request_url(std::string_view protocol, std::string_view host, std::string_view path) {
  return std::string(protocol) + "://" + std::string(host) + "/" + git_request_path(trim_path(path));
}

std::string state_value(std::uint64_t t, std::string_view method, std::string_view url, unsigned in_a_row) {
  return std::to_string(t) + " " + std::to_string(in_a_row) + " " + std::string(method) + " " + std::string(url);
}

namespace {

// A run of digits ending at a space, taken off the front of `rest`.
std::optional<std::uint64_t> take_number(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest.substr(0, space)) {
    // The bound keeps the next step from overflowing: v is at most 1844674407370955160, and ten
    // times that plus 9 still fits in 64 bits. A few of the very largest numbers are refused with
    // it.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The front is removed only on success, so a failed call leaves the text as it was.
  rest.remove_prefix(space + 1);
  return v;
}

}  // namespace

// Counts the tokens already given in a row for the same method and URL. With the state "1700000000
// 0 GET <url>" and the same request inside the time window the result is 1. A missing, malformed,
// outdated or different state starts again at 0.
unsigned tokens_in_a_row(const std::optional<std::string>& previous, std::string_view method,
                         std::string_view url, std::uint64_t now) {
  if (!previous) return 0;
  std::string_view rest = *previous;
  const auto t = take_number(rest);
  const auto n = take_number(rest);
  if (!t || !n || *n >= kMaxTokensInARow) return 0;
  // The rest must be the method, one space and the URL with nothing after it, so a method that
  // merely begins the same does not match.
  if (!rest.starts_with(method) || rest.substr(method.size()) != " " + std::string(url)) return 0;
  // A time in the future is ruled out first, as the unsigned subtraction would wrap to a huge age.
  // An age equal to the window is already too old.
  if (*t > now || now - *t >= kTokenWindowSeconds) return 0;
  return static_cast<unsigned>(*n) + 1;
}

bool ask_again(const std::optional<std::string>& previous, std::string_view method, std::string_view url,
               std::uint64_t now) {
  // The 1 stands for the token being given now. Were the maximum 3, counts of 0 and 1 would allow
  // another round and 2 would not.
  return tokens_in_a_row(previous, method, url, now) + 1 < kMaxTokensInARow;
}

// Uses the raw form, so an empty value counts as set here, unlike in the signer's git_config. A
// failed git call looks the same as an unset key.
std::optional<std::string> git_config(std::string_view key) { return git_sign_nostr::git_config_raw(key); }

std::expected<std::string, std::string> load_key() {
  // A non-empty variable wins over the key file and is returned untrimmed, while file content is
  // trimmed by key_text.
  if (const char* v = std::getenv("NOSTR_PRIVATE_KEY"); v != nullptr && *v != '\0') return std::string(v);
  auto path = git_config("nostr.keyfile");
  if (!path) return std::unexpected(std::string("no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile"));
  // Unlike the signer, the helper follows a link to the key file.
  auto options = git_sign_nostr::key_file_options(kMaxKeyFile);
  options.follow_links = true;
  auto data = platform::fs::read_secret_file(*path, options);
  if (!data) {
    const auto& e = data.error();
    using F = platform::fs::SecretFailure;
    switch (e.kind) {
      case F::owner:
        return std::unexpected("keyfile " + *path + " is owned by uid " + std::to_string(e.owner) +
                               " but current uid is " + std::to_string(::getuid()));
      case F::mode:
        return std::unexpected("keyfile " + *path + " has insecure permissions (expected 0600)");
      case F::not_regular:
        return std::unexpected("keyfile " + *path + " is not a regular file");
      case F::too_large:
        // The number is written into the text and not taken from kMaxKeyFile, so a change of the
        // constant has to be made here too.
        return std::unexpected("keyfile " + *path + " exceeds 256-byte size limit");
      case F::symlink:  // not reported when links are followed
      case F::not_found:
      case F::io:
        return std::unexpected("cannot stat keyfile " + *path + ": " + e.code.message());
    }
  }
  return git_sign_nostr::key_text(std::move(*data), *path);
}

// Keeps the tag as four plain strings because run adds it to the event whole. Only the count, the
// types and the leading "auth" are checked; the hex fields are not examined as the signer's
// parse_auth_tag does.
std::expected<std::optional<std::vector<std::string>>, std::string> load_auth_tag() {
  std::string text;
  if (const char* v = std::getenv("TW_AUTH_TAG"); v != nullptr && *v != '\0') {
    text = v;
  } else if (auto configured = git_config("nostr.authtag")) {
    text = std::move(*configured);
  } else {
    return std::optional<std::vector<std::string>>();
  }
  auto doc = platform::json::Document::parse(text);
  if (!doc) return std::unexpected("invalid NIP-OA auth tag: " + doc.error().message());
  const auto& root = doc->root();
  if (!root.is_array()) return std::unexpected(std::string("invalid NIP-OA auth tag: expected an array of strings"));
  std::vector<std::string> tag;
  for (const auto& item : root.items()) {
    if (!item.is_string()) return std::unexpected(std::string("invalid NIP-OA auth tag: expected an array of strings"));
    tag.emplace_back(item.as_string());
  }
  if (tag.size() != 4 || tag[0] != "auth")
    return std::unexpected(std::string("invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]"));
  return std::optional<std::vector<std::string>>(std::move(tag));
}

int run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  // git also calls helpers with store and erase. Nothing is stored here, so these succeed without
  // output; no argument at all is treated as get.
  if (!args.empty() && args[0] != "get") return 0;
  auto read = read_request(in);
  if (!read) return fail(read.error());
  const CredRequest& req = *read;
  if (!req.authtype) {
    // Without the capability git cannot send a credential of another scheme
    // than Basic: say so, or git's own "could not read Username" is all a
    // user gets.
    std::fputs("warning: this git cannot send Nostr credentials: its credential request lacks "
               "capability[]=authtype (git 2.46 or later is needed)\n",
               stderr);
    std::fputs("\n", out);
    std::fflush(out);
    return 0;
  }
  // Without a Nostr challenge the helper stays silent and succeeds, which leaves git free to try
  // its other helpers.
  if (!req.challenge) return 0;
  auto method = challenge_method(*req.challenge);
  if (!method) return 0;
  if (!req.protocol) return fail("missing protocol in credential request");
  if (!req.host) return fail("missing host in credential request");
  // git sends the path of an HTTP remote only when this setting is on, and the signed URL cannot
  // be built without it.
  if (!req.path) return fail("credential.useHttpPath must be true for NIP-98 auth");
  const std::string url_text = request_url(*req.protocol, *req.host, *req.path);
  auto key_text = load_key();
  if (!key_text) return fail(key_text.error());
  auto key = git_sign_nostr::decode_secret_key(*key_text);
  // Cleared before the result is checked, so text that fails to decode does not stay in memory
  // either.
  platform::crypto::secure_wipe(*key_text);
  if (!key) return fail(key.error());
  // The URL parser holds a path to the strict URL grammar, which has no room
  // for the characters git sends raw: it reads the fully escaped form, and
  // the token names its origin and its path (dot segments gone) as git
  // sends them.
  const std::string trimmed = trim_path(*req.path);
  auto url = platform::url::Url::parse(*req.protocol + "://" + *req.host + "/" +
                                       platform::url::percent_encode_path(trimmed));
  if (!url) return fail("invalid URL " + platform::utf8::quoted(url_text) + ": " + url.error().message());
  // A scheme of no fixed form parses without a host; its token would name a
  // bare path.
  if (!url->has_host()) return fail("invalid URL " + platform::utf8::quoted(url_text) + ": empty host");
  auto tag = load_auth_tag();
  if (!tag) return fail(tag.error());
  // Decoding comes before escaping because "%" is itself in the escaped list: "%20" would
  // otherwise become "%2520". This spelling, not url_text, is signed and stored in the state.
  const std::string u = url->origin() + git_request_path(platform::url::percent_decode(url->path()));
  nostr::nip98::Request request;
  request.url = u;
  request.method = *method;
  // Each answer is an event of its own, even two within one second: a
  // server that takes a token id once still takes git's next request.
  request.nonce = true;
  if (*tag) request.extra_tags.push_back(**tag);
  // One reading of the clock serves both the event and the state, so the window is measured from
  // the token's own time.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto unsigned_event = nostr::nip98::build(request, now);
  if (!unsigned_event) return fail("failed to sign NIP-98 event: " + unsigned_event.error().message());
  const nostr::Event event = nostr::sign_event(*unsigned_event, *key);
  const std::string credential = platform::base64::encode(nostr::to_json(event));
  std::string answer = "capability[]=authtype\n";
  if (req.state) answer += "capability[]=state\n";
  // The credential is for this exchange alone; ephemeral tells git not to have it saved by storage
  // helpers.
  answer += "authtype=Nostr\ncredential=" + credential + "\nephemeral=true\n";
  if (req.state) {
    const unsigned in_a_row = tokens_in_a_row(req.previous, *method, u, now);
    // The same test as ask_again, on the count already at hand; the two must agree. At the last
    // allowed token the line is left out, which ends the repetition, though the state is still
    // written.
    if (in_a_row + 1 < kMaxTokensInARow) answer += "continue=1\n";
    answer += "state[]=" + std::string(kStatePrefix) + state_value(now, *method, u, in_a_row) + "\n";
  }
  // quit stops git from asking further helpers, and the blank line ends the answer.
  answer += "quit=true\n\n";
  std::fwrite(answer.data(), 1, answer.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace git_credential_nostr
