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

namespace ostrel_circuit_runner::commands {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using ostrel::fail;
using ostrel::Result;
using ostrel::Status;
using ostrel_shared::ArtifactsLayout;
using ostrel_shared::CircuitWorkspace;

namespace {

constexpr const char* kMainCircom = "main.circom";
constexpr const char* kProvingKey = "main_0001.zkey";
constexpr const char* kVerificationKey = "verification_key.json";

Status require_file(const stdfs::path& path) {
  if (!ostrel::fs::exists(path)) return fail("missing required file: " + path.string());
  return {};
}

// Deletes the file at `path` if something is there. A directory in its place
// is not deleted and fails.
Status remove_stale(const stdfs::path& path, const std::string& message) {
  if (!ostrel::fs::exists(path)) return {};
  if (::unlink(path.c_str()) != 0) return fail(message + path.string(), ostrel::os_error(errno));
  return {};
}

// The directory containing `dir`, ignoring a trailing separator; `dir` itself
// when it has none (the file-system root).
stdfs::path parent_of(const stdfs::path& dir) {
  stdfs::path trimmed = dir;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  stdfs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : stdfs::path();
  return parent.empty() ? dir : parent;
}

asio::awaitable<Result<stdfs::path>> compile_main_impl(CircuitWorkspace workspace,
                                                       std::optional<stdfs::path> output_dir,
                                                       bool execute, ostrel::log::Span span) {
  const stdfs::path output = output_dir ? *output_dir : workspace.outputs / "main";
  if (execute) {
    if (auto found = co_await ensure_binary("circom", span); !found) co_return fail(found.error());
    OSTREL_CO_RETURN_IF_ERROR(
        ostrel::fs::create_dir_all(output, "failed to create output directory: "));
  } else {
    ostrel::log::info(span, kLogTarget, "dry run - output directory was not created",
                      {{"compile_dry_run", output.string()}});
  }
  CommandSpec command(stdfs::path("circom"), parent_of(workspace.templates));
  command.args.push_back((workspace.templates / kMainCircom).native());
  for (const char* flag : {"--r1cs", "--wasm", "--sym", "-o"}) command.args.emplace_back(flag);
  command.args.push_back(output.native());
  if (auto ran = co_await command.run(execute, span); !ran) co_return fail(ran.error());
  co_return output;
}

asio::awaitable<Result<stdfs::path>> generate_witness_impl(CircuitWorkspace workspace,
                                                           ArtifactsLayout layout,
                                                           stdfs::path input, stdfs::path witness,
                                                           bool execute, ostrel::log::Span span) {
  if (auto found = co_await ensure_binary("node", span); !found) co_return fail(found.error());
  if (auto present = require_file(input); !present) co_return fail(present.error());
  if (execute) {
    if (auto made = workspace.ensure(); !made) co_return fail(made.error());
  }
  const stdfs::path main_dir = layout.circuit_main_dir();
  const stdfs::path main_js = main_dir / "main_js";
  const stdfs::path wasm = main_js / "main.wasm";
  const stdfs::path script = main_js / "generate_witness.js";
  for (const stdfs::path* path : {&main_dir, &main_js, &wasm, &script}) {
    if (auto present = require_file(*path); !present) co_return fail(present.error());
  }
  if (execute) {
    const stdfs::path parent = witness.parent_path();
    if (!parent.empty() && !ostrel::fs::exists(parent)) {
      OSTREL_CO_RETURN_IF_ERROR(ostrel::fs::create_dir_all(parent));
    }
  }
  const CommandSpec command = CommandSpec(stdfs::path("node"), workspace.root)
                                  .arg_path(script)
                                  .arg_path(wasm)
                                  .arg_path(input)
                                  .arg_path(witness);
  if (auto ran = co_await command.run(execute, span); !ran) co_return fail(ran.error());
  co_return witness;
}

asio::awaitable<Result<ProofFiles>> prove_impl(CircuitWorkspace workspace, ArtifactsLayout layout,
                                               std::optional<stdfs::path> zkey, stdfs::path witness,
                                               stdfs::path output_dir, bool execute,
                                               ostrel::log::Span span) {
  if (auto found = co_await ensure_binary("rapidsnark", span); !found) {
    co_return fail(found.error());
  }
  if (execute) {
    if (auto made = workspace.ensure(); !made) co_return fail(made.error());
  }
  stdfs::path key;
  if (zkey) {
    if (auto present = require_file(*zkey); !present) co_return fail(present.error());
    key = *zkey;
  } else {
    key = layout.proving_dir / kProvingKey;
    if (!ostrel::fs::exists(key)) {
      co_return fail("missing proving key main_0001.zkey; supply --zkey or place it at " +
                     key.string());
    }
  }
  if (auto present = require_file(witness); !present) co_return fail(present.error());
  if (execute) {
    OSTREL_CO_RETURN_IF_ERROR(
        ostrel::fs::create_dir_all(output_dir, "failed to create output directory: "));
  }
  ProofFiles files{output_dir / "proof.json", output_dir / "public.json"};
  if (execute) {
    if (auto removed = remove_stale(files.proof, "failed to remove stale proof: "); !removed) {
      co_return fail(removed.error());
    }
    if (auto removed = remove_stale(files.public_inputs, "failed to remove stale public inputs: ");
        !removed) {
      co_return fail(removed.error());
    }
  }
  const CommandSpec command = CommandSpec(stdfs::path("rapidsnark"), workspace.root)
                                  .arg_path(key)
                                  .arg_path(witness)
                                  .arg_path(files.proof)
                                  .arg_path(files.public_inputs);
  if (auto ran = co_await command.run(execute, span); !ran) co_return fail(ran.error());
  co_return files;
}

constexpr const char* kBuildWitnessHint = "; build it with `ostrel-circuit-runner build-witness`";

// Modification time of `path` following symbolic links; nullopt when it
// cannot be read.
std::optional<stdfs::file_time_type> modified_at(const stdfs::path& path) {
  std::error_code ec;
  const auto time = stdfs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// True when `program` is older than the compiled circuit's main.r1cs. A
// missing r1cs gives nothing to compare with and counts as not stale.
bool older_than_circuit(const stdfs::path& program, const stdfs::path& r1cs) {
  const auto built = modified_at(program);
  const auto compiled = modified_at(r1cs);
  return built && compiled && *built < *compiled;
}

std::string stale_message(const stdfs::path& program, const stdfs::path& r1cs) {
  return "native witness generator " + program.string() + " is older than the circuit " +
         r1cs.string() + "; rebuild it with `ostrel-circuit-runner build-witness`";
}

asio::awaitable<Result<stdfs::path>> generate_witness_native_impl(CircuitWorkspace workspace,
                                                                  ArtifactsLayout layout,
                                                                  stdfs::path input,
                                                                  stdfs::path witness, bool execute,
                                                                  ostrel::log::Span span) {
  if (auto present = require_file(input); !present) co_return fail(present.error());
  if (execute) {
    if (auto made = workspace.ensure(); !made) co_return fail(made.error());
  }
  const stdfs::path main_dir = layout.circuit_main_dir();
  const stdfs::path program = native_witness_program(layout);
  const stdfs::path program_dir = program.parent_path();
  const stdfs::path data = program_dir / "main.dat";
  if (auto present = require_file(main_dir); !present) co_return fail(present.error());
  for (const stdfs::path* path : {&program_dir, &program, &data}) {
    if (!ostrel::fs::exists(*path)) {
      co_return fail("missing required file: " + path->string() + kBuildWitnessHint);
    }
  }
  const stdfs::path r1cs = main_dir / "main.r1cs";
  if (older_than_circuit(program, r1cs)) co_return fail(stale_message(program, r1cs));
  if (execute) {
    const stdfs::path parent = witness.parent_path();
    if (!parent.empty() && !ostrel::fs::exists(parent)) {
      OSTREL_CO_RETURN_IF_ERROR(ostrel::fs::create_dir_all(parent));
    }
  }
  // The program finds its constants through its own path (argv[0] + ".dat"),
  // so it is started by its full path.
  const CommandSpec command =
      CommandSpec(program, workspace.root).arg_path(input).arg_path(witness);
  if (auto ran = co_await command.run(execute, span); !ran) co_return fail(ran.error());
  co_return witness;
}

asio::awaitable<Result<stdfs::path>> compute_witness_impl(WitnessGenerator generator,
                                                          CircuitWorkspace workspace,
                                                          ArtifactsLayout layout, stdfs::path input,
                                                          stdfs::path witness, bool execute,
                                                          ostrel::log::Span span) {
  if (generator == WitnessGenerator::automatic) {
    if (native_witness_state(layout) == NativeWitnessState::stale) {
      ostrel::log::warn(
          span, kLogTarget,
          "native witness generator is older than the circuit; using the WebAssembly generator",
          {{"program", native_witness_program(layout).string()},
           {"r1cs", (layout.circuit_main_dir() / "main.r1cs").string()}});
    }
    generator = resolve_witness_generator(generator, layout);
  }
  if (generator == WitnessGenerator::native) {
    co_return co_await generate_witness_native_impl(std::move(workspace), std::move(layout),
                                                    std::move(input), std::move(witness), execute,
                                                    std::move(span));
  }
  co_return co_await generate_witness_impl(std::move(workspace), std::move(layout),
                                           std::move(input), std::move(witness), execute,
                                           std::move(span));
}

Status require_verify_input(const stdfs::path& path, const char* option) {
  if (ostrel::fs::exists(path)) return {};
  return fail("missing required file: " + path.string() + "; run `" +
              std::string(kRunnerProveCommand) + "` first or supply `--" + option + "`");
}

asio::awaitable<Status> verify_impl(ArtifactsLayout layout,
                                    std::optional<stdfs::path> verification_key,
                                    stdfs::path public_inputs, stdfs::path proof,
                                    VerifyBackend backend, bool execute, ostrel::log::Span span) {
  if (auto present = require_verify_input(public_inputs, "public"); !present) {
    co_return fail(present.error());
  }
  if (auto present = require_verify_input(proof, "proof"); !present)
    co_return fail(present.error());

  if (backend == VerifyBackend::in_process) {
    const std::string name(kInProcessBackendName);
    if (!execute) {
      ostrel::log::info(span, kLogTarget, "would verify proof using " + name,
                        {{"backend", name}, {"dry_run", "true"}});
      co_return Status{};
    }
    auto key = resolve_verification_key(layout.verifying_dir, verification_key);
    if (!key) co_return fail(key.error());
    auto valid = detail::check_proof_in_process(*key, public_inputs, proof);
    if (!valid) co_return fail(valid.error());
    if (!*valid) co_return fail(name + " verification failed");
    ostrel::log::info(span, kLogTarget, "", {{"backend", name}, {"result", "valid"}});
    co_return Status{};
  }

  if (auto found = co_await ensure_binary("rapidsnark-verify", span); !found) {
    co_return fail(found.error());
  }
  auto key = resolve_verification_key(layout.verifying_dir, verification_key);
  if (!key) co_return fail(key.error());
  const CommandSpec command = CommandSpec(stdfs::path("rapidsnark-verify"))
                                  .arg_path(*key)
                                  .arg_path(public_inputs)
                                  .arg_path(proof);
  co_return co_await command.run(execute, span);
}

}  // namespace

std::string_view witness_generator_name(WitnessGenerator generator) noexcept {
  switch (generator) {
    case WitnessGenerator::automatic:
      return "auto";
    case WitnessGenerator::wasm:
      return "wasm";
    case WitnessGenerator::native:
      return "native";
  }
  return "";
}

std::optional<WitnessGenerator> parse_witness_generator(std::string_view name) noexcept {
  for (const auto generator :
       {WitnessGenerator::automatic, WitnessGenerator::wasm, WitnessGenerator::native}) {
    if (name == witness_generator_name(generator)) return generator;
  }
  return std::nullopt;
}

stdfs::path native_witness_program(const ArtifactsLayout& layout) {
  return layout.circuit_main_dir() / "main_cpp" / "main";
}

NativeWitnessState native_witness_state(const ArtifactsLayout& layout) {
  const stdfs::path program = native_witness_program(layout);
  if (!ostrel::fs::exists(program) || !ostrel::fs::exists(program.parent_path() / "main.dat")) {
    return NativeWitnessState::missing;
  }
  if (older_than_circuit(program, layout.circuit_main_dir() / "main.r1cs")) {
    return NativeWitnessState::stale;
  }
  return NativeWitnessState::ready;
}

std::string_view native_witness_state_name(NativeWitnessState state) noexcept {
  switch (state) {
    case NativeWitnessState::missing:
      return "missing";
    case NativeWitnessState::stale:
      return "stale";
    case NativeWitnessState::ready:
      return "ready";
  }
  return "";
}

WitnessGenerator resolve_witness_generator(WitnessGenerator generator,
                                           const ArtifactsLayout& layout) {
  if (generator != WitnessGenerator::automatic) return generator;
  return native_witness_state(layout) == NativeWitnessState::ready ? WitnessGenerator::native
                                                                   : WitnessGenerator::wasm;
}

Result<stdfs::path> resolve_verification_key(const stdfs::path& dir,
                                             const std::optional<stdfs::path>& explicit_key) {
  if (explicit_key) {
    if (auto present = require_file(*explicit_key); !present) return fail(present.error());
    return *explicit_key;
  }
  stdfs::path candidate = dir / kVerificationKey;
  if (!ostrel::fs::exists(candidate)) {
    return fail(
        "missing verification key verification_key.json; provide --verification-key or place it "
        "at " +
        candidate.string());
  }
  return candidate;
}

asio::awaitable<Result<stdfs::path>> compile_main(CircuitWorkspace workspace,
                                                  std::optional<stdfs::path> output_dir,
                                                  bool execute, ostrel::log::Span span) {
  return detail::guarded(
      compile_main_impl(std::move(workspace), std::move(output_dir), execute, std::move(span)));
}

asio::awaitable<Result<stdfs::path>> generate_witness(CircuitWorkspace workspace,
                                                      ArtifactsLayout layout, stdfs::path input,
                                                      stdfs::path witness, bool execute,
                                                      ostrel::log::Span span) {
  return detail::guarded(generate_witness_impl(std::move(workspace), std::move(layout),
                                               std::move(input), std::move(witness), execute,
                                               std::move(span)));
}

asio::awaitable<Result<stdfs::path>> generate_witness_native(CircuitWorkspace workspace,
                                                             ArtifactsLayout layout,
                                                             stdfs::path input, stdfs::path witness,
                                                             bool execute, ostrel::log::Span span) {
  return detail::guarded(generate_witness_native_impl(std::move(workspace), std::move(layout),
                                                      std::move(input), std::move(witness), execute,
                                                      std::move(span)));
}

asio::awaitable<Result<stdfs::path>> compute_witness(WitnessGenerator generator,
                                                     CircuitWorkspace workspace,
                                                     ArtifactsLayout layout, stdfs::path input,
                                                     stdfs::path witness, bool execute,
                                                     ostrel::log::Span span) {
  return detail::guarded(compute_witness_impl(generator, std::move(workspace), std::move(layout),
                                              std::move(input), std::move(witness), execute,
                                              std::move(span)));
}

asio::awaitable<Result<ProofFiles>> prove(CircuitWorkspace workspace, ArtifactsLayout layout,
                                          std::optional<stdfs::path> zkey, stdfs::path witness,
                                          stdfs::path output_dir, bool execute,
                                          ostrel::log::Span span) {
  return detail::guarded(prove_impl(std::move(workspace), std::move(layout), std::move(zkey),
                                    std::move(witness), std::move(output_dir), execute,
                                    std::move(span)));
}

asio::awaitable<Status> verify(ArtifactsLayout layout, std::optional<stdfs::path> verification_key,
                               stdfs::path public_inputs, stdfs::path proof, VerifyBackend backend,
                               bool execute, ostrel::log::Span span) {
  return detail::guarded(verify_impl(std::move(layout), std::move(verification_key),
                                     std::move(public_inputs), std::move(proof), backend, execute,
                                     std::move(span)));
}

}  // namespace ostrel_circuit_runner::commands
