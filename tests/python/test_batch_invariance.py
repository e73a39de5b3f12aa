"""Rows of seamfield_six_batch do not depend on the thread count, on the other points of the call
or on duplicates; the two builds agree to rounding, or to the tolerance where they subdivide
differently."""
import hashlib
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from conftest import AVX2

GX, GW = np.polynomial.legendre.leggauss(12)
ARGS = dict(k_p=1.0, k_m=1.5 + 0.1j, rtol=1e-8, lam_mult=60.0, depth=30, detour=0.5, gx=GX, gw=GW)


def points(n, seed=7):
    rng = np.random.default_rng(seed)
    rho = np.concatenate([[0.0, 0.0, 1e-9], rng.uniform(0, 20, n - 3)])
    z = rng.uniform(0, 2, n) * (rng.random(n) < 0.8)
    zp = -rng.uniform(0, 2, n) * (rng.random(n) < 0.8)
    z[0] = 0.5
    return rho, z, zp


def rows(mod, rho, z, zp, **over):
    return mod.seamfield_six_batch(rho=rho, z=z, zp=zp, **{**ARGS, **over})


SCRIPT = """
import hashlib, sys, numpy as np
sys.path.insert(0, {here!r})
import importlib
from test_batch_invariance import points, rows
rho, z, zp = points(120)
for v in {variants!r}:
    m = importlib.import_module("_seamfield_quick_" + v)
    print(v, hashlib.sha256(rows(m, rho, z, zp).tobytes()).hexdigest())
"""


def test_rows_do_not_depend_on_the_thread_count():
    variants = ["sse2", "avx2"] if AVX2 else ["sse2"]
    here = str(pathlib.Path(__file__).parent)
    code = SCRIPT.format(here=here, variants=variants)
    digests = {}
    for n in sorted({1, 2, os.cpu_count() or 1}):
        env = {**os.environ, "OMP_NUM_THREADS": str(n)}
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, check=True).stdout
        digests[n] = out
    assert len(set(digests.values())) == 1, digests


def test_a_point_alone_among_others_or_duplicated(mod):
    rho, z, zp = points(40)
    all_rows = rows(mod, rho, z, zp)
    for i in (0, 5, 39):
        alone = rows(mod, rho[i:i + 1], z[i:i + 1], zp[i:i + 1])
        assert alone.tobytes() == all_rows[i].tobytes()
    idx = np.array([3, 3, 7, 3, 7])
    dup = rows(mod, rho[idx], z[idx], zp[idx])
    assert dup.tobytes() == all_rows[idx].tobytes()


@pytest.mark.parametrize("rtol", [1e-6, 1e-10])
def test_both_builds_agree(both_mods, rtol):
    sse2, avx2 = both_mods
    rho, z, zp = points(400)
    a, b = rows(sse2, rho, z, zp, rtol=rtol), rows(avx2, rho, z, zp, rtol=rtol)
    scale = np.abs(a).max(axis=1, keepdims=True)
    rel = (np.abs(a - b) / scale).max(axis=1)
    tipped = rel > 1e-13  # beyond rounding: some adaptive test came out the other way
    print(f"rtol {rtol:g}: largest difference {rel.max():.2e} of the row norm; "
          f"{tipped.sum()} of {len(rel)} rows beyond 1e-13, median {np.median(rel):.1e}")
    assert rel.max() < 20 * rtol
    # with vertical separation the pieces do not cancel much: rounding-level agreement; at d ~ 0
    # the growing ray integrands cancel and amplify the last-bit differences
    assert rel[z - zp > 0.05].max() < 1e-13
    assert np.median(rel) < 1e-14
