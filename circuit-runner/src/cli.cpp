/*
 * Turns a command line into one stage of the proving toolchain and an exit status. A static table
 * of commands and their options drives both the help texts and the parser, so an option missing
 * from a command's row is rejected before anything runs. After parsing, the paths are resolved,
 * the stage's coroutine is run to its end on a private io_context, and the result is printed. Exit
 * status is 0 for success or help, 1 for a failed stage, 2 for a usage error, and 128 plus the
 * signal number after an interrupt.
 */
#include "cli.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "ostrel/circuit_runner/native_build.hpp"
#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/log.hpp"

namespace ostrel::runner {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace runner = ostrel::runner;

namespace {

constexpr std::string_view kProgram = "ostrel-circuit-runner";
// This default and the two below are relative paths. The help texts in the tables repeat all three
// as plain literals, so a change here has to be made there too.
constexpr std::string_view kDefaultWorkspace = "target/circuit";
constexpr std::string_view kDefaultTemplates = "circom/templates";
constexpr std::string_view kDefaultArtifacts = "artifacts";

// One option as both the parser and the help printer see it. An empty value_name is what makes it
// a flag; there is no separate marker.
struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

// One row of the command table. The name is matched again as a string in run_command, so the two
// places must agree.
struct CommandDef {
  std::string_view name;
  std::string_view brief;    // one line for the command list
  std::string_view summary;  // the paragraph of the command's own help
  std::vector<OptionDef> options;
};

const OptionDef kWorkspace{"workspace", "DIR", "circuit workspace root (default: target/circuit)"};
const OptionDef kArtifacts{"artifacts", "DIR", "compiled-artifact root (default: artifacts)"};
const OptionDef kDryRun{"dry-run", "", "check inputs and log the command without running it"};
// Listed so that it shows up in the help. The parser handles a plain --help before looking at the
// table, so this entry is matched only by a form such as --help=x, which is refused because a flag
// takes no value.
const OptionDef kHelp{"help", "", "show this help"};

// Built on the first call and kept until exit, so pointers to its rows stay valid while a command
// runs. A new row also needs its own branch in run_command, where any name not matched earlier is
// handled as verify.
const std::vector<CommandDef>& command_defs() {
  static const std::vector<CommandDef> defs = {
      {"compile",
       "compile the circuit with circom",
       "Compile TEMPLATES/main.circom with circom (circom --r1cs --wasm --sym -o OUTPUT), run in "
       "the parent of the templates directory.",
       {{"templates", "DIR", "directory holding main.circom (default: circom/templates)"},
        kWorkspace,
        kArtifacts,
        {"output", "DIR",
         "output directory (default: ARTIFACTS/circuits/main, where `witness` looks for the "
         "generator)"},
        kDryRun,
        kHelp}},
      {"witness",
       "compute a witness (WebAssembly generator under node, or native)",
       "Compute a witness, run in the workspace root, with the compiled WebAssembly generator "
       "under node (ARTIFACTS/circuits/main/main_js) or the native generator "
       "(ARTIFACTS/circuits/main/main_cpp/main, made by build-witness).",
       {kWorkspace,
        kArtifacts,
        {"input", "FILE", "circuit input (default: WORKSPACE/inputs/input.json)"},
        {"witness", "FILE", "witness to write (default: WORKSPACE/outputs/witness.wtns)"},
        {"generator", "NAME",
         "auto (native when built and current, else wasm), wasm or native (default: auto)"},
        kDryRun,
        kHelp}},
      {"build-witness",
       "build the circuit's native witness generator (once per circuit)",
       "Build the native witness generator of the compiled circuit: circom --c into a temporary "
       "directory, compiled there with g++ and nasm, installed as CIRCUIT/main_cpp/main. Nothing "
       "is built when the installed program was built from the same circuit, sources and tools.",
       {{"templates", "DIR", "directory holding main.circom (default: circom/templates)"},
        kArtifacts,
        {"circuit", "DIR", "compiled circuit directory (default: ARTIFACTS/circuits/main)"},
        {"optimization", "LEVEL", "g++ optimisation level: 0, 1, 2, 3, s or g (default: 1)"},
        {"force", "", "build even when the installed program is up to date"},
        kHelp}},
      {"prove",
       "produce proof.json and public.json with rapidsnark",
       "Write proof.json and public.json with rapidsnark, run in the workspace root. Existing "
       "outputs are removed first.",
       {kWorkspace,
        kArtifacts,
        {"zkey", "FILE", "proving key (default: ARTIFACTS/proving/main_0001.zkey)"},
        {"witness", "FILE", "witness (default: WORKSPACE/outputs/witness.wtns)"},
        {"output", "DIR", "directory for proof.json and public.json (default: WORKSPACE/outputs)"},
        kDryRun,
        kHelp}},
      {"verify",
       "check a proof (rapidsnark-verify or in process)",
       "Check a proof with rapidsnark-verify, or in process with --in-process.",
       {kWorkspace,
        kArtifacts,
        {"verification-key", "FILE",
         "verification key (default: ARTIFACTS/verifying/verification_key.json)"},
        {"public", "FILE", "public inputs (default: WORKSPACE/outputs/public.json)"},
        {"proof", "FILE", "proof (default: WORKSPACE/outputs/proof.json)"},
        {"in-process", "", "verify in this process instead of running rapidsnark-verify"},
        kDryRun,
        kHelp}},
  };
  return defs;
}

std::string top_usage() {
  std::string out = fmt::format(
      "Usage: {} <command> [options]\n\nRuns one stage of the proving toolchain.\n\nCommands:\n",
      kProgram);
  for (const CommandDef& def : command_defs()) {
    // The width 13 is the length of the longest name, build-witness; a longer name would push its
    // text out of the column.
    out += fmt::format("  {:<13} {}\n", def.name, def.brief);
  }
  out += fmt::format("\nRun `{} <command> --help` for the options of a command.\n", kProgram);
  return out;
}

std::string command_usage(const CommandDef& def) {
  std::string out =
      fmt::format("Usage: {} {} [options]\n\n{}\n\nOptions:\n", kProgram, def.name, def.summary);
  for (const OptionDef& opt : def.options) {
    std::string head = fmt::format("--{}", opt.name);
    if (!opt.value_name.empty()) head += fmt::format(" {}", opt.value_name);
    // The longest head, "--verification-key FILE", has 23 characters and so fits the 24-column
    // field. Padding never cuts a longer head, it only shifts the help text to the right.
    out += fmt::format("  {:<24} {}\n", head, opt.help);
  }
  return out;
}

// Writes by length, so the text needs no terminating null. The flush makes progress lines appear
// at once even when the stream is a pipe, and keeps output in order with the other stream.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A parse failure as bare text; run adds the "error: " prefix and the command's help.
struct UsageError {
  std::string message;
};

// The options actually given on the command line. Defaults are not stored here, so absence can be
// told from an explicit value and the callers choose the fallback.
struct Parsed {
  // Option name without dashes to its raw, non-empty text. The transparent comparator allows
  // lookups by string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  // Presence alone counts: parse stores only true, and flag() tests for the key.
  std::map<std::string, bool, std::less<>> flags;
  bool help = false;

