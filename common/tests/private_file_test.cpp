/*
 * Exercises the private file functions against a real temporary folder, with links, folders, FIFOs
 * and files of another user at the paths. The fixture gives each test an empty folder owned by the
 * current user, which the ownership checks in the code under test need. Refusal tests also read
 * the target back where it matters, to show that nothing was changed on the way to the refusal.
 */
#include "tarvik/private_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all clears what
    // an aborted run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("tarvik-private-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(PrivateFile, ReplaceWritesAPrivateFileAtomicallyInNewFolders) {
  const fs::path p = dir_ / "a" / "b" / "state.json";
  // The first call has to create both a and b; the second goes over an existing file.
  ASSERT_TRUE(tarvik::replace_private_file(p, "one"));
  ASSERT_TRUE(tarvik::replace_private_file(p, "two"));
  EXPECT_EQ(contents(p), "two");
  EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions(), fs::perms::owner_all);
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
  // The cap is inclusive: three bytes fit a limit of 3.
  EXPECT_EQ(tarvik::read_private_file(p, 3), "two");
  EXPECT_EQ(tarvik::read_private_file(p, 2), std::nullopt);  // over the size cap
}

TEST_F(PrivateFile, LinksAndOtherNonRegularFilesAreRefused) {
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path link = dir_ / "link";
  fs::create_symlink(victim, link);
  // Without the lstat check the rename would replace the link itself, which is why the link is
  // tested again below.
  EXPECT_FALSE(tarvik::replace_private_file(link, "planted"));
  EXPECT_EQ(tarvik::read_private_file(link, 100), std::nullopt);
  EXPECT_EQ(tarvik::open_private_append(link), -1);
  EXPECT_EQ(contents(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  // A hard link is not appended through either.
  const fs::path hard = dir_ / "hard";
  fs::create_hard_link(victim, hard);
  // The link count is now 2, and open_private_append accepts only 1.
  EXPECT_EQ(tarvik::open_private_append(hard), -1);
  EXPECT_EQ(contents(victim), "keep");

  EXPECT_FALSE(tarvik::replace_private_file(dir_, "x"));  // a folder at the path
  EXPECT_EQ(tarvik::read_private_file(dir_, 100), std::nullopt);
  EXPECT_FALSE(tarvik::replace_private_file(victim / "sub", "x"));  // the "folder" is a file
  EXPECT_FALSE(tarvik::replace_private_file("", "x"));

  // A FIFO without a writer: refused at once, never waited on.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on another thread so that a blocking open fails the test instead of hanging it.
  // A blocked read must be released before get, which waits without a limit.
  auto read = std::async(std::launch::async, [&] { return tarvik::read_private_file(fifo, 100); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO blocked";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // ends the blocked read
  }
  EXPECT_EQ(read.get(), std::nullopt);
  EXPECT_EQ(tarvik::open_private_append(fifo), -1);
  // Replacing refuses the FIFO from lstat alone, without opening it.
  EXPECT_FALSE(tarvik::replace_private_file(fifo, "x"));
}

// A file or folder of another user (prepared in a shared place) is neither
// read, appended to, nor replaced.
TEST_F(PrivateFile, AnotherUsersFileOrFolderIsRefused) {
  // Only root can give files away with chown. Root could also open these files regardless of their
  // mode, so the refusals below come from the ownership checks and not from permissions.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
  constexpr uid_t kOther = 65534;
  const fs::path file = dir_ / "theirs.json";
  { std::ofstream(file) << "{}"; }
  ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
  EXPECT_EQ(tarvik::read_private_file(file, 100), std::nullopt);
  EXPECT_EQ(tarvik::open_private_append(file), -1);
  EXPECT_FALSE(tarvik::replace_private_file(file, "mine"));
  EXPECT_EQ(contents(file), "{}");

  const fs::path folder = dir_ / "their-folder";
  fs::create_directories(folder);
  { std::ofstream(folder / "state.json") << "{}"; }
  // Only the folder changes hands; state.json inside still belongs to the test's user. The
  // refusals therefore prove that the folder is checked as well as the file.
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  EXPECT_FALSE(tarvik::private_directory(folder, true));
  EXPECT_EQ(tarvik::read_private_file(folder / "state.json", 100), std::nullopt);
  EXPECT_FALSE(tarvik::replace_private_file(folder / "state.json", "mine"));
  EXPECT_FALSE(tarvik::replace_private_file(folder / "new.json", "mine"));
  EXPECT_FALSE(fs::exists(folder / "new.json"));
}

TEST_F(PrivateFile, ALineAfterOneCutShortStartsALineOfItsOwn) {
  const fs::path p = dir_ / "log";
  // Each pair holds the content before and after appending "x\n". Only "a\nb" ends without a
  // newline, so only there a break is written first.
  for (const auto& [text, after] : {std::pair<std::string, std::string>{"", "x\n"},
                                    {"a\n", "a\nx\n"},
                                    {"a\nb", "a\nb\nx\n"}}) {
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
    const int fd = tarvik::open_private_append(p);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tarvik::append_whole_line(fd, "x\n"));
    ::close(fd);
    EXPECT_EQ(contents(p), after) << text;
  }
}

TEST_F(PrivateFile, AppendCreatesAPrivateCloseOnExecFile) {
  const fs::path p = dir_ / "log";
  const int fd = tarvik::open_private_append(p);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(fd, "a\n", 2), 2);
  ::close(fd);
  // Opening a second time must keep "a\n" and add after it, which a truncating open would fail.
  const int again = tarvik::open_private_append(p);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::write(again, "b\n", 2), 2);
  ::close(again);
  EXPECT_EQ(contents(p), "a\nb\n");
  // The mode comes from the 0600 passed to open; a umask can only take bits away from it.
  EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
