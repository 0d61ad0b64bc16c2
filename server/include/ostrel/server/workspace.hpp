#pragma once
// The server's working tree and the directory layout of one proof job.

#include <cstdint>
#include <filesystem>
#include <optional>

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
  // Creates inputs/ and outputs/proofs/ where missing and returns the run's
  // paths. Job directories are private to the service (mode 0700): their
  // files hold the user's login token. Error: "failed to create directory: {path}".
  [[nodiscard]] ostrel::Result<JobPaths> prepare_job_paths(
      const ostrel::Uuid& id, std::optional<std::uint64_t> attempt = std::nullopt) const;
};

}  // namespace ostrel::server
