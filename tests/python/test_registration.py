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
INT_ARG = {"seamfield_six_batch": "depth", "seamfield_six_columns": "p"}
FLOAT_ARG = {"seamfield_six_batch": "rtol", "seamfield_six_columns": "lam_mult"}
KWARGS = {name: kwargs for name, _, _, kwargs in CASES}


def assert_same_bits(a, b):
    np.testing.assert_array_equal(a, b)
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name, args, doc, _", CASES)
def test_signature_and_docstring(mod, name, args, doc, _):
    f = getattr(mod, name)  # an unregistered function fails here, as everywhere below
    assert f.__name__ == name
    assert f.__module__ == mod.__name__
    sig = f"{name}(" + ", ".join(f"{a}: {t}" for a, t in args) + f") -> {R}"
    assert f.__doc__ == f"{sig}\n\n{doc}\n"


@pytest.mark.parametrize("name, args, doc, kwargs", CASES)
def test_keywords_positions_and_missing(mod, name, args, doc, kwargs):
    f = getattr(mod, name)
    kw = kwargs()
    names = [a for a, _ in args]
    ref = f(*[kw[a] for a in names])
    assert ref.dtype == np.complex128 and ref.shape == (len(kw["z"]), 6)
    assert ref.flags.c_contiguous
    assert_same_bits(f(**dict(reversed(list(kw.items())))), ref)
    assert_same_bits(f(*[kw[a] for a in names[:4]],
                                    **{a: kw[a] for a in names[4:]}), ref)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(*[kw[a] for a in names[:-1]])                # gw missing, by position
    del kw["gw"]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(**kw)


@pytest.mark.parametrize("name, args, doc, kwargs", CASES)
def test_converted_inputs_match_native_arrays(mod, name, args, doc, kwargs):
    f = getattr(mod, name)
    whole_z = np.arange(len(kwargs()["z"]), dtype=np.float64)
    ref = f(**kwargs(z=whole_z))
    kw = kwargs(z=whole_z.astype(np.int64))            # an int64 array
    kw["rho"] = kw["rho"].tolist()                     # a list
    wide = np.zeros(2 * len(kw["zp"]))
    wide[::2] = kw["zp"]
    kw["zp"] = wide[::2]                               # a strided view
    kw["gx"] = kw["gx"].astype(">f8")                  # big-endian float64
    kw["gw"] = tuple(kw["gw"])                         # a tuple
    if "offsets" in kw:
        kw["offsets"] = kw["offsets"].astype(np.float64)   # whole numbers as floats
    assert_same_bits(f(**kw), ref)


@pytest.mark.parametrize("name, args, doc, kwargs", CASES)
def test_scalars_convert_to_the_values_they_stand_for(mod, name, args, doc, kwargs):
    f = getattr(mod, name)
    int_arg = INT_ARG[name]
    ref = f(**kwargs(**{int_arg: 1}))
    for over in ({int_arg: True}, {int_arg: np.int32(1)},
                 {int_arg: np.float32(1.75)},          # not a float: truncated through int()
                 dict(k_p=1, lam_mult=np.float64(20.0), k_m=np.complex128(1.5 + 0.1j)),
                 dict(lam_mult=20)):
        assert_same_bits(f(**kwargs(**{int_arg: 1, **over})), ref)
    # a real k_m is the complex number with a zero imaginary part
    assert_same_bits(f(**kwargs(k_m=1.5)), f(**kwargs(k_m=1.5 + 0j)))
    with pytest.raises(ValueError):   # None becomes a zero-dimensional array, refused by the body
        f(**kwargs(rho=None))
    if name == "seamfield_six_columns":
        assert_same_bits(f(**kwargs(n_threads=-1)), f(**kwargs()))


# Arguments the conversions refuse before any body runs.
REFUSED = [(name, over) for name in KWARGS for over in (
    {INT_ARG[name]: 2.0}, {INT_ARG[name]: np.float64(3)}, {INT_ARG[name]: 2**31},
    dict(k_p=None), {FLOAT_ARG[name]: "1e-6"}, dict(k_m=None), dict(k_m="1"), dict(gx=object()),
)] + [("seamfield_six_columns", dict(n_threads=2**31)),
      ("seamfield_six_columns", dict(offsets=None))]


@pytest.mark.parametrize("name, over", REFUSED, ids=[
    f"{n[10:]}-{k}={'object()' if type(v) is object else repr(v)}"
    for n, o in REFUSED for k, v in o.items()])
def test_refused_conversions_are_type_errors(mod, name, over):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(mod, name)(**KWARGS[name](**over))
