"""Arguments of every kind the binding accepts, drawn at random (but reproducibly): each call
returns an (n, 6) complex128 array or raises TypeError from the conversions, ValueError with one
of the checks' messages, the ray's RuntimeError or MemoryError, within a few seconds, and leaves
the caller's objects as they were."""
import faulthandler
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis.control import currently_in_test_context
from hypothesis import strategies as st

import cases
from conftest import SLOWDOWN

# A call that has not returned after this long is taken as hung: the watchdog dumps every
# thread's stack and ends the process, which fails the run.
HANG_SECONDS = 30 * SLOWDOWN
# A call that returns but took longer than this fails the example.
DEADLINE_MS = 3000 * SLOWDOWN

SETTINGS = settings(max_examples=200, derandomize=True, database=None, deadline=DEADLINE_MS,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow, HealthCheck.data_too_large])

BATCH_MESSAGES = {
    "rho, z and zp must have the same length", "bad Gauss rule", "need z >= 0 >= zp",
    "need R > 0",
    "depth must be at most 512: the adaptive bisection nests depth + 1 levels on an OpenMP "
    "worker's stack",
}
COLUMNS_MESSAGES = {
    "rho, offsets, z and zp must be 1-D", "offsets must have len(rho) + 1 entries",
    "z and zp must have the same length", "offsets must span 0 .. len(z)",
    "offsets must be non-decreasing", "bad Gauss rule", "column p out of range",
    "need z >= 0 >= zp", "need R > 0",
    # controls under which no column rule exists
    "k_p, k_m and lam_mult must be finite", "need lam_mult * max(|k_m|, k_p) > 0",
    "column rho must be finite", "column contour extents overflow a double",
}
DIMENSIONS = re.compile(r"array has incorrect number of dimensions: \d+; expected 1")

NAN, INF = float("nan"), float("inf")
EXTREMES = [0.0, -0.0, NAN, INF, -INF, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300,
            1e300, -1e300, 1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0]
I32 = [-2**31, -1, 0, 1, 2**31 - 1]


def mixed(normal, weight=4):
    """Mostly `normal` values, now and then an extreme one."""
    return st.one_of(*[normal] * weight, st.sampled_from(EXTREMES))


def _f32(x):
    with np.errstate(over="ignore"):
        return np.float32(x)


# Each example is either tame (every argument of a type the binding takes, mostly in one
# dimension, so that the call gets past the conversions) or wild (any argument may be of a
# refused type or shape); a wild example nearly always ends in TypeError.
def scalar(normal, wild):
    """A float argument: mostly a float, sometimes an int, bool or NumPy scalar, and when wild
    also a refused object."""
    taken = [*[mixed(normal)] * 6, st.integers(-3, 3), st.booleans(), mixed(normal).map(_f32)]
    if wild:
        taken.append(st.sampled_from([None, "1.0", 1 + 1j]))
    return st.one_of(*taken)


def complex_scalar(wild):
    part = mixed(st.floats(-3, 3))
    taken = [*[st.builds(complex, part, part)] * 6, part, st.integers(-2, 2)]
    if wild:
        taken.append(st.sampled_from([None, "1j"]))
    return st.one_of(*taken)


def int_arg(normal, wild):
    taken = [*[normal] * 6, st.sampled_from(I32), st.sampled_from([True, np.int64(3), np.float32(2.5)])]
    if wild:
        taken.append(st.sampled_from([2**31, -2**31 - 1, 2.0, np.float64(1.0), None]))
    return st.one_of(*taken)


ONE_D = ["c"] * 8 + ["strided", "reversed", "fortran_row", "list", "float32", "int64", "big_endian"]
OTHER = ["2d", "fortran_2d", "0d", "scalar", "none", "strings"]


