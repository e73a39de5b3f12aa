#pragma once
// J0 and J1(zeta)/zeta of one complex argument: tiny-argument forms, power series, Miller's
// backward recurrence and the Hankel asymptotic expansion, chosen by |zeta|^2.
#include "contour/types.h"

namespace sv_contour {

// SV_INV[k] = 1.0/k for k = 1..81 (entry 0 is 0.0); replaces divisions by k.
extern const double SV_INV[82];

void bessel_j0_j1x(const cplx& zeta, cplx& j0, cplx& j1x);

}  // namespace sv_contour
