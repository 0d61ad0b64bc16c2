/*
 * Drives the circuit stages (compile, compute a witness, prove, verify) as coroutines that check
 * their inputs, build a command line and await an external program; verification can also be done
 * in process. The public functions near the end move their arguments into a matching _impl
 * coroutine and hand that to detail::guarded. StepOptions decides whether a stage acts: with
 * execute false, the directory creation and stale-file removal written here are skipped, while
 * most input checks still run. The first failed check ends a stage and its error becomes the
 * result. For witnesses, the state of the native program on disk decides which generator an
 * automatic choice takes.
 */
#include "ostrel/circuit_runner/steps.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <system_error>

#include "coro.hpp"
#include "in_process_verifier.hpp"
#include "ostrel/circuit_runner/command.hpp"
#include "ostrel/core/fs.hpp"

namespace ostrel::runner {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using ostrel::failed_precondition;
using ostrel::internal;
using ostrel::Result;
using ostrel::Status;
using ostrel::login::ArtifactsLayout;
using ostrel::login::CircuitWorkspace;

namespace {

// Tests existence alone, whatever kind of thing is at the path. generate_witness_impl relies on
// this to check directories as well as files.
Status require_file(const stdfs::path& path) {
  if (!ostrel::core::exists(path))
    return failed_precondition("missing required file: " + path.string());
  return {};
}

// Deletes the file at `path` if something is there. A directory in its place
// is not deleted and fails.
Status remove_stale(const stdfs::path& path, const std::string& message) {
  // Nothing to delete counts as success, so the first run in a new output directory passes.
  if (!ostrel::core::exists(path)) return {};
  if (::unlink(path.c_str()) != 0)
    return failed_precondition(message + path.string(), ostrel::os_error(errno));
  return {};
}

// The directory containing `dir`, ignoring a trailing separator; `dir` itself
// when it has none (the file-system root).
stdfs::path parent_of(const stdfs::path& dir) {
  // A path with a trailing separator has an empty filename, and its parent_path() is the same path
  // without the separator. So `/a/templates/` first becomes `/a/templates`, and only the next step
  // gives `/a`.
  stdfs::path trimmed = dir;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  // For `/` there is no relative part, so parent stays empty and the line below returns dir
  // unchanged.
  stdfs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : stdfs::path();
  return parent.empty() ? dir : parent;
}

// Returns the directory circom was told to write to. A dry run returns the same path although the
// directory may not exist.
asio::awaitable<Result<stdfs::path>> compile_main_impl(CircuitWorkspace workspace,
                                                       std::optional<stdfs::path> output_dir,
                                                       StepOptions options) {
  const stdfs::path output =
      output_dir ? *output_dir : workspace.outputs / ostrel::login::kMainCircuitDirName;
  // circom has to be on the PATH only for a real run, so a dry run can show the command on a
  // machine without it. The other stages that start a named tool look for it in both modes.
  if (options.execute) {
    OSTREL_CO_RETURN_IF_ERROR(co_await ensure_binary("circom", options.span));
    OSTREL_CO_RETURN_IF_ERROR(
        ostrel::core::create_dir_all(output, "failed to create output directory: "));
  } else {
    ostrel::core::log::info(options.span, kLogTarget, "dry run - output directory was not created",
                            {{"compile_dry_run", output.string()}});
  }
  // circom starts in the parent of the templates directory, while the source and output paths are
  // passed exactly as given. A relative path would therefore be resolved from that parent and not
  // from the runner's own directory.
  CommandSpec command(stdfs::path("circom"), parent_of(workspace.templates));
  command.args.push_back((workspace.templates / ostrel::login::kMainCircomFile).native());
  // The output directory must directly follow -o. With the source first and three format flags, it
  // ends up as the sixth argument.
  for (const char* flag : {"--r1cs", "--wasm", "--sym", "-o"}) command.args.emplace_back(flag);
  command.args.push_back(output.native());
  OSTREL_CO_RETURN_IF_ERROR(co_await command.run(options.execute, options.span));
  co_return output;
}

// Creates the directory that is to hold `file` unless it exists.
Status create_parent(const stdfs::path& file) {
  // A bare file name such as `witness.wtns` has an empty parent, meaning the current directory, so
  // there is nothing to create.
  const stdfs::path parent = file.parent_path();
  if (parent.empty() || ostrel::core::exists(parent)) return {};
  return ostrel::core::create_dir_all(parent);
}

// Computes the witness with the WebAssembly build under node. Every check comes before the command
// is built, and the path returned is simply the `witness` argument; nothing here looks whether
// node really wrote the file.
asio::awaitable<Result<stdfs::path>> generate_witness_impl(CircuitWorkspace workspace,
                                                           ArtifactsLayout layout,
                                                           stdfs::path input, stdfs::path witness,
                                                           StepOptions options) {
  OSTREL_CO_RETURN_IF_ERROR(co_await ensure_binary("node", options.span));
  OSTREL_CO_RETURN_IF_ERROR(require_file(input));
  if (options.execute) OSTREL_CO_RETURN_IF_ERROR(workspace.ensure());
  const stdfs::path main_dir = layout.circuit_main_dir();
  const stdfs::path main_js = layout.wasm_dir();
  const stdfs::path wasm = layout.wasm_file();
  const stdfs::path script = layout.witness_script();
  // Checked from the outer directory inwards, and the first missing path is the one reported. If
  // the circuit was never compiled, the message names main_dir and not a file deep inside it. The
  // loop goes over pointers because a braced list of paths would copy them.
  for (const stdfs::path* path : {&main_dir, &main_js, &wasm, &script}) {
    OSTREL_CO_RETURN_IF_ERROR(require_file(*path));
  }
  if (options.execute) OSTREL_CO_RETURN_IF_ERROR(create_parent(witness));
  // node takes the script as its first argument; the rest go to the script in a fixed order:
  // WebAssembly file, input, then the witness to write.
  const CommandSpec command = CommandSpec(stdfs::path("node"), workspace.root)
                                  .arg_path(script)
                                  .arg_path(wasm)
                                  .arg_path(input)
                                  .arg_path(witness);
  OSTREL_CO_RETURN_IF_ERROR(co_await command.run(options.execute, options.span));
  co_return witness;
}

// Writes a proof and its public inputs into output_dir under fixed names. The key and the witness
// are checked before anything in output_dir is touched, so a failed check leaves an earlier proof
// as it was.
asio::awaitable<Result<ProofFiles>> prove_impl(CircuitWorkspace workspace, ArtifactsLayout layout,
                                               std::optional<stdfs::path> zkey, stdfs::path witness,
                                               stdfs::path output_dir, StepOptions options) {
  OSTREL_CO_RETURN_IF_ERROR(co_await ensure_binary("rapidsnark", options.span));
  if (options.execute) OSTREL_CO_RETURN_IF_ERROR(workspace.ensure());
  stdfs::path key;
  // A key named by the caller is the only one considered: if it is missing the stage fails, even
  // when a key lies in the default place.
  if (zkey) {
    OSTREL_CO_RETURN_IF_ERROR(require_file(*zkey));
    key = *zkey;
  } else {
    key = layout.proving_key();
    if (!ostrel::core::exists(key)) {
      // The message gives both ways out: pass a key, or put one at the path where the layout
      // expects it.
      co_return failed_precondition("missing proving key " +
                                    std::string(ostrel::login::kProvingKeyFile) +
                                    "; supply --zkey or place it at " + key.string());
    }
  }
  OSTREL_CO_RETURN_IF_ERROR(require_file(witness));
  if (options.execute) {
    OSTREL_CO_RETURN_IF_ERROR(
        ostrel::core::create_dir_all(output_dir, "failed to create output directory: "));
  }
  ProofFiles files = proof_files_in(output_dir);
  if (options.execute) {
    // Old results go before the prover starts. Otherwise a failed run could leave the previous
    // proof in place, to be taken for the new one, or a new file beside an old partner.
    OSTREL_CO_RETURN_IF_ERROR(remove_stale(files.proof, "failed to remove stale proof: "));
    OSTREL_CO_RETURN_IF_ERROR(
        remove_stale(files.public_inputs, "failed to remove stale public inputs: "));
  }
  // Inputs come first (key, witness), then the two files to write (proof, public inputs). Swapping
  // the last two would put each result under the other's name.
  const CommandSpec command = CommandSpec(stdfs::path("rapidsnark"), workspace.root)
                                  .arg_path(key)
                                  .arg_path(witness)
                                  .arg_path(files.proof)
                                  .arg_path(files.public_inputs);
  OSTREL_CO_RETURN_IF_ERROR(co_await command.run(options.execute, options.span));
  co_return files;
}

// Added to the message when a part of the native generator is missing, since that command is what
// creates those parts.
constexpr const char* kBuildWitnessHint = "; build it with `ostrel-circuit-runner build-witness`";

// Modification time of `path` following symbolic links; nullopt when it
// cannot be read.
std::optional<stdfs::file_time_type> modified_at(const stdfs::path& path) {
  std::error_code ec;
  // The overload with an error_code reports a failure through ec and does not throw, so a missing
  // file becomes nullopt.
  const auto time = stdfs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// True when `program` is older than the compiled circuit's main.r1cs. A
// missing r1cs gives nothing to compare with and counts as not stale.
bool older_than_circuit(const stdfs::path& program, const stdfs::path& r1cs) {
  const auto built = modified_at(program);
  const auto compiled = modified_at(r1cs);
  // The comparison is strict: a program and an r1cs with the same timestamp count as up to date. A
  // missing program also gives false, so callers must check that it exists before they trust the
  // answer.
  return built && compiled && *built < *compiled;
}

std::string stale_message(const stdfs::path& program, const stdfs::path& r1cs) {
  return "native witness generator " + program.string() + " is older than the circuit " +
         r1cs.string() + "; rebuild it with `ostrel-circuit-runner build-witness`";
}

// Computes the witness with the program that build-witness installs. No PATH lookup is needed,
// because the program is started from its place in the layout and the checks below cover its
// existence.
asio::awaitable<Result<stdfs::path>> generate_witness_native_impl(CircuitWorkspace workspace,
                                                                  ArtifactsLayout layout,
                                                                  stdfs::path input,
                                                                  stdfs::path witness,
                                                                  StepOptions options) {
  OSTREL_CO_RETURN_IF_ERROR(require_file(input));
  if (options.execute) OSTREL_CO_RETURN_IF_ERROR(workspace.ensure());
  const stdfs::path main_dir = layout.circuit_main_dir();
  const stdfs::path program = layout.native_program();
  const stdfs::path program_dir = program.parent_path();
  const stdfs::path data = layout.native_data();
  // Reported without the build-witness hint: if the whole circuit directory is missing, the
  // circuit has to be compiled before a generator can be built for it.
  OSTREL_CO_RETURN_IF_ERROR(require_file(main_dir));
  for (const stdfs::path* path : {&program_dir, &program, &data}) {
    if (!ostrel::core::exists(*path)) {
      co_return failed_precondition("missing required file: " + path->string() + kBuildWitnessHint);
    }
  }
  const stdfs::path r1cs = layout.r1cs_file();
  // An outdated program may belong to an earlier circuit, so it is refused here and not run. Only
  // the automatic choice in compute_witness_impl falls back to WebAssembly; an explicit request
  // for the native generator ends with this error.
  if (older_than_circuit(program, r1cs))
    co_return failed_precondition(stale_message(program, r1cs));
  if (options.execute) OSTREL_CO_RETURN_IF_ERROR(create_parent(witness));
  // The program finds its constants through its own path (argv[0] + ".dat"),
  // so it is started by its full path.
  CommandSpec command = CommandSpec(program, workspace.root).arg_path(input).arg_path(witness);
  command.env.push_back(std::string(kNativeWitnessMalloc));
  OSTREL_CO_RETURN_IF_ERROR(co_await command.run(options.execute, options.span));
  co_return witness;
}

asio::awaitable<Result<stdfs::path>> compute_witness_impl(WitnessGenerator generator,
                                                          CircuitWorkspace workspace,
                                                          ArtifactsLayout layout, stdfs::path input,
                                                          stdfs::path witness,
                                                          StepOptions options) {
  // An explicit choice skips this block and goes straight to its generator, which then reports any
  // missing or outdated file itself.
  if (generator == WitnessGenerator::kAutomatic) {
    // Only a stale program earns a warning. A program that was never built is an ordinary case,
    // and the fallback to WebAssembly is then silent.
    if (native_witness_state(layout) == NativeWitnessState::kStale) {
      ostrel::core::log::warn(
          options.span, kLogTarget,
          "native witness generator is older than the circuit; using the WebAssembly generator",
          {{"program", layout.native_program().string()}, {"r1cs", layout.r1cs_file().string()}});
    }
    // From here on generator is kNative or kWasm, so the single test below covers every case.
    generator = resolve_witness_generator(generator, layout);
  }
  if (generator == WitnessGenerator::kNative) {
    // Calls the _impl coroutine and not the public function, because compute_witness has already
    // put detail::guarded around the whole chain.
    co_return co_await generate_witness_native_impl(std::move(workspace), std::move(layout),
                                                    std::move(input), std::move(witness),
                                                    std::move(options));
  }
  co_return co_await generate_witness_impl(std::move(workspace), std::move(layout),
                                           std::move(input), std::move(witness),
                                           std::move(options));
}

// `option` is given without its dashes, which are added here: "public" yields the advice to supply
// `--public`.
Status require_verify_input(const stdfs::path& path, const char* option) {
  if (ostrel::core::exists(path)) return {};
  return failed_precondition("missing required file: " + path.string() + "; run `" +
                             std::string(kRunnerProveCommand) + "` first or supply `--" + option +
                             "`");
}

// Both backends need the public inputs and the proof, so these are checked first, in a dry run
// too. After that the in-process branch returns in every case, and the code below it serves only
// the external program.
asio::awaitable<Status> verify_impl(ArtifactsLayout layout,
                                    std::optional<stdfs::path> verification_key,
                                    stdfs::path public_inputs, stdfs::path proof,
                                    VerifyBackend backend, StepOptions options) {
  OSTREL_CO_RETURN_IF_ERROR(require_verify_input(public_inputs, "public"));
  OSTREL_CO_RETURN_IF_ERROR(require_verify_input(proof, "proof"));

  if (backend == VerifyBackend::kInProcess) {
    const std::string name(kInProcessBackendName);
    // This returns before the verification key is looked up, so an in-process dry run succeeds
    // without a key. A dry run of the external backend does resolve the key and fails if there is
    // none.
    if (!options.execute) {
      ostrel::core::log::info(options.span, kLogTarget, "would verify proof using " + name,
                              {{"backend", name}, {"dry_run", "true"}});
      co_return Status{};
    }
    OSTREL_CO_ASSIGN_OR_RETURN(const stdfs::path key,
                               resolve_verification_key(layout, verification_key));
    // Two outcomes are kept apart. An error means the check could not be carried out and is passed
    // on unchanged; a false value means the proof was checked and rejected, which the next line
    // turns into an error.
    OSTREL_CO_ASSIGN_OR_RETURN(const bool valid,
                               detail::check_proof_in_process(key, public_inputs, proof));
    if (!valid) co_return internal(name + " verification failed");
    ostrel::core::log::info(options.span, kLogTarget, "", {{"backend", name}, {"result", "valid"}});
    co_return Status{};
  }

  OSTREL_CO_RETURN_IF_ERROR(co_await ensure_binary("rapidsnark-verify", options.span));
  OSTREL_CO_ASSIGN_OR_RETURN(const stdfs::path key,
                             resolve_verification_key(layout, verification_key));
  // No working directory is set, unlike for the other commands, so the verifier starts in the
  // runner's own. Its verdict reaches the caller as the status of run().
  const CommandSpec command = CommandSpec(stdfs::path("rapidsnark-verify"))
                                  .arg_path(key)
                                  .arg_path(public_inputs)
                                  .arg_path(proof);
  co_return co_await command.run(options.execute, options.span);
}

}  // namespace

std::string_view witness_generator_name(WitnessGenerator generator) noexcept {
  // There is no default label, so compilers that check enum switches can point out a new
  // enumerator. The return after the switch is reached only by a value outside the enumeration.
  switch (generator) {
    case WitnessGenerator::kAutomatic:
      return "auto";
    case WitnessGenerator::kWasm:
      return "wasm";
    case WitnessGenerator::kNative:
      return "native";
  }
  return "";
}

std::optional<WitnessGenerator> parse_witness_generator(std::string_view name) noexcept {
  // Compares against witness_generator_name, so the accepted spellings cannot drift from the
  // printed ones. The match is exact: "wasm" is found, "WASM" gives nullopt. A new enumerator must
  // be added to this list as well.
  for (const auto generator :
       {WitnessGenerator::kAutomatic, WitnessGenerator::kWasm, WitnessGenerator::kNative}) {
    if (name == witness_generator_name(generator)) return generator;
  }
  return std::nullopt;
}

stdfs::path native_witness_program(const ArtifactsLayout& layout) {
  return layout.native_program();
}

NativeWitnessState native_witness_state(const ArtifactsLayout& layout) {
  return NativeWitnessFiles(layout).state();
}

// The paths are taken from the layout once, while state() looks at the disk on each call, so the
// answer can change after a build or a compile.
NativeWitnessFiles::NativeWitnessFiles(const ArtifactsLayout& layout)
    : program_(layout.native_program()), data_(layout.native_data()), r1cs_(layout.r1cs_file()) {}

NativeWitnessState NativeWitnessFiles::state() const {
  // The program is useless without its constants, so either file missing means kMissing. This has
  // to precede the age test, which calls a missing program not stale.
  if (!ostrel::core::exists(program_) || !ostrel::core::exists(data_)) {
    return NativeWitnessState::kMissing;
  }
  if (older_than_circuit(program_, r1cs_)) return NativeWitnessState::kStale;
  return NativeWitnessState::kReady;
}

std::string_view native_witness_state_name(NativeWitnessState state) noexcept {
  switch (state) {
    case NativeWitnessState::kMissing:
      return "missing";
    case NativeWitnessState::kStale:
      return "stale";
    case NativeWitnessState::kReady:
      return "ready";
  }
  return "";
}

WitnessGenerator resolve_witness_generator(WitnessGenerator generator,
                                           NativeWitnessState state) noexcept {
  // Only kReady selects the native program; kMissing and kStale both lead to kWasm. This overload
  // reads no files, so its result depends on its two arguments alone.
  if (generator != WitnessGenerator::kAutomatic) return generator;
  return state == NativeWitnessState::kReady ? WitnessGenerator::kNative : WitnessGenerator::kWasm;
}

WitnessGenerator resolve_witness_generator(WitnessGenerator generator,
                                           const ArtifactsLayout& layout) {
  // Returning early spares the file checks when the caller has already chosen a generator.
  if (generator != WitnessGenerator::kAutomatic) return generator;
  return resolve_witness_generator(generator, native_witness_state(layout));
}

// The one place here that builds the two result paths, so prove_impl deletes, writes and returns
// the same files.
ProofFiles proof_files_in(const stdfs::path& output_dir) {
  return {output_dir / ostrel::login::kProofFile, output_dir / ostrel::login::kPublicFile};
}

Result<stdfs::path> resolve_verification_key(const ArtifactsLayout& layout,
                                             const std::optional<stdfs::path>& explicit_key) {
  if (auto found = layout.find_verification_key(explicit_key)) return *std::move(found);
  // The message follows what the caller supplied: a key named explicitly is reported by its path,
  // otherwise the default place is suggested.
  if (explicit_key) return failed_precondition("missing required file: " + explicit_key->string());
  return failed_precondition(
      "missing verification key " + std::string(ostrel::login::kVerificationKeyFile) +
      "; provide --verification-key or place it at " + layout.verification_key().string());
}

// A plain function, not a coroutine: it builds the inner coroutine and returns the guarded
// awaitable. The arguments are taken by value and moved into the coroutine's frame, so the
// caller's objects need not outlive the call.
asio::awaitable<Result<stdfs::path>> compile_main(CircuitWorkspace workspace,
                                                  std::optional<stdfs::path> output_dir,
                                                  StepOptions options) {
  return detail::guarded(
      compile_main_impl(std::move(workspace), std::move(output_dir), std::move(options)));
}

asio::awaitable<Result<stdfs::path>> generate_witness(CircuitWorkspace workspace,
                                                      ArtifactsLayout layout, stdfs::path input,
                                                      stdfs::path witness, StepOptions options) {
  return detail::guarded(generate_witness_impl(std::move(workspace), std::move(layout),
                                               std::move(input), std::move(witness),
                                               std::move(options)));
}

asio::awaitable<Result<stdfs::path>> generate_witness_native(CircuitWorkspace workspace,
                                                             ArtifactsLayout layout,
                                                             stdfs::path input, stdfs::path witness,
                                                             StepOptions options) {
  return detail::guarded(generate_witness_native_impl(std::move(workspace), std::move(layout),
                                                      std::move(input), std::move(witness),
                                                      std::move(options)));
}

asio::awaitable<Result<stdfs::path>> compute_witness(WitnessGenerator generator,
                                                     CircuitWorkspace workspace,
                                                     ArtifactsLayout layout, stdfs::path input,
                                                     stdfs::path witness, StepOptions options) {
  return detail::guarded(compute_witness_impl(generator, std::move(workspace), std::move(layout),
                                              std::move(input), std::move(witness),
                                              std::move(options)));
}

asio::awaitable<Result<ProofFiles>> prove(CircuitWorkspace workspace, ArtifactsLayout layout,
                                          std::optional<stdfs::path> zkey, stdfs::path witness,
                                          stdfs::path output_dir, StepOptions options) {
  return detail::guarded(prove_impl(std::move(workspace), std::move(layout), std::move(zkey),
                                    std::move(witness), std::move(output_dir), std::move(options)));
}

asio::awaitable<Status> verify(ArtifactsLayout layout, std::optional<stdfs::path> verification_key,
                               stdfs::path public_inputs, stdfs::path proof, VerifyBackend backend,
                               StepOptions options) {
  return detail::guarded(verify_impl(std::move(layout), std::move(verification_key),
                                     std::move(public_inputs), std::move(proof), backend,
                                     std::move(options)));
}

}  // namespace ostrel::runner
