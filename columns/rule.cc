#include "columns/rule.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "columns/budget.h"
#include "contour/bessel.h"
#include "contour/hankel.h"
#include "contour/plan.h"
#include "contour/types.h"

namespace sv899 {

using sv_contour::cplx;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double TWO_PI = 6.283185307179586;

// The ray panel loop doubles a positive panel length, so it reaches +inf (and stops) within
// about 2100 rounds; more rounds mean a non-positive first panel that would never end.
constexpr std::uint64_t MAX_RAY_PANELS = 4096;

// Walks the refinement of sub_seed, handing every entry of `pieces` to put in order. Stops and
// returns false when the walk would never end (no progress, NaN, an infinite gap that a finite
// period never crosses) or would give more than cap entries.
template <class Put>
bool walk_pieces(const double* seeds, std::size_t n, double rho, std::uint64_t cap, Put&& put) {
    const double period = rho > 0 ? TWO_PI / rho : INF;
    double prev = seeds[0];
    std::uint64_t count = 1;
    if (count > cap) return false;
    put(prev);
    for (std::size_t i = 1; i < n; ++i) {
        const double x = seeds[i];
        // A gap of vastly more periods than entries remain is refused before walking it. A step
        // advances at most one period plus the rounding of prev + step (half an ulp of the
        // larger end), so the gap needs at least gap / (period + slack) entries; the margin of
        // two keeps this a strict lower bound whatever the divisions round to. Short of it the
        // walk's own count decides, exactly.
        const double gap = x - prev;
        if (gap > 0 && period < INF) {
            const double slack = sv_contour::max_of(std::fabs(prev), std::fabs(x)) * 0x1p-52;
            const double at_least = gap / (period + slack);
            if (!(at_least <= 2.0 * static_cast<double>(cap - count) + 2.0)) return false;
        }
        for (;;) {
            double step = period < x - prev ? period : x - prev;
            if (prev > 0 && prev < step) step = prev;
            const double next = prev + step;
            if (next >= x) break;
            if (!(next < prev || next > prev)) return false;  // stuck or NaN: would never end
            if (++count > cap) return false;
            put(next);
            prev = next;
        }
        if (++count > cap) return false;
        put(x);
        prev = x;
    }
    return true;
}

std::uint64_t count_pieces(const double* seeds, std::size_t n, double rho, std::uint64_t cap) {
    std::uint64_t count = 0;
    if (!walk_pieces(seeds, n, rho, cap, [&](double) { ++count; })) throw RuleTooLarge();
    return count;
}

// Panels per piece: 2^p as a 32-bit int, none outside the range where the shift is defined.
std::int64_t panels_of(int p) { return p >= 0 && p < 31 ? (std::int64_t{1} << p) : 0; }

// Nodes that fixed_gauss makes from a list of `entries` cut points.
unsigned __int128 segment_nodes(std::uint64_t entries, int p, int ng) {
    if (entries < 2 || ng < 1) return 0;
    return static_cast<unsigned __int128>(entries - 1) * static_cast<std::uint64_t>(panels_of(p)) *
           static_cast<std::uint64_t>(ng);
}

// Ray panel ends 0, s, 3s, 7s, ... until the first one not below tmax; put gets each entry.
template <class Put>
bool walk_ray_panels(double lam_max, double efold_len, Put&& put) {
    double s = sv_contour::min_of(lam_max, 0.25 * efold_len);
    const double tmax = efold_len * 60;
    double t = 0;
    std::uint64_t count = 1;
    put(t);
    while (tmax > t) {
        if (++count > MAX_RAY_PANELS) return false;
        t = t + s;
        put(t);
        s = s + s;
    }
    return true;
}

// The rule holds exactly the nodes it was counted and admitted with.
void check_node_count(const Scratch& scratch, unsigned __int128 counted) {
    if (scratch.lam.size() != counted || scratch.wt.size() != counted)
        throw std::logic_error("column rule: node count differs from the one admitted");
}

}  // namespace

