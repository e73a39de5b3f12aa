#include "contour/stack_room.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace sv_contour {

namespace {

// The kernel keeps this gap (256 pages, its default stack_guard_gap) between a growing main
// stack and the mapping below it; glibc's figure for the main thread reaches that mapping.
constexpr std::size_t GUARD_GAP = std::size_t{1} << 20;

struct Bounds {
    bool queried = false;
    bool known = false;
    bool main_thread = false;
    rlim_t rlimit = 0;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

thread_local Bounds bounds;

rlim_t stack_rlimit() {
    rlimit rl;
    return getrlimit(RLIMIT_STACK, &rl) == 0 ? rl.rlim_cur : RLIM_INFINITY;
}

void query(Bounds& b) {
    b.queried = true;
    b.known = false;
    b.main_thread = gettid() == getpid();
    if (b.main_thread) b.rlimit = stack_rlimit();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool got = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!got || size == 0) return;
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.high = b.low + size;
    // The main thread's region is the rlimit's size unless the mapping below cut it short (always
    // so with an unlimited rlimit), and then the guard gap is not usable.
    if (b.main_thread && (b.rlimit == RLIM_INFINITY || size + GUARD_GAP < b.rlimit)) {
        if (size <= GUARD_GAP) return;
        b.low += GUARD_GAP;
    }
    b.known = true;
}

}  // namespace

StackRoom stack_room() {
    Bounds& b = bounds;
    if (!b.queried || (b.main_thread && stack_rlimit() != b.rlimit)) query(b);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (!b.known || here <= b.low || here > b.high) return StackRoom{false, 0, 0};
    return StackRoom{true, here - b.low, b.high - b.low};
}

}  // namespace sv_contour
