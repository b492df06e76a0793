// The credential request git writes to git-credential-nostr's stdin: the
// helper reads it and answers with nothing, a bare blank line, an error, or
// a one-time credential. The key and the attestation come from the
// environment, so no git process runs. An answer is exactly git's lines
// (the multistage ones only when the request reads them), and its credential is a signed NIP-98 event that verifies, names
// the method of the request's challenge and a URL that parses, and carries
// the configured attestation.
#include "fuzz.hpp"
#include "git_nostr/credential.hpp"
#include "nostr/event.hpp"
#include "platform/base64.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace gcn = git_credential_nostr;

const char* const kAuthTag =
    R"(["auth","79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","kind=27235",)"
    R"("0000000000000000000000000000000000000000000000000000000000000000)"
    R"(0000000000000000000000000000000000000000000000000000000000000000"])";

struct Environment {
  Environment() {
    ::setenv("NOSTR_PRIVATE_KEY", "0000000000000000000000000000000000000000000000000000000000000001", 1);
    ::setenv("TW_AUTH_TAG", kAuthTag, 1);
  }
};

std::FILE* input_file(std::string_view text) {
  // fmemopen refuses an empty buffer on some libcs; a file of nothing is
  // what /dev/null gives.
  if (text.empty()) return std::fopen("/dev/null", "r");
  return ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

const nostr::Tag* find_tag(const nostr::Event& e, std::string_view name) {
  for (const auto& t : e.tags)
    if (!t.empty() && t[0] == name) return &t;
  return nullptr;
}

std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
    lines.push_back(text.substr(0, nl));
  if (!text.empty()) lines.push_back(text);
  return lines;
}

