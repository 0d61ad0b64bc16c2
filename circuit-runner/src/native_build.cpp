#include "ostrel/circuit_runner/native_build.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "coro.hpp"
#include "ostrel/circuit_runner/command.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/login/workspace.hpp"

namespace ostrel::runner {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using ostrel::fail;
using ostrel::failed_precondition;
using ostrel::internal;
using ostrel::Result;
using ostrel::Status;
using ostrel::core::sha256_hex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKeyFile = "build-key";
// Changes whenever this file changes what it builds or how.
constexpr std::string_view kRecipe = "ostrel native witness generator, recipe 1";

// ---- small helpers ---------------------------------------------------------

Result<std::string> read_file(const stdfs::path& path) {
  OSTREL_ASSIGN_OR_RETURN(auto bytes, ostrel::core::read_file(path),
                          "failed to read file: " + path.string());
  return bytes;
}

std::string duration_text(Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  const auto whole = static_cast<long>(seconds + 0.5);
  return fmt::format("{} min {:02} s", whole / 60, whole % 60);
}

// `text` on one line: its lines trimmed and joined with "; ".
std::string one_line(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = ostrel::core::trim_unicode_whitespace(text.substr(0, end));
    if (!line.empty()) out += (out.empty() ? "" : "; ") + std::string(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(ostrel::core::trim_unicode_whitespace(text.substr(0, end)));
}

// The directory containing `dir`, ignoring a trailing separator; `dir` itself
// when it has none (as the compile step chooses circom's working directory).
stdfs::path parent_of(const stdfs::path& dir) {
  stdfs::path trimmed = dir;
  while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  stdfs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : stdfs::path();
  return parent.empty() ? dir : parent;
}

// A directory that is removed with everything in it when this goes away.
class ScratchDir {
 public:
  static Result<ScratchDir> make(const stdfs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return internal("failed to create directory: " + pattern, ostrel::os_error(errno));
    }
    return ScratchDir(stdfs::path(pattern));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    stdfs::remove_all(path_, ignored);
  }
  [[nodiscard]] const stdfs::path& path() const { return path_; }
  // Keeps the directory: it has been moved elsewhere or now holds what must go.
  void release() { path_.clear(); }

 private:
  explicit ScratchDir(stdfs::path path) : path_(std::move(path)) {}
  stdfs::path path_;
};

// An exclusive lock on a directory (flock), held while this lives.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Waits (without blocking the thread) for the exclusive lock on `dir`.
asio::awaitable<Result<DirLock>> lock_dir(const stdfs::path& dir,
                                          const std::function<void(std::string_view)>& progress) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    co_return internal("failed to open directory: " + dir.string(), ostrel::os_error(errno));
  DirLock lock(fd);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool told = false;; told = true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(lock);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      co_return internal("failed to lock directory: " + dir.string(), ostrel::os_error(errno));
    }
    if (!told && progress) progress("waiting for another build of " + dir.string());
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---- the key ---------------------------------------------------------------

