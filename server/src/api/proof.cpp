/*
 * Takes on proof jobs and answers queries about them. A submission passes from the header and body
 * checks to the assembled token artifacts, then through the disk check into the job queue, and the
 * answer carries the job's id. A status request may wait on the job watch for a final state and
 * adds file texts from the store on demand; the listing returns a snapshot of the jobs. Request
 * bodies and tokens are wiped by scope guards, so the places where a token is moved matter.
 */
#include "ostrel/server/api/proof.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/core/wipe.hpp"
#include "ostrel/server/api/handler_support.hpp"
#include "ostrel/server/issuer_jwks.hpp"

namespace ostrel::server {

namespace json = boost::json;

namespace {

// Both limits are also written out in the error texts below, so a change here has to be made there
// too.
constexpr std::size_t kMaxJwtLength = 4096;
constexpr std::size_t kMaxIdempotencyKeyLength = 255;
// What a client is told to wait before submitting again when the queue is
// full, and before asking again when too many status requests wait.
constexpr std::string_view kQueueFullRetryAfterSecs = "5";
constexpr std::string_view kWaitersFullRetryAfterSecs = "1";

ApiError bad_request(std::string message) {
  return to_api_error(ostrel::Error(ostrel::ErrorCode::kInvalidArgument, std::move(message)));
}

// The Idempotency-Key header: absent, or once with 1 to 255 visible ASCII
// characters (0x21 to 0x7E).
ApiResult<std::optional<std::string>> read_idempotency_key(const Request& request) {
  const std::vector<std::string_view> values = request.header_values("idempotency-key");
  if (values.empty()) return std::optional<std::string>{};
  if (values.size() > 1) return std::unexpected(bad_request("Idempotency-Key must be given once"));
  const std::string_view key = values.front();
  const bool visible = std::all_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
  });
  // all_of is true for an empty range, so an empty key needs its own test. A space (0x20) and DEL
  // (0x7F) fall just outside the accepted range.
  if (key.empty() || key.size() > kMaxIdempotencyKeyLength || !visible) {
    return std::unexpected(
        bad_request("Idempotency-Key must be 1 to 255 visible ASCII characters"));
  }
  return std::optional<std::string>(key);
}

// An error answer with a Retry-After header.
Response retry_later(std::string message, std::string_view after_secs) {
  Response response = error_response(ApiError{std::move(message), 503});
  response.headers.emplace_back("Retry-After", std::string(after_secs));
  return response;
}

// The fields as they arrive, before any length check; to_request turns them into a SubmittedProof.
// An absent email or authority_account stays unset and gets its substitute there, while
// address_salt already starts with its default.
struct ProofGeneratePayload {
  std::string jwt;
  std::optional<std::string> email;
  std::vector<std::uint64_t> ephemeral_pk;
  IntOrBytes user_rand;
  IntOrBytes expiry_time;
  std::vector<std::uint64_t> address_salt = default_zero_salt();
  std::optional<std::vector<std::uint64_t>> authority_account;
};

std::expected<ProofGeneratePayload, TypeError> read_payload(const Value& doc) {
  ProofGeneratePayload out;
  // The required fields are collected in optionals of their own, because an empty string or array
  // in out could not be told from a field that never came.
  std::optional<std::string> jwt;
  std::optional<std::vector<std::uint64_t>> ephemeral_pk;
  std::optional<IntOrBytes> user_rand, expiry_time;
  auto walked =
      visit_fields(doc, "ProofGeneratePayload",
                   {"jwt", "email", "ephemeral_pk", "user_rand", "expiry_time", "address_salt",
                    "authority_account"},
                   [&](std::string_view name, const Value& value) -> std::optional<TypeError> {
                     const std::string path(name);
                     if (name == "jwt") {
                       auto s = read_string(value, path);
                       if (!s) return s.error();
                       jwt = std::move(*s);
                     } else if (name == "email") {
                       // Null counts as absent here and for authority_account; for the other
                       // fields it goes to the reader like any other value.
                       if (value.kind() == Value::Kind::kNull) return std::nullopt;
                       auto s = read_string(value, path);
                       if (!s) return s.error();
                       out.email = std::move(*s);
                     } else if (name == "user_rand" || name == "expiry_time") {
                       auto v = read_int_or_bytes(value, path);
                       if (!v) return v.error();
                       (name == "user_rand" ? user_rand : expiry_time) = std::move(*v);
                     } else if (name == "authority_account" && value.kind() == Value::Kind::kNull) {
                       out.authority_account.reset();
                     } else {
                       // Three names arrive here. The last else takes whatever was not matched
                       // before it, so a new field needs a branch of its own or it would overwrite
                       // authority_account.
                       auto v = read_u64_array(value, path);
                       if (!v) return v.error();
                       if (name == "ephemeral_pk") {
                         ephemeral_pk = std::move(*v);
                       } else if (name == "address_salt") {
                         out.address_salt = std::move(*v);
                       } else {
                         out.authority_account = std::move(*v);
                       }
                     }
                     return std::nullopt;
                   });
  if (!walked) return std::unexpected(walked.error());
  if (!jwt) return std::unexpected(missing_field(doc, "jwt"));
  if (!ephemeral_pk) return std::unexpected(missing_field(doc, "ephemeral_pk"));
  if (!user_rand) return std::unexpected(missing_field(doc, "user_rand"));
  if (!expiry_time) return std::unexpected(missing_field(doc, "expiry_time"));
  out.jwt = std::move(*jwt);
  out.ephemeral_pk = std::move(*ephemeral_pk);
  out.user_rand = std::move(*user_rand);
  out.expiry_time = std::move(*expiry_time);
  return out;
}

