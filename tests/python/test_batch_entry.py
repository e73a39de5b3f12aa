"""seamfield_six_batch at the Python boundary: the result array, argument checks with their order
and messages, the depth bound, failure reporting and degenerate controls."""
import math

import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(8)
GX4, GW4 = np.polynomial.legendre.leggauss(4)
NAN, INF = float("nan"), float("inf")


def good(**over):
    args = dict(k_p=1.0, k_m=1.5 + 0.1j, rho=np.array([1.0, 0.0]), z=np.array([0.5, 0.3]),
                zp=np.array([-0.2, 0.0]), rtol=1e-6, lam_mult=50.0, depth=20, detour=0.5,
                gx=GX, gw=GW)
    args.update(over)
    return args


def call(mod, **over):
    return mod.seamfield_six_batch(**good(**over))


def test_result_array_layout(mod):
    r = call(mod)
    assert r.dtype == np.complex128 and r.shape == (2, 6) and r.strides == (96, 16)
    assert r.flags.c_contiguous and r.flags.owndata
    e = call(mod, rho=np.empty(0), z=np.empty(0), zp=np.empty(0))
    assert e.shape == (0, 6) and e.dtype == np.complex128


BAD = [
    # dimensions come first, from the view of rho, then z, then zp
    (dict(rho=np.ones((2, 1))), "array has incorrect number of dimensions: 2; expected 1"),
    (dict(z=np.ones((2, 3))), "array has incorrect number of dimensions: 2; expected 1"),
    (dict(z=np.ones((3, 3)), zp=np.ones(5)), "array has incorrect number of dimensions: 2; expected 1"),
    (dict(rho=1.0), "array has incorrect number of dimensions: 0; expected 1"),
    (dict(zp=None), "array has incorrect number of dimensions: 0; expected 1"),
    (dict(rho=np.ones(2), zp=np.zeros((1, 1, 1)), gx=np.ones((3, 1))),
     "array has incorrect number of dimensions: 3; expected 1"),
    # lengths before the Gauss rule
    (dict(z=np.array([0.5])), "rho, z and zp must have the same length"),
    (dict(zp=np.zeros(3), gx=np.empty(0)), "rho, z and zp must have the same length"),
    # Gauss rule shapes, never the dimension message
    (dict(gx=np.ones((3, 1)), gw=np.ones(3)), "bad Gauss rule"),
    (dict(gx=GX, gw=np.ones((8, 1))), "bad Gauss rule"),
    (dict(gx=np.ones(5), gw=np.ones(4)), "bad Gauss rule"),
    (dict(gx=np.empty(0), gw=np.empty(0)), "bad Gauss rule"),
    (dict(rho=np.empty(0), z=np.empty(0), zp=np.empty(0), gx=np.empty(0), gw=np.empty(0)),
     "bad Gauss rule"),
    (dict(gx=np.ones(8), gw=np.ones(8), z=np.array([0.5, -1.0])), "need z >= 0 >= zp"),
    # geometry, point by point, test a before test b
    (dict(z=np.array([0.5, NAN])), "need z >= 0 >= zp"),
    (dict(zp=np.array([NAN, 0.0])), "need z >= 0 >= zp"),
    (dict(z=np.array([-1e-300, 0.3])), "need z >= 0 >= zp"),
    (dict(zp=np.array([5e-324, 0.0])), "need z >= 0 >= zp"),
    (dict(z=np.array([-INF, 0.3])), "need z >= 0 >= zp"),
    (dict(zp=np.array([INF, 0.0])), "need z >= 0 >= zp"),
    (dict(rho=np.array([-1.0, 0.0]), z=np.array([-1.0, 0.3])), "need z >= 0 >= zp"),
    (dict(rho=np.array([0.0]), z=np.array([0.0]), zp=np.array([0.0])), "need R > 0"),
    (dict(rho=np.array([0.0]), z=np.array([0.0]), zp=np.array([-0.0])), "need R > 0"),
    (dict(rho=np.array([-1e-300, 0.0])), "need R > 0"),
    (dict(rho=np.array([-INF, 0.0])), "need R > 0"),
    # the first failing point decides: point 0 fails only b, point 1 only a
    (dict(rho=np.array([-1.0, 0.0]), z=np.array([0.5, -0.3])), "need R > 0"),
    (dict(rho=np.array([1.0, -1.0]), z=np.array([0.5, -0.3])), "need z >= 0 >= zp"),
]


