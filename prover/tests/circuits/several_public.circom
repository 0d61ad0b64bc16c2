pragma circom 2.0.0;

// Two outputs and two public inputs (four public signals), one private
// input, with a 16-bit range check so the witness holds many 0/1 values.
template SeveralPublic() {
    signal input a;
    signal input b;
    signal input c;
    signal output x;
    signal output y;

    signal t;
    t <== a * b;
    x <== t * c + a;
    y <== (a + c) * (b + 1);

    signal bits[16];
    var sum = 0;
    var weight = 1;
    for (var i = 0; i < 16; i++) {
        bits[i] <-- (c >> i) & 1;
        bits[i] * (bits[i] - 1) === 0;
        sum += bits[i] * weight;
        weight *= 2;
    }
    sum === c;
}

component main {public [a, b]} = SeveralPublic();
