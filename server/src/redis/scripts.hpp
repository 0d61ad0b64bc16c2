#pragma once
// The Lua scripts of the Redis job store. Each step that reads and then
// changes shared state runs as one script, so Redis applies it atomically.
// ARGV[1] is always the key prefix; docs/redis.md lists the keys.
//
// Times in records are fixed-width decimal texts (see time_key in record.hpp),
// so that Lua compares them as strings; sorted-set scores are milliseconds.
// Lease deadlines use Redis's own clock (TIME), so replicas' clocks may differ.
//
// The store runs each script after kPrelude and the `record_fields` list
// (redis::lua_record_fields in record.hpp: the record's fields in the order
// kGet and kList return them).

#include <string_view>

namespace ostrel::server::redis::scripts {

inline constexpr std::string_view kPrelude = R"lua(
local p = ARGV[1]
local function job_key(id) return p .. 'job:' .. id end
local function is_final(phase) return phase == 'completed' or phase == 'failed' end
local function move_phase(id, from, to)
  if from ~= to then
    if from then redis.call('SREM', p .. 'phase:' .. from, id) end
    redis.call('SADD', p .. 'phase:' .. to, id)
  end
end
-- Whether `replica` holding fencing token `epoch` may still write job `id`:
-- nil when it may, else why not ('gone': no record; 'stale': another claim
-- has taken the job since; 'final': the job has its final state).
local function refusal(id, replica, epoch)
  local v = redis.call('HMGET', job_key(id), 'phase', 'owner', 'epoch')
  if not v[1] then return 'gone' end
  if v[3] ~= epoch or v[2] ~= replica then return 'stale' end
  if is_final(v[1]) then return 'final' end
  return nil
end
local function redis_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
)lua";

// ARGV: p, id, now, now_ms, expires, expires_ms, keep_until_ms, input, metadata,
// deadline. A new pending job with its inputs, queued last; replicas are
// woken. Nothing happens (0) once Redis's clock has passed `deadline`: the
// replica has answered 503 by then, so the job must not exist.
inline constexpr std::string_view kSubmit = R"lua(
if redis_ms() > tonumber(ARGV[10]) then return 0 end
local id = ARGV[2]
local key = job_key(id)
redis.call('HSET', key, 'id', id, 'phase', 'pending', 'created', ARGV[3], 'updated', ARGV[3],
  'expires', ARGV[5], 'attempts', '0', 'in.input', ARGV[8], 'in.metadata', ARGV[9])
redis.call('PEXPIREAT', key, ARGV[7])
redis.call('ZADD', p .. 'jobs', ARGV[4], id)
redis.call('ZADD', p .. 'updated', ARGV[4], id)
redis.call('ZADD', p .. 'expiry', ARGV[6], id)
redis.call('SADD', p .. 'phase:pending', id)
redis.call('RPUSH', p .. 'queue', id)
redis.call('PUBLISH', p .. 'wake', id)
return 1
)lua";

// The admission rules of a submission, run around kSubmit in the same script
// (see submission_script in store.cpp). Its five arguments come last and are
// taken off ARGV before kSubmit runs: idempotency key ('' for none), job id,
// body digest, the key's expiry (ms) and the queue bound (0: none).
// A key held for a job that still exists answers {'replayed', job} (same
// body digest) or {'key_reused', job} and writes nothing; so does a queue of
// `bound` waiting jobs ({'queue_full', ''}). Otherwise kSubmit runs, and the
// key is set (NX) to "job digest" with the job's expiry: {'created', id}, or
// {'late', id} when kSubmit declined.
inline constexpr std::string_view kAdmitHead = R"lua(
local admit_bound = tonumber(table.remove(ARGV))
local admit_keep = table.remove(ARGV)
local admit_digest = table.remove(ARGV)
local admit_id = table.remove(ARGV)
local admit_key = table.remove(ARGV)
if admit_key ~= '' then
  admit_key = p .. 'idempotency:' .. admit_key
  local held = redis.call('GET', admit_key)
  if held then
    local job, digest = string.match(held, '^(%S+) (%S+)$')
    if job and redis.call('EXISTS', job_key(job)) == 1 then
      if digest == admit_digest then return {'replayed', job} end
      return {'key_reused', job}
    end
    redis.call('DEL', admit_key)
  end
end
if admit_bound > 0 and redis.call('LLEN', p .. 'queue') >= admit_bound then
  return {'queue_full', ''}
end
local function admit_create()
)lua";

