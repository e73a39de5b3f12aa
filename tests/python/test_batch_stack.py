"""The batch call's depth check against the stacks it really runs on, each case in a subprocess:
small OpenMP worker stacks (OMP_STACKSIZE), a Python thread with a small stack, a main thread
under a lowered stack rlimit, a main stack that cannot grow (the rlimit lowered under the stack
in use, a mapping in the guard gap below it), a main stack without /proc; and the maps reads
the check makes on the main stack: none while a call's need fits the pages already mapped. A stack
that cannot hold the depth gives ValueError, never a signal; a depth that fits gives the rows of
the usual stacks, bit for bit."""
import ctypes
import json
import os
import re
import resource
import signal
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
    assert r.returncode == 0, died(r)
    out = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(out) == len(cases), r.stdout
    return out


def died(r):
    """How a child ended, its signal by name."""
    how = signal.Signals(-r.returncode).name if r.returncode < 0 else f"exit {r.returncode}"
    return how, r.stderr[-3000:]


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


def test_a_need_within_the_mapped_pages_reads_nothing(probe):
    # pytest's main thread: the first query reads and records the pages mapped; a need up to the
    # room they leave below the frame is answered from them, one byte more reads again
    probe.stack_room()
    reads = probe.stack_maps_reads()
    known, room, size = probe.stack_room(1)
    assert known and 0 < room < size and probe.stack_maps_reads() == reads
    assert probe.stack_room(room) == (known, room, size) and probe.stack_maps_reads() == reads
    fresh = probe.stack_room(room + 1)
    assert probe.stack_maps_reads() == reads + 1
    # the fresh answer counts the room the stack can still grow into as well
    assert fresh[0] and fresh[1] > room
    with open("/proc/self/maps") as f:
        lo, hi = next([int(x, 16) for x in ln.split()[0].split("-")] for ln in f
                      if ln.rstrip().endswith(" [stack]"))
    assert size <= hi - lo


# The maps reads that main-thread and Python-thread calls of the builds named in argv[1] (the
# first one first) make in a child with a team of two, as JSON.
READS = r"""
import importlib, json, sys, threading
import numpy as np
names = sys.argv[1].split(",")
mods = [importlib.import_module("_seamfield_quick_" + v) for v in names]
probe = importlib.import_module("_seamfield_probe_" + names[0])
gx, gw = np.polynomial.legendre.leggauss(8)
pts = {k: np.array(v) for k, v in json.loads(sys.argv[2]).items()}

def call(m, depth):
    m.seamfield_six_batch(1.0, 1.5 + 0.1j, pts["rho"], pts["z"], pts["zp"], 1e-8, 50.0, depth,
                          0.5, gx, gw)

def reads(f):
    before = probe.stack_maps_reads()
    f()
    return probe.stack_maps_reads() - before

deep_need = probe.batch_stack_bytes(512)
with open("/proc/self/maps") as f:
    lo, hi = next([int(x, 16) for x in ln.split()[0].split("-")] for ln in f
                  if ln.rstrip().endswith(" [stack]"))
out = {"mapped_at_start": hi - lo > deep_need,
       "calls": [[reads(lambda: call(m, 20)) for _ in range(3)] for m in mods],
       "deep": [reads(lambda: call(mods[0], 512)) for _ in range(2)]}
probe.below_stack(deep_need // 1024 + 256)  # the stack's pages now reach past depth 512's need
out["deep_grown"] = [reads(lambda: call(mods[0], 512)) for _ in range(2)]
got = []
t = threading.Thread(target=lambda: got.extend(reads(lambda: call(mods[0], 512)) for _ in range(2)))
t.start()
t.join()
out["thread"] = got
print(json.dumps(out))
"""


def call_reads(*mods):
    r = subprocess.run([sys.executable, "-c", READS, ",".join(m.__name__[-4:] for m in mods),
                        json.dumps(POINTS)],
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                OMP_NUM_THREADS="2"),
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, died(r)
    return json.loads(r.stdout)


def test_main_thread_calls_read_the_maps_only_below_the_mapped_pages(mod):
    got = call_reads(mod)
    # a fresh stack's pages do not hold depth 512 (else the "deep" figures say nothing)
    assert not got["mapped_at_start"], got
    # the first call reads for the main thread and for the worker, whose stack is then known
    # for life; later calls read nothing; each call whose need reaches below the mapped pages
    # reads once, until a read has seen the grown stack; a Python thread reads on its first
    # call only, for itself and its own team's worker
    assert got == {"mapped_at_start": False, "calls": [[2, 0, 0]], "deep": [1, 1],
                   "deep_grown": [1, 0], "thread": [2, 0]}


def test_both_builds_share_what_the_maps_showed(both_mods):
    # the second build's main thread reads nothing after the first build's call; its worker's
    # stack is its own build's record, read once
    got = call_reads(*both_mods)
    assert got["calls"] == [[2, 0, 0], [1, 0, 0]], got


