// Pauli-sum expectation values ⟨ψ|H|ψ⟩ of Clifford+T states, term pair by term pair.
#include <bit>
#include <unordered_map>

#include "stabilizer/clifford_t.h"
#include "support/cancel.h"
#include "support/error.h"
#include "support/memory.h"
#include "support/parallel.h"

namespace orvek::stabilizer {

namespace {

using C = std::complex<double>;
const C kIPow[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};

inline bool get(const std::uint64_t* v, std::size_t j) { return (v[j >> 6] >> (j & 63)) & 1U; }
inline void flip(std::uint64_t* v, std::size_t j) { v[j >> 6] ^= std::uint64_t{1} << (j & 63); }
inline C mul(C a, C b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// self <- self · other.
void mul_right(PackedPauli& self, const PackedPauli& other) {
  std::uint64_t acc = 0;
  for (std::size_t w = 0; w < self.x.size(); ++w) {
    acc ^= self.z[w] & other.x[w];
    self.x[w] ^= other.x[w];
    self.z[w] ^= other.z[w];
  }
  self.phase = (self.phase + other.phase + 2 * (std::popcount(acc) & 1)) & 3;
}

PackedPauli dagger(const PackedPauli& p) {
  std::uint64_t acc = 0;
  for (std::size_t w = 0; w < p.x.size(); ++w) acc ^= p.x[w] & p.z[w];
  PackedPauli d = p;
  d.phase = (2 * (std::popcount(acc) & 1) + 4 - (p.phase & 3)) & 3;
  return d;
}

}  // namespace

StabilizerGroup::StabilizerGroup(std::size_t n, const std::vector<PackedPauli>& generators)
    : n_(n), qw_(generators.empty() ? 1 : generators[0].x.size()), generators_(generators) {
  // Rows (x | z | tag) reduced to echelon form with full reduction, pivot columns over the 2n bits.
  const std::size_t gw = (generators.size() + 63) / 64 + 1;
  for (std::size_t i = 0; i < generators.size(); ++i) {
    Row r{generators[i].x, generators[i].z, Words(gw, 0), 0};
    flip(r.tag.data(), i);
    rows_.push_back(std::move(r));
  }
  std::size_t k = 0;
  for (std::size_t col = 0; col < 2 * n_ && k < rows_.size(); ++col) {
    auto bit_of = [&](const Row& r) { return col < n_ ? get(r.x.data(), col) : get(r.z.data(), col - n_); };
    std::size_t p = k;
    while (p < rows_.size() && !bit_of(rows_[p])) ++p;
    if (p == rows_.size()) continue;
    std::swap(rows_[k], rows_[p]);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i != k && bit_of(rows_[i])) xor_row(rows_[i], rows_[k]);
    }
    rows_[k].pivot = col;
    ++k;
  }
  rows_.resize(k);
}

void StabilizerGroup::xor_row(Row& into, const Row& from) {
  for (std::size_t w = 0; w < into.x.size(); ++w) {
    into.x[w] ^= from.x[w];
    into.z[w] ^= from.z[w];
  }
  for (std::size_t w = 0; w < into.tag.size(); ++w) into.tag[w] ^= from.tag[w];
}

bool StabilizerGroup::reduce(Words& x, Words& z, Words* tag) const {
  if (tag) tag->assign(rows_.empty() ? 1 : rows_[0].tag.size(), 0);
  for (const Row& r : rows_) {
    const bool b = r.pivot < n_ ? get(x.data(), r.pivot) : get(z.data(), r.pivot - n_);
    if (!b) continue;
    for (std::size_t w = 0; w < x.size(); ++w) {
      x[w] ^= r.x[w];
      z[w] ^= r.z[w];
    }
    if (tag) {
      for (std::size_t w = 0; w < tag->size(); ++w) (*tag)[w] ^= r.tag[w];
    }
  }
  for (std::size_t w = 0; w < x.size(); ++w) {
    if (x[w] | z[w]) return false;
  }
  return true;
}

