#include "module/entries.h"

namespace seamfield {

void add_six_columns(pybind11::module_&) {}

}  // namespace seamfield
