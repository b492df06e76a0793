#pragma once
// Structured logging: named targets ("tw_harness::relay"), key=value fields
// and filter directives ("tw_harness=info,acp::wire=debug" or a bare level).
//
// A directive "target=level" applies to that target and to every target
// below it on "::" boundaries ("tw_harness" covers "tw_harness::relay" but
// not "tw_harness_x"); the most specific directive wins; a bare level sets
// the default for all other targets; a target without "=level" enables
// everything for it. Without a matching directive or a default nothing is
// written. Until one of the init functions runs nothing is written.
//
// Every line written (and every captured record) has the registered secrets
// masked (platform::scrub) on its way out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string key;
  std::string value;
};

// Compact one-line format on stdout: time, level, target, message, fields.
// Colour escapes unless NO_COLOR is set to a non-empty value. The filter is
// SPDLOG_LEVEL when it is set and parses, else `default_directives`.
void init_compact_stdout(std::string_view default_directives);
// Full format on stderr, without colour; filter as above.
void init_full_stderr(std::string_view default_directives);
// Full format on stderr, without colour, INFO and above for every target;
// reads no variable.
void init_fixed_info_stderr();
// Nothing is written.
void init_silent();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message,
           std::vector<Field> fields = {});

void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {});
void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {});
void info(std::string_view target, std::string_view message, std::vector<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {});
void error(std::string_view target, std::string_view message, std::vector<Field> fields = {});

// ---- text from a peer

// How much of one peer text a log line carries.
inline constexpr std::size_t kPeerTextLimit = 1024;

// Text a peer sent, bounded and masked for a log line, an error's display
// text or a published message: up to `limit` bytes as it is; longer, its
// first `limit` bytes at most (cut on a character boundary) followed by
// " … (N bytes in all)". Registered secrets are masked either way, whole
// even where one runs across the cut.
std::string peer_text(std::string_view text, std::size_t limit = kPeerTextLimit);

// A field value longer than this is cut as peer text on its way out. It
// leaves room for the note peer_text appends, so a value already bounded by
// it passes unchanged.
inline constexpr std::size_t kFieldLimit = kPeerTextLimit + 64;

// ---- filter directives (exposed for tests and for callers that validate)

struct Directive {
  std::string target;  // empty for the bare default level
  bool off = false;    // "off": nothing for this target
  Level level = Level::trace;  // lowest level written (when not off)
};

// Parses "a=info,b::c=debug,warn". Surrounding blanks of each piece are
// ignored, empty pieces skipped; level names are case-insensitive ("off"
// too). nullopt when any piece does not parse.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// Applies a directive list to (target, level).
bool directives_enable(const std::vector<Directive>& directives, std::string_view target,
                       Level level);

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// ---- tests: capture every record that passes the filter

struct Record {
  std::string target;
  Level level;
  std::string message;
  std::vector<Field> fields;
};

// Installs a capture sink for its lifetime; while any guard is alive every
// level of every target is enabled and recorded (the configured output still
// gets only what its filter lets through).
class CaptureGuard {
 public:
  CaptureGuard();
  ~CaptureGuard();
  CaptureGuard(const CaptureGuard&) = delete;
  CaptureGuard& operator=(const CaptureGuard&) = delete;
  std::vector<Record> records() const;

 private:
  int id_;
};

}  // namespace platform::log