// Every file main.circom includes, directly or not, each as its include text
// and content digest in the order the includes are met. An include is looked
// up beside the including file (the compile command passes no library
// directories); one that does not resolve is circom's to report.
Status digest_sources(const stdfs::path& file, const std::string& name, std::set<stdfs::path>& seen,
                      std::string& out) {
  std::error_code ec;
  const stdfs::path canonical = stdfs::weakly_canonical(file, ec);
  if (!seen.insert(ec ? file : canonical).second) return {};
  OSTREL_ASSIGN_OR_RETURN(auto content, read_file(file));
  out += name + " " + sha256_hex(content) + "\n";
  static const std::regex kInclude(R"re(include\s*"([^"]+)"\s*;)re");
  for (std::sregex_iterator it(content.begin(), content.end(), kInclude), end; it != end; ++it) {
    const std::string included = (*it)[1].str();
    const stdfs::path candidate = file.parent_path() / included;
    if (!ostrel::core::exists(candidate)) continue;
    if (auto more = digest_sources(candidate, included, seen, out); !more) return more;
  }
  return {};
}

struct Toolchain {
  std::string cxx;
  std::vector<std::string> cxx_flags;  // for compiling each .cpp
};

std::vector<std::string> compile_flags(const std::string& optimization) {
  // The generated code is C++11 and reports violated constraints through
  // assert(): NDEBUG must stay undefined. Its warnings are not ours to fix.
  return {"-std=c++11", "-O" + optimization, "-UNDEBUG", "-w", "-I."};
}

// The key text: one line per input of the build.
std::string compose_key_text(const std::string& r1cs, const std::string& sources,
                             const std::string& circom, const std::string& cxx,
                             const std::string& nasm, const Toolchain& toolchain) {
  std::string flags;
  for (const auto& flag : toolchain.cxx_flags) flags += " " + flag;
  return fmt::format(
      "{}\nr1cs {}\n{}circom {}\ncompiler {}: {}\nnasm {}\nflags{}\nlink -lgmp -z noexecstack\n",
      kRecipe, sha256_hex(r1cs), sources, one_line(circom), toolchain.cxx, first_line(cxx),
      one_line(nasm), flags);
}

asio::awaitable<Result<std::string>> key_text(const BuildOptions& options,
                                              const Toolchain& toolchain) {
  OSTREL_CO_ASSIGN_OR_RETURN(auto r1cs, read_file(options.circuit_dir / ostrel::login::kR1csFile));
  std::string sources;
  std::set<stdfs::path> seen;
  OSTREL_CO_RETURN_IF_ERROR(digest_sources(options.templates / ostrel::login::kMainCircomFile,
                                           std::string(ostrel::login::kMainCircomFile), seen,
                                           sources));
  // Commands are made in statements of their own: g++ 12 cannot keep the
  // array behind a braced list alive across co_await.
  CommandSpec circom_version(stdfs::path("circom"));
  circom_version.args.emplace_back("--version");
  CommandSpec cxx_version(stdfs::path(toolchain.cxx));
  cxx_version.args.emplace_back("--version");
  CommandSpec nasm_version(stdfs::path("nasm"));
  nasm_version.args.emplace_back("-v");
  OSTREL_CO_ASSIGN_OR_RETURN(auto circom, co_await circom_version.capture());
  OSTREL_CO_ASSIGN_OR_RETURN(auto cxx, co_await cxx_version.capture());
  OSTREL_CO_ASSIGN_OR_RETURN(auto nasm, co_await nasm_version.capture());
  co_return compose_key_text(r1cs, sources, circom, cxx, nasm, toolchain);
}

// ---- building --------------------------------------------------------------

// What circom --c wrote: the directory {name}_cpp with {name}.cpp and
// {name}.dat, and {name}.r1cs beside it. circom names them after the main
// component's file unless that name is reserved ("main" becomes "main_c").
struct Generated {
  stdfs::path cpp_dir;
  std::string name;
};

Result<Generated> find_generated(const stdfs::path& out) {
  std::vector<stdfs::path> dirs;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(out, ec)) {
    const std::string file = entry.path().filename().string();
    if (entry.is_directory() && file.size() > 4 && file.ends_with("_cpp")) {
      dirs.push_back(entry.path());
    }
  }
  if (ec) return internal("failed to read directory: " + out.string(), ostrel::os_error(ec));
  if (dirs.size() != 1) {
    return internal("circom --c wrote " + std::to_string(dirs.size()) + " C++ directories into " +
                    out.string() + "; expected one");
  }
  Generated generated{dirs.front(), dirs.front().filename().string()};
  generated.name.resize(generated.name.size() - 4);
  for (const std::string& file :
       {generated.name + ".cpp", generated.name + ".dat", std::string("main.cpp"),
        std::string("calcwit.cpp"), std::string("fr.cpp"), std::string("fr.asm")}) {
    if (!ostrel::core::exists(generated.cpp_dir / file)) {
      return internal("circom --c did not write " + (generated.cpp_dir / file).string());
    }
  }
  return generated;
}

// Thrown inside one branch of a parallel pair so that the other is cancelled
// (and its program killed) at once; caught where the pair is awaited.
struct BranchFailed {};

// The first failure of a pair of branches, in the order they happen: a
// branch that fails cancels the other, whose cancellation comes second. (When
// both throw, the pair reports only its left branch's exception, which may be
// that cancellation.)
class FirstFailure {
 public:
  void note(const ostrel::Error& error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
  }
  [[nodiscard]] ostrel::Error error() const {
    std::lock_guard lock(mutex_);
    return error_.value_or(ostrel::Error("a compiler branch failed"));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ostrel::Error> error_;
};

// Runs `commands` one after another and returns how long they took; on the
// first failure notes it in `failure` and throws BranchFailed.
asio::awaitable<Clock::duration> run_in_turn(std::vector<CommandSpec> commands,
                                             FirstFailure& failure) {
  const auto start = Clock::now();
  for (const CommandSpec& command : commands) {
    auto ran = co_await command.run(true);
    if (!ran) {
      failure.note(ran.error());
      throw BranchFailed{};
    }
  }
  co_return Clock::now() - start;
}

CommandSpec compile_command(const Toolchain& toolchain, const stdfs::path& dir,
                            const std::string& source, const std::string& object) {
  CommandSpec command(stdfs::path(toolchain.cxx), dir);
  command.args = toolchain.cxx_flags;
  for (const std::string& arg : {std::string("-c"), source, std::string("-o"), object}) {
    command.args.push_back(arg);
  }
  return command;
}

// Moves `staged` to `target` in one step: a plain rename when nothing is
// there, else an exchange of the two directories (the old one then sits at
// `staged`, which the caller removes). Where the file system cannot exchange,
// the old directory is renamed aside first, leaving a moment without one.
Status install(const stdfs::path& staged, const stdfs::path& target, const stdfs::path& aside) {
  if (::rename(staged.c_str(), target.c_str()) == 0) return {};
  if (errno != EEXIST && errno != ENOTEMPTY) {
    return internal("failed to move " + staged.string() + " to " + target.string(),
                    ostrel::os_error(errno));
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return internal("failed to exchange " + staged.string() + " with " + target.string(),
                    ostrel::os_error(errno));
  }
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return internal("failed to move " + target.string() + " to " + aside.string(),
                    ostrel::os_error(errno));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return internal("failed to move " + staged.string() + " to " + target.string(),
                    ostrel::os_error(errno));
  }
  return {};
}

Status copy_into(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec)
    return internal("failed to copy " + from.string() + " to " + to.string(), ostrel::os_error(ec));
  return {};
}

