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
};

// Reads the query string: each known key at most once with exactly "true" or
// "false" (after URL decoding); unknown keys are ignored. The error text
// describes the fault.
[[nodiscard]] std::expected<ProofStatusQuery, std::string> parse_status_query(
    std::string_view query);

// Text of a toolchain output file: trailing NUL bytes removed, invalid UTF-8
// replaced by U+FFFD.
[[nodiscard]] std::string trim_null_bytes(std::string bytes);

// GET /api/proof/status/:job_id.
boost::asio::awaitable<Response> get_proof_status(std::shared_ptr<ServerState> state,
                                                  Request request);

// GET /api/proof/jobs.
boost::asio::awaitable<Response> list_jobs(std::shared_ptr<ServerState> state, Request request);

}  // namespace ostrel::server
