pragma circom 2.1.6;

// Building blocks of the login circuit (main.circom): a variable shift,
// base64url symbols, SHA-256 over a message of variable length with the
// padding done in the circuit, byte/bit conversions, a scan of JSON text for
// the top-level member names, and the reading of a string claim.
//
// circomlib is included through the path that the RSA templates of
// @zk-email/circuits use for it (node_modules/@zk-email/circuits/lib/circomlib,
// a link to node_modules/circomlib that scripts/npm-deps.sh makes): circom
// identifies an included file by its path, so reaching circomlib through two
// different paths would define every template twice.

include "../node_modules/@zk-email/circuits/lib/circomlib/circuits/bitify.circom";
include "../node_modules/@zk-email/circuits/lib/circomlib/circuits/comparators.circom";
include "../node_modules/@zk-email/circuits/lib/circomlib/circuits/multiplexer.circom";
include "../node_modules/@zk-email/circuits/lib/circomlib/circuits/sha256/sha256.circom";

// out[j] = in[j + shift] for j < w, and 0 where j + shift >= n; shift must be
// below 2^bits (checked). A barrel shifter: one stage per bit of shift, from
// the highest; after the stage for bit b the shift left to do is below 2^b,
// so that stage only needs w + 2^b - 1 outputs. One constraint per output.
template VarShiftLeft(n, w, bits) {
    signal input in[n];
    signal input shift;
    signal output out[w];

    component shiftBits = Num2Bits(bits);
    shiftBits.in <== shift;

    var total = 0;
    for (var b = bits - 1; b >= 0; b--) {
        total += w + (1 << b) - 1;
    }
    signal stage[total];

    var offset = 0;
    var previous = 0;
    var previousWidth = n;
    for (var s = 0; s < bits; s++) {
        var b = bits - 1 - s;
        var step = 1 << b;
        var width = w + step - 1;
        for (var i = 0; i < width; i++) {
            if (s == 0) {
                if (i + step < n) {
                    stage[offset + i] <== in[i] + shiftBits.out[b] * (in[i + step] - in[i]);
                } else if (i < n) {
                    stage[offset + i] <== in[i] - shiftBits.out[b] * in[i];
                } else {
                    stage[offset + i] <== 0;
                }
            } else {
                if (i + step < previousWidth) {
                    stage[offset + i] <== stage[previous + i] +
                        shiftBits.out[b] * (stage[previous + i + step] - stage[previous + i]);
                } else if (i < previousWidth) {
                    stage[offset + i] <== stage[previous + i] - shiftBits.out[b] * stage[previous + i];
                } else {
                    stage[offset + i] <== 0;
                }
            }
        }
        previous = offset;
        previousWidth = width;
        offset += width;
    }
    for (var j = 0; j < w; j++) {
        out[j] <== stage[previous + j];
    }
}

// The value of a base64url symbol (RFC 4648 URL-safe alphabet), or 0 for any
// other byte; used only to compute hints that the constraints then check.
function base64url_value(c) {
    if (c >= 65 && c <= 90) { return c - 65; }
    if (c >= 97 && c <= 122) { return c - 71; }
    if (c >= 48 && c <= 57) { return c + 4; }
    if (c == 45) { return 62; }
    if (c == 95) { return 63; }
    return 0;
}

// The base64url symbol (as a byte) of the 6-bit value given by `bits`, least
// significant first. The bits must already be known to be 0 or 1.
//   0..25 -> 'A'..'Z' (65..), 26..51 -> 'a'..'z' (97..), 52..61 -> '0'..'9'
//   (48..), 62 -> '-' (45), 63 -> '_' (95)
// so out = v + 65 + 6*[v >= 26] - 75*[v >= 52] - 13*[v >= 62] + 49*[v = 63].
template Base64UrlChar() {
    signal input bits[6];
    signal output out;

    // v >= 26: bit 5, or (among v < 32) bits 4 and 3 and one of bits 2, 1.
    signal b43 <== bits[4] * bits[3];
    signal b21 <== bits[2] * bits[1];
    signal from26to31 <== b43 * (bits[2] + bits[1] - b21);
    signal atLeast26 <== bits[5] + from26to31 - bits[5] * from26to31;
    // v >= 52: bits 5 and 4 and one of bits 3, 2.
    signal b54 <== bits[5] * bits[4];
    signal b32 <== bits[3] * bits[2];
    signal atLeast52 <== b54 * (bits[3] + bits[2] - b32);
    // v >= 62: bits 5 to 1 all set; v = 63: bit 0 too.
    signal b543 <== b54 * bits[3];
    signal b5432 <== b543 * bits[2];
    signal atLeast62 <== b5432 * bits[1];
    signal is63 <== atLeast62 * bits[0];

    var v = 0;
    for (var i = 0; i < 6; i++) {
        v += bits[i] * (1 << i);
    }
    out <== v + 65 + 6 * atLeast26 - 75 * atLeast52 - 13 * atLeast62 + 49 * is63;
}

