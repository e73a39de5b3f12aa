// Probe bindings for the batch path: the kernel and integrands at a point, the quadrature on a
// test integrand with an evaluation count, the ray panels on a piecewise-constant integrand, the
// ray integral, six_point's own pieces with their evaluation counts, and the stack check's view.
#include <alloca.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "contour/kernel.h"
#include "contour/plan.h"
#include "contour/quadrature.h"
#include "contour/ray.h"
#include "contour/six_point.h"
#include "contour/stack_room.h"
#include "tests/probe/probe.h"

namespace py = pybind11;
using sv_contour::Block;
using sv_contour::cplx;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

namespace {

std::vector<cplx> to_vec(const cplx* v) { return std::vector<cplx>(v, v + 6); }

// Calls fn (unless None) beneath `bytes` of stack that this frame touches from the top down, as
// a deep caller would; the pages stay mapped after. Returns fn's result, or a touched byte.
[[gnu::noinline]] py::object below_stack(std::size_t bytes, const py::object& fn) {
    auto* p = static_cast<volatile unsigned char*>(alloca(bytes + 1));
    for (std::size_t i = bytes; i >= 1024; i -= 1024) p[i] = 1;
    p[0] = 1;
    if (fn.is_none()) return py::int_(p[0] + p[bytes]);
    return fn();
}

// f_c(t) = coef_c * exp(alpha_c * t), counting its evaluations.
struct ExpIntegrand {
    Block<6> coef, alpha;
    long* count;
    Block<6> operator()(double t) const {
        ++*count;
        Block<6> v;
        for (int c = 0; c < 6; ++c)
            v[c] = alpha[c] == cplx(0.0, 0.0) ? coef[c] : coef[c] * std::exp(alpha[c] * t);
        return v;
    }
};

Block<6> block_of(const std::vector<cplx>& v) {
    if (v.size() != 6) throw std::invalid_argument("need six values");
    Block<6> b;
    for (int c = 0; c < 6; ++c) b[c] = v[c];
    return b;
}

// Component 0 is p_k / len_k on ray panel k (panels of length h0 * 2^k from t = 0), so that
// panel k integrates to p_k; records the highest panel evaluated.
struct PanelIntegrand {
    const std::vector<double>& p;
    double h0;
    int* highest;
    Block<6> operator()(double t) const {
        const int k = std::ilogb(t / h0 + 1.0);
        if (k > *highest) *highest = k;
        Block<6> v{};
        const double val = k < int(p.size()) ? p[k] : 0.0;
        v[0] = cplx(std::ldexp(val / h0, -k), 0.0);
        return v;
    }
};

}  // namespace

