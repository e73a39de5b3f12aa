"""Forked processes run full OpenMP teams: a before-fork handler, registered once per process
whichever builds are loaded, releases the forking thread's OpenMP pool, whether our calls or
another OpenMP library's loop started it. Children get the parent's rows bit for bit; a child
forked from inside a parallel region, where the pool cannot be released, runs one thread.
Each case runs in a fresh interpreter with four OpenMP threads; a child that hangs dies by
SIGALRM, and the interpreter by the timeout."""
import os
import pathlib
import signal
import subprocess
import sys

import pytest

from conftest import SLOWDOWN

ALARM = int(60 * SLOWDOWN)

PRELUDE = r"""
import ctypes, importlib, multiprocessing, os, pickle, signal, sys, threading, time, warnings
import numpy as np
warnings.filterwarnings("ignore", "This process", DeprecationWarning)
m = importlib.import_module({name!r})
OTHER = {other!r}
STANDIN = ctypes.CDLL({standin!r})
STANDIN.standin_sum.restype = ctypes.c_double
ALARM = {alarm}
GX, GW = np.polynomial.legendre.leggauss(12)
RHO = np.concatenate([[0.0], np.linspace(0.1, 8.0, 47)])
Z = np.linspace(0.0, 1.5, 48)
ZP = -np.linspace(0.4, 0.0, 48)
# one column bigger than a four-thread unit (48 / 4), so its members are shared by the team
COL_RHO = np.array([0.0, 0.7, 2.5, 5.0, 9.0])
OFFSETS = np.array([0, 30, 36, 36, 42, 48])


def batch(mod=m, reps=1):
    return mod.seamfield_six_batch(1.0, 1.5 + 0.1j, np.tile(RHO, reps), np.tile(Z, reps),
                                   np.tile(ZP, reps), 1e-8, 60.0, 30, 0.5, GX, GW)


def columns(n_threads=0, mod=m, reps=1):
    offsets = np.concatenate([[0], (OFFSETS[1:] + 48 * np.arange(reps)[:, None]).ravel()])
    return mod.seamfield_six_columns(1.0, 1.5 + 0.1j, np.tile(COL_RHO, reps), offsets,
                                     np.tile(Z, reps), np.tile(ZP, reps), 60.0, 6, 0.5,
                                     n_threads, GX, GW)


def big_column(mod=m, reps=40):
    # one column only: bigger than a unit, so only the member loop runs a team
    n = 48 * reps
    return mod.seamfield_six_columns(1.0, 1.5 + 0.1j, np.array([2.5]), np.array([0, n]),
                                     np.tile(Z, reps), np.tile(ZP, reps), 60.0, 6, 0.5, 0,
                                     GX, GW)


def threads():
    return len(os.listdir("/proc/self/task"))


def most_threads_during(call):
    # the call's result and the most threads the process had while it ran, counted by a
    # second thread (the calls release the interpreter lock), that thread included
    seen, done = [], threading.Event()
    def count():
        while not done.is_set():
            seen.append(threads())
            time.sleep(0.0005)
    t = threading.Thread(target=count)
    t.start()
    try:
        out = call()
    finally:
        done.set()
        t.join()
    return out, max(seen + [threads()])


def same(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def in_child(work):
    # work() in a forked child that dies by SIGALRM if it hangs; its result
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(ALARM)
        code = 0
        try:
            data = pickle.dumps(work())
        except BaseException as e:
            data, code = pickle.dumps(e), 1
        with os.fdopen(w, "wb") as f:
            f.write(data)
        os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        sys.exit(f"the child died of signal {{os.WTERMSIG(status)}} (SIGALRM: it hung)")
    result = pickle.loads(data)
    if os.WEXITSTATUS(status):
        raise result
    return result
"""


def standin_path(mod):
    # built beside the modules by the test build, never installed
    path = pathlib.Path(mod.__file__).parent.parent / "standin" / "libseamfield_omp_standin.so"
    assert path.is_file(), f"{path} is missing: the stand-in library is built with the tests"
    return str(path)


def run(mod, body, other=None, **env):
    code = PRELUDE.format(name=mod.__name__, other=other and other.__name__,
                          standin=standin_path(mod), alarm=ALARM) + body
    env = {**os.environ, "OMP_NUM_THREADS": "4", "OMP_DYNAMIC": "false",
           "OPENBLAS_NUM_THREADS": "1", **env}
    p = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=4 * ALARM)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        err += "\nthe interpreter hung"
    assert p.returncode == 0, err
    return out


# Before the fork the parent's main thread has an OpenMP pool of three workers: from its own
# call, from the other build's call, or from another library's loop with no call of ours.
PARENT_POOL = {
    "our call": "batch(); columns()",
    "the other build's call": "batch(importlib.import_module(OTHER)); columns(0, importlib.import_module(OTHER))",
    "another library's loop": "STANDIN.standin_sum(1 << 20)",
}

FULL_TEAM_CHILD = r"""
{parent}
kids = [in_child(lambda: (batch(), columns(), threads())),
        in_child(lambda: most_threads_during(lambda: batch(reps=20))),
        in_child(lambda: most_threads_during(big_column))]
ref_b, ref_c = batch(), columns()
assert same(kids[0][0], ref_b) and same(kids[0][1], ref_c)
# the child's own thread and three workers; then also the counting thread
assert kids[0][2] == 4, kids[0][2]
assert same(kids[1][0], batch(reps=20)) and kids[1][1] == 5, kids[1][1]
assert same(kids[2][0], big_column()) and kids[2][1] == 5, kids[2][1]
"""


