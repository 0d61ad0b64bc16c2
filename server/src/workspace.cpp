#include "ostrel/server/workspace.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <expected>

#include "ostrel/core/fs.hpp"

namespace ostrel_server::workspace {

namespace fs = std::filesystem;

namespace {

// Creates `dir` and its missing ancestors, like `mkdir -p`; those at or below
// `private_root` (the job directory and what it holds) are owner-only.
// Returns the failing call's errno.
std::expected<void, int> create_dirs(const fs::path& dir, const fs::path& private_root) {
  if (ostrel::fs::exists(dir)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_dirs(parent, private_root); !made) return made;
  }
  const bool is_private = dir.native().starts_with(private_root.native());
  if (::mkdir(dir.c_str(), is_private ? 0700 : 0777) != 0) {
    const int err = errno;
    // EEXIST is fine when another job made the directory meanwhile, but not
    // for a symbolic link that leads nowhere.
    if (err != EEXIST || !ostrel::fs::exists(dir)) return std::unexpected(err);
  }
  return {};
}

}  // namespace

ServerWorkspace ServerWorkspace::from_config(const ServerConfig& config) {
  return {ostrel::fs::make_absolute(config.workspace_root),
          ostrel::fs::make_absolute(config.templates_root),
          ostrel::fs::make_absolute(config.artifacts_root)};
}

ostrel::Status ServerWorkspace::ensure_root() const {
  if (ostrel::fs::exists(workspace_root)) return {};
  std::error_code ec;
  fs::create_directories(workspace_root, ec);
  if (ec && !fs::is_directory(workspace_root)) {
    return ostrel::fail("failed to create workspace root: " + workspace_root.string(),
                        ostrel::os_error(ec));
  }
  return {};
}

fs::path ServerWorkspace::job_root(const ostrel::Uuid& id) const {
  return ostrel_shared::jobs_dir(workspace_root) / id.to_string();
}

ostrel_shared::CircuitWorkspace ServerWorkspace::job_workspace(const ostrel::Uuid& id) const {
  return ostrel_shared::CircuitWorkspace::with_templates(job_root(id), templates_root);
}

ostrel::Result<JobPaths> ServerWorkspace::prepare_job_paths(const ostrel::Uuid& id) const {
  const ostrel_shared::CircuitWorkspace job = job_workspace(id);
  JobPaths paths;
  paths.job_root = job.root;
  paths.proofs_dir = job.outputs / ostrel_shared::kProofsDirName;
  paths.input_path = job.input_file();
  paths.metadata_path = job.metadata_file();
  paths.witness_path = job.witness_file();
  paths.proof_path = paths.proofs_dir / ostrel_shared::kProofFile;
  paths.public_path = paths.proofs_dir / ostrel_shared::kPublicFile;
  for (const fs::path* dir : std::array<const fs::path*, 2>{&job.inputs, &paths.proofs_dir}) {
    if (auto made = create_dirs(*dir, paths.job_root); !made) {
      return ostrel::fail("failed to create directory: " + dir->string(),
                          ostrel::os_error(made.error()));
    }
  }
  return paths;
}

}  // namespace ostrel_server::workspace
