/*
 * Works out the directories of the artifact tree and of a circuit run, and creates them on
 * request. The two factories join fixed names onto an absolute root, and ensure() later makes
 * those directories on disk.
 */
#include "ostrel/shared/workspace.hpp"

#include "ostrel/core/fs.hpp"
#include "ostrel/core/log.hpp"

namespace ostrel_shared {

ArtifactsLayout ArtifactsLayout::create(const std::filesystem::path& artifacts_root) {
  ArtifactsLayout layout;
  layout.root = ostrel::fs::make_absolute(artifacts_root);
  layout.setup_dir = layout.root / "setup";
  layout.proving_dir = layout.root / "proving";
  layout.verifying_dir = layout.root / "verifying";
  layout.circuits_dir = layout.root / "circuits";
  return layout;
}

ostrel::Status ArtifactsLayout::ensure() const {
  // The root comes first because the others lie below it. The first failure ends the loop, and
  // directories made before it stay.
  for (const auto* dir : {&root, &setup_dir, &proving_dir, &verifying_dir, &circuits_dir}) {
    if (auto made = ostrel::fs::ensure_dir(*dir); !made) return made;
  }
  return {};
}

CircuitWorkspace CircuitWorkspace::with_templates(const std::filesystem::path& root,
                                                  const std::filesystem::path& templates) {
  CircuitWorkspace ws;
  ws.root = ostrel::fs::make_absolute(root);
  ws.templates = ostrel::fs::make_absolute(templates);
  ws.inputs = ws.root / "inputs";
  ws.outputs = ws.root / "outputs";
  return ws;
}

ostrel::Status CircuitWorkspace::ensure() const {
  // Held in a named local so that the span lasts until the return.
  const ostrel::log::Span span = ostrel::log::Span{}.child("ensure");
  for (const auto* dir : {&root, &inputs, &outputs}) {
    if (auto made = ostrel::fs::ensure_dir(*dir); !made) return made;
  }
  return {};
}

}  // namespace ostrel_shared
