#pragma once
// The OpenMP team a call may run in this process, and the fork handling behind it. libgomp
// keeps a thread's pool of workers for that thread's next team; a process forked from the thread
// inherits the pool's bookkeeping but none of its threads, and its next team would wait for them
// for ever. A before-fork handler releases the forking thread's pool, so that the child starts
// its own like any process; rows never depend on the team size.
namespace seamfield {

// Registers the fork handler, once per process however many builds of the module are loaded.
// Throws std::bad_alloc if the C library has no room for it.
void register_fork_handler();

// `wanted`, or 1 in a process whose fork could not release the forking thread's pool (a fork
// from inside a parallel region): its stale pool would hang a team of more.
int team_size_here(int wanted);

}  // namespace seamfield