void check_rule_controls(double k_p, const std::complex<double>& k_m, double lam_mult) {
    if (!std::isfinite(k_p) || !std::isfinite(k_m.real()) || !std::isfinite(k_m.imag()) ||
        !std::isfinite(lam_mult))
        throw std::invalid_argument("k_p, k_m and lam_mult must be finite");
    const double kmax = sv_contour::max_of(std::abs(k_m), k_p);
    if (!(lam_mult * kmax > 0)) throw std::invalid_argument("need lam_mult * max(|k_m|, k_p) > 0");
}

void check_column_controls(double rho, double k_p, const std::complex<double>& k_m,
                           double lam_mult, double dmin) {
    if (std::isinf(rho)) throw std::invalid_argument("column rho must be finite");
    const sv_contour::Extents e = sv_contour::plan_extents(k_p, k_m, lam_mult, dmin);
    if (!std::isfinite(e.head_end) || !std::isfinite(e.lam_max))
        throw std::invalid_argument("column contour extents overflow a double");
}

void sub_seed(const std::vector<double>& seeds, double rho, std::vector<double>& pieces,
              std::uint64_t max_entries) {
    pieces.clear();
    const std::uint64_t n = count_pieces(seeds.data(), seeds.size(), rho, max_entries);
    pieces.reserve(n);
    // The filling walk takes the same path as the counting one; any other ending would leave a
    // rule without its pieces, so it is an error, never a shorter rule.
    const bool done = walk_pieces(seeds.data(), seeds.size(), rho, max_entries,
                                  [&](double x) { pieces.push_back(x); });
    if (!done || pieces.size() != n)
        throw std::logic_error("column rule: refining the cut points gave two different walks");
}

void fixed_gauss(const std::vector<double>& pieces, int p, const double* gx, const double* gw,
                 int ng, std::vector<double>& nodes, std::vector<double>& weights) {
    nodes.clear();
    weights.clear();
    const std::int64_t m = panels_of(p);
    if (pieces.size() < 2 || m <= 0) return;
    const auto total = static_cast<std::size_t>(segment_nodes(pieces.size(), p, ng));
    nodes.reserve(total);
    weights.reserve(total);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const double lo = pieces[i - 1];
        const double hi = pieces[i];
        const double hstep = (hi - lo) / static_cast<double>(m);
        for (std::int64_t k = 0; k < m; ++k) {
            // Panel ends from lo and k, never accumulated; the last one ends at hi exactly.
            const double a = static_cast<double>(k) * hstep + lo;
            const double b = k + 1 == m ? hi : static_cast<double>(k + 1) * hstep + lo;
            const double half = (b - a) * 0.5;
            const double mid = (a + b) * 0.5;
            for (int j = 0; j < ng; ++j) {
                nodes.push_back(gx[j] * half + mid);
                weights.push_back(gw[j] * half);
            }
        }
    }
}

