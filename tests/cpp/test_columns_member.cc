// Member sums: exact lane and block order of the current build, the dead-block skip at its
// threshold, block bounds, and accuracy against a long-double complex reference.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "columns/member.h"

namespace {

using cplx = std::complex<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The lane count this build must have, taken from the instruction set the compiler targets rather
// than from the variant macro that sets MEMBER_LANES: four lanes with AVX2 and FMA, two without.
#if defined(__AVX2__) && defined(__FMA__)
constexpr int LANES = 4;
#else
constexpr int LANES = 2;
#endif

// A workspace with n nodes: every wavenumber part g, every row entry f.
sv899::Scratch workspace(std::size_t n, double g = 0.5, double f = 1.0) {
    sv899::Scratch s;
    s.gamma_p_re.assign(n, g);
    s.gamma_p_im.assign(n, g);
    s.gamma_m_re.assign(n, g);
    s.gamma_m_im.assign(n, g);
    s.factor_re.assign(6 * n, f);
    s.factor_im.assign(6 * n, f);
    return s;
}

std::vector<cplx> sums(const sv899::Scratch& s, double z, double zp) {
    std::vector<cplx> out(6, cplx(-7.0, -7.0));
    sv899::column_member(s, s.gamma_p_re.size(), z, zp, out.data());
    return out;
}

// The sum of a block of terms: L lanes over the first L*floor(count/L) positions, the rest into
// lane 0, then the lanes added in order to +0.
double block_reference(const double* t, int count, int lanes) {
    std::vector<double> lane(lanes, 0.0);
    const int q = lanes * (count / lanes);
    for (int i = 0; i < q; ++i) lane[i % lanes] += t[i];
    for (int i = q; i < count; ++i) lane[0] += t[i];
    double s = 0.0;
    for (double l : lane) s += l;
    return s;
}

double row_reference(const std::vector<double>& row, int lanes) {
    double acc = 0.0;
    for (std::size_t b = 0; b < row.size(); b += 64) {
        const int count = static_cast<int>(std::min<std::size_t>(64, row.size() - b));
        acc += block_reference(row.data() + b, count, lanes);
    }
    return acc;
}

TEST(ColumnsMember, LaneCountFollowsTheTargetInstructionSet) {
    EXPECT_EQ(sv899::MEMBER_LANES, LANES);
}

TEST(ColumnsMember, NoNodesGiveZeros) {
    sv899::Scratch s;
    for (const cplx& v : sums(s, 1.0, -1.0)) {
        EXPECT_EQ(v, cplx(0.0, 0.0));
        EXPECT_FALSE(std::signbit(v.real()) || std::signbit(v.imag()));
    }
}

// z = zp = 0 makes every member factor exactly (1, +-0), so each output is the plain sum of
// its row in the build's lane and block order; the magnitudes spread so that order shows.
TEST(ColumnsMember, SumOrderOfThisBuildIsExact) {
    std::mt19937_64 gen(899);
    std::uniform_real_distribution<double> ex(-8.0, 8.0), g(-3.0, 3.0);
    int order_mattered = 0;
    for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 63, 64, 65, 127, 128, 129, 200, 259}) {
        sv899::Scratch s = workspace(n);
        for (std::size_t j = 0; j < n; ++j) {
            s.gamma_p_re[j] = g(gen);
            s.gamma_p_im[j] = g(gen);
            s.gamma_m_re[j] = g(gen);
            s.gamma_m_im[j] = g(gen);
        }
        for (auto* row : {&s.factor_re, &s.factor_im})
            for (double& v : *row) v = (gen() & 1 ? 1.0 : -1.0) * std::pow(10.0, ex(gen));
        const std::vector<cplx> out = sums(s, 0.0, 0.0);
        for (int k = 0; k < 6; ++k) {
            const std::vector<double> re(s.factor_re.begin() + k * n, s.factor_re.begin() + (k + 1) * n);
            const std::vector<double> im(s.factor_im.begin() + k * n, s.factor_im.begin() + (k + 1) * n);
            EXPECT_EQ(out[k].real(), row_reference(re, LANES)) << "n=" << n << " k=" << k;
            EXPECT_EQ(out[k].imag(), row_reference(im, LANES)) << "n=" << n << " k=" << k;
            if (row_reference(re, LANES) != row_reference(re, 6 - LANES)) ++order_mattered;
        }
    }
    EXPECT_GT(order_mattered, 10);  // the data tell the two builds' orders apart
}

