// The stack figures behind the depth check against the stack the bisection really uses, measured
// as the high-water mark of a painted thread stack: the per-level cost of each bisection instance
// from full descents (rtol < 0) of six_point's own pieces at two depths, and whole points.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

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

// Full descents (rtol < 0) through the library's own pieces, as six_point runs them.
sv680::Controls full(int depth) {
    return sv680::Controls{1.0, K_M, -1.0, 20.0, depth, 0.5, GX, GW, 1};
}

enum Piece { head, tail, ray };
const char* const NAMES[] = {"head (HeadWrap)", "tail (TailWrap)", "ray (RayIntegrand)"};

std::size_t piece_used(Piece piece, int depth) {
    return stack_used([piece, depth] {
        const sv680::Controls ctl = full(depth);
        const sv680::PointContour p = sv680::point_contour(2.0, 0.5, -0.25, ctl);
        cplx out[6];
        if (piece == head) sv680::head_piece(p, 1, ctl, nullptr, out);
        if (piece == tail) sv680::tail_piece(p, ctl, nullptr, out);
        if (piece == ray) (void)sv680::ray_piece(p, 0, ctl, nullptr, out);
    });
}

std::size_t point_used(double rho, double z, double zp, int depth) {
    return stack_used([=] {
        const sv680::Controls ctl = full(depth);
        cplx out[6];
        (void)sv680::six_point(rho, z, zp, ctl, out);
    });
}

}  // namespace

TEST(BatchStack, EachBisectionInstanceFitsTheFrameFigure) {
    // Even spans of levels: the compiler may inline one level of the recursion into the next.
    const int lo = 4, hi = 12;
    double largest = 0;
    for (Piece piece : {head, tail, ray}) {
        const double per_level = double(piece_used(piece, hi) - piece_used(piece, lo)) / (hi - lo);
        std::printf("stack: %s %.0f bytes per level (figure %zu)\n", NAMES[piece], per_level,
                    sv680::LEVEL_STACK_BYTES);
        EXPECT_GT(per_level, 64.0) << NAMES[piece];  // the measurement sees the recursion at all
        EXPECT_LE(per_level, double(sv680::LEVEL_STACK_BYTES)) << NAMES[piece];
        if (per_level > largest) largest = per_level;
    }
    // The figure is the largest instance's frame, not a loose guess: the refusal's message
    // quotes it.
    EXPECT_LE(double(sv680::LEVEL_STACK_BYTES), largest * 1.125) << largest;
}

TEST(BatchStack, WholePointsFitTheirFigureAndTheBoundFitsADefaultWorkerStack) {
    struct Point {
        double rho, z, zp;
    };
    // a plain ray (rho == 0), two Hankel rays, a long tail, a point on the axis
    const Point points[] = {{0.0, 0.4, -0.1}, {2.0, 0.5, -0.25}, {40.0, 0.1, 0.0}, {3.0, 0.0, 0.0}};
    for (const Point& q : points)
        for (int depth : {0, 2, 10}) {
            const std::size_t used = point_used(q.rho, q.z, q.zp, depth);
            EXPECT_LE(used, sv680::point_stack_bytes(depth)) << q.rho << " " << depth;
            if (depth == 10)
                std::printf("stack: rho %g at depth %d uses %zu of %zu bytes\n", q.rho, depth,
                            used, sv680::point_stack_bytes(depth));
        }
    const std::size_t at_bound =
        sv680::thread_stack_bytes(sv680::MAX_DEPTH);
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t share = 2;  // AddressSanitizer's redzones make every frame larger
#else
    const std::size_t share = 4;
#endif
    std::printf("stack: %zu bytes at depth %d\n", at_bound, sv680::MAX_DEPTH);
    EXPECT_LT(at_bound, STACK / share);
}
