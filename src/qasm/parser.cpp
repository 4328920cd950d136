#include "qasm/parser.h"

#include <cmath>
#include <deque>
#include <fmt/format.h>
#include <unordered_map>

#include "qasm/expected.h"
#include "support/numbers.h"
#include "support/stack_guard.h"

namespace orvek::qasm {

namespace {

// Tokens come either from a ready list or straight from the lexer.
class TokenSource {
public:
    explicit TokenSource(const std::vector<Token>& tokens) : list_(&tokens) {}
    explicit TokenSource(std::string_view text) : lexer_(text) {}

    const Token& peek(std::size_t k = 0) {
        if (list_) {
            const std::size_t i = std::min(pos_ + k, list_->size() - 1);
            return (*list_)[i];
        }
        while (buf_.size() <= k) {
            if (!buf_.empty() && buf_.back().kind == Tok::Eof) return buf_.back();
            auto t = lexer_.next();
            if (!t) {
                // Only reachable when the caller skipped the validating pass.
                if (!error_) error_ = t.error();
                Token eof;
                eof.kind = Tok::Eof;
                buf_.push_back(std::move(eof));
            } else {
                buf_.push_back(std::move(*t));
            }
        }
        return buf_[k];
    }

    // The final Eof is never consumed.
    void bump() {
        if (peek().kind == Tok::Eof) return;
        if (list_) ++pos_;
        else buf_.pop_front();
    }

    std::optional<QasmError> lex_error() const { return error_; }

private:
    const std::vector<Token>* list_ = nullptr;
    std::size_t pos_ = 0;
    Lexer lexer_{""};
    std::deque<Token> buf_;
    std::optional<QasmError> error_;
};

class Parser {
public:
    explicit Parser(TokenSource& src) : src_(src) {}

    R<Program> program() {
        Program prog;
        if (cur().kind == Tok::Openqasm) {
            bump();
            const Token& v = cur();
            if (v.kind == Tok::Int) {
                if (v.int_value != 2 && v.int_value != 3)
                    return fail(fmt::format("unsupported OPENQASM version {}", v.int_value));
                prog.version3 = v.int_value == 3;
            } else if (v.kind == Tok::Real) {
                if (std::abs(v.real_value - 2.0) < 1e-9) prog.version3 = false;
                else if (std::abs(v.real_value - 3.0) < 1e-9) prog.version3 = true;
                else return fail(fmt::format("unsupported OPENQASM version {}", plain_number(v.real_value)));
            } else {
                return fail(fmt::format("expected version number after OPENQASM, got {}", render(v)));
            }
            bump();
            QASM_CHECK(expect(Tok::Semicolon, "';'"));
        }
        while (cur().kind != Tok::Eof) {
            QASM_TRY(stmt, statement());
            prog.statements.push_back(std::move(stmt));
        }
        return prog;
    }

private:
    // ------------------------------------------------------------ primitives

    const Token& cur() { return src_.peek(); }
    const Token& ahead(std::size_t k) { return src_.peek(k); }
    void bump() { src_.bump(); }

    std::unexpected<QasmError> fail_at(const Token& t, std::string message) {
        return std::unexpected(QasmError::parse(t.line, t.column, std::move(message)));
    }
    std::unexpected<QasmError> fail(std::string message) { return fail_at(cur(), std::move(message)); }

    Status expect(Tok kind, std::string_view what) {
        if (cur().kind != kind) return fail(fmt::format("expected {}, got {}", what, render(cur())));
        bump();
        return {};
    }

    R<std::string> ident(std::string_view what) {
        if (cur().kind != Tok::Ident) return fail(fmt::format("expected {} identifier, got {}", what, render(cur())));
        std::string name = cur().text;
        bump();
        return name;
    }

