pragma circom 2.0.0;

// No outputs and no public inputs: the proof has no public signals.
template NoPublic() {
    signal input a;
    signal input b;
    signal p;
    signal q;
    p <== a * b;
    q <== p * p + a;
    q * (b - 7) === 0;
}

component main = NoPublic();
