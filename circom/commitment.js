#!/usr/bin/env node
// Recomputes the example circuit's public output (templates/main.circom) from
// an input.json, with circomlibjs's Poseidon and without the circuit, and
// prints it as a decimal string.
//
//   node circom/commitment.js path/to/input.json
//
// Commitment definition (the same text heads main.circom):
//   1. M = `message` (1024 bytes) packed little-endian, 31 bytes per field
//      element: M[j] = sum_{k=0..30, 31j+k < 1024} message[31j+k] * 256^k,
//      j = 0..33 (34 elements; the last holds message[1023] alone).
//   2. E = the 103 field elements, in this order (input.json's member order,
//      with `message` replaced by M):
//        M[0..33], message_length, modulus[0..16], signature[0..16], period,
//        nonce_l, nonce_r, packed_expiry_time, packed_ephemeral_pk[0..1],
//        user_rand[0..7], aud_l, aud_r, packed_aud_value[0..4], sub_l, sub_r,
//        packed_authority_account[0..1], salt[0..7], packed_address[0].
//   3. A Poseidon hash chain over E in chunks of 15:
//        h_0 = 0,
//        h_{k+1} = Poseidon(h_k, E[15k], ..., E[min(15k+14, 102)]), k = 0..6,
//      Poseidon(x_1..x_t) being circomlib's Poseidon(t), i.e. circomlibjs's
//      poseidon([x_1..x_t]). commitment = h_7.
//
// The input must have exactly the circuit's members and sizes, every value a
// decimal string (or a non-negative integer) below the BN254 scalar field's
// modulus, and every message entry below 256; anything else is refused with
// exit status 1, since the circuit would not accept it either.
'use strict'

const fs = require('fs')
const { buildPoseidon } = require('circomlibjs')

const FIELD_MODULUS =
    21888242871839275222246405745257275088548364400416287714263306452917324975617n

// input.json's members in file order, with their sizes (null: a single value).
const MEMBERS = [
    ['message', 1024],
    ['message_length', null],
    ['modulus', 17],
    ['signature', 17],
    ['period', null],
    ['nonce_l', null],
    ['nonce_r', null],
    ['packed_expiry_time', null],
    ['packed_ephemeral_pk', 2],
    ['user_rand', 8],
    ['aud_l', null],
    ['aud_r', null],
    ['packed_aud_value', 5],
    ['sub_l', null],
    ['sub_r', null],
    ['packed_authority_account', 2],
    ['salt', 8],
    ['packed_address', 1],
]
const BYTES_PER_ELEMENT = 31
const CHUNK = 15

function fieldElement(value, where) {
    let n
    if (typeof value === 'string' && /^[0-9]+$/.test(value)) {
        n = BigInt(value)
    } else if (Number.isSafeInteger(value) && value >= 0) {
        n = BigInt(value)
    } else {
        throw new Error(`${where}: not a non-negative decimal integer: ${JSON.stringify(value)}`)
    }
    if (n >= FIELD_MODULUS) throw new Error(`${where}: not below the field modulus`)
    return n
}

// The members as BigInt values (arrays for list members), checked.
function readInput(input) {
    if (input === null || typeof input !== 'object' || Array.isArray(input)) {
        throw new Error('input is not a JSON object')
    }
    const expected = new Set(MEMBERS.map(([name]) => name))
    for (const name of Object.keys(input)) {
        if (!expected.has(name)) throw new Error(`unexpected member: ${name}`)
    }
    const values = {}
    for (const [name, size] of MEMBERS) {
        if (!(name in input)) throw new Error(`missing member: ${name}`)
        const v = input[name]
        if (size === null) {
            values[name] = fieldElement(v, name)
        } else {
            if (!Array.isArray(v) || v.length !== size) {
                throw new Error(`${name}: expected a list of ${size}`)
            }
            values[name] = v.map((x, i) => fieldElement(x, `${name}[${i}]`))
        }
    }
    values.message.forEach((b, i) => {
        if (b > 255n) throw new Error(`message[${i}]: not a byte`)
    })
    return values
}

function packBytes(bytes) {
    const out = []
    for (let start = 0; start < bytes.length; start += BYTES_PER_ELEMENT) {
        let acc = 0n
        const group = bytes.slice(start, start + BYTES_PER_ELEMENT)
        group.forEach((b, k) => {
            acc += b << BigInt(8 * k)
        })
        out.push(acc)
    }
    return out
}

// The 103 hashed elements, in the order of the definition above.
function commitmentElements(values) {
    const elements = packBytes(values.message)
    for (const [name] of MEMBERS.slice(1)) {
        const v = values[name]
        if (Array.isArray(v)) elements.push(...v)
        else elements.push(v)
    }
    return elements
}

async function commitment(input) {
    const elements = commitmentElements(readInput(input))
    const poseidon = await buildPoseidon()
    let h = 0n
    for (let start = 0; start < elements.length; start += CHUNK) {
        h = poseidon.F.toObject(poseidon([h, ...elements.slice(start, start + CHUNK)]))
    }
    return h.toString(10)
}

async function main() {
    if (process.argv.length !== 3) {
        console.error('usage: node commitment.js <input.json>')
        process.exit(2)
    }
    const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
    console.log(await commitment(input))
}

module.exports = { commitment, commitmentElements, packBytes }

if (require.main === module) {
    main().catch((err) => {
        console.error(`commitment: ${err.message}`)
        process.exit(1)
    })
}