inline constexpr std::string_view kAdmitTail = R"lua(
end
if admit_create() ~= 1 then return {'late', admit_id} end
if admit_key ~= '' then
  redis.call('SET', admit_key, admit_id .. ' ' .. admit_digest, 'PXAT', admit_keep, 'NX')
end
return {'created', admit_id}
)lua";

// ARGV: p, id, keep_until_ms, created_ms, updated_ms, expires_ms, field, value, ...
// Stores a whole record in place of any stored under its id (not queued).
inline constexpr std::string_view kPut = R"lua(
local id = ARGV[2]
local key = job_key(id)
local old = redis.call('HGET', key, 'phase')
if old then redis.call('SREM', p .. 'phase:' .. old, id) end
redis.call('DEL', key)
local fields = {}
for i = 7, #ARGV do fields[#fields + 1] = ARGV[i] end
redis.call('HSET', key, unpack(fields))
redis.call('SADD', p .. 'phase:' .. redis.call('HGET', key, 'phase'), id)
redis.call('PEXPIREAT', key, ARGV[3])
redis.call('ZADD', p .. 'jobs', ARGV[4], id)
redis.call('ZADD', p .. 'updated', ARGV[5], id)
redis.call('ZADD', p .. 'expiry', ARGV[6], id)
return 1
)lua";

// ARGV: p, id. The record's fields in record_fields order (nil: absent).
inline constexpr std::string_view kGet = R"lua(
return redis.call('HMGET', job_key(ARGV[2]), unpack(record_fields))
)lua";

// ARGV: p, cursor id ('' for the first page), cursor score, count. One page
// of the job list, oldest first: up to `count` entries after the cursor (the
// last entry of the previous page; when that record has left meanwhile, the
// place where it stood). Returns {entries read, last id, last score,
// records}, each record as kGet gives it followed by the job's id as the
// job list names it; entries whose record is gone are left out.
inline constexpr std::string_view kListPage = R"lua(
local jobs = p .. 'jobs'
local cursor, start = ARGV[2], 0
if cursor ~= '' then
  local rank = redis.call('ZRANK', jobs, cursor)
  if rank then
    start = rank + 1
  else
    local score = ARGV[3]
    start = redis.call('ZCOUNT', jobs, '-inf', '(' .. score)
    for _, id in ipairs(redis.call('ZRANGEBYSCORE', jobs, score, score)) do
      if id < cursor then start = start + 1 end
    end
  end
end
local entries = redis.call('ZRANGE', jobs, start, start + tonumber(ARGV[4]) - 1, 'WITHSCORES')
local out = {}
for i = 1, #entries, 2 do
  local id = entries[i]
  local values = redis.call('HMGET', job_key(id), unpack(record_fields))
  if values[1] then
    values[#record_fields + 1] = id
    out[#out + 1] = values
  end
end
if #entries == 0 then return {0, '', '', out} end
return {#entries / 2, entries[#entries - 1], entries[#entries], out}
)lua";

// ARGV: p, replica, lease_ms, max_lost, now, now_ms, abandon_message,
// deadline, then the ids of the jobs this replica still runs. Takes the next
// job for `replica`: first a running job whose lease has lapsed (its replica
// stopped or lost touch with Redis; it runs again from the start as a new
// attempt, or fails once it has lost max_lost leases), then the oldest queued
// job. A job this replica still runs is never taken again by it: a run whose
// lease lapsed either renews it (nobody took it meanwhile) or stops.
// Every grant gets a fresh fencing token (`epoch`, from the fleet's counter):
// renewals, progress and the final state are accepted only with it.
// Returns {id, input, metadata, expires, attempt, kind, previous owner,
// abandoned ids, epoch, lost leases}, or {'', abandoned ids} when there is
// nothing to take (or the replica has stopped waiting: Redis's clock is past
// `deadline`).
inline constexpr std::string_view kClaim = R"lua(
local replica, lease, max_lost = ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4])
local now, now_ms = ARGV[5], ARGV[6]
local clock = redis_ms()
if clock > tonumber(ARGV[8]) then return {'', {}} end
local mine = {}
for i = 9, #ARGV do mine[ARGV[i]] = true end
local abandoned = {}
local function grant(id, key, kind, previous)
  local epoch = redis.call('INCR', p .. 'epoch')
  local attempt = redis.call('HINCRBY', key, 'attempts', 1)
  redis.call('HSET', key, 'owner', replica, 'epoch', tostring(epoch))
  redis.call('ZADD', p .. 'running', clock + lease, id)
  local v = redis.call('HMGET', key, 'in.input', 'in.metadata', 'expires', 'lost')
  return {id, v[1] or '', v[2] or '', v[3] or '', attempt, kind, previous or '', abandoned,
    epoch, tonumber(v[4] or '0')}
