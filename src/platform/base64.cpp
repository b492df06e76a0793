#include "platform/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define TW_BASE64_AVX2 1
#endif

namespace platform::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

// The characters of every 12-bit value, two at a time: half the lookups of
// one character per 6 bits.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable make_pairs(const char* alphabet) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}

// A character's value placed at its position in a group of four (0 to 3),
// or a bit above the 24 of a group for a character outside the alphabet.
using GroupTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr std::uint32_t kOutside = 1u << 24;
constexpr GroupTables make_group_tables(const std::array<std::int8_t, 256>& values) {
  GroupTables t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c)
      t[pos][c] = values[c] < 0 ? kOutside : static_cast<std::uint32_t>(values[c]) << (18 - 6 * pos);
  return t;
}

// Sixteen-entry tables for byte shuffles, which look up by the low four bits
// of each byte of a vector.
//
// Encoding: a 6-bit value is mapped to one of 14 classes (0-25, 26-51, each
// of 52-61, 62, 63), each class to what is added to the value to give its
// character.
//
// Decoding: a character's high four bits name one of seven classes (0x0_,
// 0x1_ and 0x8_ to 0xf_ share one that is all outside, then 0x2_ to 0x7_),
// each a bit; the low four bits give the set of classes in which that low
// half is outside the alphabet. A character is valid when the two share no
// bit. What is added to a valid character to give its value depends on the
// high half alone, except for one character (the alphabet's "/" or "_"),
// which has a slot of its own (high half + 8, never a valid high half).
struct VectorTables {
  std::array<std::int8_t, 16> encode_shift{};
  std::array<std::uint8_t, 16> decode_low{};
  std::array<std::uint8_t, 16> decode_high{};
  std::array<std::int8_t, 16> decode_shift{};
  unsigned char special = 0;
};

constexpr int encode_class(int value) {
  if (value < 26) return 13;
  return value < 52 ? 0 : value - 51;
}
constexpr std::uint8_t high_class(int high) { return high < 2 || high > 7 ? 0x01 : std::uint8_t(0x02 << (high - 2)); }
constexpr int decode_slot(unsigned char c, unsigned char special) { return (c >> 4) | (c == special ? 8 : 0); }

constexpr VectorTables make_vector_tables(const char* alphabet, char special) {
  VectorTables t;
  const auto values = make_table(alphabet);
  t.special = static_cast<unsigned char>(special);
  for (int v = 0; v < 64; ++v)
    t.encode_shift[encode_class(v)] = static_cast<std::int8_t>(alphabet[v] - v);
  for (int high = 0; high < 16; ++high) t.decode_high[high] = high_class(high);
  for (int low = 0; low < 16; ++low) {
    t.decode_low[low] = 0x01;
    for (int high = 2; high <= 7; ++high)
      if (values[high << 4 | low] < 0) t.decode_low[low] |= high_class(high);
  }
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t.decode_shift[decode_slot(c, t.special)] = static_cast<std::int8_t>(i - c);
  }
  return t;
}

// The tables give back exactly what the scalar tables do, for every value
// and every byte.
constexpr bool vector_tables_agree(const char* alphabet, const VectorTables& t) {
  const auto values = make_table(alphabet);
  for (int v = 0; v < 64; ++v)
    if (static_cast<char>(v + t.encode_shift[encode_class(v)]) != alphabet[v]) return false;
  for (int c = 0; c < 256; ++c) {
    const bool valid = (t.decode_low[c & 15] & t.decode_high[c >> 4]) == 0;
    if (valid != (values[c] >= 0)) return false;
    const auto uc = static_cast<unsigned char>(c);
    if (valid && static_cast<std::int8_t>(c + t.decode_shift[decode_slot(uc, t.special)]) != values[c]) return false;
  }
  return true;
}

struct Alphabet {
  const char* chars;
  std::array<std::int8_t, 256> values;
  PairTable pairs;
  GroupTables groups;
  VectorTables vectors;
};

