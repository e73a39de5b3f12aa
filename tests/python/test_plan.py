"""The contour plan: head_end, lam_max, arch height and breakpoints with and without the
e^-60 dead-range cut, and at each boundary of its rules."""
import math

import pytest


def test_a_cut_with_two_media(probe):
    # 100*|k_m| > 60/d = 30: the cut sets head_end to 2.2*k_p and lam_max to 60/d
    k_m = 1.5 + 0.2j
    r = probe.plan_contour(1.0, k_m, 100.0, 0.5, 2.0, 3.0)
    assert r["kmax"] == abs(k_m)
    assert r["head_end"] == 2.2
    assert r["lam_max"] == 30.0
    assert r["arch_height"] == 0.5 / 3.0
    expect = sorted({0.0, 2.2, *((j * 2.2) / 7 for j in range(1, 7)),
                     *(f * 1.0 for f in (1, 0.85, 1.15, 0.6, 1.4)),
                     *(f * 1.5 for f in (1, 0.85, 1.15, 0.6, 1.4))})
    assert len(expect) == 18
    assert r["breakpoints"] == expect
    assert r["efold_len"] == 1.4142135623730951 / 5


def test_no_cut_on_the_axis(probe):
    # rho = 0 caps the arch height at 0.35*head_end; of k_p's multiples only 1, 0.85 and 0.6
    # lie below head_end = 2.2
    r = probe.plan_contour(2.0, 0.5 + 0.05j, 50.0, 1.0, 0.5, 0.0)
    assert r["kmax"] == 2.0
    assert r["head_end"] == 1.1 * 2.0
    assert r["lam_max"] == 100.0  # below 60/0.5 = 120: no cut
    assert r["arch_height"] == 0.35 * (1.1 * 2.0)  # detour/1e-12 is larger
    h = 1.1 * 2.0
    expect = sorted([0.0, h, *((j * h) / 7 for j in range(1, 7)), 2.0, 0.85 * 2.0, 0.6 * 2.0,
                     *(f * 0.5 for f in (1, 0.85, 1.15, 0.6, 1.4))])
    assert len(expect) == 16
    assert r["breakpoints"] == expect
    assert r["efold_len"] == 1.4142135623730951 / 0.5


def base(h):
    return [0.0, h, *((j * h) / 7 for j in range(1, 7))]


def multiples(w):
    return [f * w for f in (1, 0.85, 1.15, 0.6, 1.4)]


NAN = math.nan
KM = 1.5 + 0.2j
HE = 1.1 * abs(KM)  # head_end without a cut for k_m = KM
SEVEN = 60 / 7  # 60/d == 7.0 exactly: base breakpoints 0..7 are the integers
# (name, (k_p, k_m, lam_mult, detour, d, rho), expected values; "bp" lists breakpoint values
# whose sorted set the breakpoints must equal.)
PLAN_CASES = [
    ("nan rho: 0.35*head_end", (1.0, KM, 100.0, 0.5, 2.0, NAN),
     {"head_end": 2.2, "lam_max": 30.0, "arch_height": 0.35 * 2.2}),
    ("d = 0: no cut", (1.0, KM, 100.0, 0.5, 0.0, 3.0),
     {"head_end": HE, "lam_max": 100.0 * abs(KM), "efold_len": 1.4142135623730951 / 3.0}),
    ("d < 0: no cut", (1.0, KM, 100.0, 0.5, -1.0, 3.0),
     {"head_end": HE, "lam_max": 100.0 * abs(KM)}),
    ("nan d: no cut", (1.0, KM, 100.0, 0.5, NAN, 3.0),
     {"head_end": HE, "lam_max": 100.0 * abs(KM)}),
    ("lam_max exactly 60/d: no cut", (2.0, 0.5 + 0j, 15.0, 1.0, 2.0, 1.0),
     {"head_end": 2.2, "lam_max": 30.0}),
    ("lam_max one ulp above 60/d: cut", (2.0, 0.5 + 0j, math.nextafter(15.0, 16.0), 1.0, 2.0, 1.0),
     {"head_end": 2.2 * 2.0, "lam_max": 30.0}),
    ("60/d below 2.2*k_p", (1.0, 1.5 + 0j, 100.0, 1.0, 60.0, 1.0),
     {"head_end": 2.2, "lam_max": 1.5 * 2.2}),
    ("k_p equal to |Re k_m|: merged twins", (1.5, 1.5 + 0.1j, 2.0, 1.0, 1.0, 1.0),
     {"head_end": 1.1 * abs(1.5 + 0.1j),
      "bp": base(1.1 * abs(1.5 + 0.1j)) + [1.5, 0.85 * 1.5, 0.6 * 1.5] * 2}),
    # head_end = 60/d = 7: k_p = 1 and the candidate 6 of |Re k_m| = 6 meet base values; the
    # candidates 7 (= head_end) and above of |Re k_m| = 7 are dropped; Re k_m < 0 counts by |.|.
    ("candidates on base values", (1.0, 6.0 + 4.0j, 10.0, 1.0, SEVEN, 1.0),
     {"head_end": 7.0, "lam_max": 1.5 * 7.0, "bp": base(7.0) + multiples(1.0) + [6.0, 0.85 * 6.0, 1.15 * 6.0, 0.6 * 6.0]}),
    ("candidate equal to head_end, Re k_m < 0", (1.0, -7.0 + 0.3j, 10.0, 1.0, SEVEN, 1.0),
     {"head_end": 7.0, "bp": base(7.0) + multiples(1.0) + [0.85 * 7.0, 0.6 * 7.0]}),
    ("k_p <= 0 and Re k_m = 0: base values only", (-1.0, 2.0j, 10.0, 1.0, 1.0, 1.0),
     {"kmax": 2.0, "head_end": 2.2, "bp": base(2.2)}),
    ("kmax = 0", (-1.0, 0j, 10.0, 1.0, 1.0, 1.0),
     {"kmax": 0.0, "head_end": 0.0, "lam_max": 0.0, "arch_height": 0.0, "bp": [0.0]}),
    ("detour = 0", (1.0, KM, 100.0, 0.0, 2.0, 3.0), {"arch_height": 1e-6 * 2.2}),
    ("detour < 0", (1.0, KM, 100.0, -2.0, 2.0, 3.0), {"arch_height": 1e-6 * 2.2}),
    ("lam_mult < 1.1: lam_max below head_end", (1.0, KM, 1.05, 0.5, 2.0, 3.0),
     {"head_end": HE, "lam_max": 1.05 * abs(KM)}),
]


@pytest.mark.parametrize("name,args,expect", PLAN_CASES, ids=[c[0] for c in PLAN_CASES])
def test_plan_values_at_the_boundaries_of_its_rules(probe, name, args, expect):
    r = probe.plan_contour(*args)
    for key, want in expect.items():
        if key == "bp":
            assert r["breakpoints"] == sorted(set(want)), name
        else:
            assert r[key] == want, (name, key, r[key])
    bp = r["breakpoints"]
    assert 1 <= len(bp) <= 18
    assert all(a < b for a, b in zip(bp, bp[1:]))  # ascending, no two equal
    assert bp[0] == 0.0 and bp[-1] == r["head_end"]
