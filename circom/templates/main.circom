pragma circom 2.1.0;

// Example circuit for the proof service.
//
// It takes exactly the members of the service's input.json, checks the
// relations that the service's input assembly guarantees, and publishes one
// value: a Poseidon commitment to every input. It proves nothing about the
// token's signature or claims; it exists so that a deployment can produce
// and verify real Groth16 proofs end to end before it has a circuit of its own.
//
// Relations enforced (a witness cannot be computed when one is broken):
//   - every `message` entry is a byte (below 256);
//   - 0 <= message_length <= 1024, and every `message` byte at an index at or
//     after message_length is zero;
//   - 0 <= period < 1024 and message[period] is "." (46);
//   - aud_l < aud_r, nonce_l < nonce_r and sub_l < sub_r, each offset first
//     checked to be below 2^10 (offsets point into the decoded payload, which
//     is shorter than the 1024-byte signing input) so the comparison is sound.
//
// Public output `commitment` (recomputed outside the circuit by
// circom/commitment.js with circomlibjs's Poseidon):
//   1. M = `message` packed little-endian, 31 bytes per field element:
//      M[j] = sum_{k=0..30, 31j+k < 1024} message[31j+k] * 256^k, j = 0..33
//      (34 elements; the last holds message[1023] alone).
//   2. E = the 103 field elements, in this order (input.json's member order,
//      with `message` replaced by M):
//        M[0..33], message_length, modulus[0..16], signature[0..16], period,
//        nonce_l, nonce_r, packed_expiry_time, packed_ephemeral_pk[0..1],
//        user_rand[0..7], aud_l, aud_r, packed_aud_value[0..4], sub_l, sub_r,
//        packed_authority_account[0..1], salt[0..7], packed_address[0].
//   3. A Poseidon hash chain over E in chunks of 15:
//        h_0 = 0,
//        h_{k+1} = Poseidon(h_k, E[15k], ..., E[min(15k+14, 102)]),  k = 0..6,
//      where Poseidon(x_1..x_t) is circomlib's Poseidon(t) (circomlibjs
//      poseidon([x_1..x_t])). The six full chunks use Poseidon(16), the last
//      one (13 elements) Poseidon(14). commitment = h_7.
//
// circomlib is pinned in circom/package.json and installed into
// circom/node_modules by scripts/npm-deps.sh; it is included by a path
// relative to this file. It has to live below circom/, the compiler's working
// directory (the parent of the templates directory): the WebAssembly compiler
// joins an include to the including file's path as given on the command line
// (templates/main.circom), and refuses a path that climbs above its working
// directory from there or a symbolic link that leads out of it. The service's
// command line has no -l option to add a library directory. A native circom
// resolves the same relative includes.

include "../node_modules/circomlib/circuits/bitify.circom";
include "../node_modules/circomlib/circuits/comparators.circom";
include "../node_modules/circomlib/circuits/multiplexer.circom";
include "../node_modules/circomlib/circuits/poseidon.circom";

// Packs n bytes (each already checked to be below 256) little-endian into
// ceil(n / 31) field elements, 31 bytes per element.
template PackBytes31(n) {
    var count = (n + 30) \ 31;
    signal input in[n];
    signal output out[count];

    for (var e = 0; e < count; e++) {
        var acc = 0;
        var scale = 1;
        for (var k = 0; k < 31 && 31 * e + k < n; k++) {
            acc += in[31 * e + k] * scale;
            scale *= 256;
        }
        out[e] <== acc;
    }
}

// Poseidon hash chain: h_0 = 0, h_{k+1} = Poseidon(h_k, next chunk of up to
// `chunk` elements); out is the last h.
template PoseidonChain(n, chunk) {
    var rounds = (n + chunk - 1) \ chunk;
    signal input in[n];
    signal output out;

    signal h[rounds + 1];
    component hashers[rounds];
    h[0] <== 0;
    for (var r = 0; r < rounds; r++) {
        var width = n - chunk * r < chunk ? n - chunk * r : chunk;
        hashers[r] = Poseidon(width + 1);
        hashers[r].inputs[0] <== h[r];
        for (var j = 0; j < width; j++) {
            hashers[r].inputs[j + 1] <== in[chunk * r + j];
        }
        h[r + 1] <== hashers[r].out;
    }
    out <== h[rounds];
}