constexpr Alphabet make_alphabet(const char* chars, char special) {
  const auto values = make_table(chars);
  return Alphabet{chars, values, make_pairs(chars), make_group_tables(values), make_vector_tables(chars, special)};
}
constexpr Alphabet kStandardAlphabet = make_alphabet(kStandard, '/');
constexpr Alphabet kUrlAlphabet = make_alphabet(kUrl, '_');
static_assert(vector_tables_agree(kStandard, kStandardAlphabet.vectors));
static_assert(vector_tables_agree(kUrl, kUrlAlphabet.vectors));

#ifdef TW_BASE64_AVX2

__attribute__((target("avx2"))) __m256i broadcast(const void* table16) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(table16)));
}

// 24 bytes to 32 characters a round; returns the bytes taken, a multiple of 3.
// Each 128-bit half takes 12 bytes, spread to 4 per 3 so that shifts and
// masks on 16-bit words put each 6-bit value in a byte of its own.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* p, std::size_t n, char* o,
                                                       const VectorTables& t) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i shift = broadcast(t.encode_shift.data());
  std::size_t i = 0;
  // The second half's load reads 4 bytes past the 12 it takes.
  for (; i + 28 <= n; i += 24, o += 32) {
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12)), 1);
    // Each 32-bit word now holds bytes b, a, c, b of a group a b c.
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i first_third = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                                   _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                                     _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first_third, second_fourth);
    __m256i classes = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i capitals = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    classes = _mm256_or_si256(classes, _mm256_and_si256(capitals, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift, classes), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return i;
}

// 32 characters to 24 bytes a round; stops before the first round with a
// character outside the alphabet, for the scalar code to find its offset.
// Returns the characters taken, a multiple of 4.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* s, std::size_t n, std::uint8_t* o,
                                                       const VectorTables& t) {
  const __m256i low_table = broadcast(t.decode_low.data());
  const __m256i high_table = broadcast(t.decode_high.data());
  const __m256i shift_table = broadcast(t.decode_shift.data());
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i special = _mm256_set1_epi8(static_cast<char>(t.special));
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i low = _mm256_and_si256(in, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_table, low), _mm256_shuffle_epi8(high_table, high))) break;
    const __m256i slot =
        _mm256_or_si256(high, _mm256_and_si256(_mm256_cmpeq_epi8(in, special), _mm256_set1_epi8(8)));
    const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(shift_table, slot));
    // Pairs of 6-bit values to 12 bits, pairs of those to 24 in each 32-bit word.
    const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}

bool has_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

bool has_avx2() { return false; }

#endif

using detail::Path;

Path best_path() { return has_avx2() ? Path::Simd : Path::Scalar; }

std::size_t unpadded_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

void encode_into(const std::uint8_t* p, std::size_t n, char* o, const Alphabet& alphabet, bool pad, Path path) {
  std::size_t i = 0;
#ifdef TW_BASE64_AVX2
  if (path == Path::Simd) {
    i = encode_avx2(p, n, o, alphabet.vectors);
    o += i / 3 * 4;
  }
#else
  (void)path;
#endif
  const auto& pairs = alphabet.pairs;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 4095].data(), 2);
  }
  const char* chars = alphabet.chars;
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = chars[(v >> 18) & 63];
    o[1] = chars[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = chars[(v >> 18) & 63];
    o[1] = chars[(v >> 12) & 63];
    o[2] = chars[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
}

std::string encode_with(const std::uint8_t* p, std::size_t n, const Alphabet& alphabet, bool pad, Path path) {
  std::string out;
  // Every character is written: no need to fill them first.
  const std::size_t size = pad ? encoded_length(n) : unpadded_length(n);
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    encode_into(p, n, o, alphabet, pad, path);
    return size;
  });
  return out;
}

DecodeError bad_char(std::size_t offset) {
  return DecodeError{"invalid character at offset " + std::to_string(offset)};
}

