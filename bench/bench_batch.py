"""seamfield_six_batch over a realistic fill: points per second at 1, 2, 4 and all threads
(subprocesses with OMP_NUM_THREADS), integrand evaluations per point (probe build), and the
speed against a plain NumPy/SciPy walk of the same adaptive scheme."""
import cmath
import math
import os
import subprocess
import sys
import time

import numpy as np

from common import team, thread_counts
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import reference  # noqa: E402

K_P, K_M, LAM_MULT, DEPTH, DETOUR, NG = 1.0, 1.5 + 0.1j, 60.0, 30, 0.5, 16


def fill(n, seed=11):
    """n points spread over rho in [0, 40] (denser near the axis) and heights on both sides."""
    rng = np.random.default_rng(seed)
    rho = 40.0 * rng.random(n) ** 2
    rho[: n // 50] = 0.0
    z = 3.0 * rng.random(n) ** 2
    zp = -3.0 * rng.random(n) ** 2
    return rho, z, zp


TIMER = r"""
import importlib, sys, time, numpy as np
sys.path.insert(0, {here!r})
from bench_batch import fill, K_P, K_M, LAM_MULT, DEPTH, DETOUR, NG
gx, gw = np.polynomial.legendre.leggauss(NG)
rho, z, zp = (a[{sel}] for a in fill({n}))
for variant in {variants!r}:
    m = importlib.import_module("_seamfield_quick_" + variant)
    for rtol in {rtols!r}:
        best = float("inf")
        for _ in range({reps}):
            t = time.perf_counter()
            m.seamfield_six_batch(K_P, K_M, rho, z, zp, rtol, LAM_MULT, DEPTH, DETOUR, gx, gw)
            best = min(best, time.perf_counter() - t)
        print(variant, rtol, len(rho) / best)
"""


def timed(variants, rtols, n, count, reps, threads, pick=None):
    """Points per second over the first `count` points of the n-point fill (or those in pick),
    in a fresh interpreter whose OpenMP team has `threads` threads."""
    here = os.path.dirname(os.path.abspath(__file__))
    sel = f":{count}" if pick is None else repr([int(i) for i in pick])
    code = TIMER.format(here=here, n=n, sel=sel, variants=variants, rtols=rtols, reps=reps)
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout
    rates = {}
    for row in out.strip().splitlines():
        v, r, pps = row.split()
        rates[(v, float(r))] = float(pps)
    return rates


# --- the same contour and adaptive scheme in plain NumPy/SciPy, vectorised over Gauss nodes ---

def py_norm(v):
    m = np.abs(v)
    return float(np.max(np.where(np.isnan(m), 0.0, m)))


def py_gauss(f, a, b, gx, gw):
    half, mid = (b - a) * 0.5, (a + b) * 0.5
    return f(half * gx + mid) @ (half * gw)


def py_adaptive(f, a, b, rtol, depth, gx, gw, whole=None):
    m = (a + b) * 0.5
    w = py_gauss(f, a, b, gx, gw) if whole is None else whole
    left, right = py_gauss(f, a, m, gx, gw), py_gauss(f, m, b, gx, gw)
    s = left + right
    if depth <= 0 or max(1e-300, py_norm(s)) * rtol >= py_norm(s - w):
        return s
    return (py_adaptive(f, a, m, rtol, depth - 1, gx, gw, left)
            + py_adaptive(f, m, b, rtol, depth - 1, gx, gw, right))


def py_ray(f, cap, efold, rtol, gx, gw):
    out, h, t, quiet = np.zeros(6, complex), min(cap, 0.25 * efold), 0.0, 0
    for _ in range(90):
        s = py_adaptive(f, t, t + h, rtol, DEPTH, gx, gw)
        t, out = t + h, out + s
        total = py_norm(out)
        if total == 0 or rtol * total > py_norm(s):
            quiet += 1
            if quiet == 2:
                return out
        else:
            quiet = 0
        h += h
    raise RuntimeError("rotated tail did not go quiet inside the panel budget")


def py_six_point(rho, z, zp, rtol, gx, gw):
    from scipy import special
    head_end, lam_max, h, bp, efold = reference.plan(K_P, K_M, LAM_MULT, DETOUR, z - zp, rho)

    def arch(t):
        arg = t * np.pi / head_end
        lam = t + 1j * h * np.sin(arg)
        v = reference.kernel(lam, z, zp, K_P, K_M) * special.jv(0, rho * lam)
        return v * (1 + 1j * (np.pi / head_end * h) * np.cos(arg))

    def axis(t):
        return reference.kernel(t + 0j, z, zp, K_P, K_M) * special.jv(0, rho * t)

    def ray(u, hankel):
        def f(t):
            lam = lam_max + t * u
            b = u if hankel is None else u * hankel(0, rho * lam) / 2
            return reference.kernel(lam, z, zp, K_P, K_M) * b
        return f

    H = sum(py_adaptive(arch, a, b, rtol, DEPTH, gx, gw) for a, b in zip(bp, bp[1:]))
    T = py_adaptive(axis, head_end, lam_max, rtol, DEPTH, gx, gw)
    up = cmath.exp(1j * math.pi / 4)
    if rho == 0:
        R = py_ray(ray(up, None), lam_max, efold, rtol, gx, gw)
    else:
        R = (py_ray(ray(up, special.hankel1), lam_max, efold, rtol, gx, gw)
             + py_ray(ray(up.conjugate(), special.hankel2), lam_max, efold, rtol, gx, gw))
    return (H + T) + R


def run(mods, short):
    variants = list(mods)
    cores = os.cpu_count() or 1
    threads = thread_counts(team())
    rtols = [1e-8, 1e-6]
    n = 4000 if short else 20000
    n_one = n // 8
    reps = 2 if short else 3
    # t threads time min(n, t * n_one) points of the fill: the same work per thread
    count = {t: min(n, t * n_one) for t in threads}
    rates = {t: timed(variants, rtols, n, count[t], reps, t) for t in threads}
    figs = {"points": n, "ng": NG, "k_p": K_P, "k_m": str(K_M), "lam_mult": LAM_MULT,
            "depth": DEPTH, "detour": DETOUR, "threads": threads,
            "points_timed": {str(t): count[t] for t in threads}, "builds": {}}
    lines = [f"{n}-point fill (t threads time the first min({n}, t*{n_one})), ng={NG}, "
             f"k_p={K_P}, k_m={K_M}, lam_mult={LAM_MULT}, depth={DEPTH}, detour={DETOUR}; "
             f"{cores} cores"]
    lines.append(f"{'build':6} {'rtol':>6} {'pts/s 1 thr':>12}"
                 + "".join(f" {f'scaling {t}':>10}" for t in threads[1:]))
    for v in variants:
        figs["builds"][v] = {}
        for r in rtols:
            a = rates[1][(v, r)]
            lines.append(f"{v:6} {r:6.0e} {a:12.0f}"
                         + "".join(f" {rates[t][(v, r)] / a:10.2f}" for t in threads[1:]))
            figs["builds"][v][f"{r:.0e}"] = {
                "points_per_second": {str(t): rates[t][(v, r)] for t in threads},
                "scaling": {str(t): rates[t][(v, r)] / a for t in threads}}
    sections = [("batch: throughput", "\n".join(lines), figs)]

    # evaluations per point, from the probe build's counting walk
    gx, gw = np.polynomial.legendre.leggauss(NG)
    rho, z, zp = fill(n)
    sub = slice(0, n, max(1, n // (100 if short else 400)))
    try:
        import importlib
        probe = importlib.import_module("_seamfield_probe_sse2")
    except ImportError:
        sections.append(("batch: integrand evaluations per point",
                         "probe build not available: skipped", {}))
    else:
        evals = {f"{r:.0e}": float(np.mean([
            probe.six_point_evals(a, b, c, K_P, K_M, r, LAM_MULT, DEPTH, DETOUR, gx, gw)
            for a, b, c in zip(rho[sub], z[sub], zp[sub])])) for r in rtols}
        sections.append((f"batch: integrand evaluations per point (mean over {len(rho[sub])} "
                         "points)", "\n".join(f"rtol {r}: {e:.0f}" for r, e in evals.items()),
                         {"points": len(rho[sub]), "mean_evaluations": evals}))

    # against a plain NumPy/SciPy walk of the same scheme on the same points (a spread sample of
    # the fill, large enough for a stable mean cost); the module runs them in one call with a
    # one-thread team, so both sides do one thread's worth of work
    k = 40 if short else 400
    idx = np.linspace(0, n - 1, k).astype(int)
    compiled = timed(variants, rtols, n, k, reps, 1, pick=idx)
    lines, figs = [], {"points": k, "builds": {v: {} for v in variants}}
    for r in rtols:
        t = time.perf_counter()
        ref = np.array([py_six_point(rho[i], z[i], zp[i], r, gx, gw) for i in idx])
        t_py = time.perf_counter() - t
        figs.setdefault("numpy_points_per_second", {})[f"{r:.0e}"] = k / t_py
        for v, m in mods.items():
            got = m.seamfield_six_batch(K_P, K_M, rho[idx], z[idx], zp[idx], r, LAM_MULT, DEPTH,
                                        DETOUR, gx, gw)
            dev = (np.abs(got - ref).max(axis=1) / np.abs(ref).max(axis=1)).max()
            pps = compiled[(v, r)]
            figs["builds"][v][f"{r:.0e}"] = {"points_per_second": pps, "over_numpy": pps * t_py / k,
                                            "largest_row_difference": float(dev)}
            lines.append(f"rtol {r:.0e}: NumPy/SciPy {k / t_py:7.1f} pts/s, {v} {pps:7.0f} "
                         f"pts/s: {pps * t_py / k:5.0f}x; largest row difference {dev:.1e}")
    sections.append((f"batch: against NumPy/SciPy ({k} points of the fill, one thread)",
                     "\n".join(lines), figs))
    return sections
