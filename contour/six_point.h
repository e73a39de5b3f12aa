#pragma once
// One position pair's six spectral integrals along the contour, and the batch loop over points.
#include <atomic>
#include <cstdint>

#include "contour/types.h"

namespace sv680 {

using sv_contour::cplx;

// Largest accepted recursion bound of the adaptive quadrature. A failing test at every level
// nests depth + 1 bisection calls on the worker's stack at once, about 0.65 KB each; at this bound
// that is about 0.35 MB, a sixth of the smallest stack a libgomp worker gets by default (2 MiB,
// glibc's thread default when the stack rlimit is unlimited; 8 MiB under the usual limit).
// Away from t = 0 a segment reaches the spacing of doubles within about 60 halvings, so the bound
// costs no accuracy.
constexpr int MAX_DEPTH = 512;

// Read-only strided view of a float64 array (stride in bytes).
struct DoubleView {
    const char* data;
    std::int64_t stride;
    double operator[](std::int64_t i) const {
        return *reinterpret_cast<const double*>(data + i * stride);
    }
};

// Writable view of the (n, 6) complex result (strides in bytes).
struct RowsView {
    char* data;
    std::int64_t row_stride;
    std::int64_t col_stride;
    cplx& at(std::int64_t i, int c) const {
        return *reinterpret_cast<cplx*>(data + i * row_stride + c * col_stride);
    }
};

// The call's controls, shared read-only by every point.
struct Controls {
    double k_p;
    const cplx& k_m;
    double rtol;
    double lam_mult;
    int depth;
    double detour;
    const double* gx;
    const double* gw;
    int ng;
};

// The six integrals of (rho, z, zp) into out[0..5]; false (out unspecified) when a rotated ray
// did not go quiet inside its panel budget.
bool six_point(double rho, double z, double zp, const Controls& ctl, cplx* out);

// Body of the batch call's parallel region: points 0..n-1 shared out one at a time (dynamic,
// chunk 1, no barrier of its own). A failing point leaves its row as it was and sets `failed`.
void batch_loop(std::int64_t n, DoubleView rho, DoubleView z, DoubleView zp, const Controls& ctl,
                RowsView rows, std::atomic<bool>& failed);

}  // namespace sv680
