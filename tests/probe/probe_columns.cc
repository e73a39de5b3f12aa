// Probe bindings for the column rule, its factor rows and the member sums, plus the timing
// helpers of the column benchmark.
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include <omp.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "columns/budget.h"
#include "columns/factors.h"
#include "columns/loops.h"
#include "columns/member.h"
#include "columns/rule.h"
#include "columns/vecmath.h"
#include "tests/probe/probe.h"


namespace py = pybind11;

namespace {

using cplx = std::complex<double>;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Ledger = seamfield_process::RuleLedger;

sv899::View1<double> view(const F64& a) {
    return {reinterpret_cast<const char*>(a.data()), static_cast<std::int64_t>(a.size()), 8};
}

// A column call on valid, contiguous arguments (the entry's checks are not repeated) whose rules
// take their room from available_bytes in place of the memory the process has now.
py::array_t<cplx> columns_with_room(std::uint64_t available_bytes, double k_p, cplx k_m,
                                    const F64& rho, const I64& offsets, const F64& z,
                                    const F64& zp, double lam_mult, int p, double detour,
                                    int n_threads, const F64& gx, const F64& gw) {
    sv899::ColumnCall call{};
    call.k_p = k_p;
    call.k_p_complex = cplx(k_p, 0.0);
    call.k_m = k_m;
    call.lam_mult = lam_mult;
    call.detour = detour;
    call.p = p;
    call.ng = static_cast<int>(gx.size());
    call.gx = gx.data();
    call.gw = gw.data();
    call.rho = view(rho);
    call.offsets = offsets.data();
    call.z = view(z);
    call.zp = view(zp);
    py::array_t<cplx> rows({static_cast<py::ssize_t>(z.size()), py::ssize_t{6}});
    call.rows = rows.mutable_data();
    {
        py::gil_scoped_release release;
        sv899::run_columns(call, static_cast<std::int64_t>(rho.size()), n_threads,
                           available_bytes);
    }
    return rows;
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

struct ColumnArgs {
    double rho, k_p;
    cplx k_m;
    double dmin, lam_mult;
    int p;
    double detour;
};

// Node limit of one rule held alone, from the memory available now.
std::uint64_t one_rule_limit() {
    return sv899::rule_node_limit(sv899::available_memory_bytes(), 1);
}

void build(const ColumnArgs& c, const F64& gx, const F64& gw, sv899::Scratch& s) {
    sv899::column_rule(c.rho, c.k_p, c.k_m, c.dmin, c.lam_mult, c.p, c.detour, gx.data(),
                       gw.data(), static_cast<int>(gx.size()), s, one_rule_limit());
    sv899::column_factors(cplx(c.k_p, 0.0), c.k_m, s);
}

// Member sums of every member against one workspace, timed alone: returns (rows, seconds).
py::tuple member_sums(const sv899::Scratch& s, const F64& z, const F64& zp, int n_threads) {
    const std::int64_t n = z.size();
    py::array_t<cplx> rows({static_cast<py::ssize_t>(n), py::ssize_t{6}});
    cplx* out = rows.mutable_data();
    const double* zv = z.data();
    const double* zpv = zp.data();
    const std::uint64_t nodes = s.lam.size();
    double t0, t1;
    {
        py::gil_scoped_release release;
        t0 = omp_get_wtime();
#pragma omp parallel for schedule(dynamic, 32) num_threads(n_threads)
        for (std::int64_t m = 0; m < n; ++m) sv899::column_member(s, nodes, zv[m], zpv[m], out + 6 * m);
        t1 = omp_get_wtime();
    }
    return py::make_tuple(rows, t1 - t0);
}

}  // namespace

static probe::Register reg([](py::module_& m) {
    m.attr("member_lanes") = sv899::MEMBER_LANES;
    m.def("omp_max_threads", [] { return omp_get_max_threads(); });
    m.attr("rule_bytes_per_node") = sv899::RULE_BYTES_PER_NODE;
    // root: a tree of fake /proc and cgroup files to read in place of the real ones
    m.def("available_memory_bytes", &sv899::available_memory_bytes, py::arg("root") = "");
    // The bytes that the column calls in flight have promised, in every module loaded; the next
    // two stand for another call's promise.
    m.def("promised_bytes", [] { return Ledger::promised.load(); });
    m.def("promise_bytes", [](std::uint64_t bytes) { Ledger::promised.fetch_add(bytes); });
    m.def("give_back_bytes", [](std::uint64_t bytes) { Ledger::promised.fetch_sub(bytes); });
    m.def("columns_with_room", &columns_with_room, py::arg("available_bytes"), py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"));
    // The node limit a call gives each of rules_at_once rules, from the memory available now or
    // from the given figure.
    m.def("rule_node_limit",
          [](std::uint64_t rules_at_once, std::optional<std::uint64_t> available_bytes) {
              return sv899::rule_node_limit(
                  available_bytes ? *available_bytes : sv899::available_memory_bytes(),
                  rules_at_once);
          },
          py::arg("rules_at_once"), py::arg("available_bytes") = py::none());
    m.def("sub_seed", [](std::vector<double> seeds, double rho) {
        std::vector<double> pieces;
        sv899::sub_seed(seeds, rho, pieces, one_rule_limit() + 1);
        return pieces;
    });
    m.def("fixed_gauss", [](std::vector<double> pieces, int p, F64 gx, F64 gw) {
        std::vector<double> nodes, weights;
        sv899::fixed_gauss(pieces, p, gx.data(), gw.data(), static_cast<int>(gx.size()), nodes,
                           weights);
        return py::make_tuple(nodes, weights);
    });
    // The whole column: rule, wavenumbers and factor rows (6, n).
    m.def("column_state", [](double rho, double k_p, cplx k_m, double dmin, double lam_mult,
                             int p, double detour, F64 gx, F64 gw) {
        sv899::Scratch s;
        build({rho, k_p, k_m, dmin, lam_mult, p, detour}, gx, gw, s);
        const std::size_t n = s.lam.size();
        std::vector<cplx> gp(n), gm(n), f(6 * n);
        for (std::size_t j = 0; j < n; ++j) {
            gp[j] = {s.gamma_p_re[j], s.gamma_p_im[j]};
            gm[j] = {s.gamma_m_re[j], s.gamma_m_im[j]};
        }
        for (std::size_t j = 0; j < 6 * n; ++j) f[j] = {s.factor_re[j], s.factor_im[j]};
        py::dict r;
        r["lam"] = to_array(s.lam);
        r["wt"] = to_array(s.wt);
        r["ray_seeds"] = to_array(s.seeds);
        r["gamma_p"] = to_array(gp);
        r["gamma_m"] = to_array(gm);
        r["factors"] = to_array(f).reshape({py::ssize_t{6}, static_cast<py::ssize_t>(n)});
        return r;
    });
    m.def("member_sums", [](double rho, double k_p, cplx k_m, double dmin, double lam_mult, int p,
                            double detour, F64 gx, F64 gw, F64 z, F64 zp, int n_threads) {
        sv899::Scratch s;
        build({rho, k_p, k_m, dmin, lam_mult, p, detour}, gx, gw, s);
        return member_sums(s, z, zp, n_threads);
    });
#ifdef SEAMFIELD_VARIANT_AVX2
    // The floor of the member sums: only the exponents, phases and the vector exp, cos and sin
    // over the same node-members (full groups of four), timed alone; returns (checksum, seconds).
    m.def("vmath_floor", [](double rho, double k_p, cplx k_m, double dmin, double lam_mult, int p,
                            double detour, F64 gx, F64 gw, F64 z, F64 zp, int n_threads) {
        sv899::Scratch s;
        build({rho, k_p, k_m, dmin, lam_mult, p, detour}, gx, gw, s);
        const std::int64_t n = z.size();
        const std::int64_t q = static_cast<std::int64_t>(s.lam.size()) & ~std::int64_t{3};
        const double* zv = z.data();
        const double* zpv = zp.data();
        double total = 0, t0, t1;
        {
            py::gil_scoped_release release;
            t0 = omp_get_wtime();
#pragma omp parallel for schedule(dynamic, 32) num_threads(n_threads) reduction(+ : total)
            for (std::int64_t m = 0; m < n; ++m) {
                const __m256d vz = _mm256_set1_pd(zv[m]);
                const __m256d vzp = _mm256_set1_pd(zpv[m]);
                __m256d acc = _mm256_setzero_pd();
                for (std::int64_t j = 0; j < q; j += 4) {
                    const __m256d a = _mm256_fmsub_pd(vzp, _mm256_loadu_pd(&s.gamma_m_re[j]),
                                                      _mm256_mul_pd(vz, _mm256_loadu_pd(&s.gamma_p_re[j])));
                    const __m256d ph = _mm256_fmsub_pd(vzp, _mm256_loadu_pd(&s.gamma_m_im[j]),
                                                       _mm256_mul_pd(vz, _mm256_loadu_pd(&s.gamma_p_im[j])));
                    acc = _mm256_add_pd(acc, _ZGVdN4v_exp(a));
                    acc = _mm256_add_pd(acc, _ZGVdN4v_cos(ph));
                    acc = _mm256_add_pd(acc, _ZGVdN4v_sin(ph));
                }
                alignas(32) double l[4];
                _mm256_store_pd(l, acc);
                total += l[0] + l[1] + l[2] + l[3];
            }
            t1 = omp_get_wtime();
        }
        return py::make_tuple(total, t1 - t0);
    });
#endif
});
