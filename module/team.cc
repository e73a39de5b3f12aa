#include "module/team.h"

#include "columns/budget.h"

#include <atomic>
#include <new>

#include <omp.h>
#include <pthread.h>

// One record per process, shared by every build of the module loaded in it: a default-visibility
// inline variable is a GNU unique symbol, which the dynamic linker binds to a single definition
// for all objects that carry it, also across the RTLD_LOCAL loads of extension modules. Both
// builds come from these sources, so they agree on its layout.
namespace seamfield_process {

struct [[gnu::visibility("default")]] ForkRecord {
    // A handler has been registered in this process.
    static inline std::atomic<bool> registered{false};
    // This process was forked with the forking thread's pool still in place.
    static inline std::atomic<bool> stale_pool{false};
};

}  // namespace seamfield_process

namespace seamfield {

namespace {

using Record = seamfield_process::ForkRecord;

// Set by the prepare handler in the forking thread and read by the child handler, which runs in
// the child's copy of that thread; forks from two threads at once each have their own.
thread_local bool pool_released = true;

void before_fork() { pool_released = omp_pause_resource_all(omp_pause_hard) == 0; }

// Only the forking thread lives on in the child, so only its pool matters there: a grandchild
// forked from a thread whose release succeeded starts clean again. The column calls that other
// threads had in flight are gone too, with their promises.
void in_child() {
    Record::stale_pool.store(!pool_released, std::memory_order_relaxed);
    sv899::forget_promises_in_child();
}

}  // namespace

void register_fork_handler() {
    bool expected = false;
    if (!Record::registered.compare_exchange_strong(expected, true)) return;
    if (pthread_atfork(before_fork, nullptr, in_child) != 0) {
        Record::registered.store(false);
        throw std::bad_alloc();
    }
}

int team_size_here(int wanted) {
    return Record::stale_pool.load(std::memory_order_relaxed) ? 1 : wanted;
}

}  // namespace seamfield