// A proof request as the service takes it on: the token and the login
// inputs, whose lengths the request's own checks have settled.
struct SubmittedProof {
  std::string jwt;
  ostrel::login::LoginInputs inputs;
};

bool is_final(const JobRecord& record) {
  return record.phase == JobPhase::kCompleted || record.phase == JobPhase::kFailed;
}

ostrel::Error invalid_jwt(std::string message) {
  return ostrel::Error(ostrel::ErrorCode::kInvalidArgument, std::move(message));
}

// The checks run in a fixed order, the token first and then the byte arrays, and the first failure
// is returned. The payload is taken by value so that its buffers can be moved into the result.
ApiResult<SubmittedProof> to_request(ProofGeneratePayload p, const ServerConfig& config) {
  // A refused request's token is wiped here; an accepted one moves on.
  const auto wipe_token = ostrel::core::on_scope_exit([&p] { ostrel::core::wipe(p.jwt); });
  if (p.jwt.empty()) return std::unexpected(to_api_error(invalid_jwt("jwt cannot be empty")));
  // A token of exactly 4096 bytes passes; one of 4097 is refused.
  if (p.jwt.size() > kMaxJwtLength) {
    return std::unexpected(to_api_error(invalid_jwt("jwt exceeds maximum length of 4096 bytes")));
  }
  SubmittedProof request;
  ostrel::login::LoginInputs& in = request.inputs;
  if (p.authority_account) {
    OSTREL_ASSIGN_OR_RETURN(in.authority_account,
                            fixed_bytes<ostrel::login::kAuthorityAccountLength>(
                                "authority_account", std::move(*p.authority_account)));
  } else {
    in.authority_account = config.default_authority_account;
  }
  OSTREL_ASSIGN_OR_RETURN(in.ephemeral_pk, fixed_bytes<ostrel::login::kEphemeralPkLength>(
                                               "ephemeral_pk", std::move(p.ephemeral_pk)));
  OSTREL_ASSIGN_OR_RETURN(in.user_rand, fixed_bytes<ostrel::login::kUserRandLength>(
                                            "user_rand", std::move(p.user_rand)));
  OSTREL_ASSIGN_OR_RETURN(in.expiry_time, fixed_bytes<ostrel::login::kExpiryTimeLength>(
                                              "expiry_time", std::move(p.expiry_time)));
  OSTREL_ASSIGN_OR_RETURN(in.address_salt, fixed_bytes<ostrel::login::kAddressSaltLength>(
                                               "address_salt", std::move(p.address_salt)));
  // Moved only after the last check that can fail. Moving it earlier would leave the token in
  // request on a refusal, where the guard on p.jwt does not reach it.
  request.jwt = std::move(p.jwt);
  in.email = p.email ? std::move(*p.email) : std::string(ostrel::login::kPlaceholderEmail);
  return request;
}

