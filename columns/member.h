#pragma once
// Member sums: the six values of one member (z, zp) of a column, summed against the column's
// factor rows in blocks of 64 nodes, skipping blocks whose member factor is below the smallest
// double.
#include <complex>
#include <cstdint>

#include "columns/scratch.h"

namespace sv899 {

// Partial sums per part: two lanes in the baseline build, four in the AVX2 build.
#ifdef SEAMFIELD_VARIANT_AVX2
constexpr int MEMBER_LANES = 4;
#else
constexpr int MEMBER_LANES = 2;
#endif
constexpr int MEMBER_BLOCK = 64;
// exp(a) is 0 in double precision for every a below this.
constexpr double MEMBER_DEAD_EXPONENT = -746.0;

// out[k] = sum over nodes j of factor row k at j times exp(zp*gamma_m_j - z*gamma_p_j).
// node_count must be the length of scratch.lam when column_factors ran. Allocates nothing.
void column_member(const Scratch& scratch, std::uint64_t node_count, double z, double zp,
                   std::complex<double>* out);

}  // namespace sv899
