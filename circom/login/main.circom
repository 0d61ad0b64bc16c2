pragma circom 2.1.6;

// Login circuit for the proof service: proves a login token (a compact JWT
// signed with RS256) and what it binds, for exactly the members of the
// service's input.json.
//
// STATEMENT. Public: modulus, packed_expiry_time, packed_ephemeral_pk,
// packed_aud_value, packed_authority_account, packed_address. The prover
// knows the other members of input.json (message, message_length, signature,
// period, the claim offsets, user_rand, salt) such that, writing
// M = message[0 .. message_length), D = the base64url decoding of the payload
// segment M[period+1 ..), epk = the 32 bytes of packed_ephemeral_pk, exp = the
// 8 big-endian bytes of packed_expiry_time, aud = the 155 bytes of
// packed_aud_value and account = the 32 bytes of packed_authority_account:
//
//  1. Signature: `signature` is an RSASSA-PKCS1-v1_5 signature with SHA-256 of
//     M under the public key (modulus, 65537); message_length <= 1024 and
//     every message byte at or after message_length is 0. The SHA-256 padding
//     of M is computed here.
//  2. Structure: M[period] is "." and every byte of M after it is a base64url
//     symbol (RFC 4648 URL-safe alphabet, no padding). D[0] is "{".
//  3. Top-level members: reading D as JSON text (strings with their
//     backslash escapes, an escaped backslash escaping nothing after it;
//     objects and arrays nested outside strings), no bracket opens at depth 0
//     after D[0], so the object that D[0] opens is the only one at the top;
//     none of its member names holds a backslash; and "nonce", "aud" and
//     "sub" are each the name of exactly one of its members, whose name
//     starts at nonce_l, aud_l and sub_l respectively.
//  4. Claim values: for each claim, D at its left offset reads the name, a
//     colon, at most 15 bytes of JSON white space (space, tab, line feed,
//     carriage return) and a quotation mark; the value runs from there to the
//     quotation mark at its right offset and holds no quotation mark, no
//     backslash and no byte below 0x20, so its raw bytes are the string's
//     value.
//  5. Nonce: the nonce value is 43 bytes, the unpadded base64url encoding of
//     SHA-256(epk || exp || user_rand).
//  6. Audience: the aud value is at most 155 bytes, and aud is that value
//     followed by zero bytes.
//  7. Address: the sub value is at most 64 bytes; with sub64 = the value
//     followed by zero bytes up to 64, SHA-256(account || sub64 || salt) has
//     bytes 2 to 31 equal to the 30 little-endian bytes of packed_address[0].
//     Distinct provable subjects give distinct sub64.
//
// Offsets count bytes of D from 0, as the service's claim location gives them.
// Points 3 and 4 hold for any JSON object an issuer signs, whatever its other
// members hold (nested objects, arrays, strings with escapes): the claims read
// are the top-level members a JSON parser returns for those names.
//
// What a verifier must check itself: that `modulus` is its issuer's current
// RS256 key (the proof holds for any 2048-bit modulus), and that the public
// values are the ones it expects (its own client identifier as audience, the
// ephemeral key it holds, the expiry it accepts). The token's own exp, iss,
// iat and other members and its header are not read: a proof stays valid
// after the token expires, and says nothing about which issuer wrote it
// beyond the key.
//
// Public signals (public.json), in this order (28 values, the order in which
// the members are declared below):
//   modulus[0..16], packed_expiry_time, packed_ephemeral_pk[0..1],
//   packed_aud_value[0..4], packed_authority_account[0..1], packed_address[0].
//
// Limits: a 2048-bit modulus (17 limbs of 121 bits) and a signature of 17
// limbs (the service writes fewer limbs when the signature's value is below
// 2^1936, which a genuine signature is with probability about 2^-111; the
// witness generator then refuses the input). A payload that starts with
// white space before its "{", or whose top-level member names hold an
// escape, has no witness; neither has a claim with white space between its
// name and the colon or more than 15 bytes of it after the colon.
//
// Building blocks: circomlib (SHA-256 compression, bit decomposition,
// comparators) and the RSA verifier of @zk-email/circuits (121-bit limbs,
// exponent 65537, PKCS#1 v1.5 padding with the SHA-256 DigestInfo checked in
// the circuit; the signature is checked to be below the modulus), both pinned
// in circom/package-lock.json; the rest is in blocks.circom.

include "blocks.circom";
include "../node_modules/@zk-email/circuits/lib/rsa.circom";

