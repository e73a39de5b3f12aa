// The depth bound against the stack the bisection really uses: the stack high-water mark of
// six_point with a full bisection (rtol < 0), measured on a painted thread stack at two depths.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "contour/six_point.h"

namespace {

constexpr std::size_t STACK = std::size_t{2} << 20;  // glibc's default with an unlimited rlimit
constexpr unsigned char PAINT = 0xA5;

struct Job {
    int depth;
};

void* run_point(void* arg) {
    Job* job = static_cast<Job*>(arg);
    const double gx[1] = {0.0}, gw[1] = {2.0};
    const sv_contour::cplx k_m(1.5, 0.1);
    const sv680::Controls ctl{1.0, k_m, -1.0, 20.0, job->depth, 0.5, gx, gw, 1};
    sv_contour::cplx out[6];
    (void)sv680::six_point(2.0, 0.5, -0.25, ctl, out);
    return nullptr;
}

// Bytes of a painted 2 MiB thread stack that a full-bisection point touches.
std::size_t stack_used(int depth) {
    std::vector<unsigned char> mem(STACK + 4096);
    auto base = reinterpret_cast<std::uintptr_t>(mem.data());
    unsigned char* lo = reinterpret_cast<unsigned char*>((base + 4095) & ~std::uintptr_t{4095});
    std::memset(lo, PAINT, STACK);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, lo, STACK);
    pthread_t th;
    Job job{depth};
    EXPECT_EQ(pthread_create(&th, &attr, run_point, &job), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t i = 0;
    while (i < STACK && lo[i] == PAINT) ++i;
    return STACK - i;
}

}  // namespace

TEST(BatchStack, DeepestDescentAtTheDepthBoundFitsWellInsideADefaultWorkerStack) {
    // An even span of levels: the compiler may inline one level of the recursion into the next.
    const int d1 = 2, d2 = 8;
    const std::size_t u1 = stack_used(d1), u2 = stack_used(d2);
    ASSERT_GT(u2, u1);
    const double per_level = double(u2 - u1) / (d2 - d1);
    const double at_bound = double(u1) + per_level * (sv680::MAX_DEPTH - d1);
    std::printf("stack: %zu bytes at depth %d, %.0f bytes per level, %.0f at depth %d\n", u1, d1,
                per_level, at_bound, sv680::MAX_DEPTH);
    EXPECT_LT(at_bound, STACK / 4.0);
}
