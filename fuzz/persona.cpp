// Persona files and pack manifests. The input is read as a persona file and
// as a manifest text.
//   - a persona's header and body are views of the input, within their limits;
//   - an accepted persona keeps its required texts as written, not blank,
//     its prompt holds no carriage return (every line end reads as a line
//     feed), and its JSON form merges over any defaults without failing;
//   - an accepted manifest has its three required texts, not blank, and its
//     defaults written as JSON resolve as a persona's defaults.
#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "platform/utf8.hpp"
#include "tw_persona/manifest.hpp"
#include "tw_persona/merge.hpp"
#include "tw_persona/persona.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw_persona;
  const std::string_view text = tw_fuzz::as_text(data, size);
  auto inside = [&](std::string_view part) {
    return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
  };

  if (auto split = persona::split_frontmatter(text)) {
    TW_FUZZ_CHECK(inside(split->frontmatter) && inside(split->body), "a view outside the input");
    TW_FUZZ_CHECK(split->frontmatter.data() < split->body.data() || split->body.empty(), "body before the header");
  }
  std::optional<nlohmann::json> persona_json;
  if (auto p = persona::parse_persona_md(text)) {
    for (const std::string* field : {&p->name, &p->display_name, &p->description})
      TW_FUZZ_CHECK(!platform::utf8::trim(*field).empty(), "a blank required text accepted");
    TW_FUZZ_CHECK(p->prompt.size() <= persona::MAX_BODY_BYTES, "a body over its limit");
    TW_FUZZ_CHECK(p->prompt.find('\r') == std::string::npos, "a prompt keeps a carriage return");
    persona_json = persona::to_json(*p);
    TW_FUZZ_CHECK((*persona_json)["name"] == p->name, "the JSON form changes the name");
    auto e = merge::resolve_persona_config(*persona_json, std::nullopt);
    TW_FUZZ_CHECK(e.model == p->model, "the merge changes the model");
  } else {
    TW_FUZZ_CHECK(!p.error().message().empty(), "a refusal without a message");
  }

  if (auto m = manifest::parse_manifest(text)) {
    for (const auto* field : {&m->id, &m->name, &m->version})
      TW_FUZZ_CHECK(*field && !platform::utf8::trim(**field).empty(), "a required member missing or blank");
    if (m->defaults) {
      const nlohmann::json defaults = manifest::defaults_to_json(*m->defaults);
      TW_FUZZ_CHECK(defaults.is_object(), "defaults written as something else than an object");
      auto e = merge::resolve_persona_config(persona_json.value_or(nlohmann::json::object()), defaults);
      if (!persona_json) TW_FUZZ_CHECK(e.model == m->defaults->model, "a default model lost");
    }
  }
  return 0;
}
