/*
 * Filters log records by target and level, formats them as single lines and hands them to stdout
 * or stderr, and also keeps copies for capture guards. One process-wide state holds the settings
 * and the captures behind a shared mutex. The init functions replace the settings as a whole;
 * until one runs there is no output, and records reach captures only. A write reads the settings
 * under a shared lock, formats and sends with no lock held, then locks exclusively to append to
 * the captures.
 */
#include "platform/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/rt/line_outlet.hpp"
#include "platform/scrub.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace platform::log {
namespace {

enum class Style { compact, full };

struct State {
  std::shared_mutex mutex;
  bool output = false;  // an output sink is installed
  Style style = Style::compact;
  bool colour = false;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::logger> logger;
  // One list per live CaptureGuard, keyed by its id. An entry counts as soon as it exists, even
  // with no records in it: a non-empty map makes enabled() answer true for everything.
  std::map<int, std::vector<Record>> captures;
  int next_capture = 1;
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during static teardown
  return *s;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Only `a` is lowered, so `b` must already be lower case: ("WARN", "warn") matches, ("warn",
// "WARN") does not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Parses a level word into the directive; false when it is none.
bool parse_level(std::string_view word, Directive& d) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error},
  };
  for (auto& [name, level] : kNames) {
    if (iequals(word, name)) {
      d.off = false;
      d.level = level;
      return true;
    }
  }
  // The level is left untouched here, which is harmless because directives_enable tests `off`
  // before it looks at the level.
  if (iequals(word, "off") || word == "0") {
    d.off = true;
    return true;
  }
  if (word.size() == 1 && word[0] >= '1' && word[0] <= '5') {
    d.off = false;
    // Relies on Level running from trace = 0 to error = 4: "2" gives 5 - 2 = 3, which is warn.
    d.level = static_cast<Level>(5 - (word[0] - '0'));  // 1 = error .. 5 = trace
    return true;
  }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A directive covers its own target and whatever lies below it, split at "::": "app::net" covers
// "app::net::tcp" but not "app::network", whose rest is "work".
bool target_matches(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Swaps all settings under one exclusive lock, so a concurrent write sees either the old set or
// the new one, never a mixture.
void install(bool output, Style style, bool colour, std::vector<Directive> directives,
             std::shared_ptr<spdlog::logger> logger) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.output = output;
  s.style = style;
  s.colour = colour;
  s.directives = std::move(directives);
  s.logger = std::move(logger);
}

// A variable that is unset, blank or malformed gives way to the defaults, and malformed defaults
// give an empty list, which enables no output. A value of just "," parses as an empty list too, so
// it silences the output instead of falling back.
std::vector<Directive> directives_from_env(std::string_view default_directives) {
  const char* env = std::getenv("SPDLOG_LEVEL");
  if (env != nullptr && !trim_ascii(env).empty()) {
    if (auto parsed = parse_directives(env)) return *parsed;
  }
  if (auto parsed = parse_directives(default_directives)) return *parsed;
  return {};
}

// Log lines go out through an outlet, so no caller ever waits on whatever
// reads the log (a paused pager, a stuck log shipper): a caller waits only
// while the outlet is full and still being read (the log paces the program,
// as a blocking write would, but never past the outlet's stall limit), and
// once nothing has been read for that limit, whole lines are dropped and
// counted, and one line tells how many once the log is read again.
constexpr std::size_t kLogOutletBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kLogStallLimit{1000};

std::string format_line(Style style, bool colour, std::string_view target, Level level,
                        std::string_view message, const std::vector<Field>& fields);

// Builds the notice directly instead of going through write(). It takes the state mutex itself, so
// code that can trigger it, such as a pass to the outlet, must not run while holding that mutex.
std::string dropped_notice(int fd, std::uint64_t dropped) {
  State& s = state();
  Style style;
  bool colour;
  {
    std::shared_lock lock(s.mutex);
    style = s.style;
    colour = s.colour;
  }
  const std::string message = std::to_string(dropped) + (dropped == 1 ? " log line" : " log lines") +
                              " dropped: " + (fd == STDOUT_FILENO ? "stdout" : "stderr") + " was not being read";
  return format_line(style, colour, "platform::log", Level::warn, message, {}) + "\n";
}

// The outlet and lane of stdout or stderr, made once and flushed at the end
// of the process (bounded, in case nothing reads).
struct LogOutlet {
  // Must stay declared before `lane`: members are initialised in declaration order, and the lane
  // is opened on this outlet.
  platform::rt::LineOutlet outlet;
  platform::rt::LineOutlet::LaneId lane;
  explicit LogOutlet(int fd)
      : outlet(fd, kLogOutletBytes, [fd](const std::string&, std::uint64_t n) { return dropped_notice(fd, n); },
               kLogStallLimit),
        lane(outlet.open_lane("log")) {
    platform::rt::flush_at_exit(outlet);
  }
};

// Each outlet is made on first use, so a program that logs to one descriptor never sets up the
// other. Any descriptor except stdout gets the stderr outlet.
LogOutlet& log_outlet(int fd) {
  if (fd == STDOUT_FILENO) {
    static auto* out = new LogOutlet(STDOUT_FILENO);  // never destroyed: the log outlives every object
    return *out;
  }
  static auto* err = new LogOutlet(STDERR_FILENO);
  return *err;
}

// Hands each formatted line to the outlet.
class OutletSink final : public spdlog::sinks::sink {
 public:
  explicit OutletSink(LogOutlet& to) : to_(to) {}
  void log(const spdlog::details::log_msg& msg) override {
    // The payload is a view with a length, not a terminated string, so it is copied by size before
    // the line break is added.
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    to_.outlet.pass(to_.lane, line);
  }
  void flush() override {}
  // Patterns and formatters are ignored because format_line has already laid out the whole line;
  // applying one would add a second prefix.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogOutlet& to_;
};

// Every call makes a new logger, but loggers for the same descriptor share its one outlet, so
// repeated initialisation does not create competing writers.
std::shared_ptr<spdlog::logger> make_logger(bool to_stdout) {
  auto logger = std::make_shared<spdlog::logger>(
      "tw", std::make_shared<OutletSink>(log_outlet(to_stdout ? STDOUT_FILENO : STDERR_FILENO)));
  // Filtering is done in write(), so the logger itself lets everything through.
  logger->set_level(spdlog::level::trace);
  return logger;
}

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// Lays out time, level, target, message and then the fields, as in "INFO app: started port=80"
// after the time. The style shows only in colour, as a bold or dim target; without colour both
// styles look the same. No line break is added: the sink and dropped_notice each append their own.
std::string format_line(Style style, bool colour, std::string_view target, Level level,
                        std::string_view message, const std::vector<Field>& fields) {
  std::string line;
  line.reserve(64 + message.size());
  const std::string stamp =
      platform::time::utc_rfc3339_z(std::chrono::system_clock::now(), platform::time::Fraction::micros);
  std::string_view name = level_name(level);
  // Right-aligns the level in five columns, so "INFO" gets one leading space. A name longer than
  // five characters would wrap the unsigned subtraction and ask for an enormous string.
  const std::string padded = std::string(5 - name.size(), ' ') + std::string(name);
  if (colour) {
    line += "\x1b[2m";
    line += stamp;
    line += kReset;
    line += ' ';
    line += level_colour(level);
    line += padded;
    line += kReset;
    line += ' ';
    line += style == Style::compact ? "\x1b[1m" : "\x1b[2m";
    line += target;
    line += ':';
    line += kReset;
  } else {
    line += stamp;
    line += ' ';
    line += padded;
    line += ' ';
    line += target;
    line += ':';
  }
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (colour) {
      line += "\x1b[3m";
      line += f.key;
      line += kReset;
      line += "\x1b[2m=\x1b[0m";
    } else {
      line += f.key;
      line += '=';
    }
    line += f.value;
  }
  return line;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "?";
}

