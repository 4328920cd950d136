OPENQASM 2.0;
include "qelib1.inc";
gate g(t) a, b { rz(t/2) a; cx a, b; cu3(t, -t, pi**2) b, a; sx a; }
qreg q[3];
g(0.5 ^ 0) q[0], q[1];
g(-pi/4) q[2], q[0];
rccx q[0], q[1], q[2];
cu(1, 2, 3, 4) q[0], q[2];
barrier q;
u2(0, pi) q;
