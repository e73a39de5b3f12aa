#pragma once
// How much stack the current thread has left below the caller's frame.
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sv_contour {

struct StackRoom {
    bool known;         // false when the bounds cannot be had or the frame lies outside them
    std::size_t room;   // bytes from the caller's frame down to the lowest usable address
    std::size_t size;   // the thread's whole usable stack
};

// A thread's stack is a fixed mapping: its bounds come from pthread_getattr_np once per thread
// (also for the copy of a thread's stack that a process forked from that thread runs on). The
// process's initial stack, the mapping the kernel labels [stack] in /proc/self/maps, grows on
// demand, and the rlimit and the mappings below it may change at any time. The kernel never
// shrinks that mapping, though: a frame on it whose `need` fits within the pages last seen
// mapped is answered from them, with no read (room and size then count those pages only).
// Otherwise the maps are read afresh (initial_stack_low), so every shortfall is judged on what
// the kernel says now. Where /proc cannot be read, the top comes from initial_stack_top and the
// bottom from the rlimit alone; a frame already below that has no room. Unknown remain a thread
// whose bounds cannot be had and a frame off its thread's stack (a coroutine's).
StackRoom stack_room(std::size_t need);

// The pages of the initial stack once seen mapped, [low, top): 0 while none were seen. `top` is
// set once, before `low`; `low` only moves down. Data only, so that the one record below is
// shared by every build (see MainStack).
struct [[gnu::visibility("default")]] MappedStack {
    std::atomic<std::uintptr_t> top{0};
    std::atomic<std::uintptr_t> low{0};
};

// Records a read of the initial stack's mapping [lo, hi); safe from any number of threads.
void note_mapped(MappedStack& s, std::uintptr_t lo, std::uintptr_t hi);

// The frame's room on the pages recorded in `s`, and their size, when the frame lies on them and
// `need` bytes below it are among them; unknown otherwise.
StackRoom mapped_room(const MappedStack& s, std::uintptr_t here, std::size_t need);

// The kernel's default stack_guard_gap in pages: a growing initial stack keeps this gap to the
// mapping below it.
constexpr std::uintptr_t GUARD_GAP_PAGES = 256;

// The lowest address the initial stack can use, now mapped over [lo, hi) with the mapping
// below ending at below_end (0 when there is none): its mapped pages stay usable, and it may
// grow down to the lowest page within the rlimit of hi (no bound when unlimited or beyond hi)
// but not into the guard gap above below_end.
constexpr std::uintptr_t initial_stack_low(std::uintptr_t lo, std::uintptr_t hi,
                                           std::uintptr_t below_end, rlim_t rlimit,
                                           std::uintptr_t page) {
    std::uintptr_t reach = 0;
    if (rlimit != RLIM_INFINITY && rlimit < hi) {
        reach = hi - rlimit;
        reach += (page - reach % page) % page;
    }
    const std::uintptr_t clear = below_end != 0 ? below_end + GUARD_GAP_PAGES * page : 0;
    const std::uintptr_t grow = reach > clear ? reach : clear;
    return grow < lo ? grow : lo;
}

// The top of the initial stack's mapping without /proc: the kernel copies the exec file name
// (getauxval(AT_EXECFN)) to the very top, followed by its NUL and one null pointer; glibc's
// __libc_stack_end (the stack pointer at entry) lies below it. The higher of the two page-rounded
// figures; 0 when neither can be had.
std::uintptr_t initial_stack_top();

}  // namespace sv_contour

// One record of the initial stack's mapped pages per process, shared by every build of the
// module loaded in it (a default-visibility inline variable is a GNU unique symbol, which the
// dynamic linker binds to a single definition across the RTLD_LOCAL loads of extension modules;
// both builds come from these sources, so they agree on its layout), and the number of maps
// reads the stack checks of all of them have made. A forked child inherits both, rightly: its
// initial stack is a copy of the parent's, at the same addresses.
namespace seamfield_process {

struct [[gnu::visibility("default")]] MainStack {
    static inline sv_contour::MappedStack mapped;
    static inline std::atomic<std::uint64_t> maps_reads{0};
};

}  // namespace seamfield_process