// `symbol` is a base64url symbol; bits is its 6-bit value, least significant
// bit first. Any other byte has no witness.
template Base64UrlSymbol() {
    signal input symbol;
    signal output bits[6];

    var v = base64url_value(symbol);
    for (var i = 0; i < 6; i++) {
        bits[i] <-- (v >> i) & 1;
        bits[i] * (bits[i] - 1) === 0;
    }
    component encode = Base64UrlChar();
    encode.bits <== bits;
    encode.out === symbol;
}

// The bytes of a little-endian packed value: `count` field elements of 31
// bytes each (the last possibly shorter), byte k of the whole string being
// byte k mod 31 of element k \ 31. Each element is checked to fit its bytes.
// out[8k + i] is bit i (least significant first) of byte k.
template UnpackLittleEndianBytes(length) {
    var count = (length + 30) \ 31;
    signal input in[count];
    signal output bits[8 * length];

    component split[count];
    for (var e = 0; e < count; e++) {
        var bytes = length - 31 * e < 31 ? length - 31 * e : 31;
        split[e] = Num2Bits(8 * bytes);
        split[e].in <== in[e];
        for (var i = 0; i < 8 * bytes; i++) {
            bits[248 * e + i] <== split[e].out[i];
        }
    }
}

// SHA-256 of in[0 .. length) for any length from 0 to maxBytes, with the
// padding computed here. Constrains:
//   - 0 <= length <= maxBytes;
//   - in[i] = 0 for every i >= length, and every in[i] is a byte;
// and outputs the digest as 256 bits, the most significant bit of its first
// byte first (circomlib's order).
//
// The padded message (length + 9 bytes rounded up to whole 64-byte blocks) is
// in[] with 0x80 added at index `length` and the bit length 8*length in the
// last two bytes of its final block (8*length < 2^16 here, so the other six
// length bytes are 0). Every block of the longest message is compressed and
// the state after the final block is selected.
template Sha256VarBytes(maxBytes) {
    var blocks = (maxBytes + 8) \ 64 + 1;
    assert(8 * maxBytes < 65536);

    signal input in[maxBytes];
    signal input length;
    signal output out[256];

    // lengthIs[l] = 1 exactly when length = l.
    component lengthIs = Decoder(maxBytes + 1);
    lengthIs.inp <== length;
    lengthIs.success === 1;

    // atOrAfter[i] = 1 exactly when i >= length: the bytes there are 0.
    signal atOrAfter[maxBytes];
    atOrAfter[0] <== lengthIs.out[0];
    for (var i = 1; i < maxBytes; i++) {
        atOrAfter[i] <== atOrAfter[i - 1] + lengthIs.out[i];
    }
    for (var i = 0; i < maxBytes; i++) {
        in[i] * atOrAfter[i] === 0;
    }

    // isFinal[b] = 1 exactly when block b is the last block of the padded message.
    signal isFinal[blocks];
    for (var b = 0; b < blocks; b++) {
        var sum = 0;
        for (var l = 0; l <= maxBytes; l++) {
            if ((l + 8) \ 64 == b) {
                sum += lengthIs.out[l];
            }
        }
        isFinal[b] <== sum;
    }

    // The padded bytes, as bits. Bytes of in[] at or after `length` are 0, so
    // the additions below never overlap a message byte.
    component padded[64 * blocks];
    for (var p = 0; p < 64 * blocks; p++) {
        var value = 0;
        if (p < maxBytes) {
            value += in[p];
        }
        if (p <= maxBytes) {
            value += 128 * lengthIs.out[p];
        }
        if (p % 64 >= 62) {
            for (var l = 0; l <= maxBytes; l++) {
                if ((l + 8) \ 64 == p \ 64) {
                    var lengthByte = p % 64 == 62 ? (8 * l) >> 8 : (8 * l) & 255;
                    if (lengthByte != 0) {
                        value += lengthByte * lengthIs.out[l];
                    }
                }
            }
        }
        padded[p] = Num2Bits(8);
        padded[p].in <== value;
    }

    component initial[8];
    for (var w = 0; w < 8; w++) {
        initial[w] = H(w);
    }
    component compress[blocks];
    for (var b = 0; b < blocks; b++) {
        compress[b] = Sha256compression();
        for (var w = 0; w < 8; w++) {
            for (var k = 0; k < 32; k++) {
                if (b == 0) {
                    compress[b].hin[32 * w + k] <== initial[w].out[k];
                } else {
                    compress[b].hin[32 * w + k] <== compress[b - 1].out[32 * w + 31 - k];
                }
            }
        }
        for (var i = 0; i < 512; i++) {
            compress[b].inp[i] <== padded[64 * b + i \ 8].out[7 - i % 8];
        }
    }

    signal chosen[blocks][256];
    for (var i = 0; i < 256; i++) {
        var sum = 0;
        for (var b = 0; b < blocks; b++) {
            chosen[b][i] <== isFinal[b] * compress[b].out[i];
            sum += chosen[b][i];
        }
        out[i] <== sum;
    }
}

