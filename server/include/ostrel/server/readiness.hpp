#pragma once
// Readiness: whether the service can take a proof job now and carry it to
// the end, apart from liveness (/health answers as long as the process
// serves).

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostrel/server/http_server.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

// Why the service cannot take and finish jobs now, one sentence each, in this
// order: no key a token could be proved under; a workspace root that cannot
// be written; a job store that is unreachable or takes no jobs; and, unless in
// dry-run mode, a missing proving key, verification key or witness generator
// that cannot be compiled, or a toolchain program not on PATH. Empty when ready.
// Reads file metadata and writes one probe file; starts no process.
[[nodiscard]] std::vector<std::string> readiness_faults(ServerState& state);

// GET /ready: 200 {"success":true,"status":"ready"}, or 503
// {"success":false,"error":<the faults joined by "; ">,"reasons":[<faults>]}.
[[nodiscard]] boost::asio::awaitable<Response> readiness_check(std::shared_ptr<ServerState> state);

}  // namespace ostrel::server
