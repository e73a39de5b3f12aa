#include "contour/six_point.h"

#include <omp.h>

#include <mutex>

#include "contour/kernel.h"
#include "contour/quadrature.h"
#include "contour/ray.h"
#include "contour/stack_room.h"

namespace sv680 {

namespace {

inline void add_into(cplx* acc, const cplx* v) {
    for (int c = 0; c < 6; ++c)
        acc[c] = cplx(acc[c].real() + v[c].real(), acc[c].imag() + v[c].imag());
}

// The path integrand with its evaluations counted: a separate instance for the counting hook, so
// that the uncounted pieces are compiled exactly as without it.
template <class F>
struct Counted {
    const F& f;
    long* count;
    Block<6> operator()(double t) const {
        ++*count;
        return f(t);
    }
};

template <class F>
void segment(const F& f, double a, double b, const Controls& ctl, long* evals, cplx* out) {
    if (evals == nullptr) {
        sv_contour::adaptive_segment<6>(f, a, b, ctl.rtol, ctl.depth, ctl.gx, ctl.gw, ctl.ng,
                                        nullptr, 1e-300, out);
    } else {
        const Counted<F> counted{f, evals};
        sv_contour::adaptive_segment<6>(counted, a, b, ctl.rtol, ctl.depth, ctl.gx, ctl.gw,
                                        ctl.ng, nullptr, 1e-300, out);
    }
}

}  // namespace

PointContour point_contour(double rho, double z, double zp, const Controls& ctl) {
    return PointContour{
        sv_contour::plan_contour(ctl.k_p, ctl.k_m, ctl.lam_mult, ctl.detour, z - zp, rho),
        make_spectral_pair(z, zp, ctl.k_p, ctl.k_m), rho};
}

void head_piece(const PointContour& p, int l, const Controls& ctl, long* evals, cplx* out) {
    const J0Core core{p.pair, p.rho};
    const sv_contour::HeadWrap<6, J0Core> head{core, p.plan.head_end, p.plan.arch_height};
    segment(head, p.plan.breakpoints[l - 1], p.plan.breakpoints[l], ctl, evals, out);
}

void tail_piece(const PointContour& p, const Controls& ctl, long* evals, cplx* out) {
    const J0Core core{p.pair, p.rho};
    const sv_contour::TailWrap<6, J0Core> tail{core};
    segment(tail, p.plan.head_end, p.plan.lam_max, ctl, evals, out);
}

int ray_count(const PointContour& p) { return p.rho == 0 ? 1 : 2; }

bool ray_piece(const PointContour& p, int r, const Controls& ctl, long* evals, cplx* out) {
    const cplx origin(p.plan.lam_max, 0.0);
    const cplx dir(sv_contour::RAY_U, r == 0 ? sv_contour::RAY_V : -sv_contour::RAY_V);
    const int kind = p.rho == 0 ? sv_contour::plain
                                : (r == 0 ? sv_contour::hankel1 : sv_contour::hankel2);
    const RayIntegrand ray{p.pair, origin, dir, p.rho, kind};
    if (evals == nullptr)
        return ray_integral(ray, p.plan.lam_max, p.plan.efold_len, ctl.rtol, ctl.depth, ctl.gx,
                            ctl.gw, ctl.ng, out);
    const Counted<RayIntegrand> counted{ray, evals};
    return ray_panels(counted, p.plan.lam_max, p.plan.efold_len, ctl.rtol, ctl.depth, ctl.gx,
                      ctl.gw, ctl.ng, out);
}

bool six_point(double rho, double z, double zp, const Controls& ctl, cplx* out) {
    const PointContour p = point_contour(rho, z, zp, ctl);

    // Head: the first piece's block itself, then the others added in order (starting from a
    // zero block instead would turn a -0 part into +0).
    Block<6> h;
    for (int c = 0; c < 6; ++c) h[c] = cplx(0.0, 0.0);
    for (int l = 1; l < p.plan.n_breakpoints; ++l) {
        Block<6> piece;
        head_piece(p, l, ctl, nullptr, piece.data());
        if (l == 1)
            h = piece;
        else
            add_into(h.data(), piece.data());
    }

    // Real axis from head_end to lam_max, backwards when lam_max < head_end.
    Block<6> t;
    tail_piece(p, ctl, nullptr, t.data());

    // R = R1 + R2 before it meets the head and tail.
    Block<6> r;
    if (!ray_piece(p, 0, ctl, nullptr, r.data())) return false;
    if (ray_count(p) == 2) {
        Block<6> r2;
        if (!ray_piece(p, 1, ctl, nullptr, r2.data())) return false;
        add_into(r.data(), r2.data());
    }

    // (H + T) + R: head and tail first.
    for (int c = 0; c < 6; ++c) {
        const cplx ht(h[c].real() + t[c].real(), h[c].imag() + t[c].imag());
        out[c] = cplx(ht.real() + r[c].real(), ht.imag() + r[c].imag());
    }
    return true;
}

std::size_t point_stack_bytes(int depth) {
    const std::size_t levels = depth > 0 ? std::size_t(depth) + 1 : 1;
    return POINT_STACK_BYTES + levels * LEVEL_STACK_BYTES;
}

std::size_t thread_stack_bytes(int depth) { return point_stack_bytes(depth) + STACK_MARGIN_BYTES; }

void LoopReport::stack_short(std::size_t thread_room, std::size_t thread_size, bool is_worker) {
    const std::lock_guard<std::mutex> hold(lock);
    if (!short_stack.load(std::memory_order_relaxed) || thread_room < room) {
        room = thread_room;
        size = thread_size;
        worker = is_worker;
    }
    short_stack.store(true, std::memory_order_relaxed);
}

void batch_loop(std::int64_t n, DoubleView rho, DoubleView z, DoubleView zp, const Controls& ctl,
                RowsView rows, LoopReport& report) {
    // Every thread, the calling one included, checks its own stack before any point descends;
    // after the barrier all of them agree whether the loop runs at all.
    // A stack whose bounds are unknown is not judged.
    const std::size_t need = thread_stack_bytes(ctl.depth);
    const sv_contour::StackRoom s = sv_contour::stack_room(need);
    if (s.known && s.room < need)
        report.stack_short(s.room, s.size, omp_get_thread_num() != 0);
#pragma omp barrier
    if (report.short_stack.load(std::memory_order_relaxed)) return;
#pragma omp for schedule(nonmonotonic : dynamic, 1) nowait
    for (std::int64_t i = 0; i < n; ++i) {
        Block<6> v;
        if (six_point(rho[i], z[i], zp[i], ctl, v.data())) {
            for (int c = 0; c < 6; ++c) rows.at(i, c) = v[c];
        } else {
            report.failed.store(true, std::memory_order_relaxed);
        }
    }
}

}  // namespace sv680
