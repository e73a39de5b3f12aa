#include "contour/six_point.h"

#include "contour/kernel.h"
#include "contour/plan.h"
#include "contour/quadrature.h"
#include "contour/ray.h"

namespace sv680 {

namespace {

inline void add_into(cplx* acc, const cplx* v) {
    for (int c = 0; c < 6; ++c)
        acc[c] = cplx(acc[c].real() + v[c].real(), acc[c].imag() + v[c].imag());
}

}  // namespace

bool six_point(double rho, double z, double zp, const Controls& ctl, cplx* out) {
    using sv_contour::HeadWrap;
    using sv_contour::TailWrap;
    const sv_contour::ContourPlan plan =
        sv_contour::plan_contour(ctl.k_p, ctl.k_m, ctl.lam_mult, ctl.detour, z - zp, rho);
    const SpectralPair pair = make_spectral_pair(z, zp, ctl.k_p, ctl.k_m);
    const J0Core core{pair, rho};
    const HeadWrap<6, J0Core> head{core, plan.head_end, plan.arch_height};
    const TailWrap<6, J0Core> tail{core};

    // Head: the first piece's block itself, then the others added in order (starting from a
    // zero block instead would turn a -0 part into +0).
    Block<6> h;
    for (int c = 0; c < 6; ++c) h[c] = cplx(0.0, 0.0);
    for (int l = 1; l < plan.n_breakpoints; ++l) {
        Block<6> piece;
        sv_contour::adaptive_segment<6>(head, plan.breakpoints[l - 1], plan.breakpoints[l],
                                        ctl.rtol, ctl.depth, ctl.gx, ctl.gw, ctl.ng, nullptr,
                                        1e-300, piece.data());
        if (l == 1)
            h = piece;
        else
            add_into(h.data(), piece.data());
    }

    // Real axis from head_end to lam_max, backwards when lam_max < head_end.
    Block<6> t;
    sv_contour::adaptive_segment<6>(tail, plan.head_end, plan.lam_max, ctl.rtol, ctl.depth, ctl.gx,
                                    ctl.gw, ctl.ng, nullptr, 1e-300, t.data());

    const cplx origin(plan.lam_max, 0.0);
    const cplx up(sv_contour::RAY_U, sv_contour::RAY_V);
    Block<6> r;
    if (rho == 0) {
        const RayIntegrand ray{pair, origin, up, rho, sv_contour::plain};
        if (!ray_integral(ray, plan.lam_max, plan.efold_len, ctl.rtol, ctl.depth, ctl.gx, ctl.gw,
                          ctl.ng, r.data()))
            return false;
    } else {
        const cplx down(sv_contour::RAY_U, -sv_contour::RAY_V);
        const RayIntegrand ray1{pair, origin, up, rho, sv_contour::hankel1};
        if (!ray_integral(ray1, plan.lam_max, plan.efold_len, ctl.rtol, ctl.depth, ctl.gx, ctl.gw,
                          ctl.ng, r.data()))
            return false;
        Block<6> r2;
        const RayIntegrand ray2{pair, origin, down, rho, sv_contour::hankel2};
        if (!ray_integral(ray2, plan.lam_max, plan.efold_len, ctl.rtol, ctl.depth, ctl.gx, ctl.gw,
                          ctl.ng, r2.data()))
            return false;
        add_into(r.data(), r2.data());  // R = R1 + R2 before it meets the head and tail
    }

    // (H + T) + R: head and tail first.
    for (int c = 0; c < 6; ++c) {
        const cplx ht(h[c].real() + t[c].real(), h[c].imag() + t[c].imag());
        out[c] = cplx(ht.real() + r[c].real(), ht.imag() + r[c].imag());
    }
    return true;
}

void batch_loop(std::int64_t n, DoubleView rho, DoubleView z, DoubleView zp, const Controls& ctl,
                RowsView rows, std::atomic<bool>& failed) {
#pragma omp for schedule(nonmonotonic : dynamic, 1) nowait
    for (std::int64_t i = 0; i < n; ++i) {
        Block<6> v;
        if (six_point(rho[i], z[i], zp[i], ctl, v.data())) {
            for (int c = 0; c < 6; ++c) rows.at(i, c) = v[c];
        } else {
            failed.store(true, std::memory_order_relaxed);
        }
    }
}

}  // namespace sv680
