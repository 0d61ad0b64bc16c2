#pragma once
// The job store on Redis, shared by every replica of the service that names
// the same server and database (OSTREL_REDIS_URL). docs/redis.md describes
// the keys and scripts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "ostrel/core/error.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

struct RedisStoreOptions {
  // How long a replica's claim on a running job lasts without renewal; a job
  // whose lease lapses is taken over by another replica and run again as a
  // new attempt.
  std::chrono::milliseconds lease{15000};
  // Period of lease renewal, fleet heartbeat and connection checks.
  std::chrono::milliseconds tick{2000};
  // Limit on connecting and on each command's wait for its reply.
  std::chrono::milliseconds command_timeout{2000};
  // Lost leases (takeovers after a lapse) after which a job fails instead of
  // running again: a job cannot cycle through the fleet forever. A lost lease
  // is the fleet's fault (a replica that died, stood still or could not reach
  // Redis), not the job's, so the bound is generous.
  std::uint64_t max_lost_leases = 10;
  // Prefix of every key and channel the store uses.
  std::string key_prefix = "ostrel:";
  // This replica's identity in the fleet; empty: replica_id().
  std::string replica;
};

// The options for `config`: its lease (OSTREL_REDIS_LEASE_SECS), the renewal
// period (OSTREL_REDIS_RENEW_MS; by default 2 s, or a quarter of a shorter
// lease) and the bound on lost leases (OSTREL_REDIS_MAX_LOST_LEASES).
[[nodiscard]] RedisStoreOptions redis_store_options(const ServerConfig& config);

// Connects to config.redis_url (which must be set) and returns the store,
// already maintaining its connection, this replica's heartbeat and the leases
// of the jobs it runs, all on `executor`. Error: "failed to connect to Redis
// at {redacted URL}" with the reason as cause.
boost::asio::awaitable<ostrel::Result<std::shared_ptr<JobStore>>> connect_redis_store(
    std::shared_ptr<const ServerConfig> config, boost::asio::any_io_executor executor, Clock clock,
    RedisStoreOptions options);

// The same with the wall clock and the default options. (Not a coroutine
// itself: g++ 12 destroys a defaulted argument of a coroutine twice when the
// call shares its full expression with co_await.)
inline boost::asio::awaitable<ostrel::Result<std::shared_ptr<JobStore>>> connect_redis_store(
    std::shared_ptr<const ServerConfig> config, boost::asio::any_io_executor executor) {
  return connect_redis_store(std::move(config), std::move(executor), &UtcTime::now,
                             RedisStoreOptions{});
}

}  // namespace ostrel::server
