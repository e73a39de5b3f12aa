/*
 * Builds the Python module by calling each adder that probe::Register placed in the shared list.
 */
#include "tests/probe/probe.h"

PYBIND11_MODULE(SEAMFIELD_MODULE_NAME, m) {
    for (auto& add : probe::adders()) add(m);
}
