#pragma once
// Where the proving toolchain finds and puts things: the compiled-artifact
// tree shared by all jobs and the directories of one circuit run.

#include <filesystem>

#include "ostrel/core/error.hpp"

namespace ostrel_shared {

// The compiled-circuit artifact tree. Paths are absolute unless the current
// directory could not be read when it was built. A plain value.
struct ArtifactsLayout {
  std::filesystem::path root;
  std::filesystem::path setup_dir;      // root/setup
  std::filesystem::path proving_dir;    // root/proving
  std::filesystem::path verifying_dir;  // root/verifying
  std::filesystem::path circuits_dir;   // root/circuits

  // The layout below `artifacts_root` (made absolute against the current
  // directory). Touches nothing on disk.
  [[nodiscard]] static ArtifactsLayout create(const std::filesystem::path& artifacts_root);
  // Creates root, setup, proving, verifying and circuits in this order where
  // nothing exists yet. Error: "failed to create directory: {path}".
  [[nodiscard]] ostrel::Status ensure() const;
  // circuits/main, where the compiled main circuit lives (computed, not created).
  [[nodiscard]] std::filesystem::path circuit_main_dir() const { return circuits_dir / "main"; }
};

// The directories of one circuit run.
struct CircuitWorkspace {
  std::filesystem::path root;
  std::filesystem::path templates;  // circuit sources; never created or checked
  std::filesystem::path inputs;     // root/inputs
  std::filesystem::path outputs;    // root/outputs

  // Both paths are made absolute against the current directory. Touches nothing on disk.
  [[nodiscard]] static CircuitWorkspace with_templates(const std::filesystem::path& root,
                                                       const std::filesystem::path& templates);
  // Creates root, inputs and outputs in this order where nothing exists yet
  // (inside the span "ensure"). Error: "failed to create directory: {path}".
  [[nodiscard]] ostrel::Status ensure() const;
};

}  // namespace ostrel_shared
