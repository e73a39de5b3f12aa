#pragma once
// Shared small types of the numerical code: the six-value block and the one-sided min/max.
#include <array>
#include <complex>

namespace sv_contour {

using cplx = std::complex<double>;

// M complex values, components in the order the spectral kernel defines.
template <int M>
using Block = std::array<cplx, M>;

// One-sided min and max: the second operand wins whenever the comparison fails, NaN included.
// (std::min/std::max return the first operand in that case.)
inline double min_of(double x, double y) { return x < y ? x : y; }
inline double max_of(double x, double y) { return x > y ? x : y; }

constexpr double PI = 3.141592653589793;
constexpr double SQRT2 = 1.4142135623730951;
// The 45-degree ray direction: the imaginary part is one ulp below the real part.
constexpr double RAY_U = 0.7071067811865476;
constexpr double RAY_V = 0.7071067811865475;

}  // namespace sv_contour