// The last block of n nodes holds n - 64*floor((n-1)/64) nodes: give those a dead exponent and
// NaN rows, all others a zero exponent and unit rows. A wrong block bound either processes a
// NaN row or skips a live node.
TEST(ColumnsMember, BlockBounds) {
    for (std::size_t n : {1, 63, 64, 65, 128, 129}) {
        sv899::Scratch s = workspace(n, 0.0);
        const std::size_t last = 64 * ((n - 1) / 64);
        for (std::size_t j = last; j < n; ++j) {
            s.gamma_p_re[j] = 800.0;  // a = -z*800 with z = 1
            for (int k = 0; k < 6; ++k) s.factor_re[k * n + j] = s.factor_im[k * n + j] = NaN;
        }
        for (const cplx& v : sums(s, 1.0, 0.0)) {
            EXPECT_EQ(v.real(), static_cast<double>(last)) << n;
            EXPECT_EQ(v.imag(), static_cast<double>(last)) << n;
        }
    }
}

TEST(ColumnsMember, SkipThresholdAndNanExponents) {
    constexpr std::size_t n = 70;  // a full block and a block of six
    struct Case {
        double gamma;  // gamma_p_re of block 0; a = -gamma with z = 1, zp = 0
        bool processed;
    };
    const double below = std::nextafter(-746.0, -1000.0);
    for (const Case c : {Case{746.0, true}, Case{-below, false}, Case{NaN, false},
                         Case{std::numeric_limits<double>::infinity(), false},
                         Case{-std::numeric_limits<double>::infinity(), true}}) {
        sv899::Scratch s = workspace(n, 0.0, NaN);
        for (std::size_t j = 0; j < 64; ++j) s.gamma_p_re[j] = c.gamma;
        for (std::size_t j = 64; j < n; ++j) {
            s.gamma_p_re[j] = 1000.0;  // block 1 is dead
        }
        for (const cplx& v : sums(s, 1.0, 0.0)) {
            if (c.processed) {
                EXPECT_TRUE(std::isnan(v.real()) && std::isnan(v.imag())) << c.gamma;
            } else {
                EXPECT_EQ(v, cplx(0.0, 0.0)) << c.gamma;
            }
        }
    }
    // some NaN exponents with a live finite maximum: the block is processed, every part NaN
    sv899::Scratch s = workspace(n, 0.0, 1.0);
    s.gamma_p_re[3] = NaN;
    for (const cplx& v : sums(s, 1.0, 0.0))
        EXPECT_TRUE(std::isnan(v.real()) && std::isnan(v.imag()));
}

// General members against a long-double complex sum of F*exp(zp*gamma_m - z*gamma_p).
TEST(ColumnsMember, AgreesWithComplexReference) {
    std::mt19937_64 gen(680);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t n : {5, 64, 97, 300}) {
        sv899::Scratch s = workspace(n);
        for (std::size_t j = 0; j < n; ++j) {
            s.gamma_p_re[j] = 2.0 + 3.0 * u(gen);
            s.gamma_m_re[j] = 2.0 + 3.0 * u(gen);
            s.gamma_p_im[j] = 20.0 * u(gen);
            s.gamma_m_im[j] = 20.0 * u(gen);
        }
        for (auto* row : {&s.factor_re, &s.factor_im})
            for (double& v : *row) v = u(gen);
        for (const auto [z, zp] : {std::pair{0.7, -0.3}, std::pair{0.0, -1.2}, std::pair{2.5, 0.0}}) {
            const std::vector<cplx> out = sums(s, z, zp);
            for (int k = 0; k < 6; ++k) {
                std::complex<long double> ref = 0, mag = 0;
                for (std::size_t j = 0; j < n; ++j) {
                    const std::complex<long double> f(s.factor_re[k * n + j], s.factor_im[k * n + j]);
                    const std::complex<long double> e = std::exp(
                        (long double)zp * std::complex<long double>(s.gamma_m_re[j], s.gamma_m_im[j]) -
                        (long double)z * std::complex<long double>(s.gamma_p_re[j], s.gamma_p_im[j]));
                    ref += f * e;
                    mag += std::abs(f * e);
                }
                const double err = std::abs(std::complex<long double>(out[k]) - ref);
                EXPECT_LE(err, 1e-14 * std::abs(mag)) << n << " " << z << " " << k;
            }
        }
    }
}

}  // namespace
