/*
 * Tests the directories a server works in: how configured roots become paths, how a job's tree is
 * created and removed, and which places the start-up check refuses. Most cases build a
 * ServerWorkspace from a config rooted in a fresh TempDir, call one operation, then compare the
 * returned paths or error text and look at the disk. Modes are read back with stat instead of
 * being inferred from success. Cases that change the umask alter state shared by the whole
 * process, so they put it back before the first assertion that could end the test.
 */
#include "ostrel/server/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::server::ServerConfig;
using ostrel::server::ServerWorkspace;

// The paths test spells this id out as a directory name, so the literal here and the ones there
// must change together.
const ostrel::Uuid kId = *ostrel::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// The default template and artifact roots are relative on purpose: the first test relies on them
// to see resolution against the current directory. Fields not set here keep whatever ServerConfig
// gives them.
ServerConfig config_with(fs::path ws, fs::path templates = "circom/templates",
                         fs::path artifacts = "artifacts") {
  ServerConfig cfg;
  cfg.workspace_root = std::move(ws);
  cfg.templates_root = std::move(templates);
  cfg.artifacts_root = std::move(artifacts);
  return cfg;
}

// The mask keeps the nine permission bits plus setuid, setgid and sticky, and drops the file type,
// so a directory compares equal to a plain 0700. stat follows links, so for a link this is the
// mode of its target. The path must exist.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Path comparison goes component by component and does not resolve `..`, so these checks fail if a
// root is normalised. With the current directory at /a/b, "../tpl" must come out as /a/b/../tpl
// and not as /a/tpl. Roots that are already absolute must come back unchanged.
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
  // Inputs sit below the job's own root, while templates point at the configured root that does
  // not depend on the job id.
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
  // The check covers each level separately, because a private leaf below an open parent could
  // still be renamed or replaced by others.
  for (const auto& dir : {job, job / "inputs", job / "outputs", job / "outputs/proofs"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  { std::ofstream(paths->input_path) << "kept"; }
  // The stream above is a temporary that closes at the end of its statement, so the content is on
  // disk before the second call. That call must accept the existing tree and must not truncate or
  // recreate the input.
  ASSERT_TRUE(ws.prepare_job_paths(kId));
  EXPECT_EQ(ostrel::testkit::read_file(paths->input_path), "kept");
}

// Under umask 000 the workspace root, `jobs/` and job data are still 0700,
// and directories made above the root 0755: nothing is writable by others.
TEST(ServerWorkspace, ModesAreExplicitWhateverTheUmask) {
  ostrel::testkit::TempDir tmp;
  // Neither `above` nor `ws` exists yet, so ensure_root has to create a missing parent as well as
  // the root itself.
  const auto ws = ServerWorkspace::from_config(config_with(tmp.path() / "above" / "ws"));
  // The umask belongs to the process, not to this test. Both results are stored and the mask is
  // restored before any ASSERT, since a failing ASSERT returns at once and would leave later tests
  // running with mask 0.
  const mode_t saved = ::umask(0);
  const auto root = ws.ensure_root();
  const auto paths = ws.prepare_job_paths(kId);
  ::umask(saved);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(paths) << paths.error().message();
  const fs::path job = tmp.path() / "above/ws/jobs" / kId.to_string();
  // With mask 0 nothing trims a requested mode, so a directory requested with the usual 0777 would
  // show up here as 0777.
  const std::pair<fs::path, unsigned> cases[] = {{tmp.path() / "above", 0755u},
                                                 {tmp.path() / "above/ws", 0700u},
                                                 {tmp.path() / "above/ws/jobs", 0700u},
                                                 {job, 0700u},
                                                 {job / "inputs", 0700u},
                                                 {job / "outputs", 0700u},
                                                 {job / "outputs/proofs", 0700u}};
  for (const auto& [dir, mode] : cases) EXPECT_EQ(mode_of(dir), mode) << dir;
}

// Whatever is in the way of a job directory that is not a private directory
// of the service fails the preparation at once, naming the directory and the
// reason, and nothing is created through a link.
TEST(ServerWorkspace, AnythingButAPrivateDirectoryWhereOneShouldBeFails) {
  // One obstacle: `name` is relative to the job root, `plant` puts something at that path before
  // the job is prepared, and `reason` is the complete text of the expected cause.
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& tmp)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"inputs", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "file"; },
       "Not a directory (os error 20)"},
      {"inputs",
       [](const fs::path& at, const fs::path& tmp) { fs::create_symlink(tmp / "missing", at); },
       "is a symbolic link"},
      {"outputs/proofs",
       [](const fs::path& at, const fs::path& tmp) { fs::create_symlink(tmp / "missing", at); },
       "is a symbolic link"},
      {"outputs",
       [](const fs::path& at, const fs::path& tmp) {
         // The link target is a real directory, so following the link would succeed and leave a
         // `proofs` directory inside `elsewhere`; the check at the end of the loop looks for
         // exactly that.
         fs::create_directory(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", at);
       },
       "is a symbolic link"},
      {"outputs",
       [](const fs::path& at, const fs::path&) {
         // The mode is set by a separate chmod because the umask would normally strip write bits
         // from a newly created directory.
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
       },
       "belongs to another user or has another name"},
  };
  for (const Case& c : cases) {
    ostrel::testkit::TempDir tmp;
    const auto ws = ServerWorkspace::from_config(config_with(tmp.path() / "ws"));
    const fs::path at = ws.job_root(kId) / c.name;
    // Only the parents are made here, so `plant` finds its path free. They already exist when the
    // job is prepared, and the error must still name the planted entry and not one of them.
    fs::create_directories(at.parent_path());
    c.plant(at, tmp.path());
    const auto paths = ws.prepare_job_paths(kId);
    ASSERT_FALSE(paths) << c.name << " " << c.reason;
    EXPECT_EQ(paths.error().message(), "failed to create directory: " + at.string());
    // Comparing with a one-element vector also pins the number of causes: a second, wrapped cause
    // would fail the test.
    EXPECT_EQ(paths.error().causes(), std::vector<std::string>{c.reason});
    // Both checks run for every row. In rows that do not plant the matching link they hold
    // trivially; in the others they show that nothing was created through it.
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere/proofs"));
  }
}

