"""The memory budget of column rules, taken per call: half of the memory available to the
process now, shared by the rules the call holds at once. A rule inside it is built whatever
the team size or the calls before; one past it is refused before anything large grows."""
import os
import subprocess
import sys

import numpy as np
import pytest

import cases

GX4, GW4 = np.polynomial.legendre.leggauss(4)
MESSAGE = "column rule too large for memory"
# One column at rho = 1 with z = zp = 0 (no dead-range cut), p = 15 and 4 Gauss points:
# 4.85 M nodes, about 0.8 GiB of workspace, a few seconds of work.
WIDE = dict(k_p=1.0, k_m=1.5 - 0.2j, lam_mult=20.0, p=15, detour=0.5, gx=GX4, gw=GW4)


def wide_nodes(probe):
    base = probe.column_state(1.0, WIDE["k_p"], WIDE["k_m"], 0.0, WIDE["lam_mult"], 0,
                              WIDE["detour"], GX4, GW4)["lam"]
    return len(base) << WIDE["p"]


def wide_call(mod, members, n_threads):
    """A single column of `members` members at z = zp = 0 and a small column beside it: with
    several members and threads the first column is big."""
    z = np.zeros(members + 1)
    z[-1] = 0.3
    return mod.seamfield_six_columns(rho=np.array([1.0, 2.0]),
                                     offsets=np.array([0, members, members + 1]), z=z,
                                     zp=np.zeros(members + 1), n_threads=n_threads, **WIDE)


def test_a_rule_well_inside_the_budget_is_built(mod, probe):
    nodes = wide_nodes(probe)
    assert nodes * 4 < probe.rule_node_limit(1), "too little memory here for this rule"
    small = wide_call(mod, 1, 1)  # one thread: both columns small
    workers = probe.omp_max_threads()
    big = wide_call(mod, 4 * workers, 0)  # with two or more threads the wide column is big
    assert np.all(np.isfinite(small)) and np.all(np.isfinite(big))
    # the same rule whichever phase built it
    assert big[0].tobytes() == small[0].tobytes()


SEQUENCE = """
import sys
sys.path.insert(0, {here!r})
import importlib
import numpy as np
import test_columns_budget as t
mod = importlib.import_module({name!r})
first = {first!r}
z = np.full(64, 0.3)
if first == "big":     # one big column, prepared on the calling thread
    mod.seamfield_six_columns(1.0, 1.5 - 0.2j, np.array([1.0]), np.array([0, 64]), z, -z, 20.0,
                              1, 0.5, 0, t.GX4, t.GW4)
elif first == "small":  # small columns only, prepared inside the workers
    mod.seamfield_six_columns(1.0, 1.5 - 0.2j, np.ones(64), np.arange(65), z, -z, 20.0, 1, 0.5,
                              0, t.GX4, t.GW4)
try:
    out = t.wide_call(mod, 1, 0)
    print("built", bool(np.all(np.isfinite(out))))
except MemoryError as e:
    print("refused", str(e))
"""


@pytest.mark.parametrize("first", ["none", "big", "small"])
def test_the_outcome_does_not_depend_on_earlier_calls(mod, probe, first):
    # A nested team setting gives a one-thread team inside a parallel region: an outcome fixed
    # by the first call's place would differ between these orders.
    assert wide_nodes(probe) * 4 < probe.rule_node_limit(1), "too little memory here"
    env = dict(os.environ, OMP_NUM_THREADS=f"{max(2, probe.omp_max_threads())},1")
    script = SEQUENCE.format(here=os.path.dirname(__file__), name=mod.__name__, first=first)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[0] == "built True"


PAST = """
import resource, sys
sys.path.insert(0, {here!r})
import importlib
import numpy as np
mod = importlib.import_module({name!r})
gx, gw = np.polynomial.legendre.leggauss({ng})
z = np.zeros({members})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    mod.seamfield_six_columns(1.0, 1.5 - 0.2j, np.array([1.0]), np.array([0, {members}]), z, z,
                              20.0, {p}, 0.5, {n_threads}, gx, gw)
    print("built")
except MemoryError as e:
    print(repr(str(e)))
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("members,n_threads", [(1, 1), (64, 0)])
def test_a_rule_past_the_budget_is_refused_before_it_grows(mod, probe, members, n_threads):
    # four times the budget of a rule held alone, from the probe's own figure; as a small column
    # (one thread) and, with a team of several, as a big column
    limit = probe.rule_node_limit(1)
    p = 20
    base = wide_nodes(probe) >> WIDE["p"]  # nodes at p = 0 with 4 Gauss points
    ng = int(np.ceil(4 * limit / (base << p) * 4))
    script = PAST.format(here=os.path.dirname(__file__), name=mod.__name__, ng=ng,
                         members=members, p=p, n_threads=n_threads)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.split("\n")
    assert lines[0] == repr(MESSAGE)
    assert int(lines[1]) < 64, "MiB grown before the refusal"
