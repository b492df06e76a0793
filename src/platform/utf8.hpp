#pragma once
// UTF-8 helpers: validation, lossy decoding, character-boundary cuts,
// Unicode white-space trimming, ASCII case folding, the quoted
// (debug) string form used in error texts and control escapes for terminals.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// Byte length of the longest valid prefix of `text`.
std::size_t valid_up_to(std::string_view text);

// Well-formed UTF-8 of `bytes`: every maximal invalid subpart becomes one
// U+FFFD (the Unicode "substitution of maximal subparts" practice, which is
// also what WHATWG decoders do).
std::string decode_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 `text`. Invalid input is
// counted as decode_lossy would see it (one per replacement character).
std::size_t count_chars(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character. `text` is expected to be valid UTF-8.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

// Byte offset of the n-th character (or text.size() when there are fewer).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n);

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Trim White_Space characters at both ends / the start / the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing of valid UTF-8 (the C library's Unicode tables
// through the C.UTF-8 locale, plus the one-to-many mapping of U+0130 and
// the final form of capital sigma at the end of a word). Invalid sequences
// become U+FFFD.
std::string to_lower(std::string_view text);

// ASCII-only case mapping; other bytes unchanged.
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The quoted form of a text: wrapped in double quotes, `"` and `\` preceded
// by a backslash, tab, carriage return, line feed and NUL written as \t, \r,
// \n and \0, other non-printable characters (controls, format characters,
// separators other than the plain space, private-use and unassigned code
// points, combining marks) as \u{hex} with lower-case hex. Invalid UTF-8 is
// decoded lossily first.
std::string quoted(std::string_view text);

// A text as it may go to a terminal or into a line of a report: control
// characters (C0, DEL, C1), the bidirectional marks, embeddings, overrides
// and isolates, and the line and paragraph separators are written as
// escapes (\n, \r, \t; other C0 characters and DEL as \x1b; the rest as
// \u{9b}), each byte of invalid UTF-8 as \x.. too; everything else is
// unchanged, backslashes included. So a text from a file or a peer can
// neither send a terminal a sequence nor start a line of its own.
std::string escape_controls(std::string_view text);

// Encode one scalar value (U+0000..U+10FFFF, no surrogates) as UTF-8.
void append_char(std::string& out, char32_t c);

// Decode one character at `pos` of valid UTF-8; advances `pos`. Invalid
// sequences give U+FFFD and advance over the maximal subpart.
char32_t next_char(std::string_view text, std::size_t& pos);

}  // namespace platform::utf8
