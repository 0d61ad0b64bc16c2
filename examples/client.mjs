#!/usr/bin/env node
// A small client of ostrel-server: issues a test token, submits it for
// proving, polls the job until it ends and prints the proof.
//
//   node examples/client.mjs [base-url]        (default http://127.0.0.1:8080)
//
// Exit status 0 when the job completed, 1 otherwise.

const base = (process.argv[2] ?? process.env.OSTREL_URL ?? 'http://127.0.0.1:8080').replace(/\/$/, '');

async function call(method, path, body) {
  const response = await fetch(base + path, {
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
}

// The login inputs a wallet would hold: an ephemeral public key, its randomness and expiry.
const login = {
  email: 'user@example.org',
  ephemeral_pk: Array.from({ length: 32 }, (_, i) => (i * 7 + 1) % 256),
  user_rand: 1258295,
  expiry_time: 1756186040,
};

const issued = await call('POST', '/api/jwt/generate', login);
console.log(`issued token for subject ${issued.jwt_data.sub_id}`);

const { job_id } = await call('POST', '/api/proof/generate', {
  jwt: issued.jwt_data.jwt,
  ephemeral_pk: login.ephemeral_pk,
  user_rand: login.user_rand,
  expiry_time: login.expiry_time,
});
console.log(`submitted job ${job_id}`);

const started = Date.now();
let status;
let last = '';
for (;;) {
  status = await call('GET', `/api/proof/status/${job_id}?include_files=true`);
  if (status.status !== last) {
    console.log(`  ${((Date.now() - started) / 1000).toFixed(1)}s  ${status.status}`);
    last = status.status;
  }
  if (status.status === 'completed' || status.status === 'failed') break;
  await new Promise((resolve) => setTimeout(resolve, 250));
}

if (status.status === 'failed') {
  console.error(`job failed: ${status.error}`);
  process.exit(1);
}
console.log(`completed in ${status.result.duration_ms} ms`);
console.log('proof:', status.result.files.proof);
console.log('public inputs:', status.result.files.public);
