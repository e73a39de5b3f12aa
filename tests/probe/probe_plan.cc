// Probe bindings for the contour plan.
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "contour/plan.h"
#include "tests/probe/probe.h"

namespace py = pybind11;

// Registers a Python probe that runs the contour planner on scalar inputs and returns the plan's
// fields as a dict keyed by field name.
static probe::Register reg([](py::module_& m) {
    m.def("plan_contour", [](double k_p, std::complex<double> k_m, double lam_mult, double detour,
                             double d, double rho) {
        const auto p = sv_contour::plan_contour(k_p, k_m, lam_mult, detour, d, rho);
        py::dict r;
        r["kmax"] = p.kmax;
        r["head_end"] = p.head_end;
        r["lam_max"] = p.lam_max;
        r["arch_height"] = p.arch_height;
        r["efold_len"] = p.efold_len;
        // Only the first n_breakpoints entries of the breakpoints array are copied, as a Python
        // list.
        r["breakpoints"] = std::vector<double>(p.breakpoints, p.breakpoints + p.n_breakpoints);
        return r;
    });
});
