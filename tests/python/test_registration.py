"""How the two functions present themselves to Python: names, generated signatures and
docstrings, keyword handling and the binding layer's conversions."""
import numpy as np
import pytest

F = "typing.SupportsFloat | typing.SupportsIndex"
C = "complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex"
I = "typing.SupportsInt | typing.SupportsIndex"
A = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
A64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
R = "numpy.typing.NDArray[numpy.complex128]"

BATCH_ARGS = [("k_p", F), ("k_m", C), ("rho", A), ("z", A), ("zp", A), ("rtol", F),
              ("lam_mult", F), ("depth", I), ("detour", F), ("gx", A), ("gw", A)]
COLUMN_ARGS = [("k_p", F), ("k_m", C), ("rho", A), ("offsets", A64), ("z", A), ("zp", A),
               ("lam_mult", F), ("p", I), ("detour", F), ("n_threads", I), ("gx", A), ("gw", A)]
BATCH_DOC = ("six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
             "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
             "UNIQUE triples only.")
COLUMN_DOC = ("six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
              "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. "
              "Parallel over columns, and over the MEMBERS of any column too big to be a unit, so "
              "a whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own "
              "count and is never raised above it. No rtol: the fixed rule's resolution is `p` "
              "and its extents the e^{-60} dead range.")

GX, GW = np.polynomial.legendre.leggauss(8)


def batch_kwargs(**over):
    kw = dict(k_p=1.0, k_m=1.5 + 0.1j, rho=np.array([0.5, 2.0, 0.0]),
              z=np.array([0.3, 0.0, 0.5]), zp=np.array([-0.2, -1.0, -0.25]), rtol=1e-6,
              lam_mult=20.0, depth=12, detour=0.5, gx=GX, gw=GW)
    kw.update(over)
    return kw


def column_kwargs(**over):
    kw = dict(k_p=1.0, k_m=1.5 + 0.1j, rho=np.array([0.5, 2.0]), offsets=np.array([0, 2, 3]),
              z=np.array([0.3, 0.1, 0.0]), zp=np.array([-0.2, -0.4, -1.0]), lam_mult=20.0, p=1,
              detour=0.5, n_threads=2, gx=GX, gw=GW)
    kw.update(over)
    return kw


CASES = [("seamfield_six_batch", BATCH_ARGS, BATCH_DOC, batch_kwargs),
         ("seamfield_six_columns", COLUMN_ARGS, COLUMN_DOC, column_kwargs)]


def func(mod, name):
    if not hasattr(mod, name):
        pytest.skip(f"{name} is not built yet")
    return getattr(mod, name)


@pytest.mark.parametrize("name, args, doc, _", CASES)
def test_signature_and_docstring(mod, name, args, doc, _):
    f = func(mod, name)
    assert f.__name__ == name
    assert f.__module__ == mod.__name__
    sig = f"{name}(" + ", ".join(f"{a}: {t}" for a, t in args) + f") -> {R}"
    assert f.__doc__ == f"{sig}\n\n{doc}\n"


@pytest.mark.parametrize("name, args, doc, kwargs", CASES)
def test_keywords_positions_and_missing(mod, name, args, doc, kwargs):
    f = func(mod, name)
    kw = kwargs()
    names = [a for a, _ in args]
    ref = f(*[kw[a] for a in names])
    assert ref.dtype == np.complex128 and ref.shape == (len(kw["z"]), 6)
    assert ref.flags.c_contiguous
    np.testing.assert_array_equal(f(**dict(reversed(list(kw.items())))), ref)
    np.testing.assert_array_equal(f(*[kw[a] for a in names[:4]],
                                    **{a: kw[a] for a in names[4:]}), ref)
    del kw["gw"]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(**kw)


@pytest.mark.parametrize("name, args, doc, kwargs", CASES)
def test_converted_inputs_match_native_arrays(mod, name, args, doc, kwargs):
    f = func(mod, name)
    whole_z = np.arange(len(kwargs()["z"]), dtype=np.float64)
    ref = f(**kwargs(z=whole_z))
    kw = kwargs(z=whole_z.astype(np.int64))            # an int64 array
    kw["rho"] = kw["rho"].tolist()                     # a list
    wide = np.zeros(2 * len(kw["zp"]))
    wide[::2] = kw["zp"]
    kw["zp"] = wide[::2]                               # a strided view
    if "offsets" in kw:
        kw["offsets"] = kw["offsets"].astype(np.float64)   # whole numbers as floats
    np.testing.assert_array_equal(f(**kw), ref)


@pytest.mark.parametrize("name, args, doc, kwargs", CASES)
def test_int_and_none_conversions(mod, name, args, doc, kwargs):
    f = func(mod, name)
    int_arg = "depth" if name == "seamfield_six_batch" else "p"
    with pytest.raises(TypeError):
        f(**kwargs(**{int_arg: 2.0}))
    np.testing.assert_array_equal(f(**kwargs(**{int_arg: True})), f(**kwargs(**{int_arg: 1})))
    with pytest.raises(TypeError):
        f(**kwargs(k_p=None))
    with pytest.raises(TypeError):
        f(**kwargs(k_m="1"))
    with pytest.raises(ValueError):   # None becomes a zero-dimensional array, refused by the body
        f(**kwargs(rho=None))
    if name == "seamfield_six_columns":
        with pytest.raises(TypeError):
            f(**kwargs(n_threads=2**31))
        np.testing.assert_array_equal(f(**kwargs(n_threads=-1)), f(**kwargs()))
        with pytest.raises(TypeError):
            f(**kwargs(offsets=None))