# After a call on the main thread, a thread with a stack of `kib` KiB forks; the child, whose one
# thread runs on the copy of that thread's stack, calls first, then the parent's thread makes the
# same call. A point just above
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

# the main thread's call first: the main stack's pages are on record when the child judges its own
mod.seamfield_six_batch(1.0, 1.0 + 0j, np.ones(1), np.full(1, 0.5), np.full(1, -0.5), 1e-10, 1.0,
                        8, 0.5, gx, gw)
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


# Calls on the main thread of a child set up by SETUP (JSON): /proc hidden ("no_proc"), the stack
# grown by grow_kib and the calls made call_kib down it, a first call that lets the check see the
# pages mapped ("warm"), a page mapped with its end below_kib under the stack's top, a page placed
# by address hint with its end just below the guard gap under the mapped pages ("hint_below_gap"),
# the stack rlimit lowered to rlimit_kib. Then depth 512 on a point that
# descends the whole depth (just above the real branch point at lam_mult 1); where that is
# refused, the deepest depth that fits the room the refusal quotes, on the same point; with
# "search", the deepest depth accepted on the usual points at rtol 1e-8 (accepted depths return
# at once). One JSON line; the child dies by SIGALRM if it hangs.
MAIN_CHILD = r"""
import ctypes, importlib, json, os, re, resource, signal, sys
import numpy as np
signal.alarm(int(sys.argv[3]))
mod = importlib.import_module("_seamfield_quick_" + sys.argv[1])
probe = importlib.import_module("_seamfield_probe_" + sys.argv[1])
setup = json.loads(sys.argv[2])
pts = {k: np.array(v) for k, v in json.loads(sys.argv[4]).items()}
libc = ctypes.CDLL(None, use_errno=True)

def fail(what):
    sys.exit(what + ": " + os.strerror(ctypes.get_errno()))

if setup.get("no_proc"):
    # A mount namespace of its own with /proc private in it, then an empty file system over
    # /proc: a mount on a private mount stays here, where an unmount would propagate through
    # the mount above, which inside a chroot cannot be made private.
    os.unshare(os.CLONE_NEWNS)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
    MS_REC, MS_PRIVATE = 0x4000, 0x40000
    if libc.mount(None, b"/proc", None, MS_REC | MS_PRIVATE, None) != 0:
        fail("making /proc private")
    if libc.mount(b"none", b"/proc", b"tmpfs", 0, b"size=4k") != 0:
        fail("covering /proc")
    if os.path.exists("/proc/self/maps"):
        sys.exit("/proc/self/maps is still there")

def stack_mapping():
    with open("/proc/self/maps") as f:
        for line in f:
            if line.rstrip().endswith(" [stack]"):
                return [int(x, 16) for x in line.split()[0].split("-")]

gx, gw = np.polynomial.legendre.leggauss(16)
gx8, gw8 = np.polynomial.legendre.leggauss(8)
one = np.ones(1)

def deep(depth):
    try:
        r = mod.seamfield_six_batch(1.0, 1.0 + 0j, one, one * 0.5, one * -0.5, 1e-10, 1.0,
                                    depth, 0.5, gx, gw)
        return {"rows": r.tobytes().hex()}
    except ValueError as e:
        return {"error": "ValueError", "message": str(e)}

def accepted(depth):
    try:
        mod.seamfield_six_batch(1.0, 1.5 + 0.1j, pts["rho"], pts["z"], pts["zp"], 1e-8, 50.0,
                                depth, 0.5, gx8, gw8)
        return True
    except ValueError:
        return False

def map_page(at, flags, what):
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t] + [ctypes.c_int] * 3 + [ctypes.c_long]
    PROT_READ, MAP_PRIVATE, MAP_ANONYMOUS = 1, 0x02, 0x20
    if libc.mmap(at, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0) != at:
        fail(what)

def body():
    if setup.get("warm") and not accepted(20):
        sys.exit("the first call was refused")
    if setup.get("below_kib"):
        lo, hi = stack_mapping()
        MAP_FIXED_NOREPLACE = 0x100000
        map_page(hi - setup["below_kib"] * 1024 - 4096, MAP_FIXED_NOREPLACE,
                 "mapping a page in the guard gap")
    if setup.get("hint_below_gap"):
        # a hint is honoured only outside the gap: the page ends where the gap above it begins
        lo, hi = stack_mapping()
        map_page(lo - (1 << 20) - 4096, 0, "placing a page just below the guard gap")
    if setup.get("rlimit_kib"):
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (setup["rlimit_kib"] * 1024, hard))
    lo, hi = (0, 0) if setup.get("no_proc") else stack_mapping()
    out = {"mapped": hi - lo, "room": probe.stack_room()}
    reads = probe.stack_maps_reads()
    out["refused"] = deep(512)
    out["refusal_reads"] = probe.stack_maps_reads() - reads
    m = re.search(r"has (\d+) KiB left$", out["refused"].get("message", ""))
    if m:
        fits = 0
        while probe.batch_stack_bytes(fits + 1) <= int(m[1]) * 1024:
            fits += 1
        out["fits"], out["ran"] = fits, deep(fits)
    if setup.get("search"):
        ok, no = -1, 513  # the check is monotonic in depth
        while no - ok > 1:
            mid = (ok + no) // 2
            ok, no = (mid, no) if accepted(mid) else (ok, mid)
        out["deepest"] = ok
    print(json.dumps(out), flush=True)

if setup.get("call_kib"):
    probe.below_stack(setup["grow_kib"])
    probe.below_stack(setup["call_kib"], body)
else:
    body()
"""


