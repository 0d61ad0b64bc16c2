#!/usr/bin/env node
// A small client of ostrel-server: issues a test token, submits it for
// proving (with an Idempotency-Key, so that retries make no second job),
// waits for the job to end (wait_secs: the service answers when it ends) and
// prints the proof.
//
//   node examples/client.mjs [base-url]        (default http://127.0.0.1:8080)
//
// Exit status 0 when the job completed, 1 otherwise. Other scripts import its
// parts (bench/job_latency.sh): client(base), login, issueToken, submitJob, waitForJob.

import { randomUUID } from 'node:crypto';
import { realpathSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// A caller of the service at `base`: call(method, path, body, headers)
// answers the parsed JSON, or throws when it is not a success: the error has
// `status` (the HTTP status; absent when no answer came) and `retryAfter`
// (seconds, from a 503's Retry-After).
export function client(base) {
  const root = base.replace(/\/$/, '');
  return async function call(method, path, body, headers = {}) {
    const response = await fetch(root + path, {
      method,
      headers: { ...(body ? { 'Content-Type': 'application/json' } : {}), ...headers },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    const fail = (message) => {
      const error = new Error(`${method} ${path}: HTTP ${response.status}: ${message}`);
      error.status = response.status;
      const after = Number(response.headers.get('retry-after'));
      if (after > 0) error.retryAfter = after;
      return error;
    };
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw fail(text);
    }
    if (!json.success) throw fail(json.error);
    return json;
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The login inputs a wallet would hold: an ephemeral public key, its randomness and expiry.
export const login = {
  email: 'user@example.org',
  ephemeral_pk: Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256),
  user_rand: 1258295,
  expiry_time: 1756186040,
};

// A test token for `login`: the issuance answer's jwt_data.
export async function issueToken(call) {
  return (await call('POST', '/api/jwt/generate', login)).jwt_data;
}

// Submits `jwt` with `login`'s inputs; the job's identifier. One logical
// submission has one Idempotency-Key (a random UUID), sent again on every
// retry: a retry after a lost answer (no status) or a 503 (full queue, store
// unreachable; after its Retry-After) then answers the same job instead of
// making a second one. Other refusals are thrown at once.
export async function submitJob(call, jwt, { attempts = 5, key = randomUUID() } = {}) {
  const body = {
    jwt,
    ephemeral_pk: login.ephemeral_pk,
    user_rand: login.user_rand,
    expiry_time: login.expiry_time,
  };
  for (let attempt = 1; ; attempt++) {
    try {
      const { job_id } = await call('POST', '/api/proof/generate', body, { 'Idempotency-Key': key });
      return job_id;
    } catch (error) {
      const retriable = error.status === undefined || error.status === 503;
      if (!retriable || attempt >= attempts) throw error;
      await sleep(1000 * (error.retryAfter ?? attempt));
    }
  }
}

// Waits until the job is completed or failed and answers its last status
// (fetched with `query`). Each request asks the service to hold the answer
// until the job ends, at most `waitSecs` (0 to 60); a job still running then
// is asked again after `intervalMs`. `onChange(status)` sees each new phase.
export async function waitForJob(call, id, { intervalMs = 250, query = '', waitSecs = 30, onChange } = {}) {
  const wait = `wait_secs=${waitSecs}`;
  const target = `/api/proof/status/${id}${query ? `${query}&${wait}` : `?${wait}`}`;
  let last = '';
  for (;;) {
    const status = await call('GET', target);
    if (status.status !== last) {
      last = status.status;
      if (onChange) onChange(status);
    }
    if (status.status === 'completed' || status.status === 'failed') return status;
    await sleep(intervalMs);
  }
}

async function main() {
  const call = client(process.argv[2] ?? process.env.OSTREL_URL ?? 'http://127.0.0.1:8080');
  const issued = await issueToken(call);
  console.log(`issued token for subject ${issued.sub_id}`);
  const id = await submitJob(call, issued.jwt);
  console.log(`submitted job ${id}`);
  const started = Date.now();
  const status = await waitForJob(call, id, {
    query: '?include_files=true',
    onChange: (s) => console.log(`  ${((Date.now() - started) / 1000).toFixed(1)}s  ${s.status}`),
  });
  if (status.status === 'failed') {
    console.error(`job failed: ${status.error}`);
    process.exit(1);
  }
  console.log(`completed in ${status.result.duration_ms} ms`);
  console.log('proof:', status.result.files.proof);
  console.log('public inputs:', status.result.files.public);
}

if (process.argv[1] && import.meta.url === pathToFileURL(realpathSync(process.argv[1])).href) await main();
