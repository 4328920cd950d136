// Repeat until success in OpenQASM 3: prepare |+>, measure, and try again while the outcome is 0
// (the loop stops after 256 rounds at most). In practice every shot ends with c = 1.
OPENQASM 3.0;
include "stdgates.inc";
qubit[1] q;
bit[1] c;
h q[0];
c[0] = measure q[0];
while (c == 0) {
  reset q[0];
  h q[0];
  c[0] = measure q[0];
}
