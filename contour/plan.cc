#include "contour/plan.h"

#include <cmath>

namespace sv_contour {

Extents plan_extents(double k_p, const cplx& k_m, double lam_mult, double d) {
    const double kmax = max_of(std::abs(k_m), k_p);  // a NaN modulus gives k_p
    double lam_max = lam_mult * kmax;
    double head_end = 1.1 * kmax;
    // Beyond 60/d the member factor is below e^-60: pull the arch end and the ray origin back.
    if (d > 0 && lam_max > 60 / d) {
        head_end = max_of(min_of(60 / d, head_end), 2.2 * k_p);
        lam_max = max_of(60 / d, 1.5 * head_end);
    }
    return {kmax, head_end, lam_max};
}

double plan_arch_height(double head_end, double detour, double rho) {
    return max_of(1e-6 * head_end, min_of(detour / max_of(1e-12, rho), 0.35 * head_end));
}

int plan_breakpoints(double head_end, double k_p, const cplx& k_m, double (&out)[MAX_BREAKPOINTS]) {
    int n = 0;
    out[n++] = 0.0;
    out[n++] = head_end;
    for (int j = 1; j <= 6; ++j) out[n++] = (j * head_end) / 7;
    const double ws[2] = {k_p, std::fabs(k_m.real())};
    for (double w : ws) {
        if (!(w > 0)) continue;
        const double cand[5] = {w, 0.85 * w, 1.15 * w, 0.6 * w, 1.4 * w};
        for (double c : cand)
            if (c > 0 && c < head_end) out[n++] = c;
    }
    // Insertion sort by <: at most 18 values, and well defined (no out-of-range reads) even when
    // a NaN head_end puts NaN among them.
    for (int i = 1; i < n; ++i) {
        const double x = out[i];
        int j = i;
        for (; j > 0 && x < out[j - 1]; --j) out[j] = out[j - 1];
        out[j] = x;
    }
    int m = 1;
    for (int i = 1; i < n; ++i)
        if (!(out[i] == out[m - 1])) out[m++] = out[i];
    return m;
}

ContourPlan plan_contour(double k_p, const cplx& k_m, double lam_mult, double detour, double d,
                         double rho) {
    ContourPlan p;
    const Extents e = plan_extents(k_p, k_m, lam_mult, d);
    p.kmax = e.kmax;
    p.head_end = e.head_end;
    p.lam_max = e.lam_max;
    p.arch_height = plan_arch_height(p.head_end, detour, rho);
    p.n_breakpoints = plan_breakpoints(p.head_end, k_p, k_m, p.breakpoints);
    p.efold_len = plan_efold_len(d, rho);
    return p;
}

}  // namespace sv_contour
