#!/usr/bin/env node
// A small client of ostrel-server: issues a test token, submits it for
// proving, polls the job until it ends and prints the proof.
//
//   node examples/client.mjs [base-url]        (default http://127.0.0.1:8080)
//
// Exit status 0 when the job completed, 1 otherwise. Other scripts import its
// parts (bench/job_latency.sh): client(base), login, issueToken, submitJob, waitForJob.

import { realpathSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// A caller of the service at `base`: call(method, path, body) answers the
// parsed JSON, or throws with the status and the error when it is not a success.
export function client(base) {
  const root = base.replace(/\/$/, '');
  return async function call(method, path, body) {
    const response = await fetch(root + path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new Error(`${method} ${path}: HTTP ${response.status}: ${text}`);
    }
    if (!json.success) throw new Error(`${method} ${path}: HTTP ${response.status}: ${json.error}`);
    return json;
  };
}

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

// Submits `jwt` with `login`'s inputs; the job's identifier.
export async function submitJob(call, jwt) {
  const { job_id } = await call('POST', '/api/proof/generate', {
    jwt,
    ephemeral_pk: login.ephemeral_pk,
    user_rand: login.user_rand,
    expiry_time: login.expiry_time,
  });
  return job_id;
}

// Polls the job every `intervalMs` until it is completed or failed; its last
// status (fetched with `query`). `onChange(status)` sees each new phase.
export async function waitForJob(call, id, { intervalMs = 250, query = '', onChange } = {}) {
  let last = '';
  for (;;) {
    const status = await call('GET', `/api/proof/status/${id}${query}`);
    if (status.status !== last) {
      last = status.status;
      if (onChange) onChange(status);
    }
    if (status.status === 'completed' || status.status === 'failed') return status;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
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