// Reads a comma-separated list such as "info,app::net=debug". Empty pieces are skipped, but one
// bad piece rejects the whole text, so a typo never leaves half a filter in force. Empty text
// gives an empty list, not nullopt.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      Directive d;
      const auto eq = piece.find('=');
      if (eq != std::string_view::npos) {
        d.target = std::string(trim_ascii(piece.substr(0, eq)));
        if (!valid_target(d.target)) return std::nullopt;
        // A piece without "=" is tried as a level first and as a target second, so "debug" sets
        // the fallback level while "app" opens the target app at trace.
        if (!parse_level(trim_ascii(piece.substr(eq + 1)), d)) return std::nullopt;
      } else if (!parse_level(piece, d)) {
        // A bare target enables everything below it.
        if (!valid_target(piece)) return std::nullopt;
        d.target = std::string(piece);
        d.level = Level::trace;
      }
      out.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The longest matching target decides, and a bare level applies only when no target matches. With
// "warn,app=info,app::net=off", app::net::tcp is silent, app::db logs from info up and everything
// else from warn up. With no applicable directive the answer is false.
bool directives_enable(const std::vector<Directive>& directives, std::string_view target, Level level) {
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      fallback = &d;  // the last bare level wins
    } else if (target_matches(d.target, target)) {
      // The ">=" lets the later of two equal targets win, matching how bare levels behave.
      if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
  }
  const Directive* chosen = best != nullptr ? best : fallback;
  if (chosen == nullptr || chosen->off) return false;
  return level >= chosen->level;
}