@st.composite
def array_arg(draw, values, n, wild, dtype=np.float64):
    """n values in one of the layouts the binding converts (or refuses)."""
    vals = np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=np.float64)
    kind = draw(st.sampled_from(ONE_D + OTHER if wild else ONE_D * 6 + OTHER[:3]))
    if dtype == np.int64 and kind in ("c", "strided", "reversed", "fortran_row", "big_endian"):
        vals = vals.astype(np.int64)
    if kind == "c":
        return vals
    if kind == "strided":
        wide = np.repeat(vals, 3)
        return wide[::3]
    if kind == "reversed":
        return vals[::-1].copy()[::-1]
    if kind == "fortran_row":
        return np.asfortranarray(np.stack([vals, vals]))[0]
    if kind == "list":
        return vals.tolist()
    if kind == "float32":
        return vals.astype(np.float32)
    if kind == "int64":
        with np.errstate(invalid="ignore"):
            return np.nan_to_num(vals, posinf=2**62, neginf=-2**62).astype(np.int64)
    if kind == "big_endian":
        return vals.astype(vals.dtype.newbyteorder(">"))
    if kind == "2d":
        return vals.reshape(1, -1)
    if kind == "fortran_2d":
        return np.asfortranarray(np.stack([vals, vals], axis=1))
    if kind == "0d":
        return np.array(vals[0] if n else 1.0)
    if kind == "scalar":
        return float(vals[0]) if n else 1.0
    if kind == "none":
        return None
    return ["x"] * n


@st.composite
def gauss_rule(draw):
    kind = draw(st.sampled_from(["ok"] * 6 + ["empty", "mismatch", "2d", "nan", "huge"]))
    ng = draw(st.integers(1, 6))
    gx, gw = cases.gauss(ng)
    if kind == "empty":
        return gx[:0], gw[:0]
    if kind == "mismatch":
        return gx, gw[:-1] if ng > 1 else np.r_[gw, gw]
    if kind == "2d":
        return gx.reshape(1, -1), gw
    if kind == "nan":
        return np.r_[gx[:-1], NAN], gw
    if kind == "huge":
        return gx * 1e300, gw * 1e300
    return gx, gw


def note(outcome):
    """Counts outcomes for --hypothesis-show-statistics (a tame draw should get past the
    conversions often)."""
    if currently_in_test_context():
        event(outcome)


def check_outcome(call, kwargs, n_of, messages, patterns=(), may_fail_ray=False):
    before = pickle.dumps(kwargs)
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=sys.__stderr__)
    try:
        out = call(**kwargs)
    except TypeError as e:
        note("TypeError")
        assert "incompatible function arguments" in str(e)
    except ValueError as e:
        note(f"ValueError {str(e)[:24]}")
        assert str(e) in messages or any(p.fullmatch(str(e)) for p in patterns), repr(e)
    except RuntimeError as e:
        note("RuntimeError")
        assert may_fail_ray and str(e) == cases.RAY_MESSAGE, repr(e)
    except MemoryError as e:
        note("MemoryError")
        assert str(e) in ("", "column rule too large for memory", "std::bad_alloc"), repr(e)
    else:
        note("returned")
        assert isinstance(out, np.ndarray) and out.dtype == np.complex128
        assert out.shape == (n_of(kwargs), 6) and out.flags.c_contiguous
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert pickle.dumps(kwargs) == before, "the call changed its arguments"


def _len(x):
    return np.asarray(x, dtype=np.float64).shape[0]


@st.composite
def batch_kwargs(draw):
    wild = draw(st.integers(0, 3)) == 0
    n = draw(st.integers(0, 4))
    gx, gw = draw(gauss_rule())
    return dict(
        k_p=draw(scalar(st.floats(0.1, 3), wild)),
        k_m=draw(complex_scalar(wild)),
        rho=draw(array_arg(st.floats(0, 5), max(0, n + draw(st.sampled_from([0] * 8 + [1, -1]))),
                           wild)),
        z=draw(array_arg(st.floats(0, 3), n, wild)),
        zp=draw(array_arg(st.floats(-3, 0), n, wild)),
        rtol=draw(scalar(st.floats(1e-8, 1e-2), wild)),
        lam_mult=draw(scalar(st.floats(1.2, 30), wild)),
        # depth stays small wherever the call is legal, so that a legal call is cheap even when
        # its tolerance can never be met; the big values must be refused
        # (the bound itself, 512, is legal and costs 2**512 panels when rtol cannot be met)
        depth=draw(int_arg(st.one_of(*[st.integers(-2, 6)] * 4, st.just(513)), wild)),
        detour=draw(scalar(st.floats(0, 2), wild)),
        gx=gx, gw=gw,
    )


@SETTINGS
@given(kw=batch_kwargs())
def test_batch_survives_hostile_arguments(mod, kw):
    batch = mod.seamfield_six_batch
    check_outcome(batch, kw, lambda k: _len(k["rho"]), BATCH_MESSAGES, [DIMENSIONS],
                  may_fail_ray=True)