  [[nodiscard]] bool flag(std::string_view name) const { return flags.contains(name); }
  [[nodiscard]] std::optional<stdfs::path> path(std::string_view name) const {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // Relative paths are taken against our own working directory, which is
    // where the existence checks look too; the programs run elsewhere.
    return ostrel::core::make_absolute(stdfs::path(it->second));
  }
  // The fallback is returned as it was passed; only a path given by the user goes through
  // make_absolute.
  [[nodiscard]] stdfs::path path_or(std::string_view name, const stdfs::path& fallback) const {
    return path(name).value_or(fallback);
  }
};

// The --generator option of `witness`; auto when absent.
ostrel::Result<WitnessGenerator> witness_generator(const Parsed& parsed) {
  const auto it = parsed.values.find("generator");
  if (it == parsed.values.end()) return WitnessGenerator::kAutomatic;
  if (const auto generator = parse_witness_generator(it->second)) return *generator;
  return ostrel::fail(
      fmt::format("unknown generator '{}' (expected auto, wasm or native)", it->second));
}

// Walks the arguments once and fills `parsed`, returning nullopt on success. On an error `parsed`
// may be partly filled and must not be used. Value contents, such as a generator name, are not
// checked here but in run_command.
std::optional<UsageError> parse(const CommandDef& def, std::span<const std::string> args,
                                Parsed& parsed) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after a help request, so a later bad argument still yields a usage error
      // instead of the help.
      parsed.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return UsageError{fmt::format("unexpected argument '{}'", arg)};
    const std::size_t eq = arg.find('=');
    // Splits at the first '='. For "--output=out" eq is 8, so the name is the 6 characters from
    // index 2, "output", and the value starts at index 9. In "--input=a=b" the value is therefore
    // "a=b".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionDef* opt = nullptr;
    for (const OptionDef& candidate : def.options) {
      if (candidate.name == name) opt = &candidate;
    }
    if (opt == nullptr) return UsageError{fmt::format("unknown option '--{}'", name)};
    // Both maps are checked because emplace would silently keep the first value. Mixed forms such
    // as "--input a --input=b" are caught as well.
    if (parsed.values.contains(name) || parsed.flags.contains(name)) {
      return UsageError{fmt::format("option '--{}' given more than once", name)};
    }
    if (opt->value_name.empty()) {
      if (eq != std::string::npos) {
        return UsageError{fmt::format("option '--{}' takes no value", name)};
      }
      parsed.flags.emplace(name, true);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) {
        return UsageError{fmt::format("option '--{}' needs a value ({})", name, opt->value_name)};
      }
      // Takes the next argument whatever it looks like and steps over it, so "--input --dry-run"
      // makes "--dry-run" the file name and sets no flag.
      value = args[++i];
    }
    if (value.empty())
      return UsageError{fmt::format("option '--{}' needs a non-empty value", name)};
    parsed.values.emplace(name, std::move(value));
  }
  return std::nullopt;
}