// A regular file stands where the parent of the root should be, so creation fails even for root,
// which a permission-based obstacle would not ensure. Preparing a job must report the same
// workspace root error, not one about the job directory.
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
            "failed to create workspace root: " + ws.workspace_root.string());
  ASSERT_NE(paths.error().cause(), nullptr);
}

// What a job leaves is removed without following a link: a link in the job
// directory goes, its target stays.
TEST(ServerWorkspace, RemoveJobLeavesLinkTargetsAlone) {
  ostrel::testkit::TempDir tmp;
  const auto ws = ServerWorkspace::from_config(config_with(tmp.path() / "ws"));
  const auto paths = ws.prepare_job_paths(kId);
  ASSERT_TRUE(paths) << paths.error().message();
  fs::create_directory(tmp.path() / "victim");
  { std::ofstream(tmp.path() / "victim/keep") << "keep"; }
  // The link takes the name of an expected output file but points to a directory with content, so
  // a removal that descended through it would delete `keep`.
  fs::create_directory_symlink(tmp.path() / "victim", paths->job_root / "outputs/witness.wtns");
  ASSERT_TRUE(ws.remove_job(kId));
  EXPECT_FALSE(fs::exists(paths->job_root));
  EXPECT_EQ(ostrel::testkit::read_file(tmp.path() / "victim/keep"), "keep");
  EXPECT_TRUE(ws.remove_job(kId));  // nothing left is fine
}

