// What the channel commands read from users and from the relay: the
// desktop channel templates file, an emoji import document, a GIF proxy
// answer and channel metadata events. Each reader answers or refuses
// without crashing; a templates list written back reads as the same list,
// imported shortcodes are normalised and distinct, and GIF entries carry a
// URL, a slug and a trimmed title.
#include <set>

#include "fuzz.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/commands/channel_templates.hpp"
#include "tw_cli/commands/channels.hpp"
#include "tw_cli/commands/emoji.hpp"
#include "tw_cli/commands/gifs.hpp"
#include "tw_core/builders.hpp"

#include <nlohmann/json.hpp>

namespace {

namespace ct = tw_cli::commands::channel_templates;
using nlohmann::json;

json written(const std::vector<ct::ChannelTemplateRecord>& records) {
  json out = json::array();
  for (const auto& r : records) {
    json personas = json::array(), teams = json::array();
    for (const auto& p : r.agents.personas) personas.push_back({{"personaId", p.persona_id}});
    for (const auto& t : r.agents.teams) teams.push_back({{"teamId", t.team_id}});
    out.push_back({{"name", r.name},
                   {"description", r.description ? json(*r.description) : json(nullptr)},
                   {"channel_type", r.channel_type},
                   {"visibility", r.visibility},
                   {"canvas_template", r.canvas_template ? json(*r.canvas_template) : json(nullptr)},
                   {"agents", {{"personas", personas}, {"teams", teams}}}});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::as_text(data, size);

  if (platform::utf8::is_valid(text)) {
    if (auto records = ct::parse_templates(text)) {
      const json first = written(*records);
      const std::string again_text = first.dump();
      auto again = ct::parse_templates(again_text);
      TW_FUZZ_CHECK(again.has_value(), "written templates do not read: " + again_text);
      TW_FUZZ_CHECK(written(*again) == first, "templates changed through writing: " + again_text);
    }
  }

  if (auto entries = tw_cli::commands::emoji::parse_import(text)) {
    std::set<std::string> seen;
    for (const auto& e : *entries) {
      auto code = tw_sdk::builders::normalize_custom_emoji_shortcode(e.shortcode);
      TW_FUZZ_CHECK(code && *code == e.shortcode, "imported shortcode is not normalised: " + e.shortcode);
      TW_FUZZ_CHECK(seen.insert(e.shortcode).second, "imported shortcode twice: " + e.shortcode);
    }
  }

  if (auto gifs = tw_cli::commands::gifs::normalize_gif_response(text)) {
    for (const auto& g : *gifs) {
      TW_FUZZ_CHECK(!g.cdn_url.empty() && !g.slug.empty(), "GIF entry without URL or slug");
      TW_FUZZ_CHECK(!g.title.empty() && platform::utf8::trim(g.title) == g.title, "GIF title not trimmed: " + g.title);
    }
  }

  if (auto event = json::parse(text, nullptr, false); !event.is_discarded()) {
    (void)tw_cli::commands::channels::extract_channel_metadata(event);
    if (auto s = tw_cli::commands::channels::ChannelSummary::from_event(event))
      TW_FUZZ_CHECK(json::accept(s->to_json()), "channel summary is not JSON");
  }
  return 0;
}
