/*
 * Checks four connected steps: reading a mode from the name the program was started under,
 * choosing a shell and its command flag, writing the instructions text, and creating the
 * per-session and shim directories. The name and shell tests pass plain values, while the stack
 * tests look at marker files in a temporary folder. The state and shim tests point TMPDIR at such
 * a folder first, because that is where the directories appear. They then let the owning objects
 * go out of scope and look at what remains on disk.
 */
#include "test_util.hpp"
#include "tw_dev_mcp/workspace/names.hpp"
#include "tw_dev_mcp/workspace/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace tw_dev_mcp {
namespace {

using testing::ScopedEnv;

// The mode is the last path component in lower case with one extension removed, so "rg.v2.exe"
// gives "rg.v2" and "bin/rg/" still gives "rg". A leading dot does not start an extension, so
// ".rg" stays whole. Paths with no usable name, such as "/", ".." or invalid UTF-8 bytes, give an
// empty mode.
TEST(ModeName, Table) {
  struct Case {
    std::string argv0;
    std::string mode;
  } cases[] = {
      {"/usr/local/bin/RG", "rg"}, {"rg.exe", "rg"},      {"Tree", "tree"},     {"TW", "tw"},
      {"tw.sh", "tw"},             {".rg", ".rg"},        {"rg-old", "rg-old"}, {"rg.v2.exe", "rg.v2"},
      {"", ""},                    {"/", ""},             {"..", ""},           {"dir/tw-dev-mcp", "tw-dev-mcp"},
      {"bin/rg/", "rg"},           {"\xff\xfe.exe", ""},  {"RG.", "rg"},
  };
  for (const auto& c : cases) EXPECT_EQ(names::mode_name(c.argv0), c.mode) << c.argv0;
}

// Both functions take the full path and ignore case and an ".exe" ending, so "/x/CMD.EXE" gives
// "cmd" with "/C". A path that yields no name falls back to bash and "-c".
TEST(ShellNames, NameAndFlag) {
  struct Case {
    std::string path, name, flag;
  } cases[] = {
      {"bash", "bash", "-c"},
      {"/opt/pwsh/Pwsh.exe", "pwsh", "-Command"},
      {"C/powershell", "powershell", "-Command"},
      {"/x/CMD.EXE", "cmd", "/C"},
      {"/bin/zsh", "zsh", "-c"},
      {"", "bash", "-c"},
      {"/", "bash", "-c"},
      {"/x/\xff", "bash", "-c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::shell_name_from_path(c.path), c.name) << c.path;
    EXPECT_EQ(shell::shell_flag(c.path), c.flag) << c.path;
  }
}

TEST(ShellChoice, TwShellLookup) {
  auto t = testing::temp_dir();
  auto d1 = t.path() / "one", d2 = t.path() / "two", d3 = t.path() / "three";
  for (auto& d : {d1, d2, d3}) std::filesystem::create_directory(d);
  // zsh exists in both "two" and "three", so the result shows that the earlier PATH entry wins.
  testing::write_file(d2 / "zsh", "");
  testing::write_file(d3 / "zsh", "");
  std::filesystem::create_directory(d1 / "fish");  // a directory is not a shell
  // This file lies outside the three PATH folders, so only its absolute path can find it.
  testing::write_file(t.path() / "Pwsh.exe", "");
  std::string path_var = d1.string() + ":" + d2.string() + ":" + d3.string();
  const shell::ShellChoice bash{"bash", "bash"};
  EXPECT_EQ(shell::choose_shell(std::nullopt, path_var), bash);
  EXPECT_EQ(shell::choose_shell("zsh", path_var), (shell::ShellChoice{(d2 / "zsh").string(), "zsh"}));
  EXPECT_EQ(shell::choose_shell("fish", path_var), bash);
  EXPECT_EQ(shell::choose_shell("", path_var), bash);
  EXPECT_EQ(shell::choose_shell("zsh", std::nullopt), bash);
  EXPECT_EQ(shell::choose_shell("/no/such/zsh", path_var), bash);
  EXPECT_EQ(shell::choose_shell("~/bin/zsh", path_var), bash);
  std::string pwsh = (t.path() / "Pwsh.exe").string();
  // The chosen path keeps its spelling, and only the short name is normalized to "pwsh".
  EXPECT_EQ(shell::choose_shell(pwsh, path_var), (shell::ShellChoice{pwsh, "pwsh"}));
  EXPECT_EQ(shell::shell_flag(pwsh), "-Command");
  // A path with two components is not searched along PATH.
  EXPECT_EQ(shell::choose_shell("two/zsh", path_var), bash);
}

TEST(Instructions, StackAndRelayHint) {
  auto t = testing::temp_dir();
  const auto& w = t.path();
  EXPECT_EQ(shell::detect_stack(w), "unknown");
  testing::write_file(w / "requirements.txt", "");
  testing::write_file(w / "pyproject.toml", "");
  EXPECT_EQ(shell::detect_stack(w), "python, python (pyproject)");
  std::filesystem::remove(w / "requirements.txt");
  std::filesystem::remove(w / "pyproject.toml");
  testing::write_file(w / "Cargo.toml", "");
  testing::write_file(w / "package.json", "");
  // Cargo.toml was written before package.json, yet node comes first: the list does not follow
  // creation order.
  EXPECT_EQ(shell::detect_stack(w), "node, rust (cargo)");
  // A directory named go.mod counts as well, so a marker need not be a regular file.
  std::filesystem::create_directory(w / "go.mod");
  EXPECT_EQ(shell::detect_stack(w), "go, node, rust (cargo)");

  std::string base = "Working directory: " + w.string() +
                     "\nDetected stack: go, node, rust (cargo)\nShell: zsh (set TW_SHELL to override) \u2014 write "
                     "command strings in that shell's syntax.\nPass `workdir` per call rather than `cd`.\n";
  // The three markers left from the steps above give this text its stack line.
  EXPECT_EQ(shell::build_instructions(w, "zsh", false), base);
  EXPECT_EQ(shell::build_instructions(w, "zsh", true),
            base + "\nTw relay configured. Run `tw --help` to see available commands.\n");
}

TEST(SharedState, EnvironmentAndSessionDir) {
  auto t = testing::temp_dir();
  ScopedEnv tmp("TMPDIR", t.path().string());
  ScopedEnv sh("TW_SHELL", std::nullopt);
  {
    // With only one of the two relay variables set, the hint must stay out.
    ScopedEnv url("TW_SERVER_URL", "https://relay.example");
    ScopedEnv key("TW_PRIVATE_KEY", std::nullopt);
    auto st = testing::make_state(t.path());
    EXPECT_EQ(st->shell(), (shell::ShellChoice{"bash", "bash"}));
    EXPECT_EQ(st->instructions().find("Tw relay"), std::string::npos);
    EXPECT_NE(st->instructions().find("Shell: bash (set TW_SHELL"), std::string::npos);
    auto name = st->session_dir().filename().string();
    ASSERT_EQ(name.rfind("tw-dev-mcp-session-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("tw-dev-mcp-session-").size() + 6);
    struct stat s {};
    ASSERT_EQ(::stat(st->session_dir().c_str(), &s), 0);
    // The 07777 mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // owner-only.
    EXPECT_EQ(s.st_mode & 07777, 0700u);
    auto other = testing::make_state(t.path());
    EXPECT_NE(other->session_dir(), st->session_dir());
    EXPECT_NE(other->shim().dir(), st->shim().dir());
  }
  {
    ScopedEnv url("TW_SERVER_URL", "");
    ScopedEnv key("TW_PRIVATE_KEY", "");
    auto st = testing::make_state(t.path());
    const std::string hint = "\nTw relay configured. Run `tw --help` to see available commands.\n";
    // Stops the test before the unsigned subtraction below could wrap and make substr throw.
    ASSERT_GE(st->instructions().size(), hint.size());
    EXPECT_EQ(st->instructions().substr(st->instructions().size() - hint.size()), hint);
  }
  // Everything made under TMPDIR is gone with the states.
  std::size_t left = 0;
  // The shared prefix matches both session and shim directories. Both blocks have ended, so their
  // states are already destroyed.
  for (const auto& e : std::filesystem::directory_iterator(t.path())) {
    left += e.path().filename().string().rfind("tw-dev-mcp-", 0) == 0;
  }
  EXPECT_EQ(left, 0u);
}

TEST(Shim, DirectoryLinksAndPath) {
  auto t = testing::temp_dir();
  ScopedEnv tmp("TMPDIR", t.path().string());
  // Declared outside the block so the path can still be checked after the shim is destroyed.
  std::filesystem::path dir;
  {
    auto shim = shim::Shim::install_with("/some/exe", std::string("/usr/bin:/bin"));
    ASSERT_TRUE(shim.has_value());
    dir = shim->dir();
    EXPECT_EQ(dir.parent_path(), t.path());
    EXPECT_EQ(dir.filename().string().size(), std::string("tw-dev-mcp-shim-").size() + 6);
    struct stat s {};
    ASSERT_EQ(::stat(dir.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0700u);
    // The links, and the lock that tells a later server this one lives.
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      entries.push_back(e.path().filename().string());
      if (entries.back() == ".lock") continue;
      // symlink_status looks at the link itself, so the target "/some/exe" need not exist.
      EXPECT_TRUE(std::filesystem::is_symlink(e.symlink_status()));
      EXPECT_EQ(std::filesystem::read_symlink(e.path()), "/some/exe");
    }
    // Directory iteration order is unspecified, so the names are sorted before comparing.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".lock", "rg", "tree", "tw"}));
    EXPECT_EQ(shim->path_env(), dir.string() + ":/usr/bin:/bin");
    auto unset = shim::Shim::install_with("/some/exe", std::nullopt);
    ASSERT_TRUE(unset.has_value());
    // With PATH unset the separator stays, and nothing follows it.
    EXPECT_EQ(unset->path_env(), unset->dir().string() + ":");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The real installation links to this test program.
  auto real = shim::Shim::install();
  ASSERT_TRUE(real.has_value());
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink does not add a terminating NUL, so the string is built from the returned length.
  EXPECT_EQ(std::filesystem::read_symlink(real->dir() / "tw").string(), std::string(buf, static_cast<std::size_t>(n)));
}

// PATH separates its entries with ":", so a shim directory under "a:b" would be read as two
// entries. Installation must fail with invalid_argument and leave nothing behind in that folder.
TEST(Shim, ColonInTempDirIsRefusedAndCleanedUp) {
  auto t = testing::temp_dir();
  auto odd = t.path() / "a:b";
  std::filesystem::create_directory(odd);
  ScopedEnv tmp("TMPDIR", odd.string());
  auto shim = shim::Shim::install_with("/x", std::string("/bin"));
  ASSERT_FALSE(shim.has_value());
  EXPECT_EQ(shim.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(std::filesystem::is_empty(odd));
}

}  // namespace
}  // namespace tw_dev_mcp
