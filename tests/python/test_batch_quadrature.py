"""The segment quadrature and the rotated-ray panels on test integrands (probe build)."""
import math

import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(5)
NAN, INF = float("nan"), float("inf")

# f_c(t) = coef_c * exp(alpha_c * t): smooth, oscillating and growing components.
COEF = [1.0, 2 - 1j, 0.5j, -3.0, 1 + 1j, 0.25]
ALPHA = [0.0, 1j, -2.0, 3 + 4j, -1j, 0.5]


def exact(a, b):
    return np.array([c * (b - a) if al == 0 else c * (np.exp(al * b) - np.exp(al * a)) / al
                     for c, al in zip(COEF, ALPHA)])


def gauss(probe, a, b, coef=COEF, alpha=ALPHA, gx=GX, gw=GW):
    block, _ = probe.quad_gauss(coef, alpha, a, b, gx, gw, len(gx))
    return block


def adaptive(probe, a, b, rtol, depth, whole=None, coef=COEF, alpha=ALPHA, ng=None):
    return probe.quad_adaptive(coef, alpha, a, b, rtol, depth, GX, GW,
                               len(GX) if ng is None else ng, whole, 1e-300)


def same_bits(x, y):
    x, y = np.asarray(x, complex), np.asarray(y, complex)
    return x.tobytes() == y.tobytes()


def test_adaptive_reaches_the_tolerance_against_the_exact_integral(probe):
    ref = exact(0.0, 2.0)
    for rtol in (1e-6, 1e-10, 1e-13):
        block, _ = adaptive(probe, 0.0, 2.0, rtol, 40)
        assert np.abs(np.array(block) - ref).max() <= 10 * rtol * np.abs(ref).max()


def test_no_nodes_gives_zeros_without_evaluating(probe):
    block, n = probe.quad_gauss(COEF, ALPHA, 0.0, 1.0, GX, GW, 0)
    assert n == 0 and same_bits(block, [0j] * 6)
    for rtol in (1e-8, -1.0):  # accepted at once, or after a full bisection: zeros either way
        block, n = adaptive(probe, 0.0, 1.0, rtol, 3, ng=0)
        assert n == 0 and same_bits(block, [0j] * 6)


def test_empty_and_backward_segments(probe):
    block, _ = adaptive(probe, 0.7, 0.7, 1e-8, 5)
    assert same_bits(block, [0j] * 6)
    # an infinite integrand at the single node: inf * weight 0 gives NaN in that part only
    block, _ = adaptive(probe, 0.7, 0.7, 1e-8, 5, coef=[complex(INF, 1.0)] + COEF[1:])
    assert math.isnan(block[0].real) and block[0].imag == 0
    fwd, _ = adaptive(probe, 0.0, 1.5, 1e-10, 30)
    back, _ = adaptive(probe, 1.5, 0.0, 1e-10, 30)
    np.testing.assert_allclose(back, -np.array(fwd), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("depth", [0, -3])
def test_depth_zero_or_less_is_the_untested_sum_of_the_halves(probe, depth):
    # only the halves are evaluated: no whole-segment estimate where nothing tests it
    block, n = adaptive(probe, 0.0, 3.0, -1.0, depth)
    halves = np.array(gauss(probe, 0.0, 1.5)) + np.array(gauss(probe, 1.5, 3.0))
    assert same_bits(block, halves) and n == 2 * len(GX)
    block, n = adaptive(probe, 0.0, 3.0, -1.0, depth, whole=gauss(probe, 0.0, 3.0))
    assert same_bits(block, halves) and n == 2 * len(GX)


def test_failing_tests_sum_the_eighths_in_pairs(probe):
    q = [np.array(gauss(probe, j / 8 * 2.0, (j + 1) / 8 * 2.0)) for j in range(8)]
    want = ((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]))
    for rtol in (-1.0, NAN):
        block, n = adaptive(probe, 0.0, 2.0, rtol, 2)
        assert same_bits(block, want)
        assert n == (2 ** (2 + 2) - 1) * len(GX)


def test_whole_estimate_handed_down_gives_the_same_bits_with_fewer_evaluations(probe):
    w = gauss(probe, 0.0, 2.0)
    for rtol, depth in ((1e-9, 30), (-1.0, 3), (1e-3, 2)):
        a, na = adaptive(probe, 0.0, 2.0, rtol, depth)
        b, nb = adaptive(probe, 0.0, 2.0, rtol, depth, whole=w)
        assert same_bits(a, b) and nb == na - len(GX)


