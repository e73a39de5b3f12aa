"""The batch call's depth check against the stacks it really runs on, each case in a subprocess:
small OpenMP worker stacks (OMP_STACKSIZE), a Python thread with a small stack, a main thread
under a lowered stack rlimit. A stack that cannot hold the depth gives ValueError, never a
signal; a depth that fits gives the rows of the usual stacks, bit for bit."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(8)
POINTS = dict(rho=[1.0, 0.0, 7.5, 2.0], z=[0.5, 0.3, 0.0, 0.1], zp=[-0.2, 0.0, 0.0, -0.7])

# Runs calls described by CASES in the child: in the main thread, or in a thread started after
# threading.stack_size(KIB * 1024), optionally under a lowered stack rlimit; prints one JSON line
# per call, the rows' bytes in hex or the exception.
CHILD = r"""
import importlib, json, resource, sys, threading
import numpy as np
cases = json.loads(sys.argv[1])
mod = importlib.import_module(sys.argv[2])
gx, gw = np.polynomial.legendre.leggauss(8)
pts = {k: np.array(v) for k, v in json.loads(sys.argv[3]).items()}

def one(depth, rtol):
    try:
        r = mod.seamfield_six_batch(1.0, 1.5 + 0.1j, pts["rho"], pts["z"], pts["zp"], rtol, 50.0,
                                    depth, 0.5, gx, gw)
        return {"rows": r.tobytes().hex()}
    except Exception as e:
        return {"error": type(e).__name__, "message": str(e)}

for c in cases:
    if c.get("rlimit_kib"):
        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        resource.setrlimit(resource.RLIMIT_STACK, (c["rlimit_kib"] * 1024, hard))
    if c.get("thread_kib"):
        got = []
        threading.stack_size(c["thread_kib"] * 1024)
        t = threading.Thread(target=lambda: got.append(one(c["depth"], c["rtol"])))
        t.start()
        t.join()
        res = got[0]
    else:
        res = one(c["depth"], c["rtol"])
    if c.get("rlimit_kib"):
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
    print(json.dumps(res), flush=True)
