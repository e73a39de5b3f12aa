#include "module/entries.h"

namespace seamfield {

void add_six_batch(pybind11::module_&) {}

}  // namespace seamfield
