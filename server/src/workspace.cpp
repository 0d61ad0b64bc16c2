/*
 * Lays out, creates, checks and removes the directories in which jobs keep their inputs and
 * outputs. ServerWorkspace derives a job's path from the workspace root, the job's id and an
 * optional attempt number; prepare_job then builds that path on disk one level at a time through
 * directory handles. Results are read back, and jobs removed, starting from the same root. The
 * start-up check judges owners and modes without changing anything, while restrict_tree takes
 * write permission away from group and others.
 */
#include "ostrel/server/workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/log.hpp"

namespace ostrel::server {

namespace fs = std::filesystem;

// With absolute roots, paths derived later don't depend on the working directory at the time of
// use.
ServerWorkspace ServerWorkspace::from_config(const ServerConfig& config) {
  return {ostrel::core::make_absolute(config.workspace_root),
          ostrel::core::make_absolute(config.templates_root),
          ostrel::core::make_absolute(config.artifacts_root)};
}

// The comparison is on path text: with the root at /srv/ostrel/work, /srv/ostrel gets 0755 and
// /srv/ostrel/work gets 0700.
unsigned ServerWorkspace::directory_mode(const fs::path& dir) const {
  // The workspace and everything in it are the service's alone; directories
  // made above it only lead there.
  return dir.native().starts_with(workspace_root.native()) ? 0700 : 0755;
}

ostrel::Status ServerWorkspace::ensure_root() const {
  // The mode is passed as a callback because the root and the parents created on the way to it
  // need different permissions.
  const auto mode = [&](const fs::path& dir) {
    return directory_mode(dir);
  };
  if (auto made = ostrel::core::create_dirs(workspace_root, mode); !made) {
    return ostrel::fail("failed to create workspace root: " + workspace_root.string(),
                        ostrel::os_error(made.error()));
  }
  return {};
}

fs::path ServerWorkspace::job_root(const ostrel::Uuid& id) const {
  return ostrel::login::jobs_dir(workspace_root) / id.to_string();
}

fs::path ServerWorkspace::run_root(const ostrel::Uuid& id,
                                   std::optional<std::uint64_t> attempt) const {
  // This tests for a missing number, not for zero: attempt 0 gives jobs/<id>/attempt-0, no number
  // gives the job directory itself.
  if (!attempt) return job_root(id);
  return job_root(id) / ("attempt-" + std::to_string(*attempt));
}

ostrel::login::CircuitWorkspace ServerWorkspace::job_workspace(
    const ostrel::Uuid& id, std::optional<std::uint64_t> attempt) const {
  return ostrel::login::CircuitWorkspace::with_templates(run_root(id, attempt), templates_root);
}

ostrel::Result<JobPaths> ServerWorkspace::prepare_job_paths(
    const ostrel::Uuid& id, std::optional<std::uint64_t> attempt) const {
  // The directories are created as in prepare_job and stay on disk; only the handles to them are
  // dropped, for callers that work with paths.
  OSTREL_ASSIGN_OR_RETURN(auto prepared, prepare_job(id, attempt));
  return std::move(prepared.first);
}

namespace {

// Errors that is_unsafe_entry recognises carry their own description; the rest are reported as
// ordinary system errors.
ostrel::Error entry_error(int err) {
  if (ostrel::core::is_unsafe_entry(err)) {
    return ostrel::Error(ostrel::core::describe_entry_error(err));
  }
  return ostrel::os_error(err);
}

}  // namespace

ostrel::Result<std::pair<JobPaths, JobDirs>> ServerWorkspace::prepare_job(
    const ostrel::Uuid& id, std::optional<std::uint64_t> attempt) const {
  // The paths are worked out before the disk is touched. With an attempt number, job.root and so
  // paths.job_root name the attempt's directory, not jobs/<id>.
  const ostrel::login::CircuitWorkspace job = job_workspace(id, attempt);
  JobPaths paths;
  paths.job_root = job.root;
  paths.proofs_dir = job.outputs / ostrel::login::kProofsDirName;
  paths.input_path = job.input_file();
  paths.metadata_path = job.metadata_file();
  paths.witness_path = job.witness_file();
  paths.proof_path = paths.proofs_dir / ostrel::login::kProofFile;
  paths.public_path = paths.proofs_dir / ostrel::login::kPublicFile;
  // This has to precede DirFd::open below, which needs an existing workspace root.
  OSTREL_RETURN_IF_ERROR(ensure_root());
  const auto failed = [](const fs::path& dir, int err) {
    return ostrel::internal("failed to create directory: " + dir.string(), entry_error(err));
  };
  // The workspace, `jobs/`, the job directory and what it holds are owner-only.
  auto root = ostrel::core::DirFd::open(workspace_root);
  if (!root) return failed(workspace_root, root.error());
  const fs::path jobs = ostrel::login::jobs_dir(workspace_root);
  // From here down each directory is made through the handle of the one above it, so a level must
  // succeed before the next can start. The full paths serve the error messages.
  auto jobs_dir = root->make_private_dir(ostrel::login::kJobsDirName, 0700);
  if (!jobs_dir) return failed(jobs, jobs_dir.error());
  // jobs/<id>, and with an attempt number the run's own directory in it.
  auto job_dir = jobs_dir->make_private_dir(id.to_string(), 0700);
  if (!job_dir) return failed(job_root(id), job_dir.error());
  JobDirs dirs;
  if (attempt) {
    // Taking the name from job.root keeps the directory on disk in step with the returned paths:
    // attempt 2 is "attempt-2" in both.
    auto run_dir = job_dir->make_private_dir(job.root.filename().native(), 0700);
    if (!run_dir) return failed(job.root, run_dir.error());
    dirs.root = std::move(*run_dir);
  } else {
    // Without an attempt number the job directory is itself the run's root; job_dir is moved from
    // here and must not be used afterwards.
    dirs.root = std::move(*job_dir);
  }
  // steps, targets and shown are read with the same index, so their entries must stay in the same
  // order. The third step's parent is dirs.outputs, which is filled only by the second step. The
  // entries point into dirs, so dirs must not be moved until the loop is done.
  const std::pair<const ostrel::core::DirFd*, std::string_view> steps[] = {
      {&dirs.root, ostrel::login::kInputsDirName},
      {&dirs.root, ostrel::login::kOutputsDirName},
      {&dirs.outputs, ostrel::login::kProofsDirName}};
  ostrel::core::DirFd* const targets[] = {&dirs.inputs, &dirs.outputs, &dirs.proofs};
  const fs::path* const shown[] = {&job.inputs, &job.outputs, &paths.proofs_dir};
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    auto made = steps[i].first->make_private_dir(steps[i].second, 0700);
    if (!made) return failed(*shown[i], made.error());
    *targets[i] = std::move(*made);
  }
  return std::pair<JobPaths, JobDirs>(std::move(paths), std::move(dirs));
}

