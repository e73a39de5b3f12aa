#include "contour/hankel.h"

#include <cmath>
#include <limits>

#include <xsf/amos/amos.h>

namespace sv_contour {

cplx hankel0(int kind, const cplx& zeta) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(zeta.real()) || std::isnan(zeta.imag())) return {nan, nan};
    if (kind == 2 && zeta.real() == 0 && zeta.imag() == 0)
        return {nan, std::numeric_limits<double>::infinity()};
    cplx h(nan, nan);
    int ierr = 0;
    const int nz = xsf::amos::besh(zeta, 0.0, 1, kind, 1, &h, &ierr);
    if (nz != 0) return h;
    switch (ierr) {
        case 1:  // input error
        case 2:  // overflow
        case 4:  // argument too large: no result
        case 5:  // no convergence
            return {nan, nan};
        default:  // 0 normal, 3 loss of precision (value still usable)
            return h;
    }
}

}  // namespace sv_contour
