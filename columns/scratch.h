#pragma once
// The workspace of one column: the fixed contour rule and everything the member sums read.
#include <complex>
#include <vector>

namespace sv899 {

struct Scratch {
    std::vector<double> seeds;                 // cut points of the segment being built
    std::vector<double> pieces;                // those cut points refined into pieces
    std::vector<double> t_nodes;               // path parameters of the segment's fixed rule
    std::vector<double> t_weights;             // their real Gauss weights
    std::vector<std::complex<double>> lam;     // contour points of the whole rule
    std::vector<std::complex<double>> wt;      // complex weight of each point
    std::vector<double> gamma_p_re;            // vertical wavenumbers, planar, one per point
    std::vector<double> gamma_p_im;
    std::vector<double> gamma_m_re;
    std::vector<double> gamma_m_im;
    std::vector<double> factor_re;             // six factor rows, component-major: c*n + j
    std::vector<double> factor_im;
};

}  // namespace sv899
