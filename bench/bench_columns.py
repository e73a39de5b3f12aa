"""seamfield_six_columns: node-members per second per core for the member sums alone and for
whole calls, thread scaling, the AVX2/baseline ratio, a vectorised NumPy evaluation of the same
fixed rule, and the floor set by the vector exp, cos and sin alone.

The rule's node count, the member sums timed alone, the NumPy evaluation and the floor come
from the test-only probe. Where only the installed modules exist, the member sums are timed as
one big column's call less a one-member call of the same column (the rule built once), rates
are per member, and the lines that need the probe say so."""
import importlib
import os
import time

import numpy as np

from common import team as default_team, thread_counts

GX, GW = np.polynomial.legendre.leggauss(16)
K_P, K_M = 1.0, 1.8 - 0.12j
LAM_MULT, P, DETOUR = 30.0, 3, 0.5
NO_PROBE = "skipped, needs the test-only probe (a SEAMFIELD_TESTS=ON build)"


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


def _sums_timer(m, probe, rho, dmin, z, zp):
    """seconds(threads) of the member sums of one column (rho, members z, zp)."""
    if probe is not None:
        col = (rho, K_P, K_M, dmin, LAM_MULT, P, DETOUR, GX, GW)
        return lambda t: probe.member_sums(*col, z, zp, t)[1]
    # the member of the smallest separation alone has the same rule
    i = int(np.argmin(z - zp))
    one = (np.array([rho]), np.array([0, 1]), z[i:i + 1], zp[i:i + 1])
    whole = (np.array([rho]), np.array([0, len(z)]), z, zp)

    def seconds(t):
        def call(args):
            t0 = time.perf_counter()
            m.seamfield_six_columns(K_P, K_M, *args, LAM_MULT, P, DETOUR, t, GX, GW)
            return time.perf_counter() - t0
        return max(0.0, call(whole) - call(one))
    return seconds


def _scaling_line(v, what, unit, work, secs, team):
    """One build's line: the rate on one thread, the scaling at each further thread count and
    the rate per core of the whole team; and the same as figures."""
    t1 = secs[1]
    fig = {"per_second_1_thread": work / t1,
           "seconds": {str(t): s for t, s in secs.items()},
           "scaling": {str(t): t1 / s for t, s in secs.items()},
           "per_core_at_team": work / secs[team] / team}
    scaling = ", ".join(f"{t} threads {t1 / s:.2f}x" for t, s in secs.items() if t > 1)
    scale, prefix = (1e6, "M") if unit == "node-members" else (1e3, "k")
    line = (f"  {v}: {what} {work / t1 / scale:8.1f} {prefix} {unit}/s on 1 thread; scaling "
            f"{scaling or 'none (one thread)'}; {fig['per_core_at_team'] / scale:.1f} {prefix}/s "
            f"per core on {team}")
    return line, fig


