/*
 * Exercises the platform::fs helpers against the real file system: temporary directories, atomic
 * writes, secret files, lock files, cleanup of abandoned directories and the per-user folder. The
 * tests work in fresh temporary directories, so their fixtures vanish when those values go out of
 * scope. Fixtures set modes with chmod, which the process umask does not touch, and cases that
 * need files of another user run only as root or borrow a system file. Locking is tested against a
 * forked child, since a process does not conflict with its own record locks. Many checks count
 * directory entries afterwards, to show that nothing was left behind.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

namespace pfs = platform::fs;
namespace stdfs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
// with st_mode 0100644 gives 0644.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stream creates the file under the umask, so the wanted mode is set by a separate chmod: with
// umask 022, a request for 0666 would otherwise end as 0644. A failed ASSERT returns from this
// helper only, and the calling test goes on.
void write_file(const stdfs::path& p, const std::string& data, mode_t mode) {
  std::ofstream(p, std::ios::binary) << data;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Reports failure with EXPECT because ASSERT returns without a value and so compiles only in
// functions returning void. The caller owns the result, and the directory lives as long as that
// value.
pfs::TempDir make_dir() {
  auto dir = pfs::TempDir::create("platform-fs-test-");
  EXPECT_TRUE(dir.has_value());
  return std::move(*dir);
}

}  // namespace

TEST(FsTempDir, PrivateAndRemovedWithContents) {
  // Declared outside the inner block so that the path can still be checked after the owner is
  // destroyed.
  stdfs::path path;
  {
    auto dir = pfs::TempDir::create("tw-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    path = dir->path();
    EXPECT_TRUE(path.filename().string().starts_with("tw-test-"));
    EXPECT_EQ(mode_of(path), 0700u);
    stdfs::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "f", "x", 0600);
    // A link out of the directory must not be followed on removal.
    stdfs::create_directory_symlink("/tmp", path / "link");
    // Ownership moves to the new value, and both objects are destroyed at the end of the block.
    // Removal must follow the value that now owns the directory, and the moved-from one must not
    // get in its way.
    pfs::TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(stdfs::exists("/tmp"));
}

TEST(FsTempDir, ReleaseKeepsAndParentIsUsed) {
  auto outer = make_dir();
  stdfs::path kept;
  {
    auto dir = pfs::TempDir::create("inner-", outer.path());
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->path().parent_path(), outer.path());
    // release() hands back the path and ends the removal duty, so the directory outlives its owner
    // here. It is still cleaned up in the end, as it lies inside outer.
    kept = dir->release();
  }
  EXPECT_TRUE(stdfs::is_directory(kept));
  auto missing = pfs::TempDir::create("x-", outer.path() / "does-not-exist");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A program working in the directory removes its own entries while the
// directory is removed (a server ending beside the test that made its
// TMPDIR): what vanished meanwhile is skipped, and the whole tree goes.
TEST(FsTempDir, RemovalSkipsEntriesThatVanishMeanwhile) {
  // The outcome depends on how the two removals interleave, so the race is run five times, each
  // time with a fresh tree of 100 folders.
  for (int round = 0; round < 5; ++round) {
    auto dir = make_dir();
    std::vector<stdfs::path> subdirs;
    for (int i = 0; i < 100; ++i) {
      subdirs.push_back(dir.path() / ("d" + std::to_string(i)));
      stdfs::create_directories(subdirs.back() / "inner");
      write_file(subdirs.back() / "inner" / "f", "x", 0600);
    }
    const stdfs::path path = dir.path();
    // Works from the last folder to the first while dir.remove() runs in the test's thread. It
    // reads subdirs by reference, so the vector must outlive the join below.
    std::thread other([&subdirs] {
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
        // The error_code overload keeps ordinary file system errors from throwing. An exception
        // leaving a thread's function would terminate the whole test program.
        std::error_code ignored;
        stdfs::remove_all(*it, ignored);
      }
    });
    const std::error_code ec = dir.remove();
    // The join comes before the assertions: a failed ASSERT returns at once, and destroying a
    // thread that is still joinable calls std::terminate.
    other.join();
    ASSERT_FALSE(ec) << "round " << round << ": " << ec.message();
    ASSERT_FALSE(stdfs::exists(path)) << "round " << round;
  }
}

TEST(FsAtomicWrite, ReplacesWithModeAndLeavesNoTemporary) {
  auto dir = make_dir();
  const auto target = dir.path() / "cache.json";
  ASSERT_TRUE(pfs::atomic_write(target, "first").has_value());
  // No options were given, so this pins the default mode of a newly written file.
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(pfs::atomic_write(target, "second", {.mode = 0644}).has_value());
  EXPECT_EQ(mode_of(target), 0644u);
  // 0640 is neither the default 0600 nor the 0644 of the previous write, so finding it after the
  // third write shows that the mode was read from the existing file.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(pfs::atomic_write(target, "third", {.keep_existing_mode = true, .sync_directory = true}));
  EXPECT_EQ(mode_of(target), 0640u);
  std::ifstream in(target);
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // make the end-of-stream iterator.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "third");
  // Exactly one entry means that three writes left only cache.json and no temporary beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(FsAtomicWrite, FailureKeepsTargetAndRemovesTemporary) {
  auto dir = make_dir();
  // Rename over a non-empty directory fails after the data was written.
  stdfs::create_directories(dir.path() / "busy" / "child");
  auto result = pfs::atomic_write(dir.path() / "busy", "data");
  ASSERT_FALSE(result.has_value());
  // The operation tells which step failed. Here the data had been written already and only the
  // last step, putting it in place, was refused.
  EXPECT_EQ(result.error().operation, "rename");
  EXPECT_FALSE(result.error().message().empty());
  // The iterator does not descend, so "busy" counts as one and its child not at all. A leftover
  // temporary would make it two.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
  auto no_dir = pfs::atomic_write(dir.path() / "missing" / "f", "data");
  ASSERT_FALSE(no_dir.has_value());
  // With the parent folder missing, the write fails at an earlier step than above, before there is
  // anything to rename.
  EXPECT_EQ(no_dir.error().operation, "create temporary file");
  EXPECT_EQ(no_dir.error().code, std::errc::no_such_file_or_directory);
}

// A NUL byte would cut the name short at the system call: such paths are
// refused before anything is created, read or written.
TEST(FsPaths, NulBytesAreRefusedNotCut) {
  auto dir = make_dir();
  const auto f = dir.path() / "f";
  ASSERT_TRUE(pfs::atomic_write(f, "kept").has_value());
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // The length is given because a plain C string would end at the NUL. The six bytes are f, NUL,
  // and the four of ".png". Cut at the NUL, the name would be that of the existing file "f", so a
  // cut would overwrite or read that one.
  const stdfs::path with_nul = dir.path() / std::string("f\0.png", 6);
  auto write = pfs::atomic_write(with_nul, "data");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().code, std::errc::invalid_argument);
  auto read = pfs::read_secret_file(with_nul);
  ASSERT_FALSE(read.has_value());
  // The refusal is an io failure with invalid_argument, not not_found, so a caller can tell a
  // malformed path from a file that is absent.
  EXPECT_EQ(read.error().kind, pfs::SecretFailure::io);
  EXPECT_EQ(read.error().code, std::errc::invalid_argument);
  // The content is unchanged, which shows that the refused write did not reach "f" under the
  // shortened name.
  EXPECT_EQ(pfs::read_secret_file(f).value(), "kept");
  // Both inputs of create are covered: a NUL inside the prefix here, and one at the end of the
  // parent path in the next check.
  EXPECT_EQ(pfs::TempDir::create(std::string("x\0y", 3), dir.path()).error(), std::errc::invalid_argument);
  EXPECT_EQ(pfs::TempDir::create("x-", dir.path() / std::string("a\0", 2)).error(), std::errc::invalid_argument);
  // Nothing beside the one file was made.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
}

TEST(FsSecretFile, Checks) {
  auto dir = make_dir();
  const auto p = dir.path();
  write_file(p / "key", "secret", 0600);
  write_file(p / "readonly", "ro", 0400);
  write_file(p / "open", "open", 0644);
  // Exactly 100 bytes, to be read below with limits of 99 and 100. The first must refuse it and
  // the second accept it, so max_bytes is an inclusive bound.
  write_file(p / "big", std::string(100, 'x'), 0600);
  stdfs::create_symlink(p / "key", p / "link");
  stdfs::create_directory(p / "dir");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The reader
  // must therefore report not_regular without blocking, or the test would hang.
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);

  using K = pfs::SecretFailure;
  struct Case {
    const char* name;
    pfs::SecretReadOptions options;
    std::optional<K> failure;  // nullopt = success
  };
  // The defaults, from which each variant below changes one setting. By the table they accept
  // 0600, but refuse 0400, 0644 and a symbolic link.
  const pfs::SecretReadOptions strict{};
  pfs::SecretReadOptions signer = strict;
  signer.accepted_modes = {0600, 0400};
  pfs::SecretReadOptions follow = strict;
  follow.follow_links = true;
  pfs::SecretReadOptions small = strict;
  small.max_bytes = 99;
  pfs::SecretReadOptions exact = strict;
  exact.max_bytes = 100;
  pfs::SecretReadOptions any_mode = strict;
  // An empty list of modes turns the mode check off and does not mean that no mode is accepted:
  // the 0644 file is then read.
  any_mode.accepted_modes = {};
  const Case cases[] = {
      {"key", strict, std::nullopt},
      {"readonly", strict, K::mode},
      {"readonly", signer, std::nullopt},
      {"open", signer, K::mode},
      {"open", any_mode, std::nullopt},
      {"link", strict, K::symlink},
      {"link", follow, std::nullopt},
      {"dir", strict, K::not_regular},
      {"fifo", strict, K::not_regular},
      {"missing", strict, K::not_found},
      {"big", small, K::too_large},
      {"big", exact, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pfs::read_secret_file(p / c.name, c.options);
    if (!c.failure) {
      // The streamed message is evaluated only when the check fails, which is when r holds an
      // error. The same goes for the other checks here that print error().
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.failure) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(pfs::read_secret_file(p / "key").value(), "secret");
  auto mode_error = pfs::read_secret_file(p / "open");
  ASSERT_FALSE(mode_error.has_value());
  // The error carries the mode that was found, and the message prints it as four octal digits.
  EXPECT_EQ(mode_error.error().mode, 0644u);
  EXPECT_EQ(mode_error.error().message(), "unexpected permissions 0644");
  auto size_error = pfs::read_secret_file(p / "big", small);
  // The reported size is that of the file, 100, not the limit of 99 that it exceeded.
  EXPECT_EQ(size_error.error().size, 100u);
}

TEST(FsSecretFile, RepairsModeThroughTheDescriptor) {
  auto dir = make_dir();
  write_file(dir.path() / "cache", "{}", 0644);
  pfs::SecretReadOptions options;
  // Without this, a 0644 file is refused for its mode, as the table in the test above shows. With
  // it, the file is read and its mode is 0600 afterwards.
  options.repair_mode = 0600;
  options.check_owner = false;
  EXPECT_EQ(pfs::read_secret_file(dir.path() / "cache", options).value(), "{}");
  EXPECT_EQ(mode_of(dir.path() / "cache"), 0600u);
}

TEST(FsSecretFile, OwnerCheck) {
  auto dir = make_dir();
  stdfs::path foreign;
  // Only root can give a file away with chown. Any other user borrows a file that already belongs
  // to someone else and that everyone may read.
  if (::geteuid() == 0) {
    foreign = dir.path() / "foreign";
    write_file(foreign, "x", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/etc/passwd";  // owned by root
  }
  pfs::SecretReadOptions options;
  // The mode check is switched off so that the owner is the only possible reason for refusal;
  // /etc/passwd is usually 0644 and would otherwise fail on its mode.
  options.accepted_modes = {};
  auto r = pfs::read_secret_file(foreign, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, pfs::SecretFailure::owner);
  options.check_owner = false;
  // The same file is readable once the owner check is off, so nothing but the owner caused the
  // refusal above.
  EXPECT_TRUE(pfs::read_secret_file(foreign, options).has_value());
}

namespace {

// Another process that holds the lock of `path` until it is killed: the
// system's record locks belong to a process, so a lock seen from here as
// held by someone else needs one. The child makes only system calls.
struct LockHolder {
  // -1 while there is no child to end: before the fork, after a failed one, and after kill() has
  // reaped the child.
  pid_t pid = -1;

  // Returns only after the child has reported over the pipe, so the lock is already held when the
  // next statement of the test runs. The file is created if it is absent, but its folder must
  // exist.
  explicit LockHolder(const stdfs::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // Zeroed, so l_start and l_len are 0. With SEEK_SET that covers the file from its first byte
      // to its end, however far it grows.
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      // F_SETLK fails at once where F_SETLKW would wait, so a lock that is already taken shows up
      // as 'n' and not as a hang.
      const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0) ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      // The child must not return from here, or it would carry on running the tests as a second
      // process. Its descriptor stays open too, since closing it would drop the record lock.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Blocks until the child has written its answer. The parent has closed its own write end, so a
    // child that dies first gives end of file, a result of 0, and not an endless wait.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  // SIGKILL: nothing of the holder runs, the system releases the lock.
  void kill() {
    // This guard matters: kill() with a pid of -1 signals every process the user may signal, and
    // with 0 the caller's own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure that it has ended, and its lock with it, before the caller
    // tries to take the lock; it also leaves no zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Makes a second call do nothing, as when the destructor runs after an explicit kill().
    pid = -1;
  }
  // Ends the child also when a failed ASSERT leaves the test early; it would otherwise stay in
  // pause() for good.
  ~LockHolder() { kill(); }
};

}  // namespace

// A lock is held once: by another process (named by its pid) until the
// system ends that process, and by this one until the lock is given up.
TEST(FsFileLock, HeldOnceUntilItsHolderEnds) {
  auto dir = make_dir();
  const auto path = dir.path() / "agent.lock";
  {
    LockHolder other(path);
    auto busy = pfs::FileLock::try_acquire(path);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, pfs::LockError::Kind::busy);
    EXPECT_EQ(busy.error().holder, other.pid);
    other.kill();
    auto taken = pfs::FileLock::try_acquire(path);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
  }
  {
    // The second argument asks for the lock file to be removed on release, which is checked after
    // this block.
    auto first = pfs::FileLock::try_acquire(path, true);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(mode_of(path), 0600u);
    // Taking it again here is refused, and that refusal leaves the lock held.
    for (int i = 0; i < 2; ++i) {
      auto again = pfs::FileLock::try_acquire(path, true);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind, pfs::LockError::Kind::busy);
      EXPECT_EQ(again.error().holder, ::getpid());
    }
    // The lock follows the moved value and is released when that one is destroyed at the end of
    // the block.
    pfs::FileLock moved = std::move(*first);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(stdfs::exists(path));  // removed on release, as asked
  auto after = pfs::FileLock::try_acquire(path);
  EXPECT_TRUE(after.has_value());
}

TEST(FsFileLock, RefusesWhatIsNotOwnLockFile) {
  auto dir = make_dir();
  // The link below points to an ordinary file of the user's own, so being a link is the only
  // ground for refusing it.
  write_file(dir.path() / "target", "", 0600);
  stdfs::create_symlink(dir.path() / "target", dir.path() / "link");
  stdfs::create_directory(dir.path() / "dir");
  struct Case {
    const char* name;
    stdfs::path path;
    pfs::LockError::Kind kind;
  };
  std::vector<Case> cases = {
      {"symbolic link", dir.path() / "link", pfs::LockError::Kind::symlink},
      {"directory", dir.path() / "dir", pfs::LockError::Kind::io},
      {"missing folder", dir.path() / "missing" / "x.lock", pfs::LockError::Kind::io},
  };
  if (::geteuid() == 0) {
    // Mode 0666 would let anyone open and lock the file, so the refusal can come only from its
    // owner.
    write_file(dir.path() / "foreign", "", 0666);
    ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), 65534, 65534), 0);
    cases.push_back({"another user's file", dir.path() / "foreign", pfs::LockError::Kind::owner});
  }
  for (const auto& c : cases) {
    auto r = pfs::FileLock::try_acquire(c.path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
  }
  EXPECT_TRUE(stdfs::exists(dir.path() / "target"));
}

// Only directories whose maker is gone go: the lock file tells, and nothing
// is followed out of the folder or into another user's.
TEST(FsAbandonedTempDirs, RemovesOnlyWhatNobodyHolds) {
  auto parent = make_dir();
  auto outside = make_dir();
  write_file(outside.path() / "keep", "x", 0600);
  const std::string prefix = "tw-test-locked-";

  // Held by this process, and by another one.
  std::optional<pfs::LockedTempDir> live;
  {
    auto made = pfs::create_locked_temp_dir(prefix, ".lock", parent.path());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    live.emplace(std::move(*made));
  }
  EXPECT_EQ(mode_of(live->dir.path()), 0700u);
  EXPECT_TRUE(stdfs::exists(live->dir.path() / ".lock"));
  EXPECT_FALSE(stdfs::exists(live->dir.path() / ".lock.new"));
  const auto held_elsewhere = parent.path() / (prefix + "other");
  stdfs::create_directory(held_elsewhere);
  // The child creates .lock inside the folder and holds it, which makes a plain directory look
  // like one in use by another process.
  LockHolder other(held_elsewhere / ".lock");

  // Left by makers that ended without removing them: one plain, one with a
  // link out and a folder inside.
  auto left = [&] {
    auto made = pfs::create_locked_temp_dir(prefix, ".lock", parent.path());
    EXPECT_TRUE(made.has_value());
    write_file(made->dir.path() / ".nostr-key", "secret", 0600);
    return made->dir.release();  // the lock is given up, the directory stays
  };
  const auto abandoned = left();
  const auto abandoned_deep = left();
  stdfs::create_directories(abandoned_deep / "a" / "b");
  write_file(abandoned_deep / "a" / "b" / "f", "x", 0600);
  stdfs::create_directory_symlink(outside.path(), abandoned_deep / "a" / "out");

  // Not made with a lock (or still being made), a link, a lock file that is
  // a link, another prefix: all kept.
  const auto unlocked = parent.path() / (prefix + "nolock");
  stdfs::create_directory(unlocked);
  const auto link = parent.path() / (prefix + "link");
  // This directory has a lock file that nobody holds, so it would count as abandoned if the link
  // to it were followed. It is moved out of parent so that only the link is found there.
  const auto link_target = left();
  std::error_code ec;
  stdfs::rename(link_target, outside.path() / "target", ec);
  ASSERT_FALSE(ec);
  stdfs::create_directory_symlink(outside.path() / "target", link);
  const auto lock_link = parent.path() / (prefix + "locklink");
  stdfs::create_directory(lock_link);
  // The link leads to a regular file that nobody has locked. Following it would make the folder
  // look abandoned.
  stdfs::create_symlink(outside.path() / "keep", lock_link / ".lock");
  const auto other_prefix = parent.path() / "tw-test-other-abc";
  stdfs::create_directory(other_prefix);
  // The lock here is free, so only the prefix keeps this folder: "tw-test-other-abc" does not
  // begin with "tw-test-locked-".
  write_file(other_prefix / ".lock", "", 0600);
  std::vector<stdfs::path> kept = {live->dir.path(), held_elsewhere, unlocked, link, lock_link, other_prefix};
  if (::geteuid() == 0) {
    const auto foreign = parent.path() / (prefix + "foreign");
    stdfs::create_directory(foreign);
    write_file(foreign / ".lock", "", 0600);
    ASSERT_EQ(::chown((foreign / ".lock").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  auto removed = pfs::remove_abandoned_temp_dirs(prefix, ".lock", parent.path());
  // Directory entries come in no fixed order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<stdfs::path> expected = {abandoned, abandoned_deep};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const auto& p : expected) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p))) << p;
  // symlink_status looks at the entry itself, so a kept link counts as present for its own sake,
  // whatever its target.
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(p))) << p;
  EXPECT_TRUE(stdfs::exists(outside.path() / "keep"));
  EXPECT_TRUE(stdfs::exists(outside.path() / "target" / ".nostr-key"));
  EXPECT_TRUE(stdfs::exists(live->dir.path() / ".lock"));

  // Once the other process is gone, its directory is abandoned too; the
  // live one still goes only with its value.
  other.kill();
  // The result must be exactly this one folder, so the second pass also shows that the live,
  // unlocked, linked and foreign ones are still passed over.
  EXPECT_EQ(pfs::remove_abandoned_temp_dirs(prefix, ".lock", parent.path()), std::vector<stdfs::path>{held_elsewhere});
  const auto live_path = live->dir.path();
  live.reset();
  EXPECT_FALSE(stdfs::exists(live_path));
}

// The user's folder: under a home only the user (or root) writes in, else
// one folder of the user's own in the shared folder; what another user put
// in its way, or a folder open to others, is never taken for it.
TEST(FsUserFolder, HomeOrOwnSharedFolderNeverAnotherUsers) {
  const bool root = ::geteuid() == 0;
  // The folder name carries the user id, so users sharing one folder do not collide: uid 1000
  // gives "tw-x-1000".
  const std::string own_shared = "tw-x-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    // Changes the prepared home and shared folders before user_folder is called. It gets home at
    // 0755 and shared at 01777.
    std::function<void(const stdfs::path& home, const stdfs::path& shared)> arrange;
    bool has_home = true;
    // The folder expected, relative to the case's top; empty when an error is.
    std::string folder;
    // The error expected: the folder at fault (relative) and its reason.
    std::string fault_path = {};
    std::string fault = {};
    bool needs_root = false;
  };
  auto nothing = [](const stdfs::path&, const stdfs::path&) {};
  const std::vector<Case> cases = {
      {"a home of the user's", nothing, true, "home/.local/state/tw-x"},
      {"folders already there are kept",
       [](const stdfs::path& home, const stdfs::path&) {
         stdfs::create_directories(home / ".local" / "state" / "tw-x");
         // Others may read this folder but not write in it, which is enough for a folder on the
         // way to the user's own.
         ASSERT_EQ(::chmod((home / ".local").c_str(), 0755), 0);
       },
       true, "home/.local/state/tw-x"},
      {"a link the user made under the home is followed",
       [](const stdfs::path& home, const stdfs::path&) {
         stdfs::create_directory(home.parent_path() / "dotfiles");
         stdfs::create_directory_symlink(home.parent_path() / "dotfiles", home / ".local");
       },
       true, "home/.local/state/tw-x"},
      {"no home in the password database", nothing, false, "shared/" + own_shared},
      {"a home that is missing", [](const stdfs::path& home, const stdfs::path&) { stdfs::remove(home); }, true,
       "shared/" + own_shared},
      {"a home others can write in",
       [](const stdfs::path& home, const stdfs::path&) { ASSERT_EQ(::chmod(home.c_str(), 0777), 0); }, true,
       "shared/" + own_shared},
      {"a file in the way under the home",
       [](const stdfs::path& home, const stdfs::path&) { write_file(home / ".local", "", 0600); }, true, "",
       "home/.local", "is not a folder"},
      {"the folder open to others under the home",
       [](const stdfs::path& home, const stdfs::path&) {
         stdfs::create_directories(home / ".local" / "state" / "tw-x");
         // A bad folder inside a usable home is an error. Only a home that is itself unset,
         // missing, foreign or writable by others leads to the shared folder.
         ASSERT_EQ(::chmod((home / ".local" / "state" / "tw-x").c_str(), 0777), 0);
       },
       true, "", "home/.local/state/tw-x", "is writable by others (mode 0777)"},
      {"a link in the shared folder",
       [own_shared](const stdfs::path& home, const stdfs::path& shared) {
         stdfs::create_directory_symlink(home, shared / own_shared);
       },
       false, "", "shared/" + own_shared, "is a symbolic link"},
      {"a FIFO in the shared folder",
       [own_shared](const stdfs::path&, const stdfs::path& shared) {
         ASSERT_EQ(::mkfifo((shared / own_shared).c_str(), 0666), 0);
       },
       false, "", "shared/" + own_shared, "is not a folder"},
      {"the user's shared folder open to others",
       [own_shared](const stdfs::path&, const stdfs::path& shared) {
         stdfs::create_directory(shared / own_shared);
         // 0755 gives others no write access, yet it is refused: in the shared folder the user's
         // folder has to be private, a stricter rule than under the home.
         ASSERT_EQ(::chmod((shared / own_shared).c_str(), 0755), 0);
       },
       false, "", "shared/" + own_shared, "is not private (mode 0755)"},
      {"a home of another user",
       [](const stdfs::path& home, const stdfs::path&) { ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0); }, true,
       "shared/" + own_shared, "", "", true},
      {"another user's folder under the home",
       [](const stdfs::path& home, const stdfs::path&) {
         stdfs::create_directories(home / ".local" / "state");
         ASSERT_EQ(::chown((home / ".local" / "state").c_str(), 65534, 65534), 0);
       },
       true, "", "home/.local/state", "belongs to another user (uid 65534)", true},
      {"the shared folder's name taken by another user",
       [own_shared](const stdfs::path&, const stdfs::path& shared) {
         stdfs::create_directory(shared / own_shared);
         // Mode 0700 is what a private folder would have, so the owner is the only thing wrong
         // with it.
         ASSERT_EQ(::chmod((shared / own_shared).c_str(), 0700), 0);
         ASSERT_EQ(::chown((shared / own_shared).c_str(), 65534, 65534), 0);
       },
       false, "", "shared/" + own_shared, "belongs to another user (uid 65534)", true},
      {"another user's file in the shared folder",
       [own_shared](const stdfs::path&, const stdfs::path& shared) {
         write_file(shared / own_shared, "", 0600);
         ASSERT_EQ(::chown((shared / own_shared).c_str(), 65534, 65534), 0);
       },
       false, "", "shared/" + own_shared, "is not a folder", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root to make another user's files\n";
      continue;
    }
    auto top = make_dir();
    const stdfs::path home = top.path() / "home", shared = top.path() / "shared";
    stdfs::create_directory(home);
    stdfs::create_directory(shared);
    // Set explicitly because the umask shapes new folders: with umask 002 the home would be 0775,
    // writable by its group, and the cases expecting it to be used would not be testing that.
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    c.arrange(home, shared);
    pfs::UserFolderPlaces places;
    if (c.has_home) places.home = home;
    places.shared_temp = shared;
    for (int call = 0; call < 2; ++call) {  // the second call meets what the first left
      auto r = pfs::user_folder("tw-x", places);
      if (c.folder.empty()) {
        ASSERT_FALSE(r.has_value()) << c.name << ": " << r->string();
        EXPECT_EQ(r.error().path, top.path() / c.fault_path) << c.name;
        EXPECT_EQ(r.error().reason, c.fault) << c.name;
        EXPECT_EQ(r.error().message(), (top.path() / c.fault_path).string() + ": " + c.fault) << c.name;
      } else {
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, top.path() / c.folder) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(r->c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        // 022 selects the write bits of group and others: 0755 leaves 0 and passes, while 0775
        // leaves 020 and fails.
        EXPECT_EQ(st.st_mode & 022, 0u) << c.name;
      }
    }
  }
}

// The home comes from the password database, never from the environment.
TEST(FsUserFolder, PlacesComeFromTheUserIdAlone) {
  const auto before = pfs::UserFolderPlaces::of_this_user();
  // An optional value tells a variable that was unset from one set to the empty string, so each is
  // put back as it was.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"}) {
    const char* value = std::getenv(name);
    // The value is copied before setenv runs, since that call may invalidate the pointer from
    // getenv.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::setenv(name, "/elsewhere", 1);
  }
  const auto during = pfs::UserFolderPlaces::of_this_user();
  // The environment is restored before the checks, because the tests after this one run in the
  // same process.
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(during.home, before.home);
  EXPECT_EQ(during.shared_temp, stdfs::path("/tmp"));
  // getpwuid returns null when the user id has no entry; there is then no directory to compare
  // with.
  if (const struct passwd* pw = ::getpwuid(::geteuid())) {
    EXPECT_EQ(before.home, stdfs::path(pw->pw_dir));
  }
}
