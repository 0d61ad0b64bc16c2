#include "ostrel/server/workspace.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <expected>

#include "ostrel/core/fs.hpp"

namespace ostrel::server {

namespace fs = std::filesystem;

ServerWorkspace ServerWorkspace::from_config(const ServerConfig& config) {
  return {ostrel::core::make_absolute(config.workspace_root),
          ostrel::core::make_absolute(config.templates_root),
          ostrel::core::make_absolute(config.artifacts_root)};
}

unsigned ServerWorkspace::directory_mode(const fs::path& dir) const {
  // The workspace and everything in it are the service's alone; directories
  // made above it only lead there.
  return dir.native().starts_with(workspace_root.native()) ? 0700 : 0755;
}

ostrel::Status ServerWorkspace::ensure_root() const {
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
  if (!attempt) return job_root(id);
  return job_root(id) / ("attempt-" + std::to_string(*attempt));
}

ostrel::login::CircuitWorkspace ServerWorkspace::job_workspace(
    const ostrel::Uuid& id, std::optional<std::uint64_t> attempt) const {
  return ostrel::login::CircuitWorkspace::with_templates(run_root(id, attempt), templates_root);
}

ostrel::Result<JobPaths> ServerWorkspace::prepare_job_paths(
    const ostrel::Uuid& id, std::optional<std::uint64_t> attempt) const {
  const ostrel::login::CircuitWorkspace job = job_workspace(id, attempt);
  JobPaths paths;
  paths.job_root = job.root;
  paths.proofs_dir = job.outputs / ostrel::login::kProofsDirName;
  paths.input_path = job.input_file();
  paths.metadata_path = job.metadata_file();
  paths.witness_path = job.witness_file();
  paths.proof_path = paths.proofs_dir / ostrel::login::kProofFile;
  paths.public_path = paths.proofs_dir / ostrel::login::kPublicFile;
  // The workspace, `jobs/`, the job directory and what it holds are owner-only.
  const auto mode = [&](const fs::path& dir) {
    return directory_mode(dir);
  };
  for (const fs::path* dir : std::array<const fs::path*, 2>{&job.inputs, &paths.proofs_dir}) {
    if (auto made = ostrel::core::create_dirs(*dir, mode); !made) {
      return ostrel::internal("failed to create directory: " + dir->string(),
                              ostrel::os_error(made.error()));
    }
  }
  return paths;
}

}  // namespace ostrel::server
