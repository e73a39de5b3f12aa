"""seamfield_six_columns: node-members per second per core for the member sums alone and for
whole calls, thread scaling, the AVX2/baseline ratio, a vectorised NumPy evaluation of the same
fixed rule, and the floor set by the vector exp, cos and sin alone."""
import importlib
import os
import time

import numpy as np

GX, GW = np.polynomial.legendre.leggauss(16)
K_P, K_M = 1.0, 1.8 - 0.12j
LAM_MULT, P, DETOUR = 30.0, 3, 0.5


def _probe(variant):
    try:
        return importlib.import_module(f"_seamfield_probe_{variant}")
    except ImportError:
        return None


def _best(f, repeat):
    """Smallest of `repeat` timings; f returns its own seconds (a float) or is timed here."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        own = f()
        best = min(best, own if isinstance(own, float) else time.perf_counter() - t0)
    return best


def _column_members(rng, n):
    # separations 0.2 .. 0.6: the rule's dead range starts near the far end of the real axis
    z = rng.uniform(0.0, 0.3, n)
    zp = -0.2 - rng.uniform(0.0, 0.3, n)
    return z, zp


def _fill(rng, n_cols, lo, hi, big):
    sizes = list(rng.integers(lo, hi, n_cols)) + [big]
    rho = np.concatenate([rng.uniform(0.2, 12.0, n_cols), [4.0]])
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    z, zp = _column_members(rng, int(offsets[-1]))
    return rho, offsets, z, zp


def _node_counts(probe, rho, offsets, z, zp):
    counts = []
    for c in range(len(rho)):
        a, b = offsets[c], offsets[c + 1]
        dmin = np.min(z[a:b] - zp[a:b])
        s = probe.column_state(rho[c], K_P, K_M, dmin, LAM_MULT, P, DETOUR, GX, GW)
        counts.append(len(s["lam"]))
    return np.array(counts)


def _numpy_rows(state, z, zp):
    e = np.exp(zp[:, None] * state["gamma_m"][None, :] - z[:, None] * state["gamma_p"][None, :])
    return e @ state["factors"].T


def run(mods, short):
    out = []
    cores = os.cpu_count() or 1
    rng = np.random.default_rng(2026)
    repeat = 3 if short else 7
    probes = {v: _probe(v) for v in mods}
    if not mods or any(p is None for p in probes.values()):
        return [("columns", "probe modules not built (SEAMFIELD_TESTS=OFF): skipped")]
    any_probe = next(iter(probes.values()))
    threads = any_probe.omp_max_threads()

    # 1. One column, member sums alone (the rule built once), against the floor and NumPy.
    n_mem = 2000 if short else 8000
    z, zp = _column_members(rng, n_mem)
    rho, dmin = 3.0, float(np.min(z - zp))
    col = (rho, K_P, K_M, dmin, LAM_MULT, P, DETOUR, GX, GW)
    state = any_probe.column_state(*col)
    nodes = len(state["lam"])
    a = (zp[:, None] * state["gamma_m"].real[None, :] - z[:, None] * state["gamma_p"].real[None, :])
    nb = (nodes + 63) // 64
    amax = np.array([a[:, 64 * b:64 * b + 64].max(axis=1) for b in range(nb)])
    dead = float(np.mean(amax < -746.0))
    nm = nodes * n_mem
    lines = [f"one column: rho {rho}, p {P}, 16-point Gauss, {nodes} nodes x {n_mem} members "
             f"= {nm / 1e6:.1f} M node-members, {100 * dead:.1f}% of blocks dead; "
             f"{cores} cores, OpenMP team {threads}"]
    per_core = {}
    for v, pr in probes.items():
        t1 = _best(lambda: pr.member_sums(*col, z, zp, 1)[1], repeat)
        tn = _best(lambda: pr.member_sums(*col, z, zp, threads)[1], repeat)
        per_core[v] = nm / t1
        lines.append(f"  {v}: member sums {nm / t1 / 1e6:8.1f} M node-members/s on 1 thread, "
                     f"{nm / tn / 1e6:8.1f} M/s on {threads} = {nm / tn / threads / 1e6:.1f} "
                     f"per core (scaling {t1 / tn:.2f}x, {(t1 / tn) / threads:.2f} per core)")
        if v == "avx2":
            tf = _best(lambda: pr.vmath_floor(*col, z, zp, 1)[1], repeat)
            lines.append(f"  avx2: floor (vector exp, cos, sin alone) {nm / tf / 1e6:8.1f} M/s; "
                         f"member sums cost {t1 / tf:.2f}x the floor (aim <= 1.5)")
    if "sse2" in per_core and "avx2" in per_core:
        lines.append(f"  AVX2 / baseline member sums: {per_core['avx2'] / per_core['sse2']:.2f}x "
                     f"(aim >= 2)")
    n_np = min(n_mem, 1000 if short else 2000)
    t_np = _best(lambda: _numpy_rows(state, z[:n_np], zp[:n_np]), max(1, repeat // 2))
    np_rate = nodes * n_np / t_np
    ref_rows = _numpy_rows(state, z[:n_np], zp[:n_np])
    for v, pr in probes.items():
        rows = pr.member_sums(*col, z[:n_np], zp[:n_np], 1)[0]
        err = np.max(np.abs(rows - ref_rows)) / np.max(np.abs(ref_rows))
        lines.append(f"  {v} vs NumPy (complex exp over members x nodes, then matmul, one "
                     f"thread): {per_core[v] / np_rate:.1f}x faster (aim >= 5), max diff {err:.1e}")
    lines.append(f"  NumPy: {np_rate / 1e6:.1f} M node-members/s")
    out.append(("columns: member sums", "\n".join(lines)))

    # 2. A whole fill: a few hundred columns plus one bigger than a unit, whole calls.
    n_cols, lo, hi = (60, 100, 600) if short else (300, 100, 1000)
    fill = _fill(rng, n_cols, lo, hi, big=0)
    n_small = int(fill[1][-1])
    fill = _fill(np.random.default_rng(7), n_cols, lo, hi, big=3 * n_small // threads + 1)
    counts = _node_counts(any_probe, *fill)
    nm = int(np.sum(counts * np.diff(fill[1])))
    lines = [f"fill: {len(fill[0])} columns, {int(fill[1][-1])} members (one big column of "
             f"{int(np.diff(fill[1])[-1])}), {int(counts.sum())} rule nodes, "
             f"{nm / 1e6:.0f} M node-members"]
    rates = {}
    for v, m in mods.items():
        def call(t):
            return m.seamfield_six_columns(K_P, K_M, *fill, LAM_MULT, P, DETOUR, t, GX, GW)
        t1 = _best(lambda: call(1), max(1, repeat // 2))
        tn = _best(lambda: call(0), repeat)
        rates[v] = nm / t1
        lines.append(f"  {v}: whole call {nm / t1 / 1e6:8.1f} M node-members/s on 1 thread "
                     f"({t1:.3f} s); {threads} threads {tn:.3f} s, "
                     f"{nm / tn / threads / 1e6:.1f} M/s per core (scaling {t1 / tn:.2f}x, "
                     f"{(t1 / tn) / threads:.2f} per core)")
    if len(rates) == 2:
        lines.append(f"  AVX2 / baseline whole call: {rates['avx2'] / rates['sse2']:.2f}x")
    out.append(("columns: whole fill", "\n".join(lines)))
    return out