    std::unexpected<QasmError> too_large(const Token& t, std::string_view what) {
        return fail_at(t, fmt::format("integer literal {} too large for {} (i64 범위 초과 — 큰 값은 if/while 조건 "
                                      "비교에서만 허용됩니다)",
                                      t.text, what));
    }

    R<std::uint64_t> integer(std::string_view what) {
        const Token& t = cur();
        if (t.kind == Tok::BigInt) return too_large(t, what);
        if (t.kind != Tok::Int) return fail(fmt::format("expected {} integer, got {}", what, render(t)));
        const auto v = static_cast<std::uint64_t>(t.int_value);
        bump();
        return v;
    }

    R<std::int64_t> signed_integer(std::string_view what) {
        if (cur().kind != Tok::Minus) {
            QASM_TRY(v, integer(what));
            return static_cast<std::int64_t>(v);
        }
        bump();
        const Token& t = cur();
        // -9223372036854775808 is the one negative value whose magnitude is not an Int.
        if (t.kind == Tok::BigInt && t.text == "9223372036854775808") {
            bump();
            return INT64_MIN;
        }
        QASM_TRY(v, integer(what));
        return -static_cast<std::int64_t>(v);
    }

    R<CondValue> cond_value(std::string_view what) {
        const Token& t = cur();
        if (t.kind == Tok::Int) {
            auto v = CondValue::from_u64(static_cast<std::uint64_t>(t.int_value));
            bump();
            return v;
        }
        if (t.kind == Tok::BigInt) {
            if (t.text.size() > kMaxCondDigits)
                return fail(fmt::format("integer literal of {} digits exceeds the limit of {} digits", t.text.size(),
                                        kMaxCondDigits));
            auto v = CondValue::from_digits(t.text);
            bump();
            return v;
        }
        return fail(fmt::format("expected {} value (non-negative integer), got {}", what, render(t)));
    }

    Status count_nodes(std::uint64_t n = 1) {
        nodes_ += n;
        if (nodes_ > kMaxSyntaxNodes)
            return fail(fmt::format("program too large (more than {} syntax nodes)", kMaxSyntaxNodes));
        return {};
    }

    // Every recursive descent passes through one of these; it bounds the native stack.
    struct Nest {
        explicit Nest(std::uint32_t& d) : depth(d) { ++depth; }
        ~Nest() { --depth; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        std::uint32_t& depth;
    };
    // The fixed limit keeps trees small; the stack check covers threads whose stacks are too small
    // for that limit (each level is a chain of native frames).
    Status check_nesting(std::string_view what) {
        if (nesting_ > kMaxNesting) return fail(fmt::format("{} nested too deeply (limit {})", what, kMaxNesting));
        if (!stack_has_room())
            return fail(fmt::format("{} nested too deeply (out of stack space at depth {})", what, nesting_));
        return {};
    }

    // ------------------------------------------------------------ operands

    R<QArg> qarg(std::string_view reg_label, std::string_view index_label) {
        QASM_CHECK(count_nodes());
        QArg a;
        QASM_TRY(name, ident(reg_label));
        a.reg = std::move(name);
        if (cur().kind == Tok::LBracket) {
            bump();
            QASM_TRY(idx, integer(index_label));
            a.index = idx;
            QASM_CHECK(expect(Tok::RBracket, "']'"));
        }
        return a;
    }
    R<QArg> parse_qarg() { return qarg("qarg register", "qarg index"); }
    R<CArg> parse_carg() { return qarg("carg register", "carg index"); }

    // ------------------------------------------------------------ expressions

    R<std::unique_ptr<Expr>> leaf(ExprKind kind) {
        QASM_CHECK(count_nodes());
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        return e;
    }

    R<std::unique_ptr<Expr>> unary_node(ExprKind kind, std::unique_ptr<Expr> operand) {
        QASM_TRY(e, leaf(kind));
        e->depth = operand->depth + 1;
        e->lhs = std::move(operand);
        if (e->depth > kMaxExprHeight)
            return fail(fmt::format("expression nested too deeply (limit {})", kMaxExprHeight));
        return e;
    }

