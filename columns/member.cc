#include "columns/member.h"
#include "columns/vecmath.h"

#include <cmath>
#include <limits>

#include <immintrin.h>

namespace sv899 {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// Factor rows summed side by side: three keep all their lane sums in registers in both builds.
constexpr int ROW_GROUP = 3;

#ifdef SEAMFIELD_VARIANT_AVX2

// Real exponents of one block, a = zp*gamma_m_re - z*gamma_p_re with the first product fused;
// returns their maximum (NaN exponents never enter it).
inline double block_exponents(const double* gpr, const double* gmr, int count, double z,
                              double zp, double* a) {
    const int q = count & ~3;
    const __m256d vz = _mm256_set1_pd(z);
    const __m256d vzp = _mm256_set1_pd(zp);
    __m256d vmax = _mm256_set1_pd(NEG_INF);
    for (int i = 0; i < q; i += 4) {
        const __m256d v = _mm256_fmsub_pd(vzp, _mm256_loadu_pd(gmr + i),
                                          _mm256_mul_pd(vz, _mm256_loadu_pd(gpr + i)));
        _mm256_store_pd(a + i, v);
        vmax = _mm256_max_pd(v, vmax);  // the second operand wins when v is NaN
    }
    alignas(32) double m4[4];
    _mm256_store_pd(m4, vmax);
    double amax = NEG_INF;
    for (int l = 0; l < 4; ++l)
        if (m4[l] > amax) amax = m4[l];
    for (int i = q; i < count; ++i) {
        a[i] = std::fma(zp, gmr[i], -(z * gpr[i]));
        if (a[i] > amax) amax = a[i];
    }
    return amax;
}

// Member factors P = exp(a)*(cos phi, sin phi): four nodes at a time through libmvec, the up
// to three left over through the scalar functions.
inline void block_factors(const double* gpi, const double* gmi, const double* a, int count,
                          double z, double zp, double* pr, double* pi) {
    const int q = count & ~3;
    const __m256d vz = _mm256_set1_pd(z);
    const __m256d vzp = _mm256_set1_pd(zp);
    for (int i = 0; i < q; i += 4) {
        const __m256d phi = _mm256_fmsub_pd(vzp, _mm256_loadu_pd(gmi + i),
                                            _mm256_mul_pd(vz, _mm256_loadu_pd(gpi + i)));
        const __m256d e = _ZGVdN4v_exp(_mm256_load_pd(a + i));
        const __m256d c = _ZGVdN4v_cos(phi);
        const __m256d s = _ZGVdN4v_sin(phi);
        _mm256_store_pd(pr + i, _mm256_mul_pd(c, e));
        _mm256_store_pd(pi + i, _mm256_mul_pd(s, e));
    }
    for (int i = q; i < count; ++i) {
        const double phi = std::fma(zp, gmi[i], -(z * gpi[i]));
        double s, c;
        ::sincos(phi, &s, &c);
        const double e = std::exp(a[i]);
        pr[i] = c * e;
        pi[i] = s * e;
    }
}

// Block sums of G factor rows (rows k0 .. k0+G-1) against P, four lanes each; positions past
// the last full group of four go to lane 0. Re T = fma(Re P, Re F, -(Im P*Im F)), Im T =
// fma(Re P, Im F, Re F*Im P). The G rows run side by side (independent lane chains, all in
// registers); each lane still adds its own positions in increasing order.
template <int G>
inline void block_sums(const double* fr, const double* fi, std::uint64_t stride, const double* pr,
                       const double* pi, int count, double* s_re, double* s_im) {
    const int q = count & ~3;
    __m256d lre[G], lim[G];
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) lre[k] = lim[k] = _mm256_setzero_pd();
    for (int i = 0; i < q; i += 4) {
        const __m256d vpr = _mm256_load_pd(pr + i);
        const __m256d vpi = _mm256_load_pd(pi + i);
#pragma GCC unroll 8
        for (int k = 0; k < G; ++k) {
            const __m256d vfr = _mm256_loadu_pd(fr + k * stride + i);
            const __m256d vfi = _mm256_loadu_pd(fi + k * stride + i);
            lre[k] = _mm256_add_pd(lre[k], _mm256_fmsub_pd(vpr, vfr, _mm256_mul_pd(vpi, vfi)));
            lim[k] = _mm256_add_pd(lim[k], _mm256_fmadd_pd(vpr, vfi, _mm256_mul_pd(vfr, vpi)));
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) {
        alignas(32) double lr[4], li[4];
        _mm256_store_pd(lr, lre[k]);
        _mm256_store_pd(li, lim[k]);
        const double* r = fr + k * stride;
        const double* m = fi + k * stride;
        for (int i = q; i < count; ++i) {
            lr[0] += std::fma(pr[i], r[i], -(pi[i] * m[i]));
            li[0] += std::fma(pr[i], m[i], r[i] * pi[i]);
        }
        s_re[k] = (((0.0 + lr[0]) + lr[1]) + lr[2]) + lr[3];
        s_im[k] = (((0.0 + li[0]) + li[1]) + li[2]) + li[3];
    }
}

#else  // baseline x86-64: two lanes, every product rounded

inline double block_exponents(const double* gpr, const double* gmr, int count, double z,
                              double zp, double* a) {
    double amax = NEG_INF;
    for (int i = 0; i < count; ++i) {
        a[i] = zp * gmr[i] - z * gpr[i];
        if (a[i] > amax) amax = a[i];
    }
    return amax;
}

inline void block_factors(const double* gpi, const double* gmi, const double* a, int count,
                          double z, double zp, double* pr, double* pi) {
    for (int i = 0; i < count; ++i) {
        const double phi = zp * gmi[i] - z * gpi[i];
        double s, c;
        ::sincos(phi, &s, &c);
        const double e = std::exp(a[i]);
        pr[i] = c * e;
        pi[i] = s * e;
    }
}

// Block sums of G factor rows in two lanes (even and odd positions); an odd count's last term
// goes to lane 0. The G rows run side by side; each lane adds in increasing position.
template <int G>
inline void block_sums(const double* fr, const double* fi, std::uint64_t stride, const double* pr,
                       const double* pi, int count, double* s_re, double* s_im) {
    const int q = count & ~1;
    __m128d lre[G], lim[G];
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) lre[k] = lim[k] = _mm_setzero_pd();
    for (int i = 0; i < q; i += 2) {
        const __m128d vpr = _mm_load_pd(pr + i);
        const __m128d vpi = _mm_load_pd(pi + i);
#pragma GCC unroll 8
        for (int k = 0; k < G; ++k) {
            const __m128d vfr = _mm_loadu_pd(fr + k * stride + i);
            const __m128d vfi = _mm_loadu_pd(fi + k * stride + i);
            lre[k] = _mm_add_pd(lre[k], _mm_sub_pd(_mm_mul_pd(vfr, vpr), _mm_mul_pd(vfi, vpi)));
            lim[k] = _mm_add_pd(lim[k], _mm_add_pd(_mm_mul_pd(vfr, vpi), _mm_mul_pd(vfi, vpr)));
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) {
        alignas(16) double lr[2], li[2];
        _mm_store_pd(lr, lre[k]);
        _mm_store_pd(li, lim[k]);
        if (q < count) {
            const double r = fr[k * stride + q], m = fi[k * stride + q];
            lr[0] += r * pr[q] - m * pi[q];
            li[0] += r * pi[q] + m * pr[q];
        }
        s_re[k] = (0.0 + lr[0]) + lr[1];
        s_im[k] = (0.0 + li[0]) + li[1];
    }
}

#endif

}  // namespace

