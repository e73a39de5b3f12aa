#pragma once
// The six-component spectral kernel and the J0 integrands of the arch and the real axis.
#include "contour/types.h"

namespace sv_contour {

// csqrt(i*(lambda + k)) * csqrt(-i*(lambda - k)): its square is lambda^2 - k^2, with cuts running
// up from -k and down from +k. The products with i = (+0, 1) and -i = (-0, -1) are standard
// complex products; their zero terms are evaluated and fix the signed zeros on the cuts.
inline cplx vertical_wavenumber(const cplx& lambda, const cplx& k) {
    const cplx s1 = std::sqrt((lambda + k) * cplx(0.0, 1.0));
    const cplx s2 = std::sqrt((lambda - k) * cplx(-0.0, -1.0));
    return s1 * s2;
}

}  // namespace sv_contour