    R<std::unique_ptr<Expr>> binary_node(BinOp op, std::unique_ptr<Expr> l, std::unique_ptr<Expr> r) {
        QASM_TRY(e, leaf(ExprKind::Binary));
        e->op = op;
        e->depth = std::max(l->depth, r->depth) + 1;
        e->lhs = std::move(l);
        e->rhs = std::move(r);
        if (e->depth > kMaxExprHeight)
            return fail(fmt::format("expression nested too deeply (limit {})", kMaxExprHeight));
        return e;
    }

    R<std::unique_ptr<Expr>> expr() {
        QASM_TRY(lhs, additive());
        while (cur().kind == Tok::Caret) {
            bump();
            QASM_TRY(rhs, additive());
            QASM_TRY(node, binary_node(BinOp::Xor, std::move(lhs), std::move(rhs)));
            lhs = std::move(node);
        }
        return lhs;
    }

    R<std::unique_ptr<Expr>> additive() {
        QASM_TRY(lhs, multiplicative());
        while (cur().kind == Tok::Plus || cur().kind == Tok::Minus) {
            const BinOp op = cur().kind == Tok::Plus ? BinOp::Add : BinOp::Sub;
            bump();
            QASM_TRY(rhs, multiplicative());
            QASM_TRY(node, binary_node(op, std::move(lhs), std::move(rhs)));
            lhs = std::move(node);
        }
        return lhs;
    }

    R<std::unique_ptr<Expr>> multiplicative() {
        QASM_TRY(lhs, unary());
        while (cur().kind == Tok::Star || cur().kind == Tok::Slash) {
            const BinOp op = cur().kind == Tok::Star ? BinOp::Mul : BinOp::Div;
            bump();
            QASM_TRY(rhs, unary());
            QASM_TRY(node, binary_node(op, std::move(lhs), std::move(rhs)));
            lhs = std::move(node);
        }
        return lhs;
    }

    R<std::unique_ptr<Expr>> unary() {
        if (cur().kind == Tok::Minus || cur().kind == Tok::Plus) {
            const bool neg = cur().kind == Tok::Minus;
            bump();
            Nest nest(nesting_);
            QASM_CHECK(check_nesting("expression"));
            QASM_TRY(operand, unary());
            if (!neg) return operand;
            return unary_node(ExprKind::Neg, std::move(operand));
        }
        return power();
    }

    R<std::unique_ptr<Expr>> power() {
        QASM_TRY(base, atom());
        if (cur().kind != Tok::DoubleStar) return base;
        bump();
        Nest nest(nesting_);
        QASM_CHECK(check_nesting("expression"));
        QASM_TRY(exponent, unary());
        return binary_node(BinOp::Pow, std::move(base), std::move(exponent));
    }

    R<std::unique_ptr<Expr>> atom() {
        const Token& t = cur();
        switch (t.kind) {
            case Tok::Sin: case Tok::Cos: case Tok::Tan: case Tok::Exp: case Tok::Ln: case Tok::Sqrt: {
                const Func f = t.kind == Tok::Sin   ? Func::Sin
                               : t.kind == Tok::Cos ? Func::Cos
                               : t.kind == Tok::Tan ? Func::Tan
                               : t.kind == Tok::Exp ? Func::Exp
                               : t.kind == Tok::Ln  ? Func::Ln
                                                    : Func::Sqrt;
                bump();
                QASM_CHECK(expect(Tok::LParen, "'(' after function name"));
                Nest nest(nesting_);
                QASM_CHECK(check_nesting("expression"));
                QASM_TRY(arg, expr());
                QASM_CHECK(expect(Tok::RParen, "')'"));
                QASM_TRY(call, unary_node(ExprKind::Call, std::move(arg)));
                call->func = f;
                return call;
            }
            case Tok::Pi: {
                bump();
                return leaf(ExprKind::Pi);
            }
            case Tok::Ident: {
                QASM_TRY(e, leaf(ExprKind::Ident));
                e->name = t.text;
                bump();
                return e;
            }
            case Tok::Int: {
                QASM_TRY(e, leaf(ExprKind::Int));
                e->int_value = t.int_value;
                bump();
                return e;
            }
            case Tok::Real: {
                QASM_TRY(e, leaf(ExprKind::Real));
                e->real_value = t.real_value;
                bump();
                return e;
            }
            case Tok::LParen: {
                bump();
                Nest nest(nesting_);
                QASM_CHECK(check_nesting("expression"));
                QASM_TRY(inner, expr());
                QASM_CHECK(expect(Tok::RParen, "')'"));
                return inner;
            }
            case Tok::BigInt:
                return fail(fmt::format("integer literal {} too large in expression (i64 범위 초과)", t.text));
            default:
                return fail(fmt::format("expected expression atom, got {}", render(t)));
        }
    }