// left < right, with both below 2^bits.
template OrderedOffsets(bits) {
    signal input left;
    signal input right;

    component leftBits = Num2Bits(bits);
    leftBits.in <== left;
    component rightBits = Num2Bits(bits);
    rightBits.in <== right;

    component less = LessThan(bits);
    less.in[0] <== left;
    less.in[1] <== right;
    less.out === 1;
}

template LoginCommitment(maxMessageLength, modulusLimbs, offsetBits) {
    signal input message[maxMessageLength];
    signal input message_length;
    signal input modulus[modulusLimbs];
    signal input signature[modulusLimbs];
    signal input period;
    signal input nonce_l;
    signal input nonce_r;
    signal input packed_expiry_time;
    signal input packed_ephemeral_pk[2];
    signal input user_rand[8];
    signal input aud_l;
    signal input aud_r;
    signal input packed_aud_value[5];
    signal input sub_l;
    signal input sub_r;
    signal input packed_authority_account[2];
    signal input salt[8];
    signal input packed_address[1];

    signal output commitment;

    // Every message entry is a byte.
    component byteBits[maxMessageLength];
    for (var i = 0; i < maxMessageLength; i++) {
        byteBits[i] = Num2Bits(8);
        byteBits[i].in <== message[i];
    }

    // message_length is one of 0..maxMessageLength: the decoder's one-hot
    // output sums to 1 only then. beyond[i] = 1 exactly when i >= message_length.
    component lengthAt = Decoder(maxMessageLength + 1);
    lengthAt.inp <== message_length;
    lengthAt.success === 1;
    signal beyond[maxMessageLength];
    beyond[0] <== lengthAt.out[0];
    for (var i = 1; i < maxMessageLength; i++) {
        beyond[i] <== beyond[i - 1] + lengthAt.out[i];
    }
    for (var i = 0; i < maxMessageLength; i++) {
        message[i] * beyond[i] === 0;
    }

    // The byte at `period` is ".".
    component periodAt = Decoder(maxMessageLength);
    periodAt.inp <== period;
    periodAt.success === 1;
    component atPeriod = EscalarProduct(maxMessageLength);
    for (var i = 0; i < maxMessageLength; i++) {
        atPeriod.in1[i] <== message[i];
        atPeriod.in2[i] <== periodAt.out[i];
    }
    atPeriod.out === 46;

    // Each claim's left offset is below its right one.
    component audOrder = OrderedOffsets(offsetBits);
    audOrder.left <== aud_l;
    audOrder.right <== aud_r;
    component nonceOrder = OrderedOffsets(offsetBits);
    nonceOrder.left <== nonce_l;
    nonceOrder.right <== nonce_r;
    component subOrder = OrderedOffsets(offsetBits);
    subOrder.left <== sub_l;
    subOrder.right <== sub_r;

    // The commitment (definition at the top of this file).
    component packedMessage = PackBytes31(maxMessageLength);
    packedMessage.in <== message;

    var packedCount = (maxMessageLength + 30) \ 31;
    var total = packedCount + 1 + 2 * modulusLimbs + 1 + 2 + 1 + 2 + 8 + 2 + 5 + 2 + 2 + 8 + 1;
    var elements[total];
    var n = 0;
    for (var j = 0; j < packedCount; j++) { elements[n] = packedMessage.out[j]; n++; }
    elements[n] = message_length; n++;
    for (var j = 0; j < modulusLimbs; j++) { elements[n] = modulus[j]; n++; }
    for (var j = 0; j < modulusLimbs; j++) { elements[n] = signature[j]; n++; }
    elements[n] = period; n++;
    elements[n] = nonce_l; n++;
    elements[n] = nonce_r; n++;
    elements[n] = packed_expiry_time; n++;
    for (var j = 0; j < 2; j++) { elements[n] = packed_ephemeral_pk[j]; n++; }
    for (var j = 0; j < 8; j++) { elements[n] = user_rand[j]; n++; }
    elements[n] = aud_l; n++;
    elements[n] = aud_r; n++;
    for (var j = 0; j < 5; j++) { elements[n] = packed_aud_value[j]; n++; }
    elements[n] = sub_l; n++;
    elements[n] = sub_r; n++;
    for (var j = 0; j < 2; j++) { elements[n] = packed_authority_account[j]; n++; }
    for (var j = 0; j < 8; j++) { elements[n] = salt[j]; n++; }
    elements[n] = packed_address[0]; n++;
    assert(n == total);

    component chain = PoseidonChain(total, 15);
    for (var j = 0; j < total; j++) {
        chain.in[j] <== elements[j];
    }
    commitment <== chain.out;
}

component main = LoginCommitment(1024, 17, 10);