// Runs `op` on its own io_context until it completes. SIGINT and SIGTERM
// cancel it, which kills the running program's process group (the programs
// run in a group of their own, so a terminal's interrupt does not reach them).
template <class T>
ostrel::Result<T> run_to_completion(asio::awaitable<ostrel::Result<T>> op, int& interrupted_by) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Armed once, so a second signal causes no further cancellation. The error case is the cancel()
  // from on_done, and interrupted_by then stays 0. Handlers all run on the thread inside io.run(),
  // which is why the shared locals need no lock.
  signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    interrupted_by = signal_number;
    // Terminal is the cancellation type a coroutine started with co_spawn accepts by default.
    cancel.emit(asio::cancellation_type::terminal);
  });
  std::optional<ostrel::Result<T>> result;
  auto on_done = [&](std::exception_ptr error, ostrel::Result<T> value) {
    // The pending signal wait counts as work; without this cancel io.run() would not return after
    // the operation has finished.
    signals.cancel();
    if (error) {
      result = ostrel::fail("internal error: the operation ended with an exception");
    } else {
      result = std::move(value);
    }
  };
  // The slot ties cancel.emit() to the coroutine. Everything on_done refers to is a local that
  // outlives io.run().
  asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(cancel.slot(), on_done));
  io.run();
  // Set by now, because io.run() returns only when no work is left, which includes the call of
  // on_done.
  return std::move(*result);
}

// Prints the outcome and picks the exit status. `render` is called only for a successful,
// uninterrupted result. Callers name T explicitly, since it cannot be deduced from a lambda passed
// as a std::function.
template <class T>
int finish(ostrel::Result<T> result, int interrupted_by,
           const std::function<std::string(const T&)>& render) {
  // Tested before the result, because a signal can arrive just as the operation succeeds; that run
  // still counts as interrupted. SIGINT (2) gives 130 and SIGTERM (15) gives 143.
  if (interrupted_by != 0) {
    write(stderr, ostrel::fatal_report(result ? ostrel::Error(fmt::format(
                                                    "interrupted by signal {}", interrupted_by))
                                              : result.error().context(fmt::format(
                                                    "interrupted by signal {}", interrupted_by))));
    return 128 + interrupted_by;
  }
  if (!result) {
    write(stderr, ostrel::fatal_report(result.error()));
    return 1;
  }
  write(stdout, render(*result));
  return 0;
}

