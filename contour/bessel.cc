#include "contour/bessel.h"

#include <cmath>
#include <limits>

namespace sv_contour {

namespace {

// Region bounds on q = |zeta|^2.
constexpr double Q_TINY = 1e-12;
constexpr double Q_SERIES = 64.0;
constexpr double Q_RECUR = 625.0;

// Series stop: a term's square below 1e-38 of the largest square so far.
constexpr double SERIES_REL = 1e-38;
// Miller recurrence: seed, rescale threshold and factor.
constexpr double MILLER_SEED = 1e-280;
constexpr double MILLER_BIG = 1e250;
constexpr double MILLER_SHRINK = 1e-250;
// Asymptotic expansion: stop once a term's square is below this.
constexpr double ASYM_STOP = 1e-40;

// ---- real path (no complex arithmetic) ----

void real_series(double x, double a, double& j0, double& j1) {
    const double u = (x * x) * (-0.25);
    double t0 = 1.0, s0 = 1.0, t1 = 0.5, s1 = 0.5;
    double m0 = 1.0, m1 = 0.25;
    double m = 1.0;  // 1/k
    for (int k = 1; k <= 79; ++k) {
        const double t = SV_INV[k + 1];  // 1/(k+1)
        t0 = t0 * ((m * m) * u);
        t1 = t1 * ((m * t) * u);
        s0 = s0 + t0;
        s1 = s1 + t1;
        const double q0 = t0 * t0, q1 = t1 * t1;
        if (q0 > m0) m0 = q0;
        if (q1 > m1) m1 = q1;
        // The new term counts in the maximum; a NaN square never stops the loop.
        if (q0 <= SERIES_REL * m0 && q1 <= SERIES_REL * m1) break;
        m = t;
    }
    j0 = s0;
    j1 = s1 * a;
}

void real_recurrence(double q, double a, double& j0, double& j1) {
    const int n_top = 2 * static_cast<int>(std::sqrt(q) * 0.75 + 16);
    const double c = 2 / a;
    double jhi = 0.0, jn = MILLER_SEED, sum = 0.0, j1s = 0.0;
    for (int n = n_top; n >= 1; --n) {
        double jlo = (n * c) * jn - jhi;
        if (n % 2 == 0) sum = sum + (jn + jn);
        if (n == 2) j1s = jlo;
        if (std::fabs(jlo) > MILLER_BIG) {
            jlo *= MILLER_SHRINK;
            jn *= MILLER_SHRINK;
            sum *= MILLER_SHRINK;
            j1s *= MILLER_SHRINK;
        }
        jhi = jn;
        jn = jlo;
    }
    // Normalise by 1 = J0 + 2*(J2 + J4 + ...); for real a no term exceeds 1 in size.
    sum = sum + jn;
    const double r = 1 / sum;
    j0 = jn * r;
    j1 = r * j1s;
}

// P and Q of the Hankel expansion for mu = 4*nu^2, truncated before the smallest term.
void real_pq(double mu, double ia, double& p, double& q) {
    double t = 1.0;
    p = 1.0;
    q = 0.0;
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= 40; ++k) {
        const double e = 2 * k - 1;
        t = t * ((((mu - e * e) * 0.125) * SV_INV[k]) * ia);
        const double s = t * t;
        if (!(prev > s)) break;  // terms stopped decreasing (or NaN)
        switch (k % 4) {
            case 1: q = q + t; break;
            case 2: p = p - t; break;
            case 3: q = q - t; break;
            default: p = p + t; break;
        }
        if (s < ASYM_STOP) break;
        prev = s;
    }
}

void real_asymptotic(double x, double a, double& j0, double& j1) {
    const double ia = 1 / a;
    double p0, q0, p1, q1;
    real_pq(0.0, ia, p0, q0);
    real_pq(4.0, ia, p1, q1);
    const double co = std::cos(x);  // cos is even: x itself
    const double si = std::sin(a);
    const double w = std::sqrt(1 / (PI * a));
    j0 = ((p0 + q0) * co + (p0 - q0) * si) * w;
    j1 = ((p1 + q1) * si + (q1 - p1) * co) * w;
}

// ---- complex path: the same three methods on the folded argument z ----

void complex_series(const cplx& z, cplx& j0, cplx& j1) {
    const cplx u = (z * z) * (-0.25);
    cplx t0(1.0, 0.0), s0(1.0, 0.0), t1(0.5, 0.0), s1(0.5, 0.0);
    double m0 = 1.0, m1 = 0.25;
    double m = 1.0;
    for (int k = 1; k <= 79; ++k) {
        const double t = SV_INV[k + 1];
        t0 = t0 * ((m * m) * u);
        t1 = t1 * ((m * t) * u);
        s0 = s0 + t0;
        s1 = s1 + t1;
        const double q0 = t0.real() * t0.real() + t0.imag() * t0.imag();
        const double q1 = t1.real() * t1.real() + t1.imag() * t1.imag();
        if (q0 > m0) m0 = q0;
        if (q1 > m1) m1 = q1;
        if (q0 <= SERIES_REL * m0 && q1 <= SERIES_REL * m1) break;
        m = t;
    }
    j0 = s0;
    j1 = z * s1;
}

void complex_recurrence(const cplx& z, double q, cplx& j0, cplx& j1) {
    const int n_top = 2 * static_cast<int>(std::sqrt(q) * 0.75 + 16);
    const cplx c = 2.0 / z;
    // The normalisation sum cancels like cosh(Im z) (J_2k(iy) = (-1)^k I_2k(y)), so the relative
    // accuracy degrades as e^|Im z| here; the arch and real-axis callers keep |Im zeta| small.
    cplx jhi(0.0, 0.0), jn(MILLER_SEED, 0.0), sum(0.0, 0.0), j1s(0.0, 0.0);
    for (int n = n_top; n >= 1; --n) {
        cplx jlo = jn * (static_cast<double>(n) * c) - jhi;
        if (n % 2 == 0) sum = sum + (jn + jn);
        if (n == 2) j1s = jlo;
        if (max_of(std::fabs(jlo.real()), std::fabs(jlo.imag())) > MILLER_BIG) {
            jlo = MILLER_SHRINK * jlo;
            jn = MILLER_SHRINK * jn;
            sum = MILLER_SHRINK * sum;
            j1s = MILLER_SHRINK * j1s;
        }
        jhi = jn;
        jn = jlo;
    }
    sum = sum + jn;
    const cplx r = 1.0 / sum;
    j0 = r * jn;
    j1 = r * j1s;
}

void complex_pq(double mu, const cplx& iz, cplx& p, cplx& q) {
    cplx t(1.0, 0.0);
    p = cplx(1.0, 0.0);
    q = cplx(0.0, 0.0);
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= 40; ++k) {
        const double e = 2 * k - 1;
        const double g = ((mu - e * e) * 0.125) * SV_INV[k];
        t = t * (g * iz);
        const double s = t.real() * t.real() + t.imag() * t.imag();
        if (!(prev > s)) break;
        switch (k % 4) {
            case 1: q = q + t; break;
            case 2: p = p - t; break;
            case 3: q = q - t; break;
            default: p = p + t; break;
        }
        if (s < ASYM_STOP) break;
        prev = s;
    }
}