@st.composite
def offsets_arg(draw, sizes, wild):
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    kind = draw(st.sampled_from(["ok"] * 6 + ["swapped", "short", "shifted", "negative",
                                              "huge", "float"]))
    if kind == "swapped" and len(off) > 2:
        off[[1, 2]] = off[[2, 1]]
    elif kind == "short":
        off = off[:-1]
    elif kind == "shifted":
        off = off + 1
    elif kind == "negative" and len(off) > 1:
        off[1] = -off[-1] - 1
    elif kind == "huge" and len(off) > 1:
        off[1] = 2**62
    elif kind == "float":
        off = off + 0.75
    if draw(st.integers(0, 9)) == 0:
        return draw(array_arg(st.integers(-1, 8).map(float), len(off), wild, dtype=np.int64))
    return off


@st.composite
def columns_kwargs(draw):
    wild = draw(st.integers(0, 3)) == 0
    sizes = draw(st.lists(st.integers(0, 4), min_size=0, max_size=4))
    n = sum(sizes)
    gx, gw = draw(gauss_rule())
    return dict(
        k_p=draw(scalar(st.floats(0.1, 3), wild)),
        k_m=draw(complex_scalar(wild)),
        rho=draw(array_arg(st.floats(0, 5), len(sizes), wild)),
        offsets=draw(offsets_arg(sizes, wild)),
        z=draw(array_arg(st.floats(0, 3), n, wild)),
        zp=draw(array_arg(st.floats(-3, 0), n + draw(st.sampled_from([0] * 8 + [1])), wild)),
        lam_mult=draw(scalar(st.floats(1.2, 30), wild)),
        # p at and beyond both ends of 0 .. 20; a legal p stays small so the rule stays cheap
        p=draw(int_arg(st.one_of(st.integers(-1, 3), st.integers(-1, 3),
                                 st.sampled_from([20, 21])), wild)),
        detour=draw(scalar(st.floats(0, 2), wild)),
        n_threads=draw(int_arg(st.integers(-2, 12), wild)),
        gx=gx, gw=gw,
    )


@SETTINGS
@given(kw=columns_kwargs())
def test_columns_survives_hostile_arguments(mod, kw):
    columns = mod.seamfield_six_columns
    check_outcome(columns, kw, lambda k: _len(k["z"]), COLUMNS_MESSAGES)


# Controls that a column rule cannot meet with a bounded number of nodes (a period 2*pi/rho far
# below the extents, pieces doubling from a tiny start, extents of 1e300) or at all (zero or
# non-finite extents): each call must end, refuse, or report MemoryError, never run away.
ZEROS = np.zeros(5)
EXTREME_CONTROLS = {
    "huge rho": dict(rho=np.array([1e300, 1.0])),
    "huge k_p": dict(k_p=1e300),
    "huge k_m": dict(k_m=1e300 + 0j),
    "huge k_m, tiny k_p": dict(k_m=1e300 + 1j, k_p=1e-300),
    "huge lam_mult, no cut": dict(lam_mult=1e300, z=ZEROS, zp=-ZEROS),
    "largest lam_mult": dict(lam_mult=1.7976931348623157e308),
    "tiny lam_mult": dict(lam_mult=5e-324),
    "tiny wavenumbers": dict(k_p=5e-324, k_m=0j),
    "tiny d + rho": dict(rho=np.array([5e-324, 5e-324]), z=ZEROS, zp=-ZEROS),
    "zero kmax": dict(k_p=0.0, k_m=0j),
    "negative k_p, zero k_m": dict(k_p=-1.0, k_m=0j),
    "negative lam_mult": dict(lam_mult=-20.0),
    "infinite rho": dict(rho=np.array([np.inf, 1.0])),
    "nan rho": dict(rho=np.array([1.0, np.nan])),
    "nan k_p": dict(k_p=NAN),
    "infinite k_m": dict(k_m=complex(INF, 0.0)),
    "nan k_m": dict(k_m=complex(0.5, NAN)),
    "nan lam_mult": dict(lam_mult=NAN),
    "infinite detour": dict(detour=INF),
    "nan detour": dict(detour=NAN),
}


