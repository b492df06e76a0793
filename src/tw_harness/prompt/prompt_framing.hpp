#pragma once
// The XML-like frames around every piece of prompt text: an opening tag line,
// the body, a closing tag line. They let the agent tell standing
// instructions, routing context, earlier messages and new events apart.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_harness::prompt_framing {

using Attribute = std::pair<std::string, std::string>;

// "<name>\n" + body + "\n</name>"; name and body unchanged.
std::string semantic_section(std::string_view name, std::string_view body);
// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; quotes untouched.
std::string escape_semantic_text(std::string_view text);
// The text with every closing tag of the prompt's own sections ("</base>",
// "</agent-instructions>", "</core-memory>", ...) begun "&lt;/" instead, so
// that text written by others cannot end its section and open another;
// everything else unchanged.
std::string escape_section_closings(std::string_view text);
// The body as it is when it is already framed as `name`; otherwise framed,
// after dropping a leading "[label]\n" line.
std::string normalize_semantic_section(std::string_view name, std::string_view label, std::string_view body);
// The opening tag carries ` key="value"` per pair, values escaped (and '"'
// as "&quot;"); keys unchanged.
std::string semantic_section_with_attributes(std::string_view name, const std::vector<Attribute>& attributes,
                                             std::string_view body);

}  // namespace tw_harness::prompt_framing
