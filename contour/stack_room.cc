#include "contour/stack_room.h"

#include "contour/text_lines.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

// glibc's stack pointer at process entry, on the initial stack.
extern "C" void* __libc_stack_end;

namespace sv_contour {

namespace {

// Without /proc an unlimited rlimit leaves nothing in sight that bounds the initial stack: it is
// taken to reach the usual 8 MiB, since the kernel keeps at least the rlimit the process started
// with free below the stack (far more when that was unlimited).
constexpr rlim_t UNSEEN_LIMIT = rlim_t{8} << 20;

constexpr StackRoom UNKNOWN{false, 0, 0};

enum class Kind : unsigned char { unqueried, thread, initial };

// What a thread knows about its stack: a thread's fixed bounds, or that it runs on the initial
// stack, which is judged again on every call (from the pages on record where they suffice).
struct Cache {
    Kind kind = Kind::unqueried;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

thread_local Cache cache;

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); }

rlim_t stack_rlimit() {
    rlimit rl;
    return getrlimit(RLIMIT_STACK, &rl) == 0 ? rl.rlim_cur : RLIM_INFINITY;
}

std::uintptr_t round_up(std::uintptr_t a, std::uintptr_t page) {
    return (a + page - 1) & ~(page - 1);
}

// The line of /proc/self/maps whose mapping holds an address, and the end of the line before.
struct Mapping {
    bool read = false;   // the maps could be read
    bool found = false;  // a mapping holds the address
    bool initial = false;  // it is the one labelled [stack]
    std::uintptr_t lo = 0, hi = 0, below_end = 0;
};

// The bounds at the start of a maps line ("lo-hi ..."), parsed by hand: sscanf on every line
// would cost more than reading the file.
bool line_bounds(std::string_view line, std::uintptr_t& lo, std::uintptr_t& hi) {
    const char* end = line.data() + line.size();
    const auto a = std::from_chars(line.data(), end, lo, 16);
    if (a.ec != std::errc{} || a.ptr == end || *a.ptr != '-') return false;
    return std::from_chars(a.ptr + 1, end, hi, 16).ec == std::errc{};
}

Mapping find_mapping(std::uintptr_t addr) {
    seamfield_process::MainStack::maps_reads.fetch_add(1, std::memory_order_relaxed);
    Mapping m;
    TextLines maps("/proc/self/maps");
    std::string_view line;
    bool done = false;
    // Read to the end: closing a stream part-read makes the C library seek back, for which the
    // kernel writes the file out again up to there.
    while (maps.next(line)) {
        m.read = true;
        std::uintptr_t lo, hi;
        if (done || !line_bounds(line, lo, hi)) continue;
        if (addr < lo) {  // the lines run in address order
            done = true;
            continue;
        }
        if (addr >= hi) {
            m.below_end = hi;
            continue;
        }
        int name_at = 0;
        std::sscanf(line.data(), "%*s %*s %*s %*s %*s %n", &name_at);
        m.found = true;
        m.initial = name_at > 0 && line.substr(std::size_t(name_at)).starts_with("[stack]");
        m.lo = lo;
        m.hi = hi;
        done = true;
    }
    return m;
}

StackRoom within(std::uintptr_t here, std::uintptr_t low, std::uintptr_t high) {
    if (here <= low || here > high) return UNKNOWN;
    return StackRoom{true, here - low, high - low};
}

StackRoom initial_from_maps(std::uintptr_t here, const Mapping& m) {
    const std::uintptr_t low = initial_stack_low(m.lo, m.hi, m.below_end, stack_rlimit(),
                                                 page_size());
    return StackRoom{true, here - low, m.hi - low};
}

// Without /proc neither the mapped extent nor the mapping below can be seen: the stack reaches
// down to the rlimit from its top, and a frame already lower (the rlimit was lowered under the
// stack in use) has no room that can be vouched for.
StackRoom initial_without_maps(std::uintptr_t here) {
    const std::uintptr_t top = initial_stack_top();
    if (here >= top) return UNKNOWN;
    rlim_t rlimit = stack_rlimit();
    if (rlimit == RLIM_INFINITY) rlimit = UNSEEN_LIMIT;
    const std::uintptr_t low = initial_stack_low(top, top, 0, rlimit, page_size());
    return StackRoom{true, here > low ? here - low : 0, top - low};
}

// pthread_getattr_np's bounds: 0 or its error.
int thread_bounds(std::uintptr_t& low, std::uintptr_t& high) {
    pthread_attr_t attr;
    const int rc = pthread_getattr_np(pthread_self(), &attr);
    if (rc != 0) return rc;
    void* addr = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (got != 0) return got;
    if (size == 0) return EINVAL;
    low = reinterpret_cast<std::uintptr_t>(addr);
    high = low + size;
    return 0;
}

}  // namespace

