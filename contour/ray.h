#pragma once
// The integrand on a rotated ray lambda = origin + t*dir, t >= 0.
#include "contour/hankel.h"
#include "contour/kernel.h"
#include "contour/plan.h"
#include "contour/quadrature.h"

namespace sv680 {

// The kernel times dir (the path derivative) times the ray's Bessel factor: H0^(1)/2 on the
// upward ray, H0^(2)/2 on the downward one (together they make J0), none for rho == 0.
struct RayIntegrand {
    const SpectralPair& pair;
    cplx origin;
    cplx dir;
    double rho;
    int kind;  // a sv_contour::RayKind; anything but hankel1/hankel2 evaluates as plain

    Block<6> operator()(double t) const {
        const cplx lambda(origin.real() + dir.real() * t, origin.imag() + t * dir.imag());
        Block<6> k = spectral_kernel(pair, lambda);
        cplx f = dir;
        if (kind == sv_contour::hankel1 || kind == sv_contour::hankel2) {
            const cplx zeta(rho * lambda.real(), rho * lambda.imag());
            const cplx h = sv_contour::hankel0(kind, zeta);
            f = dir * cplx(0.5 * h.real(), 0.5 * h.imag());
        }
        for (int c = 0; c < 6; ++c) k[c] = k[c] * f;
        return k;
    }
};

constexpr int RAY_PANEL_BUDGET = 90;

// The ray from t = 0 to infinity in panels that double in length, the first min(cap,
// efold_len/4) long, each refined adaptively, until two panels in a row are quiet (the running
// sum is zero, or the panel is below rtol times it) or the budget runs out (false). Generic over
// the path integrand so that the panel logic can be exercised on its own.
template <class F>
bool ray_panels(const F& f, double cap, double efold_len, double rtol, int depth, const double* gx,
                const double* gw, int ng, cplx* out) {
    for (int c = 0; c < 6; ++c) out[c] = cplx(0.0, 0.0);
    double h = sv_contour::min_of(cap, 0.25 * efold_len);  // a NaN cap gives efold_len/4
    double t = 0.0;
    int quiet_panels = 0;
    int panel_budget = RAY_PANEL_BUDGET;
    for (;;) {
        const double a = t;
        const double b = t + h;
        t = b;
        Block<6> s;
        sv_contour::adaptive_segment<6>(f, a, b, rtol, depth, gx, gw, ng, nullptr, 1e-300,
                                        s.data());
        for (int c = 0; c < 6; ++c)
            out[c] = cplx(out[c].real() + s[c].real(), out[c].imag() + s[c].imag());
        const double total = sv_contour::max_modulus<6>(out);
        const double panel = sv_contour::max_modulus<6>(s.data());
        if (total == 0 || rtol * total > panel) {
            if (++quiet_panels == 2) return true;
        } else {
            quiet_panels = 0;
        }
        if (--panel_budget == 0) return false;
        h = h + h;
    }
}

bool ray_integral(const RayIntegrand& f, double cap, double efold_len, double rtol, int depth,
                  const double* gx, const double* gw, int ng, cplx* out);

}  // namespace sv680
