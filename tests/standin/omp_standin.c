/* Another library built with GCC's OpenMP, for the fork tests only (never installed). */
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* A parallel loop on the calling thread's team: it leaves that thread an OpenMP pool. */
double standin_sum(long n) {
    double s = 0.0;
#pragma omp parallel for reduction(+ : s)
    for (long i = 0; i < n; ++i) s += 1.0 / (double)(i + 1);
    return s;
}

/* Forks from inside a parallel region of two threads, on the region's first thread. The child
   runs in_child() there, still inside the region, and exits with its result; the parent waits
   for it and returns its wait status, or -1 if the fork failed. */
int standin_fork_in_region(int (*in_child)(void)) {
    int status = -1;
#pragma omp parallel num_threads(2)
    {
#pragma omp masked
        {
            pid_t pid = fork();
            if (pid == 0) _exit(in_child());
            if (pid > 0 && waitpid(pid, &status, 0) != pid) status = -1;
        }
    }
    return status;
}
