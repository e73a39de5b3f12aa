"""What a fork costs the parent's OpenMP team. The before-fork handler releases the forking
thread's pool, so the parent's first call after a fork starts its threads again: timed in a fresh
interpreter per build, an empty batch call (it still runs its team, for the stack check) in steady
state and right after a fork whose child exits at once, a call of one point per thread for
scale, and the fork itself with a pool to release and without one; and the team that a child
forked after a call runs, counted from /proc."""
import os
import subprocess
import sys

from common import team

CODE = r"""
import importlib, os, statistics, sys, time
import numpy as np
m = importlib.import_module(sys.argv[1])
reps, n = int(sys.argv[2]), int(sys.argv[3])
gx, gw = np.polynomial.legendre.leggauss(8)
rho, z, zp = np.linspace(0.5, 2.0, n), np.full(n, 0.3), np.full(n, -0.2)

def call(k=0):
    m.seamfield_six_batch(1.0, 1.5 + 0.1j, rho[:k], z[:k], zp[:k], 1e-6, 20.0, 20, 0.5, gx, gw)

def fork_and_wait():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)

def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t

call()
points = statistics.median(timed(lambda: call(n)) for _ in range(max(3, reps // 10)))
steady, after, with_pool, without_pool = [], [], [], []
for _ in range(reps):
    steady.append(timed(call))
    with_pool.append(timed(fork_and_wait))
    without_pool.append(timed(fork_and_wait))  # the first fork released the pool
    after.append(timed(call))
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    call()
    os.write(w, str(len(os.listdir("/proc/self/task"))).encode())
    os._exit(0)
os.close(w)
child_threads = int(os.read(r, 64))
os.waitpid(pid, 0)
med = statistics.median
print(med(steady), med(after), points, med(with_pool), med(without_pool), child_threads)
"""


def measure(m, threads, reps):
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "PYTHONWARNINGS": "ignore"}
    out = subprocess.run([sys.executable, "-c", CODE, m.__name__, str(reps), str(threads)],
                         env=env, capture_output=True, text=True, check=True).stdout
    *times, child = out.split()
    keys = ("empty_call_s", "empty_call_after_fork_s", "call_of_a_point_per_thread_s",
            "fork_with_pool_s", "fork_without_pool_s")
    return {**dict(zip(keys, map(float, times))), "child_threads": int(child), "team": threads}


def run(mods, short):
    threads = team()
    reps = 20 if short else 200
    rows, figures = [], {}
    for variant, m in mods.items():
        full, alone = measure(m, threads, reps), measure(m, 1, reps)
        # a team of one has no pool to restart: what its first call after a fork pays more is
        # the fork's own cost to the parent (its written pages fault once more)
        after_fork = full["empty_call_after_fork_s"] - full["empty_call_s"]
        fork_only = alone["empty_call_after_fork_s"] - alone["empty_call_s"]
        restart = after_fork - fork_only
        figures[variant] = {"team": full, "team_of_one": alone, "restart_s": restart,
                            "repeats": reps}
        rows.append(f"{variant:5} {full['empty_call_s'] * 1e6:8.1f} {after_fork * 1e6:10.1f} "
                    f"{fork_only * 1e6:10.1f} {restart * 1e6:8.1f} "
                    f"{restart / full['call_of_a_point_per_thread_s']:8.3f} "
                    f"{full['fork_with_pool_s'] * 1e6:9.0f} {full['fork_without_pool_s'] * 1e6:9.0f}"
                    f" {full['child_threads']:6d}")
    text = (f"empty batch calls on a team of {threads}, medians of {reps} (µs): the first call "
            f"after a fork pays more, less what a team of one pays more (the fork's own cost), is "
            f"the restart, also against a call of {threads} points\n"
            "build   steady  after fork  team of 1  restart  /a call  fork+pool  fork bare  child\n"
            + "\n".join(rows) +
            f"\n(child: the threads of a child forked after a call, its own and its workers; a "
            f"full team is {threads})")
    return [(f"fork ({threads} threads)", text, figures)]
