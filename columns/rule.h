#pragma once
// The fixed contour rule of one column: arch, real axis and rays cut into pieces, 2^p Gauss
// panels on every piece, and the Bessel or Hankel factor folded into every weight.
#include <complex>
#include <cstdint>
#include <new>
#include <vector>

#include "columns/scratch.h"

namespace sv899 {

class RulePromise;

// Thrown (as an allocation failure) when a rule's node count exceeds the node limit it is given,
// or when its seed refinement would never end. Raised before the rule's arrays grow.
struct RuleTooLarge : std::bad_alloc {
    const char* what() const noexcept override { return "column rule too large for memory"; }
};

// Refuses, with ValueError messages, the controls under which column_rule's walks would never
// end: non-finite k_p, k_m or lam_mult, or lam_mult * max(|k_m|, k_p) not positive.
void check_rule_controls(double k_p, const std::complex<double>& k_m, double lam_mult);

// The same for one non-empty column: an infinite rho (the period 0 never advances) or extents
// that overflow a double. A NaN rho passes: its rule ends, with NaN weights.
void check_column_controls(double rho, double k_p, const std::complex<double>& k_m,
                           double lam_mult, double dmin);

// Refines seeds into pieces no longer than one period 2*pi/rho and, where the left end is
// positive, no longer than that end. Throws RuleTooLarge when the walk would never end or would
// give more than max_entries entries.
void sub_seed(const std::vector<double>& seeds, double rho, std::vector<double>& pieces,
              std::uint64_t max_entries);

// 2^p equal panels per piece with the ng-point Gauss rule on each.
void fixed_gauss(const std::vector<double>& pieces, int p, const double* gx, const double* gw,
                 int ng, std::vector<double>& nodes, std::vector<double>& weights);

// Rebuilds seeds, pieces, t_nodes, t_weights, lam and wt of scratch. A rule of more than
// node_limit nodes, or one whose walks would never end, is refused with RuleTooLarge before
// anything grows; so is one that `promise` (when given) refuses once the node count is known.
// The limit decides only whether the rule is built, never what it holds.
void column_rule(double rho, double k_p, const std::complex<double>& k_m, double dmin,
                 double lam_mult, int p, double detour, const double* gx, const double* gw,
                 int ng, Scratch& scratch, std::uint64_t node_limit,
                 RulePromise* promise = nullptr);

}  // namespace sv899