end
local lapsed = redis.call('ZRANGEBYSCORE', p .. 'running', '-inf', '(' .. clock, 'LIMIT', 0, 64)
for _, id in ipairs(lapsed) do
  if not mine[id] then
    local key = job_key(id)
    local cur = redis.call('HGET', key, 'phase')
    if (not cur) or is_final(cur) then
      redis.call('ZREM', p .. 'running', id)
    else
      local lost = redis.call('HINCRBY', key, 'lost', 1)
      local previous = redis.call('HGET', key, 'owner')
      redis.call('ZADD', p .. 'updated', now_ms, id)
      if lost >= max_lost then
        move_phase(id, cur, 'failed')
        redis.call('HSET', key, 'phase', 'failed', 'error', ARGV[7], 'updated', now, 'finished', now)
        redis.call('HDEL', key, 'in.input', 'in.metadata')
        redis.call('ZREM', p .. 'running', id)
        abandoned[#abandoned + 1] = id
      else
        move_phase(id, cur, 'pending')
        redis.call('HSET', key, 'phase', 'pending', 'updated', now)
        redis.call('HDEL', key, 'started')
        return grant(id, key, 'takeover', previous)
      end
    end
  end
end
for _ = 1, 32 do
  local id = redis.call('LPOP', p .. 'queue')
  if not id then break end
  local key = job_key(id)
  if redis.call('HGET', key, 'phase') == 'pending' then return grant(id, key, 'queued', nil) end
end
return {'', abandoned}
)lua";

// ARGV: p, replica, lease_ms, then id, epoch, id, epoch, ... Extends the
// leases `replica` still holds with those tokens (a lease that lapsed but was
// not taken over is extended too); returns {id, reason} for each one it no
// longer holds (reasons as `refusal` gives them).
inline constexpr std::string_view kRenew = R"lua(
local replica, lease = ARGV[2], tonumber(ARGV[3])
local clock = redis_ms()
local lost = {}
for i = 4, #ARGV - 1, 2 do
  local id = ARGV[i]
  local reason = refusal(id, replica, ARGV[i + 1])
  if not reason and not redis.call('ZSCORE', p .. 'running', id) then reason = 'gone' end
  if reason then
    lost[#lost + 1] = {id, reason}
  else
    redis.call('ZADD', p .. 'running', 'XX', clock + lease, id)
  end
end
return lost
)lua";

// ARGV: p, id, replica, epoch, phase ('' keeps it), now, now_ms, started ('1':
// set started to now). Only the replica that holds the job with this token
// changes it, and only before its final state. Returns 'ok' or `refusal`'s reason.
inline constexpr std::string_view kProgress = R"lua(
local id = ARGV[2]
local key = job_key(id)
local reason = refusal(id, ARGV[3], ARGV[4])
if reason then return reason end
if ARGV[5] ~= '' then
  move_phase(id, redis.call('HGET', key, 'phase'), ARGV[5])
  redis.call('HSET', key, 'phase', ARGV[5])
end
if ARGV[8] == '1' then redis.call('HSET', key, 'started', ARGV[6]) end
redis.call('HSET', key, 'updated', ARGV[6])
redis.call('ZADD', p .. 'updated', ARGV[7], id)
return 'ok'
)lua";

// ARGV: p, id, replica, epoch, now, now_ms, outcome ('completed' or 'failed'),
// error, field, value, ... Writes the final state once, and only with the
// token of the job's current claim: 'ok'; 'done' when the job has one
// already; 'stale' when another claim has taken the job since (nothing is
// written); 'gone' when the record no longer exists. The inputs (which hold
// the user's token) are dropped with it; a failed run is counted in
// `failures`.
inline constexpr std::string_view kFinish = R"lua(
local id = ARGV[2]
local key = job_key(id)
local reason = refusal(id, ARGV[3], ARGV[4])
if reason == 'final' then return 'done' end
if reason then return reason end
local cur = redis.call('HGET', key, 'phase')
move_phase(id, cur, ARGV[7])
if ARGV[7] == 'failed' then
  redis.call('HSET', key, 'phase', 'failed', 'error', ARGV[8], 'updated', ARGV[5],
    'finished', ARGV[5])
  redis.call('HINCRBY', key, 'failures', 1)
