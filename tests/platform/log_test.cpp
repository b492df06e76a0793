/*
 * Checks which log lines pass the directives and what the passing ones look like on stderr and
 * stdout. Directive parsing is tested on its own; the output tests set the environment first, then
 * choose the logger and write inside capture_fd, and examine the returned text. The logger set-up
 * is shared by the whole process, so the tests that change it leave it silent for the next one.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "capture_fd.hpp"

namespace lg = platform::log;
using lg::Level;

namespace {

using platform_test::capture_fd;

// Gives an environment variable a value, or removes it when value is null, until the end of the
// scope. The environment belongs to the process, so without the restore one test's setting would
// reach the next.
struct EnvGuard {
  std::string name;
  // Empty when the variable was not set, which the destructor must tell apart from set to an empty
  // text.
  std::optional<std::string> old;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1); else ::unsetenv(name.c_str());
  }
};

// Counts line ends, so a last line without one is not counted.
int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(LogDirectives, Matching) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
  };
  // A directive covers its target and what lies below it after ::, so tw_harness reaches
  // tw_harness::relay but not tw_harness_extra. With tw_harness=warn,tw_harness::relay=debug, a
  // debug line of relay passes by the longer directive, while an info line of pool falls under
  // warn and is dropped. Without a matching directive or a default, even errors are off.
  const Case cases[] = {
      {"tw_harness=info", "tw_harness", Level::info, true},
      {"tw_harness=info", "tw_harness", Level::debug, false},
      {"tw_harness=info", "tw_harness::relay", Level::warn, true},
      {"tw_harness=info", "tw_harness_extra", Level::error, false},
      {"tw_harness=info", "acp::wire", Level::error, false},
      // The most specific directive wins, whatever the order.
      {"tw_harness::relay=debug,tw_harness=warn", "tw_harness::relay::ws", Level::debug, true},
      {"tw_harness=warn,tw_harness::relay=debug", "tw_harness::relay", Level::debug, true},
      {"tw_harness=warn,tw_harness::relay=debug", "tw_harness::pool", Level::info, false},
      {"tw_harness=debug,tw_harness::relay=off", "tw_harness::relay", Level::error, false},
      // A bare level is the default for everything else.
      {"warn", "anything", Level::warn, true},
      {"warn", "anything", Level::info, false},
      {"debug,tw_harness=error", "tw_harness", Level::warn, false},
      {"debug,tw_harness=error", "acp::wire", Level::debug, true},
      {"error,trace", "x", Level::trace, true},
      // A target without a level enables all of it; case-insensitive levels.
      {"acp::wire", "acp::wire", Level::trace, true},
      {"acp::wire", "acp::init", Level::error, false},
      {" acp = DEBUG , ", "acp::usage", Level::debug, true},
      {"", "tw_harness", Level::error, false},
      {"off", "tw_harness", Level::error, false},
  };
  for (const auto& c : cases) {
    auto parsed = lg::parse_directives(c.directives);
    // An empty text also parses; it gives directives that enable nothing.
    ASSERT_TRUE(parsed.has_value()) << c.directives;
    EXPECT_EQ(lg::directives_enable(*parsed, c.target, c.level), c.enabled)
        << c.directives << " / " << c.target << " / " << lg::level_name(c.level);
  }
  // An unknown level, an empty target, a space inside a target, a bracketed span and a second
  // equals sign are refused. One bad entry spoils the whole text, as a=info does not save b
  // c=debug.
  for (const char* bad : {"tw_harness=loud", "=info", "a=info,b c=debug", "[span]=info", "x=1=2"}) {
    EXPECT_FALSE(lg::parse_directives(bad).has_value()) << bad;
  }
}

TEST(LogCapture, RecordsEverythingWhileAlive) {
  lg::init_silent();
  // Starting from silence shows that what is enabled below comes from the guard alone.
  EXPECT_FALSE(lg::enabled("tw_harness", Level::error));
  {
    lg::CaptureGuard guard;
    EXPECT_TRUE(lg::enabled("any::target", Level::trace));
    lg::info("tw_harness::relay", "connected", {{"relay", "wss://r"}, {"attempt", "2"}});
    lg::trace("acp::wire", "raw");
    const auto records = guard.records();
    // Stops the test here on a wrong count, since the lines below index into the records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "tw_harness::relay");
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].message, "connected");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[1].key, "attempt");
    EXPECT_EQ(records[0].fields[1].value, "2");
    EXPECT_EQ(records[1].level, Level::trace);
  }
  EXPECT_FALSE(lg::enabled("any::target", Level::error));
}

TEST(LogOutput, FullStderrUsesTheVariableOrTheDefault) {
  {
    EnvGuard env("SPDLOG_LEVEL", nullptr);
    const std::string out = capture_fd(2, [] {
      lg::init_full_stderr("tw_harness=info");
      // Of these three lines only the first passes: the second is below info, and no directive
      // names the target of the third.
      lg::info("tw_harness::relay", "hello", {{"channel", "c1"}});
      lg::debug("tw_harness::relay", "hidden");
      lg::error("other", "hidden too");
    });
    EXPECT_EQ(count_lines(out), 1) << out;
    EXPECT_NE(out.find(" INFO tw_harness::relay: hello channel=c1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // Time stamp first: RFC 3339 UTC.
    ASSERT_GE(out.size(), 28u);
    // The date fills places 0 to 9, T is at 10, the time with six fraction digits ends at 25, and
    // Z follows at 26.
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
    EXPECT_EQ(out[26], 'Z');
  }
  {
    EnvGuard env("SPDLOG_LEVEL", "tw_harness=debug,other=error");
    const std::string out = capture_fd(2, [] {
      lg::init_full_stderr("tw_harness=info");
      lg::debug("tw_harness::relay", "shown");
      lg::error("other", "shown too");
    });
    // The default would hide both lines, so two lines show that the variable replaced it.
    EXPECT_EQ(count_lines(out), 2) << out;
  }
  {
    // A variable that does not parse falls back to the default.
    EnvGuard env("SPDLOG_LEVEL", "tw_harness=verbose");
    const std::string out = capture_fd(2, [] {
      lg::init_full_stderr("tw_harness=info");
      lg::debug("tw_harness", "hidden");
      lg::info("tw_harness", "shown");
    });
    EXPECT_EQ(count_lines(out), 1) << out;
  }
  lg::init_silent();
}

TEST(LogOutput, FixedInfoReadsNoVariable) {
  EnvGuard env("SPDLOG_LEVEL", "trace");
  const std::string out = capture_fd(2, [] {
    lg::init_fixed_info_stderr();
    lg::debug("tw_agent", "hidden");
    // The braces must come out as written: the message is text, not a format string to be filled
    // in.
    lg::info("tw_agent", "started {} {0}");
    lg::warn("some::library", "shown");
  });
  EXPECT_EQ(count_lines(out), 2) << out;
  EXPECT_NE(out.find(" INFO tw_agent: started {} {0}\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN some::library: shown\n"), std::string::npos) << out;
  lg::init_silent();
}

TEST(LogOutput, CompactStdoutColourFollowsNoColor) {
  // Outlives the three blocks below, so their level comes from the default directives throughout.
  EnvGuard level("SPDLOG_LEVEL", nullptr);
  {
    EnvGuard env("NO_COLOR", nullptr);
    const std::string out = capture_fd(1, [] {
      lg::init_compact_stdout("tw_harness=info");
      lg::warn("tw_harness", "coloured", {{"k", "v"}});
    });
    // The colour wraps the level with its leading space and is reset right after it.
    EXPECT_NE(out.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("coloured"), std::string::npos);
  }
  {
    EnvGuard env("NO_COLOR", "");  // empty counts as unset
    const std::string out = capture_fd(1, [] {
      lg::init_compact_stdout("tw_harness=info");
      lg::info("tw_harness", "x");
    });
    EXPECT_NE(out.find('\x1b'), std::string::npos) << out;
  }
  {
    EnvGuard env("NO_COLOR", "1");
    const std::string out = capture_fd(1, [] {
      lg::init_compact_stdout("tw_harness=info");
      lg::info("tw_harness", "plain", {{"k", "v"}});
    });
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find(" INFO tw_harness: plain k=v\n"), std::string::npos) << out;
  }
  // Silences the logger inside the capture, which proves that even an error writes nothing and
  // also leaves the silent state behind.
  const std::string silent = capture_fd(1, [] {
    lg::init_silent();
    lg::error("tw_harness", "nothing");
  });
  EXPECT_EQ(silent, "");
}