// The toolchain the build uses, once the options and the inputs have been
// checked and the programs found.
asio::awaitable<Result<Toolchain>> check_inputs(const BuildOptions& options) {
  if (!valid_optimization(options.optimization)) {
    co_return ostrel::invalid_argument("unsupported optimisation level: " + options.optimization +
                                       " (expected 0, 1, 2, 3, s or g)");
  }
  const stdfs::path r1cs = options.circuit_dir / ostrel::login::kR1csFile;
  if (!ostrel::core::exists(r1cs)) {
    co_return failed_precondition("missing required file: " + r1cs.string() +
                                  "; compile the circuit first (`ostrel-circuit-runner compile`)");
  }
  const stdfs::path source = options.templates / ostrel::login::kMainCircomFile;
  if (!ostrel::core::exists(source))
    co_return failed_precondition("missing required file: " + source.string());

  Toolchain toolchain;
  const char* cxx = std::getenv("CXX");
  toolchain.cxx = cxx != nullptr && *cxx != '\0' ? cxx : "g++";
  toolchain.cxx_flags = compile_flags(options.optimization);
  const std::vector<std::string> tools{"circom", toolchain.cxx, "nasm"};
  for (const std::string& tool : tools) {
    OSTREL_CO_RETURN_IF_ERROR(co_await ensure_binary(tool));
  }
  co_return toolchain;
}

// True when the installed program was built with `key`. If the circuit was
// compiled again since (to the same result, as the key says), the program's
// time moves past the circuit's so that the witness step, which compares the
// two, accepts it.
Result<bool> keep_installed(const BuildOptions& options, const BuildOutcome& outcome,
                            const std::function<void(const std::string&)>& say) {
  const stdfs::path target = outcome.program.parent_path();
  if (options.force || !ostrel::core::exists(outcome.program) ||
      !ostrel::core::exists(target / ostrel::login::kNativeDataFile)) {
    return false;
  }
  auto stamp = ostrel::core::read_file(target / kKeyFile);
  if (!stamp || first_line(*stamp) != outcome.key) return false;
  std::error_code built_ec, compiled_ec;
  const auto built = stdfs::last_write_time(outcome.program, built_ec);
  const auto compiled =
      stdfs::last_write_time(options.circuit_dir / ostrel::login::kR1csFile, compiled_ec);
  if (!built_ec && !compiled_ec && built < compiled) {
    if (::utimensat(AT_FDCWD, outcome.program.c_str(), nullptr, 0) != 0) {
      return internal("failed to update the time of " + outcome.program.string(),
                      ostrel::os_error(errno));
    }
    say("the circuit was compiled again with the same result; kept the program");
  }
  say(fmt::format("{} is up to date (key {})", outcome.program.string(),
                  outcome.key.substr(0, 12)));
  return true;
}

