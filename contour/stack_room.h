#pragma once
// How much stack the current thread has left below the caller's frame.
#include <cstddef>

namespace sv_contour {

struct StackRoom {
    bool known;         // false when the bounds cannot be had or the frame lies outside them
    std::size_t room;   // bytes from the caller's frame down to the lowest usable address
    std::size_t size;   // the thread's whole usable stack
};

// The bounds come from pthread_getattr_np once per thread (for the process's main thread again
// whenever the stack rlimit has changed: its stack grows on demand up to that limit).
StackRoom stack_room();

}  // namespace sv_contour