C StabilizerGroup::expectation(const PackedPauli& q) const {
  Words x = q.x, z = q.z, tag;
  if (!reduce(x, z, &tag)) return {0.0, 0.0};
  // The generators named by the tag multiply to i^{f'}·X^x Z^z with the same bits as Q.
  PackedPauli prod{Words(qw_, 0), Words(qw_, 0), 0};
  for (std::size_t i = 0; i < generators_.size(); ++i) {
    if (get(tag.data(), i)) mul_right(prod, generators_[i]);
  }
  return kIPow[(q.phase + 4 - prod.phase) & 3];
}

C clifford_t_expectation(std::size_t n, const std::vector<CtOp>& ops, const std::vector<PauliTerm>& terms) {
  const NearCliffordSetup st = near_clifford_setup(n, ops);
  const std::size_t qw = n == 0 ? 1 : (n + 63) / 64;
  // The final Clifford state's stabilizer generators, from a tableau run over the same units.
  Tableau tab(n);
  for (const auto& u : flatten(ops)) {
    switch (u.kind) {
      case 'h': tab.apply(CliffordOp::one(CliffordCode::H, u.a)); break;
      case 's': tab.apply(CliffordOp::one(CliffordCode::S, u.a)); break;
      case 'd': tab.apply(CliffordOp::one(CliffordCode::Sdg, u.a)); break;
      case 'x': tab.apply(CliffordOp::one(CliffordCode::X, u.a)); break;
      case 'y': tab.apply(CliffordOp::one(CliffordCode::Y, u.a)); break;
      case 'z': tab.apply(CliffordOp::one(CliffordCode::Z, u.a)); break;
      case 'c': tab.apply(CliffordOp::two(CliffordCode::Cnot, u.a, u.b)); break;
      default: break;  // T and T† are the recorded shifts
    }
  }
  std::vector<PackedPauli> gens;
  for (std::size_t j = 0; j < n; ++j) {
    const PauliOp g = tab.row_as_pauli(n + j);
    PackedPauli p{Words(qw, 0), Words(qw, 0), g.phase};
    for (std::size_t q = 0; q < n; ++q) {
      if (g.x[q]) flip(p.x.data(), q);
      if (g.z[q]) flip(p.z.data(), q);
    }
    gens.push_back(std::move(p));
  }
  const StabilizerGroup group(n, gens);
  const std::vector<AmpTerm> shifts = merged_terms(st);

  // ⟨φ|P_p† O P_r|φ⟩ vanishes unless P_p ⊕ O and P_r lie in the same coset of the group's bits:
  // bucket the shifts by their reduced (canonical) coset representative and pair only those.
  std::unordered_map<std::string, std::vector<std::size_t>> buckets;
  auto coset_key = [&](Words x, Words z) {
    group.reduce(x, z, nullptr);
    std::string key(reinterpret_cast<const char*>(x.data()), x.size() * 8);
    key.append(reinterpret_cast<const char*>(z.data()), z.size() * 8);
    return key;
  };
  for (std::size_t r = 0; r < shifts.size(); ++r) buckets[coset_key(shifts[r].a, shifts[r].z)].push_back(r);

  C total{0.0, 0.0};
  const StopFlag* stop = current_stop_flag();
  for (const PauliTerm& term : terms) {
    const C sum = ordered_sum<C>(true, shifts.size(), [&](std::uint64_t b, std::uint64_t e) {
      StopScope scope(stop);
      C acc{0.0, 0.0};
      for (std::uint64_t p = b; p < e; ++p) {
        throw_if_cancelled();
        const AmpTerm& tp = shifts[p];
        PackedPauli left = dagger(PackedPauli{tp.a, tp.z, 0});
        mul_right(left, term.op);
        Words kx = tp.a, kz = tp.z;
        for (std::size_t w = 0; w < qw; ++w) {
          kx[w] ^= term.op.x[w];
          kz[w] ^= term.op.z[w];
        }
        const auto it = buckets.find(coset_key(kx, kz));
        if (it == buckets.end()) continue;
        for (std::size_t r : it->second) {
          PackedPauli q = left;
          mul_right(q, PackedPauli{shifts[r].a, shifts[r].z, 0});
          const C v = group.expectation(q);
          if (v == C(0.0, 0.0)) continue;
          acc += mul(mul(std::conj(tp.weight), shifts[r].weight), v);
        }
      }
      return acc;
    });
    total += mul(term.coefficient, sum);
  }
  return total;
}

}  // namespace orvek::stabilizer
