#pragma once
// The stages of the proving toolchain, each run on files in well-known places:
// compile the circuit (`circom`), compute a witness (`node` with the compiled
// WebAssembly generator, or the circuit's native generator), prove
// (`rapidsnark`) and verify (`rapidsnark-verify`, or in process).
//
// Every step checks its input files first and reports a missing one by name.
// How a step runs is given by its StepOptions. A step stops at its first
// failure; whatever it did before stays done.
//
// The steps are coroutines on the caller's executor and never block a thread
// on a child process. Arguments are taken by value, so the awaitables own
// everything they use. Cancelling the awaiting coroutine kills the running
// program's process group and reaps it (see command.hpp); the step then
// completes with an error. Steps working on different output directories may
// run concurrently.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ostrel/circuit_runner/witness_generator.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/core/log.hpp"
#include "ostrel/login/workspace.hpp"

namespace ostrel::runner {

// How a step runs.
struct StepOptions {
  // False for the dry run: the step still performs its checks and program
  // lookups and logs the command it would run, but starts nothing and creates
  // or deletes nothing.
  bool execute = true;
  // The span the step's events are logged in.
  ostrel::core::log::Span span;
};

// Which verifier checks a proof.
enum class VerifyBackend {
  kExternal,   // the `rapidsnark-verify` program; its exit status is the verdict
  kInProcess,  // this project's Groth16 verifier over its own BN254 pairing code
};

// The short name of the in-process backend, used in its log events and in
// its failure message.
inline constexpr std::string_view kInProcessBackendName = "bn254";

// The command this project ships for running the stages by hand; named in hints.
inline constexpr std::string_view kRunnerProveCommand = "ostrel-circuit-runner prove";

// Compiles templates/main.circom with `circom --r1cs --wasm --sym -o {output}`,
// run in the parent of the templates directory. `output_dir` defaults to
// outputs/main of the workspace. Returns the output directory used.
// With `options.execute` `circom` must be on PATH and the output directory is
// created ("failed to create output directory: {dir}"); with a dry run
// neither happens and "dry run - output directory was not created" is logged.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<std::filesystem::path>> compile_main(
    ostrel::login::CircuitWorkspace workspace, std::optional<std::filesystem::path> output_dir,
    StepOptions options);

// Runs `node main_js/generate_witness.js main_js/main.wasm {input} {witness}`
// in the workspace root, main_js being circuits/main/main_js of `layout`.
// Requires `node` on PATH and the input file, the circuit main directory,
// main_js, main.wasm and generate_witness.js, checked in this order
// ("missing required file: {path}"). With `options.execute` it first creates
// the workspace and the witness file's parent directory. Returns `witness`.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<std::filesystem::path>> generate_witness(
    ostrel::login::CircuitWorkspace workspace, ostrel::login::ArtifactsLayout layout,
    std::filesystem::path input, std::filesystem::path witness, StepOptions options);

// The native generator of the compiled circuit: circuits/main/main_cpp/main
// of `layout`, with its constants beside it in main.dat.
[[nodiscard]] std::filesystem::path native_witness_program(
    const ostrel::login::ArtifactsLayout& layout);

// Whether the native generator can be used: `missing` when the program or its
// main.dat is absent, `stale` when the program is older than the compiled
// circuit's main.r1cs (the circuit was compiled again after the program was
// built), `ready` otherwise. Reads file metadata only; safe from any thread.
enum class NativeWitnessState { kMissing, kStale, kReady };
[[nodiscard]] NativeWitnessState native_witness_state(const ostrel::login::ArtifactsLayout& layout);

// The files native_witness_state looks at, their paths put together once, for
// callers that ask again and again (the health answer).
class NativeWitnessFiles {
 public:
  explicit NativeWitnessFiles(const ostrel::login::ArtifactsLayout& layout);
  // native_witness_state of the layout, looked at now.
  [[nodiscard]] NativeWitnessState state() const;

 private:
  std::filesystem::path program_, data_, r1cs_;
};
// "missing", "stale" or "ready".
[[nodiscard]] std::string_view native_witness_state_name(NativeWitnessState state) noexcept;

// The generator that `generator` runs for `layout`: `wasm` or `native` as
// asked; for `automatic`, native when native_witness_state is ready, else wasm.
[[nodiscard]] WitnessGenerator resolve_witness_generator(
    WitnessGenerator generator, const ostrel::login::ArtifactsLayout& layout);