else
  redis.call('HDEL', key, 'error')
  local fields = {'phase', 'completed', 'updated', ARGV[5], 'finished', ARGV[5]}
  for i = 9, #ARGV do fields[#fields + 1] = ARGV[i] end
  redis.call('HSET', key, unpack(fields))
end
redis.call('HDEL', key, 'in.input', 'in.metadata')
redis.call('ZREM', p .. 'running', id)
redis.call('ZADD', p .. 'updated', ARGV[6], id)
return 'ok'
)lua";

// ARGV: p, now, now_ms, limit. Removes up to `limit` records whose expiry
// lies before now (and index entries whose record has already expired);
// returns {removed ids, candidates examined}.
inline constexpr std::string_view kPrune = R"lua(
local now = ARGV[2]
local ids = redis.call('ZRANGEBYSCORE', p .. 'expiry', '-inf', ARGV[3], 'LIMIT', 0,
  tonumber(ARGV[4]))
local removed = {}
for _, id in ipairs(ids) do
  local key = job_key(id)
  local v = redis.call('HMGET', key, 'expires', 'phase', 'owner')
  if (not v[1]) or v[1] < now then
    if v[2] then
      redis.call('SREM', p .. 'phase:' .. v[2], id)
      if v[2] == 'pending' and not v[3] then redis.call('LREM', p .. 'queue', 0, id) end
    else
      for _, phase in ipairs({'pending', 'witness', 'proving', 'verifying', 'completed',
          'failed'}) do
        redis.call('SREM', p .. 'phase:' .. phase, id)
      end
    end
    redis.call('DEL', key)
    redis.call('ZREM', p .. 'jobs', id)
    redis.call('ZREM', p .. 'updated', id)
    redis.call('ZREM', p .. 'expiry', id)
    redis.call('ZREM', p .. 'running', id)
    removed[#removed + 1] = id
  end
end
return {removed, #ids}
)lua";

// ARGV: p. {pending, witness, proving, verifying, completed, failed,
// oldest created, latest updated, queued, running}.
inline constexpr std::string_view kMetrics = R"lua(
local out = {}
for i, phase in ipairs({'pending', 'witness', 'proving', 'verifying', 'completed', 'failed'}) do
  out[i] = redis.call('SCARD', p .. 'phase:' .. phase)
end
local function extreme(zset, latest, field)
  local edge
  if latest then
    edge = redis.call('ZREVRANGE', zset, 0, 0, 'WITHSCORES')
  else
    edge = redis.call('ZRANGE', zset, 0, 0, 'WITHSCORES')
  end
  if #edge == 0 then return false end
  local best = false
  for _, id in ipairs(redis.call('ZRANGEBYSCORE', zset, edge[2], edge[2])) do
    local v = redis.call('HGET', job_key(id), field)
    if v and ((not best) or (latest and v > best) or ((not latest) and v < best)) then
      best = v
    end
  end
  return best
end
out[7] = extreme(p .. 'jobs', false, 'created')
out[8] = extreme(p .. 'updated', true, 'updated')
out[9] = redis.call('LLEN', p .. 'queue')
out[10] = redis.call('ZCARD', p .. 'running')
return out
)lua";

// ARGV: p. {queued, running}.
inline constexpr std::string_view kQueueStats = R"lua(
return {redis.call('LLEN', p .. 'queue'), redis.call('ZCARD', p .. 'running')}
)lua";

// ARGV: p, replica, digest, started, ttl_ms. Publishes this replica's
// heartbeat; returns Redis's clock (ms) and every live replica as {id,
// digest, started}.
inline constexpr std::string_view kHeartbeat = R"lua(
local key = p .. 'replica:' .. ARGV[2]
redis.call('HSET', key, 'digest', ARGV[3], 'started', ARGV[4])
redis.call('PEXPIRE', key, ARGV[5])
redis.call('SADD', p .. 'replicas', ARGV[2])
local out = {}
for _, r in ipairs(redis.call('SMEMBERS', p .. 'replicas')) do
  local v = redis.call('HMGET', p .. 'replica:' .. r, 'digest', 'started')
  if v[1] then
    out[#out + 1] = {r, v[1], v[2] or ''}
  else
    redis.call('SREM', p .. 'replicas', r)
  end
end
return {redis_ms(), out}
)lua";

}  // namespace ostrel::server::redis::scripts