void column_member(const Scratch& scratch, std::uint64_t node_count, double z, double zp,
                   std::complex<double>* out) {
    double acc_re[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double acc_im[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const std::uint64_t n = node_count;
    const double* gpr = scratch.gamma_p_re.data();
    const double* gpi = scratch.gamma_p_im.data();
    const double* gmr = scratch.gamma_m_re.data();
    const double* gmi = scratch.gamma_m_im.data();
    const double* fr = scratch.factor_re.data();
    const double* fi = scratch.factor_im.data();
    alignas(32) double a[MEMBER_BLOCK];
    alignas(32) double pr[MEMBER_BLOCK];
    alignas(32) double pi[MEMBER_BLOCK];
    for (std::uint64_t b = 0; b < n; b += MEMBER_BLOCK) {
        const int count = static_cast<int>(n - b < MEMBER_BLOCK ? n - b : MEMBER_BLOCK);
        const double amax = block_exponents(gpr + b, gmr + b, count, z, zp, a);
        // exp(a) < 2^-1075 for every a < -746: such a block adds nothing but zeros
        if (amax < MEMBER_DEAD_EXPONENT) continue;
        block_factors(gpi + b, gmi + b, a, count, z, zp, pr, pi);
        double s_re[6], s_im[6];
        // rows in groups of ROW_GROUP, whose lane sums all stay in registers
        for (int k0 = 0; k0 < 6; k0 += ROW_GROUP)
            block_sums<ROW_GROUP>(fr + k0 * n + b, fi + k0 * n + b, n, pr, pi, count, s_re + k0,
                                  s_im + k0);
        for (int k = 0; k < 6; ++k) {
            acc_re[k] += s_re[k];
            acc_im[k] += s_im[k];
        }
    }
    for (int k = 0; k < 6; ++k) out[k] = std::complex<double>(acc_re[k], acc_im[k]);
}

}  // namespace sv899