@pytest.mark.parametrize("case", EXTREME_CONTROLS)
def test_columns_bounded_on_extreme_controls(mod, memory_cap, case):
    columns = mod.seamfield_six_columns
    kw = dict(cases.columns_args([2, 3], seed=7, p=1, ng=4), **EXTREME_CONTROLS[case])
    check_outcome(columns, kw, lambda k: len(k["z"]), COLUMNS_MESSAGES)


BATCH_EXTREMES = dict(EXTREME_CONTROLS, **{
    # legal, and cheap where the tolerance is met early
    "depth at its bound": dict(depth=512),
    "depth past its bound": dict(depth=513),
})


@pytest.mark.parametrize("case", BATCH_EXTREMES)
def test_batch_bounded_on_extreme_controls(mod, memory_cap, case):
    batch = mod.seamfield_six_batch
    over = dict(BATCH_EXTREMES[case])
    if "rho" in over:  # one rho per point here
        over["rho"] = np.resize(over["rho"], 5)
    kw = dict(cases.batch_args(5, seed=7, depth=6, ng=4), **over)
    check_outcome(batch, kw, lambda k: len(k["rho"]), BATCH_MESSAGES, [DIMENSIONS],
                  may_fail_ray=True)


WORKER_OOM = """
import resource, sys
sys.path.insert(0, {here!r})
import importlib, cases
mod = importlib.import_module({name!r})
small = cases.columns_args([1] * 8, seed=9, p=1, ng=8)
mod.seamfield_six_columns(**small)  # the thread team exists before the cap
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
try:
    mod.seamfield_six_columns(**dict(small, p={p}))
    print("returned")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert mod.seamfield_six_columns(**small).shape == (8, 6)
print("alive")
"""


@pytest.mark.nosanitize  # an address-space limit and the sanitizers' shadow memory exclude each other
def test_allocation_failure_in_a_worker_is_memory_error(mod):
    # Eight one-member columns are all small, so each rule is grown by a worker of the first
    # loop; with 64 MiB to spare and a rule of well over 100 MiB each, those allocations fail
    # inside the parallel region, which no exception may leave.
    script = WORKER_OOM.format(here=os.path.dirname(cases.__file__), name=mod.__name__, p=12)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["MemoryError", "alive"]


RULES_AT_ONCE = """
import resource, sys
sys.path.insert(0, {here!r})
import importlib
import numpy as np
import cases
mod = importlib.import_module({name!r})
kw = {kw!r}
kw = {{k: np.array(v) if isinstance(v, list) else v for k, v in kw.items()}}
small = dict(kw, p=0, gx=np.array([0.0]), gw=np.array([2.0]))
mod.seamfield_six_columns(**small)  # the thread team exists before the cap
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + {budget} + (512 << 20), hard))
gx, gw = cases.gauss({ng})
try:
    mod.seamfield_six_columns(**dict(kw, p={p}, gx=gx, gw=gw))
    print("returned")
except MemoryError as e:
    print(repr(str(e)))
"""


@pytest.mark.nosanitize  # an address-space limit and the sanitizers' shadow memory exclude each other
def test_rules_built_at_once_stay_inside_the_memory_budget(mod, probe):
    # A call spends at most half of the memory available to the process on column rules. With
    # several workers each building a small column's rule at once, that budget must hold for all
    # of them together, not for each: one rule per worker, each past its share but inside the
    # whole budget, must be refused before anything grows, never fail part-way through the
    # allocations.
    workers = probe.omp_max_threads()
    if workers < 2:
        pytest.skip("one OpenMP thread: rules are never built at once")
    bytes_per_node = probe.rule_bytes_per_node
    alone = probe.rule_node_limit(1)
    budget = alone * bytes_per_node
    z = [0.3] * workers
    kw = dict(k_p=cases.K_P, k_m=cases.K_M, rho=[1.0] * workers, offsets=list(range(workers + 1)),
              z=z, zp=[-0.2] * workers, lam_mult=20.0, detour=0.5, n_threads=0)
    base = len(probe.column_state(1.0, cases.K_P, cases.K_M, 0.5, 20.0, 0, 0.5,
                                  np.array([0.0]), np.array([2.0]))["lam"])
    p = 10
    # halfway between a worker's share and the whole budget
    ng = max(1, round((1 + 1 / workers) / 2 * alone / (base << p)))
    script = RULES_AT_ONCE.format(here=os.path.dirname(cases.__file__), name=mod.__name__, kw=kw,
                                  budget=budget, p=p, ng=ng)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[0] == repr("column rule too large for memory")