void column_rule(double rho, double k_p, const std::complex<double>& k_m, double dmin,
                 double lam_mult, int p, double detour, const double* gx, const double* gw,
                 int ng, Scratch& scratch, std::uint64_t node_limit, RulePromise* promise) {
    using sv_contour::PI;
    using sv_contour::RAY_U;
    using sv_contour::RAY_V;

    const sv_contour::Extents ext = sv_contour::plan_extents(k_p, k_m, lam_mult, dmin);
    const double head_end = ext.head_end;
    const double lam_max = ext.lam_max;
    scratch.lam.clear();
    scratch.wt.clear();
    const double h = sv_contour::plan_arch_height(head_end, detour, rho);
    double bp[sv_contour::MAX_BREAKPOINTS];
    const int n_bp = sv_contour::plan_breakpoints(head_end, k_p, k_m, bp);
    const double efold_len = sv_contour::plan_efold_len(dmin, rho);

    // The node count is known before anything grows: refuse a rule beyond the limit here rather
    // than after filling gigabytes. A segment of more cut points than the limit has nodes for
    // cannot fit, which bounds the walks.
    const auto nodes_per_piece = static_cast<std::uint64_t>(segment_nodes(2, p, ng));
    const std::uint64_t per_piece = nodes_per_piece > 0 ? nodes_per_piece : 1;
    const std::uint64_t max_entries = node_limit / per_piece + 1;
    const double axis[2] = {head_end, lam_max};
    std::uint64_t ray_entries = 0;
    if (!walk_ray_panels(lam_max, efold_len, [&](double) { ++ray_entries; })) throw RuleTooLarge();
    const unsigned __int128 total =
        segment_nodes(count_pieces(bp, static_cast<std::size_t>(n_bp), rho, max_entries), p, ng) +
        segment_nodes(count_pieces(axis, 2, rho, max_entries), p, ng) +
        segment_nodes(ray_entries, p, ng) * (rho == 0 ? 1u : 2u);
    if (total > node_limit) throw RuleTooLarge();
    if (promise != nullptr) promise->take(static_cast<std::uint64_t>(total));
    scratch.lam.reserve(static_cast<std::size_t>(total));
    scratch.wt.reserve(static_cast<std::size_t>(total));

    std::vector<double>& seeds = scratch.seeds;
    std::vector<double>& tn = scratch.t_nodes;
    std::vector<double>& tw = scratch.t_weights;

    // Arch: lambda = t + i*h*sin(pi*t/head_end), weight J0 * (w + i*lambda'(t)*w).
    seeds.assign(bp, bp + n_bp);
    sub_seed(seeds, rho, scratch.pieces, max_entries);
    fixed_gauss(scratch.pieces, p, gx, gw, ng, tn, tw);
    const double c1 = (PI / head_end) * h;
    for (std::size_t j = 0; j < tn.size(); ++j) {
        const double x = tn[j];
        const double w = tw[j];
        double s, co;
        ::sincos((PI * x) / head_end, &s, &co);
        const double hs = h * s;
        scratch.lam.emplace_back(x, hs);
        const cplx zeta(x * rho, hs * rho);
        cplx j0, j1x;
        sv_contour::bessel_j0_j1x(zeta, j0, j1x);
        scratch.wt.push_back(j0 * cplx(w, (c1 * co) * w));
    }

    // Real axis from head_end to lam_max (backwards when lam_max is the smaller).
    seeds.assign(axis, axis + 2);
    sub_seed(seeds, rho, scratch.pieces, max_entries);
    fixed_gauss(scratch.pieces, p, gx, gw, ng, tn, tw);
    for (std::size_t j = 0; j < tn.size(); ++j) {
        const double x = tn[j];
        scratch.lam.emplace_back(x, 0.0);
        cplx j0, j1x;
        sv_contour::bessel_j0_j1x(cplx(x * rho, 0.0), j0, j1x);
        scratch.wt.push_back(j0 * tw[j]);
    }

    // Rays: doubling panels out to 60 e-folding lengths, one rule for both directions.
    seeds.clear();
    if (!walk_ray_panels(lam_max, efold_len, [&](double t) { seeds.push_back(t); }) ||
        seeds.size() != ray_entries)
        throw std::logic_error("column rule: the ray panel list changed between its walks");
    fixed_gauss(seeds, p, gx, gw, ng, tn, tw);
    if (rho == 0) {
        for (std::size_t j = 0; j < tn.size(); ++j) {
            const double t = tn[j];
            const double w = tw[j];
            scratch.lam.emplace_back(lam_max + t * RAY_U, t * RAY_V);
            scratch.wt.emplace_back(w * RAY_U, w * RAY_V);
        }
        check_node_count(scratch, total);
        return;
    }
    // J0 = (H0^(1) + H0^(2))/2: the upper ray carries the first kind, the lower the second.
    for (std::size_t j = 0; j < tn.size(); ++j) {
        const double t = tn[j];
        const double w = tw[j];
        const cplx lam(lam_max + t * RAY_U, t * RAY_V);
        scratch.lam.push_back(lam);
        const cplx zeta(lam.real() * rho, lam.imag() * rho);
        scratch.wt.push_back(sv_contour::hankel0(1, zeta) *
                             cplx((w * RAY_U) * 0.5, (w * RAY_V) * 0.5));
    }
    for (std::size_t j = 0; j < tn.size(); ++j) {
        const double t = tn[j];
        const double w = tw[j];
        const cplx lam(lam_max + t * RAY_U, (-RAY_V) * t);
        scratch.lam.push_back(lam);
        const cplx zeta(lam.real() * rho, lam.imag() * rho);
        scratch.wt.push_back(sv_contour::hankel0(2, zeta) *
                             cplx((w * RAY_U) * 0.5, (w * (-RAY_V)) * 0.5));
    }
    check_node_count(scratch, total);
}

}  // namespace sv899
