#pragma once
// What the real providers refuse, as their API references document it: the
// strict fake provider checks every request with these rules and answers a
// broken one with the provider's own status, words and error JSON shape.
//
// Each wire flavour has its own rule set; a rule returns the refusal or
// nothing. Token counts are the fake's own deterministic estimate (a token
// per four bytes of the request body), the same count the fake reports as
// the reply's input tokens, so a client that follows the reports stays
// within the window.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
};

// The fake's token count of a request body.
std::uint64_t estimated_tokens(std::string_view body);

// The first broken rule of `body` for `flavor`, or nothing.
std::optional<Refusal> check(Flavor flavor, const nlohmann::json& body, std::string_view raw_body,
                             const Limits& limits);

// An error body in the provider's own shape for `message`.
std::string error_body(Flavor flavor, std::string_view message, std::string_view code = "");

}  // namespace tw_test::llm_rules
