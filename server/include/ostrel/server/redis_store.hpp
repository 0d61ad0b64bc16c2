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
  // whose lease lapses is taken over by another replica and run again.
  std::chrono::milliseconds lease{15000};
  // Period of lease renewal, fleet heartbeat and connection checks.
  std::chrono::milliseconds tick{2000};
  // Limit on connecting and on each command's wait for its reply.
  std::chrono::milliseconds command_timeout{2000};
  // Runs of one job (the first and each takeover) before it fails.
  std::uint64_t max_attempts = 3;
  // Prefix of every key and channel the store uses.
  std::string key_prefix = "ostrel:";
  // This replica's identity in the fleet; empty: replica_id().
  std::string replica;
};

// The options for `config`: its lease (OSTREL_REDIS_LEASE_SECS), renewed at
// least four times per lease.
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
