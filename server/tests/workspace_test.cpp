#include "ostrel/server/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::server::ServerConfig;
using ostrel::server::ServerWorkspace;

const ostrel::Uuid kId = *ostrel::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

ServerConfig config_with(fs::path ws, fs::path templates = "circom/templates",
                         fs::path artifacts = "artifacts") {
  ServerConfig cfg;
  cfg.workspace_root = std::move(ws);
  cfg.templates_root = std::move(templates);
  cfg.artifacts_root = std::move(artifacts);
  return cfg;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ServerWorkspace, RootsAreMadeAbsoluteWithoutNormalising) {
  const fs::path cwd = fs::current_path();
  const auto ws = ServerWorkspace::from_config(config_with("target/circuit/server"));
  EXPECT_EQ(ws.workspace_root, cwd / "target/circuit/server");
  EXPECT_EQ(ws.templates_root, cwd / "circom/templates");
  EXPECT_EQ(ws.artifacts_root, cwd / "artifacts");
  EXPECT_EQ(ws.job_root(kId),
            cwd / "target/circuit/server/jobs/67e55044-10b1-426f-9247-bb680e5fe0c8");

  const auto abs = ServerWorkspace::from_config(config_with("/srv/ws", "../tpl", "/art"));
  EXPECT_EQ(abs.workspace_root, "/srv/ws");
  EXPECT_EQ(abs.templates_root, cwd / "../tpl");
  EXPECT_EQ(abs.artifacts_root, "/art");
  const auto job_ws = abs.job_workspace(kId);
  EXPECT_EQ(job_ws.root, "/srv/ws/jobs/67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(job_ws.inputs, job_ws.root / "inputs");
  EXPECT_EQ(job_ws.templates, cwd / "../tpl");
}

TEST(ServerWorkspace, PrepareJobPathsCreatesAPrivateTreeIdempotently) {
  ostrel::testkit::TempDir tmp;
  const auto ws = ServerWorkspace::from_config(config_with(tmp.path() / "ws"));
  const auto paths = ws.prepare_job_paths(kId);
  ASSERT_TRUE(paths) << paths.error().message();
  const fs::path job = tmp.path() / "ws/jobs" / kId.to_string();
  EXPECT_EQ(paths->job_root, job);
  EXPECT_EQ(paths->input_path, job / "inputs/input.json");
  EXPECT_EQ(paths->metadata_path, job / "inputs/metadata.json");
  EXPECT_EQ(paths->witness_path, job / "outputs/witness.wtns");
  EXPECT_EQ(paths->proofs_dir, job / "outputs/proofs");
  EXPECT_TRUE(fs::is_directory(paths->proofs_dir));
  for (const auto& dir : {job, job / "inputs", job / "outputs", job / "outputs/proofs"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  { std::ofstream(paths->input_path) << "kept"; }
  ASSERT_TRUE(ws.prepare_job_paths(kId));
  EXPECT_EQ(ostrel::testkit::read_file(paths->input_path), "kept");
}

// Under umask 000 the workspace root, `jobs/` and job data are still 0700,
// and directories made above the root 0755: nothing is writable by others.
TEST(ServerWorkspace, ModesAreExplicitWhateverTheUmask) {
  ostrel::testkit::TempDir tmp;
  const auto ws = ServerWorkspace::from_config(config_with(tmp.path() / "above" / "ws"));
  const mode_t saved = ::umask(0);
  const auto root = ws.ensure_root();
  const auto paths = ws.prepare_job_paths(kId);
  ::umask(saved);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(paths) << paths.error().message();
  const fs::path job = tmp.path() / "above/ws/jobs" / kId.to_string();
  const std::pair<fs::path, unsigned> cases[] = {{tmp.path() / "above", 0755u},
                                                 {tmp.path() / "above/ws", 0700u},
                                                 {tmp.path() / "above/ws/jobs", 0700u},
                                                 {job, 0700u},
                                                 {job / "inputs", 0700u},
                                                 {job / "outputs", 0700u},
                                                 {job / "outputs/proofs", 0700u}};
  for (const auto& [dir, mode] : cases) EXPECT_EQ(mode_of(dir), mode) << dir;
}

TEST(ServerWorkspace, AFileWhereInputsShouldBeCountsAsExisting) {
  ostrel::testkit::TempDir tmp;
  const auto ws = ServerWorkspace::from_config(config_with(tmp.path()));
  fs::create_directories(ws.job_root(kId));
  { std::ofstream(ws.job_root(kId) / "inputs") << "file"; }
  EXPECT_TRUE(ws.prepare_job_paths(kId));
}

// A link to nothing is not an existing directory: creating one there fails
// at once, naming the directory, instead of at the first file write.
TEST(ServerWorkspace, DanglingLinkWhereADirectoryShouldBeFails) {
  for (const char* name : {"inputs", "outputs/proofs"}) {
    ostrel::testkit::TempDir tmp;
    const auto ws = ServerWorkspace::from_config(config_with(tmp.path()));
    const fs::path link = ws.job_root(kId) / name;
    fs::create_directories(link.parent_path());
    fs::create_symlink(tmp.path() / "missing", link);
    const auto paths = ws.prepare_job_paths(kId);
    ASSERT_FALSE(paths) << name;
    EXPECT_EQ(paths.error().message(), "failed to create directory: " + link.string());
    EXPECT_EQ(paths.error().causes(), std::vector<std::string>{"File exists (os error 17)"});
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  }
}

TEST(ServerWorkspace, CreationFailuresNameTheDirectory) {
  ostrel::testkit::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  const auto ws = ServerWorkspace::from_config(config_with(tmp.path() / "file" / "ws"));
  const auto root = ws.ensure_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "failed to create workspace root: " + ws.workspace_root.string());
  ASSERT_NE(root.error().cause(), nullptr);

  const auto paths = ws.prepare_job_paths(kId);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(),
            "failed to create directory: " + (ws.job_root(kId) / "inputs").string());
  EXPECT_EQ(paths.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
}

}  // namespace
