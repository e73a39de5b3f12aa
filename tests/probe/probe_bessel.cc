// Probe binding for the J0 / J1(z)/z evaluator.
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "contour/bessel.h"
#include "tests/probe/probe.h"

namespace py = pybind11;

// Registers a Python probe that passes one complex argument to the evaluator and returns its two
// output values as the tuple (j0, j1x).
static probe::Register reg([](py::module_& m) {
    m.def("bessel_j0_j1x", [](std::complex<double> zeta) {
        sv_contour::cplx j0, j1x;
        sv_contour::bessel_j0_j1x(zeta, j0, j1x);
        return py::make_tuple(j0, j1x);
    });
});
