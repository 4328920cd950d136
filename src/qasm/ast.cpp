#include "qasm/ast.h"

#include <algorithm>
#include <bit>

namespace orvek::qasm {

namespace {
void trim(std::vector<std::uint64_t>& limbs) {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// limbs = limbs * mul + add
void mul_add(std::vector<std::uint64_t>& limbs, std::uint64_t mul, std::uint64_t add) {
    unsigned __int128 carry = add;
    for (auto& l : limbs) {
        const unsigned __int128 v = static_cast<unsigned __int128>(l) * mul + carry;
        l = static_cast<std::uint64_t>(v);
        carry = v >> 64;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint64_t>(carry));
}
}  // namespace

namespace {
// Frees a binary tree in constant stack space: right rotations move every left child up until the
// root has none, then the root is freed with no children and its right subtree takes its place.
void free_tree(std::unique_ptr<Expr> root) {
    while (root) {
        if (root->lhs) {
            std::unique_ptr<Expr> left = std::move(root->lhs);
            root->lhs = std::move(left->rhs);
            left->rhs = std::move(root);
            root = std::move(left);
        } else {
            std::unique_ptr<Expr> right = std::move(root->rhs);
            root = std::move(right);  // the old root goes with no children left
        }
    }
}
}  // namespace

Expr::~Expr() {
    free_tree(std::move(lhs));
    free_tree(std::move(rhs));
}

CondValue CondValue::from_u64(std::uint64_t v) {
    CondValue out;
    if (v != 0) out.limbs.push_back(v);
    return out;
}

CondValue CondValue::from_digits(std::string_view digits) {
    // Nineteen digits at a time: one multiply-add pass per chunk instead of per digit.
    CondValue out;
    std::uint64_t chunk = 0, scale = 1;
    int n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') continue;
        chunk = chunk * 10 + static_cast<std::uint64_t>(c - '0');
        scale *= 10;
        if (++n == 19) {
            mul_add(out.limbs, scale, chunk);
            chunk = 0;
            scale = 1;
            n = 0;
        }
    }
    if (n > 0) mul_add(out.limbs, scale, chunk);
    trim(out.limbs);
    return out;
}

std::optional<std::uint64_t> CondValue::as_u64() const {
    if (limbs.size() > 1) return std::nullopt;
    return limbs.empty() ? 0 : limbs[0];
}

std::uint64_t CondValue::bit_length() const {
    if (limbs.empty()) return 0;
    return 64 * (limbs.size() - 1) + static_cast<std::uint64_t>(std::bit_width(limbs.back()));
}

std::string CondValue::to_decimal() const {
    if (limbs.empty()) return "0";
    constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ull;  // 10^19
    std::vector<std::uint64_t> v = limbs;
    std::vector<std::uint64_t> parts;  // base 10^19 digits, least significant first
    while (!v.empty()) {
        unsigned __int128 rem = 0;
        for (std::size_t i = v.size(); i-- > 0;) {
            const unsigned __int128 cur = (rem << 64) | v[i];
            v[i] = static_cast<std::uint64_t>(cur / kChunk);
            rem = cur % kChunk;
        }
        parts.push_back(static_cast<std::uint64_t>(rem));
        trim(v);
    }
    std::string out = std::to_string(parts.back());
    for (std::size_t i = parts.size() - 1; i-- > 0;) {
        std::string p = std::to_string(parts[i]);
        out.append(19 - p.size(), '0');
        out += p;
    }
    return out;
}

}  // namespace orvek::qasm
