#pragma once
// Test-only module (_seamfield_probe_sse2 / _seamfield_probe_avx2, never installed): exposes the
// numerical internals to the Python tests. Each probe_*.cc file registers its own functions.
#include <functional>
#include <vector>

#include <pybind11/pybind11.h>

namespace probe {

using Adder = std::function<void(pybind11::module_&)>;

inline std::vector<Adder>& adders() {
    static std::vector<Adder> list;
    return list;
}

struct Register {
    explicit Register(Adder a) { adders().push_back(std::move(a)); }
};

}  // namespace probe
