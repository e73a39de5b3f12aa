"""Calls from several Python threads at once: each call keeps to its own inputs, rows, team and
failure flag, and the interpreter lock is really released while the loops run."""
import json
import os
import subprocess
import sys
import threading

import pytest

import cases

CALLERS = 10
ROUNDS = 4


def test_concurrent_callers_match_lone_calls(mod):
    batch = mod.seamfield_six_batch
    columns = mod.seamfield_six_columns
    # Different inputs per caller; caller 0's batch fails (its flag must not leak into the
    # others' calls, nor theirs into its own).
    jobs = []
    for i in range(CALLERS):
        b = cases.failing_batch_args(6, seed=i) if i == 0 else cases.batch_args(4 + i, seed=i)
        sizes = [(i + j) % 5 for j in range(6)] + [12 + 3 * i]
        c = cases.columns_args(sizes, seed=50 + i, p=i % 3)
        jobs.append((b, c))

    def alone(b, c):
        try:
            rb = batch(**b)
        except RuntimeError as e:
            rb = e
        return rb, columns(**dict(c, n_threads=1))
    expect = [alone(b, c) for b, c in jobs]
    assert isinstance(expect[0][0], RuntimeError) and str(expect[0][0]) == cases.RAY_MESSAGE
    assert not any(isinstance(rb, Exception) for rb, _ in expect[1:])

    problems = []
    start = threading.Barrier(CALLERS)

    def caller(i):
        b, c = jobs[i]
        eb, ec = expect[i]
        start.wait()
        for r in range(ROUNDS):
            # n_threads 0 (the maximum), 1, 2, 3, 64: small/big splits differ, rows must not
            n_threads = (0, 1, 2, 3, 64)[(i + r) % 5]
            order = ("b", "c") if (i + r) % 2 else ("c", "b")
            for what in order:
                try:
                    if what == "c":
                        got = columns(**dict(c, n_threads=n_threads))
                        if not cases.same_bits(got, ec):
                            problems.append(f"caller {i} columns n_threads={n_threads}: "
                                            + cases.first_difference(got, ec))
                    else:
                        got = batch(**b)
                        if isinstance(eb, Exception):
                            problems.append(f"caller {i} batch returned where it failed alone")
                        elif not cases.same_bits(got, eb):
                            problems.append(f"caller {i} batch: " + cases.first_difference(got, eb))
                except RuntimeError as e:
                    if not (what == "b" and isinstance(eb, Exception) and str(e) == str(eb)):
                        problems.append(f"caller {i} {what}: unexpected {e!r}")
                except Exception as e:  # noqa: BLE001 - every failure is a finding here
                    problems.append(f"caller {i} {what}: unexpected {e!r}")

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(CALLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not problems, "\n".join(problems[:10])


def _cores():
    return len(os.sched_getaffinity(0))


BATCH_OVERLAP = """
import json, sys
sys.path.insert(0, {here!r})
import importlib, cases
mod = importlib.import_module({name!r})
call = cases.calibrated(lambda n: (lambda: mod.seamfield_six_batch(**cases.batch_args(n, seed=3))))
print(json.dumps(cases.overlap_ratio(call, call)))
"""


@pytest.mark.nosanitize
@pytest.mark.skipif(_cores() < 2, reason="one core: two calls cannot overlap")
def test_lock_is_released_during_batch(mod):
    # The batch takes the runtime's default team, so each call is held to one thread through
    # the environment of a fresh interpreter.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    script = BATCH_OVERLAP.format(here=os.path.dirname(cases.__file__), name=mod.__name__)
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                         capture_output=True, text=True, timeout=300)
    ratio = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{mod.__name__} batch: two threads / serial = {ratio:.2f}")
    assert ratio < 0.85


@pytest.mark.nosanitize
@pytest.mark.skipif(_cores() < 2, reason="one core: two calls cannot overlap")
def test_lock_is_released_during_columns(mod):
    columns = mod.seamfield_six_columns

    def make(n):
        a = cases.columns_args([3] * n, seed=4, p=2, n_threads=1)
        return lambda: columns(**a)
    call = cases.calibrated(make)
    ratio = cases.overlap_ratio(call, call)
    print(f"{mod.__name__} columns: two threads / serial = {ratio:.2f}")
    assert ratio < 0.85