void note_mapped(MappedStack& s, std::uintptr_t lo, std::uintptr_t hi) {
    if (lo == 0 || lo >= hi) return;
    std::uintptr_t top = 0;
    // the top never moves; a different one (none can be seen) records nothing
    if (!s.top.compare_exchange_strong(top, hi, std::memory_order_acq_rel) && top != hi) return;
    std::uintptr_t low = s.low.load(std::memory_order_relaxed);
    while ((low == 0 || lo < low) &&
           !s.low.compare_exchange_weak(low, lo, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

StackRoom mapped_room(const MappedStack& s, std::uintptr_t here, std::size_t need) {
    // `low` is published after `top`: a low seen here comes with its top
    const std::uintptr_t low = s.low.load(std::memory_order_acquire);
    const std::uintptr_t top = s.top.load(std::memory_order_relaxed);
    if (low == 0 || here <= low || here >= top || here - low < need) return UNKNOWN;
    return StackRoom{true, here - low, top - low};
}

std::uintptr_t initial_stack_top() {
    const std::uintptr_t page = page_size();
    std::uintptr_t top = 0;
    if (const auto name = reinterpret_cast<const char*>(getauxval(AT_EXECFN)))
        top = round_up(reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 +
                           sizeof(void*),
                       page);
    const auto entry = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    if (entry != 0 && (entry & ~(page - 1)) + page > top) top = (entry & ~(page - 1)) + page;
    return top;
}

StackRoom stack_room(std::size_t need) {
    Cache& c = cache;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A thread keeps its stack for life.
    if (c.kind == Kind::thread) return within(here, c.low, c.high);
    // On the initial stack, pages once mapped stay usable.
    MappedStack& seen = seamfield_process::MainStack::mapped;
    if (const StackRoom r = mapped_room(seen, here, need); r.known) return r;

    // Below the pages seen mapped, off them, or a thread's first call: one maps read.
    const Mapping m = find_mapping(here);
    if (m.found && m.initial) {
        c.kind = Kind::initial;
        note_mapped(seen, m.lo, m.hi);
        return initial_from_maps(here, m);
    }
    if (c.kind != Kind::initial) {
        std::uintptr_t low = 0, high = 0;
        const int rc = thread_bounds(low, high);
        const auto entry = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
        if (rc == 0 && !(low <= entry && entry < high)) {
            c = Cache{Kind::thread, low, high};
            return within(here, low, high);
        }
        // glibc's figure holds the entry stack pointer: the initial thread
        if (rc == 0) c.kind = Kind::initial;
    }
    // The initial thread with its frame off [stack] (a coroutine's stack), or no maps to read.
    // glibc reads the maps for the initial thread only, so without them it fails there: judge
    // the frame against the initial stack's top and the rlimit. A thread whose bounds could not
    // be had lies far below that reach and gets no room: refused, never waved through. With the
    // maps, such a frame is not judged. A failure is not cached: the next call asks again.
    return m.read ? UNKNOWN : initial_without_maps(here);
}

}  // namespace sv_contour
