/*
 * Exercises file output, directory creation and the descriptor loops against the real file system
 * and kernel pipes. The output tests follow one path, create, write, finish and commit, and look
 * at the directory to see what each stage leaves visible. The directory tests change the umask to
 * show which modes result. The pipe test forks a writer so that data larger than a pipe can move.
 */
#include "ostrel/core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/testing/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using ostrel::core::OutputFile;
using ostrel::testkit::TempDir;

// Sorted because directory iteration has no fixed order. Hidden names are included, so a leftover
// temporary file would show up.
std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
  TempDir tmp;
  const stdfs::path target = tmp.path() / "out.bin";
  // Old contents must exist first, or the test could not tell an early replacement from a late
  // one.
  ASSERT_TRUE(ostrel::core::write_file(target, "old"));
  auto file = OutputFile::create(target);
  ASSERT_TRUE(file) << file.error().message();
  file->write("zkey");
  file->write_u32(0x01020304);
  file->write_u64(5);
  // 4 bytes of text, 4 for the u32 and 8 for the u64.
  EXPECT_EQ(file->written(), 16u);
  // The writes above are not checked one by one; this is the first result looked at after them.
  // The target must still hold the old text afterwards.
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(*ostrel::core::read_file(target), "old");
  ASSERT_TRUE(file->commit());
  // Integers are stored lowest byte first, so 0x01020304 becomes 04 03 02 01. The explicit length
  // 16 keeps the zero bytes, at which the string would otherwise end.
  EXPECT_EQ(*ostrel::core::read_file(target),
            std::string("zkey\x04\x03\x02\x01\x05\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"out.bin"});
}

TEST(OutputFile, AnAbandonedFileLeavesNothingBehind) {
  TempDir tmp;
  const stdfs::path target = tmp.path() / "out.json";
  {
    // The inner scope destroys the file object before the directory is listed. Even finished data
    // is dropped without a commit.
    auto file = OutputFile::create(target);
    ASSERT_TRUE(file);
    file->write(std::string(3 << 20, 'x'));  // more than one buffer
    ASSERT_TRUE(file->finish());
  }
  EXPECT_TRUE(listing(tmp.path()).empty());
}

TEST(OutputFile, ErrorsCarryTheGivenMessageAndTheSystemError) {
  TempDir tmp;
  // The parent directory does not exist, and create() is expected to report that, not to make it.
  const stdfs::path target = tmp.path() / "missing" / "out.json";
  const auto plain = OutputFile::create(target);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "failed to write file: " + target.string());
  EXPECT_EQ(plain.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
  const auto custom = OutputFile::create(target, "failed to write " + target.string());
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(), "failed to write " + target.string());
}

TEST(CreateDirs, EachNewDirectoryGetsItsModeAndExistingOnesAreKept) {
  TempDir tmp;
  const stdfs::path keep = tmp.path() / "a";
  // The callback below would give this directory 0750, so finding 0755 afterwards shows that
  // existing directories are left alone.
  ASSERT_EQ(::mkdir(keep.c_str(), 0755), 0);
  const stdfs::path deep = keep / "b" / "c";
  const mode_t old_umask = ::umask(0);
  // The callback is given the path of the directory being made, which is how b gets 0750 and c
  // gets 0700.
  const auto made = ostrel::core::create_dirs(
      deep, [&](const stdfs::path& dir) -> unsigned { return dir == deep ? 0700 : 0750; });
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error();
  const auto mode = [](const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(keep), 0755u);
  EXPECT_EQ(mode(keep / "b"), 0750u);
  EXPECT_EQ(mode(deep), 0700u);
  EXPECT_TRUE(ostrel::core::create_dirs(deep, [](const stdfs::path&) { return 0700u; }));

  // The mode is exact under a umask that would take bits away too.
  const stdfs::path open_dir = tmp.path() / "open";
  // With this umask a plain mkdir would turn 0755 into 0700, so the exact mode needs more than
  // passing it to mkdir.
  const mode_t strict = ::umask(077);
  const auto opened = ostrel::core::create_dirs(open_dir, [](const stdfs::path&) { return 0755u; });
  ::umask(strict);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(mode(open_dir), 0755u);

  // A dangling symbolic link in the way is an error, not a directory.
  const stdfs::path dangling = tmp.path() / "link";
  stdfs::create_symlink(tmp.path() / "nowhere", dangling);
  const auto refused =
      ostrel::core::create_dirs(dangling, [](const stdfs::path&) { return 0700u; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
}

TEST(CreateDirAll, SomethingElseInTheWayIsAnError) {
  TempDir tmp;
  const stdfs::path file = tmp.path() / "f";
  ASSERT_TRUE(ostrel::core::write_file(file, ""));
  EXPECT_TRUE(ostrel::core::create_dir_all(tmp.path() / "x" / "y"));
  // Here the text is a prefix to which the path is added, while OutputFile::create takes its
  // message whole.
  const auto blocked = ostrel::core::create_dir_all(file, "failed to create output directory: ");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "failed to create output directory: " + file.string());
}

TEST(ReadWriteLoops, MoveEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds at once, so the writer sees short writes unless
  // the reader keeps up; a child reads while the parent writes.
  const std::string text(1 << 20, 'q');
  // Each process closes the end it does not use. If the parent kept its write end open,
  // read_to_end would never see the end of the input.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers, so the child does not remove the parent's TempDir.
  // Its status carries the result of the write.
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(ostrel::core::write_all(fds[1], text) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string head(10, '\0');
  // Takes only the ten bytes that head can hold; the rest stays in the pipe for read_to_end.
  const auto got = ostrel::core::read_full(fds[0], head);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);
  std::string rest;
  ASSERT_TRUE(ostrel::core::read_to_end(fds[0], rest));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(head + rest, text);

  // read_full stops at the end of the input.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(ostrel::core::write_all(fds[1], "abc"));
  ::close(fds[1]);
  std::string buffer(8, '\0');
  // Three of the eight bytes asked for is a success with a short count, not an error.
  EXPECT_EQ(ostrel::core::read_full(fds[0], buffer), 3u);
  ::close(fds[0]);
  // A closed descriptor is reported by its errno.
  EXPECT_EQ(ostrel::core::write_all(fds[1], "x"), std::unexpected(EBADF));
}

}  // namespace