def run(mods, short):
    out = []
    cores = os.cpu_count() or 1
    rng = np.random.default_rng(2026)
    repeat = 3 if short else 7
    probes = {v: _probe(v) for v in mods}
    have_probe = bool(mods) and all(p is not None for p in probes.values())
    if not have_probe:
        probes = {v: None for v in mods}
    team = next(iter(probes.values())).omp_max_threads() if have_probe else default_team()
    counts_t = thread_counts(team)
    unit = "node-members" if have_probe else "members"

    # 1. One column, member sums alone (the rule built once), against the floor and NumPy.
    n_mem = 2000 if short else 8000
    z, zp = _column_members(rng, n_mem)
    rho, dmin = 3.0, float(np.min(z - zp))
    col = (rho, K_P, K_M, dmin, LAM_MULT, P, DETOUR, GX, GW)
    figs = {"members": n_mem, "rho": rho, "p": P, "team": team, "unit": unit, "builds": {}}
    if have_probe:
        state = next(iter(probes.values())).column_state(*col)
        nodes = len(state["lam"])
        a = (zp[:, None] * state["gamma_m"].real[None, :]
             - z[:, None] * state["gamma_p"].real[None, :])
        nb = (nodes + 63) // 64
        amax = np.array([a[:, 64 * b:64 * b + 64].max(axis=1) for b in range(nb)])
        dead = float(np.mean(amax < -746.0))
        work = nodes * n_mem
        figs.update(nodes=nodes, dead_block_share=dead)
        head = (f"one column: rho {rho}, p {P}, 16-point Gauss, {nodes} nodes x {n_mem} members "
                f"= {work / 1e6:.1f} M node-members, {100 * dead:.1f}% of blocks dead")
    else:
        work = n_mem
        head = (f"one column: rho {rho}, p {P}, 16-point Gauss, {n_mem} members (no probe: "
                f"rates per member, the sums timed as the call less a one-member call)")
    lines = [f"{head}; {cores} cores, OpenMP team {team}"]
    per_core = {}
    for v, m in mods.items():
        seconds = _sums_timer(m, probes[v], rho, dmin, z, zp)
        secs = {t: _best(lambda: float(seconds(t)), repeat) for t in counts_t}
        line, fig = _scaling_line(v, "member sums", unit, work, secs, team)
        lines.append(line)
        per_core[v] = fig["per_second_1_thread"]
        figs["builds"][v] = {"member_sums": fig}
    if "avx2" in mods:
        if have_probe:
            pr = probes["avx2"]
            tf = _best(lambda: pr.vmath_floor(*col, z, zp, 1)[1], repeat)
            t1 = work / per_core["avx2"]
            figs["builds"]["avx2"]["floor_per_second"] = work / tf
            figs["builds"]["avx2"]["sums_over_floor"] = t1 / tf
            lines.append(f"  avx2: floor (vector exp, cos, sin alone) {work / tf / 1e6:8.1f} M/s; "
                         f"member sums cost {t1 / tf:.2f}x the floor")
        else:
            lines.append(f"  avx2: floor (vector exp, cos, sin alone): {NO_PROBE}")
    if "sse2" in per_core and "avx2" in per_core:
        figs["avx2_over_sse2"] = per_core["avx2"] / per_core["sse2"]
        lines.append(f"  AVX2 / baseline member sums: {figs['avx2_over_sse2']:.2f}x")
    if have_probe:
        n_np = min(n_mem, 1000 if short else 4000)
        t_np = _best(lambda: _numpy_rows(state, z[:n_np], zp[:n_np]), max(2, repeat // 2))
        np_rate = nodes * n_np / t_np
        ref_rows = _numpy_rows(state, z[:n_np], zp[:n_np])
        figs["numpy_per_second"] = np_rate
        for v, pr in probes.items():
            rows = pr.member_sums(*col, z[:n_np], zp[:n_np], 1)[0]
            err = np.max(np.abs(rows - ref_rows)) / np.max(np.abs(ref_rows))
            figs["builds"][v].update(over_numpy=per_core[v] / np_rate, largest_difference=err)
            lines.append(f"  {v} vs NumPy (complex exp over members x nodes, then matmul, one "
                         f"thread): {per_core[v] / np_rate:.1f}x; largest difference {err:.1e}")
        lines.append(f"  NumPy: {np_rate / 1e6:.1f} M node-members/s on {n_np} members")
    else:
        lines.append(f"  NumPy evaluation of the same rule: {NO_PROBE}")
    out.append(("columns: member sums", "\n".join(lines), figs))

    # 2. A whole fill: a few hundred columns plus one bigger than a unit, whole calls.
    n_cols, lo, hi = (60, 100, 600) if short else (300, 100, 1000)
    fill = _fill(rng, n_cols, lo, hi, big=0)
    n_small = int(fill[1][-1])
    fill = _fill(np.random.default_rng(7), n_cols, lo, hi, big=3 * n_small // team + 1)
    members = int(fill[1][-1])
    if have_probe:
        counts = _node_counts(next(iter(probes.values())), *fill)
        work = int(np.sum(counts * np.diff(fill[1])))
        extent = f"{int(counts.sum())} rule nodes, {work / 1e6:.0f} M node-members"
    else:
        work = members
        extent = "no probe: rates per member"
    lines = [f"fill: {len(fill[0])} columns, {members} members (one big column of "
             f"{int(np.diff(fill[1])[-1])}), {extent}"]
    figs = {"columns": len(fill[0]), "members": members, "unit": unit, "work": work,
            "team": team, "builds": {}}
    rates = {}
    for v, m in mods.items():
        def call(t):
            return m.seamfield_six_columns(K_P, K_M, *fill, LAM_MULT, P, DETOUR, t, GX, GW)
        # whole calls take seconds each: fewer repeats than the member sums
        secs = {t: _best(lambda: call(t), max(1, repeat // 2)) for t in counts_t}
        line, fig = _scaling_line(v, "whole call", unit, work, secs, team)
        lines.append(f"{line} ({secs[1]:.3f} s on 1 thread)")
        rates[v] = fig["per_second_1_thread"]
        figs["builds"][v] = fig
    if len(rates) == 2:
        figs["avx2_over_sse2"] = rates["avx2"] / rates["sse2"]
        lines.append(f"  AVX2 / baseline whole call: {figs['avx2_over_sse2']:.2f}x")
    out.append(("columns: whole fill", "\n".join(lines), figs))
    return out
