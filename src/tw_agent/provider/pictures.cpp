/*
 * Fits the pictures in a conversation history to what a model provider accepts, and estimates what
 * they cost in context. A provider and model name select a Rules value, which the editing
 * functions apply directly to the history. A picture that cannot stay is replaced at its own place
 * by a text note, so item and part positions never shift. After a refusal, a census of the history
 * and the refusal text yield stricter Rules of the same kind, ready for another fitting pass.
 * Picture sizes are measured as the length of the base64 text, not of the decoded image.
 */
#include "tw_agent/provider/pictures.hpp"

#include "platform/base64.hpp"
#include "platform/sniff.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tw_agent::pictures {

using types::HistoryItem;
using types::ToolResult;
using types::ToolResultContent;

namespace {

// Folds ASCII letters only, independent of locale; other bytes, including those of UTF-8
// sequences, pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool claude_model(config::Provider provider, std::string_view model) {
  if (provider == config::Provider::Anthropic) return true;
  const std::string name = lower(model);
  return name.find("claude") != std::string::npos || name.starts_with("anthropic/");
}

// The last test takes names that begin with o and a digit from 1 to 9, such as "o3-mini"; it looks
// at the start only, so an o later in the name does not count.
bool openai_model(std::string_view model) {
  const std::string name = lower(model);
  return name.starts_with("openai/") || name.find("gpt") != std::string::npos ||
         (name.size() >= 2 && name[0] == 'o' && name[1] >= '1' && name[1] <= '9');
}

// Anthropic: the picture is first fitted within 1568 px on its long side and
// about 1.15 megapixels, then costs about width x height / 750.
std::uint64_t anthropic_tokens(std::uint32_t width, std::uint32_t height) {
  constexpr double kLongSide = 1568.0;
  constexpr double kPixels = 1150000.0;
  double w = width, h = height;
  // Capping the factor at 1.0 keeps small pictures from being enlarged. For 3000 x 2000 the side
  // fit gives 1568 x 1045, still over the pixel limit, so the second fit brings it to about 1313 x
  // 875, which costs 1532 tokens.
  const double scale_side = std::min(1.0, kLongSide / std::max(w, h));
  w *= scale_side;
  h *= scale_side;
  if (w * h > kPixels) {
    const double s = std::sqrt(kPixels / (w * h));
    w *= s;
    h *= s;
  }
  return static_cast<std::uint64_t>(std::ceil(std::floor(w) * std::floor(h) / 750.0));
}

// OpenAI (high detail): fitted within 2048 x 2048, then its short side
// brought down to 768 px; 85 tokens plus 170 per 512-px tile.
std::uint64_t openai_tokens(std::uint32_t width, std::uint32_t height) {
  double w = width, h = height;
  if (std::max(w, h) > 2048.0) {
    const double s = 2048.0 / std::max(w, h);
    w *= s;
    h *= s;
  }
  if (std::min(w, h) > 768.0) {
    const double s = 768.0 / std::min(w, h);
    w *= s;
    h *= s;
  }
  // Partly filled tiles count whole. 3000 x 2000 becomes 2048 x 1365, then 1152 x 768, which is 3
  // x 2 tiles and 85 + 170 * 6 = 1105 tokens.
  const auto tiles = static_cast<std::uint64_t>(std::ceil(std::floor(w) / 512.0) * std::ceil(std::floor(h) / 512.0));
  return 85 + 170 * tiles;
}

// The most each formula can count: a picture the fits leave at about
// 1.15 megapixels, and 2048 x 768 in eight tiles.
constexpr std::uint64_t kAnthropicMost = 1534;
constexpr std::uint64_t kOpenAiMost = 85 + 170 * 8;

// One picture of the history, oldest first.
struct Slot {
  // Indexes into the history and into that tool result's content. They stay valid because dropping
  // a picture overwrites its part and erases nothing.
  std::size_t item = 0;
  std::size_t part = 0;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // True when the picture comes after the last assistant item; such pictures are given up last.
  bool unseen = false;
  bool live = true;
};

}  // namespace

// The Claude test runs first, so an Anthropic provider gets its rules whatever the model is
// called. An unrecognised model gets the Anthropic limits with the higher of the two token counts,
// and Gemini names also swap in their own format set.
Rules rules_for(config::Provider provider, std::string_view model) {
  if (claude_model(provider, model)) return kAnthropicRules;
  if (openai_model(model)) return kOpenAiRules;
  Rules both = kAnthropicRules;
  both.counting = Counting::Either;
  const std::string name = lower(model);
  const bool gemini = name.find("gemini") != std::string::npos || name.starts_with("google/");
  if (gemini) both.formats = kGeminiFormats;
  return both;
}

