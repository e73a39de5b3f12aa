"""Thousands of calls, successful and failing along every error path, leave the process's memory
and the reference counts of the arguments where they were."""
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import cases
from conftest import SANITIZED

CYCLES = 50 if SANITIZED else 250     # each cycle runs every case of the table once
WARM_UP = 30
TRACED_CYCLES = 20


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def batch_cases():
    ok = cases.batch_args(12, seed=1, depth=6)
    z2 = ok["z"].reshape(3, 4)
    return [
        (None, ok),
        (TypeError, dict(ok, depth=2.0)),
        (ValueError, dict(ok, z=z2)),
        (ValueError, dict(ok, zp=ok["zp"][:-1])),
        (ValueError, dict(ok, gw=ok["gw"][:-1])),
        (ValueError, dict(ok, gx=ok["gx"][:0], gw=ok["gw"][:0])),
        (ValueError, dict(ok, z=-ok["z"] - 1.0)),
        (ValueError, dict(ok, rho=-ok["rho"])),
        (ValueError, dict(ok, depth=2**31 - 1)),
        # the result array exists when this one fails: it must go with the exception
        (RuntimeError, cases.failing_batch_args(64, seed=2)),
    ]


def columns_cases():
    ok = cases.columns_args([3, 0, 9, 1, 40, 2, 5], seed=1, p=1)
    bad_order = ok["offsets"].copy()
    bad_order[2], bad_order[3] = bad_order[3], bad_order[2]
    return [
        (None, ok),
        (None, dict(ok, n_threads=1)),
        (TypeError, dict(ok, p=1.5)),
        (ValueError, dict(ok, z=ok["z"].reshape(2, -1))),
        (ValueError, dict(ok, offsets=ok["offsets"][:-1])),
        (ValueError, dict(ok, zp=ok["zp"][:-1])),
        (ValueError, dict(ok, offsets=ok["offsets"] + np.r_[np.zeros(len(ok["rho"]), np.int64), 1])),
        (ValueError, dict(ok, offsets=bad_order)),
        (ValueError, dict(ok, gx=ok["gx"].reshape(-1, 1))),
        (ValueError, dict(ok, p=21)),
        (ValueError, dict(ok, zp=ok["zp"] + 3.0)),
        (ValueError, dict(ok, rho=np.full_like(ok["rho"], -1.0))),
        (ValueError, dict(ok, lam_mult=0.0)),
        (ValueError, dict(ok, k_p=float("nan"))),
        (ValueError, dict(ok, rho=np.r_[ok["rho"][:-1], np.inf])),
        (MemoryError, dict(ok, p=20, **dict(zip(("gx", "gw"), cases.gauss(64))))),
    ]


def _run(fn, table):
    for exc, kw in table:
        if exc is None:
            fn(**kw)
        else:
            with pytest.raises(exc):
                fn(**kw)


def _refcounts(table):
    return [sys.getrefcount(v) for _, kw in table for v in kw.values()]


@pytest.mark.parametrize("name,table", [("seamfield_six_batch", batch_cases),
                                        ("seamfield_six_columns", columns_cases)])
def test_calls_leave_memory_and_refcounts_alone(mod, name, table):
    fn = getattr(mod, name)
    table = table()
    _run(fn, table)  # every case raises what it should (or succeeds) before anything is counted
    for _ in range(WARM_UP):
        _run(fn, table)
    gc.collect()
    refs = _refcounts(table)
    rss0 = rss()
    for _ in range(CYCLES):
        _run(fn, table)
    gc.collect()
    grown = rss() - rss0
    # NumPy traces its data buffers, so a result array left behind shows here after one call.
    tracemalloc.start()
    try:
        traced0 = tracemalloc.get_traced_memory()[0]
        for _ in range(TRACED_CYCLES):
            _run(fn, table)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced0
    finally:
        tracemalloc.stop()
    calls = CYCLES * len(table)
    if not SANITIZED:  # the sanitizer's quarantine of freed blocks makes RSS grow by design
        assert grown < 8 << 20, f"RSS grew by {grown} bytes over {calls} calls"
    assert traced < 16 << 10, f"{traced} bytes still traced after {TRACED_CYCLES} cycles"
    assert _refcounts(table) == refs
