#pragma once
// The six-component spectral kernel and the J0 integrands of the arch and the real axis.
#include <cmath>

#include "contour/bessel.h"
#include "contour/types.h"

namespace sv_contour {

// csqrt(i*(lambda + k)) * csqrt(-i*(lambda - k)): its square is lambda^2 - k^2, with cuts running
// up from -k and down from +k. The products with i = (+0, 1) and -i = (-0, -1) are standard
// complex products; their zero terms are evaluated and fix the signed zeros on the cuts.
cplx vertical_wavenumber(const cplx& lambda, const cplx& k);

// Carries t onto the half-sine arch t + i*height*sin(pi*t/end) and multiplies the wrapped
// integrand by the path derivative 1 + i*(pi/end)*height*cos(pi*t/end).
template <int M, class F>
struct HeadWrap {
    const F& f;
    double end;
    double height;

    Block<M> operator()(double t) const {
        const double arg = (t * PI) / end;  // rounded product first, not t*(pi/end)
        const double s = std::sin(arg);
        const double c = std::cos(arg);
        const cplx lambda(t, height * s);
        const double d = ((PI / end) * height) * c;
        const cplx factor(1.0, d);
        const Block<M> v = f(lambda);
        Block<M> out;
        // The arch factor is the last product, after the wrapped integrand's own factors.
        for (int c6 = 0; c6 < M; ++c6) out[c6] = factor * v[c6];
        return out;
    }
};

// Carries t onto the real axis, lambda = t + 0.0i (the derivative is 1).
template <int M, class F>
struct TailWrap {
    const F& f;

    Block<M> operator()(double t) const { return f(cplx(t, 0.0)); }
};

}  // namespace sv_contour

namespace sv680 {

using sv_contour::Block;
using sv_contour::cplx;

// One position pair's constants of the kernel; k_p2 and k_m2 are the standard complex squares.
struct SpectralPair {
    double z;
    double zp;
    cplx k_p;
    cplx k_m;
    cplx k_p2;
    cplx k_m2;
};

inline SpectralPair make_spectral_pair(double z, double zp, double k_p, const cplx& k_m) {
    const cplx kp(k_p, 0.0);
    return SpectralPair{z, zp, kp, k_m, kp * kp, k_m * k_m};
}

// The six kernel components at lambda. Every product and quotient is the standard complex one
// (with its NaN/inf recovery); the grouping below fixes the rounding order.
inline Block<6> spectral_kernel(const SpectralPair& p, const cplx& lambda) {
    const cplx gp = sv_contour::vertical_wavenumber(lambda, p.k_p);
    const cplx gm = sv_contour::vertical_wavenumber(lambda, p.k_m);
    // zp*gamma_m - z*gamma_p part by part: the heights are real.
    const cplx x(p.zp * gm.real() - p.z * gp.real(), p.zp * gm.imag() - p.z * gp.imag());
    const cplx e = std::exp(x);
    const cplx n0 = lambda * cplx(2.0 * e.real(), 2.0 * e.imag());
    const cplx t1 = n0 / (gp + gm);
    const cplx t2 = n0 / (p.k_p2 * gm + p.k_m2 * gp);
    Block<6> k;
    k[0] = t1;
    k[1] = t2;
    k[2] = t2 * (gp - gm);
    k[3] = (-gp) * k[2];
    k[4] = (-(gp * gm)) * t2;
    k[5] = k[2] * gm;
    return k;
}

// The kernel times J0(rho*lambda): the integrand of the arch and the real axis.
struct J0Core {
    const SpectralPair& pair;
    double rho;

    Block<6> operator()(const cplx& lambda) const {
        const cplx zeta(lambda.real() * rho, lambda.imag() * rho);
        cplx j0, j1x;
        sv_contour::bessel_j0_j1x(zeta, j0, j1x);
        Block<6> k = spectral_kernel(pair, lambda);
        for (int c = 0; c < 6; ++c) k[c] = k[c] * j0;
        return k;
    }
};

}  // namespace sv680
