#pragma once
// Pictures in requests: what each provider counts for one against the
// context window, and the limits a request's pictures must keep (how many,
// how large a side in a request of many, how many bytes each and all
// together). A history is fitted to them by turning its oldest pictures into
// their text note; the pictures the model asked for and has not seen yet go
// last.
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "tw_agent/config.hpp"
#include "tw_agent/types.hpp"

namespace tw_agent::pictures {

// Whose formula weighs a picture: Anthropic's (about width x height / 750
// after its fit to 1568 px and about 1.15 megapixels), OpenAI's (85 + 170 per
// 512-px tile after its fit to 2048 px, then 768 px on the short side), or
// the larger of both when the model behind the route is not known.
enum class Counting { Anthropic, OpenAi, Either };

// Picture formats, as a set of bits.
inline constexpr unsigned kJpeg = 1, kPng = 2, kGif = 4, kWebp = 8, kHeic = 16, kHeif = 32;
// What Anthropic and OpenAI take: JPEG, PNG, GIF and WebP. Gemini takes
// PNG, JPEG, WebP, HEIC and HEIF, no GIF.
inline constexpr unsigned kClaudeFormats = kJpeg | kPng | kGif | kWebp;
inline constexpr unsigned kGeminiFormats = kJpeg | kPng | kWebp | kHeic | kHeif;

struct Rules {
  Counting counting = Counting::Either;
  std::size_t max_pictures = 0;
  // A request with more pictures than this takes none with a side longer
  // than many_max_side (0: no such rule).
  std::size_t many_pictures = 0;
  std::uint32_t many_max_side = 0;
  std::uint64_t max_picture_bytes = 0;  // base64 characters of one picture
  std::uint64_t max_request_bytes = 0;  // the whole request body
  // All pictures' base64 together: no bound of its own until a provider
  // refuses a request the other limits let through.
  std::uint64_t max_total_picture_bytes = UINT64_MAX;
  // The formats the service takes, told by a picture's bytes.
  unsigned formats = kClaudeFormats;
};

// Anthropic's vision limits for its 200k-token models (also through
// OpenRouter and Databricks): 100 pictures, 2000 px a side in a request of
// more than 20, 5 MB of base64 a picture, 32 MB a request.
inline constexpr Rules kAnthropicRules{Counting::Anthropic, 100, 20, 2000, 5242880, 33554432};
// OpenAI's: 500 pictures and 50 MB of payload a request, 20 MB a picture.
inline constexpr Rules kOpenAiRules{Counting::OpenAi, 500, 0, 0, 20971520, 52428800};

// The rules of the service behind `provider` for `model`: Anthropic's for
// Claude models (the Anthropic provider, "claude" in the name, OpenRouter's
// "anthropic/"), OpenAI's for OpenAI's models on an OpenAI route, and else
// the stricter limits of both with the larger count; a Gemini model
// ("gemini" in the name, OpenRouter's "google/") takes Gemini's formats,
// and any other the formats of Anthropic and OpenAI.
Rules rules_for(config::Provider provider, std::string_view model);

// What the provider counts for a picture of width x height (0: unreadable,
// counted as the most it can be).
std::uint64_t picture_tokens(Counting counting, std::uint32_t width, std::uint32_t height);

// The history's weight against the context: text by its bytes, a picture by
// its media type plus what the provider counts for it.
std::uint64_t context_weight(const std::vector<types::HistoryItem>& history, Counting counting);

// Turns pictures into their note ("[image: MIME, N base64 bytes]") until the
// history's pictures keep `rules` in a request that holds `other_bytes`
// besides the history (system prompt, tool definitions): oldest first, the
// pictures after the last assistant item last. A picture larger than a
// request may carry always goes. Returns how many were turned.
std::size_t fit(std::vector<types::HistoryItem>& history, const Rules& rules, std::uint64_t other_bytes);

// After the provider could not read a picture of the request: the pictures
// the model has not seen yet (after the last assistant item) give way to
// their note, since every earlier one was read already; when there are none,
// every picture does. Returns how many were turned.
std::size_t note_unreadable(std::vector<types::HistoryItem>& history);

// Brings every picture of the history to what the service takes, by the
// format its bytes are (never its label): one in a format the service takes
// is labelled as what it is (a GIF labelled PNG becomes image/gif); any
// other (SVG, ICO, BMP, TIFF, bytes of no image format, a GIF for Gemini)
// gives way to its note. Returns how many were relabelled or noted.
std::size_t conform(std::vector<types::HistoryItem>& history, const Rules& rules);

// The format of base64 picture data by its leading bytes ("image/png", ...;
// application/octet-stream when no format is recognised), and its bit (0
// for a format none of the services takes).
std::string_view format_of(std::string_view base64);
unsigned format_bit(std::string_view mime);

// The pictures still in the history and their base64 bytes.
struct Census {
  std::size_t pictures = 0;
  std::uint64_t bytes = 0;
};
Census census(const std::vector<types::HistoryItem>& history);

// The rules for the next attempt after the provider refused a request
// holding `current` pictures: half of them and of their bytes, and no more
// than a many-picture request's count when the refusal named the sides
// (`refusal` is its text).
Rules tightened(const Rules& rules, Census current, std::string_view refusal);

}  // namespace tw_agent::pictures