"""


def run_child(variant, cases, **env):
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    # a descent that the check failed to stop would run for ever at rtol = 0: the timeout
    # turns that into a failure
    r = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases),
                        f"_seamfield_quick_{variant}", json.dumps(POINTS)],
                       env=child_env, capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    out = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(out) == len(cases), r.stdout
    return out


def usual_rows(mod, depth, rtol):
    return mod.seamfield_six_batch(1.0, 1.5 + 0.1j, *(np.array(POINTS[k]) for k in POINTS),
                                   rtol, 50.0, depth, 0.5, GX, GW).tobytes().hex()


def needs_kib(probe, depth):
    return -(-probe.batch_stack_bytes(depth) // 1024)


def deepest_within(probe, kib):
    """The largest depth whose stack figure fits in `kib` KiB."""
    d = 0
    while probe.batch_stack_bytes(d + 1) <= kib * 1024:
        d += 1
    return d


def refusal(res, depth, probe):
    assert res.get("error") == "ValueError", res
    m = re.fullmatch(r"depth (\d+) needs about (\d+) KiB of stack per thread; (.*)", res["message"])
    assert m, res["message"]
    assert int(m[1]) == depth and int(m[2]) == needs_kib(probe, depth)
    return m[3]


def test_small_worker_stacks_refuse_a_depth_they_cannot_hold(mod, probe):
    # 64 KiB workers: depth 100 at rtol 0 (a full descent) refused before any point descends;
    # the first depth past the figure is refused whatever rtol; the deepest depth that fits with
    # room to spare for the runtime's own frames runs, and gives the usual rows
    fits = deepest_within(probe, 64 - 16)
    past = deepest_within(probe, 64) + 1
    assert 0 < fits < past < 100
    cases = [dict(depth=100, rtol=0.0), dict(depth=past, rtol=1e-8), dict(depth=fits, rtol=1e-8),
             dict(depth=100, rtol=0.0)]
    out = run_child(mod.__name__[-4:], cases, OMP_STACKSIZE="64K", OMP_NUM_THREADS="3")
    for res, case in zip(out[:2] + out[3:], cases[:2] + cases[3:]):
        rest = refusal(res, case["depth"], probe)
        m = re.fullmatch(r"a worker has (\d+) KiB left of 64 KiB \(OMP_STACKSIZE\)", rest)
        # the room left, which is what the figure is compared with, not the whole stack
        assert m and 64 - 16 < int(m[1]) < needs_kib(probe, case["depth"]), rest
    assert out[2] == {"rows": usual_rows(mod, fits, 1e-8)}


def test_a_small_python_thread_refuses_what_it_cannot_hold(mod, probe):
    # the calling thread is one of the team: a 256 KiB thread cannot hold the depth bound, while
    # the usual workers could; a depth that fits the thread gives the usual rows
    bound = probe.batch_max_depth
    assert needs_kib(probe, bound) > 256
    fits = deepest_within(probe, 256 - 96)
    cases = [dict(depth=bound, rtol=0.0, thread_kib=256),
             dict(depth=fits, rtol=1e-8, thread_kib=256), dict(depth=bound, rtol=1e-8)]
    out = run_child(mod.__name__[-4:], cases, OMP_NUM_THREADS="2")
    rest = refusal(out[0], bound, probe)
    m = re.fullmatch(r"the calling thread has (\d+) KiB left", rest)
    assert m and int(m[1]) < 256, rest
    assert out[1] == {"rows": usual_rows(mod, fits, 1e-8)}
    assert out[2] == {"rows": usual_rows(mod, bound, 1e-8)}


def test_the_main_thread_follows_its_stack_rlimit(mod, probe):
    # the main stack grows on demand up to the rlimit: lowered during the run it refuses the
    # bound, and once restored it runs it again
    bound = probe.batch_max_depth
    cases = [dict(depth=bound, rtol=1e-8), dict(depth=bound, rtol=0.0, rlimit_kib=256),
             dict(depth=bound, rtol=1e-8)]
    out = run_child(mod.__name__[-4:], cases, OMP_NUM_THREADS="1")
    want = usual_rows(mod, bound, 1e-8)
    assert out[0] == out[2] == {"rows": want}
    rest = refusal(out[1], bound, probe)
    m = re.fullmatch(r"the calling thread has (\d+) KiB left", rest)
    assert m and int(m[1]) < 256, rest


def test_the_usual_stacks_hold_the_bound(mod, probe):
    known, room, size = probe.stack_room()
    assert known and 0 < room < size
    assert probe.batch_stack_bytes(probe.batch_max_depth) < room


# A thread with a stack of `kib` KiB forks; the child, whose one thread runs on the copy of that
# thread's stack, calls first, then the parent's thread makes the same call. A point just above
# the real branch point at lam_mult 1 descends the whole depth. The child dies by SIGALRM if it
# hangs.
FORKED_THREAD = r"""
import importlib, json, os, signal, sys, threading, warnings
import numpy as np
warnings.simplefilter("ignore", DeprecationWarning)
mod = importlib.import_module(sys.argv[1])
kib = int(sys.argv[2])
gx, gw = np.polynomial.legendre.leggauss(16)

def one():
    try:
        r = mod.seamfield_six_batch(1.0, 1.0 + 0j, np.ones(1), np.full(1, 0.5), np.full(1, -0.5),
                                    1e-10, 1.0, 512, 0.5, gx, gw)
        return {"rows": r.tobytes().hex()}
    except Exception as e:
        return {"error": type(e).__name__, "message": str(e)}

def forks():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(int(sys.argv[3]))
        os.write(w, json.dumps(one()).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    child = json.loads(data) if os.WIFEXITED(status) else {"signal": os.WTERMSIG(status)}
    print(json.dumps({"child": child, "parent": one()}))

threading.stack_size(kib * 1024)
t = threading.Thread(target=forks)
t.start()
t.join()
"""


@pytest.mark.parametrize("kib", [256, 1200])
def test_a_child_forked_from_a_thread_judges_that_threads_stack(mod, kib):
    # 256 KiB cannot hold depth 512 and 1200 KiB can; the child's one thread has the process id
    # as its thread id, but its stack is the thread's, not a main stack that grows to the rlimit
    from conftest import SLOWDOWN
    alarm = int(120 * SLOWDOWN)
    r = subprocess.run([sys.executable, "-c", FORKED_THREAD, mod.__name__, str(kib), str(alarm)],
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                       capture_output=True, text=True, timeout=3 * alarm)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout)
    assert got["child"] == got["parent"], got
    if kib == 256:
        assert got["parent"].get("error") == "ValueError", got["parent"]
        assert "the calling thread has" in got["parent"]["message"]
    else:
        assert "rows" in got["parent"], got["parent"]
