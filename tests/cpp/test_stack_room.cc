// The initial stack's bounds behind the depth check: the lowest usable address from the mapping,
// the mapping below and the rlimit, the top that stands in for the maps without /proc, and the
// record of the pages seen mapped that answers a need without a read.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contour/stack_room.h"

extern "C" void* __libc_stack_end;

namespace {

using sv_contour::initial_stack_low;

constexpr std::uintptr_t PAGE = 4096, KIB = 1024, MIB = KIB * KIB;
constexpr std::uintptr_t HI = 0x7ffff0000000;  // the mapping's top, page-aligned as the kernel's

struct LowCase {
    const char* what;
    std::uintptr_t lo, below_end;
    rlim_t rlimit;
    std::uintptr_t low;
};

// A fresh stack maps about 132 KiB; the guard gap is 1 MiB.
const LowCase LOW_CASES[] = {
    {"room to grow to the rlimit", HI - 132 * KIB, HI - 1024 * MIB, 8 * MIB, HI - 8 * MIB},
    {"rlimit lowered under the mapped stack", HI - 812 * KIB, HI - 1024 * MIB, 128 * KIB,
     HI - 812 * KIB},
    {"rlimit below a page", HI - 132 * KIB, HI - 1024 * MIB, 100, HI - 132 * KIB},
    {"rlimit not page-aligned rounds up", HI - 132 * KIB, HI - 1024 * MIB, 200 * KIB + 100,
     HI - 200 * KIB},
    {"mapping below within the gap: no growth", HI - 132 * KIB, HI - 896 * KIB, MIB,
     HI - 132 * KIB},
    {"mapping right below", HI - 132 * KIB, HI - 132 * KIB, 8 * MIB, HI - 132 * KIB},
    {"mapping below the gap inside the rlimit", HI - 132 * KIB, HI - 3 * MIB, 8 * MIB,
     HI - 2 * MIB},
    {"gap ending where the rlimit does", HI - 132 * KIB, HI - 9 * MIB, 8 * MIB, HI - 8 * MIB},
    {"unlimited, mapping below", HI - 132 * KIB, HI - 64 * MIB, RLIM_INFINITY, HI - 63 * MIB},
    {"unlimited, nothing below", HI - 132 * KIB, 0, RLIM_INFINITY, 0},
    {"rlimit beyond the top, nothing below", HI - 132 * KIB, 0, HI + 1, 0},
    {"rlimit beyond the top, mapping below", HI - 132 * KIB, HI - 64 * MIB, HI + 1,
     HI - 63 * MIB},
};

TEST(StackRoom, InitialStackLowFromMappingBelowAndRlimit) {
    for (const LowCase& c : LOW_CASES)
        EXPECT_EQ(initial_stack_low(c.lo, HI, c.below_end, c.rlimit, PAGE), c.low) << c.what;
}

TEST(StackRoom, InitialStackTopIsTheTopOfTheMappingThatHoldsTheEntryStack) {
    // The maps line that holds glibc's entry stack pointer ends where the estimate says.
    const auto entry = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    std::ifstream maps("/proc/self/maps");
    ASSERT_TRUE(maps) << "this test needs /proc";
    std::string line;
    std::uintptr_t hi = 0;
    while (std::getline(maps, line)) {
        unsigned long lo_l, hi_l;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo_l, &hi_l) == 2 && lo_l <= entry &&
            entry < hi_l)
            hi = hi_l;
    }
    ASSERT_NE(hi, 0u);
    EXPECT_EQ(sv_contour::initial_stack_top(), hi);
}

TEST(StackRoom, MappedPagesAnswerANeedUpToTheirLowestAddress) {
    using sv_contour::mapped_room;
    sv_contour::MappedStack s;
    const std::uintptr_t lo = HI - 132 * KIB, here = HI - 20 * KIB, fits = here - lo;
    EXPECT_FALSE(mapped_room(s, here, 1).known) << "nothing seen yet";
    sv_contour::note_mapped(s, lo, HI);
    EXPECT_EQ(mapped_room(s, here, fits).room, fits);
    EXPECT_EQ(mapped_room(s, here, 1).room, fits);
    EXPECT_FALSE(mapped_room(s, here, fits + 1).known) << "one byte below the mapped pages";
    EXPECT_FALSE(mapped_room(s, lo, 0).known) << "a frame at the lowest address";
    EXPECT_FALSE(mapped_room(s, HI, 0).known) << "a frame at the top is off the mapping";
    EXPECT_FALSE(mapped_room(s, lo - PAGE, 0).known) << "a frame below the mapping";
    sv_contour::note_mapped(s, lo + PAGE, HI);  // an older read: the record keeps the lower
    EXPECT_EQ(mapped_room(s, here, fits).room, fits);
    sv_contour::note_mapped(s, lo - PAGE, HI + PAGE);  // another top: not this stack
    EXPECT_FALSE(mapped_room(s, here, fits + 1).known);
    sv_contour::note_mapped(s, lo - PAGE, HI);  // grown
    EXPECT_EQ(mapped_room(s, here, fits + PAGE).room, fits + PAGE);
}

TEST(StackRoom, ReadsNotedAtOnceKeepTheLowest) {
    // Threads note reads of a growing stack in any order; the record ends at the lowest, and a
    // reader meanwhile never sees a low without its top or above a low it saw before.
    constexpr int THREADS = 8, READS = 20000;
    sv_contour::MappedStack s;
    std::vector<std::thread> team;
    std::atomic<bool> done{false}, ordered{true};
    std::thread reader([&] {
        std::uintptr_t last = 0;
        while (!done.load()) {
            const std::uintptr_t low = s.low.load(std::memory_order_acquire);
            if (low == 0) continue;
            if (s.top.load(std::memory_order_relaxed) != HI || (last != 0 && low > last))
                ordered = false;
            last = low;
        }
    });
    for (int t = 0; t < THREADS; ++t)
        team.emplace_back([&s, t] {
            for (int i = 0; i < READS; ++i)
                sv_contour::note_mapped(s, HI - (std::uintptr_t(i) * THREADS + t + 1) * PAGE, HI);
        });
    for (auto& th : team) th.join();
    done = true;
    reader.join();
    EXPECT_TRUE(ordered.load());
    EXPECT_EQ(s.top.load(), HI);
    EXPECT_EQ(s.low.load(), HI - std::uintptr_t(READS) * THREADS * PAGE);
}

}  // namespace