    // ------------------------------------------------------------ statements

    Stmt at(const Token& t) {
        Stmt s;
        s.line = t.line;
        s.column = t.column;
        return s;
    }

    R<Block> block() {
        QASM_CHECK(expect(Tok::LBrace, "'{'"));
        Block out;
        while (cur().kind != Tok::RBrace) {
            if (cur().kind == Tok::Eof) return fail(fmt::format("expected '}}', got {}", render(cur())));
            QASM_TRY(s, statement());
            out.push_back(std::move(s));
        }
        bump();
        return out;
    }

    // name [ '(' [expr {, expr}] ')' ] [qarg {, qarg}] ';'
    R<GateCall> gate_call() {
        GateCall call;
        call.line = cur().line;
        call.column = cur().column;
        QASM_TRY(name, ident("gate name"));
        call.name = std::move(name);
        if (cur().kind == Tok::LParen) {
            bump();
            if (cur().kind != Tok::RParen) {
                for (;;) {
                    QASM_TRY(e, expr());
                    call.params.push_back(std::move(e));
                    if (cur().kind != Tok::Comma) break;
                    bump();
                }
            }
            QASM_CHECK(expect(Tok::RParen, "')'"));
        }
        // A call without operands (gphase(θ);) is accepted: the gate library decides arity.
        if (cur().kind != Tok::Semicolon) {
            for (;;) {
                QASM_TRY(a, parse_qarg());
                call.qargs.push_back(std::move(a));
                if (cur().kind != Tok::Comma) break;
                bump();
            }
        }
        QASM_CHECK(expect(Tok::Semicolon, "';'"));
        return call;
    }

    R<std::vector<QArg>> barrier_args() {
        std::vector<QArg> args;
        if (cur().kind != Tok::Semicolon) {
            for (;;) {
                QASM_TRY(a, parse_qarg());
                args.push_back(std::move(a));
                if (cur().kind != Tok::Comma) break;
                bump();
            }
        }
        QASM_CHECK(expect(Tok::Semicolon, "';'"));
        return args;
    }

    R<std::pair<std::string, CondValue>> condition(std::string_view paren_label, std::string_view value_label) {
        QASM_CHECK(expect(Tok::LParen, paren_label));
        QASM_TRY(reg, ident("classical register"));
        QASM_CHECK(expect(Tok::EqEq, "'=='"));
        QASM_TRY(value, cond_value(value_label));
        QASM_CHECK(expect(Tok::RParen, "')'"));
        return std::pair{std::move(reg), std::move(value)};
    }

