"""seamfield_six_columns: every argument check in its order with its message, the controls
under which the fixed rule would never end, and rules too large for memory."""
import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(8)
INF, NAN = float("inf"), float("nan")

# Two columns (rho 1 and 2) of two members each; every case overrides some of these.
BASE = dict(k_p=1.0, k_m=1.5 - 0.2j, rho=np.array([1.0, 2.0]), offsets=np.array([0, 2, 4]),
            z=np.array([0.1, 0.2, 0.3, 0.4]), zp=np.array([-0.1, -0.2, -0.3, -0.4]),
            lam_mult=30.0, p=1, detour=0.5, n_threads=0, gx=GX, gw=GW)


def call(mod, **over):
    args = dict(BASE, **over)
    return mod.seamfield_six_columns(**args)


ONE_D = "rho, offsets, z and zp must be 1-D"
N_OFF = "offsets must have len(rho) + 1 entries"
LENS = "z and zp must have the same length"
SPAN = "offsets must span 0 .. len(z)"
MONO = "offsets must be non-decreasing"
GAUSS = "bad Gauss rule"
P_RANGE = "column p out of range"
SIDES = "need z >= 0 >= zp"
R_POS = "need R > 0"
FINITE = "k_p, k_m and lam_mult must be finite"
LAM_POS = "need lam_mult * max(|k_m|, k_p) > 0"
RHO_FIN = "column rho must be finite"
OVERFLOW = "column contour extents overflow a double"

z5 = np.array([0.1, 0.2, 0.3, 0.4, 0.5])
zp5 = -z5

CASES = [
    # dimensions, before anything else
    (dict(rho=np.ones((2, 1))), ONE_D),
    (dict(offsets=np.array([[0, 2, 4]])), ONE_D),
    (dict(z=0.5), ONE_D),
    (dict(zp=None, p=99, gx=[]), ONE_D),
    # offsets count, then z/zp lengths, then span, then order
    (dict(offsets=np.array([0, 4])), N_OFF),
    (dict(rho=np.array([1.0]), offsets=np.array([0, 9]), z=z5, zp=zp5[:4]), LENS),
    (dict(rho=np.array([1.0]), offsets=np.array([1, 5]), z=z5, zp=zp5), SPAN),
    (dict(rho=np.array([]), offsets=np.array([0]), z=z5[:3], zp=zp5[:3]), SPAN),
    (dict(offsets=np.array([0, 6, 5]), z=z5, zp=zp5), MONO),
    # the Gauss rule's shapes, before p
    (dict(gx=np.ones((8, 1))), GAUSS),
    (dict(gw=np.ones((8, 1))), GAUSS),
    (dict(gw=GW[:7]), GAUSS),
    (dict(gx=[], gw=[], p=99), GAUSS),
    (dict(p=-1), P_RANGE),
    (dict(p=21), P_RANGE),
    (dict(p=21, z=np.array([-1.0, 0.2, 0.3, 0.4])), P_RANGE),
    # members in order: sides first, then R
    (dict(z=np.array([0.1, -1e-300, 0.3, 0.4])), SIDES),
    (dict(zp=np.array([-0.1, -0.2, 1e-300, -0.4])), SIDES),
    (dict(z=np.array([0.1, NAN, 0.3, 0.4])), SIDES),
    (dict(zp=np.array([-0.1, -0.2, NAN, -0.4])), SIDES),
    (dict(rho=np.array([-1.0, 2.0]), z=np.array([-1.0, 0.2, 0.3, 0.4])), SIDES),
    (dict(rho=np.array([1.0, -2.0])), R_POS),
    (dict(rho=np.array([0.0, 2.0]), z=np.array([0.1, 0.0, 0.3, 0.4]),
          zp=np.array([-0.1, -0.0, -0.3, -0.4])), R_POS),
    (dict(rho=np.array([1.0, -1.0]), z=np.array([-1.0, 0.2, 0.3, 0.4]), p=-5), P_RANGE),
    # controls under which the rule's loops would never end, after all of the above
    (dict(k_p=NAN), FINITE),
    (dict(k_m=complex(1.0, INF)), FINITE),
    (dict(k_m=complex(NAN, 0.0)), FINITE),
    (dict(lam_mult=INF), FINITE),
    (dict(lam_mult=NAN, rho=np.array([1.0, -2.0])), R_POS),
    (dict(lam_mult=0.0), LAM_POS),
    (dict(lam_mult=-2.0), LAM_POS),
    (dict(k_p=0.0, k_m=0j), LAM_POS),
    (dict(k_p=-1.0, k_m=0j), LAM_POS),
    (dict(lam_mult=1e-200, k_p=1e-200, k_m=0j), LAM_POS),  # the product underflows to 0
    (dict(rho=np.array([1.0, INF])), RHO_FIN),
    (dict(k_p=1e300, lam_mult=1e10, z=np.zeros(4), zp=np.zeros(4)), OVERFLOW),  # no cut
    (dict(k_p=1e308, k_m=0j), OVERFLOW),  # the cut's 2.2*k_p overflows
]


@pytest.mark.parametrize("over,message", CASES)
def test_bad_input_is_refused_with_its_message(mod, over, message):
    with pytest.raises(ValueError) as e:
        call(mod, **over)
    assert str(e.value) == message


@pytest.mark.parametrize("over", [
    dict(p=0), dict(p=20, rho=np.array([1.0, 2.0]), offsets=np.array([0, 0, 0]),
                    z=np.array([]), zp=np.array([])),
    # an empty column tests nothing, not even a negative or infinite rho
    dict(rho=np.array([-1.0, INF, 2.0]), offsets=np.array([0, 0, 0, 4])),
    dict(z=np.array([-0.0, 0.2, 0.3, 0.4]), zp=np.array([0.0, -0.2, -0.3, -0.4])),
    dict(z=np.array([INF, 0.2, 0.3, 0.4])),
    dict(detour=NAN, n_threads=-3),
])
def test_edge_input_is_accepted(mod, over):
    out = call(mod, **over)
    assert out.shape == (len(over.get("z", BASE["z"])), 6)


def _too_large(mod, n_members, n_threads, **over):
    # the first member has z = zp = 0: dmin = 0, so no dead-range cut bounds the real axis
    z = np.linspace(0.0, 0.5, n_members)
    args = dict(rho=np.array([1e200]), offsets=np.array([0, n_members]), z=z, zp=-z,
                n_threads=n_threads)
    args.update(over)
    with pytest.raises(MemoryError) as e:
        call(mod, **args)
    assert str(e.value) == "column rule too large for memory"


@pytest.mark.parametrize("over", [
    dict(),                                             # period 2*pi/1e200: endless pieces
    dict(rho=np.array([1.0]), p=20, gx=np.zeros(5000), gw=np.full(5000, 4e-4)),
    dict(rho=np.array([1.0]), k_p=1e6, lam_mult=1e300 / 1e6),  # 1e300 periods of real axis
])
def test_rule_beyond_memory_fails_at_once_in_either_phase(mod, probe, over):
    _too_large(mod, 1, 1, **over)        # a small column, refused inside a worker
    if probe.omp_max_threads() >= 2:
        _too_large(mod, 64, 0, **over)   # a big column, refused on the calling thread
    # a failing small column among good ones, with several workers
    z = np.linspace(0.1, 0.5, 8)
    rho = np.array([1.0, 2.0, 1e200, 3.0] + [1.0] * 4)
    with pytest.raises(MemoryError):
        call(mod, rho=rho, offsets=np.arange(9), z=z, zp=-z, n_threads=0)
    # the module stays usable
    assert np.all(np.isfinite(call(mod)))
