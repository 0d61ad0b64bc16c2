#pragma once
// The server's working tree and the directory layout of one proof job.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/dir_fd.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/workspace.hpp"
#include "ostrel/server/config.hpp"

namespace ostrel::server {

// The files and directories of one run of a job, below workspace_root/jobs/<id>
// (or, for a run of a shared store's job, jobs/<id>/attempt-<n>).
struct JobPaths {
  std::filesystem::path job_root;
  std::filesystem::path input_path;     // inputs/input.json
  std::filesystem::path metadata_path;  // inputs/metadata.json
  std::filesystem::path witness_path;   // outputs/witness.wtns
  std::filesystem::path proofs_dir;     // outputs/proofs
  std::filesystem::path proof_path;     // outputs/proofs/proof.json
  std::filesystem::path public_path;    // outputs/proofs/public.json
};

// The open directories of one job, reached from the workspace root without
// following a link. Every job file is created, read and removed through them.
struct JobDirs {
  ostrel::core::DirFd root;     // jobs/<id>
  ostrel::core::DirFd inputs;   // inputs/
  ostrel::core::DirFd outputs;  // outputs/
  ostrel::core::DirFd proofs;   // outputs/proofs/
};

// The three configured roots made absolute against the current directory
// (unchanged when already absolute, or when the current directory cannot be
// read). A plain value, built per job.
struct ServerWorkspace {
  std::filesystem::path workspace_root;
  std::filesystem::path templates_root;
  std::filesystem::path artifacts_root;

  [[nodiscard]] static ServerWorkspace from_config(const ServerConfig& config);
  // Creates the workspace root (with parents) unless something exists there:
  // the root 0700, missing parents 0755, whatever the umask.
  // Error: "failed to create workspace root: {path}".
  [[nodiscard]] ostrel::Status ensure_root() const;
  // The mode a directory made for the workspace gets: 0700 for the root and
  // everything under it (`jobs/`, job directories), 0755 above it.
  [[nodiscard]] unsigned directory_mode(const std::filesystem::path& dir) const;
  // workspace_root/jobs/<id>; nothing is touched on disk.
  [[nodiscard]] std::filesystem::path job_root(const ostrel::Uuid& id) const;
  // Where a run works: job_root(id), or job_root(id)/attempt-<n> for attempt
  // n, so that two runs of one job never touch each other's files.
  [[nodiscard]] std::filesystem::path run_root(const ostrel::Uuid& id,
                                               std::optional<std::uint64_t> attempt) const;
  // The circuit workspace rooted at the run's directory; nothing is created.
  [[nodiscard]] ostrel::login::CircuitWorkspace job_workspace(
      const ostrel::Uuid& id, std::optional<std::uint64_t> attempt = std::nullopt) const;
  // Creates `jobs/`, the job directory, the run's directory, inputs/ and
  // outputs/proofs/ where missing and returns the run's paths. Job directories
  // are private to the service (mode 0700): their files hold the user's login
  // token. Each is made or opened below the workspace root without following a
  // link, and one that exists already is taken only when it is a directory of
  // the service's user that group and others cannot write to.
  // Error: "failed to create directory: {path}".
  [[nodiscard]] ostrel::Result<JobPaths> prepare_job_paths(
      const ostrel::Uuid& id, std::optional<std::uint64_t> attempt = std::nullopt) const;
  // prepare_job_paths, and the run's directories held open.
  [[nodiscard]] ostrel::Result<std::pair<JobPaths, JobDirs>> prepare_job(
      const ostrel::Uuid& id, std::optional<std::uint64_t> attempt = std::nullopt) const;
  // Removes the job's directory and everything in it without following a
  // link; a job directory that is not there is fine.
  [[nodiscard]] ostrel::Status remove_job(const ostrel::Uuid& id) const;
};

// Refuses a workspace or artifact tree that someone other than the service
// could change: the workspace root and `jobs/` must belong to the service's
// user, the artifact directories and the files the service runs or reads
// from them (compiled circuit, witness generators, keys) to that user or to
// root, and none may be writable by group or others. Paths that do not exist
// yet are fine (the service creates them). Error: "unsafe workspace: {path}"
// or "unsafe artifact: {path}" with the fix (`chmod go-w` or `chown`).
[[nodiscard]] ostrel::Status check_workspace_safety(const ServerConfig& config);

// The content of a finished job's file for the status answer: read without
// following a link below the workspace root (a file of the artifact tree as
// it is). nullopt when it cannot be read; a link, a stranger's file or
// something other than a regular file is logged at WARN with the job id and
// the file's name.
[[nodiscard]] std::optional<std::string> read_job_result_file(
    const std::filesystem::path& workspace_root, const ostrel::Uuid& id,
    const std::filesystem::path& path);

// Takes away write permission of group and others from everything below
// `root` (links are left alone): what a compiler made under a loose umask.
[[nodiscard]] ostrel::Status restrict_tree(const std::filesystem::path& root);

}  // namespace ostrel::server