// The start-up check: each place of the workspace or the artifact tree that
// group or others may write to, or that belongs to another user, is refused
// with its path and the command that fixes it.
TEST(WorkspaceSafety, LooseOrForeignPlacesAreRefusedWithTheFix) {
  // One place to spoil and the refusal it must cause. `kind` is the error message up to the path.
  // `fix` is the start of the single cause, with `{}` standing for the path.
  struct Case {
    const char* relative;  // below tmp; created as a directory unless it names a file
    bool file;
    unsigned mode;
    bool foreign;  // owned by `nobody`
    const char* kind;
    std::string fix;
  };
  // The loose rows each have at least one bit of 022 set: 0770 and 0775 give 020, 0703 gives 002,
  // and 0777 and 0666 give 022. The two foreign rows use 0700 and 0755, which have none, so only
  // the owner can be the reason.
  const Case cases[] = {
      {"ws", false, 0770, false, "unsafe workspace: ",
       "its permissions 0770 let group or others "
       "write to it; run `chmod go-w {}`"},
      {"ws/jobs", false, 0703, false, "unsafe workspace: ",
       "its permissions 0703 let group or others write to it; run `chmod go-w {}`"},
      {"art/circuits/main/main_cpp", false, 0777, false, "unsafe artifact: ",
       "its permissions 0777 let group or others write to it; run `chmod go-w {}`"},
      {"art/circuits/main/main_cpp/main", true, 0775, false, "unsafe artifact: ",
       "its permissions 0775 let group or others write to it; run `chmod go-w {}`"},
      {"art/proving/main_0001.zkey", true, 0666, false, "unsafe artifact: ",
       "its permissions 0666 let group or others write to it; run `chmod go-w {}`"},
      {"ws", false, 0700, true, "unsafe workspace: ", "it belongs to uid 65534"},
      {"art/verifying", false, 0755, true, "unsafe artifact: ", "it belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    ostrel::testkit::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path at = tmp.path() / c.relative;
    fs::create_directories(c.file ? at.parent_path() : at);
    if (c.file) std::ofstream(at) << "x";
    // chmod is not subject to the umask, so the place has exactly the mode that the expected text
    // quotes.
    ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
    // Giving a file away needs privilege. Without it the test stops here, before the check runs.
    if (c.foreign) {
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0) << "needs root";
    }
    const auto cfg = config_with(tmp.path() / "ws", "circom/templates", tmp.path() / "art");
    const auto checked = ostrel::server::check_workspace_safety(cfg);
    ASSERT_FALSE(checked) << c.relative;
    EXPECT_EQ(checked.error().message(), c.kind + at.string());
    ASSERT_EQ(checked.error().causes().size(), 1u);
    std::string fix = c.fix;
    // Rows about ownership carry no `{}` and are compared as they stand.
    if (const auto hole = fix.find("{}"); hole != std::string::npos)
      fix.replace(hole, 2, at.string());
    // Only the beginning is compared; for foreign places the next check looks for the chown
    // command anywhere in the text.
    EXPECT_TRUE(checked.error().causes()[0].starts_with(fix)) << checked.error().causes()[0];
    if (c.foreign) {
      EXPECT_NE(checked.error().causes()[0].find("run `chown -R "), std::string::npos);
    }
    ::chmod(at.c_str(), 0700);
  }
  // A tree the service made itself, and one not made yet, pass.
  ostrel::testkit::TempDir tmp;
  const auto cfg = config_with(tmp.path() / "ws", "circom/templates", tmp.path() / "art");
  // Neither `ws` nor `art` exists at this point, so missing places must not count as unsafe. The
  // second check below runs after both trees have been made.
  EXPECT_TRUE(ostrel::server::check_workspace_safety(cfg));
  const auto ws = ServerWorkspace::from_config(cfg);
  ASSERT_TRUE(ws.prepare_job_paths(kId));
  ASSERT_TRUE(ostrel::login::ArtifactsLayout::create(cfg.artifacts_root).ensure());
  EXPECT_TRUE(ostrel::server::check_workspace_safety(cfg));
}

// What a compiler made under umask 000 loses the write bits of group and
// others; links are left as they are.
TEST(WorkspaceSafety, RestrictTreeTakesAwayGroupAndOtherWrite) {
  ostrel::testkit::TempDir tmp;
  // With mask 0, create_directories yields 0777 and ofstream yields 0666. A stream never sets
  // execute bits, so `main` needs the later chmod to look like a compiled program.
  const mode_t saved = ::umask(0);
  fs::create_directories(tmp.path() / "staging/main_js");
  fs::create_directories(tmp.path() / "staging/main_cpp");
  { std::ofstream(tmp.path() / "staging/main_js/main.wasm") << "x"; }
  { std::ofstream(tmp.path() / "staging/main_cpp/main") << "x"; }
  ::umask(saved);
  ::chmod((tmp.path() / "staging/main_cpp/main").c_str(), 0777);
  { std::ofstream(tmp.path() / "outside") << "x"; }
  ::chmod((tmp.path() / "outside").c_str(), 0666);
  fs::create_symlink(tmp.path() / "outside", tmp.path() / "staging/link");
  // Confirms that the tree really starts out loose. Under an ordinary mask of 022 the directories
  // would already be 0755 and the test would pass without restrict_tree doing anything.
  ASSERT_EQ(mode_of(tmp.path() / "staging/main_js"), 0777u);
  ASSERT_TRUE(ostrel::server::restrict_tree(tmp.path() / "staging"));
  // Only the bits in 022 go: 0777 becomes 0755 with execute kept, and 0666 becomes 0644. The top
  // directory is included. `outside` is reachable only through the link and must stay 0666.
  const std::pair<const char*, unsigned> cases[] = {{"staging", 0755u},
                                                    {"staging/main_js", 0755u},
                                                    {"staging/main_cpp", 0755u},
                                                    {"staging/main_js/main.wasm", 0644u},
                                                    {"staging/main_cpp/main", 0755u},
                                                    {"outside", 0666u}};
  for (const auto& [name, mode] : cases) EXPECT_EQ(mode_of(tmp.path() / name), mode) << name;
}

}  // namespace
