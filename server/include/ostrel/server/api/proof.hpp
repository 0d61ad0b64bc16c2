#pragma once
// Proof submission, status and listing endpoints.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/server/http_server.hpp"
#include "ostrel/server/workers.hpp"

namespace ostrel::server {

// The default address salt: eight zeros.
[[nodiscard]] std::vector<std::uint64_t> default_zero_salt();

// POST /api/proof/generate: validates the submission, assembles the circuit
// input and starts a proof job; answers {"success":true,"job_id":...}.
boost::asio::awaitable<Response> generate_proof(JobContext context, Request request);

// The flags of GET /api/proof/status/:job_id.
struct ProofStatusQuery {
  bool include_files = false;
  bool include_verification_key = false;
  bool include_input = false;
  // How long the answer may wait for the job's final state (0: answer at once).
  std::uint64_t wait_secs = 0;
};

// The longest wait_secs accepted.
inline constexpr std::uint64_t kMaxWaitSecs = 60;

// Reads the query string: each known key at most once, the flags with exactly
// "true" or "false" and wait_secs with a whole number from 0 to kMaxWaitSecs
// (after URL decoding); unknown keys are ignored. The error text describes
// the fault.
[[nodiscard]] std::expected<ProofStatusQuery, std::string> parse_status_query(
    std::string_view query);

// Text of a toolchain output file: trailing NUL bytes removed, invalid UTF-8
// replaced by U+FFFD.
[[nodiscard]] std::string trim_null_bytes(std::string bytes);

// GET /api/proof/status/:job_id. With wait_secs, a job that is not final yet
// is answered once it is final or wait_secs have passed, whichever is first;
// the wait holds no thread (the store wakes it), and while
// max_status_waiters requests wait already, the answer is 503 with Retry-After.
boost::asio::awaitable<Response> get_proof_status(std::shared_ptr<ServerState> state,
                                                  Request request);

// GET /api/proof/jobs.
boost::asio::awaitable<Response> list_jobs(std::shared_ptr<ServerState> state, Request request);

}  // namespace ostrel::server
