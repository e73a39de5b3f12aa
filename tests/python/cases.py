"""Small, cheap, valid argument sets for the two exported functions, shared by the guard tests
(concurrency, leaks, hostile inputs). Every helper returns keyword arguments."""
import time

import numpy as np

K_P = 1.0
K_M = 1.5 + 0.2j
RAY_MESSAGE = "rotated tail did not go quiet inside the panel budget"


def gauss(ng=8):
    x, w = np.polynomial.legendre.leggauss(ng)
    return np.ascontiguousarray(x), np.ascontiguousarray(w)


def points(n, seed):
    """n valid (rho, z, zp) points, spread over the cut and no-cut regimes."""
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.05, 4.0, n)
    z = rng.uniform(0.0, 2.0, n)
    zp = -rng.uniform(0.0, 2.0, n)
    return rho, z, zp


def batch_args(n=8, seed=0, rtol=1e-6, lam_mult=20.0, depth=8, detour=0.5, ng=8):
    rho, z, zp = points(n, seed)
    gx, gw = gauss(ng)
    return dict(k_p=K_P, k_m=K_M, rho=rho, z=z, zp=zp, rtol=rtol, lam_mult=lam_mult,
                depth=depth, detour=detour, gx=gx, gw=gw)


def failing_batch_args(n=8, seed=0):
    """A call whose every point exhausts the ray's panel budget: with rtol = 0 a panel is quiet
    only when the running sum is exactly zero, and on the plain ray (rho = 0) the integrand
    underflows to exact zeros rather than NaN, so no panel is ever quiet. depth = 0 keeps each
    of the 90 panels at two Gauss sums."""
    a = batch_args(n, seed, rtol=0.0, depth=0)
    a["rho"] = np.zeros(n)
    a["z"] = a["z"] + 0.1
    return a


def columns_args(sizes=(1, 7, 0, 30, 3, 2), seed=0, lam_mult=20.0, p=1, detour=0.5,
                 n_threads=0, ng=6):
    """Columns of the given member counts: with 8 threads the 7- and 30-member columns are big,
    with one thread every non-empty column is small."""
    rng = np.random.default_rng(seed)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    rho = rng.uniform(0.05, 4.0, len(sizes))
    rho[::4] = 0.0  # the plain-ray branch too
    z = rng.uniform(0.0, 2.0, n)
    zp = -rng.uniform(0.0, 2.0, n)
    gx, gw = gauss(ng)
    return dict(k_p=K_P, k_m=K_M, rho=rho, offsets=offsets, z=z, zp=zp, lam_mult=lam_mult, p=p,
                detour=detour, n_threads=n_threads, gx=gx, gw=gw)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def first_difference(a, b):
    if a.shape != b.shape:
        return f"shape {a.shape} != {b.shape}"
    rows = np.nonzero((a.view(np.uint64) != b.view(np.uint64)).reshape(len(a), -1).any(axis=1))[0]
    return f"rows {rows[:5].tolist()} differ, e.g. {a[rows[0]]} vs {b[rows[0]]}"


def overlap_ratio(call_a, call_b, tries=2):
    """Wall time of call_a and call_b on two threads at once over their time in series, the best
    of `tries`. Well below 1 only if neither call holds the interpreter lock while it works."""
    import threading
    best = None
    for _ in range(tries):
        t0 = time.perf_counter()
        call_a()
        call_b()
        serial = time.perf_counter() - t0
        barrier = threading.Barrier(3)

        def run(f):
            barrier.wait()
            f()
        threads = [threading.Thread(target=run, args=(f,)) for f in (call_a, call_b)]
        for t in threads:
            t.start()
        barrier.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        together = time.perf_counter() - t0
        r = together / serial
        best = r if best is None else min(best, r)
    return best


def calibrated(make_call, least=0.15, cap=1 << 14):
    """The first size (doubling from 4) whose call takes at least `least` seconds, so that the
    timing is not swamped by per-call overhead on a fast machine."""
    n = 4
    while True:
        call = make_call(n)
        t0 = time.perf_counter()
        call()
        if time.perf_counter() - t0 >= least or n >= cap:
            return call
        n *= 2