void check_answer(std::string_view input, std::string_view out) {
  std::FILE* again = input_file(input);
  TW_FUZZ_CHECK(again != nullptr, "input cannot be reopened");
  const auto read = gcn::read_request(again);
  std::fclose(again);
  TW_FUZZ_CHECK(read.has_value(), "answered a request it cannot read: " + (read ? std::string() : read.error()));
  const gcn::CredRequest& request = *read;

  // git's lines: the multistage ones only for a git that reads them.
  TW_FUZZ_CHECK(out.ends_with("\n\n"), "answer does not end in an empty line: " + std::string(out));
  const auto lines = answer_lines(out.substr(0, out.size() - 1));
  std::size_t at = 0;
  auto next = [&]() -> std::string_view { return at < lines.size() ? lines[at++] : std::string_view("<none>"); };
  TW_FUZZ_CHECK(next() == "capability[]=authtype", "answer without the authtype capability: " + std::string(out));
  if (request.state) TW_FUZZ_CHECK(next() == "capability[]=state", "answer without the state capability");
  TW_FUZZ_CHECK(next() == "authtype=Nostr", "answer of another scheme: " + std::string(out));
  const std::string_view credential_line = next();
  TW_FUZZ_CHECK(credential_line.starts_with("credential="), "answer without a credential: " + std::string(out));
  const std::string_view credential = credential_line.substr(11);
  TW_FUZZ_CHECK(next() == "ephemeral=true", "credential not marked ephemeral");
  std::string_view state;
  bool comes_back = false;
  if (request.state) {
    std::string_view line = next();
    comes_back = line == "continue=1";
    if (comes_back) line = next();
    TW_FUZZ_CHECK(line.starts_with("state[]=") && line.substr(8).starts_with(gcn::kStatePrefix),
                  "multistage answer without its state: " + std::string(out));
    state = line.substr(8 + gcn::kStatePrefix.size());
  }
  TW_FUZZ_CHECK(next() == "quit=true" && at == lines.size(), "answer has other lines: " + std::string(out));

  auto json = platform::base64::decode_to_string(credential);
  TW_FUZZ_CHECK(json.has_value(), "credential is not base64");
  auto event = nostr::event_from_json(*json);
  TW_FUZZ_CHECK(event.has_value(), "credential is not an event: " + *json);
  TW_FUZZ_CHECK(nostr::verify_event(*event).has_value(), "credential event does not verify");
  TW_FUZZ_CHECK(event->kind == 27235, "credential event of another kind");

  TW_FUZZ_CHECK(request.authtype && request.challenge, "answered a request without a Nostr challenge");
  const auto method = gcn::challenge_method(*request.challenge);
  const nostr::Tag* m = find_tag(*event, "method");
  TW_FUZZ_CHECK(method && m && m->size() == 2 && (*m)[1] == *method, "credential names another method");
  const nostr::Tag* u = find_tag(*event, "u");
  // The standard parser keeps "[", "]", "^", "|" and "\\" raw in a path, where
  // the strict grammar wants them escaped; everything else must already be.
  TW_FUZZ_CHECK(u && u->size() == 2, "credential without a URL");
  const std::string_view text = (*u)[1];
  const std::size_t scheme_end = text.find("://");
  const std::size_t path_at = std::min(text.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3), text.size());
  const std::string strict =
      std::string(text.substr(0, path_at)) + platform::url::percent_encode_if(text.substr(path_at), [](unsigned char c) {
        return std::string_view("[]^|\\").find(static_cast<char>(c)) == std::string_view::npos;
      });
  TW_FUZZ_CHECK(platform::url::Url::parse(strict).has_value(), "credential names a URL that does not parse: " + (*u)[1]);
  if (request.state) {
    // The token's place in its run follows from the state git handed back,
    // read at the token's own time.
    const unsigned in_a_row = gcn::tokens_in_a_row(request.previous, (*m)[1], (*u)[1], event->created_at);
    TW_FUZZ_CHECK(state == gcn::state_value(event->created_at, (*m)[1], (*u)[1], in_a_row), "state names another token");
    TW_FUZZ_CHECK(comes_back == gcn::ask_again(request.previous, (*m)[1], (*u)[1], event->created_at),
                  "git asked to come back at the end of a run, or not within one");
  }
  const nostr::Tag* auth = find_tag(*event, "auth");
  TW_FUZZ_CHECK(auth && auth->size() == 4 && (*auth)[2] == "kind=27235", "credential without the attestation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Environment environment;
  const std::string_view input = tw_fuzz::as_text(data, size);

  // The request's parts as the helper reads them.
  if (std::FILE* in = input_file(input)) {
    const auto read = gcn::read_request(in);
    std::fclose(in);
    TW_FUZZ_CHECK(read.has_value() || input.size() > gcn::kMaxRequest, "a short request refused as too long");
    const gcn::CredRequest r = read.value_or(gcn::CredRequest{});
    for (const auto* field : {&r.protocol, &r.host, &r.path, &r.challenge})
      if (*field) TW_FUZZ_CHECK((*field)->find('\n') == std::string::npos, "a request field spans lines");
    if (r.challenge) TW_FUZZ_CHECK(r.challenge->starts_with("Nostr "), "a challenge of another scheme");
    if (r.path) {
      const std::string trimmed = gcn::trim_path(*r.path);
      TW_FUZZ_CHECK(r.path->starts_with(trimmed), "trimmed path is not a prefix of the path");
    }
  }
  if (auto method = gcn::challenge_method(input)) {
    TW_FUZZ_CHECK(*method == "GET" || *method == "POST" || *method == "PUT" || *method == "PATCH",
                  "challenge names an unknown method");
  }

  std::FILE* in = input_file(input);
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = ::open_memstream(&buffer, &length);
  if (in == nullptr || out == nullptr) {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    std::free(buffer);
    return 0;
  }
  const int status = gcn::run({"get"}, in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string answer(buffer, length);
  std::free(buffer);
  TW_FUZZ_CHECK(status == 0 || status == 1, "exit status other than 0 or 1");
  TW_FUZZ_CHECK(status == 0 || answer.empty(), "an error with output on stdout");
  if (status == 1 || answer.empty() || answer == "\n") return 0;
  check_answer(input, answer);
  return 0;
}
