// Bit-level rules of the J0 / J1(z)/z evaluator: the reciprocal table, signed zeros, the fold,
// evenness on the real path and the region bound of the tiny forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "contour/bessel.h"

using sv_contour::bessel_j0_j1x;
using sv_contour::cplx;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const cplx& a, const cplx& b) {
    return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}

struct Out {
    cplx j0, j1x;
};
Out eval(cplx z) {
    Out o;
    bessel_j0_j1x(z, o.j0, o.j1x);
    return o;
}

// Moduli covering every region: tiny, series, recurrence, asymptotic, and both sides of each bound.
const double MODULI[] = {3e-7, 1e-6, 0.2, 1.0, 2.404825557695773, 5.0, 7.999999999999999, 8.0,
                         8.5, 13.0, 24.999999999999996, 25.0, 31.0, 90.0, 199.0};

}  // namespace

TEST(Bessel, InverseTableIsTheDoubleQuotient) {
    EXPECT_TRUE(same_bits(sv_contour::SV_INV[0], 0.0));
    volatile double one = 1.0;  // run-time division, independent of the compiler's folding
    for (int k = 1; k <= 81; ++k) EXPECT_TRUE(same_bits(sv_contour::SV_INV[k], one / k)) << k;
}

TEST(Bessel, ZeroGivesOneAndOneHalfWithNegativeZeroImaginaryParts) {
    for (cplx z : {cplx(0.0, 0.0), cplx(-0.0, 0.0), cplx(0.0, -0.0), cplx(-0.0, -0.0)}) {
        const Out o = eval(z);
        EXPECT_EQ(o.j0.real(), 1.0);
        EXPECT_EQ(o.j1x.real(), 0.5);
        // v = 2*(x*y) is a signed zero and the imaginary part is -(0.25*v): -0.0 unless exactly
        // one of x, y is negative.
        const bool v_neg = std::signbit(z.real()) != std::signbit(z.imag());
        EXPECT_EQ(std::signbit(o.j0.imag()), !v_neg);
        EXPECT_EQ(std::signbit(o.j1x.imag()), !v_neg);
        EXPECT_EQ(o.j0.imag(), 0.0);
    }
}

TEST(Bessel, TinyRegionUsesTheTwoTermFormsAndEndsAtQ1em12) {
    for (cplx z : {cplx(9.99e-7, 0.0), cplx(-4e-7, 3e-7), cplx(1e-9, -7e-7), cplx(0.0, 9e-7)}) {
        const double x = z.real(), y = z.imag();
        ASSERT_LT(x * x + y * y, 1e-12);
        const double u = x * x - y * y, v = 2 * (x * y);
        const Out o = eval(z);
        EXPECT_TRUE(same_bits(o.j0, cplx(1 - 0.25 * u, -(0.25 * v))));
        EXPECT_TRUE(same_bits(o.j1x, cplx(0.5 - 0.0625 * u, -(0.0625 * v))));
    }
    // q = 1e-12 exactly is not tiny: the real exit, whose imaginary parts are +0.0.
    ASSERT_EQ(1e-6 * 1e-6, 1e-12);
    const Out o = eval(cplx(1e-6, 0.0));
    EXPECT_TRUE(same_bits(o.j0.imag(), 0.0));
    EXPECT_TRUE(same_bits(o.j1x.imag(), 0.0));
}

TEST(Bessel, RealPathIsEvenBlindToTheSignOfZeroAndExitsWithPositiveZero) {
    for (double r : MODULI) {
        if (r * r < 1e-12) continue;
        const Out ref = eval(cplx(r, 0.0));
        EXPECT_TRUE(same_bits(ref.j0.imag(), 0.0)) << r;
        EXPECT_TRUE(same_bits(ref.j1x.imag(), 0.0)) << r;
        for (cplx z : {cplx(-r, 0.0), cplx(r, -0.0), cplx(-r, -0.0)}) {
            const Out o = eval(z);
            EXPECT_TRUE(same_bits(o.j0, ref.j0)) << z;
            EXPECT_TRUE(same_bits(o.j1x, ref.j1x)) << z;
        }
    }
}

TEST(Bessel, ComplexArgumentsWithNegativeRealPartFoldBitForBit) {
    for (double r : MODULI) {
        if (r * r < 1e-12) continue;
        for (double th : {0.05, 0.7, 1.3, 1.5707963267948966 - 1e-9}) {
            const cplx z(r * std::cos(th), r * std::sin(th));
            if (std::fabs(z.imag()) > 30) continue;
            for (cplx w : {z, std::conj(z)}) {
                const Out a = eval(w), b = eval(-w);
                EXPECT_TRUE(same_bits(a.j0, b.j0)) << w;
                EXPECT_TRUE(same_bits(a.j1x, b.j1x)) << w;
            }
        }
    }
}

TEST(Bessel, NonFiniteInputGivesNanRealParts) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (cplx z : {cplx(nan, 0.0), cplx(nan, -0.0), cplx(0.0, nan), cplx(-2.0, nan), cplx(nan, nan),
                   cplx(inf, 0.0), cplx(-inf, 0.0), cplx(inf, 2.0), cplx(-inf, -2.0)}) {
        const Out o = eval(z);
        EXPECT_TRUE(std::isnan(o.j0.real())) << z;
        EXPECT_TRUE(std::isnan(o.j1x.real())) << z;
    }
}
