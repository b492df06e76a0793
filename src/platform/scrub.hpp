#pragma once
// Secrets that must never leave the process in a log line or in telemetry.
// A program registers each secret once at start-up, in every textual form it
// is known by; every text bound for a log or for the owner's telemetry then
// passes through `scrub`, which replaces each occurrence by the mask.
//
// Matching ignores ASCII case: a hex or bech32 secret means the same in
// upper, lower or mixed case, so one registered form covers them all. The
// scan is a single pass over the text with a table lookup per byte; a text
// without a secret is not copied.
//
// Registration and scrubbing may run on any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::scrub {

// What replaces a secret.
inline constexpr std::string_view kMask = "***";

// A shorter text is refused: it would mask ordinary words.
inline constexpr std::size_t kMinSecretLength = 16;
// At most this many texts are registered.
inline constexpr std::size_t kMaxSecrets = 32;

// Registers `secret`; false when it is shorter than kMinSecretLength or the
// registry is full. Registering a text again changes nothing.
bool add_secret(std::string_view secret);

// Forgets every secret (tests).
void clear_secrets();

// True when at least one secret is registered.
bool active();

// The length of the longest registered secret (0 without any).
std::size_t longest_secret();

// Replaces every registered secret in `text` by the mask, leftmost first;
// true when anything was replaced.
bool scrub(std::string& text);
std::string scrubbed(std::string_view text);

// True when `text` holds a registered secret.
bool contains_secret(std::string_view text);

// The first `limit` bytes of `text`, scrubbed. A secret that starts before
// `limit` is masked whole even where it runs past it, so cutting a text never
// leaves the first part of a secret behind.
std::string scrubbed_prefix(std::string_view text, std::size_t limit);

// Masks a text that arrives in pieces (an agent's streamed answer), so that
// a secret split over any number of pieces is masked whole: what push() and
// finish() return, joined, is exactly `scrubbed` of the joined pieces.
//
// The end of a piece that could still begin a secret (a proper prefix of one,
// in either case) is held back until the next piece shows whether it does;
// hex and bech32 texts often end in something that could, so ordinary text
// may come out a few characters late, never changed. Each push scans the new
// piece once, plus the held-back part (shorter than the longest secret).
//
// Not thread-safe; one object per stream.
class StreamScrubber {
 public:
  // The part of everything pushed so far that is safe to release, masked.
  std::string push(std::string_view piece);
  // The rest (the stream has ended), masked; the object is then empty.
  std::string finish();
  // Bytes held back.
  std::size_t held() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace platform::scrub
