// Temporary stand-in for the Bessel evaluator (through xsf's Amos routines); removed once the
// real evaluator is merged.
#include <xsf/bessel.h>

#include "contour/bessel.h"

namespace sv_contour {

const double SV_INV[82] = {};

void bessel_j0_j1x(const cplx& zeta, cplx& j0, cplx& j1x) {
    j0 = xsf::cyl_bessel_j(0.0, zeta);
    if (zeta == cplx(0.0, 0.0))
        j1x = 0.5;
    else
        j1x = xsf::cyl_bessel_j(1.0, zeta) / zeta;
}

}  // namespace sv_contour
