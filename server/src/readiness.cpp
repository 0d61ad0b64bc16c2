/*
 * Works out whether this server can take work and answers a readiness request with the result.
 * Faults are gathered as plain sentences in one vector, and one fault does not stop the later
 * checks, so an operator sees several problems at once. The order is token keys, workspace, job
 * store, then, unless the server is in dry-run mode, the proving artifacts and the programs that
 * use them. An empty vector means ready. Nothing is cached between calls, so each request looks at
 * the disk, PATH and the store's status afresh.
 */
#include "ostrel/server/readiness.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <system_error>

#include "ostrel/circuit_runner/steps.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/workspace.hpp"
#include "ostrel/server/api/handler_support.hpp"
#include "ostrel/server/workspace.hpp"

namespace ostrel::server {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Whether `name` is an executable file in a directory of PATH (as the
// toolchain steps look programs up), without logging or starting anything.
bool on_path(std::string_view name) {
  // With PATH set to "/usr/bin::/opt", the loop tries "/usr/bin", then the empty entry as the
  // current directory, then "/opt". An unset PATH finds nothing.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view dirs(path);
  while (true) {
    const std::size_t colon = dirs.find(':');
    // After the last colon `colon` is npos, so substr takes the whole rest and the final entry is
    // tried before the loop gives up.
    const std::string_view dir = dirs.substr(0, colon);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    std::error_code ec;
    // The file type is tested as well because a directory can also pass the X_OK check. Errors
    // land in `ec` and count as not found, so an unreadable entry does not end the search.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::string missing_program(std::string_view name) {
  return "command `" + std::string(name) + "` not found; ensure it is in PATH";
}

// Creates the workspace root if needed and writes and removes a probe file.
std::optional<std::string> workspace_fault(const ServerConfig& cfg) {
  const ServerWorkspace workspace = ServerWorkspace::from_config(cfg);
  // Joins the whole chain of causes into one line, outermost first, since the caller keeps only a
  // string.
  const auto unwritable = [&](const ostrel::Error& error) {
    std::string text = "workspace root is not writable: " + workspace.workspace_root.string();
    for (const ostrel::Error* e = &error; e != nullptr; e = e->cause()) text += ": " + e->message();
    return text;
  };
  if (auto made = workspace.ensure_root(); !made) return unwritable(made.error());
  // The random name keeps simultaneous checks, or replicas sharing the root, from removing each
  // other's probe.
  const fs::path probe =
      workspace.workspace_root / (".ready-" + ostrel::Uuid::random_v4().to_string());
  if (auto written = ostrel::core::write_file(probe, "ready\n", 0600); !written) {
    // A failed write may still have left a file behind, so it is removed before the fault is
    // reported. The removal's own error is dropped in favour of the write's.
    std::error_code ignored;
    fs::remove(probe, ignored);
    return unwritable(written.error());
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return std::nullopt;
}

// Appends to `out` what a real proof would lack, and leaves earlier entries alone. It starts no
// program, it only looks for files and names.
void artifact_faults(const ServerConfig& cfg, std::vector<std::string>& out) {
  namespace runner = ostrel::runner;
  const auto layout = ostrel::login::ArtifactsLayout::at(cfg.artifacts_root);
  if (!ostrel::core::exists(layout.proving_key())) {
    out.push_back("missing proving key " + layout.proving_key().string() + "; run setup");
  }
  if (!layout.find_verification_key()) {
    out.push_back("missing " + std::string(ostrel::login::kVerificationKeyFile) +
                  "; run setup or place the file at " + layout.verification_key().string());
  }
  const auto generator = runner::resolve_witness_generator(cfg.witness_generator, layout);
  if (generator == runner::WitnessGenerator::kNative) {
    // Resolved to native only when the program is there and current.
  } else if (ostrel::core::exists(layout.wasm_file())) {
    // Compiled wasm needs node alone, so the circuit source and circom are not looked for.
    if (!on_path("node")) out.push_back(missing_program("node"));
  } else {
    // Nothing is compiled yet, so source, circom and node are needed in that order. Only the first
    // one missing is reported: if circom and node are both absent, node is named once circom is
    // there.
    const fs::path source = cfg.templates_root / "main.circom";
    if (!ostrel::core::exists(source)) {
      out.push_back("the circuit is not compiled (" + layout.wasm_file().string() +
                    ") and there is no " + source.string() + " to compile it from");
    } else if (!on_path("circom")) {
      out.push_back("the circuit is not compiled (" + layout.wasm_file().string() + ") and " +
                    missing_program("circom"));
    } else if (!on_path("node")) {
      out.push_back(missing_program("node"));
    }
  }
  // Looked for whichever witness generator was chosen above.
  for (const std::string_view program : {"rapidsnark", "rapidsnark-verify"}) {
    if (!on_path(program)) out.push_back(missing_program(program));
  }
}

}  // namespace

std::vector<std::string> readiness_faults(ServerState& state) {
  const ServerConfig& cfg = state.config();
  std::vector<std::string> out;
  // Either source of keys is enough, the fault appears only when both are absent.
  if (state.signing_key() == nullptr && state.issuer_keys()->empty()) {
    out.emplace_back(
        "no key to prove tokens under: set OSTREL_JWT_SIGNING_KEY_FILE or OSTREL_ISSUER_JWKS");
  }
  if (auto fault = workspace_fault(cfg)) out.push_back(std::move(*fault));
  // One status is taken and used for both tests, so the two branches cannot disagree. A store that
  // is down is reported as such, and not also as taking no jobs.
  const StoreStatus store = state.store().status();
  if (!store.available) {
    out.push_back("job store unavailable" + (store.message ? ": " + *store.message : ""));
  } else if (!store.takes_jobs) {
    out.push_back("this replica takes no jobs" + (store.message ? ": " + *store.message : ""));
  }
  if (!cfg.dry_run) artifact_faults(cfg, out);
  return out;
}

// Answers success when there are no faults, otherwise 503 with the faults given twice: two faults
// A and B become the error "A; B" and the reasons ["A", "B"].
boost::asio::awaitable<Response> readiness_check(std::shared_ptr<ServerState> state) {
  const std::vector<std::string> faults = readiness_faults(*state);
  if (faults.empty()) co_return success_response({{"status", "ready"}});
  json::object body;
  body["success"] = false;
  std::string joined;
  json::array reasons;
  for (const std::string& fault : faults) {
    if (!joined.empty()) joined += "; ";
    joined += fault;
    reasons.emplace_back(fault);
  }
  body["error"] = joined;
  body["reasons"] = std::move(reasons);
  co_return Response::json(ostrel::core::to_compact(body), 503);
}

}  // namespace ostrel::server
