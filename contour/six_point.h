#pragma once
// One position pair's six spectral integrals along the contour, and the batch loop over points.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "contour/kernel.h"
#include "contour/plan.h"
#include "contour/types.h"

namespace sv680 {

using sv_contour::cplx;

// Largest accepted recursion bound of the adaptive quadrature. A failing test at every level
// nests depth + 1 bisection calls on a thread's stack at once, at most about 0.7 KB each (the
// three instances, arch, real axis and ray, measure 640 to 672 bytes a level); with the frames
// around the recursion that is about 0.38 MiB at this bound, under a fifth of the smallest stack
// a libgomp worker gets by default (2 MiB, glibc's thread default when the stack rlimit is
// unlimited; 8 MiB under the usual limit). Smaller stacks are checked per call (batch_loop).
// Away from t = 0 a segment reaches the spacing of doubles within about 60 halvings, so the bound
// costs no accuracy.
constexpr int MAX_DEPTH = 512;

// Stack of one point: LEVEL_STACK_BYTES per nested bisection level (the largest instance's
// frame) and POINT_STACK_BYTES for the frames above and below the recursion (six_point, its
// piece, the integrand with its Bessel or Hankel function), both measured in this build and
// rounded up; tests/cpp/test_batch_stack.cc holds them to the measurement. The sanitizer's
// redzones make every frame larger. STACK_MARGIN_BYTES covers what the measurement cannot see:
// the integrands' deeper branches and the runtime's frames between the check and the points.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t LEVEL_STACK_BYTES = 1088;
constexpr std::size_t POINT_STACK_BYTES = 32768;
#else
constexpr std::size_t LEVEL_STACK_BYTES = 704;
constexpr std::size_t POINT_STACK_BYTES = 16384;
#endif
constexpr std::size_t STACK_MARGIN_BYTES = 8192;

// Stack that one point needs at `depth` (a full descent), margin not included.
std::size_t point_stack_bytes(int depth);

// Stack a thread must have left before its points descend at `depth`: the point and the margin.
std::size_t thread_stack_bytes(int depth);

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

// One point's contour plan and kernel constants, shared by its pieces.
struct PointContour {
    sv_contour::ContourPlan plan;
    SpectralPair pair;
    double rho;
};

PointContour point_contour(double rho, double z, double zp, const Controls& ctl);

// The pieces that six_point adds up, each a separately compiled function so that a caller of a
// piece runs the very code six_point runs. `evals`, when not null, counts the integrand's
// evaluations (through a counting instance of its own; null runs the plain one).
// Head piece l (1 <= l < plan.n_breakpoints): the arch between breakpoints l - 1 and l.
[[gnu::noinline]] void head_piece(const PointContour& p, int l, const Controls& ctl, long* evals,
                                  cplx* out);
// The real axis from head_end to lam_max (backwards when lam_max < head_end).
[[gnu::noinline]] void tail_piece(const PointContour& p, const Controls& ctl, long* evals,
                                  cplx* out);
// Number of rays: one plain ray for rho == 0, else the upward H0^(1) ray and the downward H0^(2).
int ray_count(const PointContour& p);
// Ray r (0 upward, 1 downward); false (out unspecified) when it did not go quiet inside its panel
// budget.
[[gnu::noinline]] bool ray_piece(const PointContour& p, int r, const Controls& ctl, long* evals,
                                 cplx* out);

// The six integrals of (rho, z, zp) into out[0..5]: (head + tail) + rays, the head's pieces
// added in order; false (out unspecified) when a rotated ray did not go quiet inside its panel
// budget.
bool six_point(double rho, double z, double zp, const Controls& ctl, cplx* out);

// What the batch loop reports after the region: a failing point, or a thread whose stack could
// not hold the depth (the smallest such stack: its room, its size, whether it is a worker).
struct LoopReport {
    std::atomic<bool> failed{false};
    std::atomic<bool> short_stack{false};
    std::size_t room = 0;
    std::size_t size = 0;
    bool worker = false;
    std::mutex lock;
    void stack_short(std::size_t thread_room, std::size_t thread_size, bool is_worker);
};

// Body of the batch call's parallel region: every thread checks that its remaining stack holds
// thread_stack_bytes(depth); if one cannot, no point is computed. Otherwise points
// 0..n-1 are shared out one at a time (dynamic, chunk 1, no barrier after). A failing point leaves
// its row as it was and sets `failed`.
void batch_loop(std::int64_t n, DoubleView rho, DoubleView z, DoubleView zp, const Controls& ctl,
                RowsView rows, LoopReport& report);

}  // namespace sv680
