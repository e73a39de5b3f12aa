// Module start-up: one source for both builds; the build passes the module name as
// SEAMFIELD_MODULE_NAME (_seamfield_quick_sse2 or _seamfield_quick_avx2). pybind11's module
// definition supplies the version gate, the cached create slot, the exec slot and the
// "multiple interpreters not supported" slot; no option is passed, so no Py_mod_gil slot appears.
#include <pybind11/pybind11.h>

#include "module/entries.h"
#include "module/team.h"

namespace py = pybind11;

PYBIND11_MODULE(SEAMFIELD_MODULE_NAME, m) {
    m.doc() =
        "sorvane#680 U2 and #899 item 1: the C++ twins of _seamfield.six_point and "
        "_seamfield.six_columns. Optional; _seamfield falls back to the numpy walks without it.";
    m.attr("seamfield_680") = py::bool_(true);
    m.attr("seamfield_columns_899") = py::bool_(true);
    // before the functions exist, so that no call of either build runs without it
    seamfield::register_fork_handler();
    seamfield::add_six_batch(m);
    seamfield::add_six_columns(m);
}
