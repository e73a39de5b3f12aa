#pragma once
// The contour plan: arch over the branch points, real axis, rotated rays, and the e^-60 cut.
#include "contour/types.h"

namespace sv_contour {

constexpr int MAX_BREAKPOINTS = 18;

enum RayKind : int { plain = 0, hankel1 = 1, hankel2 = 2 };

struct Extents {
    double kmax;
    double head_end;
    double lam_max;
};

struct ContourPlan {
    double kmax;
    double head_end;
    double lam_max;
    double arch_height;
    double efold_len;
    double breakpoints[MAX_BREAKPOINTS];
    int n_breakpoints;
};

// kmax, head_end and lam_max with the dead-range cut for vertical separation d.
Extents plan_extents(double k_p, const cplx& k_m, double lam_mult, double d);

// Height of the half-sine arch over [0, head_end].
double plan_arch_height(double head_end, double detour, double rho);

// Cut points of the arch, ascending and without exact duplicates; returns their count (1..18).
int plan_breakpoints(double head_end, double k_p, const cplx& k_m, double (&out)[MAX_BREAKPOINTS]);

// Decay length of the integrand along a ray.
inline double plan_efold_len(double d, double rho) { return SQRT2 / (d + rho); }

ContourPlan plan_contour(double k_p, const cplx& k_m, double lam_mult, double detour, double d,
                         double rho);

}  // namespace sv_contour
