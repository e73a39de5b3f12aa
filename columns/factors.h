#pragma once
// Per-node factor rows of a column: weight times the spectral kernel with the member factor
// exp(zp*gamma_m - z*gamma_p) left out, planar and component-major.
#include <complex>

#include "columns/scratch.h"

namespace sv899 {

// Fills gamma_p_re/im, gamma_m_re/im (n entries) and factor_re/im (6n, row c at c*n + j) from
// scratch.lam and scratch.wt, n = scratch.lam.size().
void column_factors(const std::complex<double>& k_p_complex, const std::complex<double>& k_m,
                    Scratch& scratch);

}  // namespace sv899
