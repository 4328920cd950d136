OPENQASM 3.0;
include "stdgates.inc";
bit[3] c;
int switch_dummy;
const int n = 2;
qubit[3] q;
h q[0];
c[0] = measure q[0];
if (c[0] && !c[1]) { x q[1]; } else { rz(0.5) q[2]; }
if (c < 3 || c == 5) ctrl @ s q[0], q[1];
while (!c[0]) { h q[0]; c[0] = measure q[0]; }
for uint i in [0:n] { rx(i * pi / 4) q[i]; }
switch_dummy = c;
switch (switch_dummy) { case 0 { y q[0]; } case 1, 2 { inv @ t q[1]; } default { pow(0.5) @ x q[2]; } }
negctrl @ ctrl @ h q[0], q[1], q[2];
delay[10ns] q[0];
c[1:2] = measure q[1:2];
