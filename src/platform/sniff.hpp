#pragma once
// The content sniffer: names a MIME type from a file's leading bytes (its
// magic numbers), never from its name. Unrecognised content is
// "application/octet-stream".
#include <cstddef>
#include <string_view>

namespace platform::sniff {

// How many leading bytes the sniffer may look at; passing more is harmless.
inline constexpr std::size_t kSniffBytes = 4096;

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// Recognised: JPEG, PNG, GIF, WebP, BMP, TIFF, ICO, HEIC and AVIF images;
// MP4, QuickTime, 3GP, WebM, Matroska and AVI video; MP3, M4A, Ogg, WAV and
// FLAC audio; SVG, HTML, XHTML and other XML text; PDF, ZIP (and Android
// packages), gzip, OLE compound files; ELF, PE, DOS and Mach-O executables
// and Java class files.
std::string_view mime_type(std::string_view head);

}  // namespace platform::sniff
