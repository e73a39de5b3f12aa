"""What the batch call's stack check costs on the main thread, against a Python thread whose
stack bounds are known for life: empty calls (the team still runs and every thread checks its
stack) and calls of one point, timed in one fresh interpreter per build and team size, first
with the process's own mappings and then with 2,000 more (one-page mappings of alternating
protection, which the kernel cannot merge). Main-thread and thread blocks alternate, and the
figures are medians of the blocks' per-call times. A team of one runs on one core, so that both
threads run on the same one: a virtual machine's cores differ in speed."""
import os
import subprocess
import sys

from common import team

CODE = r"""
import mmap, os, queue, statistics, sys, threading, time, importlib
import numpy as np
if os.environ["OMP_NUM_THREADS"] == "1":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
m = importlib.import_module(sys.argv[1])
blocks, per_block = int(sys.argv[2]), int(sys.argv[3])
gx, gw = np.polynomial.legendre.leggauss(16)
empty = np.zeros(0)
one = {"rho": np.array([2.0]), "z": np.array([0.3]), "zp": np.array([-0.4])}

def call_empty():
    m.seamfield_six_batch(1.0, 1.5 + 0.1j, empty, empty, empty, 1e-8, 60.0, 30, 0.5, gx, gw)

def call_point():
    m.seamfield_six_batch(1.0, 1.5 + 0.1j, one["rho"], one["z"], one["zp"], 1e-8, 60.0, 30, 0.5,
                          gx, gw)

def block(f, k):
    t = time.perf_counter()
    for _ in range(k):
        f()
    return (time.perf_counter() - t) / k

asks, answers = queue.Queue(), queue.Queue()

def serve():
    while (job := asks.get()) is not None:
        answers.put(block(*job))

worker = threading.Thread(target=serve)
worker.start()

def on_thread(f, k):
    asks.put((f, k))
    return answers.get()

def mappings():
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)

def measure():
    out = {"mappings": mappings()}
    for name, f, k in (("empty", call_empty, per_block), ("point", call_point, max(1, per_block // 20))):
        block(f, k); on_thread(f, k)  # warm both teams
        main, thread = [], []
        for _ in range(blocks):
            main.append(block(f, k))
            thread.append(on_thread(f, k))
        out[name] = {"main_s": statistics.median(main), "thread_s": statistics.median(thread)}
    return out

own = measure()
extra = [mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | (mmap.PROT_WRITE if i % 2 else 0))
         for i in range(2000)]
more = measure()
asks.put(None)
worker.join()
print(repr({"own": own, "more": more}))
"""


def measure(m, threads, blocks, per_block):
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "PYTHONWARNINGS": "ignore"}
    out = subprocess.run([sys.executable, "-c", CODE, m.__name__, str(blocks), str(per_block)],
                         env=env, capture_output=True, text=True, check=True).stdout
    import ast
    return ast.literal_eval(out.strip().splitlines()[-1])


def run(mods, short):
    full = team()
    teams = sorted({1, full})
    blocks, per_block = (7, 200) if short else (31, 400)
    rows, figures = [], {}
    for variant, m in mods.items():
        for threads in teams:
            got = measure(m, threads, blocks, per_block)
            figures.setdefault(variant, {})[str(threads)] = got
            for which in ("own", "more"):
                g = got[which]
                e, p = g["empty"], g["point"]
                rows.append(f"{variant:5} {threads:4d} {g['mappings']:6d} "
                            f"{e['main_s'] * 1e6:8.1f} {e['thread_s'] * 1e6:8.1f} "
                            f"{e['main_s'] / e['thread_s']:6.2f}   "
                            f"{p['main_s'] * 1e6:8.1f} {p['thread_s'] * 1e6:8.1f} "
                            f"{p['main_s'] / p['thread_s']:6.3f}")
            figures[variant][str(threads)]["empty_main_more_over_own"] = (
                got["more"]["empty"]["main_s"] / got["own"]["empty"]["main_s"])
    text = (f"per-call cost of seamfield_six_batch on the main thread and on a Python thread, "
            f"medians of {blocks} alternating blocks (µs); {os.cpu_count()} cores\n"
            "build team  maps   empty: main   thread  ratio    point: main   thread  ratio\n"
            + "\n".join(rows))
    return [(f"stack check ({', '.join(map(str, teams))} threads)", text, figures)]