// Runs circom --c into `out` and checks that the circuit it compiled is the
// one in circuit_dir.
asio::awaitable<Result<Generated>> generate_cpp(const BuildOptions& options, stdfs::path out,
                                                std::function<void(const std::string&)> say) {
  const stdfs::path source = options.templates / ostrel::login::kMainCircomFile;
  const stdfs::path r1cs = options.circuit_dir / ostrel::login::kR1csFile;
  say(fmt::format("generating the circuit's C++ with circom --c from {} (about a minute)",
                  source.string()));
  const auto step = Clock::now();
  CommandSpec circom(stdfs::path("circom"), parent_of(options.templates));
  circom.args = {source.native(), "--c", "--r1cs", "-o", out.native()};
  OSTREL_CO_RETURN_IF_ERROR(co_await circom.run(true));
  say("generated in " + duration_text(Clock::now() - step));

  OSTREL_CO_ASSIGN_OR_RETURN(auto generated, find_generated(out));
  OSTREL_CO_ASSIGN_OR_RETURN(auto fresh, read_file(out / (generated.name + ".r1cs")));
  auto compiled = read_file(r1cs);
  OSTREL_CO_RETURN_IF_ERROR(compiled);
  if (fresh != *compiled) {
    co_return failed_precondition(
        "the circuit source " + source.string() + " does not match the compiled circuit " +
        r1cs.string() +
        "; compile the circuit again (and make keys for it) before building its "
        "native witness generator");
  }
  co_return generated;
}

// Compiles the circuit's C++ and the runtime (two compilers at a time),
// assembles fr.asm, links the program and checks that it starts.
asio::awaitable<Status> compile_and_link(Toolchain toolchain, Generated generated,
                                         std::string optimization,
                                         std::function<void(const std::string&)> say) {
  const stdfs::path& dir = generated.cpp_dir;
  const std::string& name = generated.name;
  std::error_code size_ec;
  const auto size = stdfs::file_size(dir / (name + ".cpp"), size_ec);
  say(
      fmt::format("compiling {}.cpp ({} MB) and the runtime with {} -O{}, two at a time "
                  "(minutes)",
                  name, size_ec ? 0 : size / 1000000, toolchain.cxx, optimization));
  std::vector<CommandSpec> circuit_part{
      compile_command(toolchain, dir, name + ".cpp", name + ".o")};
  std::vector<CommandSpec> runtime_part;
  const std::vector<std::string> runtime_units{"main", "calcwit", "fr"};
  for (const std::string& unit : runtime_units) {
    runtime_part.push_back(compile_command(toolchain, dir, unit + ".cpp", unit + ".o"));
  }
  CommandSpec nasm(stdfs::path("nasm"), dir);
  nasm.args = {"-felf64", "fr.asm", "-o", "fr_asm.o"};
  runtime_part.push_back(std::move(nasm));
  // Built in their own statements: g++ 12 mishandles temporaries that share a
  // full expression with co_await.
  FirstFailure failure;
  auto circuit_branch = run_in_turn(std::move(circuit_part), failure);
  auto runtime_branch = run_in_turn(std::move(runtime_part), failure);
  bool failed = false;
  try {
    auto [circuit_time, runtime_time] =
        co_await (std::move(circuit_branch) && std::move(runtime_branch));
    say(
        fmt::format("compiled {}.cpp in {}; the runtime (main.cpp, calcwit.cpp, fr.cpp, fr.asm) "
                    "in {}",
                    name, duration_text(circuit_time), duration_text(runtime_time)));
  } catch (const BranchFailed&) {
    failed = true;
  } catch (const asio::multiple_exceptions&) {
    failed = true;  // both branches failed
  }
  if (failed) co_return fail(failure.error());

  const auto step = Clock::now();
  CommandSpec link(stdfs::path(toolchain.cxx), dir);
  link.args = {"-o",       name,    name + ".o",         "main.o", "calcwit.o", "fr.o",
               "fr_asm.o", "-lgmp", "-Wl,-z,noexecstack"};
  OSTREL_CO_RETURN_IF_ERROR(co_await link.run(true));
  // Run with no arguments, the program prints its usage line and exits 0:
  // it starts and finds its libraries.
  const CommandSpec check(dir / name);
  OSTREL_CO_ASSIGN_OR_RETURN(const std::string usage, co_await check.capture());
  if (usage.find("Usage:") == std::string::npos) {
    co_return internal("the built program " + (dir / name).string() +
                       " does not answer with its usage line: " + usage);
  }
  say("linked and checked in " + duration_text(Clock::now() - step));
  co_return Status{};
}