// SHA-256 of a fixed number of bytes given as bits (bit i of byte k at
// in[8k + i], least significant first; each already known to be 0 or 1).
// out: the digest's 256 bits, most significant bit of its first byte first.
template Sha256FixedBytes(length) {
    signal input in[8 * length];
    signal output out[256];

    component hash = Sha256(8 * length);
    for (var k = 0; k < length; k++) {
        for (var i = 0; i < 8; i++) {
            hash.in[8 * k + i] <== in[8 * k + 7 - i];
        }
    }
    out <== hash.out;
}

// A scan of the JSON text of one object (the decoded payload of a token),
// bits[k][i] being bit i (least significant first) of byte k, each already
// known to be 0 or 1. Byte 0 must be "{" (the text starts with the object).
//
// Before each byte k the scan knows:
//   inString[k]  the byte is inside a string (after its opening quotation mark);
//   escaped[k]   the byte is escaped: inside a string, right after a backslash
//                that is not itself escaped (so "\\" escapes nothing after it);
//   depth[k]     the nesting of objects and arrays outside strings, 1 directly
//                in the top-level object;
//   valueNext[k] directly in the top-level object, a colon came after the
//                last member name (the next string is a value, not a name);
//   inName[k]    the byte is inside a member name of the top-level object.
// Constraints: no bracket opens at depth 0 after byte 0, so the top-level
// object is the only one at depth 0 (once it closes, nothing can reach depth
// 1 again); no member name of the top-level object holds a backslash, so each
// name's text is the name itself.
// memberStart[k] = 1 exactly when byte k is the opening quotation mark of a
// member name of the top-level object. Bytes past the payload (0, or a byte
// below 0xf1 with a zero low half left over by the base64url decoding) are
// none of the bytes the scan reacts to.
template JsonTopLevelScan(n) {
    signal input bits[n][8];
    signal output memberStart[n];

    var text[n];
    for (var k = 0; k < n; k++) {
        text[k] = 0;
        for (var i = 0; i < 8; i++) {
            text[k] += bits[k][i] * (1 << i);
        }
    }
    text[0] === 123;  // "{"

    signal inString[n + 1];
    signal escaped[n + 1];
    signal depth[n + 1];
    signal valueNext[n + 1];
    signal inName[n + 1];
    inString[1] <== 0;
    escaped[1] <== 0;
    depth[1] <== 1;
    valueNext[1] <== 0;
    inName[1] <== 0;
    memberStart[0] <== 0;

    component isQuote[n];
    component isBackslash[n];
    component isOpen[n];
    component isClose[n];
    component isColon[n];
    component isComma[n];
    component atZero[n];
    component atOne[n];
    signal activeQuote[n];
    signal closesString[n];
    signal opens[n];
    signal closes[n];
    signal top[n];
    signal topColon[n];
    signal topComma[n];
    signal topQuote[n];
    signal nameEnds[n];
    for (var k = 1; k < n; k++) {
        isQuote[k] = IsZero();
        isQuote[k].in <== text[k] - 34;
        isBackslash[k] = IsZero();
        isBackslash[k].in <== text[k] - 92;
        // "[" is 0x5b and "{" 0x7b, "]" 0x5d and "}" 0x7d: bit 5 apart.
        isOpen[k] = IsZero();
        isOpen[k].in <== text[k] - 32 * bits[k][5] - 91;
        isClose[k] = IsZero();
        isClose[k].in <== text[k] - 32 * bits[k][5] - 93;
        isColon[k] = IsZero();
        isColon[k].in <== text[k] - 58;
        isComma[k] = IsZero();
        isComma[k].in <== text[k] - 44;

        // A quotation mark that is not escaped opens or closes a string.
        activeQuote[k] <== isQuote[k].out * (1 - escaped[k]);
        closesString[k] <== inString[k] * activeQuote[k];
        inString[k + 1] <== inString[k] + activeQuote[k] - 2 * closesString[k];
        // escaped[k] = 1 only inside a string, so inString - escaped is 0 or 1.
        escaped[k + 1] <== (inString[k] - escaped[k]) * isBackslash[k].out;

        opens[k] <== (1 - inString[k]) * isOpen[k].out;
        closes[k] <== (1 - inString[k]) * isClose[k].out;
        depth[k + 1] <== depth[k] + opens[k] - closes[k];
        atZero[k] = IsZero();
        atZero[k].in <== depth[k];
        atZero[k].out * opens[k] === 0;

        atOne[k] = IsZero();
        atOne[k].in <== depth[k] - 1;
        top[k] <== atOne[k].out * (1 - inString[k]);
        topColon[k] <== top[k] * isColon[k].out;
        topComma[k] <== top[k] * isComma[k].out;
        valueNext[k + 1] <== topColon[k] + (1 - topColon[k] - topComma[k]) * valueNext[k];
        topQuote[k] <== top[k] * isQuote[k].out;
        memberStart[k] <== topQuote[k] * (1 - valueNext[k]);

        inName[k] * isBackslash[k].out === 0;
        nameEnds[k] <== inName[k] * activeQuote[k];
        inName[k + 1] <== memberStart[k] + inName[k] - nameEnds[k];
    }
}

