// kelvo_python's Ctrl-C hand-off (a helper thread computes while the caller waits and runs the
// signal handlers), compiled into this extension too: each extension is its own shared object
// with hidden symbols, so the two copies never meet.
#include "python-binding/interruptible.cpp"  // NOLINT(bugprone-suspicious-include)