// Resolves the shared paths first, then branches on the name. An option the command does not list
// cannot be in `parsed`, so its default applies; build-witness, for example, gets the default
// workspace root.
int run_command(const CommandDef& def, const Parsed& parsed) {
  // In a dry run the success lines below are replaced by an empty string, so nothing is claimed as
  // written or verified. build-witness has no such option and always executes.
  const bool execute = !parsed.flag("dry-run");
  const StepOptions step_options{execute, {}};
  const stdfs::path workspace_root = parsed.path_or("workspace", stdfs::path(kDefaultWorkspace));
  const stdfs::path templates = parsed.path_or("templates", stdfs::path(kDefaultTemplates));
  const auto layout = ostrel::login::ArtifactsLayout::create(
      parsed.path_or("artifacts", stdfs::path(kDefaultArtifacts)));
  const auto workspace = ostrel::login::CircuitWorkspace::with_templates(workspace_root, templates);
  int interrupted_by = 0;

  if (def.name == "compile") {
    const stdfs::path output = parsed.path_or("output", layout.circuit_main_dir());
    auto result = run_to_completion(compile_main(workspace, output, step_options), interrupted_by);
    return finish<stdfs::path>(std::move(result), interrupted_by, [&](const stdfs::path& out) {
      return execute ? fmt::format("compiled into {}\n", out.string()) : std::string();
    });
  }
  if (def.name == "witness") {
    const stdfs::path input = parsed.path_or("input", workspace.input_file());
    const stdfs::path witness = parsed.path_or("witness", workspace.witness_file());
    const auto generator = witness_generator(parsed);
    // A bad value is a usage error, so it is answered with the command's help and status 2 before
    // any coroutine starts.
    if (!generator) {
      write(stderr,
            fmt::format("error: {}\n\n{}", generator.error().message(), command_usage(def)));
      return 2;
    }
    auto result = run_to_completion(
        compute_witness(*generator, workspace, layout, input, witness, step_options),
        interrupted_by);
    return finish<stdfs::path>(std::move(result), interrupted_by, [&](const stdfs::path& out) {
      return execute ? fmt::format("witness written to {}\n", out.string()) : std::string();
    });
  }
  if (def.name == "build-witness") {
    BuildOptions options;
    options.templates = workspace.templates;
    options.circuit_dir = parsed.path_or("circuit", layout.circuit_main_dir());
    if (const auto it = parsed.values.find("optimization"); it != parsed.values.end()) {
      options.optimization = it->second;
    }
    // Also covers the default level when the option is absent, and runs before the options are
    // moved into the build.
    if (!valid_optimization(options.optimization)) {
      write(stderr, fmt::format("error: unsupported optimisation level '{}'\n\n{}",
                                options.optimization, command_usage(def)));
      return 2;
    }
    options.force = parsed.flag("force");
    options.progress = [](std::string_view line) {
      write(stdout, fmt::format("build-witness: {}\n", line));
    };
    auto result = run_to_completion(build_witness_generator(std::move(options)), interrupted_by);
    return finish<BuildOutcome>(std::move(result), interrupted_by, [](const BuildOutcome& outcome) {
      return fmt::format("native witness generator: {}\n", outcome.program.string());
    });
  }
  if (def.name == "prove") {
    const stdfs::path witness = parsed.path_or("witness", workspace.witness_file());
    const stdfs::path output = parsed.path_or("output", workspace.outputs);
    // The zkey is passed as an optional, not resolved here, so an absent option reaches prove as
    // nullopt. The verification key below is handled the same way.
    auto result = run_to_completion(
        prove(workspace, layout, parsed.path("zkey"), witness, output, step_options),
        interrupted_by);
    return finish<ProofFiles>(std::move(result), interrupted_by, [&](const ProofFiles& files) {
      return execute ? fmt::format("proof written to {}\npublic inputs written to {}\n",
                                   files.proof.string(), files.public_inputs.string())
                     : std::string();
    });
  }
  // verify
  const ProofFiles defaults = proof_files_in(workspace.outputs);
  const stdfs::path public_inputs = parsed.path_or("public", defaults.public_inputs);
  const stdfs::path proof = parsed.path_or("proof", defaults.proof);
  const auto backend =
      parsed.flag("in-process") ? VerifyBackend::kInProcess : VerifyBackend::kExternal;
  auto result = run_to_completion(
      verify(layout, parsed.path("verification-key"), public_inputs, proof, backend, step_options),
      interrupted_by);
  // Status carries no value; render through a stand-in.
  ostrel::Result<bool> as_value =
      result ? ostrel::Result<bool>(true) : ostrel::Result<bool>(std::unexpected(result.error()));
  return finish<bool>(std::move(as_value), interrupted_by, [&](const bool&) {
    return execute ? std::string("proof verified\n") : std::string();
  });
}

}  // namespace

// Expects the arguments without the program name, so args[0] is the command. Help that was asked
// for goes to stdout with status 0; help shown because of a mistake goes to stderr with status 2.
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    write(stderr, top_usage());
    return 2;
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    write(stdout, top_usage());
    return 0;
  }
  const CommandDef* def = nullptr;
  for (const CommandDef& candidate : command_defs()) {
    if (candidate.name == args[0]) def = &candidate;
  }
  if (def == nullptr) {
    write(stderr, fmt::format("error: unknown command '{}'\n\n{}", args[0], top_usage()));
    return 2;
  }
  Parsed parsed;
  if (auto error = parse(*def, std::span(args).subspan(1), parsed)) {
    write(stderr, fmt::format("error: {}\n\n{}", error->message, command_usage(*def)));
    return 2;
  }
  if (parsed.help) {
    write(stdout, command_usage(*def));
    return 0;
  }
  // Reached only when a command will really run; help and usage errors return before logging is
  // set up.
  ostrel::core::log::init_tracing();
  return run_command(*def, parsed);
}

}  // namespace ostrel::runner