// The same for a native program already found in `state`.
[[nodiscard]] WitnessGenerator resolve_witness_generator(WitnessGenerator generator,
                                                         NativeWitnessState state) noexcept;

// The variable the native witness generator runs with (unless the service
// passes its own GLIBC_TUNABLES to children): glibc's malloc on transparent
// huge pages, where the generator spends half the processor time it does
// otherwise. Ignored where huge pages are off.
inline constexpr std::string_view kNativeWitnessMalloc = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";

// Runs `{native program} {input} {witness}` in the workspace root, with
// kNativeWitnessMalloc in its environment. Requires
// the input file, then the circuit main directory, main_cpp, the program and
// main.dat, checked in this order ("missing required file: {path}", with a
// hint naming build-witness for the last three), and a program that is not
// older than circuits/main/main.r1cs ("native witness generator {program} is
// older than the circuit {r1cs}; rebuild it with `ostrel-circuit-runner
// build-witness`"). With `options.execute` it first creates the workspace and
// the witness file's parent directory. Output capture, failure messages and
// cancellation are those of CommandSpec::run. Returns `witness`.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<std::filesystem::path>> generate_witness_native(
    ostrel::login::CircuitWorkspace workspace, ostrel::login::ArtifactsLayout layout,
    std::filesystem::path input, std::filesystem::path witness, StepOptions options);

// The witness step with a choice of generator: generate_witness for `wasm`,
// generate_witness_native for `native`, and for `automatic` the generator
// that resolve_witness_generator names. When `automatic` finds a stale native
// program it logs the WARN event "native witness generator is older than the
// circuit; using the WebAssembly generator" (program, r1cs) and runs wasm.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<std::filesystem::path>> compute_witness(
    WitnessGenerator generator, ostrel::login::CircuitWorkspace workspace,
    ostrel::login::ArtifactsLayout layout, std::filesystem::path input,
    std::filesystem::path witness, StepOptions options);

// The verification key as ArtifactsLayout::find_verification_key finds it,
// for the command line: `explicit_key` when given and present ("missing
// required file: {path}" otherwise, with no fallback); else
// verifying/verification_key.json of `layout` when present ("missing
// verification key verification_key.json; provide --verification-key or place
// it at {path}"). Touches nothing; safe to call from any thread.
[[nodiscard]] ostrel::Result<std::filesystem::path> resolve_verification_key(
    const ostrel::login::ArtifactsLayout& layout,
    const std::optional<std::filesystem::path>& explicit_key);

// The two files the prover writes.
struct ProofFiles {
  std::filesystem::path proof;          // {output}/proof.json
  std::filesystem::path public_inputs;  // {output}/public.json
};

// The two files the prover writes into `output_dir` (computed, not checked).
[[nodiscard]] ProofFiles proof_files_in(const std::filesystem::path& output_dir);

// Runs `rapidsnark {key} {witness} {output}/proof.json {output}/public.json`
// in the workspace root. The key is `zkey` (which must exist) or
// proving/main_0001.zkey of `layout` ("missing proving key main_0001.zkey;
// supply --zkey or place it at {path}"); the witness must exist. With
// `options.execute` it creates the workspace and the output directory and
// deletes an existing proof.json and public.json before the prover starts
// ("failed to remove stale proof: {path}", "failed to remove stale public
// inputs: {path}"). The prover's exit status alone decides success.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<ProofFiles>> prove(
    ostrel::login::CircuitWorkspace workspace, ostrel::login::ArtifactsLayout layout,
    std::optional<std::filesystem::path> zkey, std::filesystem::path witness,
    std::filesystem::path output_dir, StepOptions options);

// Checks `proof` against `public_inputs`. Both must exist, the public inputs
// first ("missing required file: {path}; run `ostrel-circuit-runner prove`
// first or supply `--public`", or `--proof`). The key is
// resolve_verification_key(`layout`, `verification_key`).
// External backend: `rapidsnark-verify {key} {public} {proof}` run in "."
// (looked up and logged in both modes); a rejected proof is its
// "command failed: " error. In-process backend: with a dry run only
// logs "would verify proof using bn254"; otherwise loads and checks the files
// in this process and fails with "bn254 verification failed" on an invalid
// proof.
[[nodiscard]] boost::asio::awaitable<ostrel::Status> verify(
    ostrel::login::ArtifactsLayout layout, std::optional<std::filesystem::path> verification_key,
    std::filesystem::path public_inputs, std::filesystem::path proof, VerifyBackend backend,
    StepOptions options);

}  // namespace ostrel::runner
