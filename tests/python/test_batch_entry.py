"""seamfield_six_batch at the Python boundary: registration, argument checks with their order and
messages, conversions, the depth bound, failure reporting and degenerate controls."""
import math

import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(8)
GX4, GW4 = np.polynomial.legendre.leggauss(4)
NAN, INF = float("nan"), float("inf")
NAMES = ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"]
DOC = ("six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
       "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
       "triples only.")


def good(**over):
    args = dict(k_p=1.0, k_m=1.5 + 0.1j, rho=np.array([1.0, 0.0]), z=np.array([0.5, 0.3]),
                zp=np.array([-0.2, 0.0]), rtol=1e-6, lam_mult=50.0, depth=20, detour=0.5,
                gx=GX, gw=GW)
    args.update(over)
    return args


def call(mod, **over):
    return mod.seamfield_six_batch(**good(**over))


def test_registration_and_signature(mod):
    f = mod.seamfield_six_batch
    assert f.__name__ == "seamfield_six_batch" and f.__module__ == mod.__name__
    head, blank, doc = f.__doc__.split("\n")[:3]
    assert head.startswith("seamfield_six_batch(k_p: typing.SupportsFloat | typing.SupportsIndex,")
    assert head.endswith(") -> numpy.typing.NDArray[numpy.complex128]")
    assert [a.split(":")[0].strip() for a in head[head.index("(") + 1:head.rindex(")")].split(", ")
            if ":" in a] == NAMES
    assert blank == "" and doc == DOC
    # every argument by keyword, in any order; positional then keyword
    kw = good()
    a = f(**dict(reversed(list(kw.items()))))
    b = f(*[kw[n] for n in NAMES[:4]], **{n: kw[n] for n in NAMES[4:]})
    assert a.tobytes() == b.tobytes()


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


def test_conversions(mod):
    for over in (dict(depth=2.0), dict(depth=np.float64(3)), dict(k_p=None), dict(depth=2 ** 31),
                 dict(rtol="1e-6"), dict(k_m=None), dict(gx=object())):
        with pytest.raises(TypeError):
            call(mod, **over)
    with pytest.raises(TypeError):
        kw = good()
        del kw["gw"]
        mod.seamfield_six_batch(**kw)
    # converted copies give the same rows as the native arrays
    base = call(mod)
    conv = call(mod, rho=[1.0, 0.0], z=np.array([[0.5, 9.0], [0.3, 9.0]])[:, 0],
                zp=np.array([-0.2, 9.0, 0.0, 9.0])[::2], depth=np.int32(20), k_p=np.float64(1),
                k_m=np.complex128(1.5 + 0.1j))
    assert base.tobytes() == conv.tobytes()
    z_int = call(mod, z=np.array([2, 1], dtype=np.int64))
    assert z_int.tobytes() == call(mod, z=np.array([2.0, 1.0])).tobytes()
    assert call(mod, depth=True).shape == (2, 6)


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
