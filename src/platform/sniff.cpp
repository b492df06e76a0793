/*
 * Matches the leading bytes of some content against known signatures and answers with the MIME
 * type of the first that fits. mime_type runs the tests in a fixed order; where a signature covers
 * a family (ISO media, ELF, DOS), a helper reads further into the header to choose the exact type.
 * Markup has no magic number, so text_kind is tried last, and what it leaves open becomes the
 * octet-stream type. Results are views of string constants, so they stay valid after the input is
 * gone.
 */
#include "platform/sniff.hpp"

#include <array>
#include <cstdint>

namespace platform::sniff {
namespace {

// The length test comes first, so a short text gives false and substr is not asked for a position
// past the end.
bool starts(std::string_view s, std::string_view prefix, std::size_t at = 0) {
  return s.size() >= at + prefix.size() && s.substr(at, prefix.size()) == prefix;
}

// char may be signed; without the cast a byte such as 0xFF would widen to a negative number and
// spoil the shifts and comparisons. The index is not checked, so callers test the size first.
std::uint8_t byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Needs i + 3 to be inside the text. The bytes 80 00 00 00 give 128.
std::uint32_t le32(std::string_view s, std::size_t i) {
  return std::uint32_t(byte(s, i)) | std::uint32_t(byte(s, i + 1)) << 8 | std::uint32_t(byte(s, i + 2)) << 16 |
         std::uint32_t(byte(s, i + 3)) << 24;
}
std::uint32_t be32(std::string_view s, std::size_t i) {
  return std::uint32_t(byte(s, i)) << 24 | std::uint32_t(byte(s, i + 1)) << 16 | std::uint32_t(byte(s, i + 2)) << 8 |
         std::uint32_t(byte(s, i + 3));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive `pattern` (lower case) at `at`, optionally followed by a
// tag-terminating byte (space or ">").
bool tag_at(std::string_view s, std::size_t at, std::string_view pattern, bool terminated) {
  // The terminator counts towards the needed length, so a text that ends right after the tag name
  // does not match.
  if (s.size() < at + pattern.size() + (terminated ? 1 : 0)) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (lower(s[at + i]) != pattern[i]) return false;
  // The byte after the name tells tags apart: "<b" matches "<b>" but not "<base>".
  if (!terminated) return true;
  char t = s[at + pattern.size()];
  return t == ' ' || t == '>';
}

bool contains_ci(std::string_view s, std::string_view pattern) {
  if (pattern.size() > s.size()) return false;
  for (std::size_t i = 0; i + pattern.size() <= s.size(); ++i)
    if (tag_at(s, i, pattern, false)) return true;
  return false;
}

std::string_view text_kind(std::string_view s) {
  // A UTF-8 byte order mark and leading blanks may stand before the first tag. If nothing else
  // follows, i equals the size and each tag_at below fails on length.
  if (starts(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};
  for (auto tag : kHtmlTags)
    if (tag_at(s, i, tag, true)) return "text/html";
  if (tag_at(s, i, "<svg", true)) return "image/svg+xml";
  if (tag_at(s, i, "<?xml", false)) {
    // A declaration, comments or a doctype may precede the root element, so it is searched for in
    // the whole text rather than expected at one position.
    if (contains_ci(s, "<svg")) return "image/svg+xml";
    if (contains_ci(s, "<html") && contains_ci(s, "http://www.w3.org/1999/xhtml")) return "application/xhtml+xml";
    return "application/xml";
  }
  // An empty view means "not recognised"; mime_type tests for it.
  return {};
}

// The caller must have checked for 12 bytes: the brand occupies bytes 8 to 11. Brands are padded
// with spaces to four characters, and one not listed here counts as plain MP4.
std::string_view iso_media(std::string_view s) {
  std::string_view brand = s.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "heim" || brand == "heis" ||
      brand == "mif1" || brand == "msf1")
    return "image/heic";
  if (brand == "qt  ") return "video/quicktime";
  if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
  if (starts(brand, "3gp")) return "video/3gpp";
  if (starts(brand, "3g2")) return "video/3gpp2";
  return "video/mp4";
}

std::string_view elf_kind(std::string_view s) {
  if (s.size() < 18) return "application/x-elf";
  // Byte 5 gives the file's byte order, which decides how the two type bytes at 16 are joined: 03
  // 00 in a little-endian file is 3, a shared object.
  const bool big = byte(s, 5) == 2;
  unsigned type = big ? (unsigned(byte(s, 16)) << 8 | byte(s, 17)) : (unsigned(byte(s, 17)) << 8 | byte(s, 16));
  if (type == 2) return "application/x-executable";
  if (type == 3) return "application/x-sharedlib";
  return "application/x-elf";
}

std::string_view dos_kind(std::string_view s) {
  // 0x40 bytes cover the offset field at 0x3C and keep size() - 4 below from wrapping.
  if (s.size() >= 0x40) {
    std::uint32_t pe = le32(s, 0x3C);
    // Written without adding to pe, since pe + 4 could wrap in 32 bits and let a huge offset
    // through to substr. A header beyond the given bytes leaves the plain DOS type.
    if (pe <= s.size() - 4 && s.substr(pe, 4) == std::string_view("PE\0\0", 4))
      return "application/vnd.microsoft.portable-executable";
  }
  return "application/x-msdownload";
}

bool plausible_bmp(std::string_view s) {
  // "BM" alone could open ordinary text, so the four bytes at 6 must also be zero and the header
  // size at 14 one of the known values. Reading that size needs 18 bytes.
  if (s.size() < 18 || !starts(s, "BM") || le32(s, 6) != 0) return false;
  std::uint32_t dib = le32(s, 14);
  return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

}  // namespace

std::string_view mime_type(std::string_view s) {
  using namespace std::string_view_literals;
  if (starts(s, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(s, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(s, "GIF87a") || starts(s, "GIF89a")) return "image/gif";
  if (starts(s, "RIFF") && s.size() >= 12) {
    if (starts(s, "WEBP", 8)) return "image/webp";
    if (starts(s, "WAVE", 8)) return "audio/wav";
    if (starts(s, "AVI ", 8)) return "video/x-msvideo";
  }
  if (s.size() >= 12 && starts(s, "ftyp", 4)) return iso_media(s);
  if (starts(s, "\x1A\x45\xDF\xA3")) return s.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm"
                                                                                                  : "video/x-matroska";
  if (starts(s, "ID3")) return "audio/mpeg";
  // An MP3 without an ID3 tag starts with a frame header: eleven set bits, then version and layer.
  // Layer 0 is reserved and is refused: FF FB has layer bits 01 and passes, FF F1 has 00 and does
  // not.
  if (s.size() >= 2 && byte(s, 0) == 0xFF && (byte(s, 1) & 0xE0) == 0xE0 && ((byte(s, 1) >> 1) & 3) != 0)
    return "audio/mpeg";
  if (starts(s, "OggS")) return "audio/ogg";
  if (starts(s, "fLaC")) return "audio/flac";
  if (starts(s, "II*\0"sv) || starts(s, "MM\0*"sv)) return "image/tiff";
  // The sv suffix keeps the zero bytes. As a plain C string this prefix would end at its first
  // zero, be empty and match every text.
  if (s.size() >= 6 && starts(s, "\0\0\1\0"sv) && (byte(s, 4) | byte(s, 5)) != 0) return "image/x-icon";
  if (plausible_bmp(s)) return "image/bmp";
  if (starts(s, "%PDF-")) return "application/pdf";
  if (starts(s, "PK\x03\x04") || starts(s, "PK\x05\x06")) {
    if (s.find("AndroidManifest.xml") != std::string_view::npos) return "application/vnd.android.package-archive";
    return "application/zip";
  }
  if (starts(s, "\x1F\x8B")) return "application/gzip";
  if (starts(s, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "application/x-ole-storage";
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
  // escape.
  if (starts(s, "\x7F" "ELF")) return elf_kind(s);
  if (starts(s, "MZ")) return dos_kind(s);
  if (starts(s, "\xFE\xED\xFA\xCE") || starts(s, "\xFE\xED\xFA\xCF") || starts(s, "\xCE\xFA\xED\xFE") ||
      starts(s, "\xCF\xFA\xED\xFE"))
    return "application/x-mach-binary";
  // Universal Mach-O files and Java classes share this magic. The next four bytes are a small
  // architecture count in the former and the class version in the latter, whose major number
  // starts at 45: 2 means Mach-O, 52 means Java.
  if (starts(s, "\xCA\xFE\xBA\xBE") && s.size() >= 8)
    return be32(s, 4) < 45 ? "application/x-mach-binary" : "application/java-vm";
  // The cut bounds the searches in text_kind, which try every position.
  if (auto t = text_kind(s.substr(0, kSniffBytes)); !t.empty()) return t;
  return kOctetStream;
}

}  // namespace platform::sniff
