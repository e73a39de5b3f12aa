"""J0 and J1(z)/z against mpmath, and the region bounds (the bit-level rules are in C++)."""
import functools
import math

import mpmath
import numpy as np
import pytest

EPS = np.finfo(float).eps


def regions(z):
    q = z.real * z.real + z.imag * z.imag
    return "tiny" if q < 1e-12 else "series" if q < 64 else "recur" if q < 625 else "asym"


@functools.lru_cache(maxsize=None)
def reference_grid():
    """(zeta, J0, J1(z)/z) at 40 digits, real and complex, |zeta| 1e-8..200, |Im zeta| <= 30."""
    mpmath.mp.dps = 40
    pts = []
    for r in np.geomspace(1e-8, 200.0, 240):
        pts.append(complex(r, 0.0))
        pts.append(complex(-r, 0.0))
        for th in np.linspace(0.0, math.pi, 25)[1:]:
            z = complex(r * math.cos(th), r * math.sin(th))
            if th == np.linspace(0.0, math.pi, 25)[12]:
                z = complex(0.0, r)  # purely imaginary: no fold
            if abs(z.imag) <= 30:
                pts.append(z)
    # The region boundaries themselves (q = 64 and 625 exactly; real and complex).
    pts += [8.0 + 0j, 25.0 + 0j, complex(0.0, 8.0), complex(7.0, 24.0), complex(-24.0, 7.0)]
    out = []
    for z in pts:
        zz = mpmath.mpc(z.real, z.imag)
        out.append((z, complex(mpmath.besselj(0, zz)), complex(mpmath.besselj(1, zz) / zz)))
    return out


def scaled_errors(probe):
    """Relative error against max(|J|, sqrt(2/(pi|z|))*cosh(Im z)) (divided by |z| for J1(z)/z):
    the envelope of J near its zeros, so cancellation there is measured against the envelope."""
    rows = []
    for z, r0, r1 in reference_grid():
        j0, j1x = probe.bessel_j0_j1x(z)
        env = math.sqrt(2 / (math.pi * abs(z))) * math.cosh(z.imag)
        e0 = abs(j0 - r0) / max(abs(r0), env) / EPS
        e1 = abs(j1x - r1) / max(abs(r1), env / abs(z)) / EPS
        rows.append((z, regions(z), z.imag == 0, e0, e1))
    return rows


# Worst scaled errors (in eps) found on the grid, either build, with some headroom. The series
# loses digits to cancellation near |z| = 8; Miller's normalisation sum J0 + 2*(J2 + J4 + ...)
# cancels like cosh(Im z) for complex arguments, handled separately below.
BOUNDS = {
    # (region, real): (J0, J1(z)/z)
    ("tiny", True): (1, 1), ("tiny", False): (1, 1),
    ("series", True): (200, 280), ("series", False): (200, 280),
    ("recur", True): (9, 5), ("recur", False): (9, 5),
    ("asym", True): (2, 2.5), ("asym", False): (4, 3),
}


def test_accuracy_against_mpmath(probe):
    worst = {}
    for z, reg, real, e0, e1 in scaled_errors(probe):
        if reg == "recur" and not real:
            # Cancellation in the normalisation sum grows like cosh(Im z).
            e0, e1 = e0 / math.cosh(z.imag), e1 / math.cosh(z.imag)
        key = (reg, real)
        w = worst.setdefault(key, [0.0, 0.0])
        w[0], w[1] = max(w[0], e0), max(w[1], e1)
        b0, b1 = BOUNDS[key]
        assert e0 <= b0 and e1 <= b1, (z, e0, e1)
    assert set(worst) == set(BOUNDS)  # every region was visited, real and complex
    print("\nworst scaled error / eps (J0, J1x):", {k: tuple(round(v, 2) for v in w)
                                                   for k, w in sorted(worst.items())})


def test_small_imaginary_parts_stay_accurate(probe):
    """The callers' range (|Im zeta| below about 1): a few eps everywhere outside the series."""
    for z, reg, real, e0, e1 in scaled_errors(probe):
        if abs(z.imag) <= 1.0 and reg in ("recur", "asym"):
            assert e0 <= 9 and e1 <= 9, (z, e0, e1)


def bits(c):
    return (math.copysign(1.0, c.real), c.real, math.copysign(1.0, c.imag), c.imag)


def rel_err(probe, z):
    j0, j1x = probe.bessel_j0_j1x(z)
    zz = mpmath.mpc(z.real, z.imag)
    r0, r1 = mpmath.besselj(0, zz), mpmath.besselj(1, zz) / zz
    return float(abs(j0 - r0) / abs(r0)) / EPS, float(abs(j1x - r1) / abs(r1)) / EPS


# q exactly 64 takes the recurrence and q exactly 625 the asymptotic expansion. The methods
# differ enough in accuracy here to tell which one ran: (z at the bound, z just below it,
# error bound at it, error bound below it, which side must be the accurate one).
BELOW = math.nextafter
BOUNDARY = [
    # real x = 8: the series cancels (about 400 eps just below), the recurrence does not.
    (complex(8.0, 0.0), complex(BELOW(8.0, 0), 0.0), "at"),
    # z = 8i: the series sums positive terms, the recurrence's normalisation cancels.
    (complex(0.0, 8.0), complex(0.0, BELOW(8.0, 0)), "below"),
    # |z| = 25 off the real axis: the recurrence loses cosh(Im z), the expansion does not.
    (complex(15.0, 20.0), complex(15.0, BELOW(20.0, 0)), "at"),
    (complex(0.0, 25.0), complex(0.0, BELOW(25.0, 0)), "at"),
]


@pytest.mark.parametrize("at,below,good", BOUNDARY)
def test_region_bounds_on_q(probe, at, below, good):
    assert at.real * at.real + at.imag * at.imag in (64.0, 625.0)
    assert below.real * below.real + below.imag * below.imag < at.real ** 2 + at.imag ** 2
    e_at, e_below = max(rel_err(probe, at)), max(rel_err(probe, below))
    acc, inacc = (e_at, e_below) if good == "at" else (e_below, e_at)
    assert acc <= 20 and inacc >= 30, (e_at, e_below)


def test_real_q_625_is_accurate(probe):
    assert 25.0 * 25.0 == 625.0
    e0, e1 = rel_err(probe, complex(25.0, 0.0))
    assert e0 <= 2 and e1 <= 2


def test_q_exactly_1e_minus_12_takes_the_series(probe):
    # 1e-6 * 1e-6 rounds to 1e-12 exactly: not tiny, so the real exit's +0.0 imaginary parts.
    assert 1e-6 * 1e-6 == 1e-12
    j0, j1x = probe.bessel_j0_j1x(complex(1e-6, 0.0))
    assert bits(j0)[2:] == (1.0, 0.0) and bits(j1x)[2:] == (1.0, 0.0)
    assert abs(j0.real - (1 - 0.25e-12)) <= EPS and abs(j1x.real - (0.5 - 0.0625e-12)) <= EPS


def test_purely_imaginary_argument(probe):
    """J0(iy) = I0(y): real up to rounding (no fold for a +0.0 or -0.0 real part)."""
    for y in (0.5, 5.0, 12.0, 26.0, 29.0):
        ref = float(mpmath.besseli(0, y))
        # Miller's normalisation (8 <= y < 25) loses up to about cosh(y) eps.
        tol = (4 * math.cosh(y) if 8 <= y < 25 else 8) * EPS * ref
        for x in (0.0, -0.0):
            j0 = probe.bessel_j0_j1x(complex(x, y))[0]
            assert abs(j0.real - ref) <= tol and abs(j0.imag) <= tol, (x, y, j0)
