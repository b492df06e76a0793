// The file of the mentions a stop leaves waiting: what it keeps, what it
// refuses to read, and the state folder it lies in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "support/factories.hpp"
#include "platform/fs.hpp"
#include "tw_harness/service/waiting.hpp"

namespace {

namespace fs = std::filesystem;
namespace waiting = tw_harness::waiting;

class WaitingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-waiting-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir;
  tw_test::KeyPair owner = tw_test::owner_keys();
  const platform::uuid::Uuid channel = *platform::uuid::Uuid::parse("4f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  const platform::uuid::Uuid other = *platform::uuid::Uuid::parse("5a9f5c8b-2d3e-4f60-9bac-1d2e3f4a5b6c");
};

// Written and read back whole, oldest first; an entry whose event is not
// whole and signed (a changed text, a missing channel) is left out and counted.
TEST_F(WaitingFile, KeepsSignedMentionsAndLeavesOutTheRest) {
  std::vector<waiting::WaitingMention> mentions;
  for (int i = 0; i < 3; ++i)
    mentions.push_back({channel, tw_test::make_event(owner, 9, "mention " + std::to_string(i), {{"h", channel.to_string()}})});
  const fs::path file = dir / "kept.json";
  ASSERT_TRUE(waiting::write_waiting(file, mentions));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = waiting::read_waiting(file);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error());
  ASSERT_EQ((*read)->mentions.size(), 3u);
  EXPECT_EQ((*read)->refused, 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*read)->mentions[i].event.id, mentions[i].event.id);
    EXPECT_EQ((*read)->mentions[i].channel, channel);
  }

  std::string text = waiting::encode(mentions);
  text.replace(text.find("mention 1"), 9, "mention X");  // its signature no longer holds
  const std::string first_channel = "\"channel\":\"" + channel.to_string() + "\"";
  text.replace(text.find(first_channel), first_channel.size(), "\"channel\":1");
  auto decoded = waiting::decode(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->mentions.size(), 1u);
  EXPECT_EQ(decoded->refused, 2u);
  EXPECT_FALSE(waiting::decode("{\"version\":2,\"mentions\":[]}"));
  // The owner's shutdown that stopped the run is kept beside them.
  const std::string shutdown_id(64, 'a');
  auto with_shutdown = waiting::decode(waiting::encode({}, shutdown_id));
  ASSERT_TRUE(with_shutdown) << with_shutdown.error();
  EXPECT_EQ(with_shutdown->shutdown_id, shutdown_id);
  EXPECT_FALSE(waiting::decode("[1,2"));

  // Nothing waiting: the file goes.
  ASSERT_TRUE(waiting::write_waiting(file, {}));
  EXPECT_FALSE(fs::exists(file));
  auto none = waiting::read_waiting(file);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// An entry counts only when its event is of the channel it is filed under
