#include "ostrel/login/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>

#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::login::ArtifactsLayout;
using ostrel::login::CircuitWorkspace;

TEST(ArtifactsLayout, PathsAreResolvedOnce) {
  const ArtifactsLayout abs = ArtifactsLayout::create("/a");
  EXPECT_EQ(abs.circuit_main_dir(), "/a/circuits/main");
  EXPECT_EQ(abs.setup_dir, "/a/setup");
  const ArtifactsLayout rel = ArtifactsLayout::create("../artifacts");
  EXPECT_EQ(rel.root, fs::current_path() / "../artifacts");
  EXPECT_EQ(rel.proving_dir, fs::current_path() / "../artifacts/proving");
}

TEST(ArtifactsLayout, EnsureCreatesTheFiveDirectoriesAndLeavesFilesAlone) {
  ostrel::testkit::TempDir tmp;
  const ArtifactsLayout layout = ArtifactsLayout::create(tmp.path() / "art");
  fs::create_directories(layout.root);
  { std::ofstream(layout.proving_dir) << "not a directory"; }
  ASSERT_TRUE(layout.ensure());
  ASSERT_TRUE(layout.ensure());
  EXPECT_TRUE(fs::is_directory(layout.setup_dir));
  EXPECT_TRUE(fs::is_regular_file(layout.proving_dir));
  EXPECT_TRUE(fs::is_directory(layout.verifying_dir));
  EXPECT_TRUE(fs::is_directory(layout.circuits_dir));
  EXPECT_FALSE(fs::exists(layout.circuit_main_dir()));
}

// Artifact directories (and missing parents) are 0755 even under umask 000:
// nobody else may plant a program the service runs.
TEST(ArtifactsLayout, EnsureModesAreExplicitWhateverTheUmask) {
  ostrel::testkit::TempDir tmp;
  const ArtifactsLayout layout = ArtifactsLayout::create(tmp.path() / "above" / "art");
  const mode_t saved = ::umask(0);
  const auto made = layout.ensure();
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().message();
  for (const fs::path& dir : {tmp.path() / "above", layout.root, layout.setup_dir,
                              layout.proving_dir, layout.verifying_dir, layout.circuits_dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
}

TEST(CircuitWorkspace, EnsureCreatesRootInputsOutputsButNotTemplates) {
  ostrel::testkit::TempDir tmp;
  const auto ws = CircuitWorkspace::with_templates(tmp.path() / "job", tmp.path() / "tpl");
  ASSERT_TRUE(ws.ensure());
  EXPECT_TRUE(fs::is_directory(ws.inputs));
  EXPECT_TRUE(fs::is_directory(ws.outputs));
  EXPECT_FALSE(fs::exists(ws.templates));
}

TEST(CircuitWorkspace, UncreatableRootNamesTheRoot) {
  // A regular file in the way fails even for root, which ignores permissions.
  ostrel::testkit::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  const auto ws = CircuitWorkspace::with_templates(tmp.path() / "file" / "job", tmp.path());
  const auto made = ws.ensure();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "failed to create directory: " + ws.root.string());
}

}  // namespace