void complex_asymptotic(const cplx& z, cplx& j0, cplx& j1) {
    const cplx iz = 1.0 / z;
    cplx p0, q0, p1, q1;
    complex_pq(0.0, iz, p0, q0);
    complex_pq(4.0, iz, p1, q1);
    const cplx co = std::cos(z);
    const cplx si = std::sin(z);
    // Principal root: z has Re z >= 0 after the fold (or is NaN), so this is sqrt(1/(pi z)) on
    // the branch that continues the real one.
    const cplx w = std::sqrt(1.0 / cplx(PI * z.real(), PI * z.imag()));
    j0 = (co * (p0 + q0) + si * (p0 - q0)) * w;
    j1 = (si * (p1 + q1) + co * (q1 - p1)) * w;
}

}  // namespace

// Entry k is the double quotient 1.0/k; entries 0 and 81 are never read.
const double SV_INV[82] = {
    0.0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8, 1.0 / 9,
    1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14, 1.0 / 15, 1.0 / 16, 1.0 / 17,
    1.0 / 18, 1.0 / 19, 1.0 / 20, 1.0 / 21, 1.0 / 22, 1.0 / 23, 1.0 / 24, 1.0 / 25,
    1.0 / 26, 1.0 / 27, 1.0 / 28, 1.0 / 29, 1.0 / 30, 1.0 / 31, 1.0 / 32, 1.0 / 33,
    1.0 / 34, 1.0 / 35, 1.0 / 36, 1.0 / 37, 1.0 / 38, 1.0 / 39, 1.0 / 40, 1.0 / 41,
    1.0 / 42, 1.0 / 43, 1.0 / 44, 1.0 / 45, 1.0 / 46, 1.0 / 47, 1.0 / 48, 1.0 / 49,
    1.0 / 50, 1.0 / 51, 1.0 / 52, 1.0 / 53, 1.0 / 54, 1.0 / 55, 1.0 / 56, 1.0 / 57,
    1.0 / 58, 1.0 / 59, 1.0 / 60, 1.0 / 61, 1.0 / 62, 1.0 / 63, 1.0 / 64, 1.0 / 65,
    1.0 / 66, 1.0 / 67, 1.0 / 68, 1.0 / 69, 1.0 / 70, 1.0 / 71, 1.0 / 72, 1.0 / 73,
    1.0 / 74, 1.0 / 75, 1.0 / 76, 1.0 / 77, 1.0 / 78, 1.0 / 79, 1.0 / 80, 1.0 / 81,
};

void bessel_j0_j1x(const cplx& zeta, cplx& j0, cplx& j1x) {
    const double x = zeta.real();
    const double y = zeta.imag();
    const double q = x * x + y * y;

    if (q < Q_TINY) {
        // Two-term forms; the imaginary parts are negated products (-0.0 for a zero v).
        const double u = x * x - y * y;
        const double v = 2 * (x * y);
        j0 = cplx(1 - 0.25 * u, -(0.25 * v));
        j1x = cplx(0.5 - 0.0625 * u, -(0.0625 * v));
        return;
    }

    if (y == 0) {  // ordered: -0.0 is real, NaN is not
        // Every step uses a, x*x or cos(x), so x and -x give identical results.
        const double a = std::fabs(x);
        double r0, r1;
        if (q < Q_SERIES)
            real_series(x, a, r0, r1);
        else if (q < Q_RECUR)
            real_recurrence(q, a, r0, r1);
        else  // also q NaN
            real_asymptotic(x, a, r0, r1);
        j0 = cplx(r0, 0.0);
        j1x = cplx(r1 / a, 0.0);
        return;
    }

    // Both functions are even: fold into Re z >= 0 (-0.0 and NaN stay).
    const cplx z = x < 0 ? cplx(-x, -y) : zeta;
    cplx c0, c1;
    if (q < Q_SERIES)
        complex_series(z, c0, c1);
    else if (q < Q_RECUR)
        complex_recurrence(z, q, c0, c1);
    else
        complex_asymptotic(z, c0, c1);
    j0 = c0;
    j1x = c1 / z;
}

}  // namespace sv_contour