// (the event's `h` tag): one filed under another channel is left out and
// counted like a broken signature, so it is never prompted in a session
// that is not its channel's.
TEST_F(WaitingFile, AnEntryIsKeptOnlyUnderItsEventsOwnChannel) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> tags;
    bool kept;
  };
  const Case cases[] = {
      {"its own channel", {{"h", channel.to_string()}}, true},
      {"another channel", {{"h", other.to_string()}}, false},
      {"no channel tag", {{"p", owner.pubkey}}, false},
      {"another channel named first", {{"h", other.to_string()}, {"h", channel.to_string()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const waiting::WaitingMention m{channel, tw_test::make_event(owner, 9, "filed", c.tags)};
    auto decoded = waiting::decode(waiting::encode({m}));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->mentions.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(decoded->refused, c.kept ? 0u : 1u);
    EXPECT_EQ(waiting::decode_entry(waiting::encode_entry(m)).has_value(), c.kept);
  }
}

// An accepted file is kept open and indexed: its entries are read from it
// one group at a time, also after a stop has renamed a new file over it.
// A file cut anywhere is refused whole.
TEST_F(WaitingFile, AReaderReadsTheFileItIndexed) {
  std::vector<waiting::WaitingMention> mentions;
  for (int i = 0; i < 5; ++i)
    mentions.push_back({channel, tw_test::make_event(owner, 9, "mention " + std::to_string(i), {{"h", channel.to_string()}},
                                                     1700000000 + i)});
  const fs::path file = dir / "kept.json";
  ASSERT_TRUE(waiting::write_waiting(file, mentions));
  auto reader = waiting::Reader::open(file);
  ASSERT_TRUE(reader && *reader) << (reader ? "" : reader.error());
  const auto& entries = (*reader)->index().entries;
  ASSERT_EQ(entries.size(), 5u);
  ASSERT_TRUE(waiting::write_waiting(file, {mentions[0]}));
  auto loaded = (*reader)->load(std::span(entries).subspan(2, 3));
  ASSERT_EQ(loaded.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(loaded[i]) << loaded[i].error();
    EXPECT_EQ(loaded[i]->event.id, mentions[2 + i].event.id);
    EXPECT_EQ(entries[2 + i].created_at, mentions[2 + i].event.created_at);
    EXPECT_EQ(*(*reader)->text_of(entries[2 + i]), waiting::encode_entry(mentions[2 + i]));
  }

  const std::string whole = waiting::encode(mentions);
  for (const std::size_t cut : {whole.size() - 3, whole.size() / 2, std::size_t{20}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const fs::path cut_file = dir / ("cut-" + std::to_string(cut) + ".json");
    platform::fs::AtomicWriteOptions options;
    ASSERT_TRUE(platform::fs::atomic_write(cut_file, whole.substr(0, cut), options));
    auto refused = waiting::Reader::open(cut_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().substr(0, cut_file.string().size() + 2), cut_file.string() + ": ");
  }
}

// A refused file is renamed beside its place, never over another file: two
// refused in the same second both stay, byte for byte, and the place is
// free for the next stop's file.
TEST_F(WaitingFile, ARefusedFileIsMovedAsideWithoutReplacingAnother) {
  const fs::path file = dir / "kept.json";
  std::vector<std::string> texts;
  std::vector<fs::path> moved;
  for (int i = 0; i < 2; ++i) {
    std::ofstream(file) << "{\"version\":1,\"mentions\":[\n{\"channel\":" << i;
    texts.push_back(text_of(file));
    auto aside = waiting::move_aside(file, 1700000000);
    ASSERT_TRUE(aside) << aside.error();
    moved.push_back(*aside);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(moved[0], fs::path(file.string() + ".refused-1700000000"));
  EXPECT_EQ(moved[1], fs::path(file.string() + ".refused-1700000000-1"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of(moved[i]), texts[i]);
  EXPECT_FALSE(waiting::move_aside(dir / "none.json", 1700000000));
}

// A file is read only when it is the user's own, closed to others, and no link.
TEST_F(WaitingFile, RefusesAFileOthersCouldHaveWritten) {
  const fs::path file = dir / "kept.json";
  ASSERT_TRUE(waiting::write_waiting(file, {{channel, tw_test::make_event(owner, 9, "m", {{"h", channel.to_string()}})}}));
  struct Case {
    const char* name;
    fs::path path;
    std::function<bool()> make;  // false: cannot be made here
    std::string error;
  };
  const fs::path link = dir / "link.json", open_file = dir / "open.json", theirs = dir / "theirs.json";
  const Case cases[] = {
      {"a link", link, [&] { fs::create_symlink(file, link); return true; }, link.string() + ": "},
      {"open to others", open_file,
       [&] {
         fs::copy_file(file, open_file);
         fs::permissions(open_file, fs::perms(0644));
         return true;
       },
       open_file.string() + ": open to other users (mode 0644)"},
      {"another user's", theirs,
       [&] {
         fs::copy_file(file, theirs);
         return ::chown(theirs.c_str(), 65534, 65534) == 0;
       },
       theirs.string() + ": belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) continue;  // only root gives a file away
    auto read = waiting::read_waiting(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().substr(0, c.error.size()), c.error);
  }
}

// The state folder under XDG_STATE_HOME is made closed to others; one that
// cannot be made, is another user's or is open to others is refused, which
// the service reports at WARN and goes on without it.
TEST_F(WaitingFile, StateFolderUnderXdgStateHome) {
  auto made = waiting::state_folder(tw_harness_test::env_of({{"XDG_STATE_HOME", (dir / "state").string()}}));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir / "state" / "tw-harness");
  struct stat st{};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(waiting::waiting_file(*made, "ab12"), *made / "tw-harness-ab12.waiting.json");

  std::ofstream(dir / "plain") << "x";
  auto under_file = waiting::state_folder(tw_harness_test::env_of({{"XDG_STATE_HOME", (dir / "plain").string()}}));
  EXPECT_FALSE(under_file);

  fs::create_directories(dir / "open" / "tw-harness");
  fs::permissions(dir / "open" / "tw-harness", fs::perms(0755));
  auto open = waiting::state_folder(tw_harness_test::env_of({{"XDG_STATE_HOME", (dir / "open").string()}}));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), (dir / "open" / "tw-harness").string() + ": open to other users (mode 0755)");

  fs::create_directories(dir / "theirs" / "tw-harness");
  fs::permissions(dir / "theirs" / "tw-harness", fs::perms(0700));
  if (::chown((dir / "theirs" / "tw-harness").c_str(), 65534, 65534) == 0) {
    auto theirs = waiting::state_folder(tw_harness_test::env_of({{"XDG_STATE_HOME", (dir / "theirs").string()}}));
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error(), (dir / "theirs" / "tw-harness").string() + ": belongs to another user (uid 65534)");
  }
}

}  // namespace
