#pragma once
// H0^(1) and H0^(2) of a complex argument through xsf's Amos routine, with fixed NaN rules.
#include "contour/types.h"

namespace sv_contour {

// kind = 1 or 2. NaN parts give NaN + NaN i without a library call; for kind 2 a zero argument
// gives NaN + inf i; results the library flags as failed (input error, overflow, no result, no
// convergence) give NaN + NaN i unless it reports underflowed members.
cplx hankel0(int kind, const cplx& zeta);

}  // namespace sv_contour