template LoginProof(maxMessage, limbBits, limbs, maxAud) {
    // Decoded payload: at most 3/4 of the bytes after the ".".
    var payloadSymbols = maxMessage;
    var payloadBytes = payloadSymbols \ 4 * 3;
    var offsetBits = 10;
    // White space allowed between a claim's colon and its value.
    var maxSpace = 15;
    assert(payloadBytes <= 1 << offsetBits);

    signal input message[maxMessage];
    signal input message_length;
    signal input modulus[limbs];
    signal input signature[limbs];
    signal input period;
    signal input nonce_l;
    signal input nonce_r;
    signal input packed_expiry_time;
    signal input packed_ephemeral_pk[2];
    signal input user_rand[8];
    signal input aud_l;
    signal input aud_r;
    signal input packed_aud_value[(maxAud + 30) \ 31];
    signal input sub_l;
    signal input sub_r;
    signal input packed_authority_account[2];
    signal input salt[8];
    signal input packed_address[1];

    // 1. Signature. The digest, as an integer (its first byte most
    // significant), in limbs of limbBits bits, least significant first.
    component digest = Sha256VarBytes(maxMessage);
    digest.in <== message;
    digest.length <== message_length;

    component rsa = RSAVerifier65537(limbBits, limbs);
    for (var l = 0; l < limbs; l++) {
        var limb = 0;
        for (var t = 0; t < limbBits; t++) {
            var bit = limbBits * l + t;
            if (bit < 256) {
                limb += digest.out[255 - bit] * (1 << t);
            }
        }
        rsa.message[l] <== limb;
    }
    rsa.signature <== signature;
    rsa.modulus <== modulus;

    // 2. Structure. fromPeriod[0] is message[period]; the payload's symbols
    // follow it. Symbols at or after the payload's end are message bytes at
    // or after message_length (or past the array), hence 0; they are read as
    // 'A' (value 0), so the decoded bytes past the payload are 0 apart from
    // the bits left over in its last symbol.
    component fromPeriod = VarShiftLeft(maxMessage, payloadSymbols, offsetBits);
    fromPeriod.in <== message;
    fromPeriod.shift <== period;
    fromPeriod.out[0] === 46;

    // payloadEnds[j] = 1 exactly when the payload has j symbols; this also
    // places period before message_length.
    component payloadEnds = Decoder(payloadSymbols);
    payloadEnds.inp <== message_length - period - 1;
    payloadEnds.success === 1;
    signal pastPayload[payloadSymbols];
    component symbol[payloadSymbols];
    for (var j = 0; j < payloadSymbols; j++) {
        if (j == 0) {
            pastPayload[j] <== payloadEnds.out[0];
        } else {
            pastPayload[j] <== pastPayload[j - 1] + payloadEnds.out[j];
        }
        symbol[j] = Base64UrlSymbol();
        if (j + 1 < payloadSymbols) {
            symbol[j].symbol <== fromPeriod.out[j + 1] + 65 * pastPayload[j];
        } else {
            symbol[j].symbol <== 65 * pastPayload[j];
        }
    }

    // Decoding: every 4 symbols (24 bits, first symbol's most significant bit
    // first) are 3 bytes.
    signal payload[payloadBytes];
    for (var k = 0; k < payloadBytes; k++) {
        var byte = 0;
        for (var q = 0; q < 8; q++) {
            var bit = 8 * k + q;
            byte += symbol[bit \ 6].bits[5 - bit % 6] * (1 << (7 - q));
        }
        payload[k] <== byte;
    }

    // 3. Top-level members: where the payload's top-level member names start
    // (see JsonTopLevelScan), and the one named like each claim.
    component scan = JsonTopLevelScan(payloadBytes);
    for (var k = 0; k < payloadBytes; k++) {
        for (var q = 0; q < 8; q++) {
            var bit = 8 * k + q;
            scan.bits[k][7 - q] <== symbol[bit \ 6].bits[5 - bit % 6];
        }
    }
    var nonceName[7] = [34, 110, 111, 110, 99, 101, 34];  // "nonce"
    component nonceMember = TopLevelMember(payloadBytes, 7, nonceName);
    nonceMember.text <== payload;
    nonceMember.memberStart <== scan.memberStart;
    nonce_l === nonceMember.position;
    var audName[5] = [34, 97, 117, 100, 34];  // "aud"
    component audMember = TopLevelMember(payloadBytes, 5, audName);
    audMember.text <== payload;
    audMember.memberStart <== scan.memberStart;
    aud_l === audMember.position;
    var subName[5] = [34, 115, 117, 98, 34];  // "sub"
    component subMember = TopLevelMember(payloadBytes, 5, subName);
    subMember.text <== payload;
    subMember.memberStart <== scan.memberStart;
    sub_l === subMember.position;

    // 4 and 5. Nonce.
    var nonceKey[8] = [34, 110, 111, 110, 99, 101, 34, 58];  // "nonce":
    component nonceClaim = StringClaim(payloadBytes, 8, nonceKey, maxSpace, 43, 43, offsetBits);
    nonceClaim.text <== payload;
    nonceClaim.left <== nonce_l;
    nonceClaim.right <== nonce_r;
    nonceClaim.length === 43;

    component epk = UnpackLittleEndianBytes(32);
    epk.in <== packed_ephemeral_pk;
    component expiry = Num2Bits(64);
    expiry.in <== packed_expiry_time;
    component randomness[8];
    component nonceHash = Sha256FixedBytes(48);
    for (var k = 0; k < 32; k++) {
        for (var i = 0; i < 8; i++) {
            nonceHash.in[8 * k + i] <== epk.bits[8 * k + i];
        }
    }
    for (var k = 0; k < 8; k++) {
        for (var i = 0; i < 8; i++) {
            nonceHash.in[8 * (32 + k) + i] <== expiry.out[8 * (7 - k) + i];
        }
    }
    for (var k = 0; k < 8; k++) {
        randomness[k] = Num2Bits(8);
        randomness[k].in <== user_rand[k];
        for (var i = 0; i < 8; i++) {
            nonceHash.in[8 * (40 + k) + i] <== randomness[k].out[i];
        }
    }
    // Unpadded base64url of the 32-byte digest: 43 symbols of 6 bits, the
    // last one holding the final 4 bits followed by two zero bits.
    component nonceSymbol[43];
    for (var s = 0; s < 43; s++) {
        nonceSymbol[s] = Base64UrlChar();
        for (var i = 0; i < 6; i++) {
            var bit = 6 * s + 5 - i;
            if (bit < 256) {
                nonceSymbol[s].bits[i] <== nonceHash.out[bit];
            } else {
                nonceSymbol[s].bits[i] <== 0;
            }
        }
        nonceSymbol[s].out === nonceClaim.value[s];
    }

    // 4 and 6. Audience.
    var audKey[6] = [34, 97, 117, 100, 34, 58];  // "aud":
    component audClaim = StringClaim(payloadBytes, 6, audKey, maxSpace, maxAud, maxAud, offsetBits);
    audClaim.text <== payload;
    audClaim.left <== aud_l;
    audClaim.right <== aud_r;
    component aud = UnpackLittleEndianBytes(maxAud);
    aud.in <== packed_aud_value;
    for (var k = 0; k < maxAud; k++) {
        var byte = 0;
        for (var i = 0; i < 8; i++) {
            byte += aud.bits[8 * k + i] * (1 << i);
        }
        audClaim.value[k] === byte;
    }

    // 4 and 7. Address.
    var subKey[6] = [34, 115, 117, 98, 34, 58];  // "sub":
    component subClaim = StringClaim(payloadBytes, 6, subKey, maxSpace, 64, 64, offsetBits);
    subClaim.text <== payload;
    subClaim.left <== sub_l;
    subClaim.right <== sub_r;

    component account = UnpackLittleEndianBytes(32);
    account.in <== packed_authority_account;
    component subject[64];
    component saltBits[8];
    component addressHash = Sha256FixedBytes(32 + 64 + 8);
    for (var k = 0; k < 32; k++) {
        for (var i = 0; i < 8; i++) {
            addressHash.in[8 * k + i] <== account.bits[8 * k + i];
        }
    }
    for (var k = 0; k < 64; k++) {
        subject[k] = Num2Bits(8);
        subject[k].in <== subClaim.value[k];
        for (var i = 0; i < 8; i++) {
            addressHash.in[8 * (32 + k) + i] <== subject[k].out[i];
        }
    }
    for (var k = 0; k < 8; k++) {
        saltBits[k] = Num2Bits(8);
        saltBits[k].in <== salt[k];
        for (var i = 0; i < 8; i++) {
            addressHash.in[8 * (96 + k) + i] <== saltBits[k].out[i];
        }
    }
    // Bytes 2..31 of the address, little-endian: byte 2 least significant.
    var packed = 0;
    for (var k = 2; k < 32; k++) {
        for (var q = 0; q < 8; q++) {
            packed += addressHash.out[8 * k + q] * (1 << (8 * (k - 2) + 7 - q));
        }
    }
    packed_address[0] === packed;
}

component main {public [modulus, packed_expiry_time, packed_ephemeral_pk, packed_aud_value,
                        packed_authority_account, packed_address]} = LoginProof(1024, 121, 17, 155);