std::string_view format_of(std::string_view base64) {
  // Whole groups of four characters, enough for the sniffer's look.
  constexpr std::size_t kHead = (platform::sniff::kSniffBytes / 3 + 1) * 4;
  // Base64 decodes in groups of four characters, so the prefix is cut down to a multiple of four:
  // 10 characters become 8. Only the head is decoded, however large the picture is.
  auto bytes = platform::base64::decode_to_string(base64.substr(0, std::min(base64.size(), kHead) / 4 * 4));
  if (!bytes) return platform::sniff::kOctetStream;
  return platform::sniff::mime_type(*bytes);
}

// An unknown type gives 0, which matches no format mask, so conform turns such a picture into
// text.
unsigned format_bit(std::string_view mime) {
  if (mime == "image/jpeg") return kJpeg;
  if (mime == "image/png") return kPng;
  if (mime == "image/gif") return kGif;
  if (mime == "image/webp") return kWebp;
  if (mime == "image/heic") return kHeic;
  if (mime == "image/heif") return kHeif;
  return 0;
}

// Trusts the bytes over the declared type: an accepted format under a wrong label is relabelled,
// and one outside the rules becomes a note. Both count in the result, so 0 means the history is
// unchanged.
std::size_t conform(std::vector<HistoryItem>& history, const Rules& rules) {
  std::size_t changed = 0;
  for (auto& item : history) {
    auto* result = std::get_if<ToolResult>(&item.value);
    if (!result) continue;
    for (auto& part : result->content) {
      if (!part.is_image()) continue;
      const std::string_view format = format_of(part.data);
      if ((format_bit(format) & rules.formats) != 0) {
        if (part.mime_type == format) continue;
        part.mime_type = std::string(format);
      } else {
        const std::string what = format == platform::sniff::kOctetStream ? "no picture format the provider knows"
                                                                        : std::string(format) + ", a format the provider does not take";
        part = ToolResultContent::make_text(part.image_note() + " (" + what + ")");
      }
      ++changed;
    }
  }
  return changed;
}

// A zero width or height means the size is unknown, and the formula's maximum is charged so that
// the estimate does not fall short.
std::uint64_t picture_tokens(Counting counting, std::uint32_t width, std::uint32_t height) {
  const bool known = width != 0 && height != 0;
  const std::uint64_t a = known ? anthropic_tokens(width, height) : kAnthropicMost;
  const std::uint64_t o = known ? openai_tokens(width, height) : kOpenAiMost;
  switch (counting) {
    case Counting::Anthropic: return a;
    case Counting::OpenAi: return o;
    case Counting::Either: break;
  }
  return std::max(a, o);
}

// Text weighs its bytes, while a picture weighs its token estimate plus its type name; the length
// of its base64 data does not enter.
std::uint64_t context_weight(const std::vector<HistoryItem>& history, Counting counting) {
  std::uint64_t total = 0;
  for (const auto& item : history) {
    const auto* result = item.as_tool_result();
    if (!result) {
      total += item.size_with(&ToolResultContent::estimated_bytes);
      continue;
    }
    total += result->call_id.size();
    for (const auto& part : result->content) {
      total += part.is_text() ? part.text.size()
                              : part.mime_type.size() + picture_tokens(counting, part.width, part.height);
    }
  }
  return total;
}

Census census(const std::vector<HistoryItem>& history) {
  Census c;
  for (const auto& item : history) {
    const auto* result = item.as_tool_result();
    if (!result) continue;
    for (const auto& part : result->content) {
      if (!part.is_image()) continue;
      ++c.pictures;
      c.bytes += part.data.size();
    }
  }
  return c;
}