// The member name `name` (keyLength bytes with both quotation marks, e.g.
// "aud") is a member name of the top-level object exactly once; position is
// the offset of its opening quotation mark. memberStart comes from
// JsonTopLevelScan over the same text; the name is compared as one number
// (its bytes little-endian), so it must be at most 31 bytes.
template TopLevelMember(n, keyLength, name) {
    signal input text[n];
    signal input memberStart[n];
    signal output position;
    assert(keyLength <= 31);

    var expected = 0;
    for (var i = 0; i < keyLength; i++) {
        expected += name[i] * (1 << (8 * i));
    }
    component same[n - keyLength + 1];
    signal found[n - keyLength + 1];
    var count = 0;
    var at = 0;
    for (var k = 0; k + keyLength <= n; k++) {
        var read = 0;
        for (var i = 0; i < keyLength; i++) {
            read += text[k + i] * (1 << (8 * i));
        }
        same[k] = IsZero();
        same[k].in <== read - expected;
        found[k] <== memberStart[k] * same[k].out;
        count += found[k];
        at += k * found[k];
    }
    count === 1;
    position <== at;
}

// The bytes of `text` (ASCII) equal expected[0 .. length).
template ExpectText(length, expected) {
    signal input text[length];
    for (var i = 0; i < length; i++) {
        text[i] === expected[i];
    }
}

