#pragma once
// The fixed contour rule of one column: arch, real axis and rays cut into pieces, 2^p Gauss
// panels on every piece, and the Bessel or Hankel factor folded into every weight.
#include <complex>
#include <cstdint>
#include <new>
#include <vector>

#include "columns/scratch.h"

namespace sv899 {

// Thrown (as an allocation failure) when a rule's node count is known to exceed the memory the
// process may spend on one column, or when its seed refinement would never end. Raised before
// the rule's arrays grow.
struct RuleTooLarge : std::bad_alloc {
    const char* what() const noexcept override { return "column rule too large for memory"; }
};

// Workspace bytes that one rule node costs once the factor rows exist: lam, wt, four wavenumber
// parts and twelve factor parts, plus the segment's node and weight.
constexpr std::uint64_t RULE_BYTES_PER_NODE = 16 + 16 + 4 * 8 + 12 * 8 + 2 * 8;

// Largest node count of one rule: a quarter of the physical memory, shared by the rules of as
// many workers as the largest OpenMP team has, divided by the bytes per node.
std::uint64_t rule_node_limit();

// Refines seeds into pieces no longer than one period 2*pi/rho and, where the left end is
// positive, no longer than that end. Throws RuleTooLarge instead of growing without end.
void sub_seed(const std::vector<double>& seeds, double rho, std::vector<double>& pieces);

// 2^p equal panels per piece with the ng-point Gauss rule on each.
void fixed_gauss(const std::vector<double>& pieces, int p, const double* gx, const double* gw,
                 int ng, std::vector<double>& nodes, std::vector<double>& weights);

// Rebuilds seeds, pieces, t_nodes, t_weights, lam and wt of scratch.
void column_rule(double rho, double k_p, const std::complex<double>& k_m, double dmin,
                 double lam_mult, int p, double detour, const double* gx, const double* gw,
                 int ng, Scratch& scratch);

}  // namespace sv899
