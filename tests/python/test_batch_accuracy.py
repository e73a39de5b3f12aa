"""seamfield_six_batch against independent truth: the Sommerfeld identity when the two media are
one, and a SciPy integration of the same kernel along the same contour when they differ."""
import cmath
import math

import numpy as np
import pytest
from scipy import integrate, special

import reference

GX, GW = np.polynomial.legendre.leggauss(16)

# (rho, z, zp): on the axis, tiny and large rho, d = 0, both heights nonzero.
GEOMETRY = [
    (0.0, 1.0, -0.5),
    (0.0, 0.05, 0.0),
    (1e-9, 0.3, -0.2),
    (1e-4, 0.0, -1.0),
    (0.5, 0.0, 0.0),
    (3.0, 0.0, 0.0),
    (2.0, 2.0, -1.0),
    (40.0, 0.1, -0.1),
    (150.0, 0.0, -0.3),
]


def sommerfeld(k, rho, d):
    """exp(-ikR)/R and -(1/k^2) d^2/dd^2 of it, R = sqrt(rho^2 + d^2)."""
    R = math.hypot(rho, d)
    e = cmath.exp(-1j * k * R)
    g = e / R
    g1 = e * (-1j * k / R - 1 / R**2)
    g2 = e * (-k * k / R + 2j * k / R**2 + 2 / R**3)
    d2 = g2 * d * d / R**2 + g1 * rho * rho / R**3
    return g, -d2 / (k * k)


def batch(mod, k_p, k_m, pts, rtol, lam_mult=50.0, depth=30, detour=0.5):
    rho, z, zp = (np.array(c, dtype=float) for c in zip(*pts))
    return mod.seamfield_six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, GX, GW)


@pytest.mark.parametrize("k", [1.0, 2.5])
def test_one_medium_is_the_sommerfeld_identity(mod, k):
    worst = {}
    for rtol in (1e-6, 1e-8, 1e-10):
        rows = batch(mod, k, complex(k, 0.0), GEOMETRY, rtol)
        errs = []
        for (rho, z, zp), row in zip(GEOMETRY, rows):
            g, c4 = sommerfeld(k, rho, z - zp)
            e0 = abs(row[0] - g) / abs(g)
            e1 = abs(row[1] * k * k - g) / abs(g)
            e4 = abs(row[4] - c4) / abs(c4)
            errs.append(max(e0, e1, e4))
            # gamma_p - gamma_m is exactly zero: components 2, 3 and 5 vanish identically
            assert row[2] == 0 and row[3] == 0 and row[5] == 0
            assert max(e0, e1, e4) < 200 * rtol, (rho, z, zp, e0, e1, e4)
        worst[rtol] = max(errs)
    print(f"k={k} worst relative error by rtol: {worst}")


# --- independent reference: the NumPy kernel along the NumPy plan's contour, SciPy quadrature ---

def reference_row(k_p, k_m, rho, z, zp, lam_mult, detour, kernel=reference.kernel):
    head_end, lam_max, h, bp, _ = reference.plan(k_p, k_m, lam_mult, detour, z - zp, rho)
    opts = dict(epsabs=0.0, epsrel=1e-13, norm="max", limit=20000)

    def arch(t):
        lam = t + 1j * h * np.sin(np.pi * t / head_end)
        dl = 1 + 1j * h * np.pi / head_end * np.cos(np.pi * t / head_end)
        return kernel(lam, z, zp, k_p, k_m) * special.jv(0, rho * lam) * dl

    def axis(t):
        return kernel(t + 0j, z, zp, k_p, k_m) * special.jv(0, rho * t)

    def ray(sign, hankel):
        u = cmath.exp(sign * 1j * math.pi / 4)

        def f(t):
            lam = lam_max + t * u
            b = 1.0 if hankel is None else hankel(0, rho * lam) / 2
            return kernel(lam, z, zp, k_p, k_m) * b * u
        return integrate.quad_vec(f, 0, np.inf, **opts)[0]

    total = sum(integrate.quad_vec(arch, a, b, **opts)[0] for a, b in zip(bp, bp[1:]))
    total = total + integrate.quad_vec(axis, head_end, lam_max, **opts)[0]
    if rho == 0:
        total = total + ray(1, None)
    else:
        total = total + ray(1, special.hankel1) + ray(-1, special.hankel2)
    return total


TWO_MEDIA = [(0.0, 0.7, -0.4), (0.8, 0.2, -0.3), (5.0, 0.0, -0.5), (2.0, 1.0, 0.0)]


@pytest.fixture(scope="module")
def references():
    return [reference_row(1.0, 1.5 + 0.1j, *p, 50.0, 0.5) for p in TWO_MEDIA]


@pytest.mark.parametrize("rtol", [1e-6, 1e-9])
def test_two_media_match_an_independent_integration(mod, references, rtol):
    rows = batch(mod, 1.0, 1.5 + 0.1j, TWO_MEDIA, rtol)
    for p, row, ref in zip(TWO_MEDIA, rows, references):
        # the quadrature's tests are relative to each block's largest component
        err = np.abs(row - ref) / np.abs(ref).max()
        assert err.max() < 20 * rtol, (p, err)
