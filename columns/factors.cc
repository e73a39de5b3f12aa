/*
 * Computes, for each rule node in scratch, the two vertical wavenumbers and six weight-scaled
 * kernel factors, stored as separate real and imaginary arrays so that each factor row is
 * contiguous across nodes.
 */
#include "columns/factors.h"

#include "contour/kernel.h"
#include "contour/types.h"

namespace sv899 {

using sv_contour::cplx;

void column_factors(const std::complex<double>& k_p_complex, const std::complex<double>& k_m,
                    Scratch& scratch) {
    const cplx kp2 = k_p_complex * k_p_complex;
    const cplx km2 = k_m * k_m;
    const std::size_t n = scratch.lam.size();
    scratch.gamma_p_re.resize(n);
    scratch.gamma_p_im.resize(n);
    scratch.gamma_m_re.resize(n);
    scratch.gamma_m_im.resize(n);
    scratch.factor_re.resize(6 * n);
    scratch.factor_im.resize(6 * n);
    // The resizes come before this return, so an empty rule still leaves every output array at a
    // length matching n (zero).
    if (n == 0) return;
    double* fr = scratch.factor_re.data();
    double* fi = scratch.factor_im.data();
    for (std::size_t j = 0; j < n; ++j) {
        const cplx lam = scratch.lam[j];
        const cplx w = scratch.wt[j];
        const cplx gp = sv_contour::vertical_wavenumber(lam, k_p_complex);
        const cplx gm = sv_contour::vertical_wavenumber(lam, k_m);
        const cplx two_lam = 2.0 * lam;
        const cplx a = two_lam / (gp + gm);
        const cplx b = two_lam / (kp2 * gm + km2 * gp);
        // c is built from b, so the last four factors all share b's denominator, and a is the only
        // factor with its own denominator.
        const cplx c = (gp - gm) * b;
        const cplx f[6] = {w * a,          w * b,
                           w * c,          w * ((-gp) * c),
                           w * ((-(gp * gm)) * b), w * (c * gm)};
        // Row k of node j lands at k*n + j; for example, with n = 4, row 3 of node 2 is at index
        // 14.
        for (int k = 0; k < 6; ++k) {
            fr[k * n + j] = f[k].real();
            fi[k * n + j] = f[k].imag();
        }
        scratch.gamma_p_re[j] = gp.real();
        scratch.gamma_p_im[j] = gp.imag();
        scratch.gamma_m_re[j] = gm.real();
        scratch.gamma_m_im[j] = gm.imag();
    }
}

}  // namespace sv899
