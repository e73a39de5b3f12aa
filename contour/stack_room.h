#pragma once
// How much stack the current thread has left below the caller's frame.
#include <cstddef>

namespace sv_contour {

struct StackRoom {
    bool known;         // false when the bounds cannot be had or the frame lies outside them
    std::size_t room;   // bytes from the caller's frame down to the lowest usable address
    std::size_t size;   // the thread's whole usable stack
};

// The bounds come from pthread_getattr_np once per thread. The process's initial stack (the
// mapping the kernel labels [stack], told apart by the frame's address, not by the thread id)
// grows on demand up to the stack rlimit: its bounds are read again whenever the rlimit changes,
// and the kernel's guard gap is taken off where the mapping below bounds it.
StackRoom stack_room();

}  // namespace sv_contour
