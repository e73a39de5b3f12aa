#pragma once
// Gauss and adaptive (bisecting) quadrature of a path integrand over a segment of its real
// parameter, and the max-modulus norm that every tolerance test uses.
#include <cmath>

#include "contour/types.h"

namespace sv_contour {

// Largest complex modulus among the components; a NaN modulus never wins, so the norm is never
// NaN (+inf when any component has an infinite part).
template <int M>
inline double max_modulus(const cplx* v) {
    double n = 0.0;
    for (int c = 0; c < M; ++c) {
        const double m = std::abs(v[c]);
        if (m > n) n = m;
    }
    return n;
}

// Gauss estimate over [a, b] (b < a runs backwards). Each component accumulates node by node in
// ascending order, the real weight multiplying each part separately.
template <int M, class F>
inline void gauss_segment(const F& f, double a, double b, const double* gx, const double* gw,
                          int ng, cplx* out) {
    Block<M> acc;
    for (int c = 0; c < M; ++c) acc[c] = cplx(0.0, 0.0);
    const double mid = (a + b) * 0.5;
    const double half = (b - a) * 0.5;
    for (int i = 0; i < ng; ++i) {
        const double t = half * gx[i] + mid;
        const Block<M> v = f(t);
        const double w = half * gw[i];
        for (int c = 0; c < M; ++c)
            acc[c] = cplx(acc[c].real() + v[c].real() * w, acc[c].imag() + v[c].imag() * w);
    }
    for (int c = 0; c < M; ++c) out[c] = acc[c];
}

// Adaptive estimate over [a, b]: accept the sum of the halves when it is within rtol (relative
// to its own norm, at least scale_floor) of the whole-segment estimate, else bisect with the
// halves' estimates handed down as the children's whole-segment estimates. `whole`, when given,
// is the Gauss estimate over exactly [a, b]; it is computed here only when missing and
// depth > 0, where the test reads it. `out` is written once, at the end, after the last
// read of `whole`, so it may be the same block.
template <int M, class F>
void adaptive_segment(const F& f, double a, double b, double rtol, int depth, const double* gx,
                      const double* gw, int ng, const cplx* whole, double scale_floor, cplx* out) {
    const double m = (a + b) * 0.5;
    Block<M> own;
    const cplx* w = whole;
    if (w == nullptr && depth > 0) {  // at depth <= 0 the halves are taken without a test
        gauss_segment<M>(f, a, b, gx, gw, ng, own.data());
        w = own.data();
    }
    Block<M> left, right, s;
    gauss_segment<M>(f, a, m, gx, gw, ng, left.data());
    gauss_segment<M>(f, m, b, gx, gw, ng, right.data());
    for (int c = 0; c < M; ++c)
        s[c] = cplx(left[c].real() + right[c].real(), left[c].imag() + right[c].imag());
    if (depth > 0) {
        Block<M> diff;
        for (int c = 0; c < M; ++c)
            diff[c] = cplx(s[c].real() - w[c].real(), s[c].imag() - w[c].imag());
        const double err = max_modulus<M>(diff.data());
        const double scale = max_modulus<M>(s.data());
        // Not strict: equality accepts; a NaN bound (NaN rtol, or 0*inf) never does.
        if (!(max_of(scale_floor, scale) * rtol >= err)) {
            // Left subtree first; each child overwrites its own half's estimate in place.
            adaptive_segment<M>(f, a, m, rtol, depth - 1, gx, gw, ng, left.data(), scale_floor,
                                left.data());
            adaptive_segment<M>(f, m, b, rtol, depth - 1, gx, gw, ng, right.data(), scale_floor,
                                right.data());
            for (int c = 0; c < M; ++c)
                s[c] = cplx(left[c].real() + right[c].real(), left[c].imag() + right[c].imag());
        }
    }
    for (int c = 0; c < M; ++c) out[c] = s[c];
}

}  // namespace sv_contour
