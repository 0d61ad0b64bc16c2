/*
 * Checks on real files that access through an open directory refuses symbolic links and entries
 * that are not private to the caller. Each test lays out a scene in its own TempDir with ordinary
 * path functions, then drives DirFd or the functions that work below a root. Refusals are compared
 * by exact error value, either an errno or kForeignEntry, and the file contents are read back to
 * show that link targets were left alone.
 */
#include "ostrel/core/dir_fd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "ostrel/testing/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using ostrel::core::DirFd;
using ostrel::core::EntryKind;
using ostrel::testkit::TempDir;

void write(const stdfs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// A file that cannot be opened gives an empty string, so a match with non-empty text also proves
// that the file is there.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat so that a link would show its own mode. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so these would fail a comparison too.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Whatever is put where a job file should be that the service did not write
// alone is refused by the reader, with the reason the error names.
TEST(DirFd, ReadOwnFileRefusesLinksAndStrangers) {
  TempDir tmp;
  write(tmp.path() / "secret", "the signing key");
  write(tmp.path() / "plain", "mine");
  stdfs::create_symlink(tmp.path() / "secret", tmp.path() / "link");
  // A hard link is a regular file, so a check for symbolic links cannot see it. It has to be
  // refused for another reason, hence kForeignEntry and not ELOOP.
  stdfs::create_hard_link(tmp.path() / "secret", tmp.path() / "hard");
  // No process writes to this fifo, so a reader that opened it in blocking mode would hang here
  // instead of returning EINVAL.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(tmp.path() / "dir");
  auto dir = DirFd::open(tmp.path());
  ASSERT_TRUE(dir);
  // The "?" fallback turns an unexpected error into a failed comparison instead of a bad access.
  EXPECT_EQ(dir->read_own_file("plain").value_or("?"), "mine");
  const std::pair<const char*, int> refused[] = {{"link", ELOOP},
                                                 {"hard", ostrel::core::kForeignEntry},
                                                 {"fifo", EINVAL},
                                                 {"dir", EINVAL},
                                                 {"none", ENOENT}};
  for (const auto& [name, err] : refused) {
    const auto read = dir->read_own_file(name);
    // The streamed text is evaluated only when the assertion fails, which is when read holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(read) << name << " gave " << *read;
    EXPECT_EQ(read.error(), err) << name;
  }
  EXPECT_EQ(ostrel::core::describe_entry_error(ELOOP), "is a symbolic link");
}

TEST(DirFd, CreateFileNeverWritesThroughALinkAndIgnoresTheUmask) {
  TempDir tmp;
  write(tmp.path() / "target", "untouched");
  stdfs::create_symlink(tmp.path() / "target", tmp.path() / "link");
  // A create that followed this link would make the file "nowhere", so the test later checks that
  // it does not exist.
  stdfs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  auto dir = DirFd::open(tmp.path());
  ASSERT_TRUE(dir);
  for (const char* name : {"link", "dangling"}) {
    const auto made = dir->create_file(name, "attack", 0600);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error(), EEXIST) << name;
  }
  EXPECT_EQ(slurp(tmp.path() / "target"), "untouched");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "nowhere"));

  // The umask belongs to the whole process, so it is put back before the assertions, which may
  // leave the test early. With 0 it removes no bits, so the modes checked below must come from the
  // calls themselves.
  const mode_t saved = ::umask(0);
  const auto made = dir->create_file("fresh", "data", 0600);
  const auto sub = dir->make_private_dir("sub", 0700);
  ::umask(saved);
  ASSERT_TRUE(made);
  ASSERT_TRUE(sub);
  EXPECT_EQ(slurp(tmp.path() / "fresh"), "data");
  EXPECT_EQ(mode_of(tmp.path() / "fresh"), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "sub"), 0700u);
}

