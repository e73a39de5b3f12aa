import math

import pytest


def test_first_worked_example(probe):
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
