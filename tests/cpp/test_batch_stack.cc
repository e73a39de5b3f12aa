// The depth bound against the stack the bisection really uses, measured as the high-water mark
// of a painted thread stack: the per-level cost from full bisections (rtol < 0) of the arch and
// ray integrands at two depths, and the base from a whole point.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "contour/kernel.h"
#include "contour/quadrature.h"
#include "contour/ray.h"
#include "contour/six_point.h"

namespace {

using sv_contour::cplx;

constexpr std::size_t STACK = std::size_t{2} << 20;  // glibc's default with an unlimited rlimit
constexpr unsigned char PAINT = 0xA5;

void* trampoline(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

// Bytes of a painted 2 MiB thread stack that `work` touches.
std::size_t stack_used(std::function<void()> work) {
    std::vector<unsigned char> mem(STACK + 4096);
    auto base = reinterpret_cast<std::uintptr_t>(mem.data());
    unsigned char* lo = reinterpret_cast<unsigned char*>((base + 4095) & ~std::uintptr_t{4095});
    std::memset(lo, PAINT, STACK);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, lo, STACK);
    pthread_t th;
    EXPECT_EQ(pthread_create(&th, &attr, trampoline, &work), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t i = 0;
    while (i < STACK && lo[i] == PAINT) ++i;
    return STACK - i;
}

const double GX[1] = {0.0}, GW[1] = {2.0};
const cplx K_M(1.5, 0.1);

std::size_t point_used(int depth) {
    return stack_used([depth] {
        const sv680::Controls ctl{1.0, K_M, -1.0, 20.0, depth, 0.5, GX, GW, 1};
        cplx out[6];
        (void)sv680::six_point(2.0, 0.5, -0.25, ctl, out);
    });
}

std::size_t arch_used(int depth) {
    return stack_used([depth] {
        const auto pair = sv680::make_spectral_pair(0.5, -0.25, 1.0, K_M);
        const sv680::J0Core core{pair, 2.0};
        const sv_contour::HeadWrap<6, sv680::J0Core> head{core, 2.2, 0.25};
        cplx out[6];
        sv_contour::adaptive_segment<6>(head, 0.3, 1.1, -1.0, depth, GX, GW, 1, nullptr, 1e-300,
                                        out);
    });
}

std::size_t ray_used(int depth) {
    return stack_used([depth] {
        const auto pair = sv680::make_spectral_pair(0.5, -0.25, 1.0, K_M);
        const sv680::RayIntegrand ray{pair, cplx(30.0, 0.0),
                                      cplx(sv_contour::RAY_U, sv_contour::RAY_V), 2.0,
                                      sv_contour::hankel1};
        cplx out[6];
        sv_contour::adaptive_segment<6>(ray, 0.0, 0.5, -1.0, depth, GX, GW, 1, nullptr, 1e-300,
                                        out);
    });
}

}  // namespace

TEST(BatchStack, DeepestDescentAtTheDepthBoundFitsWellInsideADefaultWorkerStack) {
    // Even spans of levels: the compiler may inline one level of the recursion into the next.
    const int lo = 4, hi = 14;
    const double arch = double(arch_used(hi) - arch_used(lo)) / (hi - lo);
    const double ray = double(ray_used(hi) - ray_used(lo)) / (hi - lo);
    const double per_level = arch > ray ? arch : ray;
    const std::size_t base = point_used(2);
    const double at_bound = double(base) + per_level * (sv680::MAX_DEPTH - 2);
    std::printf("stack: a whole point at depth 2 uses %zu bytes; %.0f (arch) and %.0f (ray) bytes "
                "per level; about %.0f at depth %d\n",
                base, arch, ray, at_bound, sv680::MAX_DEPTH);
    EXPECT_GT(per_level, 64.0);  // the measurement sees the recursion at all
    EXPECT_LT(at_bound, STACK / 4.0);
}
