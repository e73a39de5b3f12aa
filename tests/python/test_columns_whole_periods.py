"""Columns whose real axis is a whole number of periods 2*pi/rho long (rho = n*pi as NumPy forms
it): the rule keeps all its pieces, so component 0 with equal media is exp(-i k R)/R to the
accuracy of p, as it is one ulp of rho away on either side."""
import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(16)
Z, ZP = 0.4, -0.4  # z - zp = 0.8: 60/0.8 = 75 lies beyond every lam_max below, so no cut

# (k, lam_mult, n): (lam_max - head_end) / (2/n) = (lam_mult - 1.1) * k * n / 2 is a whole number
GEOMETRIES = [(1.0, 60.0, n) for n in (20, 40, 60)] + [(2.0, 30.0, n) for n in (10, 20, 30)] + \
             [(0.5, 60.0, n) for n in (40, 80)]
# relative error of the rule at p with 16 Gauss points, with room to spare
BOUND = {0: 1e-3, 1: 5e-5, 2: 1e-6, 3: 1e-9, 4: 1e-12, 5: 1e-12, 6: 1e-12}


def component0_errors(mod, k, lam_mult, p, rhos, n_threads):
    rhos = np.asarray(rhos)
    big_r = np.hypot(rhos, Z - ZP)
    ref = np.exp(-1j * k * big_r) / big_r
    n = len(rhos)
    out = mod.seamfield_six_columns(k, complex(k, 0.0), rhos, np.arange(n + 1), np.full(n, Z),
                                    np.full(n, ZP), lam_mult, p, 0.5, n_threads, GX, GW)
    return np.abs(out[:, 0] - ref) / np.abs(ref)


@pytest.mark.parametrize("k,lam_mult,n", GEOMETRIES)
def test_whole_periods_match_the_closed_form(mod, k, lam_mult, n):
    rho = n * np.pi
    rhos = [rho, np.nextafter(rho, 0.0), np.nextafter(rho, np.inf)]
    for p in sorted(BOUND):
        errs = component0_errors(mod, k, lam_mult, p, rhos, n_threads=0)
        assert errs[0] < BOUND[p], (p, errs)
        # no worse than the neighbouring geometries: the exact one is not a special case
        assert errs[0] <= 2 * max(errs[1:]) + 1e-13, (p, errs)


def test_whole_periods_as_a_big_column(mod, probe):
    """The same rule when the column is big (built on the calling thread)."""
    k, lam_mult, n = GEOMETRIES[0]
    rho = n * np.pi
    members = 4 * max(2, probe.omp_max_threads())
    z = np.full(members, Z)
    zp = np.full(members, ZP)
    big_r = np.hypot(rho, Z - ZP)
    ref = np.exp(-1j * k * big_r) / big_r
    out = mod.seamfield_six_columns(k, complex(k, 0.0), np.array([rho, 1.0]),
                                    np.array([0, members, members + 1]), np.append(z, 0.3),
                                    np.append(zp, -0.1), lam_mult, 4, 0.5, 0, GX, GW)
    assert np.max(np.abs(out[:members, 0] - ref) / abs(ref)) < BOUND[4]
