#include "qasm/lowering.h"

#include <cmath>
#include <fmt/format.h>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

#include "qasm/parser.h"
#include "qasm/expected.h"
#include "support/numbers.h"
#include "support/stack_guard.h"

namespace orvek::qasm {

namespace {

using circuit::Circuit;
using circuit::Gate;
using circuit::GateKind;
using circuit::InstructionList;
using Indices = std::vector<std::uint64_t>;

constexpr double kPi = std::numbers::pi;

std::unexpected<QasmError> lower_error(std::string message) {
    return std::unexpected(QasmError::lower(std::move(message)));
}

// Lower messages raised under a statement carry its position.
QasmError with_position(QasmError e, std::uint64_t line, std::uint64_t column) {
    if (const auto* l = e.get_if<LowerError>())
        return QasmError::lower(fmt::format("at line {}:{}: {}", line, column, l->message));
    return e;
}

std::string list_text(const Indices& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

std::string u128_text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

struct RegInfo {
    std::uint64_t first = 0, size = 0;
};

// A few names bound to values; expansion levels bind a handful of names, so a linear scan is
// cheaper than hashing. Keys point into the syntax tree, which outlives lowering.
template <class T>
class Bindings {
public:
    const T* find(std::string_view name) const {
        for (const auto& [k, v] : items_)
            if (k == name) return &v;
        return nullptr;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    void set(std::string_view name, T value) {
        for (auto& [k, v] : items_)
            if (k == name) {
                v = std::move(value);
                return;
            }
        items_.emplace_back(name, std::move(value));
    }

private:
    std::vector<std::pair<std::string_view, T>> items_;
};

// Names bound by one expansion level (a user gate or a subroutine call).
struct Env {
    Bindings<double> params;
    Bindings<std::uint64_t> qubits;
    Bindings<Indices> qubit_arrays;
    Bindings<std::uint64_t> bits;
    Bindings<Indices> bit_arrays;
};

// Where statements are lowered to.
struct Ctx {
    Circuit* out = nullptr;
    const Env* env = nullptr;
    // Control-flow constructs enclosing `out`'s instructions in the final circuit.
    std::uint64_t cf_depth = 0;
    // Inside a conditional or repeated body: a global phase cannot be accumulated there.
    bool in_control_flow = false;
};

class Lowerer {
public:
    R<Circuit> run(const Program& program) {
        QASM_CHECK(declarations(program));
        circuit_ = Circuit(num_qubits_);
        Ctx top{&circuit_, nullptr, 0, false};
        for (const auto& s : program.statements) QASM_CHECK(statement(s, top, false));
        return std::move(circuit_);
    }

private:
    // ------------------------------------------------------------ bookkeeping

    Status spend(std::uint64_t units) {
        work_ += units;
        if (work_ > kMaxLoweringWork)
            return lower_error(fmt::format("program expansion exceeds {} lowering steps (gate expansions, "
                                           "expression nodes and operand indices together)",
                                           kMaxLoweringWork));
        return {};
    }

    Status count_instruction() {
        ++instructions_;
        if (instructions_ > kMaxLoweredInstructions)
            return lower_error(fmt::format("program lowers to more than {} instructions", kMaxLoweredInstructions));
        return {};
    }

    Status append_gate(const Ctx& ctx, const Gate& gate, Indices targets) {
        QASM_CHECK(count_instruction());
        ctx.out->add_gate(gate, std::move(targets));
        return {};
    }

    // ------------------------------------------------------------ pass 1

    Status declarations(const Program& program) {
        for (const auto& s : program.statements) {
            switch (s.kind()) {
                case StmtKind::Include: {
                    const auto& inc = std::get<IncludeStmt>(s.node);
                    if (inc.file != "qelib1.inc" && inc.file != "stdgates.inc")
                        return std::unexpected(QasmError::unsupported(
                            fmt::format("include of {} at line {}:{} not supported (only qelib1.inc / stdgates.inc)",
                                        quoted(inc.file), s.line, s.column),
                            "v0.4+"));
                    break;
                }
                case StmtKind::QregDecl: {
                    const auto& d = std::get<QregDecl>(s.node);
                    if (qregs_.contains(d.name))
                        return lower_error(fmt::format("duplicate qreg/qubit declaration {}", quoted(d.name)));
                    if (d.size > kMaxQubits - num_qubits_)
                        return lower_error(fmt::format(
                            "qreg/qubit {} of size {} takes the quantum registers past {} qubits in total",
                            quoted(d.name), d.size, kMaxQubits));
                    qregs_[d.name] = RegInfo{num_qubits_, d.size};
                    num_qubits_ += d.size;
                    break;
                }
                case StmtKind::CregDecl: {
                    const auto& d = std::get<CregDecl>(s.node);
                    if (cregs_.contains(d.name))
                        return lower_error(fmt::format("duplicate creg/bit declaration {}", quoted(d.name)));
                    if (d.size > kMaxClbits - num_clbits_)
                        return lower_error(fmt::format(
                            "creg/bit {} of size {} takes the classical registers past {} bits in total",
                            quoted(d.name), d.size, kMaxClbits));
                    cregs_[d.name] = RegInfo{num_clbits_, d.size};
                    num_clbits_ += d.size;
                    break;
                }
                case StmtKind::GateDecl: {
                    const auto& g = std::get<GateDecl>(s.node);
                    if (gates_.contains(g.name))
                        return lower_error(fmt::format("duplicate gate definition {}", quoted(g.name)));
                    gates_[g.name] = &g;
                    break;
                }
                case StmtKind::OpaqueDecl:
                    return std::unexpected(QasmError::unsupported(
                        fmt::format("opaque gate declaration {} at line {}:{} not supported",
                                    quoted(std::get<OpaqueDecl>(s.node).name), s.line, s.column),
                        "v0.5"));
                case StmtKind::Def: {
                    const auto& d = std::get<DefDecl>(s.node);
                    if (gates_.contains(d.name) || defs_.contains(d.name))
                        return lower_error(fmt::format("duplicate def/gate definition {}", quoted(d.name)));
                    defs_[d.name] = &d;
                    break;
                }
                default: break;
            }
        }
        return {};
    }

    // ------------------------------------------------------------ expressions

    R<double> eval(const Expr& e, const Env* env) {
        QASM_CHECK(spend(1));
        if (!stack_has_room()) return lower_error("expression nested too deeply (out of stack space)");
        switch (e.kind) {
            case ExprKind::Int: return static_cast<double>(e.int_value);
            case ExprKind::Real: return e.real_value;
            case ExprKind::Pi: return kPi;
            case ExprKind::Ident: {
                if (env) {
                    if (const double* v = env->params.find(e.name)) return *v;
                }
                return lower_error(fmt::format("undefined parameter {} in expression", quoted(e.name)));
            }
            case ExprKind::Neg: {
                QASM_TRY(v, eval(*e.lhs, env));
                return -v;
            }
            case ExprKind::Call: {
                QASM_TRY(v, eval(*e.lhs, env));
                switch (e.func) {
                    case Func::Sin: return std::sin(v);
                    case Func::Cos: return std::cos(v);
                    case Func::Tan: return std::tan(v);
                    case Func::Exp: return std::exp(v);
                    case Func::Ln: return std::log(v);
                    case Func::Sqrt: return std::sqrt(v);
                }
                return lower_error("unknown function");
            }
            case ExprKind::Binary: {
                QASM_TRY(a, eval(*e.lhs, env));
                QASM_TRY(b, eval(*e.rhs, env));
                switch (e.op) {
                    case BinOp::Add: return a + b;
                    case BinOp::Sub: return a - b;
                    case BinOp::Mul: return a * b;
                    case BinOp::Div: return a / b;
                    case BinOp::Pow: return std::pow(a, b);
                    case BinOp::Xor: {
                        const double ra = std::round(a), rb = std::round(b);
                        if (!(std::abs(a - ra) <= 1e-9) || !(std::abs(b - rb) <= 1e-9))
                            return lower_error(fmt::format("bitwise XOR (`^`) requires integer operands (got {} ^ {}); "
                                                           "use `**` for exponentiation",
                                                           plain_number(a), plain_number(b)));
                        // Converting a double outside the signed 64-bit range is undefined behaviour.
                        constexpr double kLimit = 9223372036854775808.0;  // 2^63
                        if (!(ra >= -kLimit && ra < kLimit) || !(rb >= -kLimit && rb < kLimit))
                            return lower_error(fmt::format(
                                "bitwise XOR (`^`) operands must fit in a signed 64-bit integer (got {} ^ {})",
                                plain_number(a), plain_number(b)));
                        return static_cast<double>(static_cast<std::int64_t>(ra) ^ static_cast<std::int64_t>(rb));
                    }
                }
                return lower_error("unknown operator");
            }
        }
        return lower_error("unknown expression");
    }

    // ------------------------------------------------------------ operands

    R<Indices> resolve(const QArg& a, const Env* env, bool quantum) {
        const auto& regs = quantum ? qregs_ : cregs_;
        const auto* singles = env ? (quantum ? &env->qubits : &env->bits) : nullptr;
        const auto* arrays = env ? (quantum ? &env->qubit_arrays : &env->bit_arrays) : nullptr;
        auto undefined = [&] {
            return lower_error(fmt::format(fmt::runtime(quantum ? "undefined qreg/qubit register {}"
                                                                : "undefined creg/bit register {}"),
                                           quoted(a.reg)));
        };
        auto out_of_range = [&](std::uint64_t i, std::uint64_t n) -> std::unexpected<QasmError> {
            if (quantum) return std::unexpected(QasmError(QubitOutOfRangeError{i, n}));
            return std::unexpected(QasmError(CbitOutOfRangeError{i, n}));
        };
        if (!a.index) {
            if (singles) {
                if (const auto* v = singles->find(a.reg)) {
                    QASM_CHECK(spend(1));
                    return Indices{*v};
                }
                if (const auto* arr = arrays->find(a.reg)) {
                    QASM_CHECK(spend(arr->size()));
                    return *arr;
                }
            }
            auto it = regs.find(a.reg);
            if (it == regs.end()) return undefined();
            QASM_CHECK(spend(it->second.size));
            Indices out(it->second.size);
            for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = it->second.first + i;
            return out;
        }
        const std::uint64_t i = *a.index;
        if (singles) {
            if (singles->contains(a.reg)) {
                if (quantum)
                    return lower_error(fmt::format("indexed qubit '{}[{}]' inside gate body not allowed", a.reg, i));
                return lower_error(fmt::format("indexed bit '{}[{}]' — 단일 bit 파라미터는 인덱싱 불가", a.reg, i));
            }
            if (const auto* arr = arrays->find(a.reg)) {
                if (i >= arr->size()) return out_of_range(i, arr->size());
                QASM_CHECK(spend(1));
                return Indices{(*arr)[i]};
            }
        }
        auto it = regs.find(a.reg);
        if (it == regs.end()) return undefined();
        if (i >= it->second.size) return out_of_range(i, it->second.size);
        QASM_CHECK(spend(1));
        return Indices{it->second.first + i};
    }

    // ------------------------------------------------------------ gate calls

    Status gate_call(const GateCall& call, const Ctx& ctx, std::uint32_t depth) {
        if (depth > kGateRecursionLimit) return std::unexpected(QasmError(RecursionLimitError{call.name, kGateRecursionLimit}));
        if (!stack_has_room())
            return lower_error(fmt::format("gate '{}' at line {}:{}: expansion nested too deeply (out of stack space)",
                                           call.name, call.line, call.column));
        std::vector<double> params;
        params.reserve(call.params.size());
        for (const auto& p : call.params) {
            QASM_TRY(v, eval(*p, ctx.env));
            params.push_back(v);
        }
        std::vector<Indices> lists;
        lists.reserve(call.qargs.size());
        for (const auto& a : call.qargs) {
            QASM_TRY(l, resolve(a, ctx.env, true));
            lists.push_back(std::move(l));
        }
        std::uint64_t n = 1;
        for (const auto& l : lists) {
            if (l.size() == 1) continue;
            if (n == 1) n = l.size();
            else if (l.size() != n)
                return lower_error(fmt::format("gate '{}' at line {}:{}: broadcast size mismatch ({} vs {})", call.name,
                                               call.line, call.column, n, l.size()));
        }
        Indices ops(lists.size());
        for (std::uint64_t k = 0; k < n; ++k) {
            QASM_CHECK(spend(1));
            for (std::size_t j = 0; j < lists.size(); ++j) ops[j] = lists[j].size() == 1 ? lists[j][0] : lists[j][k];
            for (std::size_t i = 1; i < ops.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (ops[i] == ops[j])
                        return std::unexpected(
                            QasmError(DuplicateQubitError{call.name, call.line, call.column, list_text(ops)}));
                }
            }
            QASM_CHECK(perform(call, params, ops, ctx, depth));
        }
        return {};
    }

    // What a call site names, looked up once per site: expansion performs the same call sites
    // over and over, and a pointer lookup is much cheaper than hashing the name each time.
    struct CallTarget {
        bool builtin = false;
        const GateDecl* user = nullptr;
    };
    const CallTarget& target_of(const GateCall& call) {
        auto [it, inserted] = targets_.try_emplace(&call);
        if (inserted) {
            it->second.builtin = is_builtin(call.name);
            if (!it->second.builtin) {
                auto g = gates_.find(call.name);
                it->second.user = g == gates_.end() ? nullptr : g->second;
            }
        }
        return it->second;
    }

    static bool is_builtin(std::string_view name) {
        static const std::unordered_set<std::string_view> names = {
            "U", "u", "u3", "u2", "u1", "p", "phase", "h", "s", "t", "x", "y", "z", "sdg", "tdg", "id", "u0",
            "rx", "ry", "rz", "sx", "sxdg", "cx", "CX", "cz", "cy", "ch", "swap", "iswap", "dcx", "ecr", "rxx",
            "ryy", "rzz", "rzx", "xx_plus_yy", "xx_minus_yy", "crz", "cry", "crx", "cu1", "cp", "cu3", "cu",
            "ccx", "toffoli", "cswap", "fredkin", "rccx", "gphase"};
        return names.contains(name);
    }

    Status perform(const GateCall& call, const std::vector<double>& p, const Indices& q, const Ctx& ctx,
                   std::uint32_t depth) {
        const CallTarget& target = target_of(call);
        if (!target.builtin) return perform_user(call, target.user, p, q, ctx, depth);
        const std::string& name = call.name;
        auto arity = [&](std::uint64_t want) -> Status {
            if (q.size() != want)
                return std::unexpected(QasmError(GateArityError{name, call.line, call.column, want, q.size()}));
            return {};
        };
        auto nparams = [&](std::uint64_t want) -> Status {
            if (p.size() != want)
                return lower_error(fmt::format("qasm gate '{}' at line {}:{} expected {} parameters, got {}", name,
                                               call.line, call.column, want, p.size()));
            return {};
        };
        auto check = [&](std::uint64_t qubits, std::optional<std::uint64_t> params) -> Status {
            QASM_CHECK(arity(qubits));
            if (params) QASM_CHECK(nparams(*params));
            return {};
        };
        auto g = [&](GateKind k, Indices t, double a = 0, double b = 0, double c = 0, double d = 0) {
            return append_gate(ctx, Gate::make(k, a, b, c, d), std::move(t));
        };
        auto u = [&](std::uint64_t t, double th, double ph, double la) { return g(GateKind::U, {t}, th, ph, la); };
        auto cx = [&](std::uint64_t c, std::uint64_t t) { return g(GateKind::CNOT, {c, t}); };
        auto cu3_sequence = [&](std::uint64_t c, std::uint64_t t, double th, double ph, double la) -> Status {
            QASM_CHECK(u(c, 0, 0, (ph + la) / 2));
            QASM_CHECK(u(t, 0, 0, (la - ph) / 2));
            QASM_CHECK(cx(c, t));
            QASM_CHECK(u(t, -th / 2, 0, -(ph + la) / 2));
            QASM_CHECK(cx(c, t));
            return u(t, th / 2, ph, 0);
        };
        struct Simple {
            std::string_view name;
            GateKind kind;
            std::uint8_t qubits;
            std::int8_t params;  // -1: not checked (extra parameters ignored)
        };
        static constexpr Simple kSimple[] = {
            {"h", GateKind::H, 1, -1},        {"s", GateKind::S, 1, -1},
            {"t", GateKind::T, 1, -1},        {"x", GateKind::X, 1, -1},
            {"y", GateKind::Y, 1, -1},        {"z", GateKind::Z, 1, -1},
            {"sdg", GateKind::Sdg, 1, -1},    {"tdg", GateKind::Tdg, 1, -1},
            {"id", GateKind::Id, 1, -1},      {"u0", GateKind::Id, 1, -1},
            {"rx", GateKind::Rx, 1, 1},       {"ry", GateKind::Ry, 1, 1},
            {"rz", GateKind::Rz, 1, 1},       {"cx", GateKind::CNOT, 2, 0},
            {"CX", GateKind::CNOT, 2, 0},     {"cz", GateKind::CZ, 2, 0},
            {"swap", GateKind::SWAP, 2, 0},   {"iswap", GateKind::ISwap, 2, 0},
            {"dcx", GateKind::Dcx, 2, 0},     {"ecr", GateKind::Ecr, 2, 0},
            {"rxx", GateKind::Rxx, 2, 1},     {"ryy", GateKind::Ryy, 2, 1},
            {"rzz", GateKind::Rzz, 2, 1},     {"rzx", GateKind::Rzx, 2, 1},
            {"xx_plus_yy", GateKind::XxPlusYy, 2, 1}, {"xx_minus_yy", GateKind::XxMinusYy, 2, 1},
            {"ccx", GateKind::Toffoli, 3, 0}, {"toffoli", GateKind::Toffoli, 3, 0},
            {"cswap", GateKind::Fredkin, 3, 0}, {"fredkin", GateKind::Fredkin, 3, 0},
        };
        for (const auto& s : kSimple) {
            if (s.name != name) continue;
            QASM_CHECK(arity(s.qubits));
            if (s.params >= 0) QASM_CHECK(nparams(static_cast<std::uint64_t>(s.params)));
            const double a = s.params > 0 ? p[0] : 0.0;
            return g(s.kind, q, a);
        }
        if (name == "U" || name == "u" || name == "u3") {
            QASM_CHECK(check(1, 3));
            return u(q[0], p[0], p[1], p[2]);
        }
        if (name == "u2") {
            QASM_CHECK(check(1, 2));
            return u(q[0], kPi / 2, p[0], p[1]);
        }
        if (name == "u1" || name == "p" || name == "phase") {
            QASM_CHECK(check(1, 1));
            return u(q[0], 0, 0, p[0]);
        }
        if (name == "sx" || name == "sxdg") {
            QASM_CHECK(check(1, 0));
            const bool dg = name == "sxdg";
            // Inside a conditional or repeated body the phase bookkeeping would be applied once,
            // unconditionally; the native gates carry the phase themselves and are exactly equal.
            if (ctx.in_control_flow) return g(dg ? GateKind::Sxdg : GateKind::Sx, {q[0]});
            QASM_CHECK(g(GateKind::Rx, {q[0]}, dg ? -kPi / 2 : kPi / 2));
            ctx.out->global_phase += dg ? -kPi / 4 : kPi / 4;
            return {};
        }
        if (name == "cy") {
            QASM_CHECK(check(2, 0));
            QASM_CHECK(g(GateKind::Sdg, {q[1]}));
            QASM_CHECK(cx(q[0], q[1]));
            return g(GateKind::S, {q[1]});
        }
        if (name == "ch") {
            QASM_CHECK(check(2, 0));
            const auto t = q[1];
            QASM_CHECK(g(GateKind::S, {t}));
            QASM_CHECK(g(GateKind::H, {t}));
            QASM_CHECK(g(GateKind::T, {t}));
            QASM_CHECK(cx(q[0], t));
            QASM_CHECK(g(GateKind::Tdg, {t}));
            QASM_CHECK(g(GateKind::H, {t}));
            return g(GateKind::Sdg, {t});
        }
        if (name == "crz" || name == "cry") {
            QASM_CHECK(check(2, 1));
            const GateKind k = name == "crz" ? GateKind::Rz : GateKind::Ry;
            QASM_CHECK(g(k, {q[1]}, p[0] / 2));
            QASM_CHECK(cx(q[0], q[1]));
            QASM_CHECK(g(k, {q[1]}, -p[0] / 2));
            return cx(q[0], q[1]);
        }
        if (name == "crx") {
            QASM_CHECK(check(2, 1));
            QASM_CHECK(u(q[1], 0, 0, kPi / 2));
            QASM_CHECK(cx(q[0], q[1]));
            QASM_CHECK(u(q[1], -p[0] / 2, 0, 0));
            QASM_CHECK(cx(q[0], q[1]));
            return u(q[1], p[0] / 2, -kPi / 2, 0);
        }
        if (name == "cu1" || name == "cp") {
            QASM_CHECK(check(2, 1));
            QASM_CHECK(u(q[0], 0, 0, p[0] / 2));
            QASM_CHECK(cx(q[0], q[1]));
            QASM_CHECK(u(q[1], 0, 0, -p[0] / 2));
            QASM_CHECK(cx(q[0], q[1]));
            return u(q[1], 0, 0, p[0] / 2);
        }
        if (name == "cu3") {
            QASM_CHECK(check(2, 3));
            return cu3_sequence(q[0], q[1], p[0], p[1], p[2]);
        }
        if (name == "cu") {
            QASM_CHECK(check(2, 4));
            QASM_CHECK(u(q[0], 0, 0, p[3]));
            return cu3_sequence(q[0], q[1], p[0], p[1], p[2]);
        }
        if (name == "rccx") {
            QASM_CHECK(check(3, 0));
            const auto c1 = q[0], c2 = q[1], t = q[2];
            QASM_CHECK(g(GateKind::H, {t}));
            QASM_CHECK(g(GateKind::T, {t}));
            QASM_CHECK(cx(c2, t));
            QASM_CHECK(g(GateKind::Tdg, {t}));
            QASM_CHECK(cx(c1, t));
            QASM_CHECK(g(GateKind::T, {t}));
            QASM_CHECK(cx(c2, t));
            QASM_CHECK(g(GateKind::Tdg, {t}));
            return g(GateKind::H, {t});
        }
        if (name == "gphase") {
            QASM_CHECK(check(0, 1));
            if (ctx.in_control_flow)
                return lower_error(fmt::format("gphase at line {}:{} inside a control-flow body is not supported (the "
                                               "phase would not follow the branch or the repetitions)",
                                               call.line, call.column));
            ctx.out->global_phase += p[0];
            return {};
        }
        return std::unexpected(QasmError(UnknownGateError{name, call.line, call.column}));
    }

    Status perform_user(const GateCall& call, const GateDecl* user, const std::vector<double>& p, const Indices& q,
                        const Ctx& ctx, std::uint32_t depth) {
        const std::string& name = call.name;
        if (!user) return std::unexpected(QasmError(UnknownGateError{name, call.line, call.column}));
        const GateDecl& def = *user;
        if (p.size() != def.params.size())
            return lower_error(
                fmt::format("gate {} expected {} parameters, got {}", quoted(name), def.params.size(), p.size()));
        if (q.size() != def.qubits.size())
            return std::unexpected(
                QasmError(GateArityError{name, call.line, call.column, def.qubits.size(), q.size()}));
        Env env;
        for (std::size_t i = 0; i < p.size(); ++i) env.params.set(def.params[i], p[i]);
        for (std::size_t i = 0; i < q.size(); ++i) env.qubits.set(def.qubits[i], q[i]);
        Ctx inner = ctx;
        inner.env = &env;
        for (const auto& c : def.body) QASM_CHECK(gate_call(c, inner, depth + 1));
        return {};
    }

    // ------------------------------------------------------------ conditions

    R<RegInfo> condition_register(const std::string& name, std::uint64_t line, std::uint64_t column) {
        auto it = cregs_.find(name);
        if (it == cregs_.end()) return std::unexpected(QasmError(UndefinedCregError{name, line, column}));
        return it->second;
    }

    Status check_value(const CondValue& v, std::uint64_t size, std::uint64_t line, std::uint64_t column) {
        if (v.bit_length() <= size) return {};
        std::string max_text;
        if (size == 0) max_text = "0";
        else if (size <= 64) max_text = std::to_string(size == 64 ? UINT64_MAX : (std::uint64_t{1} << size) - 1);
        else max_text = fmt::format("2^{} - 1", size);
        return std::unexpected(QasmError(CondValueOutOfRangeError{v.to_decimal(), line, column, max_text}));
    }

    Status check_not_empty(const std::string& reg, const RegInfo& info, std::uint64_t line, std::uint64_t column) {
        if (info.size > 0) return {};
        return lower_error(fmt::format("at line {}:{}: condition on classical register {} of size 0 has no bits to "
                                       "compare",
                                       line, column, quoted(reg)));
    }

    Status check_block_register(const std::string& reg, const RegInfo& info) {
        if (info.size > 64)
            return std::unexpected(QasmError::unsupported(
                fmt::format("control-flow condition on creg wider than 64 bits (size {})", info.size),
                "미정 (u64 packing 한계 — 조건 비교에 BigUint 필요)"));
        (void)reg;
        return {};
    }

    static Indices bits_of(const RegInfo& info, std::uint64_t from, std::uint64_t count) {
        Indices out(count);
        for (std::uint64_t i = 0; i < count; ++i) out[i] = info.first + from + i;
        return out;
    }

    Status nesting_room(const Ctx& ctx, std::uint64_t levels, std::uint64_t line, std::uint64_t column) {
        if (ctx.cf_depth + levels <= circuit::kMaxNestingDepth) return {};
        return lower_error(fmt::format("at line {}:{}: control flow nested deeper than {} levels", line, column,
                                       circuit::kMaxNestingDepth));
    }

    R<InstructionList> block(const Block& b, const Ctx& parent, std::uint64_t line, std::uint64_t column) {
        QASM_CHECK(nesting_room(parent, 1, line, column));
        Circuit body(num_qubits_);
        Ctx ctx{&body, parent.env, parent.cf_depth + 1, true};
        for (const auto& s : b) QASM_CHECK(statement(s, ctx, true));
        return std::move(body.instructions);
    }

    Status if_statement(const Stmt& s, const IfStmt& st, const Ctx& ctx) {
        QASM_TRY(reg, condition_register(st.reg, s.line, s.column));
        QASM_CHECK(check_value(st.value, reg.size, s.line, s.column));
        QASM_CHECK(check_not_empty(st.reg, reg, s.line, s.column));
        const std::uint64_t chunks = (reg.size + 63) / 64;
        if (ctx.cf_depth + chunks > circuit::kMaxNestingDepth)
            return lower_error(fmt::format("at line {}:{}: condition on a {}-bit register needs {} nested conditions; "
                                           "control flow nests at most {} levels",
                                           s.line, s.column, reg.size, chunks, circuit::kMaxNestingDepth));
        if (st.body->kind() != StmtKind::GateCall)
            return std::unexpected(QasmError(IfBodyNotSingleGateError{s.line, s.column, 0}));
        Circuit body(num_qubits_);
        Ctx body_ctx{&body, ctx.env, ctx.cf_depth + chunks, true};
        QASM_CHECK(gate_call(std::get<GateCall>(st.body->node), body_ctx, 0));
        if (body.instructions.size() != 1)
            return std::unexpected(QasmError(IfBodyNotSingleGateError{s.line, s.column, body.instructions.size()}));
        auto& gate = *body.instructions[0].get_if<circuit::ApplyGate>();
        QASM_CHECK(append_gate(ctx, gate.gate, std::move(gate.targets)));
        for (std::uint64_t c = 0; c < chunks; ++c) {
            const std::uint64_t from = 64 * c;
            ctx.out->c_if_last(bits_of(reg, from, std::min<std::uint64_t>(64, reg.size - from)), st.value.limb(c));
        }
        return {};
    }

    Status block_form(const Stmt& s, const Ctx& ctx) {
        switch (s.kind()) {
            case StmtKind::IfElse: {
                const auto& st = std::get<IfElseStmt>(s.node);
                QASM_TRY(reg, condition_register(st.reg, s.line, s.column));
                QASM_CHECK(check_block_register(st.reg, reg));
                QASM_CHECK(check_value(st.value, reg.size, s.line, s.column));
                QASM_CHECK(check_not_empty(st.reg, reg, s.line, s.column));
                QASM_TRY(then_body, block(st.then_block, ctx, s.line, s.column));
                std::optional<InstructionList> else_body;
                if (st.else_block) {
                    QASM_TRY(e, block(*st.else_block, ctx, s.line, s.column));
                    else_body = std::move(e);
                }
                QASM_CHECK(count_instruction());
                ctx.out->add_if_else(bits_of(reg, 0, reg.size), *st.value.as_u64(), std::move(then_body),
                                     std::move(else_body));
                return {};
            }
            case StmtKind::While: {
                const auto& st = std::get<WhileStmt>(s.node);
                QASM_TRY(reg, condition_register(st.reg, s.line, s.column));
                QASM_CHECK(check_block_register(st.reg, reg));
                QASM_CHECK(check_value(st.value, reg.size, s.line, s.column));
                QASM_CHECK(check_not_empty(st.reg, reg, s.line, s.column));
                QASM_TRY(body, block(st.body, ctx, s.line, s.column));
                QASM_CHECK(count_instruction());
                ctx.out->add_while_loop(bits_of(reg, 0, reg.size), *st.value.as_u64(), std::move(body),
                                        kWhileIterationCap);
                return {};
            }
            case StmtKind::Switch: {
                const auto& st = std::get<SwitchStmt>(s.node);
                QASM_TRY(reg, condition_register(st.reg, s.line, s.column));
                QASM_CHECK(check_block_register(st.reg, reg));
                QASM_CHECK(check_not_empty(st.reg, reg, s.line, s.column));
                std::vector<circuit::SwitchCase> cases;
                for (const auto& [label, b] : st.cases) {
                    // The register holds an unsigned value: a negative label could never match, and
                    // reinterpreting it as unsigned would match a different value.
                    if (label.value && *label.value < 0)
                        return lower_error(fmt::format("at line {}:{}: switch case value {} is negative", s.line,
                                                       s.column, *label.value));
                    QASM_TRY(body, block(b, ctx, s.line, s.column));
                    circuit::SwitchCase c;
                    if (label.value) c.label = static_cast<std::uint64_t>(*label.value);
                    c.body = std::move(body);
                    cases.push_back(std::move(c));
                }
                QASM_CHECK(count_instruction());
                ctx.out->add_switch(bits_of(reg, 0, reg.size), std::move(cases));
                return {};
            }
            case StmtKind::For: {
                const auto& st = std::get<ForStmt>(s.node);
                if (st.step == 0)
                    return lower_error(fmt::format("at line {}:{}: for-loop range step must be non-zero", s.line, s.column));
                // Wide arithmetic: b - a can exceed the signed 64-bit range.
                const __int128 a = st.low, b = st.high, step = st.step;
                unsigned __int128 count = 0;
                if (step > 0 && b >= a) count = static_cast<unsigned __int128>((b - a) / step) + 1;
                else if (step < 0 && a >= b) count = static_cast<unsigned __int128>((a - b) / (-step)) + 1;
                if (count > UINT64_MAX)
                    return lower_error(fmt::format("at line {}:{}: for-loop range has too many iterations ({})", s.line,
                                                   s.column, u128_text(count)));
                if (count == 0) return {};
                auto body = block(st.body, ctx, s.line, s.column);
                if (!body) return std::unexpected(with_position(std::move(body.error()), s.line, s.column));
                QASM_CHECK(count_instruction());
                ctx.out->add_for_loop(static_cast<std::uint64_t>(count), std::move(*body));
                return {};
            }
            default: return {};
        }
    }

    // ------------------------------------------------------------ subroutines

    Status def_call(const Stmt& s, const DefCall& call, const Ctx& ctx) {
        auto it = defs_.find(call.name);
        if (it == defs_.end()) return std::unexpected(QasmError(UnknownGateError{call.name, call.line, call.column}));
        const DefDecl& def = *it->second;
        if (call.args.size() != def.params.size())
            return std::unexpected(
                QasmError(GateArityError{call.name, call.line, call.column, def.params.size(), call.args.size()}));
        Env env;
        for (std::size_t i = 0; i < def.params.size(); ++i) {
            const DefParam& param = def.params[i];
            const DefArg& arg = call.args[i];
            auto mismatch = [&] {
                return lower_error(fmt::format("def {}: 파라미터 {} 에 인자 종류 불일치", call.name, param.name));
            };
            switch (param.kind) {
                case DefParamKind::Classical: {
                    if (arg.kind != DefArg::Kind::Expr) {
                        if (arg.kind == DefArg::Kind::Qubit)
                            return lower_error(
                                fmt::format("def {}: classical 파라미터 {} 에 qubit 인자 전달", call.name, param.name));
                        return mismatch();
                    }
                    const Expr& e = *arg.expr;
                    if (e.kind == ExprKind::Ident && qregs_.contains(e.name) &&
                        !(ctx.env && ctx.env->params.contains(e.name)))
                        return lower_error(
                            fmt::format("def {}: classical 파라미터 {} 에 qubit 인자 전달", call.name, param.name));
                    QASM_TRY(v, eval(e, ctx.env));
                    env.params.set(param.name, v);
                    break;
                }
                case DefParamKind::Qubit:
                case DefParamKind::Bit: {
                    const bool quantum = param.kind == DefParamKind::Qubit;
                    const bool arg_quantum = arg.kind == DefArg::Kind::Qubit;
                    if (arg.kind == DefArg::Kind::Expr || arg_quantum != quantum) return mismatch();
                    const auto& own = quantum ? qregs_ : cregs_;
                    const auto& other = quantum ? cregs_ : qregs_;
                    if (!own.contains(arg.arg.reg) && other.contains(arg.arg.reg)) return mismatch();
                    QASM_TRY(list, resolve(arg.arg, ctx.env, quantum));
                    if (param.array_size) {
                        if (list.size() != *param.array_size)
                            return lower_error(fmt::format(fmt::runtime(
                                quantum ? "def {} 의 qubit 배열 파라미터 {} 는 크기 {} 인데 {} 큐비트가 전달되었습니다"
                                        : "def {} 의 bit 배열 파라미터 {} 는 크기 {} 인데 {} bit 가 전달되었습니다"),
                                call.name, param.name, *param.array_size, list.size()));
                        (quantum ? env.qubit_arrays : env.bit_arrays).set(param.name, std::move(list));
                    } else {
                        if (list.size() != 1)
                            return lower_error(fmt::format(fmt::runtime(
                                quantum ? "def {} 의 qubit 인자는 단일 큐비트여야 합니다 (레지스터 전체 전달 불가, {} 큐비트)"
                                        : "def {} 의 bit 인자는 단일 bit 여야 합니다 ({} bit)"),
                                call.name, list.size()));
                        (quantum ? env.qubits : env.bits).set(param.name, list[0]);
                    }
                    break;
                }
            }
        }
        (void)s;
        Ctx inner = ctx;
        inner.env = &env;
        for (const auto& st : def.body) QASM_CHECK(statement(st, inner, true));
        return {};
    }

    // ------------------------------------------------------------ statements

    Status statement(const Stmt& s, const Ctx& ctx, bool in_block) {
        // Blocks and boxes nest as deep as the parser allowed, which may be more than this thread's
        // stack holds.
        if (!stack_has_room())
            return lower_error(
                fmt::format("at line {}:{}: statements nested too deeply (out of stack space)", s.line, s.column));
        switch (s.kind()) {
            case StmtKind::Include:
            case StmtKind::QregDecl:
            case StmtKind::CregDecl:
            case StmtKind::GateDecl:
            case StmtKind::OpaqueDecl:
            case StmtKind::Def:
            case StmtKind::Barrier:
                return {};  // declarations are collected before lowering (top level) or ignored (blocks)
            case StmtKind::GateCall: return gate_call(std::get<GateCall>(s.node), ctx, 0);
            case StmtKind::Measure: {
                const auto& m = std::get<MeasureStmt>(s.node);
                auto qs = resolve(m.qarg, ctx.env, true);
                if (!qs) return std::unexpected(with_position(std::move(qs.error()), s.line, s.column));
                auto cs = resolve(m.carg, ctx.env, false);
                if (!cs) return std::unexpected(with_position(std::move(cs.error()), s.line, s.column));
                if (qs->size() != cs->size())
                    return lower_error(fmt::format("measure at line {}:{}: qubit/cbit broadcast size mismatch ({} vs {})",
                                                   s.line, s.column, qs->size(), cs->size()));
                for (std::size_t i = 0; i < qs->size(); ++i) {
                    QASM_CHECK(count_instruction());
                    ctx.out->measure((*qs)[i], (*cs)[i]);
                }
                return {};
            }
            case StmtKind::Reset: {
                auto qs = resolve(std::get<ResetStmt>(s.node).qarg, ctx.env, true);
                if (!qs) return std::unexpected(with_position(std::move(qs.error()), s.line, s.column));
                for (const auto q : *qs) {
                    QASM_CHECK(count_instruction());
                    ctx.out->reset(q);
                }
                return {};
            }
            case StmtKind::If: return if_statement(s, std::get<IfStmt>(s.node), ctx);
            case StmtKind::IfElse:
            case StmtKind::While:
            case StmtKind::For:
            case StmtKind::Switch: return block_form(s, ctx);
            case StmtKind::Box: {
                for (const auto& inner : std::get<BoxStmt>(s.node).body) QASM_CHECK(statement(inner, ctx, true));
                return {};
            }
            case StmtKind::DefCall: {
                const auto& call = std::get<DefCall>(s.node);
                if (in_block)
                    return std::unexpected(QasmError::unsupported(
                        fmt::format("def 호출 {} 가 control-flow / box block 안에 있습니다 (line {}:{}) — v0.6.9 는 "
                                    "top-level def 호출만 지원합니다",
                                    call.name, call.line, call.column),
                        "v0.7"));
                return def_call(s, call, ctx);
            }
            case StmtKind::Unsupported: {
                const auto& u = std::get<UnsupportedStmt>(s.node);
                return std::unexpected(QasmError::unsupported(
                    fmt::format("OpenQASM 3.0 '{}' (dynamic circuits) at line {}:{}", u.keyword, u.line, u.column),
                    "v0.7"));
            }
        }
        return {};
    }

    std::unordered_map<std::string, RegInfo> qregs_, cregs_;
    std::unordered_map<std::string, const GateDecl*> gates_;
    std::unordered_map<std::string, const DefDecl*> defs_;
    std::unordered_map<const GateCall*, CallTarget> targets_;
    std::uint64_t num_qubits_ = 0, num_clbits_ = 0;
    std::uint64_t instructions_ = 0, work_ = 0;
    Circuit circuit_;
};

}  // namespace

std::expected<circuit::Circuit, QasmError> lower_program(const Program& program) { return Lowerer().run(program); }

std::expected<circuit::Circuit, QasmError> parse_qasm(std::string_view text) {
    auto program = parse_source(text);
    if (!program) return std::unexpected(std::move(program.error()));
    return lower_program(*program);
}

}  // namespace orvek::qasm
