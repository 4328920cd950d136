#pragma once
// The engine is written against the circuit model, its control flow and its queries: their names
// are used unqualified throughout orvek::sim.
#include "circuit/circuit.h"
#include "circuit/control_flow.h"
#include "circuit/queries.h"

namespace orvek::sim {
using namespace orvek::circuit;
}  // namespace orvek::sim
