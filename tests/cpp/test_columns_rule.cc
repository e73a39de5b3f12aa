// Column rule and factor rows: sub-seed refinement, Gauss panels, ray panels, the ray symmetry,
// reuse of a workspace, and refusal of rules that would never end or not fit in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "columns/factors.h"
#include "columns/rule.h"

namespace {

using cplx = std::complex<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// 8-point Gauss-Legendre rule (symmetric; enough for structural checks).
const std::vector<double> GX = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                0.7966664774136267,  0.9602898564975363};
const std::vector<double> GW = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                0.2223810344533745, 0.1012285362903763};

void rule(sv899::Scratch& s, double rho, double k_p, cplx k_m, double dmin, double lam_mult,
          int p, double detour = 0.5, const std::vector<double>& gx = GX,
          const std::vector<double>& gw = GW) {
    sv899::column_rule(rho, k_p, k_m, dmin, lam_mult, p, detour, gx.data(), gw.data(),
                       static_cast<int>(gx.size()), s);
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(ColumnsSubSeed, PiecesDoubleFromPositiveStartAndStopAtThePeriod) {
    std::vector<double> pieces;
    sv899::sub_seed({0, 1, 10}, 0.0, pieces);
    EXPECT_EQ(pieces, (std::vector<double>{0, 1, 2, 4, 8, 10}));
    sv899::sub_seed({0, 1, 10}, 3.141592653589793, pieces);  // period exactly 2
    EXPECT_EQ(pieces, (std::vector<double>{0, 1, 2, 4, 6, 8, 10}));
    // A backward seed is reached in one step, never cut by the period.
    sv899::sub_seed({5, 1}, 100.0, pieces);
    EXPECT_EQ(pieces, (std::vector<double>{5, 1}));
}

TEST(ColumnsFixedGauss, PanelsAndMidpointRule) {
    std::vector<double> nodes, weights;
    const double gx[1] = {0.0}, gw[1] = {2.0};
    sv899::fixed_gauss({0, 1}, 1, gx, gw, 1, nodes, weights);
    EXPECT_EQ(nodes, (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(weights, (std::vector<double>{0.5, 0.5}));
    sv899::fixed_gauss({0, 1}, 0, gx, gw, 1, nodes, weights);
    EXPECT_EQ(nodes, (std::vector<double>{0.5}));
    EXPECT_EQ(weights, (std::vector<double>{1.0}));
    sv899::fixed_gauss({3}, 2, gx, gw, 1, nodes, weights);  // fewer than two cut points
    EXPECT_TRUE(nodes.empty() && weights.empty());
}

TEST(ColumnsRule, RayPanelListsReachSixtyEfoldLengths) {
    // dmin + rho = sqrt(2): efold_len = 1; k = 1 and lam_mult = 10 give lam_max = 10 (no cut).
    sv899::Scratch s;
    rule(s, 0.0, 1.0, cplx(1.0, 0.0), 1.4142135623730951, 10.0, 0);
    EXPECT_EQ(s.seeds, (std::vector<double>{0, 0.25, 0.75, 1.75, 3.75, 7.75, 15.75, 31.75, 63.75}));
    // lam_max = 0.1 caps the first panel: ten panels, the last one the first to pass 60.
    rule(s, 0.0, 1.0, cplx(1.0, 0.0), 1.4142135623730951, 0.1, 0);
    ASSERT_EQ(s.seeds.size(), 11u);
    EXPECT_EQ(s.seeds[1], 0.1);
    EXPECT_LT(s.seeds[9], 60.0);
    EXPECT_GE(s.seeds[10], 60.0);
}

TEST(ColumnsRule, LowerRayPointsAreConjugatesOfTheUpperRay) {
    sv899::Scratch s;
    for (int p : {0, 2}) {
        rule(s, 2.5, 1.0, cplx(1.5, 0.2), 0.7, 100.0, p);
        const std::size_t per_ray = (s.seeds.size() - 1) * (std::size_t{1} << p) * GX.size();
        ASSERT_GE(s.lam.size(), 2 * per_ray);
        const std::size_t up = s.lam.size() - 2 * per_ray, lo = up + per_ray;
        for (std::size_t j = 0; j < per_ray; ++j) {
            EXPECT_EQ(s.lam[lo + j], std::conj(s.lam[up + j])) << j;
            EXPECT_GT(s.lam[up + j].imag(), 0.0);
            // H0^(2)(conj zeta) = conj H0^(1)(zeta), so the weights mirror too.
            EXPECT_LE(std::abs(s.wt[lo + j] - std::conj(s.wt[up + j])),
                      1e-13 * std::abs(s.wt[up + j]));
        }
    }
}

TEST(ColumnsRule, RhoZeroHasOnePlainRayAndBesselFreeWeights) {
    sv899::Scratch s;
    rule(s, 0.0, 2.0, cplx(0.5, 0.05), 0.5, 50.0, 1);
    const std::size_t per_ray = (s.seeds.size() - 1) * 2 * GX.size();
    const std::size_t n = s.lam.size();
    // the plain ray's weights are w*(u + iv): no factor 1/2, no Hankel value, so they sum to
    // the ray length (the last panel end) times the direction
    cplx sum = 0;
    for (std::size_t j = n - per_ray; j < n; ++j) {
        sum += s.wt[j];
        EXPECT_GT(s.lam[j].imag(), 0.0);
    }
    const double len = s.seeds.back();
    EXPECT_NEAR(sum.real(), len * 0.7071067811865476, 1e-13 * len);
    EXPECT_NEAR(sum.imag(), len * 0.7071067811865475, 1e-13 * len);
    // the point just before the ray is on the real axis (weight real: J0(0) = 1)
    EXPECT_EQ(s.lam[n - per_ray - 1].imag(), 0.0);
    EXPECT_EQ(s.wt[n - per_ray - 1].imag(), 0.0);
}

TEST(ColumnsRule, NanRhoGivesNoRayPoints) {
    sv899::Scratch s;
    rule(s, NaN, 1.0, cplx(1.5, 0.2), 0.7, 100.0, 0);
    EXPECT_EQ(s.seeds, (std::vector<double>{0.0}));
    for (const cplx& l : s.lam) EXPECT_FALSE(l.imag() < 0);
}

TEST(ColumnsRule, ReuseOfAWorkspaceEqualsAFreshOne) {
    sv899::Scratch used, fresh;
    rule(used, 7.0, 1.0, cplx(3.0, 0.4), 0.05, 80.0, 3);
    sv899::column_factors(cplx(1.0, 0.0), cplx(3.0, 0.4), used);
    rule(used, 0.8, 1.0, cplx(1.5, 0.2), 0.3, 40.0, 1);
    sv899::column_factors(cplx(1.0, 0.0), cplx(1.5, 0.2), used);
    rule(fresh, 0.8, 1.0, cplx(1.5, 0.2), 0.3, 40.0, 1);
    sv899::column_factors(cplx(1.0, 0.0), cplx(1.5, 0.2), fresh);
    EXPECT_TRUE(same_bits(used.lam, fresh.lam));
    EXPECT_TRUE(same_bits(used.wt, fresh.wt));
    EXPECT_TRUE(same_bits(used.factor_re, fresh.factor_re));
    EXPECT_TRUE(same_bits(used.factor_im, fresh.factor_im));
    EXPECT_TRUE(same_bits(used.gamma_m_im, fresh.gamma_m_im));
}

TEST(ColumnsRule, BackwardRealAxisHasNegativeWeights) {
    // lam_mult = 0.5 < 1.1 and no cut: the real axis runs from head_end down to lam_max.
    sv899::Scratch s;
    rule(s, 0.0, 1.0, cplx(1.0, 0.0), 0.0, 0.5, 0);
    std::size_t real_points = 0;
    for (std::size_t j = 0; j < s.lam.size(); ++j)
        if (s.lam[j].imag() == 0 && s.lam[j].real() > 0.5 && s.lam[j].real() < 1.1) {
            EXPECT_LT(s.wt[j].real(), 0.0);
            ++real_points;
        }
    EXPECT_EQ(real_points, GX.size());
}

// Controls under which the seed loops never end or grow without bound: the rule refuses at
// once with its allocation failure instead of filling memory.
TEST(ColumnsRule, RefusesRulesThatNeverEndOrDoNotFit) {
    const auto t0 = std::chrono::steady_clock::now();
    sv899::Scratch s;
    EXPECT_THROW(rule(s, 1e200, 1.0, cplx(1.5, 0.2), 0.5, 100.0, 0), sv899::RuleTooLarge);
    EXPECT_THROW(rule(s, 1.0, 1.0, cplx(1.5, 0.2), 0.5, 0.0, 0), sv899::RuleTooLarge);  // lam_max 0
    EXPECT_THROW(rule(s, 1.0, 1.0, cplx(1.5, 0.2), 0.5, -3.0, 0), sv899::RuleTooLarge);
    EXPECT_THROW(rule(s, 1.0, NaN, cplx(NaN, 0), 0.5, 10.0, 0), sv899::RuleTooLarge);
    EXPECT_THROW(rule(s, std::numeric_limits<double>::infinity(), 1.0, cplx(1, 0), 0.5, 10.0, 0),
                 sv899::RuleTooLarge);
    EXPECT_THROW(rule(s, 1.0, 1e300, cplx(1, 0), 0.0, 1e8, 0), sv899::RuleTooLarge);
    std::vector<double> big(100000, 0.0), bigw(100000, 2e-5);
    EXPECT_THROW(rule(s, 1.0, 1.0, cplx(1.5, 0.2), 0.5, 100.0, 20, 0.5, big, bigw),
                 sv899::RuleTooLarge);
    EXPECT_TRUE(s.lam.capacity() < 1000000);  // nothing grew before the refusal
    std::vector<double> pieces;
    EXPECT_THROW(sv899::sub_seed({0, NaN}, 1.0, pieces), sv899::RuleTooLarge);
    EXPECT_THROW(sv899::sub_seed({0, 1}, 1e300, pieces), sv899::RuleTooLarge);
    // a stuck walk: the period is below half an ulp of the left end
    EXPECT_THROW(sv899::sub_seed({1.0, std::nextafter(1.0, 2.0)}, 2e17, pieces),
                 sv899::RuleTooLarge);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 30.0);  // a hang guard, not a speed test
    // the workspace is still usable afterwards
    rule(s, 1.0, 1.0, cplx(1.5, 0.2), 0.5, 100.0, 0);
    EXPECT_FALSE(s.lam.empty());
}

TEST(ColumnsFactors, EqualMediaZeroTheDifferenceRows) {
    sv899::Scratch s;
    rule(s, 1.3, 1.0, cplx(1.0, 0.0), 0.4, 60.0, 1);
    // arrays left longer by an earlier, larger column are cut to n and 6n
    s.gamma_p_re.assign(10 * s.lam.size(), 7.0);
    s.factor_re.assign(10 * s.lam.size(), 7.0);
    sv899::column_factors(cplx(1.0, 0.0), cplx(1.0, 0.0), s);
    const std::size_t n = s.lam.size();
    ASSERT_EQ(s.gamma_p_re.size(), n);
    ASSERT_EQ(s.factor_re.size(), 6 * n);
    ASSERT_EQ(s.factor_im.size(), 6 * n);
    for (std::size_t j = 0; j < n; ++j) {
        EXPECT_EQ(s.gamma_p_re[j], s.gamma_m_re[j]);
        EXPECT_EQ(s.gamma_p_im[j], s.gamma_m_im[j]);
        if (!std::isfinite(std::abs(s.wt[j]))) continue;
        for (int c : {2, 3, 5}) {
            EXPECT_EQ(s.factor_re[c * n + j], 0.0);
            EXPECT_EQ(s.factor_im[c * n + j], 0.0);
        }
        // row 0 = w * 2 lam / (2 gamma), row 1 = row 0 / k^2 with k = 1
        const cplx f0(s.factor_re[j], s.factor_im[j]);
        const cplx g(s.gamma_p_re[j], s.gamma_p_im[j]);
        EXPECT_LE(std::abs(f0 - s.wt[j] * s.lam[j] / g), 1e-14 * std::abs(f0) + 1e-300);
    }
    s.lam.clear();
    s.wt.clear();
    sv899::column_factors(cplx(1.0, 0.0), cplx(1.0, 0.0), s);
    EXPECT_TRUE(s.gamma_p_re.empty() && s.factor_re.empty() && s.factor_im.empty());
}

}  // namespace
