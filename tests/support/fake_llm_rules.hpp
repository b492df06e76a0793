#pragma once
// What the real providers refuse, as their API references document it: the
// strict fake provider checks every request with these rules and answers a
// broken one with the provider's own status, words and error JSON shape.
//
// Each wire flavour has its own rule set; a rule returns the refusal or
// nothing. Token counts are the fake's own deterministic estimate (a token
// per four bytes of the request body, a picture what its service counts),
// the same count the fake reports as the reply's input tokens, so a client
// that follows the reports stays within the window.
//
// Pictures follow the vision guides: Claude (on any route) takes at most 100
// a request, none over 2000 px a side in a request of more than 20, 5 MB of
// base64 each and 32 MB a request (413 request_too_large); OpenAI at most
// 500 and 50 MB a request.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_test::llm_rules {

enum class Flavor {
  Anthropic,          // /v1/messages (also the AI gateway's Anthropic route)
  Chat,               // /chat/completions, OpenAI's shape
  OpenRouter,         // /api/v1/chat/completions
  DatabricksServing,  // /serving-endpoints/{model}/invocations
  Responses,          // /responses
  None,
};

Flavor flavor_of(std::string_view path);

struct Refusal {
  unsigned status = 400;
  std::string body;  // the provider's error JSON
};

struct Limits {
  std::uint64_t context_window = 0;  // tokens; 0: no check
  std::string model;                 // the model the request names (its body's, or the serving URL's)
};

// The fake's token count of a request body.
std::uint64_t estimated_tokens(std::string_view body);

// Whether a Claude model answers: the Messages route, OpenRouter's
// "anthropic/" models, a Databricks serving endpoint of a Claude model.
bool claude_behind(Flavor flavor, std::string_view model);

// A picture of a request: its base64 length and the size its PNG or JPEG
// header declares (0 x 0 when unreadable).
struct Picture {
  std::size_t base64_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::vector<Picture> pictures_of(Flavor flavor, const nlohmann::json& body);

// What the service behind the route counts for a picture: Claude about
// width x height / 750 once fitted within 1568 px and about 1,600 tokens;
// OpenAI 85 + 170 per 512-px tile once fitted within 2048 px and 768 px on
// the short side.
std::uint64_t picture_tokens(bool claude, std::uint32_t width, std::uint32_t height);

// The fake's token count of a request: a token per four bytes of the body
// besides its pictures' data, and each picture what its service counts.
std::uint64_t request_tokens(Flavor flavor, const nlohmann::json& body, std::string_view raw_body,
                             std::string_view model);

// The first broken rule of `body` for `flavor`, or nothing.
std::optional<Refusal> check(Flavor flavor, const nlohmann::json& body, std::string_view raw_body,
                             const Limits& limits);

// An error body in the provider's own shape for `message`.
std::string error_body(Flavor flavor, std::string_view message, std::string_view code = "");

}  // namespace tw_test::llm_rules
