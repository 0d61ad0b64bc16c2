// Writes a copy of a snarkjs proof whose pi_b is a point of the BN254 twist
// E'(Fq2): y² = x³ + 3/(9+u) that is not in the order-r subgroup G2.
//
//   node twist_point.cjs <snarkjs package dir> <proof.json>  > <out.json>
//
// The point: x = k + 0·u for the smallest k = 1, 2, ... with x³ + 3/(9+u) a
// square in Fq2, y = the square root ffjavascript's Fq2 sqrt returns. The
// arithmetic is ffjavascript's (the finite-field library snarkjs itself uses,
// resolved from the snarkjs package). The script refuses to write unless
//   - the point is on the twist,
//   - [r]Q ≠ O (so Q is not in G2), and
//   - [r·(2p − r)]Q = O (Q has an order dividing #E'(Fq2) = r·(2p − r)),
// and the generator of G2 passes the same tests as a control.
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");

const [snarkjsDir, proofPath] = process.argv.slice(2);
if (!snarkjsDir || !proofPath) {
  console.error("usage: node twist_point.cjs <snarkjs package dir> <proof.json>");
  process.exit(2);
}
const ff = createRequire(path.join(path.resolve(snarkjsDir), "package.json"))("ffjavascript");

const p = 21888242871839275222246405745257275088696311157297823662689037894645226208583n;
const r = 21888242871839275222246405745257275088548364400416034343698204186575808495617n;
const Fq = new ff.F1Field(p);
const Fq2 = new ff.F2Field(Fq, Fq.neg(Fq.one)); // u² = −1
const b2 = Fq2.div([Fq.e(3), Fq.zero], [Fq.e(9), Fq.one]);

const g2 = [
  [Fq.e("10857046999023057135944570762232829481370756359578518086990519993285655852781"),
   Fq.e("11559732032986387107991004021392285783925812861821192530917403151452391805634")],
  [Fq.e("8495653923123431417604973247489272438418190587263600148770280649306958101930"),
   Fq.e("4082367875863433681332203403145435568316851327593401208105741076214120093531")],
];
const E2 = new ff.EC(Fq2, g2);

function onTwist(x, y) {
  return Fq2.eq(Fq2.square(y), Fq2.add(Fq2.mul(Fq2.square(x), x), b2));
}
function inG2(q) {
  return E2.isZero(E2.timesScalar(q, r));
}
function orderDividesTwistOrder(q) {
  return E2.isZero(E2.timesScalar(q, r * (2n * p - r)));
}
function fail(message) {
  console.error("twist_point: " + message);
  process.exit(1);
}

const gen = [g2[0], g2[1], Fq2.one];
if (!onTwist(g2[0], g2[1]) || !inG2(gen) || !orderDividesTwistOrder(gen)) {
  fail("the G2 generator fails the checks; the arithmetic is wrong");
}

let q = null;
for (let k = 1n; k < 1000n && q === null; k++) {
  const x = [Fq.e(k), Fq.zero];
  const y = Fq2.sqrt(Fq2.add(Fq2.mul(Fq2.square(x), x), b2));
  if (y !== null && y !== undefined) q = [x, y, Fq2.one];
}
if (q === null) fail("no point found");
if (!onTwist(q[0], q[1])) fail("the point is not on the twist");
if (inG2(q)) fail("the point is in G2");
if (!orderDividesTwistOrder(q)) fail("[r·(2p − r)]Q is not the point at infinity");

const dec = (v) => (((BigInt(v) % p) + p) % p).toString(10);
const proof = JSON.parse(fs.readFileSync(proofPath, "utf8"));
proof.pi_b = [
  [dec(q[0][0]), dec(q[0][1])],
  [dec(q[1][0]), dec(q[1][1])],
  ["1", "0"],
];
// snarkjs's layout: one-space indent, no newline at the end.
process.stdout.write(JSON.stringify(proof, null, 1));