// A string claim `"key": "value"` whose key (with its quotation marks and the
// colon) is keyLength bytes, read from `text` at [left, right]:
//   - text[left .. left + keyLength) is the key;
//   - then `space` bytes of JSON white space (space, tab, line feed, carriage
//     return), 0 <= space <= maxSpace, and the opening quotation mark;
//   - the value, at most maxValue bytes, none of them a quotation mark, a
//     backslash or a control byte (below 0x20), so the raw text is the value;
//   - text[right] is the closing quotation mark.
// Outputs the value's first `keep` bytes, zero beyond its end, and its length.
template StringClaim(textLength, keyLength, key, maxSpace, maxValue, keep, offsetBits) {
    signal input text[textLength];
    signal input left;
    signal input right;
    signal output value[keep];
    signal output length;

    var spaceBits = 0;
    while ((1 << spaceBits) <= maxSpace) {
        spaceBits++;
    }
    var window = keyLength + maxSpace + 1 + maxValue + 1;
    component at = VarShiftLeft(textLength, window, offsetBits);
    at.in <== text;
    at.shift <== left;

    component keyText = ExpectText(keyLength, key);
    for (var i = 0; i < keyLength; i++) {
        keyText.text[i] <== at.out[i];
    }

    // opensAt[j] = 1 exactly when the j bytes after the colon are white space
    // and the next one is the opening quotation mark.
    component blank[maxSpace];
    component openingQuote[maxSpace + 1];
    signal allBlank[maxSpace + 1];
    signal opensAt[maxSpace + 1];
    signal spaceProduct[maxSpace][3];
    var opened = 0;
    var space = 0;
    for (var j = 0; j <= maxSpace; j++) {
        var c = at.out[keyLength + j];
        if (j == 0) {
            allBlank[j] <== 1;
        } else {
            allBlank[j] <== allBlank[j - 1] * blank[j - 1].out;
        }
        if (j < maxSpace) {
            spaceProduct[j][0] <== (c - 32) * (c - 9);
            spaceProduct[j][1] <== spaceProduct[j][0] * (c - 10);
            spaceProduct[j][2] <== spaceProduct[j][1] * (c - 13);
            blank[j] = IsZero();
            blank[j].in <== spaceProduct[j][2];
        }
        openingQuote[j] = IsEqual();
        openingQuote[j].in[0] <== c;
        openingQuote[j].in[1] <== 34;
        opensAt[j] <== allBlank[j] * openingQuote[j].out;
        opened += opensAt[j];
        space += j * opensAt[j];
    }
    opened === 1;

    // valueAt.out[j] is byte j of the value.
    component valueAt = VarShiftLeft(maxSpace + maxValue + 1, maxValue + 1, spaceBits);
    for (var t = 0; t < maxSpace + maxValue + 1; t++) {
        valueAt.in[t] <== at.out[keyLength + 1 + t];
    }
    valueAt.shift <== space;

    // endsAt[j] = 1 exactly when the value is j bytes long.
    component endsAt = Decoder(maxValue + 1);
    endsAt.inp <== right - left - keyLength - space - 1;
    endsAt.success === 1;
    var size = 0;
    for (var j = 0; j <= maxValue; j++) {
        size += j * endsAt.out[j];
    }
    length <== size;

    // The byte right after the value is a quotation mark.
    component closing = EscalarProduct(maxValue + 1);
    for (var j = 0; j <= maxValue; j++) {
        closing.in1[j] <== endsAt.out[j];
        closing.in2[j] <== valueAt.out[j];
    }
    closing.out === 34;

    // inside[j] = 1 exactly when byte j belongs to the value; none of those
    // is a quotation mark, a backslash or a control byte.
    signal inside[maxValue];
    component quote[maxValue];
    component backslash[maxValue];
    component byteBits[maxValue];
    signal below64[maxValue];
    signal control[maxValue];
    for (var j = 0; j < maxValue; j++) {
        if (j == 0) {
            inside[j] <== 1 - endsAt.out[0];
        } else {
            inside[j] <== inside[j - 1] - endsAt.out[j];
        }
        quote[j] = IsEqual();
        quote[j].in[0] <== valueAt.out[j];
        quote[j].in[1] <== 34;
        backslash[j] = IsEqual();
        backslash[j].in[0] <== valueAt.out[j];
        backslash[j].in[1] <== 92;
        byteBits[j] = Num2Bits(8);
        byteBits[j].in <== valueAt.out[j];
        below64[j] <== (1 - byteBits[j].out[7]) * (1 - byteBits[j].out[6]);
        control[j] <== below64[j] * (1 - byteBits[j].out[5]);
        inside[j] * (quote[j].out + backslash[j].out + control[j]) === 0;
    }

    for (var j = 0; j < keep; j++) {
        value[j] <== inside[j] * valueAt.out[j];
    }
}
