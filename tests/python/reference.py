"""The spectral kernel and the contour plan written out in NumPy, independent of the module, for
the tests' and the benchmark's own integrations. Plain Python min and max: the plan matches the
module's wherever no argument is NaN."""
import math

import numpy as np


def gamma(lam, k):
    """Vertical wavenumber of a medium of wavenumber k: the product of two principal roots, so
    that its square is lam^2 - k^2 and its cuts run up from -k and down from +k."""
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def kernel(lam, z, zp, k_p, k_m, stable=False):
    """The six components at lam (a scalar or an array of points, components first). stable
    forms gamma_p - gamma_m as (k_m^2 - k_p^2)/(gamma_p + gamma_m), which does not cancel where
    the two gammas nearly agree (large lam), as the module's direct difference does."""
    gp, gm = gamma(lam, k_p), gamma(lam, k_m)
    e = np.exp(zp * gm - z * gp)
    t1 = 2 * lam * e / (gp + gm)
    t2 = 2 * lam * e / (k_p * k_p * gm + k_m * k_m * gp)
    diff = (complex(k_m) * k_m - complex(k_p) * k_p) / (gp + gm) if stable else gp - gm
    c2 = t2 * diff
    return np.array([t1, t2, c2, -gp * c2, -(gp * gm) * t2, c2 * gm])


def plan(k_p, k_m, lam_mult, detour, d, rho):
    """(head_end, lam_max, arch height, sorted breakpoints, e-folding length on the rays) for a
    vertical separation d, with the e^-60 dead-range cut when d > 0."""
    kmax = max(abs(k_m), k_p)
    lam_max, head_end = lam_mult * kmax, 1.1 * kmax
    if d > 0 and lam_max > 60 / d:
        head_end = max(min(60 / d, head_end), 2.2 * k_p)
        lam_max = max(60 / d, 1.5 * head_end)
    h = max(1e-6 * head_end, min(detour / max(1e-12, rho), 0.35 * head_end))
    bp = {0.0, head_end, *(j * head_end / 7 for j in range(1, 7))}
    for w in (k_p, abs(k_m.real)):
        if w > 0:
            bp |= {c for c in (w * f for f in (1, 0.85, 1.15, 0.6, 1.4)) if 0 < c < head_end}
    return head_end, lam_max, h, sorted(bp), math.sqrt(2) / (d + rho)
