// seamfield_six_batch: argument checks, the result array, and the parallel batch loop with the
// interpreter lock released.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <omp.h>
#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include "contour/six_point.h"
#include "module/entries.h"
#include "module/team.h"

namespace py = pybind11;

namespace seamfield {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Result = py::array_t<std::complex<double>>;

// Rounds a byte count up to whole KiB: 1025 bytes gives (1025 + 1023) >> 10 = 2, and 0 gives 0, so
// the quoted need is never understated.
std::size_t kib_up(std::size_t bytes) { return (bytes + 1023) >> 10; }

// Checks every argument while the interpreter lock is held, fills n rows of six complex values in
// parallel without it, and only then turns the loop's report into a Python exception.
Result six_batch(double k_p, std::complex<double> k_m, Doubles rho, Doubles z, Doubles zp,
                 double rtol, double lam_mult, int depth, double detour, Doubles gx, Doubles gw) {
    // The views throw std::domain_error for anything but one dimension.
    const auto vr = rho.unchecked<1>();
    const auto vz = z.unchecked<1>();
    const auto vzp = zp.unchecked<1>();
    // The point count comes from rho; z and zp must match it exactly.
    const std::int64_t n = vr.shape(0);
    if (vz.shape(0) != n || vzp.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    // The Gauss rule needs one node per weight and at least one node.
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) == 0)
        throw std::invalid_argument("bad Gauss rule");
    for (std::int64_t i = 0; i < n; ++i) {
        const double zi = vz(i), zpi = vzp(i), ri = vr(i);
        // The negated comparisons also refuse NaN, since NaN >= 0 and NaN <= 0 are both false.
        if (!(zi >= 0) || !(zpi <= 0)) throw std::invalid_argument("need z >= 0 >= zp");
        // R = (z - zp) + rho must be positive: z = 0, zp = 0, rho = 0 is refused, and so is any
        // negative rho.
        if (ri < 0 || (zi - zpi) + ri <= 0) throw std::invalid_argument("need R > 0");
    }
    // A full bisection nests depth + 1 calls on a worker's stack at once; refuse what would not
    // fit a usual stack rather than crash the interpreter (smaller stacks: the loop's own check).
    if (depth > sv680::MAX_DEPTH)
        throw std::invalid_argument("depth must be at most " + std::to_string(sv680::MAX_DEPTH) +
                                    ": the adaptive bisection nests depth + 1 levels on an "
                                    "OpenMP worker's stack");
    const int ng = static_cast<int>(gx.shape(0));

    // Row-major (n, 6): a row is 96 bytes, six complex doubles of 16 bytes each.
    Result out({n, std::int64_t{6}}, {std::int64_t{96}, std::int64_t{16}});
    const std::complex<double> k_m_call = k_m;
    sv680::LoopReport report;
    // Controls keep raw pointers into gx and gw; those arrays are this call's parameters, so they
    // outlive the loop.
    const sv680::Controls ctl{k_p, k_m_call, rtol, lam_mult, depth, detour,
                              gx.data(), gw.data(), ng};
    // The views carry byte strides, so batch_loop indexes through the arrays' own layout.
    const sv680::DoubleView r_view{reinterpret_cast<const char*>(rho.data()), rho.strides(0)};
    const sv680::DoubleView z_view{reinterpret_cast<const char*>(z.data()), z.strides(0)};
    const sv680::DoubleView zp_view{reinterpret_cast<const char*>(zp.data()), zp.strides(0)};
    const sv680::RowsView rows{reinterpret_cast<char*>(out.mutable_data()), out.strides(0),
                               out.strides(1)};
    {
        // From here to the end of the block no Python object is touched, only the raw buffers
        // captured above.
        py::gil_scoped_release unlocked;
#pragma omp parallel num_threads(team_size_here(omp_get_max_threads()))
        // Every thread of the team calls batch_loop with the same arguments and the same shared
        // report.
        sv680::batch_loop(n, r_view, z_view, zp_view, ctl, rows, report);
    }
    // The region has ended and its threads are joined, so a relaxed load sees every flag they set.
    if (report.short_stack.load(std::memory_order_relaxed)) {
        const std::string need =
            "depth " + std::to_string(depth) + " needs about " +
            std::to_string(kib_up(sv680::thread_stack_bytes(depth))) +
            " KiB of stack per thread; ";
        // A worker's stack size is set by OMP_STACKSIZE, so the message names it. Figures round
        // down: 4095 bytes shows as 3 KiB.
        if (report.worker)
            throw std::invalid_argument(need + "a worker has " + std::to_string(report.room >> 10) +
                                        " KiB left of " + std::to_string(report.size >> 10) +
                                        " KiB (OMP_STACKSIZE)");
        throw std::invalid_argument(need + "the calling thread has " +
                                    std::to_string(report.room >> 10) + " KiB left");
    }
    // When both flags are set, only the stack message is raised.
    if (report.failed.load(std::memory_order_relaxed))
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return out;
}

}  // namespace

void add_six_batch(py::module_& m) {
    m.def("seamfield_six_batch", &six_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
          "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
          "triples only.");
}

}  // namespace seamfield
