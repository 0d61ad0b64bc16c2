#!/usr/bin/env node
// The 28 public values a login proof must carry, computed from what a verifier
// knows, and compared with a proof's public.json. Node's standard library only.
//
//   node examples/expected-public.mjs --key <file> [--kid <kid>] --aud <text>
//        --ephemeral-pk <64 hex digits> --expiry <seconds>
//        --authority-account <64 hex digits> --address <64 hex digits>
//        [--public <public.json>]
//
// --key is the issuer's public key: a PEM file (public or private key), a JWK
// file, or a JWKS file (then --kid picks the key). --address is the login's
// 32-byte address (metadata.json's derived_address_hex). Without --public the
// values are printed as a JSON array; with it they are compared one by one,
// and the exit status is 0 when all 28 agree, 1 otherwise (each difference is
// named). docs/verifying.md describes every value.
import { createPublicKey } from "node:crypto";
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";

const LIMB_BITS = 121n;
const LIMBS = 17;
const AUD_BYTES = 155;

function usage(message) {
  console.error(`expected-public: ${message}`);
  process.exit(2);
}

function hexBytes(name, text, length) {
  if (text === undefined) usage(`--${name} is required`);
  const clean = text.trim().toLowerCase().replace(/^0x/, "");
  if (!/^[0-9a-f]*$/.test(clean) || clean.length !== 2 * length) {
    usage(`--${name} must be ${2 * length} hexadecimal digits`);
  }
  return Buffer.from(clean, "hex");
}

// The issuer key's modulus as a BigInt, from PEM, JWK or JWKS (+ kid).
function modulusOf(path, kid) {
  const text = readFileSync(path, "utf8");
  let jwk;
  if (text.includes("-----BEGIN")) {
    jwk = createPublicKey(text).export({ format: "jwk" });
  } else {
    const doc = JSON.parse(text);
    if (Array.isArray(doc.keys)) {
      if (kid === undefined) usage("--kid is required with a JWKS file");
      jwk = doc.keys.find((k) => k.kid === kid);
      if (!jwk) usage(`no key with kid ${JSON.stringify(kid)} in ${path}`);
    } else {
      jwk = doc;
    }
  }
  if (jwk.kty !== "RSA" || typeof jwk.n !== "string") usage("the key is not an RSA key");
  if (jwk.e !== "AQAB") usage("the key's exponent is not 65537");
  const n = BigInt("0x" + Buffer.from(jwk.n, "base64url").toString("hex"));
  if (n.toString(2).length !== 2048) usage("the key's modulus is not 2048 bits");
  return n;
}

// An unsigned integer in `count` limbs of `bits` bits, least significant first.
function limbs(value, bits, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    out.push((value & ((1n << bits) - 1n)).toString());
    value >>= bits;
  }
  return out;
}

// Bytes read as a little-endian integer, in 31-byte (248-bit) field elements.
function packed(bytes) {
  const value = [...bytes].reduceRight((acc, b) => (acc << 8n) | BigInt(b), 0n);
  return limbs(value, 248n, Math.ceil(bytes.length / 31));
}

function expectedPublic({ modulus, aud, ephemeralPk, expiry, authorityAccount, address }) {
  const audBytes = Buffer.from(aud, "utf8");
  if (audBytes.length > AUD_BYTES) usage(`--aud is longer than ${AUD_BYTES} bytes`);
  const audPadded = Buffer.alloc(AUD_BYTES, 0);
  audBytes.copy(audPadded);
  return [
    ...limbs(modulus, LIMB_BITS, LIMBS), // 0-16
    BigInt(expiry).toString(), // 17
    ...packed(ephemeralPk), // 18-19
    ...packed(audPadded), // 20-24
    ...packed(authorityAccount), // 25-26
    ...packed(address.subarray(2)), // 27
  ];
}

const NAMES = [
  ...Array.from({ length: LIMBS }, (_, i) => `modulus[${i}]`),
  "packed_expiry_time",
  "packed_ephemeral_pk[0]",
  "packed_ephemeral_pk[1]",
  ...Array.from({ length: 5 }, (_, i) => `packed_aud_value[${i}]`),
  "packed_authority_account[0]",
  "packed_authority_account[1]",
  "packed_address[0]",
];

function main() {
  const { values } = parseArgs({
    options: {
      key: { type: "string" },
      kid: { type: "string" },
      aud: { type: "string" },
      "ephemeral-pk": { type: "string" },
      expiry: { type: "string" },
      "authority-account": { type: "string" },
      address: { type: "string" },
      public: { type: "string" },
    },
  });
  if (values.key === undefined) usage("--key is required");
  if (values.aud === undefined) usage("--aud is required");
  if (values.expiry === undefined || !/^[0-9]+$/.test(values.expiry) ||
      BigInt(values.expiry) >= 1n << 64n) {
    usage("--expiry must be an unsigned 64-bit decimal integer");
  }
  const expected = expectedPublic({
    modulus: modulusOf(values.key, values.kid),
    aud: values.aud,
    ephemeralPk: hexBytes("ephemeral-pk", values["ephemeral-pk"], 32),
    expiry: values.expiry,
    authorityAccount: hexBytes("authority-account", values["authority-account"], 32),
    address: hexBytes("address", values.address, 32),
  });
  if (values.public === undefined) {
    console.log(JSON.stringify(expected));
    return;
  }
  const actual = JSON.parse(readFileSync(values.public, "utf8"));
  if (!Array.isArray(actual) || actual.length !== expected.length) {
    console.error(`expected-public: ${values.public} does not hold ${expected.length} values`);
    process.exit(1);
  }
  let differences = 0;
  expected.forEach((value, i) => {
    if (String(actual[i]) !== value) {
      differences++;
      console.error(`public[${i}] (${NAMES[i]}): proof has ${actual[i]}, expected ${value}`);
    }
  });
  if (differences > 0) {
    console.error(`expected-public: ${differences} of ${expected.length} values differ`);
    process.exit(1);
  }
  console.log(`expected-public: all ${expected.length} public values agree`);
}

main();
