#pragma once
// Recursive-descent parser for the accepted OpenQASM 2.0 / 3.0 subset.
//
// OpenQASM text is outside input, so the parser bounds everything it builds:
//  - kMaxNesting: nested parentheses, signs, function calls, `**` operands, blocks and
//    statements nested in `if`/`else` (each level is one native call frame chain);
//  - kMaxExprHeight: height of an expression tree (left-associative chains such as
//    1+1+...+1 grow the tree without recursion in the parser, but evaluation and
//    destruction recurse over it);
//  - kMaxSyntaxNodes: statements, gate calls, operands and expression nodes together,
//    so a large text cannot turn into an unbounded amount of memory;
//  - kMaxCondDigits: digits of a condition value (wider than any allowed register).
// Exceeding a limit is a parse error at the offending token.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "qasm/ast.h"
#include "qasm/error.h"
#include "qasm/lexer.h"

namespace orvek::qasm {

inline constexpr std::uint32_t kMaxNesting = 256;
inline constexpr std::uint32_t kMaxExprHeight = 1024;
inline constexpr std::uint64_t kMaxSyntaxNodes = std::uint64_t{1} << 22;
inline constexpr std::size_t kMaxCondDigits = 20000;

// Parses a complete token list (ending with Eof).
std::expected<Program, QasmError> parse_program(const std::vector<Token>& tokens);

// Lexes and parses a source text. A lexical error anywhere in the text is reported before
// any parse error, as if the whole text had been tokenised first.
std::expected<Program, QasmError> parse_source(std::string_view text);

}  // namespace orvek::qasm