// Any non-empty NO_COLOR turns colour off, whatever its value; an empty one counts as unset.
void init_compact_stdout(std::string_view default_directives) {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  install(true, Style::compact, colour, directives_from_env(default_directives), make_logger(true));
}

void init_full_stderr(std::string_view default_directives) {
  install(true, Style::full, false, directives_from_env(default_directives), make_logger(false));
}

// Unlike the other two output modes, this one does not consult SPDLOG_LEVEL.
void init_fixed_info_stderr() {
  std::vector<Directive> directives{Directive{"", false, Level::info}};
  install(true, Style::full, false, std::move(directives), make_logger(false));
}

// Stops the output only; capture guards still receive records, because write() tests them
// separately.
void init_silent() { install(false, Style::full, false, {}, nullptr); }

bool enabled(std::string_view target, Level level) {
  State& s = state();
  std::shared_lock lock(s.mutex);
  // A capture takes records of every level, so callers that ask here before building a message
  // must not skip it while a guard is alive.
  if (!s.captures.empty()) return true;
  return s.output && directives_enable(s.directives, target, level);
}

void write(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  Style style;
  bool colour;
  {
    std::shared_lock lock(s.mutex);
    const bool to_output = s.output && s.logger && directives_enable(s.directives, target, level);
    if (!to_output && s.captures.empty()) return;
    // The shared pointer is copied so that the logger survives an install() that replaces it after
    // the lock is released.
    if (to_output) logger = s.logger;
    style = s.style;
    colour = s.colour;
  }
  // A field is a label or one peer's text (an error, a reason); either way a
  // value of megabytes says nothing more than its first kilobyte.
  for (auto& f : fields) {
    // Shortened before formatting, so the output and the captures carry the same cut value.
    if (f.value.size() > kFieldLimit) f.value = peer_text(f.value);
  }
  if (logger) {
    std::string line = format_line(style, colour, target, level, message, fields);
    // The finished line is scrubbed in one go, covering target, message and fields together.
    scrub::scrub(line);
    try {
      // The spdlog level is a fixed carrier, since the real level is already in the text. Passing
      // a string view rather than a format string keeps braces in a message literal.
      logger->log(spdlog::level::info, std::string_view(line));
    } catch (...) {
      // Logging never takes the caller down.
    }
  }
  // Appending needs the exclusive lock. The captures are tested again because guards may have come
  // or gone since the shared lock was released.
  std::unique_lock lock(s.mutex);
  if (s.captures.empty()) return;
  // Captured records do not come from the formatted line, so message and field values are scrubbed
  // separately here. The fields can be moved because formatting is already done with them.
  Record record{std::string(target), level, scrub::scrubbed(message), std::move(fields)};
  for (auto& f : record.fields) scrub::scrub(f.value);
  for (auto& [id, records] : s.captures) records.push_back(record);
}

void trace(std::string_view target, std::string_view message, std::vector<Field> fields) {
  write(target, Level::trace, message, std::move(fields));
}
void debug(std::string_view target, std::string_view message, std::vector<Field> fields) {
  write(target, Level::debug, message, std::move(fields));
}
void info(std::string_view target, std::string_view message, std::vector<Field> fields) {
  write(target, Level::info, message, std::move(fields));
}
void warn(std::string_view target, std::string_view message, std::vector<Field> fields) {
  write(target, Level::warn, message, std::move(fields));
}
void error(std::string_view target, std::string_view message, std::vector<Field> fields) {
  write(target, Level::error, message, std::move(fields));
}

// Text within the limit is only scrubbed. Longer text is cut at a UTF-8 boundary and followed by
// its original size, so 5000 bytes end in "(5000 bytes in all)". That note comes on top of the
// limit, so the result may be longer than `limit`.
std::string peer_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return scrub::scrubbed(text);
  const std::size_t cut = platform::utf8::cut_at_boundary(text, limit).size();
  // The scrubber gets the whole text along with the cut, not just the part that is kept.
  std::string out = scrub::scrubbed_prefix(text, cut);
  out += " \u2026 (";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

CaptureGuard::CaptureGuard() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  id_ = s.next_capture++;
  // Indexing creates the empty list, and from then on every write is recorded for this guard.
  s.captures[id_];
}

CaptureGuard::~CaptureGuard() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.captures.erase(id_);
}

// Returns a copy made under the lock, so later writes do not change it. The list holds records
// from all threads, not just the one that owns the guard.
std::vector<Record> CaptureGuard::records() const {
  State& s = state();
  std::shared_lock lock(s.mutex);
  auto it = s.captures.find(id_);
  return it == s.captures.end() ? std::vector<Record>{} : it->second;
}

}  // namespace platform::log
