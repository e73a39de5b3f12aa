"""seamfield_six_columns: closed forms, agreement with the batch road, and rows that do not
depend on threads, schedule, grouping or build beyond the last bits."""
import os

import numpy as np
import pytest

import reference

GX, GW = np.polynomial.legendre.leggauss(16)
K = 1.3


def six_columns(mod, rho, offsets, z, zp, *, k_p=K, k_m=K + 0j, lam_mult=30.0, p=3, detour=0.5,
                n_threads=0, gx=GX, gw=GW):
    return mod.seamfield_six_columns(k_p, k_m, np.asarray(rho, float), np.asarray(offsets),
                                     np.asarray(z, float), np.asarray(zp, float), lam_mult, p,
                                     detour, n_threads, gx, gw)


@pytest.fixture(scope="module")
def point_table():
    """Columns over rho = 0 .. 40, each with members from nearly touching to well apart."""
    rhos = [0.0, 0.3, 1.0, 3.0, 10.0, 40.0]
    heights = [(0.05, 0.0), (0.0, -0.2), (0.3, -0.4), (1.0, -0.5), (2.5, -0.5), (0.0, 0.0)]
    z, zp, offsets = [], [], [0]
    for r in rhos:
        for a, b in heights:
            if r == 0 and a == b:
                continue
            z.append(a)
            zp.append(b)
        offsets.append(len(z))
    return np.array(rhos), np.array(offsets), np.array(z), np.array(zp)


@pytest.fixture(scope="module")
def fill():
    """A grouping with empty, single-member, mid-size and one dominant column."""
    rng = np.random.default_rng(899)
    sizes = [3, 0, 1, 17, 150, 0, 5, 40, 2]
    rho = rng.uniform(0.0, 8.0, len(sizes))
    rho[2] = 0.0
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    n = offsets[-1]
    z = rng.uniform(0.0, 2.0, n)
    zp = -rng.uniform(0.0, 2.0, n)
    z[5] = 0.0
    zp[5] = 0.0
    z[6] = 0.0
    return rho, offsets, z, zp


def test_equal_media_give_the_sommerfeld_identity(mod, point_table):
    rho, offsets, z, zp = point_table
    out = six_columns(mod, *point_table, p=5)
    r = np.repeat(rho, np.diff(offsets))
    big_r = np.sqrt(r ** 2 + (z - zp) ** 2)
    ref = np.exp(-1j * K * big_r) / big_r
    assert out.shape == (len(z), 6) and out.dtype == np.complex128 and out.flags.c_contiguous
    assert np.max(np.abs(out[:, 0] - ref) / np.abs(ref)) < 1e-12
    assert np.max(np.abs(out[:, 1] * K ** 2 - ref) / np.abs(ref)) < 1e-12
    assert np.all(out[:, [2, 3, 5]] == 0)


def test_sommerfeld_error_falls_with_p(mod, point_table):
    rho, offsets, z, zp = point_table
    r = np.repeat(rho, np.diff(offsets))
    big_r = np.sqrt(r ** 2 + (z - zp) ** 2)
    ref = np.exp(-1j * K * big_r) / big_r
    errs = [np.max(np.abs(six_columns(mod, *point_table, p=p)[:, 0] - ref) / np.abs(ref))
            for p in range(4)]
    assert all(b < a / 10 for a, b in zip(errs, errs[1:])), errs


def test_approaches_the_batch_road_as_p_grows(mod, point_table):
    """A single-member column follows the batch road's plan; only the quadrature differs."""
    rho, offsets, z, zp = point_table
    k_m = 1.9 - 0.15j
    single = np.arange(len(z) + 1)
    r = np.repeat(rho, np.diff(offsets))
    batch = mod.seamfield_six_batch(K, k_m, r, z, zp, 1e-12, 30.0, 24, 0.5, GX, GW)
    scale = np.max(np.abs(batch), axis=1, keepdims=True)
    diffs = []
    for p in range(7):
        cols = six_columns(mod, r, single, z, zp, k_m=k_m, p=p)
        diffs.append(np.max(np.abs(cols - batch) / scale))
    print("relative difference to the batch road, p = 0..6:", diffs)
    # from p = 3 on the difference is the batch road's own tolerance level (worst at z = zp = 0)
    assert max(diffs[3:]) < 1e-9
    assert diffs[0] > 10 * diffs[6]