ostrel::Status ServerWorkspace::remove_job(const ostrel::Uuid& id) const {
  const fs::path jobs = ostrel::login::jobs_dir(workspace_root);
  auto root = ostrel::core::DirFd::open(workspace_root);
  if (!root) {
    // A missing workspace root means there is no job to remove, which counts as success; the same
    // holds for a missing jobs directory below.
    if (root.error() == ENOENT) return {};
    return ostrel::internal("failed to remove job directory: " + job_root(id).string(),
                            entry_error(root.error()));
  }
  // Opened rather than made, so that removing a job doesn't create the jobs directory as a side
  // effect.
  auto jobs_dir = root->open_dir(ostrel::login::kJobsDirName);
  if (!jobs_dir && jobs_dir.error() == ENOENT) return {};
  if (!jobs_dir) {
    return ostrel::internal("failed to remove job directory: " + job_root(id).string(),
                            entry_error(jobs_dir.error()));
  }
  // This takes the whole jobs/<id> tree, including the directories of its numbered attempts.
  if (auto removed = jobs_dir->remove_tree(id.to_string()); !removed) {
    return ostrel::internal("failed to remove job directory: " + job_root(id).string(),
                            entry_error(removed.error()));
  }
  return {};
}

namespace {

// One place the start-up check looks at.
struct Checked {
  fs::path path;
  bool workspace;  // job data: the service's user alone; artifacts: root too
};

// stat follows symbolic links, so the target's owner and mode are judged, not the link's.
ostrel::Status check_owner_and_mode(const Checked& place) {
  struct stat st {};
  // Not there (or not reachable): nothing to judge; creating or reading it
  // later reports the problem where it matters.
  if (::stat(place.path.c_str(), &st) != 0) return {};
  const std::string what =
      std::string(place.workspace ? "unsafe workspace: " : "unsafe artifact: ") +
      place.path.string();
  const uid_t me = ::geteuid();
  // An artifact owned by root passes whoever the service runs as; a workspace directory owned by
  // root passes only if the service runs as root.
  const bool owner_ok = st.st_uid == me || (!place.workspace && st.st_uid == 0);
  if (!owner_ok) {
    return ostrel::failed_precondition(
        what, ostrel::Error(fmt::format(
                  "it belongs to uid {}, not to the service's uid {}; another user could "
                  "change what the service runs or reads there; run `chown -R {} {}`",
                  st.st_uid, me, me, place.path.string())));
  }
  // Either write bit is enough to refuse: 0775 and 0757 fail, 0755 passes. Read and execute bits
  // are not judged.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ostrel::failed_precondition(
        what, ostrel::Error(fmt::format(
                  "its permissions {:04o} let group or others write to it; run `chmod go-w {}`",
                  st.st_mode & 07777, place.path.string())));
  }
  return {};
}

}  // namespace

