#include "contour/kernel.h"

namespace sv_contour {

// Out of line on purpose: every caller, for either medium, runs this one compiled copy. Where
// the build fuses multiply-adds, two inlined copies could be contracted differently, and equal
// wavenumbers must give identical gammas (so that their difference is exactly zero).
cplx vertical_wavenumber(const cplx& lambda, const cplx& k) {
    const cplx s1 = std::sqrt((lambda + k) * cplx(0.0, 1.0));
    const cplx s2 = std::sqrt((lambda - k) * cplx(-0.0, -1.0));
    return s1 * s2;
}

}  // namespace sv_contour
