// Shared by the fuzz entry points. Each entry point defines
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// (libFuzzer's signature), parses the input and checks a property; a broken
// property ends the process through tw_fuzz::fail, so both our driver and
// a coverage-guided fuzzer see it as a crash and keep the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw_fuzz {

[[noreturn]] void fail(std::string_view what, const char* file, int line);

// An entry point, and the one of that name where several are linked into one
// executable (fuzz_entries defines it; see fuzz/CMakeLists.txt).
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
Entry entry_named(std::string_view name);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tw_fuzz

#define TW_FUZZ_CHECK(cond, what)                          \
  do {                                                     \
    if (!(cond)) ::tw_fuzz::fail((what), __FILE__, __LINE__); \
  } while (0)
