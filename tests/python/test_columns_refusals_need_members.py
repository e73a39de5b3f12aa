"""seamfield_six_columns refuses degenerate controls only where a rule would be built: a call
without members returns its (0, 6) array whatever the controls, and a NaN column rho gives the
rule's own NaN rows, as the batch road does, while an infinite one is still refused."""
import numpy as np
import pytest

GX, GW = np.polynomial.legendre.leggauss(8)
INF, NAN = float("inf"), float("nan")

DEGENERATE = [dict(k_p=NAN), dict(k_m=complex(INF, 0.0)), dict(lam_mult=INF),
              dict(lam_mult=0.0), dict(lam_mult=-2.0), dict(k_p=0.0, k_m=0j),
              dict(k_p=1e308, k_m=0j)]
NO_MEMBERS = [dict(rho=np.array([]), offsets=np.array([0])),
              dict(rho=np.array([INF, NAN, -1.0]), offsets=np.array([0, 0, 0, 0]))]


def call(mod, **over):
    args = dict(k_p=1.0, k_m=1.5 - 0.2j, rho=np.array([1.0]), offsets=np.array([0, 1]),
                z=np.array([0.3]), zp=np.array([-0.2]), lam_mult=30.0, p=1, detour=0.5,
                n_threads=0, gx=GX, gw=GW)
    args.update(over)
    return mod.seamfield_six_columns(**args)


@pytest.mark.parametrize("controls", DEGENERATE)
@pytest.mark.parametrize("columns", NO_MEMBERS)
def test_a_call_without_members_returns_its_empty_array(mod, controls, columns):
    out = call(mod, z=np.array([]), zp=np.array([]), **columns, **controls)
    assert out.shape == (0, 6) and out.dtype == np.complex128


@pytest.mark.parametrize("controls", DEGENERATE)
def test_a_call_with_members_still_refuses_them(mod, controls):
    with pytest.raises(ValueError):
        call(mod, **controls)


def test_nan_rho_gives_nan_rows_like_the_batch_road(mod):
    z = np.array([0.3, 0.0, 1.0])
    zp = np.array([-0.2, -0.5, 0.0])
    out = call(mod, rho=np.array([NAN, 2.0]), offsets=np.array([0, 2, 3]), z=z, zp=zp)
    batch = mod.seamfield_six_batch(1.0, 1.5 - 0.2j, np.array([NAN, NAN]), z[:2], zp[:2], 1e-8,
                                    30.0, 8, 0.5, GX, GW)
    assert np.all(np.isnan(out[:2])) and np.all(np.isnan(batch))
    # the finite column beside it is untouched by its neighbour
    alone = call(mod, rho=np.array([2.0]), z=z[2:], zp=zp[2:])
    assert out[2:].tobytes() == alone.tobytes()


def test_infinite_rho_is_still_refused(mod):
    with pytest.raises(ValueError, match="^column rho must be finite$"):
        call(mod, rho=np.array([INF]))
