#pragma once
// Secrets that must never leave the process in a log line or in telemetry.
// A program registers each secret once at start-up, in every textual form it
// is known by; every text bound for a log or for the owner's telemetry then
// passes through `scrub`.
//
// What is masked is any run of kMinRun or more consecutive characters of a
// registered form, wherever in the form the run begins: a careless agent
// cuts ("the first 40 characters..."), wraps or shortens its key, and every
// such piece is worth hiding. Each run is replaced by the mask as a whole (the
// longest run the text keeps following the form); runs that overlap are one.
// A shorter piece says too little about the key to hide, and hiding it would
// mask ordinary hex and words.
//
// Matching ignores ASCII case: a hex or bech32 secret means the same in
// upper, lower or mixed case, so one registered form covers them all. The
// scan is a single pass over the text: four bytes that follow each other in
// no form rule out every run across them, so ordinary text is passed over
// kMinRun - 3 bytes at a time (one table probe each), and only text whose
// every pair occurs in a form has its kMinRun-byte windows looked up (a hash
// set of the forms' windows), a hit being extended along the form. A text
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

// The shortest run of a form that is masked.
inline constexpr std::size_t kMinRun = 16;
// A shorter text is refused: it would mask ordinary words.
inline constexpr std::size_t kMinSecretLength = kMinRun;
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

// Replaces every run of a registered secret in `text` by the mask; true when
// anything was replaced.
bool scrub(std::string& text);
std::string scrubbed(std::string_view text);

// The same for raw JSON text (a line as read from a peer): a `\u00XX` escape
// counts as the character it stands for, so a secret written with escapes is
// masked all the same, escapes included. Text that is decoded before it is
// shown needs no such reading and takes `scrub`.
bool scrub_json(std::string& text);
std::string scrubbed_json(std::string_view text);

// True when `text` holds a run of a registered secret.
bool contains_secret(std::string_view text);

// The first `limit` bytes of `text`, scrubbed. A run that starts before
// `limit` is masked whole even where it goes on past it, so cutting a text
// never leaves a piece of a secret behind.
std::string scrubbed_prefix(std::string_view text, std::size_t limit);

// Masks a text that arrives in pieces (an agent's streamed answer) as one
// text: a run of a secret split over any number of pieces is masked, and
// masked once.
//
// A run found is masked at once, even while the text goes on following the
// form; what follows in later pieces is then part of the same mask. The end
// of a piece that could still become a run (the last characters, fewer than
// kMinRun, are a piece of a form) is held back until the next piece shows
// whether it does, or until the caller releases it because the text pauses
// (something else must go out first, or the stream ended). So at most
// kMinRun - 1 characters are held. Without a release, what push() returns,
// joined, is exactly `scrubbed` of the joined pieces; hex and bech32 texts
// often end in something that could be a piece of a secret, so ordinary text
// may come out a little late, never changed.
//
// A release gives the held text out as it is, and the match goes on across
// it: what continues a run the released text ends is masked once the run
// reaches kMinRun characters, so a run cut by releases never shows kMinRun
// characters in all. Within one stream, what continues a masked run is part
// of its mask; after a release it goes out in another output, so it is
// masked with a mask of its own; so the caller releases whenever the text
// pauses, also when nothing is held. The scrubber also remembers the runs the
// released text ends, so a later piece that starts with the whole rest of
// such a secret has that rest masked, whatever came between, when the two
// make kMinRun characters or more. What is remembered is bounded by the registered secrets
// (one length per secret and character), never by the number of pieces,
// streams or releases.
//
// Each push reads each new character once against a table of the pairs that
// occur in the forms; only where kMinRun characters in a row pass it (or a
// remembered run may go on) are the held-back part and the last kMinRun - 1
// characters given out scanned again, with one comparison per remembered run.
//
// Not thread-safe; one object per text that is masked as one.
inline constexpr std::size_t kReleasedPrefixMask = kMinRun;

class StreamScrubber {
 public:
  // The part of everything pushed so far that is safe to give out, masked.
  std::string push(std::string_view piece);
  // What is held back, given out now (see above); the match goes on.
  std::string release();
  // Bytes held back.
  std::size_t held() const { return recent_.size() - skip_ - given_; }

 private:
  // A run given out in released text: it ends before character `next` of
  // secret `index` and is `length` characters long.
  struct Begun {
    std::uint32_t index;
    std::uint32_t next;
    std::uint32_t length;
  };
  // The last characters given out (at most kMinRun - 1, so a run that goes
  // on in the next piece is seen whole), then what is held; after the first
  // skip_ bytes, which are no longer part of it (dropped in one go once there
  // are kCompactAt of them, not on every push).
  std::string recent_;
  std::size_t skip_ = 0;
  std::size_t given_ = 0;
  static constexpr std::size_t kCompactAt = 256;
  void compact();
  // The last character given out was masked.
  bool tail_masked_ = false;
  // The held text is the continuation of a remembered run (not a new one).
  bool held_continues_ = false;
  // How many characters up to the last one pushed follow each other in some
  // form, counted up to kMinRun: a run ends only where this reaches kMinRun.
  std::uint32_t chain_ = 0;
  std::vector<Begun> begun_;
  // The set of secrets begun_ indexes (secrets registered later renumber them).
  const void* begun_set_ = nullptr;
};

// Masks a byte stream that goes out line by line (a child's diagnostics):
// each whole line comes out masked as one text, so lines stay whole and in
// order. A line longer than `max_line` is not gathered: it goes out in
// pieces as it comes, through a stream scrubber, so a secret across a piece's
// end is masked all the same; at most `max_line` bytes plus less than the
// kMinRun are held.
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