static probe::Register reg([](py::module_& m) {
    m.def("batch_kernel", [](double z, double zp, double k_p, cplx k_m, cplx lam) {
        const auto pair = sv680::make_spectral_pair(z, zp, k_p, k_m);
        return to_vec(sv680::spectral_kernel(pair, lam).data());
    });
    m.def("batch_j0core", [](double z, double zp, double k_p, cplx k_m, double rho, cplx lam) {
        const auto pair = sv680::make_spectral_pair(z, zp, k_p, k_m);
        return to_vec(sv680::J0Core{pair, rho}(lam).data());
    });
    m.def("batch_headwrap", [](double z, double zp, double k_p, cplx k_m, double rho, double end,
                               double height, double t) {
        const auto pair = sv680::make_spectral_pair(z, zp, k_p, k_m);
        const sv680::J0Core core{pair, rho};
        return to_vec(sv_contour::HeadWrap<6, sv680::J0Core>{core, end, height}(t).data());
    });
    m.def("batch_tailwrap", [](double z, double zp, double k_p, cplx k_m, double rho, double t) {
        const auto pair = sv680::make_spectral_pair(z, zp, k_p, k_m);
        const sv680::J0Core core{pair, rho};
        return to_vec(sv_contour::TailWrap<6, sv680::J0Core>{core}(t).data());
    });
    m.def("batch_ray_eval", [](double z, double zp, double k_p, cplx k_m, double rho, cplx origin,
                               cplx dir, int kind, double t) {
        const auto pair = sv680::make_spectral_pair(z, zp, k_p, k_m);
        return to_vec(sv680::RayIntegrand{pair, origin, dir, rho, kind}(t).data());
    });
    m.def("batch_ray_integral", [](double z, double zp, double k_p, cplx k_m, double rho,
                                   cplx origin, cplx dir, int kind, double cap, double efold,
                                   double rtol, int depth, Doubles gx, Doubles gw) {
        const auto pair = sv680::make_spectral_pair(z, zp, k_p, k_m);
        const sv680::RayIntegrand f{pair, origin, dir, rho, kind};
        Block<6> out;
        const bool ok = sv680::ray_integral(f, cap, efold, rtol, depth, gx.data(), gw.data(),
                                            int(gx.size()), out.data());
        return py::make_tuple(ok, to_vec(out.data()));
    });
    // Test integrand coef*exp(alpha*t) per component; returns (block, evaluations).
    m.def("quad_gauss", [](std::vector<cplx> coef, std::vector<cplx> alpha, double a, double b,
                           Doubles gx, Doubles gw, int ng) {
        long n = 0;
        const ExpIntegrand f{block_of(coef), block_of(alpha), &n};
        Block<6> out;
        sv_contour::gauss_segment<6>(f, a, b, gx.data(), gw.data(), ng, out.data());
        return py::make_tuple(to_vec(out.data()), n);
    });
    m.def("quad_adaptive", [](std::vector<cplx> coef, std::vector<cplx> alpha, double a, double b,
                              double rtol, int depth, Doubles gx, Doubles gw, int ng,
                              std::optional<std::vector<cplx>> whole, double scale_floor) {
        long n = 0;
        const ExpIntegrand f{block_of(coef), block_of(alpha), &n};
        Block<6> w{}, out;
        if (whole) w = block_of(*whole);
        sv_contour::adaptive_segment<6>(f, a, b, rtol, depth, gx.data(), gw.data(), ng,
                                        whole ? w.data() : nullptr, scale_floor, out.data());
        return py::make_tuple(to_vec(out.data()), n);
    });
    // The ray's panel logic on panel integrals p_k; returns (ok, block, panels integrated).
    m.def("ray_panels_test", [](std::vector<double> p, double h0, double rtol, int depth,
                                Doubles gx, Doubles gw) {
        int highest = -1;
        const PanelIntegrand f{p, h0, &highest};
        Block<6> out;
        const bool ok = sv680::ray_panels(f, h0, 1e300, rtol, depth, gx.data(), gw.data(),
                                          int(gx.size()), out.data());
        return py::make_tuple(ok, to_vec(out.data()), highest + 1);
    });
    // six_point itself, and the number of integrand evaluations of the same walk.
    m.def("six_point", [](double rho, double z, double zp, double k_p, cplx k_m, double rtol,
                          double lam_mult, int depth, double detour, Doubles gx, Doubles gw) {
        const sv680::Controls ctl{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                                  int(gx.size())};
        Block<6> out;
        const bool ok = sv680::six_point(rho, z, zp, ctl, out.data());
        return py::make_tuple(ok, to_vec(out.data()));
    });
    // six_point's own pieces: the number of integrand evaluations of a point's walk, and the
    // pieces themselves (H pieces, T, [R1, R2]; one ray for rho == 0).
    m.def("six_point_evals", [](double rho, double z, double zp, double k_p, cplx k_m, double rtol,
                                double lam_mult, int depth, double detour, Doubles gx, Doubles gw) {
        const sv680::Controls ctl{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                                  int(gx.size())};
        const sv680::PointContour p = sv680::point_contour(rho, z, zp, ctl);
        long n = 0;
        Block<6> out;
        for (int l = 1; l < p.plan.n_breakpoints; ++l) sv680::head_piece(p, l, ctl, &n, out.data());
        sv680::tail_piece(p, ctl, &n, out.data());
        for (int r = 0; r < sv680::ray_count(p); ++r)
            if (!sv680::ray_piece(p, r, ctl, &n, out.data())) break;
        return n;
    });
    m.def("six_point_pieces", [](double rho, double z, double zp, double k_p, cplx k_m,
                                 double rtol, double lam_mult, int depth, double detour,
                                 Doubles gx, Doubles gw) {
        const sv680::Controls ctl{k_p, k_m, rtol, lam_mult, depth, detour, gx.data(), gw.data(),
                                  int(gx.size())};
        const sv680::PointContour p = sv680::point_contour(rho, z, zp, ctl);
        std::vector<std::vector<cplx>> pieces, rays;
        Block<6> b;
        for (int l = 1; l < p.plan.n_breakpoints; ++l) {
            sv680::head_piece(p, l, ctl, nullptr, b.data());
            pieces.push_back(to_vec(b.data()));
        }
        Block<6> t;
        sv680::tail_piece(p, ctl, nullptr, t.data());
        for (int r = 0; r < sv680::ray_count(p); ++r) {
            sv680::ray_piece(p, r, ctl, nullptr, b.data());
            rays.push_back(to_vec(b.data()));
        }
        return py::make_tuple(pieces, to_vec(t.data()), rays);
    });
    // The stack figures of this build and the stack the calling thread has left.
    m.def("batch_stack_bytes", [](int depth) {
        return sv680::thread_stack_bytes(depth);
    });
    m.def("below_stack", [](std::size_t kib, const py::object& fn) {
        return below_stack(kib << 10, fn);
    }, py::arg("kib"), py::arg("fn") = py::none());
    // With no need given the check reads the maps on the initial stack: the whole room.
    m.def("stack_room", [](std::size_t need) {
        const sv_contour::StackRoom s = sv_contour::stack_room(need);
        return py::make_tuple(s.known, s.room, s.size);
    }, py::arg("need") = SIZE_MAX);
    // The maps reads of every build's stack checks in this process so far.
    m.def("stack_maps_reads", [] {
        return seamfield_process::MainStack::maps_reads.load(std::memory_order_relaxed);
    });
    m.attr("batch_max_depth") = sv680::MAX_DEPTH;
});