@pytest.mark.parametrize("over, msg", BAD)
def test_bad_input_is_refused_with_the_first_failing_check(mod, over, msg):
    with pytest.raises(ValueError) as e:
        call(mod, **over)
    assert str(e.value) == msg


@pytest.mark.parametrize("rho, z, zp", [
    (1.0, -0.0, 0.0),       # signed zeros count as zero
    (-0.0, 0.5, 0.0),
    (NAN, 0.5, -0.5),       # a NaN rho passes every check
    (5e-324, 0.0, 0.0),     # the smallest positive R
    (INF, 0.5, -0.5),
    (1.0, INF, -INF),
])
def test_edge_geometry_passes_the_checks(mod, rho, z, zp):
    try:
        r = call(mod, rho=np.array([rho]), z=np.array([z]), zp=np.array([zp]), depth=6)
        assert r.shape == (1, 6)
    except RuntimeError as e:  # a degenerate ray may still exhaust its budget: that is no check
        assert str(e) == "rotated tail did not go quiet inside the panel budget"


def test_depth_bound(mod, probe):
    bound = probe.batch_max_depth
    assert call(mod, depth=bound).tobytes() == call(mod, depth=30).tobytes()
    for depth in (bound + 1, 2 ** 31 - 1):
        with pytest.raises(ValueError) as e:
            call(mod, depth=depth)
        assert str(e.value).startswith(f"depth must be at most {bound}")
    # after the other checks, whose messages stay first
    with pytest.raises(ValueError, match="^bad Gauss rule$"):
        call(mod, depth=bound + 1, gx=np.empty(0), gw=np.empty(0))
    with pytest.raises(ValueError, match="^need R > 0$"):
        call(mod, depth=bound + 1, rho=np.array([-1.0, 0.0]))
    # negative depth is no bisection at all, not refused
    assert call(mod, depth=-(2 ** 31)).shape == (2, 6)


def test_a_failing_tail_raises_after_the_loop(mod):
    # d + rho = 1e-300: the ray integrand does not decay within 90 doubling panels
    rho, z, zp = np.array([1.0, 0.0, 2.0]), np.array([0.5, 1e-300, 0.1]), np.zeros(3)
    with pytest.raises(RuntimeError, match="^rotated tail did not go quiet inside the panel budget$"):
        call(mod, rho=rho, z=z, zp=zp)
    assert call(mod, rho=rho[[0, 2]], z=z[[0, 2]], zp=zp[[0, 2]]).shape == (2, 6)


CONTROLS = [NAN, INF, -INF, 0.0, -1.0]


@pytest.mark.parametrize("name", ["k_p", "k_m", "rtol", "lam_mult", "detour"])
@pytest.mark.parametrize("value", CONTROLS)
def test_degenerate_controls_terminate(mod, name, value):
    if name == "k_m":
        value = complex(value, 0.1) if math.isfinite(value) else complex(0.3, value)
    rho, z, zp = np.array([1.0, 0.0, 3.0]), np.array([0.5, 0.2, 0.0]), np.array([-0.2, 0.0, 0.0])
    try:
        r = call(mod, rho=rho, z=z, zp=zp, depth=4, gx=GX4, gw=GW4,
                 **{name: value})
        assert r.shape == (3, 6)
    except RuntimeError as e:
        assert str(e) == "rotated tail did not go quiet inside the panel budget"


@pytest.mark.parametrize("rho, z, zp", [(0.0, 0.4, -0.1), (2.0, 0.0, 0.0), (12.0, 0.3, -0.6)])
def test_row_is_head_plus_tail_then_the_rays(mod, probe, rho, z, zp):
    # the probe runs six_point's own pieces: the row is their sum in its order, bit for bit
    args = (1.0, 1.5 + 0.1j, 1e-8, 50.0, 30, 0.5, GX, GW)
    arch, tail, rays = probe.six_point_pieces(rho, z, zp, *args)
    head = np.array(arch[0])
    for piece in arch[1:]:
        head = head + np.array(piece)
    r = np.array(rays[0]) if len(rays) == 1 else np.array(rays[0]) + np.array(rays[1])
    want = (head + np.array(tail)) + r
    row = call(mod, rho=np.array([rho]), z=np.array([z]), zp=np.array([zp]), k_p=args[0],
               k_m=args[1], rtol=args[2], lam_mult=args[3], depth=args[4], detour=args[5])[0]
    assert row.tobytes() == want.tobytes()
