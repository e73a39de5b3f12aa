"""The spectral kernel, the arch and axis wrappers and the ray integrand at single points."""
import cmath
import math

import numpy as np
import pytest

import reference

NAN, INF = float("nan"), float("inf")
UP = complex(0.7071067811865476, 0.7071067811865475)
DOWN = UP.conjugate()
KP, KM = 1.0, 1.5 + 0.1j


@pytest.mark.parametrize("lam", [0.3 + 0.2j, 1.2 + 0.01j, 4.0 + 0j, 0.5 - 0.3j, 60.0 + 20.0j])
def test_kernel_matches_its_closed_form(probe, lam):
    got = np.array(probe.batch_kernel(0.4, -0.7, KP, KM, lam))
    want = reference.kernel(lam, 0.4, -0.7, KP, KM)
    # components 2, 3, 5 carry gamma_p - gamma_m, which cancels far out: allow for that
    np.testing.assert_allclose(got[[0, 1, 4]], want[[0, 1, 4]], rtol=1e-14)
    np.testing.assert_allclose(got[[2, 3, 5]], want[[2, 3, 5]], rtol=1e-11)


def test_real_axis_wavenumber_and_branch_point(probe):
    # one medium, real k: gamma = i sqrt(k^2 - t^2) below k, sqrt(t^2 - k^2) above, 0 at k
    k = 2.0
    for t in (0.5, 1.9, 2.1, 7.0):
        row = probe.batch_kernel(0.0, 0.0, k, complex(k, 0.0), complex(t, 0.0))
        gamma = cmath.sqrt(t * t - k * k) if t > k else 1j * math.sqrt(k * k - t * t)
        # component 0 = 2 t / (2 gamma), component 4 = -gamma^2 * 2t/(2 k^2 gamma)
        assert abs(row[0] - t / gamma) <= 1e-14 * abs(t / gamma)
        assert abs(row[4] + gamma * t / (k * k)) <= 1e-14 * abs(gamma * t)
    row = probe.batch_kernel(0.0, 0.0, k, complex(k, 0.0), complex(k, 0.0))
    assert all(not math.isfinite(abs(c)) or math.isnan(abs(c)) for c in row[:2])


def test_lambda_zero_gives_zeros(probe):
    row = probe.batch_kernel(0.3, -0.2, KP, KM, 0j)
    assert all(c == 0 for c in row)
    head = probe.batch_headwrap(0.3, -0.2, KP, KM, 2.0, 2.2, 0.25, 0.0)
    assert all(c == 0 for c in head)


@pytest.mark.parametrize("k, lam, side", [
    # exactly on the cut below +k: the value approached from Re lambda < Re k
    (1.5 + 0.1j, 1.5 + 0.0j, -1),
    (1.5 + 0.1j, 1.5 - 2.0j, -1),
    # exactly on the cut above -k: the value approached from Re lambda > -Re k
    (1.5 + 0.1j, -1.5 + 0.5j, +1),
])
def test_values_on_a_cut_are_the_limits_from_the_imaginary_axis_side(probe, k, lam, side):
    def comp0(l):
        return probe.batch_kernel(0.0, 0.0, 1e-3, k, l)[0]
    on = comp0(lam)
    near = comp0(lam + side * 1e-12)
    far = comp0(lam - side * 1e-12)
    assert abs(on - near) < 1e-9 * abs(on)
    assert abs(on - far) > 1e-3 * abs(on)


def test_rho_zero_and_nan_inputs(probe):
    lam = 0.8 + 0.3j
    k = probe.batch_kernel(0.5, -0.1, KP, KM, lam)
    assert probe.batch_j0core(0.5, -0.1, KP, KM, 0.0, lam) == k  # J0(0) = 1
    for row in (probe.batch_kernel(0.5, -0.1, KP, KM, complex(NAN, 0.1)),
                probe.batch_j0core(0.5, -0.1, KP, KM, NAN, lam)):
        assert all(math.isnan(c.real) or math.isnan(c.imag) for c in row)


def test_far_real_axis_underflows_to_zero(probe):
    row = probe.batch_tailwrap(1.0, -1.0, KP, KM, 2.0, 800.0)
    assert all(c == 0 for c in row)


def test_arch_wrapper_is_kernel_times_j0_times_path_derivative(probe):
    end, h, rho = 2.2, 0.3, 1.7
    for t in (0.4, 1.5, end):
        arg = t * math.pi / end
        lam = complex(t, h * math.sin(arg))
        dl = complex(1.0, math.pi / end * h * math.cos(arg))
        want = np.array(probe.batch_j0core(0.4, -0.3, KP, KM, rho, lam)) * dl
        got = np.array(probe.batch_headwrap(0.4, -0.3, KP, KM, rho, end, h, t))
        np.testing.assert_allclose(got, want, rtol=1e-15)


def test_ray_integrand_kinds(probe):
    args = (0.4, -0.3, KP, KM)
    origin, t = 30.0 + 0j, 2.5
    lam = origin + t * UP
    k = np.array(probe.batch_kernel(*args, lam))
    plain = np.array(probe.batch_ray_eval(*args, 3.0, origin, UP, 0, t))
    np.testing.assert_allclose(plain, k * UP, rtol=1e-15)
    assert probe.batch_ray_eval(*args, 3.0, origin, UP, 7, t) == list(plain)  # unknown kind: plain
    from scipy import special
    for kind, direction, h in ((1, UP, special.hankel1), (2, DOWN, special.hankel2)):
        lam = origin + t * direction
        want = np.array(probe.batch_kernel(*args, lam)) * direction * h(0, 3.0 * lam) / 2
        got = np.array(probe.batch_ray_eval(*args, 3.0, origin, direction, kind, t))
        np.testing.assert_allclose(got, want, rtol=1e-12)
    # NaN rho: NaN everywhere; zeta = 0: no finite component for either Hankel kind
    for kind in (1, 2):
        row = probe.batch_ray_eval(*args, NAN, origin, UP, kind, t)
        assert all(math.isnan(c.real) and math.isnan(c.imag) for c in row)
        row = probe.batch_ray_eval(*args, 0.0, origin, UP, kind, t)
        assert not any(math.isfinite(c.real) and math.isfinite(c.imag) for c in row)
