"""The figures behind the README's limits of the contour (run on its own, not by bench.py):
component 4 at z = zp = 0 and rho = 100 in one medium against the closed form, and the six
components of two nearly coincident points on the interface in two media against a SciPy
integration along the same contour whose gamma_p - gamma_m is formed without cancellation."""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import reference  # noqa: E402
from bench import available_modules, machine_facts  # noqa: E402
from test_batch_accuracy import GW, GX, reference_row, sommerfeld  # noqa: E402

DETOUR = 0.5

# z = zp = 0 in one medium; these rows stop changing by depth 8, 10 and 12
LOSS_RHO, LOSS_MULTS, LOSS_RTOLS, LOSS_DEPTH = 100.0, (20.0, 105.0, 200.0), (1e-8, 1e-10), 16

# two media, z = d/2, zp = -d/2, rho = d; d = 1 checks the reference
K_P, K_M, LAM_MULT, RTOL, DEPTH, P = 1.0, 1.5 + 0.1j, 60.0, 1e-10, 30, 2
SEPARATIONS = (1.0, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8)


def one(a):
    return np.array([a], dtype=float)


def component4_loss(m):
    g, c4 = sommerfeld(1.0, LOSS_RHO, 0.0)
    lines = []
    for lam_mult in LOSS_MULTS:
        errs = []
        for rtol in LOSS_RTOLS:
            row = m.seamfield_six_batch(1.0, 1.0 + 0j, one(LOSS_RHO), one(0.0), one(0.0), rtol,
                                        lam_mult, LOSS_DEPTH, DETOUR, GX, GW)[0]
            errs += [abs(row[4] - c4) / abs(c4), abs(row[0] - g) / abs(g)]
        lines.append(f"{lam_mult:8g}" + "".join(f" {e:10.1e}" for e in errs))
    return lines


def stable_reference(rho, z, zp, scale):
    """reference_row with the cancellation-free kernel; each component divided by its size, so
    that the quadrature's max-norm tolerance holds for every component, not only the largest."""
    def kernel(lam, z, zp, k_p, k_m):
        return reference.kernel(lam, z, zp, k_p, k_m, stable=True) / scale
    return reference_row(K_P, K_M, rho, z, zp, LAM_MULT, DETOUR, kernel=kernel) * scale


def coincidence(mods):
    header = f"{'d':>6} {'road':12}" + "".join(f" {f'c{j}':>8}" for j in range(6))
    lines = {v: [header] for v in mods}
    for d in SEPARATIONS:
        rho, z, zp = d, d / 2, -d / 2
        rows = {}
        for v, m in mods.items():
            rows[v] = {
                f"batch {RTOL:.0e}": m.seamfield_six_batch(
                    K_P, K_M, one(rho), one(z), one(zp), RTOL, LAM_MULT, DEPTH, DETOUR, GX, GW)[0],
                f"columns p={P}": m.seamfield_six_columns(
                    K_P, K_M, one(rho), np.array([0, 1]), one(z), one(zp), LAM_MULT, P, DETOUR, 1,
                    GX, GW)[0]}
        ref = stable_reference(rho, z, zp, np.abs(next(iter(rows.values()))[f"batch {RTOL:.0e}"]))
        for v in mods:
            for road, row in rows[v].items():
                err = np.abs(row - ref) / np.abs(ref)
                lines[v].append(f"{d:6.0e} {road:12}" + "".join(f" {e:8.1e}" for e in err))
    return lines


def main():
    mods = available_modules(machine_facts())
    t0 = time.perf_counter()
    print(f"Component 4 at z = zp = 0, rho = {LOSS_RHO:g}, k_p = k_m = 1, depth {LOSS_DEPTH}, "
          f"detour {DETOUR}, {len(GX)}-point Gauss: relative error against the closed form "
          "(component 0 beside it)")
    for v, m in mods.items():
        print(f"[{v}] {'lam_mult':>8}" + "".join(f" {f'c4 {r:.0e}':>10} {f'c0 {r:.0e}':>10}"
                                                 for r in LOSS_RTOLS))
        print("\n".join(" " * (len(v) + 3) + line for line in component4_loss(m)))
    print(f"\nNearly coincident points: k_p = {K_P}, k_m = {K_M}, lam_mult {LAM_MULT:g}, "
          f"z = d/2, zp = -d/2, rho = d, depth {DEPTH}, detour {DETOUR}: "
          "relative error per component against the cancellation-free integration")
    for v, lines in coincidence(mods).items():
        print(f"[{v}]")
        print("\n".join(lines))
    print(f"\n{time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
