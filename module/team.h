#pragma once
// The OpenMP team a call may run in this process. A process forked after our loops started a
// team inherits the runtime's pool bookkeeping but none of the pool's threads, so a team of more
// than one there waits for threads that do not exist; rows do not depend on the team size.
namespace seamfield {

// `wanted` in the process that ran our first team (or before any ran); 1 in a process forked
// from it afterwards.
int team_size_here(int wanted);

}  // namespace seamfield
