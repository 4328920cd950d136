// libFuzzer harness for the OpenQASM front end: any text must either lower to a circuit or give a
// QasmError, without crashing, hanging or exhausting memory. Circuits that lower are exported in
// both versions, and every exported text must read back. A few bytes can legitimately lower to a
// circuit of hundreds of thousands of gates (broadcast inside a broadcast gate); the round trip
// is checked on circuits of moderate size so that sanitised runs stay within the time limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qasm/exporter.h"
#include "qasm/lowering.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto circuit = orvek::qasm::parse_qasm(text);
    if (!circuit) {
        (void)circuit.error().display();
        return 0;
    }
    if (circuit->instructions.size() > 20000) return 0;
    for (const bool version3 : {false, true}) {
        auto exported = orvek::qasm::try_circuit_to_qasm(*circuit, version3);
        if (!exported) continue;
        auto back = orvek::qasm::parse_qasm(*exported);
        if (!back) std::abort();  // exported text that does not read back
        if (back->num_qubits != circuit->num_qubits) std::abort();
    }
    return 0;
}