// Decodes `text` (padding already removed, length checked) into `o`: whole
// groups of four through the vector code and the placed tables, then the
// rest one character at a time, which also finds the offset of the first
// character outside the alphabet.
std::expected<void, DecodeError> decode_into(std::string_view text, std::uint8_t* o, const Alphabet& alphabet,
                                             Path path) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
#ifdef TW_BASE64_AVX2
  if (path == Path::Simd) {
    i = decode_avx2(s, text.size(), o, alphabet.vectors);
    o += i / 4 * 3;
  }
#else
  (void)path;
#endif
  const auto& groups = alphabet.groups;
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    const std::uint32_t v = groups[0][s[i]] | groups[1][s[i + 1]] | groups[2][s[i + 2]] | groups[3][s[i + 3]];
    if (v & kOutside) break;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < text.size(); ++i) {
    std::int8_t v = alphabet.values[s[i]];
    if (v < 0) return std::unexpected(bad_char(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(DecodeError{"non-zero trailing bits"});
  }
  return {};
}

std::size_t decoded_length(std::size_t chars) {
  const std::size_t rest = chars % 4;
  return chars / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

template <typename Out>
std::expected<Out, DecodeError> decode_body(std::string_view text, const Alphabet& alphabet, Path path) {
  if (text.size() % 4 == 1) return std::unexpected(DecodeError{"invalid length"});
  Out out;
  std::expected<void, DecodeError> done;
  if constexpr (std::is_same_v<Out, std::string>) {
    // Every byte is written unless the text is refused.
    const std::size_t size = decoded_length(text.size());
    out.resize_and_overwrite(size, [&](char* o, std::size_t) {
      done = decode_into(text, reinterpret_cast<std::uint8_t*>(o), alphabet, path);
      return done ? size : 0;
    });
  } else {
    out.resize(decoded_length(text.size()));
    done = decode_into(text, out.data(), alphabet, path);
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The text without its padding, or the error of a text of the wrong length.
std::expected<std::string_view, DecodeError> standard_body(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{"invalid length"});
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A third "=" (or one inside the text) shows up as an invalid character.
  return text.substr(0, text.size() - pad);
}

template <typename Out>
std::expected<Out, DecodeError> decode_standard(std::string_view text, Path path) {
  auto body = standard_body(text);
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_body<Out>(*body, kStandardAlphabet, path);
}

template <typename Out>
std::expected<Out, DecodeError> decode_url_safe(std::string_view text, Path path) {
  return decode_body<Out>(text, kUrlAlphabet, path);
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes.data(), bytes.size(), kStandardAlphabet, true, best_path());
}
std::string encode(std::string_view bytes) {
  return encode_with(bytes_of(bytes), bytes.size(), kStandardAlphabet, true, best_path());
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  return decode_standard<std::vector<std::uint8_t>>(text, best_path());
}
std::expected<std::string, DecodeError> decode_to_string(std::string_view text) {
  return decode_standard<std::string>(text, best_path());
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes.data(), bytes.size(), kUrlAlphabet, false, best_path());
}
std::string encode_url(std::string_view bytes) {
  return encode_with(bytes_of(bytes), bytes.size(), kUrlAlphabet, false, best_path());
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode_url(std::string_view text) {
  return decode_url_safe<std::vector<std::uint8_t>>(text, best_path());
}
std::expected<std::string, DecodeError> decode_url_to_string(std::string_view text) {
  return decode_url_safe<std::string>(text, best_path());
}

namespace detail {

bool simd_available() { return has_avx2(); }

std::string encode(std::span<const std::uint8_t> bytes, bool url, Path path) {
  return encode_with(bytes.data(), bytes.size(), url ? kUrlAlphabet : kStandardAlphabet, !url, path);
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, bool url, Path path) {
  return url ? decode_url_safe<std::vector<std::uint8_t>>(text, path)
             : decode_standard<std::vector<std::uint8_t>>(text, path);
}

}  // namespace detail

}  // namespace platform::base64
