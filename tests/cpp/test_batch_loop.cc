// The batch loop in a parallel region: a failing point leaves its row alone and sets the flag,
// every other row is that point's own six_point result.
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "contour/six_point.h"

namespace {

using sv_contour::cplx;

// Four-point Gauss–Legendre nodes and weights on [-1, 1]; the weights sum to 2.
const double GX[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                      0.8611363115940526};
const double GW[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                      0.3478548451374538};

struct LoopRun {
    std::vector<cplx> rows;
    bool failed;
};

// Allocates one spare row past n and fills every row with the sentinel -7+7i. Any write to a
// failing row or past the end then shows. Doubles use an 8-byte stride; rows are 96 bytes and
// entries 16.
LoopRun run(const std::vector<double>& rho, const std::vector<double>& z,
        const std::vector<double>& zp, int threads) {
    const cplx k_m(1.5, 0.1);
    const sv680::Controls ctl{1.0, k_m, 1e-8, 50.0, 30, 0.5, GX, GW, 4};
    const std::int64_t n = std::int64_t(rho.size());
    LoopRun r{std::vector<cplx>(6 * rho.size() + 6, cplx(-7.0, 7.0)), false};
    sv680::LoopReport report;
    const sv680::DoubleView vr{reinterpret_cast<const char*>(rho.data()), 8};
    const sv680::DoubleView vz{reinterpret_cast<const char*>(z.data()), 8};
    const sv680::DoubleView vzp{reinterpret_cast<const char*>(zp.data()), 8};
    const sv680::RowsView rows{reinterpret_cast<char*>(r.rows.data()), 96, 16};
#pragma omp parallel num_threads(threads)
    sv680::batch_loop(n, vr, vz, vzp, ctl, rows, report);
    r.failed = report.failed.load();
    return r;
}

}  // namespace

// Each row must match a serial six_point call bit for bit, with 1 and with 3 threads, so team size
// never changes a result.
TEST(BatchLoop, FailingPointLeavesItsRowAndTheOthersAreComputed) {
    // point 2 has d + rho = 1e-300: its ray cannot decay inside the panel budget
    const std::vector<double> rho{1.0, 0.0, 0.0, 4.0, 2.5}, z{0.5, 0.3, 1e-300, 0.0, 1.0},
        zp{-0.2, 0.0, 0.0, -1.0, 0.0};
    const cplx k_m(1.5, 0.1);
    const sv680::Controls ctl{1.0, k_m, 1e-8, 50.0, 30, 0.5, GX, GW, 4};
    for (int threads : {1, 3}) {
        const LoopRun r = run(rho, z, zp, threads);
        EXPECT_TRUE(r.failed);
        for (std::size_t i = 0; i < rho.size(); ++i) {
            cplx want[6];
            const bool ok = sv680::six_point(rho[i], z[i], zp[i], ctl, want);
            EXPECT_EQ(ok, i != 2);
            for (int c = 0; c < 6; ++c) {
                const cplx got = r.rows[6 * i + c];
                if (ok)
                    EXPECT_EQ(std::memcmp(&got, &want[c], sizeof got), 0) << i << " " << c;
                else
                    EXPECT_EQ(got, cplx(-7.0, 7.0));
            }
        }
        // The spare row stays at the sentinel, so nothing is written past row n - 1.
        for (int c = 0; c < 6; ++c) EXPECT_EQ(r.rows[6 * rho.size() + c], cplx(-7.0, 7.0));
    }
}

// With zero points, even a team of four writes nothing and raises no failure.
TEST(BatchLoop, NoPointsNoWritesNoFailure) {
    const LoopRun r = run({}, {}, {}, 4);
    EXPECT_FALSE(r.failed);
    for (const cplx& v : r.rows) EXPECT_EQ(v, cplx(-7.0, 7.0));
}