def run_main_child(mod, setup, preexec_fn=None):
    from conftest import SLOWDOWN
    alarm = int(120 * SLOWDOWN)
    r = subprocess.run([sys.executable, "-c", MAIN_CHILD, mod.__name__[-4:], json.dumps(setup),
                        str(alarm), json.dumps(POINTS)],
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                OMP_NUM_THREADS="1"),
                       capture_output=True, text=True, timeout=3 * alarm, preexec_fn=preexec_fn)
    assert r.returncode == 0, died(r)
    return json.loads(r.stdout)


def deep_rows(mod, depth):
    one = np.ones(1)
    gx, gw = np.polynomial.legendre.leggauss(16)
    return mod.seamfield_six_batch(1.0, 1.0 + 0j, one, one * 0.5, one * -0.5, 1e-10, 1.0, depth,
                                   0.5, gx, gw).tobytes().hex()


def quoted_room(res, probe):
    rest = refusal(res, 512, probe)
    m = re.fullmatch(r"the calling thread has (\d+) KiB left", rest)
    assert m, rest
    return int(m[1])


# Main stacks that cannot grow at all, each after a first call has shown the check the pages
# mapped: the rlimit lowered under a stack grown past it (the call made 600 KiB down a stack grown
# to 800 KiB, limit 128 KiB), an 8 KiB limit under a fresh stack, a page 896 KiB under the top,
# inside the 1 MiB guard gap, with a 1 MiB limit, a page placed by hint right below the gap under
# a fresh stack, with the usual limit.
CANNOT_GROW = {
    "rlimit under the stack in use": dict(grow_kib=800, call_kib=600, rlimit_kib=128, warm=True),
    "rlimit 8 KiB": dict(rlimit_kib=8, warm=True),
    "mapping in the guard gap": dict(below_kib=896, rlimit_kib=1024, warm=True),
    "mapping below the gap": dict(hint_below_gap=True, warm=True),
}


@pytest.mark.parametrize("setup", CANNOT_GROW.values(), ids=CANNOT_GROW.keys())
def test_a_main_stack_that_cannot_grow_holds_only_its_mapped_pages(mod, probe, setup):
    got = run_main_child(mod, setup)
    known, room, size = got["room"]
    assert known and size == got["mapped"] and 0 < room < size, got
    # the refusal is judged on a fresh read, although the pages seen before were known
    assert got["refusal_reads"] == 1, got
    # the call's frame lies a little below the probe's
    left = quoted_room(got["refused"], probe)
    assert room // 1024 - 16 <= left <= room // 1024, (left, room)
    # the deepest depth the quoted room holds descends all the way on the mapped pages
    assert got["fits"] > 0 and got["ran"] == {"rows": deep_rows(mod, got["fits"])}


def test_without_proc_the_main_stack_is_judged_no_looser_than_with_it(mod, probe):
    # 200 KiB rlimit from exec on, the same layout in both children (no address randomisation):
    # without /proc the check sees glibc's entry stack pointer, the exec file name and the
    # rlimit, and accepts no depth that the maps would refuse
    personality = ctypes.CDLL(None).personality
    ADDR_NO_RANDOMIZE = 0x0040000

    def layout():
        resource.setrlimit(resource.RLIMIT_STACK, (200 * 1024, resource.RLIM_INFINITY))
        personality(ADDR_NO_RANDOMIZE)

    with_proc, without = (run_main_child(mod, dict(no_proc=hide, search=True), layout)
                          for hide in (False, True))
    assert without["mapped"] == 0 and without["room"][0], without
    # and refuses no more than a page's worth of levels that the maps would accept
    assert with_proc["deepest"] - 8 <= without["deepest"] <= with_proc["deepest"], (
        without, with_proc)
    for got in (with_proc, without):
        assert quoted_room(got["refused"], probe) < 200
        assert got["ran"] == {"rows": deep_rows(mod, got["fits"])}
    with open("/proc/self/maps") as f:
        assert "[stack]" in f.read()  # the parent's /proc is still there