// Turns pictures into notes until the rules hold and returns how many were turned. Limits are
// applied in order: size of each picture, number, total bytes, then the side limit that holds only
// when there are many pictures.
std::size_t fit(std::vector<HistoryItem>& history, const Rules& rules, std::uint64_t other_bytes) {
  // The model has seen what came before its last reply.
  std::size_t seen_end = 0;
  for (std::size_t i = history.size(); i-- > 0;) {
    if (history[i].as_assistant()) {
      seen_end = i + 1;
      break;
    }
  }
  std::vector<Slot> slots;
  std::uint64_t text_bytes = other_bytes;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto* result = history[i].as_tool_result();
    if (!result) {
      text_bytes += history[i].size_with(&ToolResultContent::estimated_bytes);
      continue;
    }
    text_bytes += result->call_id.size();
    for (std::size_t j = 0; j < result->content.size(); ++j) {
      const auto& part = result->content[j];
      if (part.is_text()) {
        text_bytes += part.text.size();
        continue;
      }
      slots.push_back(Slot{i, j, part.data.size(), part.width, part.height, i >= seen_end, true});
    }
  }
  if (slots.empty()) return 0;

  // What the request may hold in pictures: its limit less the rest of the
  // request and a sixteenth for the JSON around every part.
  const std::uint64_t margin = rules.max_request_bytes / 16;
  const std::uint64_t fixed = text_bytes + margin;
  // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge budget
  // once the text alone fills the request. With a limit of 32 MB and 10 MB of text, the margin is
  // 2 MB and 20 MB remain for pictures.
  std::uint64_t budget = rules.max_request_bytes > fixed ? rules.max_request_bytes - fixed : 0;
  budget = std::min(budget, rules.max_total_picture_bytes);

  std::size_t count = slots.size();
  std::uint64_t bytes = 0;
  for (const auto& s : slots) bytes += s.bytes;
  std::size_t turned = 0;
  // Keeps count and bytes in step with the live slots, which the loops below rely on to stop. The
  // note is built from the part before the assignment replaces it.
  auto drop = [&](Slot& s) {
    auto& part = std::get<ToolResult>(history[s.item].value).content[s.part];
    part = ToolResultContent::make_text(part.image_note());
    s.live = false;
    --count;
    bytes -= s.bytes;
    ++turned;
  };
  // The oldest live picture that `pick` accepts, seen ones before unseen.
  auto drop_oldest = [&](const std::function<bool(const Slot&)>& pick) {
    for (bool unseen : {false, true}) {
      for (auto& s : slots) {
        if (s.live && s.unseen == unseen && pick(s)) {
          drop(s);
          return true;
        }
      }
    }
    return false;
  };
  auto any = [](const Slot&) { return true; };

  // Pictures that could not fit even alone go first. Otherwise the total-bytes loop would give up
  // older, smaller pictures before reaching the one that is too big.
  for (auto& s : slots) {
    if (s.bytes > rules.max_picture_bytes || s.bytes > budget) drop(s);
  }
  while (count > rules.max_pictures && drop_oldest(any)) {
  }
  while (bytes > budget && drop_oldest(any)) {
  }
  if (rules.many_max_side != 0) {
    // An unreadable size may be any size.
    auto oversized = [&](const Slot& s) {
      return s.width == 0 || s.height == 0 || s.width > rules.many_max_side || s.height > rules.many_max_side;
    };
    auto seen_oversized = [&](const Slot& s) { return !s.unseen && oversized(s); };
    auto seen = [](const Slot& s) { return !s.unseen; };
    // With a limit of 20 and 22 live pictures, where only a new one is oversized, the two oldest
    // seen pictures go and the large one stays. The loop also ends as soon as no live picture is
    // oversized.
    while (count > rules.many_pictures &&
           std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return s.live && oversized(s); })) {
      // An old large picture gives way first; a new one is kept by making
      // the request one of few pictures, and goes only when the new ones
      // alone are many.
      if (drop_oldest(seen_oversized) || drop_oldest(seen) || drop_oldest(oversized)) continue;
      break;
    }
  }
  return turned;
}

// Replaces the pictures after the last assistant item, and only if there are none there, all
// pictures in the history. A result of 0 means the history held no picture at all.
std::size_t note_unreadable(std::vector<HistoryItem>& history) {
  std::size_t seen_end = 0;
  for (std::size_t i = history.size(); i-- > 0;) {
    if (history[i].as_assistant()) {
      seen_end = i + 1;
      break;
    }
  }
  auto turn_from = [&history](std::size_t first) {
    std::size_t turned = 0;
    for (std::size_t i = first; i < history.size(); ++i) {
      auto* result = std::get_if<ToolResult>(&history[i].value);
      if (!result) continue;
      for (auto& part : result->content) {
        if (!part.is_image()) continue;
        part = ToolResultContent::make_text(part.image_note() + " (the provider could not read this picture)");
        ++turned;
      }
    }
    return turned;
  };
  const std::size_t turned = turn_from(seen_end);
  return turned > 0 ? turned : turn_from(0);
}

Rules tightened(const Rules& rules, Census current, std::string_view refusal) {
  Rules next = rules;
  // Applies only while the count is above the few-pictures threshold, since otherwise the cap
  // would change nothing; the halving below then takes over.
  if (rules.many_pictures != 0 && lower(refusal).find("dimensions") != std::string::npos &&
      current.pictures > rules.many_pictures) {
    // Few pictures may be of any side.
    next.max_pictures = std::min(rules.max_pictures, rules.many_pictures);
    return next;
  }
  // Halving rounds down, so 5 pictures allow 2 and a single one allows 0. Repeated refusals
  // therefore shrink the limits to nothing, and taking the minimum means a limit is never
  // loosened.
  next.max_pictures = std::min(rules.max_pictures, current.pictures / 2);
  next.max_total_picture_bytes = std::min(rules.max_total_picture_bytes, current.bytes / 2);
  return next;
}

}  // namespace tw_agent::pictures
