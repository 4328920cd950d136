OPENQASM 3.0;
include "stdgates.inc";
qubit[2] q;
bit[2] c;
c[0] = measure q[0];
if (c == 1) { x q[1]; } else { h q[0]; }
while (c == 0) { c = measure q; }
for int i in [0:2:10] { sx q[0]; }
switch (c) { case 0 { y q[0]; } default { z q[1]; } }
box [10ns] { reset q[0]; }
def f(qubit a, bit[2] m, float t) { rz(t) a; m[1] = measure a; }
f(q[1], c, 0.25);
gphase(0.5);
