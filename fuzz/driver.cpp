// A deterministic, bounded mutation driver for the entry points, so that the
// test run exercises them without a coverage-guided fuzzer:
//
//   fuzz_<name> [--runs N] [--seed S] [--max-len L] SEED_DIR_OR_FILE...
//   fuzz_entries --entry <name> [--runs N] ...   (entry points linked together)
//
// Every seed is run as it is, then N inputs are made by stacking one to
// four mutations (bit flips, special bytes, insertions, deletions, copies,
// splices with another seed, tokens of the seed's own text) on a seed or on
// the previous input. The same arguments always give the same inputs. When
// an input fails (sanitizer report or broken property) it is written to
// fuzz-crash-<name>.bin in the working directory and shown in hex.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"

// An executable of one entry point defines LLVMFuzzerTestOneInput; one that
// links several defines tw_fuzz::entry_named instead. Both are weak here so
// that either links.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) __attribute__((weak));
namespace tw_fuzz {
Entry entry_named(std::string_view name) __attribute__((weak));
}  // namespace tw_fuzz
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes* g_current = nullptr;
std::string g_crash_file;

// Async-signal-safe enough: write(2) only.
void save_current() {
  static bool saved = false;
  if (saved || g_current == nullptr) return;
  saved = true;
  int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, g_current->data(), g_current->size());
    ::close(fd);
  }
  static const char hex[] = "0123456789abcdef";
  const char head[] = "\nfailing input (hex): ";
  (void)!::write(2, head, sizeof head - 1);
  for (std::size_t i = 0; i < g_current->size() && i < 4096; ++i) {
    char pair[2] = {hex[(*g_current)[i] >> 4], hex[(*g_current)[i] & 15]};
    (void)!::write(2, pair, 2);
  }
  const char tail[] = "\nsaved as ";
  (void)!::write(2, tail, sizeof tail - 1);
  (void)!::write(2, g_crash_file.data(), g_crash_file.size());
  (void)!::write(2, "\n", 1);
}

void on_signal(int sig) {
  save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<Bytes>& seeds, std::size_t max_len)
      : rng_(seed), seeds_(seeds), max_len_(max_len) {}

  Bytes next(const Bytes& previous) {
    const bool from_previous = !previous.empty() && below(2) == 0;
    Bytes b = from_previous ? previous : seeds_[below(seeds_.size())];
    const std::size_t n = 1 + below(4);
    for (std::size_t i = 0; i < n; ++i) mutate(b);
    if (b.size() > max_len_) b.resize(max_len_);
    return b;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void mutate(Bytes& b) {
    static const std::uint8_t kSpecial[] = {0x00, 0x01, 0x7f, 0x80, 0xbf, 0xc0, 0xe2, 0xf0, 0xff, '"', '\\', '{',
                                            '}',  '[',  ']',  ',',  ':',  '%',  '/',  '.',  '-',  '0',  '9', ' ',
                                            '\n', '\r', '\t', '=',  '&',  '#',  '?',  '@',  '\'', 'e', 'u', '~'};
    switch (below(9)) {
      case 0:  // flip one bit
        if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // a byte becomes a special one
        if (!b.empty()) b[below(b.size())] = kSpecial[below(sizeof kSpecial)];
        break;
      case 2: {  // insert special or random bytes
        const std::size_t at = below(b.size() + 1), n = 1 + below(4);
        for (std::size_t i = 0; i < n; ++i) {
          const auto v = below(2) ? kSpecial[below(sizeof kSpecial)] : static_cast<std::uint8_t>(below(256));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), v);
        }
        break;
      }
      case 3: {  // delete a range
        if (b.empty()) break;
        const std::size_t at = below(b.size()), n = 1 + below(std::min<std::size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // copy a range of the input elsewhere in it (repeats, nesting)
        if (b.empty()) break;
        const std::size_t from = below(b.size()), n = 1 + below(std::min<std::size_t>(64, b.size() - from));
        const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from),
                          b.begin() + static_cast<std::ptrdiff_t>(from + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), chunk.begin(), chunk.end());
        break;
      }
      case 5: {  // splice in a range of another seed
        const Bytes& other = seeds_[below(seeds_.size())];
        if (other.empty()) break;
        const std::size_t from = below(other.size()), n = 1 + below(std::min<std::size_t>(64, other.size() - from));
        const std::size_t at = below(b.size() + 1);
        const std::size_t cut = below(std::min<std::size_t>(16, b.size() - at) + 1);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + cut));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 6:  // cut the end off
        if (!b.empty()) b.resize(below(b.size()));
        break;
      case 7: {  // an ASCII digit run becomes a boundary number
        static const char* kNumbers[] = {"0", "-1", "255", "256", "65535", "65536", "4294967296",
                                         "18446744073709551616", "9223372036854775807", "1e308", "-0", "1.5"};
        const char* num = kNumbers[below(std::size(kNumbers))];
        const std::size_t at = below(b.size() + 1);
        std::size_t end = at;
        while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), num, num + std::strlen(num));
        break;
      }
      default: {  // swap two bytes
        if (b.size() < 2) break;
        std::swap(b[below(b.size())], b[below(b.size())]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<Bytes>& seeds_;
  std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 1000, seed = 1;
  std::size_t max_len = 4096;
  std::vector<std::filesystem::path> inputs;
  std::string entry_name;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--entry" && i + 1 < argc) {
      entry_name = argv[++i];
    } else if ((a == "--runs" || a == "--seed" || a == "--max-len") && i + 1 < argc) {
      const std::uint64_t v = std::strtoull(argv[++i], nullptr, 10);
      if (a == "--runs") runs = v;
      else if (a == "--seed") seed = v;
      else max_len = static_cast<std::size_t>(v);
    } else {
      inputs.emplace_back(a);
    }
  }
  std::vector<Bytes> seeds;
  for (const auto& in : inputs) {
    if (std::filesystem::is_directory(in)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(in))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(read_file(f));
    } else {
      seeds.push_back(read_file(in));
    }
  }
  tw_fuzz::Entry run = LLVMFuzzerTestOneInput;
  std::string name = std::filesystem::path(argv[0]).filename().string();
  if (!entry_name.empty()) {
    run = tw_fuzz::entry_named != nullptr ? tw_fuzz::entry_named(entry_name) : nullptr;
    if (run == nullptr) {
      std::fprintf(stderr, "%s: no entry point named %s\n", argv[0], entry_name.c_str());
      return 2;
    }
    name = "fuzz_" + entry_name;
  } else if (run == nullptr) {
    std::fprintf(stderr, "%s: choose an entry point with --entry NAME\n", argv[0]);
    return 2;
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "%s: no seed inputs\n", name.c_str());
    return 2;
  }

  g_crash_file = "fuzz-crash-" + name + ".bin";
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_current);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);

  const auto started = std::chrono::steady_clock::now();
  std::uint64_t executions = 0;
  for (const Bytes& s : seeds) {
    g_current = &s;
    run(s.data(), s.size());
    ++executions;
  }
  Mutator mutator(seed, seeds, max_len);
  Bytes current;
  for (std::uint64_t i = 0; i < runs; ++i) {
    current = mutator.next(current);
    g_current = &current;
    run(current.data(), current.size());
    ++executions;
  }
  g_current = nullptr;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s: %llu executions (%zu seeds) in %.2f s\n", name.c_str(),
              static_cast<unsigned long long>(executions), seeds.size(), seconds);
  return 0;
}