    R<DefParamKind> def_type(std::optional<std::uint64_t>& size) {
        const Token& t = cur();
        DefParamKind kind;
        if (t.kind == Tok::Qubit) kind = DefParamKind::Qubit;
        else if (t.kind == Tok::Bit) kind = DefParamKind::Bit;
        else if (t.kind == Tok::Int_ ||
                 (t.kind == Tok::Ident && (t.text == "uint" || t.text == "float" || t.text == "angle")))
            kind = DefParamKind::Classical;
        else
            return fail(fmt::format("def 파라미터 타입은 int/float/angle/uint/qubit/bit 만 지원합니다 (got {})",
                                    render(t)));
        bump();
        if (cur().kind == Tok::LBracket) {
            bump();
            QASM_TRY(n, integer("array size"));
            size = n;
            QASM_CHECK(expect(Tok::RBracket, "']'"));
        }
        return kind;
    }

    R<Stmt> statement() {
        Nest nest(nesting_);
        QASM_CHECK(check_nesting("statement"));
        QASM_CHECK(count_nodes());
        const Token start = cur();
        Stmt s = at(start);
        switch (start.kind) {
            case Tok::Include: {
                bump();
                if (cur().kind != Tok::Str)
                    return fail(fmt::format("expected string after 'include', got {}", render(cur())));
                s.node = IncludeStmt{cur().text};
                bump();
                QASM_CHECK(expect(Tok::Semicolon, "';' after include"));
                return s;
            }
            case Tok::Qreg: case Tok::Creg: {
                const bool q = start.kind == Tok::Qreg;
                bump();
                QASM_TRY(name, ident(q ? "qreg name" : "creg name"));
                QASM_CHECK(expect(Tok::LBracket, "'['"));
                QASM_TRY(size, integer(q ? "qreg size" : "creg size"));
                QASM_CHECK(expect(Tok::RBracket, "']'"));
                QASM_CHECK(expect(Tok::Semicolon, "';'"));
                if (q) s.node = QregDecl{std::move(name), size};
                else s.node = CregDecl{std::move(name), size};
                return s;
            }
            case Tok::Qubit: case Tok::Bit: {
                const bool q = start.kind == Tok::Qubit;
                bump();
                std::uint64_t size = 1;
                if (cur().kind == Tok::LBracket) {
                    bump();
                    QASM_TRY(n, integer(q ? "qubit size" : "bit size"));
                    size = n;
                    QASM_CHECK(expect(Tok::RBracket, "']'"));
                }
                QASM_TRY(name, ident(q ? "qubit name" : "bit name"));
                QASM_CHECK(expect(Tok::Semicolon, "';'"));
                if (q) s.node = QregDecl{std::move(name), size};
                else s.node = CregDecl{std::move(name), size};
                return s;
            }
            case Tok::Gate: {
                bump();
                GateDecl g;
                QASM_TRY(name, ident("gate name"));
                g.name = std::move(name);
                if (cur().kind == Tok::LParen) {
                    bump();
                    if (cur().kind != Tok::RParen) {
                        for (;;) {
                            QASM_TRY(p, ident("gate param"));
                            g.params.push_back(std::move(p));
                            if (cur().kind != Tok::Comma) break;
                            bump();
                        }
                    }
                    QASM_CHECK(expect(Tok::RParen, "')'"));
                }
                for (;;) {
                    QASM_TRY(qn, ident("gate qubit"));
                    g.qubits.push_back(std::move(qn));
                    if (cur().kind != Tok::Comma) break;
                    bump();
                }
                QASM_CHECK(expect(Tok::LBrace, "'{'"));
                while (cur().kind != Tok::RBrace) {
                    if (cur().kind == Tok::Barrier) {
                        bump();
                        QASM_CHECK(barrier_args());
                    } else if (cur().kind == Tok::Ident) {
                        QASM_CHECK(count_nodes());
                        QASM_TRY(call, gate_call());
                        g.body.push_back(std::move(call));
                    } else {
                        return fail(fmt::format("expected gate call inside gate definition body, got {}", render(cur())));
                    }
                }
                bump();
                s.node = std::move(g);
                return s;
            }
            case Tok::Opaque: {
                bump();
                QASM_TRY(name, ident("opaque name"));
                // The declaration's parameters and operands are irrelevant: lowering refuses it.
                while (cur().kind != Tok::Semicolon && cur().kind != Tok::Eof) bump();
                QASM_CHECK(expect(Tok::Semicolon, "';'"));
                s.node = OpaqueDecl{std::move(name)};
                return s;
            }
            case Tok::Barrier: {
                bump();
                QASM_TRY(args, barrier_args());
                s.node = BarrierStmt{std::move(args)};
                return s;
            }
            case Tok::Measure: {
                bump();
                QASM_TRY(q, parse_qarg());
                QASM_CHECK(expect(Tok::Arrow, "'->'"));
                QASM_TRY(c, parse_carg());
                QASM_CHECK(expect(Tok::Semicolon, "';'"));
                s.node = MeasureStmt{std::move(q), std::move(c)};
                return s;
            }
            case Tok::Reset: {
                bump();
                QASM_TRY(q, parse_qarg());
                QASM_CHECK(expect(Tok::Semicolon, "';'"));
                s.node = ResetStmt{std::move(q)};
                return s;
            }
            case Tok::If: {
                bump();
                QASM_TRY(cond, condition("'(' after 'if'", "if"));
                if (cur().kind == Tok::LBrace) {
                    IfElseStmt ie;
                    ie.reg = std::move(cond.first);
                    ie.value = std::move(cond.second);
                    QASM_TRY(then_block, block());
                    ie.then_block = std::move(then_block);
                    if (cur().kind == Tok::Else) {
                        bump();
                        if (cur().kind == Tok::LBrace) {
                            QASM_TRY(else_block, block());
                            ie.else_block = std::move(else_block);
                        } else {
                            QASM_TRY(single, statement());
                            Block b;
                            b.push_back(std::move(single));
                            ie.else_block = std::move(b);
                        }
                    }
                    s.node = std::move(ie);
                    return s;
                }
                QASM_TRY(body, statement());
                s.node = IfStmt{std::move(cond.first), std::move(cond.second),
                                std::make_unique<Stmt>(std::move(body))};
                return s;
            }
            case Tok::While: {
                bump();
                QASM_TRY(cond, condition("'(' after 'while'", "while"));
                QASM_TRY(body, block());
                s.node = WhileStmt{std::move(cond.first), std::move(cond.second), std::move(body)};
                return s;
            }
            case Tok::For: {
                bump();
                if (cur().kind == Tok::Int_) bump();
                ForStmt f;
                QASM_TRY(var, ident("for-loop variable name"));
                f.var = std::move(var);
                if (cur().kind != Tok::Ident || cur().text != "in")
                    return fail(fmt::format("expected keyword in, got {}", render(cur())));
                bump();
                QASM_CHECK(expect(Tok::LBracket, "'[' after 'in'"));
                QASM_TRY(low, signed_integer("for-loop range low"));
                QASM_CHECK(expect(Tok::Colon, "':' between low and high"));
                QASM_TRY(x, signed_integer("for-loop range step or high"));
                f.low = low;
                if (cur().kind == Tok::Colon) {
                    bump();
                    QASM_TRY(high, signed_integer("for-loop range high"));
                    f.step = x;
                    f.high = high;
                } else {
                    f.step = 1;
                    f.high = x;
                }
                QASM_CHECK(expect(Tok::RBracket, "']'"));
                QASM_TRY(body, block());
                f.body = std::move(body);
                s.node = std::move(f);
                return s;
            }
            case Tok::Switch: {
                bump();
                QASM_CHECK(expect(Tok::LParen, "'(' after 'switch'"));
                SwitchStmt sw;
                QASM_TRY(reg, ident("classical register"));
                sw.reg = std::move(reg);
                QASM_CHECK(expect(Tok::RParen, "')'"));
                QASM_CHECK(expect(Tok::LBrace, "'{' after switch (cond)"));
                for (;;) {
                    if (cur().kind == Tok::Case_) {
                        bump();
                        QASM_TRY(v, signed_integer("case value"));
                        QASM_TRY(body, block());
                        sw.cases.emplace_back(SwitchLabel{v}, std::move(body));
                    } else if (cur().kind == Tok::Default_) {
                        bump();
                        QASM_TRY(body, block());
                        sw.cases.emplace_back(SwitchLabel{std::nullopt}, std::move(body));
                    } else if (cur().kind == Tok::RBrace) {
                        bump();
                        break;
                    } else {
                        return fail(fmt::format("unexpected token {} in switch — expected 'case', 'default', or '}}'",
                                                render(cur())));
                    }
                }
                s.node = std::move(sw);
                return s;
            }
            case Tok::Box_: {
                bump();
                if (cur().kind == Tok::LBracket) {
                    // The timing designator is irrelevant to simulation; skip it with nesting.
                    std::uint64_t depth = 0;
                    do {
                        if (cur().kind == Tok::LBracket) ++depth;
                        else if (cur().kind == Tok::RBracket) --depth;
                        else if (cur().kind == Tok::Eof) return fail(fmt::format("expected ']', got {}", render(cur())));
                        bump();
                    } while (depth > 0);
                }
                QASM_TRY(body, block());
                s.node = BoxStmt{std::move(body)};
                return s;
            }
            case Tok::Def: {
                bump();
                DefDecl d;
                QASM_TRY(name, ident("def name"));
                d.name = std::move(name);
                QASM_CHECK(expect(Tok::LParen, "'(' after def name"));
                if (cur().kind != Tok::RParen) {
                    for (;;) {
                        QASM_CHECK(count_nodes());
                        DefParam p;
                        QASM_TRY(kind, def_type(p.array_size));
                        p.kind = kind;
                        QASM_TRY(pname, ident("def param name"));
                        p.name = std::move(pname);
                        d.params.push_back(std::move(p));
                        if (cur().kind != Tok::Comma) break;
                        bump();
                    }
                }
                QASM_CHECK(expect(Tok::RParen, "')' after def params"));
                if (cur().kind == Tok::Arrow) {
                    bump();
                    std::optional<std::uint64_t> ignored;
                    QASM_CHECK(def_type(ignored));
                }
                QASM_CHECK(expect(Tok::LBrace, "'{' after def signature"));
                while (cur().kind != Tok::RBrace) {
                    switch (cur().kind) {
                        case Tok::Eof:
                            return fail(fmt::format("expected '}}', got {}", render(cur())));
                        case Tok::Include: case Tok::Qreg: case Tok::Creg: case Tok::Qubit: case Tok::Bit:
                        case Tok::Gate: case Tok::Opaque: case Tok::Def:
                            return fail(
                                "def body 안에는 gate-call / measure / reset / control-flow 만 허용됩니다 (선언 / "
                                "include / 중첩 def 불가)");
                        default: break;
                    }
                    QASM_TRY(inner, statement());
                    d.body.push_back(std::move(inner));
                }
                bump();
                std::vector<DefParamKind> kinds;
                for (const auto& p : d.params) kinds.push_back(p.kind);
                defs_[d.name] = std::move(kinds);
                s.node = std::move(d);
                return s;
            }
            case Tok::Else: {
                // `else` without a preceding block-form if: skip the construct, lowering reports it.
                bump();
                std::uint64_t depth = 0;
                for (;;) {
                    const Tok k = cur().kind;
                    if (k == Tok::Eof) break;
                    bump();
                    if (k == Tok::Semicolon && depth == 0) break;
                    if (k == Tok::LBrace) ++depth;
                    if (k == Tok::RBrace && depth > 0 && --depth == 0) break;
                }
                s.node = UnsupportedStmt{"else", start.line, start.column};
                return s;
            }
            case Tok::Ident: {
                if (auto it = defs_.find(start.text); it != defs_.end()) return def_call(std::move(s), it->second);
                const bool assign = ahead(1).kind == Tok::Eq ||
                                    (ahead(1).kind == Tok::LBracket && ahead(2).kind == Tok::Int &&
                                     ahead(3).kind == Tok::RBracket && ahead(4).kind == Tok::Eq);
                if (assign) {
                    QASM_TRY(c, parse_carg());
                    QASM_CHECK(expect(Tok::Eq, "'='"));
                    QASM_CHECK(expect(Tok::Measure, "'measure'"));
                    QASM_TRY(q, parse_qarg());
                    QASM_CHECK(expect(Tok::Semicolon, "';'"));
                    s.node = MeasureStmt{std::move(q), std::move(c)};
                    return s;
                }
                QASM_TRY(call, gate_call());
                s.node = std::move(call);
                return s;
            }
            default:
                return fail(fmt::format("unexpected token {} at start of statement", render(start)));
        }
    }

