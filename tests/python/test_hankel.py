"""H0^(1) and H0^(2) through Amos' besh: values against SciPy (the same routine) and the rules
that turn rejected arguments and flagged results into NaN."""
import math

import numpy as np
import pytest
import scipy.special as sc

NAN, INF = math.nan, math.inf
SCIPY = {1: sc.hankel1, 2: sc.hankel2}


def bits(c):
    return (math.copysign(1.0, c.real), c.real, math.copysign(1.0, c.imag), c.imag)


def test_values_agree_with_scipy(probe):
    worst = 0.0
    n = 0
    for r in np.geomspace(1e-5, 3e3, 60):
        for th in np.linspace(-math.pi, math.pi, 25):
            z = complex(r * math.cos(th), r * math.sin(th))
            for kind in (1, 2):
                want = complex(SCIPY[kind](0, z))
                if not np.isfinite(want) or want == 0:
                    continue  # overflow / underflow: the rules below
                got = probe.hankel0(kind, z)
                worst = max(worst, abs(got - want) / abs(want))
                n += 1
    assert n > 2000
    # The same besh underneath; the AVX2 build may fuse multiply-adds inside it.
    assert worst <= 1e-14, worst
    print(f"\nworst relative difference from scipy over {n} values: {worst:.3g}")


@pytest.mark.parametrize("zeta", [complex(NAN, 0.0), complex(0.0, NAN), complex(NAN, NAN),
                                  complex(NAN, INF), complex(INF, NAN)])
@pytest.mark.parametrize("kind", [1, 2])
def test_nan_argument_gives_nan(probe, kind, zeta):
    h = probe.hankel0(kind, zeta)
    assert math.isnan(h.real) and math.isnan(h.imag)


@pytest.mark.parametrize("zeta", [complex(0.0, 0.0), complex(-0.0, 0.0), complex(0.0, -0.0),
                                  complex(-0.0, -0.0)])
def test_zero_argument(probe, zeta):
    h1 = probe.hankel0(1, zeta)  # besh rejects it (flag 1)
    assert math.isnan(h1.real) and math.isnan(h1.imag)
    h2 = probe.hankel0(2, zeta)  # fixed answer, no library call
    assert math.isnan(h2.real) and h2.imag == INF


# Arguments with a known besh outcome (underflow count nz, error flag ierr).
FLAGGED = [
    (1, 1e16 + 0j),   # ierr 4: |zeta| too large, no result
    (2, 1e16 + 0j),
    (1, 1e-310j),     # ierr 2: |zeta| below the underflow limit
    (2, 800j),        # ierr 2: overflow (H2 grows like e^Im zeta)
    (1, -800j),
]


@pytest.mark.parametrize("kind,zeta", FLAGGED)
def test_flagged_results_give_nan(probe, kind, zeta):
    h = probe.hankel0(kind, zeta)
    assert math.isnan(h.real) and math.isnan(h.imag)


# nz = 1: the member underflowed and besh leaves it as a signed zero, which is used; 5e7i also
# carries ierr 3 (precision loss).
UNDERFLOW = [
    (1, 800j, (0.0, -0.0)),
    (1, complex(3.0, 720.0), (0.0, -0.0)),
    (1, 5e7j, (0.0, -0.0)),
    (2, -800j, (-0.0, 0.0)),
    (2, complex(5.0, -705.0), (-0.0, 0.0)),
]


@pytest.mark.parametrize("kind,zeta,want", UNDERFLOW)
def test_underflowed_value_is_used(probe, kind, zeta, want):
    assert bits(probe.hankel0(kind, zeta)) == bits(complex(*want))


@pytest.mark.parametrize("kind", [1, 2])
def test_precision_loss_flag_keeps_the_value(probe, kind):
    # |zeta| > sqrt(0.5/eps): besh flags ierr 3 but the value is usable.
    h = probe.hankel0(kind, 5e7 + 0j)
    ref = complex(SCIPY[kind](0, 5e7))
    assert np.isfinite(h) and abs(h - ref) <= 1e-12 * abs(ref)
    # Leading asymptotic term sqrt(2/(pi x)) e^(+-i(x - pi/4)) as an independent check.
    x = 5e7
    lead = math.sqrt(2 / (math.pi * x)) * complex(math.cos(x - math.pi / 4),
                                                 (1 if kind == 1 else -1) * math.sin(x - math.pi / 4))
    assert abs(h - lead) <= 5e-8 * abs(lead)
