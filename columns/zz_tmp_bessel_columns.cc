// TEMPORARY stand-in for the Bessel evaluator until the real one lands; delete before merging.
#include <limits>

#include <xsf/amos/amos.h>

#include "contour/bessel.h"

namespace sv_contour {

const double SV_INV[82] = {};

void bessel_j0_j1x(const cplx& zeta, cplx& j0, cplx& j1x) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    cplx cy[2] = {{nan, nan}, {nan, nan}};
    int ierr = 0;
    xsf::amos::besj(zeta, 0.0, 1, 2, cy, &ierr);
    j0 = cy[0];
    j1x = (zeta == cplx(0, 0)) ? cplx(0.5, 0) : cy[1] / zeta;
}

}  // namespace sv_contour
