"""Offsets rewritten by another thread while seamfield_six_columns runs without the interpreter
lock: the call ends with rows or a ValueError, never with a signal, since every index it uses
comes from its own checked copy."""
import os
import subprocess
import sys

import pytest

import cases

RACE = """
import sys, threading
sys.path.insert(0, {here!r})
import importlib
import numpy as np
import cases
mod = importlib.import_module({name!r})
sys.setswitchinterval(1e-5)
sizes = [1, 2, 40, 3, 1, 60, 2, 1] * 4
kw = cases.columns_args(sizes, seed=3, p=2, ng=6, n_threads={n_threads})
offsets = kw["offsets"]
assert offsets.dtype == np.int64 and offsets.flags.c_contiguous  # the caller's own array
good = offsets.copy()
stop = threading.Event()

def rewrite():
    k = 0
    while not stop.is_set():
        i = 1 + k % (len(offsets) - 2)
        for bad in (2 ** 40, -7, 2 ** 62, int(good[i]) + 1):
            offsets[i] = bad
        offsets[i] = good[i]
        k += 1

writer = threading.Thread(target=rewrite)
writer.start()
rows = refused = 0
try:
    for _ in range({calls}):
        try:
            out = mod.seamfield_six_columns(**kw)
            assert out.shape == (good[-1], 6)
            rows += 1
        except ValueError:
            refused += 1
finally:
    stop.set()
    writer.join()
print(rows, refused)
"""


@pytest.mark.parametrize("n_threads", [0, 1])
def test_a_thread_rewriting_offsets_never_crashes_a_call(mod, n_threads):
    script = RACE.format(here=os.path.dirname(cases.__file__), name=mod.__name__,
                         n_threads=n_threads, calls=200)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    rows, refused = map(int, out.stdout.split())
    assert rows + refused == 200