TEST(DirFd, ExistingDirectoriesAreTakenOnlyWhenPrivate) {
  TempDir tmp;
  stdfs::create_directory(tmp.path() / "real");
  // The mode is set by a separate chmod because the umask would take write bits away at creation.
  stdfs::create_directory(tmp.path() / "open");
  ::chmod((tmp.path() / "open").c_str(), 0777);
  stdfs::create_directory(tmp.path() / "elsewhere");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
  write(tmp.path() / "file", "x");
  auto dir = DirFd::open(tmp.path());
  ASSERT_TRUE(dir);
  // Under the common umask 022 this directory has mode 0755, so an existing directory need not
  // match the requested mode exactly.
  EXPECT_TRUE(dir->make_private_dir("real", 0700));
  const std::pair<const char*, int> refused[] = {
      {"open", ostrel::core::kForeignEntry}, {"link", ELOOP}, {"file", ENOTDIR}};
  for (const auto& [name, err] : refused) {
    const auto got = dir->make_private_dir(name, 0700);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), err) << name;
  }
  // Below a root, no component may be a link.
  stdfs::create_directories(tmp.path() / "elsewhere/inner");
  EXPECT_TRUE(ostrel::core::open_dir_beneath(*dir, "elsewhere/inner"));
  const auto through = ostrel::core::open_dir_beneath(*dir, "link/inner");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), ELOOP);
  // EINVAL and not ENOENT: the ".." is refused for itself, whether or not "x" exists.
  EXPECT_EQ(ostrel::core::open_dir_beneath(*dir, "../x").error(), EINVAL);
}

TEST(DirFd, ReadFileBeneathFollowsNoLinkBelowTheRoot) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "ws/jobs/a/inputs");
  write(tmp.path() / "secret", "the signing key");
  write(tmp.path() / "ws/jobs/a/inputs/input.json", "{}");
  stdfs::create_symlink(tmp.path() / "secret", tmp.path() / "ws/jobs/a/inputs/metadata.json");
  // This link sits in the middle of a path, while metadata.json is a link in the last place. Its
  // target lies inside the root, so the refusal is about the link and not about where it leads.
  stdfs::create_directory_symlink(tmp.path() / "ws/jobs/a", tmp.path() / "ws/jobs/b");
  const stdfs::path ws = tmp.path() / "ws";
  EXPECT_EQ(ostrel::core::read_file_beneath(ws, ws / "jobs/a/inputs/input.json").value_or("?"),
            "{}");
  EXPECT_EQ(ostrel::core::read_file_beneath(ws, ws / "jobs/a/inputs/metadata.json").error(), ELOOP);
  EXPECT_EQ(ostrel::core::read_file_beneath(ws, ws / "jobs/b/inputs/input.json").error(), ELOOP);
  // Outside the root (an artifact), a regular file is read as it is.
  EXPECT_EQ(ostrel::core::read_file_beneath(ws, tmp.path() / "secret").value_or("?"),
            "the signing key");
  // A directory is refused outside the root too, since only regular files are read.
  EXPECT_EQ(ostrel::core::read_file_beneath(ws, tmp.path()).error(), EINVAL);
}

TEST(DirFd, RemoveTreeDeletesLinksNotTheirTargets) {
  TempDir tmp;
  stdfs::create_directories(tmp.path() / "job/outputs/proofs");
  stdfs::create_directories(tmp.path() / "victim");
  write(tmp.path() / "victim/keep", "keep");
  write(tmp.path() / "job/outputs/proofs/proof.json", "{}");
  // Following this link while deleting would remove victim/keep, whose contents are checked
  // afterwards.
  stdfs::create_directory_symlink(tmp.path() / "victim", tmp.path() / "job/outputs/dir-link");
  stdfs::create_symlink(tmp.path() / "victim/keep", tmp.path() / "job/file-link");
  auto dir = DirFd::open(tmp.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->remove_tree("job"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "job"));
  EXPECT_EQ(slurp(tmp.path() / "victim/keep"), "keep");
  EXPECT_TRUE(dir->remove_tree("job"));  // gone already
  // Falling back to kOther makes an error fail the comparison.
  EXPECT_EQ(dir->kind("victim").value_or(EntryKind::kOther), EntryKind::kDirectory);
}

}  // namespace