ostrel::Status check_workspace_safety(const ServerConfig& config) {
  const ServerWorkspace ws = ServerWorkspace::from_config(config);
  const auto layout = ostrel::login::ArtifactsLayout::create(config.artifacts_root);
  const fs::path main_dir = layout.circuit_main_dir();
  // The check doesn't descend into directories, so the files and directories that matter are
  // listed one by one.
  const Checked places[] = {
      {ws.workspace_root, true},
      {ostrel::login::jobs_dir(ws.workspace_root), true},
      {layout.root, false},
      {layout.setup_dir, false},
      {layout.proving_dir, false},
      {layout.verifying_dir, false},
      {layout.circuits_dir, false},
      {main_dir, false},
      {layout.wasm_dir(), false},
      {main_dir / ostrel::login::kNativeDirName, false},
      {layout.r1cs_file(), false},
      {layout.wasm_file(), false},
      {layout.witness_script(), false},
      {layout.native_program(), false},
      {layout.native_data(), false},
      {layout.proving_key(), false},
      {layout.verification_key(), false},
  };
  // The first place that fails ends the check, so its error names one path even if several are
  // wrong.
  for (const Checked& place : places) OSTREL_RETURN_IF_ERROR(check_owner_and_mode(place));
  return {};
}

std::optional<std::string> read_job_result_file(const fs::path& workspace_root,
                                                const ostrel::Uuid& id, const fs::path& path) {
  // The caller gets an empty result whatever the reason for the failure; only the log tells a
  // refused entry from a file that is merely absent.
  auto text = ostrel::core::read_file_beneath(workspace_root, path);
  if (text) return std::move(*text);
  const int err = text.error();
  if (ostrel::core::is_unsafe_entry(err)) {
    ostrel::core::log::warn({}, "ostrel_server::workspace", "unsafe job file not read",
                            {{"job_id", id.to_string()},
                             {"file", path.filename().string()},
                             {"path", path.string()},
                             {"reason", ostrel::core::describe_entry_error(err)}});
  }
  return std::nullopt;
}

ostrel::Status restrict_tree(const fs::path& root) {
  const auto restrict_one = [](const fs::path& path) -> ostrel::Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return ostrel::internal("failed to restrict permissions: " + path.string(),
                              ostrel::os_error(errno));
    }
    // chmod follows symbolic links, so a link is skipped to leave its target's mode alone. Entries
    // without group or other write permission need no change.
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    // The mask clears just the two write bits and keeps the special bits: 0775 becomes 0755, 0666
    // becomes 0644.
    if (::chmod(path.c_str(), st.st_mode & 07755) != 0) {
      return ostrel::internal("failed to restrict permissions: " + path.string(),
                              ostrel::os_error(errno));
    }
    return {};
  };
  OSTREL_RETURN_IF_ERROR(restrict_one(root));
  std::error_code ec;
  // With the error_code overloads a failure ends the loop instead of throwing, and ec is tested
  // before the iterator is used. The check after the loop tells such a failure from a normal end.
  // Entries changed before a failure stay changed.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    OSTREL_RETURN_IF_ERROR(restrict_one(it->path()));
  }
  if (ec) {
    return ostrel::internal("failed to restrict permissions: " + root.string(),
                            ostrel::os_error(ec));
  }
  return {};
}

}  // namespace ostrel::server
