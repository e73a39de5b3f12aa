#pragma once
// The two exported functions: each entry file registers its own function on the module.
#include <pybind11/pybind11.h>

namespace seamfield {

void add_six_batch(pybind11::module_& m);
void add_six_columns(pybind11::module_& m);

}  // namespace seamfield
