#include "contour/stack_room.h"

#include "contour/text_lines.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace sv_contour {

namespace {

// The kernel keeps this gap (256 pages, its default stack_guard_gap) between a growing main
// stack and the mapping below it; glibc's figure for the main thread reaches that mapping.
constexpr std::size_t GUARD_GAP = std::size_t{1} << 20;

struct Bounds {
    bool queried = false;
    bool known = false;
    bool initial = false;  // the process's initial stack, which grows on demand to the rlimit
    rlim_t rlimit = 0;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

thread_local Bounds bounds;

rlim_t stack_rlimit() {
    rlimit rl;
    return getrlimit(RLIMIT_STACK, &rl) == 0 ? rl.rlim_cur : RLIM_INFINITY;
}

// Whether `addr` lies in the mapping the kernel labels [stack]: the process's initial stack.
// Every other thread stack is a fixed mapping, also the copy of a thread's stack that a process
// forked from that thread runs on (its one thread then has the process id as its thread id).
bool on_initial_stack(std::uintptr_t addr) {
    TextLines maps("/proc/self/maps");
    std::string_view line;
    while (maps.next(line)) {
        std::uintptr_t lo, hi;
        int name_at = 0;
        if (std::sscanf(line.data(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &lo, &hi,
                        &name_at) < 2 ||
            addr < lo || addr >= hi)
            continue;
        const auto name = static_cast<std::size_t>(name_at);
        return name > 0 && line.substr(name).starts_with("[stack]");
    }
    return false;
}

void query(Bounds& b, std::uintptr_t here) {
    b = Bounds{};
    b.queried = true;
    b.initial = on_initial_stack(here);
    if (b.initial) b.rlimit = stack_rlimit();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool got = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!got || size == 0) return;
    b.low = reinterpret_cast<std::uintptr_t>(addr);
    b.high = b.low + size;
    // The initial stack's region is the rlimit's size unless the mapping below cut it short
    // (always so with an unlimited rlimit), and then the guard gap is not usable.
    if (b.initial && (b.rlimit == RLIM_INFINITY || size + GUARD_GAP < b.rlimit)) {
        if (size <= GUARD_GAP) return;
        b.low += GUARD_GAP;
    }
    b.known = true;
}

}  // namespace

StackRoom stack_room() {
    Bounds& b = bounds;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A thread keeps its stack for life; only the initial one follows the rlimit.
    if (!b.queried || (b.initial && stack_rlimit() != b.rlimit)) query(b, here);
    if (!b.known || here <= b.low || here > b.high) return StackRoom{false, 0, 0};
    return StackRoom{true, here - b.low, b.high - b.low};
}

}  // namespace sv_contour
