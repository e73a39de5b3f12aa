// seamfield_six_columns: argument checks, result array, team size, small and big columns, and
// the two phases with the interpreter lock released.
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <omp.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include "columns/budget.h"
#include "columns/loops.h"
#include "columns/rule.h"
#include "module/entries.h"
#include "module/team.h"

namespace py = pybind11;

namespace seamfield {

namespace {

using cplx = std::complex<double>;
using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Read-only one-dimensional view of a 1-D array: its data address, length and byte stride.
template <class T, class A>
sv899::View1<T> view_of(const A& a) {
    const auto u = a.template unchecked<1>();
    return {reinterpret_cast<const char*>(a.data()), static_cast<std::int64_t>(u.shape(0)),
            static_cast<std::int64_t>(a.strides(0))};
}

// The fixed rule's walks end only for finite, positive extents and a finite rho; refuse the
// controls under which they would run until memory is exhausted. Only a call with members
// builds a rule, so only such a call is refused.
void check_call_controls(const sv899::ColumnCall& call, std::int64_t n_columns, std::int64_t n) {
    if (n == 0) return;
    sv899::check_rule_controls(call.k_p, call.k_m, call.lam_mult);
    for (std::int64_t c = 0; c < n_columns; ++c) {
        const std::int64_t first = call.offsets[c];
        const std::int64_t end = call.offsets[c + 1];
        if (first == end) continue;
        sv899::check_column_controls(call.rho[c], call.k_p, call.k_m, call.lam_mult,
                                     sv899::column_dmin(call, first, end));
    }
}

// Threads of every parallel region of the call: n_threads capped at the runtime's maximum team
// size, that maximum for n_threads <= 0, and at least one; one in a process whose fork left a
// stale OpenMP pool (team.h).
int team_size_of(int n_threads) {
    const int max_threads = omp_get_max_threads();
    int team_size =
        team_size_here(n_threads > 0 && n_threads < max_threads ? n_threads : max_threads);
    if (team_size < 1) team_size = 1;
    return team_size;
}

py::array_t<cplx> six_columns(double k_p, cplx k_m, F64Array rho, I64Array offsets, F64Array z,
                              F64Array zp, double lam_mult, int p, double detour, int n_threads,
                              F64Array gx, F64Array gw) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    sv899::ColumnCall call{};
    call.rho = view_of<double>(rho);
    const sv899::View1<std::int64_t> offsets_view = view_of<std::int64_t>(offsets);
    call.z = view_of<double>(z);
    call.zp = view_of<double>(zp);
    const std::int64_t n_columns = call.rho.size;
    const std::int64_t n = call.z.size;
    if (offsets_view.size != n_columns + 1)
        throw std::invalid_argument("offsets must have len(rho) + 1 entries");
    if (call.zp.size != n) throw std::invalid_argument("z and zp must have the same length");
    // The offsets are read once, into the call's own copy: every check and loop below indexes
    // through the checked copy, so a caller's thread rewriting its array meanwhile can move no
    // index outside the member arrays.
    std::vector<std::int64_t> own_offsets(static_cast<std::size_t>(n_columns + 1));
    for (std::int64_t k = 0; k <= n_columns; ++k) own_offsets[k] = offsets_view[k];
    call.offsets = own_offsets.data();
    if (call.offsets[0] != 0 || call.offsets[n_columns] != n)
        throw std::invalid_argument("offsets must span 0 .. len(z)");
    for (std::int64_t k = 0; k < n_columns; ++k)
        if (call.offsets[k + 1] < call.offsets[k])
            throw std::invalid_argument("offsets must be non-decreasing");
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) == 0)
        throw std::invalid_argument("bad Gauss rule");
    if (static_cast<unsigned>(p) > 20u) throw std::invalid_argument("column p out of range");
    for (std::int64_t c = 0; c < n_columns; ++c) {
        const double r = call.rho[c];
        for (std::int64_t m = call.offsets[c]; m < call.offsets[c + 1]; ++m) {
            const double zm = call.z[m];
            const double zpm = call.zp[m];
            if (!(zm >= 0) || !(zpm <= 0)) throw std::invalid_argument("need z >= 0 >= zp");
            if (r < 0 || (zm - zpm) + r <= 0) throw std::invalid_argument("need R > 0");
        }
    }
    call.k_p = k_p;
    call.k_m = k_m;
    call.lam_mult = lam_mult;
    call.detour = detour;
    call.p = p;
    call.ng = static_cast<int>(gx.shape(0));
    call.gx = gx.data();
    call.gw = gw.data();
    check_call_controls(call, n_columns, n);

    py::array_t<cplx> result({static_cast<py::ssize_t>(n), py::ssize_t{6}},
                             {py::ssize_t{96}, py::ssize_t{16}});
    call.rows = result.mutable_data();
    call.k_p_complex = cplx(k_p, 0.0);

    const int team_size = team_size_of(n_threads);
    {
        py::gil_scoped_release release;
        sv899::run_columns(call, n_columns, team_size, sv899::available_memory_bytes());
    }
    return result;
}

}  // namespace

void add_six_columns(py::module_& m) {
    m.def("seamfield_six_columns", &six_columns, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"),
          py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
          "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
          "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. "
          "Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a "
          "whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count "
          "and is never raised above it. No rtol: the fixed rule's resolution is `p` and its "
          "extents the e^{-60} dead range.");
}

}  // namespace seamfield
