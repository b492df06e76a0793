/*
 * Locates the first place where a file's bytes stop being UTF-8, in editor terms, and normalises
 * text that is to be read. Foreign byte-order marks are tested before validation, so such a file
 * is reported by its encoding and not by a stray byte.
 */
#include "platform/utf8_files.hpp"

#include <utility>

#include "platform/utf8.hpp"

namespace platform::utf8 {

std::string EncodingFault::message() const {
  std::string out = detail + " at line " + std::to_string(line) + " column " + std::to_string(column);
  if (other_encoding) out += ": save it as UTF-8";
  return out;
}

std::optional<EncodingFault> encoding_fault(std::string_view bytes) {
  // The byte-order marks of the encodings Windows tools write (PowerShell's
  // `>` writes UTF-16): longest first, since UTF-32LE's begins as UTF-16LE's.
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {std::string_view("\x00\x00\xFE\xFF", 4), "UTF-32"},
      {std::string_view("\xFF\xFE\x00\x00", 4), "UTF-32"},
      {"\xFE\xFF", "UTF-16"},
      {"\xFF\xFE", "UTF-16"},
  };
  for (const auto& [mark, name] : kMarks)
    if (bytes.starts_with(mark)) return EncodingFault{1, 1, std::string(name) + " byte-order mark", true};
  const std::size_t bad = valid_up_to(bytes);
  if (bad == bytes.size()) return std::nullopt;
  EncodingFault fault;
  std::size_t pos = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (pos < bad) {
    const char c = bytes[pos];
    if (c == '\r' || c == '\n') {
      ++fault.line;
      fault.column = 1;
      pos += c == '\r' && pos + 1 < bad && bytes[pos + 1] == '\n' ? 2 : 1;
      continue;
    }
    next_char(bytes, pos);
    ++fault.column;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(bytes[bad]);
  fault.detail = std::string("invalid UTF-8 byte #x") + kHex[byte >> 4] + kHex[byte & 0xF];
  return fault;
}

std::string as_written(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skipping the LF of a pair avoids a doubled line: "\r\n" gives one line feed, "\r\r\n" two.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace platform::utf8
