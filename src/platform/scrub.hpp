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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// a secret split over any number of pieces is masked whole.
//
// The end of a piece that could still begin a secret (a proper prefix of one,
// in either case) is held back until the next piece shows whether it does,
// or until the caller releases it because the text pauses (something else
// must go out first, or the stream ended). Without a release, what push()
// returns, joined, is exactly `scrubbed` of the joined pieces; hex and bech32
// texts often end in something that could begin a secret, so ordinary text
// may come out a little late, never changed.
//
// A release gives the held text out: masked when it is kReleasedPrefixMask
// characters or more of a secret's beginning (that much of a key is worth
// hiding by itself), unchanged when shorter. Either way the scrubber
// remembers which secrets the released text ends the beginning of, so a later
// piece that starts with the rest of one has that rest masked, whatever came
// between; a secret cut by releases therefore never shows more than its first
// kReleasedPrefixMask - 1 characters. What is remembered is bounded by the
// registered secrets (a beginning length per secret and character), never by
// the number of pieces, streams or releases.
//
// Each push scans the new piece once, plus the held-back part (shorter than
// the longest secret) and one comparison per remembered beginning.
//
// Not thread-safe; one object per text that is masked as one.
inline constexpr std::size_t kReleasedPrefixMask = 16;

class StreamScrubber {
 public:
  // The part of everything pushed so far that is safe to give out, masked.
  std::string push(std::string_view piece);
  // What is held back, given out now (masked as above); the match goes on.
  std::string release();
  // Bytes held back.
  std::size_t held() const { return held_.size(); }

 private:
  // A secret's beginning already given out: `length` bytes of secret `index`.
  struct Begun {
    std::uint32_t index;
    std::uint32_t length;
    bool operator==(const Begun&) const = default;
  };
  std::string held_;
  // held_ is the continuation of a remembered beginning (not a new one).
  bool held_continues_ = false;
  std::vector<Begun> begun_;
  // The set of secrets begun_ indexes (secrets registered later renumber them).
  const void* begun_set_ = nullptr;
};

// Masks a byte stream that goes out line by line (a child's diagnostics):
// each whole line comes out masked as one text, so lines stay whole and in
// order. A line longer than `max_line` is not gathered: it goes out in
// pieces as it comes, through a stream scrubber, so a secret across a piece's
// end is masked all the same; at most `max_line` bytes plus less than the
// longest secret are held.
class LineScrubber {
 public:
  explicit LineScrubber(std::size_t max_line) : max_line_(max_line) {}
  // What may be written now.
  std::string push(std::string_view bytes);
  // The rest at the end of the stream (a last line without its end), masked.
  std::string finish();

 private:
  std::size_t max_line_;
  std::string line_;         // the current line's bytes not yet given out
  bool long_line_ = false;   // the current line went out in part already
  StreamScrubber long_;
};

}  // namespace platform::scrub
