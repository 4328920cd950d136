
include"qelib1.inc";
gate g(t) casea { sx q; }
qreg q[692];
g(0.) q;
