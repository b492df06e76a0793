#pragma once
// The fake provider's stand-in model for long runs: it answers from the
// request alone, in the request's wire shape, like a model that works with
// tools. A handoff summary request gets a short summary; a request whose
// last item is a tool result gets a closing text; a request whose latest
// user text holds a line "view_image: PATH..." (then " max_dim=N" optional)
// gets one call of the offered view_image tool per path; one whose latest
// user text holds "call: NAME [ARGUMENTS]" gets one call of the offered
// tool of that name, with the JSON object after it (or {}), several such
// lines as many calls at once; any other request
// gets two parallel calls of the offered shell tool (a longer output and a
// short one), or a text when no shell tool is offered.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "support/fake_llm_rules.hpp"

namespace tw_test::llm_model {

// The reply body; `serial` numbers the call ids (advanced per call) and
// `input_tokens` is reported as the reply's input usage.
std::string reply(llm_rules::Flavor flavor, const nlohmann::json& body, std::uint64_t input_tokens,
                  std::uint64_t& serial);

}  // namespace tw_test::llm_model