def test_rows_do_not_depend_on_thread_count(mod, fill):
    counts = sorted({1, 2, 3, os.cpu_count() or 1, 0})
    outs = [six_columns(mod, *fill, k_m=2.1 - 0.3j, n_threads=t) for t in counts]
    for t, o in zip(counts[1:], outs[1:]):
        assert o.tobytes() == outs[0].tobytes(), t


def _equal_separation_members(n):
    t = -np.arange(n) / 256.0
    return 1.0 + t, t  # z - zp == 1 exactly


@pytest.mark.parametrize("k_m", [2.1 - 0.3j, K + 0j])
def test_grouping_does_not_change_rows(mod, probe, k_m):
    """Members with one z - zp build the same rule whether they form one small column, one big
    column or many single-member columns, so every row is the same bit for bit."""
    if probe.omp_max_threads() < 2:
        pytest.skip("a big column needs a team of two or more threads")
    n = 200
    z, zp = _equal_separation_members(n)
    rho = 2.7
    one = six_columns(mod, [rho], [0, n], z, zp, k_m=k_m, n_threads=1)      # small column
    big = six_columns(mod, [rho, 0.5], [0, n, n + 1], np.append(z, 0.3), np.append(zp, -0.1),
                      k_m=k_m, n_threads=0)                                # big when >1 thread
    many = six_columns(mod, np.full(n, rho), np.arange(n + 1), z, zp, k_m=k_m, n_threads=0)
    assert big[:n].tobytes() == one.tobytes()
    assert many.tobytes() == one.tobytes()


def test_rows_keep_member_order_and_empty_call(mod, fill):
    rho, offsets, z, zp = fill
    out = six_columns(mod, *fill)
    # each column evaluated alone gives the same rows at the same places
    for c in range(len(rho)):
        a, b = offsets[c], offsets[c + 1]
        alone = six_columns(mod, rho[c:c + 1], [0, b - a], z[a:b], zp[a:b], n_threads=1)
        assert alone.tobytes() == out[a:b].tobytes()
    empty = six_columns(mod, [], [0], [], [])
    assert empty.shape == (0, 6) and empty.dtype == np.complex128


def test_both_builds_agree(both_mods, fill):
    sse2, avx2 = both_mods
    for k_m, p in [(2.1 - 0.3j, 2), (K + 0j, 4), (0.6 + 0.02j, 1)]:
        a = six_columns(sse2, *fill, k_m=k_m, p=p)
        b = six_columns(avx2, *fill, k_m=k_m, p=p)
        scale = np.max(np.abs(a), axis=1, keepdims=True)
        assert np.max(np.abs(a - b) / scale) < 1e-12
        assert a.tobytes() != b.tobytes()  # the builds really differ in the last bits


@pytest.fixture(scope="module")
def real_axis_reference():
    """Unequal media: the six integrals taken along the real axis just above the branch
    points by SciPy's adaptive quadrature, with the NumPy kernel."""
    from scipy.integrate import quad_vec
    from scipy.special import j0

    k_p, k_m = 1.0, 1.8 - 0.12j

    def integrand(x, rho, z, zp):
        v = reference.kernel(x + 1e-30j, z, zp, k_p, k_m) * j0(rho * x)
        return np.concatenate([v.real, v.imag])

    points = [(0.5, 0.3, -0.2), (2.0, 0.1, -0.4), (0.0, 0.5, -0.5), (6.0, 0.2, -0.3)]
    refs = []
    for rho, z, zp in points:
        r, _ = quad_vec(lambda x: integrand(x, rho, z, zp), 0, 80 / (z - zp), epsrel=1e-12,
                        epsabs=0, points=[k_p, abs(k_m.real)], limit=20000)
        refs.append(r[:6] + 1j * r[6:])
    return k_p, k_m, np.array(points).T, np.array(refs)


def test_unequal_media_match_a_real_axis_quadrature(mod, real_axis_reference):
    k_p, k_m, (rho, z, zp), ref = real_axis_reference
    out = six_columns(mod, rho, np.arange(len(rho) + 1), z, zp, k_p=k_p, k_m=k_m, p=4)
    assert np.max(np.abs(out - ref) / np.max(np.abs(ref), axis=1, keepdims=True)) < 1e-11
