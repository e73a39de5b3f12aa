"""A process forked after a call (os.fork, a 'fork' pool, a fork while another thread is inside a
call) calls both functions on a team of one and gets the parent's rows bit for bit; the parent
keeps its full teams. Each case runs in a fresh interpreter with four OpenMP threads; a child
that hangs dies by SIGALRM, and the interpreter by the timeout."""
import os
import signal
import subprocess
import sys

import pytest

from conftest import SLOWDOWN

ALARM = int(60 * SLOWDOWN)

PRELUDE = r"""
import importlib, multiprocessing, os, pickle, signal, sys, threading, time, warnings
import numpy as np
warnings.filterwarnings("ignore", "This process", DeprecationWarning)
m = importlib.import_module({name!r})
ALARM = {alarm}
N_THREADS = {n_threads}
GX, GW = np.polynomial.legendre.leggauss(12)
RHO = np.concatenate([[0.0], np.linspace(0.1, 8.0, 47)])
Z = np.linspace(0.0, 1.5, 48)
ZP = -np.linspace(0.4, 0.0, 48)
# one column bigger than a four-thread unit (48 / 4), so its members are shared by the team
COL_RHO = np.array([0.0, 0.7, 2.5, 5.0, 9.0])
OFFSETS = np.array([0, 30, 36, 36, 42, 48])


def batch(rho=RHO, z=Z, zp=ZP):
    return m.seamfield_six_batch(1.0, 1.5 + 0.1j, rho, z, zp, 1e-8, 60.0, 30, 0.5, GX, GW)


def columns(n_threads=N_THREADS, rho=COL_RHO, offsets=OFFSETS, z=Z, zp=ZP):
    return m.seamfield_six_columns(1.0, 1.5 + 0.1j, rho, offsets, z, zp, 60.0, 6, 0.5,
                                   n_threads, GX, GW)


def threads():
    return len(os.listdir("/proc/self/task"))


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


def run(mod, body, n_threads=0):
    code = PRELUDE.format(name=mod.__name__, alarm=ALARM, n_threads=n_threads) + body
    env = {**os.environ, "OMP_NUM_THREADS": "4", "OMP_DYNAMIC": "false",
           "OPENBLAS_NUM_THREADS": "1"}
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


AFTER_A_CALL = r"""
ref_b, ref_c = batch(), columns()
got_b, got_c, got_threads = in_child(lambda: (batch(), columns(), threads()))
assert same(got_b, ref_b) and same(got_c, ref_c)
assert got_threads == 1, got_threads
"""


@pytest.mark.parametrize("n_threads", [0, 2])
def test_child_forked_after_a_call_gets_the_parents_rows(mod, n_threads):
    run(mod, AFTER_A_CALL, n_threads)


FORK_POOL = r"""
def work(_):
    return batch(), columns()

ref_b, ref_c = batch(), columns()
with multiprocessing.get_context("fork").Pool(2) as pool:
    got = pool.map_async(work, range(4)).get(ALARM)
assert all(same(b, ref_b) and same(c, ref_c) for b, c in got)
"""


def test_fork_pool_after_the_parent_called(mod):
    run(mod, FORK_POOL)


# The OpenMP pool keeps a team's threads for the next one, so the process's thread count grows by
# one for each thread a team has beyond the largest before it.
FULL_TEAMS = r"""
# forked before any call: the child's teams are its own and full
assert in_child(lambda: (columns(3), threads(), batch(), threads()))[1::2] == (3, 4)
base = threads()
columns(2)
assert threads() == base + 1
in_child(lambda: (batch(), columns()))
columns(3)
assert threads() == base + 2, (threads(), base)
batch()
assert threads() == base + 3, (threads(), base)
"""


def test_parent_keeps_full_teams_after_a_fork(mod):
    run(mod, FULL_TEAMS)


# A second thread loops over long calls of both functions, marking which one it is in, while the
# main thread forks once inside each; the mark changes only under the interpreter lock, so a fork
# taken after reading it set comes while that call runs (or as it returns).
DURING_A_CALL = r"""
ref_b, ref_c = batch(), columns()
reps = 40
long_offsets = np.concatenate([[0], (OFFSETS[1:] + 48 * np.arange(reps)[:, None]).ravel()])
long_calls = {
    "batch": lambda: batch(np.tile(RHO, reps), np.tile(Z, reps), np.tile(ZP, reps)),
    "columns": lambda: columns(0, np.tile(COL_RHO, reps), long_offsets, np.tile(Z, reps),
                               np.tile(ZP, reps)),
}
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
        forked[name] = in_child(lambda: (batch(), columns()))
finally:
    stop.set()
t.join()
assert sorted(forked) == ["batch", "columns"], forked.keys()
assert all(same(b, ref_b) and same(c, ref_c) for b, c in forked.values())
"""


def test_fork_while_another_thread_is_inside_a_call(mod):
    run(mod, DURING_A_CALL)