// The free space of the workspace's file system, measured at the workspace
// root or, before the first job has created it, its nearest existing parent;
// nullopt when it cannot be measured.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& root) {
  // An empty root means the current directory. For a relative work/a with nothing created yet, the
  // probes are work/a, work and then "."; for an absolute path the walk ends at the root
  // directory.
  std::filesystem::path probe = root.empty() ? std::filesystem::path(".") : root;
  while (true) {
    struct statvfs st {};
    if (::statvfs(probe.c_str(), &st) == 0) {
      // Both factors are widened first so that the product is formed in 64 bits. f_bavail counts
      // the blocks open to unprivileged processes, in units of f_frsize.
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    }
    // Only a path that does not exist is worth retrying further up; another failure, or one at "."
    // or the root, ends the search. errno has to be read before another call can change it.
    if (errno != ENOENT || probe == "." || probe == probe.root_path()) return std::nullopt;
    const std::filesystem::path parent = probe.parent_path();
    probe = parent.empty() ? std::filesystem::path(".") : parent;
  }
}

// Refuses new jobs while the workspace has less free space than the floor
// (OSTREL_MIN_FREE_DISK_BYTES): a job that cannot write its witness would
// only fail later, and a full disk hurts every job running beside it.
ostrel::Status check_free_disk(const ServerConfig& config) {
  // A floor of 0 switches the check off without touching the file system. Space equal to the floor
  // is enough: with a floor of 1000, 1000 free bytes pass and 999 are refused.
  if (config.min_free_disk_bytes == 0) return {};
  const std::optional<std::uint64_t> free = free_disk_bytes(config.workspace_root);
  // Unmeasurable: the job goes ahead and reports any write failure itself.
  if (!free || *free >= config.min_free_disk_bytes) return {};
  return ostrel::unavailable(
      fmt::format("not enough free disk space in the workspace: {} has {} bytes free, less than "
                  "the {} bytes required (OSTREL_MIN_FREE_DISK_BYTES); try again later",
                  config.workspace_root.string(), *free, config.min_free_disk_bytes));
}

// Toolchain output: NULs trimmed, invalid UTF-8 replaced; null when unreadable.
json::value toolchain_text(std::optional<std::string> bytes) {
  if (!bytes) return nullptr;
  return json::string(trim_null_bytes(std::move(*bytes)));
}

// Files the service wrote: the text as it is; null when unreadable or not UTF-8.
json::value service_text(const std::optional<std::string>& text) {
  if (!text || !ostrel::core::is_utf8(*text)) return nullptr;
  return json::string(*text);
}

}  // namespace

std::vector<std::uint64_t> default_zero_salt() {
  return std::vector<std::uint64_t>(8, 0);
}

// The order of the steps matters: the keys are refreshed before they are read, and the digest is
// taken before the guard clears the body. context and request are held by value, so they live in
// the coroutine frame across each co_await.
boost::asio::awaitable<Response> generate_proof(JobContext context, Request request) {
  // The body holds the token; so does a refused request's payload.
  const auto wipe_body =
      ostrel::core::on_scope_exit([&request] { ostrel::core::wipe(request.body); });
  auto idempotency_key = read_idempotency_key(request);
  if (!idempotency_key) co_return error_response(idempotency_key.error());
  auto payload = read_json_body<ProofGeneratePayload>(request.body, read_payload);
  if (!payload) co_return std::move(payload.error());
  auto proof_request = to_request(std::move(*payload), context.state->config());
  if (!proof_request) co_return error_response(proof_request.error());
  // Covers the exits, exceptions included, between here and the move into
  // assemble_submitted_token.
  const auto wipe_token =
      ostrel::core::on_scope_exit([&proof_request] { ostrel::core::wipe(proof_request->jwt); });
  // A key id the issuer keys lack may be a key the issuer has just added.
  co_await refresh_for_token(context.state, context.executors, proof_request->jwt);
  // Read after the refresh so that keys it brought in are seen. The shared pointer keeps this set
  // alive while TokenKeys holds only a raw pointer to it, even if another set takes its place
  // meanwhile.
  const std::shared_ptr<const ostrel::login::IssuerKeys> issuers = context.state->issuer_keys();
  const ostrel::login::TokenKeys keys{context.state->signing_key(), issuers.get()};
  auto artifacts = ostrel::login::assemble_submitted_token(keys, std::move(proof_request->jwt),
                                                           std::move(proof_request->inputs));
  if (!artifacts) co_return error_response(to_api_error(artifacts.error()));
  if (const ostrel::Status room = check_free_disk(context.state->config()); !room) {
    co_return error_response(to_api_error(room.error()));
  }
  SubmitRules rules;
  // Without the header, the key and the digest stay at their defaults. The digest covers the raw
  // body bytes, so the same JSON with other spacing gives another digest.
  if (*idempotency_key) {
    rules.idempotency_key = std::move(*idempotency_key);
    rules.body_digest = ostrel::core::sha256_hex(request.body);
  }
  rules.max_queued = context.state->config().max_queued_jobs;
  const ostrel::Result<SubmitOutcome> outcome =
      co_await spawn_proof_job(context, std::move(*artifacts), std::move(rules));
  if (!outcome) co_return error_response(to_api_error(outcome.error()));
  // A replayed submission gets the same kind of answer as a new one, the job id, with nothing to
  // tell the two apart.
  switch (outcome->kind) {
    case SubmitOutcome::Kind::kCreated:
    case SubmitOutcome::Kind::kReplayed:
      break;
    case SubmitOutcome::Kind::kKeyReused:
      co_return error_response(
          ApiError{"Idempotency-Key was already used for a request with a different body", 422});
    case SubmitOutcome::Kind::kQueueFull:
      context.state->telemetry().submission_refused_queue_full();
      co_return retry_later("too many proof jobs are waiting for a proof slot; try again later",
                            kQueueFullRetryAfterSecs);
  }
  co_return success_response({{"job_id", outcome->job_id.to_string()}});
}

