pragma circom 2.0.0;

// A chain of quadratic steps over two private inputs with one public result:
//   s[0] = a * b,  s[i] = s[i-1] * (s[i-1] + b)  for i = 1 .. n-1,  out = s[n-1].
// With n = 1000: 1000 constraints and 1003 signals (1, out, a, b and s[0..998],
// out standing for s[999]); with the public-input rows the Groth16 domain is
// 1024.
template Chain(n) {
    signal input a;
    signal input b;
    signal output out;

    signal s[n];
    s[0] <== a * b;
    for (var i = 1; i < n; i++) {
        s[i] <== s[i - 1] * (s[i - 1] + b);
    }
    out <== s[n - 1];
}

component main = Chain(1000);