@pytest.mark.parametrize("parent", PARENT_POOL)
def test_child_runs_full_teams_whatever_left_the_pool(both_mods, variant, parent):
    mod, other = both_mods if variant == "sse2" else both_mods[::-1]
    run(mod, FULL_TEAM_CHILD.format(parent=PARENT_POOL[parent]), other)


FORK_POOL = r"""
def work(_):
    return batch(), columns(), threads()

ref_b, ref_c = batch(), columns()
with multiprocessing.get_context("fork").Pool(2) as pool:
    got = pool.map_async(work, range(4)).get(ALARM)
assert all(same(b, ref_b) and same(c, ref_c) for b, c, _ in got)
# each worker process runs its calls on a team of four
assert all(n >= 4 for _, _, n in got), [n for _, _, n in got]
"""


def test_fork_pool_after_the_parent_called(mod):
    run(mod, FORK_POOL)


# libgomp keeps a team's threads for the thread's next team; a fork releases the forking
# thread's pool, whose next team starts its threads again.
PARENT_TEAMS = r"""
assert in_child(lambda: (columns(3), threads(), batch(), threads()))[1::2] == (3, 4)
base = threads()
columns(2)
assert threads() == base + 1
in_child(lambda: (batch(), columns()))
assert threads() == base, (threads(), base)
columns(3)
assert threads() == base + 2, (threads(), base)
batch()
assert threads() == base + 3, (threads(), base)
"""


def test_parent_teams_start_again_after_a_fork(mod):
    run(mod, PARENT_TEAMS)


# A second thread loops over long calls of both functions, marking which one it is in, while the
# main thread forks once inside each; the mark changes only under the interpreter lock, so a fork
# taken after reading it set comes while that call runs (or as it returns). That thread's pool
# is not the forking thread's; the child has its own full teams.
DURING_A_CALL = r"""
ref_b, ref_c = batch(), columns()
long_calls = {"batch": lambda: batch(reps=40), "columns": lambda: columns(0, reps=40)}
inside = {"name": None}
stop = threading.Event()

def busy():
    while not stop.is_set():
        for name, call in long_calls.items():
            inside["name"] = name
            call()
            inside["name"] = None

t = threading.Thread(target=busy, daemon=True)
t.start()
forked = {}
deadline = time.monotonic() + ALARM
try:
    while len(forked) < 2 and time.monotonic() < deadline:
        name = inside["name"]
        if name is None or name in forked:
            time.sleep(0.002)
            continue
        forked[name] = in_child(lambda: (batch(), columns(), threads()))
finally:
    stop.set()
t.join()
assert sorted(forked) == ["batch", "columns"], forked.keys()
assert all(same(b, ref_b) and same(c, ref_c) and n == 4 for b, c, n in forked.values()), \
    [n for _, _, n in forked.values()]
"""


def test_fork_while_another_thread_is_inside_a_call(mod):
    run(mod, DURING_A_CALL)


# The other library forks on the first thread of its parallel region, where no pool can be
# released. The child, still inside that region, loads the other build and calls both functions
# of both builds: each runs on that one thread (the counting thread aside), also the build first
# loaded in the child, since the record of the fork is the process's. Nesting is on, so a team
# of more would start threads. The parent checks the child's rows against its own.
IN_A_REGION = r"""
import tempfile, traceback
out = tempfile.mkdtemp()
assert OTHER not in sys.modules

def child():
    signal.alarm(ALARM)
    try:
        counts = {}
        for n in (OTHER, m.__name__):
            mod = importlib.import_module(n)
            b, nb = most_threads_during(lambda: batch(mod, reps=4))
            c, nc = most_threads_during(lambda: columns(0, mod, reps=4))
            np.save(os.path.join(out, n + "_b.npy"), b)
            np.save(os.path.join(out, n + "_c.npy"), c)
            counts[n] = (nb, nc)
        with open(os.path.join(out, "counts"), "w") as f:
            f.write(repr(counts))
        return 0
    except BaseException:
        traceback.print_exc()
        return 5

callback = ctypes.CFUNCTYPE(ctypes.c_int)(child)
status = STANDIN.standin_fork_in_region(callback)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, os.WIFSIGNALED(status))
counts = eval(open(os.path.join(out, "counts")).read())
assert all(v == (2, 2) for v in counts.values()), counts
for n in (OTHER, m.__name__):
    mod = importlib.import_module(n)
    assert same(np.load(os.path.join(out, n + "_b.npy")), batch(mod, reps=4))
    assert same(np.load(os.path.join(out, n + "_c.npy")), columns(0, mod, reps=4))
"""


def test_a_fork_inside_a_parallel_region_leaves_the_child_one_thread(both_mods, variant):
    mod, other = both_mods if variant == "sse2" else both_mods[::-1]
    run(mod, IN_A_REGION, other, OMP_NUM_THREADS="4,4", OMP_MAX_ACTIVE_LEVELS="2")