// Installs the program, its data and the key file as circuit_dir's native
// directory, replacing the one there in one rename.
Status install_program(const stdfs::path& circuit_dir, const Generated& generated,
                       const std::string& key, const std::string& key_text) {
  const stdfs::path& dir = generated.cpp_dir;
  const std::string& name = generated.name;
  // Staged beside the target, so that the final move is a rename.
  OSTREL_ASSIGN_OR_RETURN(
      auto staged,
      ScratchDir::make(circuit_dir, "." + std::string(ostrel::login::kNativeDirName) + ".new-"));
  OSTREL_RETURN_IF_ERROR(copy_into(dir / name, staged.path() / ostrel::login::kNativeProgramFile));
  OSTREL_RETURN_IF_ERROR(
      copy_into(dir / (name + ".dat"), staged.path() / ostrel::login::kNativeDataFile));
  OSTREL_RETURN_IF_ERROR(ostrel::core::write_file(staged.path() / kKeyFile, key + "\n" + key_text));
  std::error_code ec;
  stdfs::permissions(staged.path(),
                     stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                         stdfs::perms::others_read | stdfs::perms::others_exec,
                     ec);
  if (ec) {
    return internal("failed to set the permissions of " + staged.path().string(),
                    ostrel::os_error(ec));
  }
  const stdfs::path target = circuit_dir / ostrel::login::kNativeDirName;
  const stdfs::path aside = staged.path().string() + ".old";
  OSTREL_RETURN_IF_ERROR(install(staged.path(), target, aside));
  // After an exchange the previous program sits at the staging path and goes
  // with the staging directory; otherwise only the aside copy may be left.
  if (!ostrel::core::exists(staged.path())) {
    staged.release();
    stdfs::remove_all(aside, ec);
  }
  return {};
}

asio::awaitable<Result<BuildOutcome>> build_impl(BuildOptions options) {
  const auto started = Clock::now();
  const std::function<void(const std::string&)> say = [&options](const std::string& line) {
    if (options.progress) options.progress(line);
  };
  const auto elapsed = [&started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  };
  OSTREL_CO_ASSIGN_OR_RETURN(const Toolchain toolchain, co_await check_inputs(options));
  OSTREL_CO_ASSIGN_OR_RETURN(auto lock, co_await lock_dir(options.circuit_dir, options.progress));

  OSTREL_CO_ASSIGN_OR_RETURN(auto text, co_await key_text(options, toolchain));
  BuildOutcome outcome;
  outcome.key = sha256_hex(text);
  outcome.program =
      options.circuit_dir / ostrel::login::kNativeDirName / ostrel::login::kNativeProgramFile;
  OSTREL_CO_ASSIGN_OR_RETURN(const bool kept, keep_installed(options, outcome, say));
  if (kept) {
    outcome.elapsed = elapsed();
    co_return outcome;
  }

  OSTREL_CO_ASSIGN_OR_RETURN(
      auto scratch, ScratchDir::make(stdfs::temp_directory_path(), "ostrel-build-witness-"));
  const stdfs::path out = scratch.path() / "circom";
  OSTREL_CO_RETURN_IF_ERROR(ostrel::core::create_dir_all(out));
  OSTREL_CO_ASSIGN_OR_RETURN(auto generated, co_await generate_cpp(options, out, say));
  OSTREL_CO_RETURN_IF_ERROR(
      co_await compile_and_link(toolchain, generated, options.optimization, say));
  OSTREL_CO_RETURN_IF_ERROR(install_program(options.circuit_dir, generated, outcome.key, text));

  outcome.built = true;
  outcome.elapsed = elapsed();
  say(fmt::format("installed {} (built in {})", outcome.program.string(),
                  duration_text(Clock::now() - started)));
  co_return outcome;
}

}  // namespace

bool valid_optimization(std::string_view level) noexcept {
  return level == "0" || level == "1" || level == "2" || level == "3" || level == "s" ||
         level == "g";
}

asio::awaitable<Result<BuildOutcome>> build_witness_generator(BuildOptions options) {
  return detail::guarded(build_impl(std::move(options)));
}

}  // namespace ostrel::runner