def test_equality_accepts(probe):
    # constant 1 on [0, 1] with the one-node rule: both halves give 0.5 exactly, S = 1; a given
    # whole estimate of 0.75 makes err = 0.25 = scale * rtol exactly
    one = [1.0] + [0.0] * 5
    zero = [0.0] * 6
    whole = [0.75] + [0.0] * 5
    args = (one, zero, 0.0, 1.0)
    block, n = probe.quad_adaptive(*args, 0.25, 1, [0.0], [2.0], 1, whole, 1e-300)
    assert n == 2 and block[0] == 1.0
    below = math.nextafter(0.25, 0.0)
    block, n = probe.quad_adaptive(*args, below, 1, [0.0], [2.0], 1, whole, 1e-300)
    assert n == 2 + 2 + 2 and block[0] == 1.0
    # S exactly zero: scale 0, so the bound is 1e-300 * rtol, absolute
    zeros = [0.0] * 6
    for w0, evals in ((1e-300, 2), (2e-300, 6)):
        block, n = probe.quad_adaptive(zeros, zero, 0.0, 1.0, 1.0, 1, [0.0], [2.0], 1,
                                       [w0] + [0.0] * 5, 1e-300)
        assert n == evals and same_bits(block, [0j] * 6)


def test_nan_component_is_ignored_by_the_test_and_kept_in_the_result(probe):
    clean, n_clean = adaptive(probe, 0.0, 2.0, 1e-9, 30)
    coef = list(COEF)
    coef[2] = complex(NAN, 1.0)
    dirty, n_dirty = adaptive(probe, 0.0, 2.0, 1e-9, 30, coef=coef)
    assert n_dirty == n_clean
    assert math.isnan(dirty[2].real)
    assert same_bits([dirty[c] for c in (0, 1, 3, 4, 5)], [clean[c] for c in (0, 1, 3, 4, 5)])


def test_an_infinite_part_outweighs_nan_in_the_norm(probe):
    # component 0 is inf + NaN i: its modulus is +inf, so scale = +inf and the first test passes
    coef = [complex(INF, NAN)] + COEF[1:]
    _, n = adaptive(probe, 0.0, 2.0, 1e-12, 10, coef=coef)
    assert n == 3 * len(GX)
    _, n = adaptive(probe, 0.0, 2.0, 0.0, 3, coef=coef)  # rtol 0: 0 * inf is NaN, never passes
    assert n == (2 ** 5 - 1) * len(GX)


# --- ray panels: component 0 integrates to p[k] on panel k ---

def panels(probe, p, rtol=0.5, depth=4):
    ok, block, used = probe.ray_panels_test(list(p), 1.0, rtol, depth, GX, GW)
    return ok, block, used


def test_zero_or_nan_ray_is_quiet_after_two_panels(probe):
    ok, block, used = panels(probe, [0.0] * 10)
    assert ok and used == 2 and same_bits(block, [0j] * 6)
    ok, block, used = panels(probe, [NAN] * 10)
    assert ok and used == 2 and math.isnan(block[0].real)


def test_a_loud_panel_restarts_the_quiet_count(probe):
    # rtol 0.5: quiet when 0.5 * |sum| > |panel|
    ok, block, used = panels(probe, [1, 0.1, 5, 0.1, 10, 0.1, 0.1, 0, 0, 0])
    assert ok and used == 7
    assert abs(block[0] - 16.4) < 1e-12


def alternating(last_two):
    # odd panels (1-based) loud with growing integrals, even ones quiet, panel 88 loud too
    p = [4.0 ** k if k % 2 == 0 else 1.0 for k in range(87)] + [4.0 ** 87]
    return p + last_two


@pytest.mark.parametrize("last_two, ok", [([1.0, 1.0], True), ([1.0, 4.0 ** 90], False)])
def test_the_ninetieth_panel_still_counts(probe, last_two, ok):
    got, _, used = panels(probe, alternating(last_two))
    assert got is ok and used == 90


def test_rtol_zero_is_quiet_only_on_a_zero_sum(probe):
    ok, _, used = panels(probe, [1.0] * 100, rtol=0.0)
    assert not ok and used == 90


def test_ray_with_nan_cap_starts_at_a_quarter_efold(probe):
    # same ray, cap NaN versus cap = efold/4: identical panels, identical bits
    args = (0.5, -0.2, 1.0, 1.5 + 0.1j, 2.0, 30 + 0j, complex(0.7071067811865476, 0.7071067811865475), 1)
    a = probe.batch_ray_integral(*args, NAN, 0.8, 1e-8, 20, GX, GW)
    b = probe.batch_ray_integral(*args, 0.2, 0.8, 1e-8, 20, GX, GW)
    assert a[0] and same_bits(a[1], b[1])
