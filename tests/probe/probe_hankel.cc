// Probe binding for the order-0 Hankel values.
#include <pybind11/complex.h>

#include "contour/hankel.h"
#include "tests/probe/probe.h"

namespace py = pybind11;

static probe::Register reg([](py::module_& m) {
    m.def("hankel0", [](int kind, std::complex<double> zeta) {
        return sv_contour::hankel0(kind, zeta);
    });
});