// Splits at '&', then at the first '=', and decodes the two halves separately so that an encoded
// '&' or '=' stays data. Empty pairs and unknown keys are passed over; a known key given twice is
// an error even with equal values.
std::expected<ProofStatusQuery, std::string> parse_status_query(std::string_view query) {
  ProofStatusQuery out;
  bool seen[3] = {false, false, false};
  bool seen_wait = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = percent_decode(pair.substr(0, eq), true);
    // A key without '=' has an empty value, which wait_secs and the three flags refuse.
    const std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (key == "wait_secs") {
      if (seen_wait) return std::unexpected(std::string("duplicate field `wait_secs`"));
      seen_wait = true;
      // Decimal digits only (leading zeros allowed), at most kMaxWaitSecs.
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      // Zeros in front are dropped before the length test: 007 leaves 7, while 000 leaves nothing
      // and means 0. min turns the npos of an all-zero or empty value into its size, so that
      // substr yields an empty view.
      const std::string_view significant =
          std::string_view(value).substr(std::min(value.find_first_not_of('0'), value.size()));
      // Starts just above the limit, so a value that is not converted falls into the error below.
      // At most two significant digits are converted, which keeps stoull from overflowing.
      std::uint64_t secs = kMaxWaitSecs + 1;
      if (digits && significant.size() <= 2) {
        secs = significant.empty() ? 0 : std::stoull(std::string(significant));
      }
      if (secs > kMaxWaitSecs) {
        return std::unexpected(
            fmt::format("wait_secs must be a whole number of seconds from 0 to {}", kMaxWaitSecs));
      }
      out.wait_secs = secs;
      continue;
    }
    static constexpr std::string_view kKeys[] = {"include_files", "include_verification_key",
                                                 "include_input"};
    // Must keep the order of kKeys, since one index picks the name, the flag and its seen mark.
    bool* flags[] = {&out.include_files, &out.include_verification_key, &out.include_input};
    for (std::size_t i = 0; i < 3; ++i) {
      if (key != kKeys[i]) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", kKeys[i]));
      seen[i] = true;
      if (value == "true") {
        *flags[i] = true;
      } else if (value == "false") {
        *flags[i] = false;
      } else {
        return std::unexpected(std::string("provided string was not `true` or `false`"));
      }
    }
  }
  return out;
}

// Only the zeros at the end go; one inside the text stays. The bytes a, b, NUL, NUL become ab, and
// a string of nothing but NULs becomes empty.
std::string trim_null_bytes(std::string bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  if (ostrel::core::is_utf8(bytes)) return bytes;
  return ostrel::core::from_utf8_lossy(bytes);
}

