/*
 * Wraps prompt text in tag frames and escapes what goes inside them. The section builders and the
 * attribute variant assemble an opening tag and hand it to one shared frame function, so the line
 * layout is the same for each. None of the frame builders escapes the body: a caller with foreign
 * text runs one of the two escape functions first. The functions keep no state and return new
 * strings, so they can be called in any order.
 */
#include "tw_harness/prompt/prompt_framing.hpp"

namespace tw_harness::prompt_framing {

namespace {

std::string opening_tag(std::string_view name) { return "<" + std::string(name) + ">"; }
std::string closing_tag(std::string_view name) { return "</" + std::string(name) + ">"; }

// Every section name the prompt is framed with.
constexpr std::string_view kSectionNames[] = {
    "base", "workspace", "agent-instructions", "team-instructions", "core-memory", "huddle-instructions",
    "channel-canvas", "context", "tw-event", "tw-events", "new-message-arrived-while-you-were-working",
    "previous-request-interrupted-before-completion", "what-you-were-working-on", "new-request-supersedes-previous"};

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// Whether a closing tag of one of the prompt's sections starts at `text`
// (tag names compared without regard to ASCII case, as a reader would).
bool closes_a_section(std::string_view text) {
  if (!text.starts_with("</")) return false;
  std::size_t end = 2;
  while (end < text.size() && is_name_char(text[end])) ++end;
  // The name ends at the first character that is not a letter, digit or hyphen, and no ">" is
  // asked for. "</base >" therefore counts as closing "base", while "</baseline>" yields
  // "baseline" and does not.
  const std::string_view name = text.substr(2, end - 2);
  for (std::string_view known : kSectionNames) {
    if (known.size() != name.size()) continue;
    bool same = true;
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves digits and the
    // hyphen as they are.
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = (name[i] | 0x20) == known[i] || name[i] == known[i];
    if (same) return true;
  }
  return false;
}

std::string frame(std::string_view open, std::string_view name, std::string_view body) {
  std::string out;
  out.reserve(open.size() + body.size() + name.size() + 8);
  out.append(open).append("\n").append(body).append("\n").append(closing_tag(name));
  return out;
}

}  // namespace

std::string semantic_section(std::string_view name, std::string_view body) {
  return frame(opening_tag(name), name, body);
}

std::string escape_semantic_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_section_closings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && closes_a_section(text.substr(i))) {
      // Just the "<" is replaced; the following rounds copy the rest, so "</Base>" becomes
      // "&lt;/Base>".
      out += "&lt;";
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string normalize_semantic_section(std::string_view name, std::string_view label, std::string_view body) {
  const std::string open = opening_tag(name);
  const std::string close = closing_tag(name);
  // Both tags must be present, or the text is framed again around whichever one it has.
  if (body.starts_with(open) && body.ends_with(close)) return std::string(body);
  const std::string label_line = "[" + std::string(label) + "]\n";
  if (body.starts_with(label_line)) body.remove_prefix(label_line.size());
  return semantic_section(name, body);
}

std::string semantic_section_with_attributes(std::string_view name, const std::vector<Attribute>& attributes,
                                             std::string_view body) {
  std::string open = "<" + std::string(name);
  for (const auto& [key, value] : attributes) {
    open += ' ';
    open += key;
    open += "=\"";
    // Quotes are replaced after the general escaping; the other way round, the "&" of "&quot;"
    // would itself be escaped.
    for (char c : escape_semantic_text(value)) {
      if (c == '"')
        open += "&quot;";
      else
        open += c;
    }
    open += '"';
  }
  open += '>';
  return frame(open, name, body);
}

}  // namespace tw_harness::prompt_framing