    R<Stmt> def_call(Stmt s, const std::vector<DefParamKind>& kinds) {
        DefCall call;
        call.line = s.line;
        call.column = s.column;
        call.name = cur().text;
        bump();
        QASM_CHECK(expect(Tok::LParen, "'(' after def call"));
        if (cur().kind != Tok::RParen) {
            for (std::size_t i = 0;; ++i) {
                QASM_CHECK(count_nodes());
                DefArg arg;
                DefParamKind kind;
                if (i < kinds.size()) kind = kinds[i];
                else  // surplus argument: read by its shape, lowering reports the count
                    kind = cur().kind == Tok::Ident && ahead(1).kind == Tok::LBracket ? DefParamKind::Qubit
                                                                                       : DefParamKind::Classical;
                if (kind == DefParamKind::Classical) {
                    arg.kind = DefArg::Kind::Expr;
                    QASM_TRY(e, expr());
                    arg.expr = std::move(e);
                } else if (kind == DefParamKind::Qubit) {
                    arg.kind = DefArg::Kind::Qubit;
                    QASM_TRY(q, parse_qarg());
                    arg.arg = std::move(q);
                } else {
                    arg.kind = DefArg::Kind::Bit;
                    QASM_TRY(c, parse_carg());
                    arg.arg = std::move(c);
                }
                call.args.push_back(std::move(arg));
                if (cur().kind != Tok::Comma) break;
                bump();
            }
        }
        QASM_CHECK(expect(Tok::RParen, "')' after def call args"));
        QASM_CHECK(expect(Tok::Semicolon, "';'"));
        s.node = std::move(call);
        return s;
    }

    TokenSource& src_;
    std::uint32_t nesting_ = 0;
    std::uint64_t nodes_ = 0;
    std::unordered_map<std::string, std::vector<DefParamKind>> defs_;
};

}  // namespace

std::expected<Program, QasmError> parse_program(const std::vector<Token>& tokens) {
    if (tokens.empty() || tokens.back().kind != Tok::Eof) {
        std::vector<Token> fixed = tokens;
        Token eof;
        if (!fixed.empty()) {
            eof.line = fixed.back().line;
            eof.column = fixed.back().column;
        }
        fixed.push_back(eof);
        TokenSource src(fixed);
        return Parser(src).program();
    }
    TokenSource src(tokens);
    return Parser(src).program();
}

std::expected<Program, QasmError> parse_source(std::string_view text) {
    // Validating pass: lexical errors come first, whatever the parser would say earlier.
    {
        Lexer lexer(text);
        for (;;) {
            auto t = lexer.next();
            if (!t) return std::unexpected(std::move(t.error()));
            if (t->kind == Tok::Eof) break;
        }
    }
    TokenSource src(text);
    auto prog = Parser(src).program();
    if (auto err = src.lex_error()) return std::unexpected(std::move(*err));
    return prog;
}

}  // namespace orvek::qasm