// Answers without waiting when no wait was asked for, the job is unknown or it is already final.
// When a wait runs out, the phase reached by then is reported in a normal answer, not as an error.
boost::asio::awaitable<Response> get_proof_status(std::shared_ptr<ServerState> state,
                                                  Request request) {
  auto id = read_job_id(request.params["job_id"]);
  if (!id) co_return std::move(id.error());
  auto query = parse_status_query(request.query);
  if (!query) {
    co_return Response::text(400, "Failed to deserialize query string: " + query.error());
  }
  ostrel::Result<std::optional<JobRecord>> found = co_await state->get_job(*id);
  if (!found) co_return error_response(to_api_error(found.error()));
  if (query->wait_secs > 0 && *found && !is_final(**found)) {
    // Wait for the job's final state, woken by the store, up to wait_secs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(query->wait_secs);
    // The deadline is fixed before the loop, so repeated wakes do not lengthen the wait. The
    // ticket ends with this block, before any files are read.
    std::optional<JobWatch::Ticket> ticket =
        state->job_watch().enlist(*id, co_await boost::asio::this_coro::executor);
    if (!ticket) {
      co_return retry_later("too many status requests are waiting; try again later",
                            kWaitersFullRetryAfterSecs);
    }
    while (true) {
      // Read after enlisting, so that a final state written meanwhile is seen
      // here or rings the ticket.
      found = co_await state->get_job(*id);
      if (!found) co_return error_response(to_api_error(found.error()));
      // A job that disappears during the wait also ends it, and the code below then answers not
      // found.
      if (!*found || is_final(**found)) break;
      // False means that the deadline has passed. One last read picks up a state written since the
      // read above.
      if (!co_await ticket->wait_until(deadline)) {
        found = co_await state->get_job(*id);
        if (!found) co_return error_response(to_api_error(found.error()));
        break;
      }
    }
  }
  // Refers into found, so found must not be assigned again from here on.
  const std::optional<JobRecord>& record = *found;
  if (!record) {
    const ostrel::Error missing(ostrel::ErrorCode::kNotFound, "job not found");
    co_return error_response(to_api_error(missing, ErrorSite::kJobLookup));
  }

  json::object body;
  body["job_id"] = record->id.to_string();
  body["status"] = phase_name(record->phase);
  body["created_at"] = record->created_at.to_rfc3339();
  body["updated_at"] = record->updated_at.to_rfc3339();
  body["error"] = record->error ? json::value(*record->error) : json::value(nullptr);
  // The body has no result key while the record has no result, even when files were asked for.
  if (const auto& r = record->result) {
    auto result_json = to_json(*r);
    if (!result_json) co_return error_response(to_api_error(result_json.error()));
    json::object& result = result_json->as_object();
    // Filled by position: files, input, verification key. The flags in parse_status_query are
    // listed in another order.
    const JobFileSelection which{query->include_files, query->include_input,
                                 query->include_verification_key};
    // Starts as an empty JobFiles, so with no flag set the store is not asked.
    ostrel::Result<JobFiles> texts = JobFiles{};
    if (which.proof_and_public || which.input_and_metadata || which.verification_key) {
      texts = co_await state->store().job_files(*record, which);
      if (!texts) co_return error_response(to_api_error(texts.error()));
    }
    if (query->include_files || query->include_input) {
      json::object files;
      if (query->include_files) {
        files["proof"] = toolchain_text(std::move(texts->proof));
        files["public"] = toolchain_text(std::move(texts->public_inputs));
      }
      if (query->include_input) {
        files["input"] = service_text(texts->input);
        files["metadata"] = service_text(texts->metadata);
      }
      result["files"] = std::move(files);
    }
    if (query->include_verification_key) {
      result["verification_key"] = toolchain_text(std::move(texts->verification_key));
    }
    body["result"] = std::move(result);
  }
  co_return success_response(std::move(body));
}

boost::asio::awaitable<Response> list_jobs(std::shared_ptr<ServerState> state,
                                           Request /*request*/) {
  const ostrel::Result<std::vector<JobRecord>> snapshot = co_await state->jobs_snapshot();
  if (!snapshot) co_return error_response(to_api_error(snapshot.error()));
  const std::vector<JobRecord>& records = *snapshot;
  json::array jobs;
  jobs.reserve(records.size());
  // One record that cannot be rendered fails the whole listing; no partial list is sent.
  for (const auto& record : records) {
    auto value = to_json(record);
    if (!value) co_return error_response(to_api_error(value.error()));
    jobs.push_back(std::move(*value));
  }
  co_return success_response({{"jobs", std::move(jobs)}});
}

}  // namespace ostrel::server
