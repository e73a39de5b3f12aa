#include "module/team.h"

#include <atomic>

#include <sys/types.h>
#include <unistd.h>

namespace seamfield {

namespace {

// The process whose calls started OpenMP teams; 0 until a call asks. A fork copies it, so a
// child tells itself apart by its own id.
std::atomic<pid_t> team_owner{0};

}  // namespace

int team_size_here(int wanted) {
    const pid_t self = getpid();
    pid_t owner = team_owner.load(std::memory_order_relaxed);
    if (owner == 0 && team_owner.compare_exchange_strong(owner, self, std::memory_order_relaxed))
        return wanted;
    return owner == self ? wanted : 1;
}

}  // namespace seamfield
